// libFuzzer target of the reader of a pull request's remote address: any bytes give either
// nothing or one "owner/name" of plain name characters, never a crash, and never a text holding
// the address's credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/service/pullrequest.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;
using quav::session::service::GithubRemote;

// The most of an address git's configuration gives a line.
constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const std::string repo = GithubRemote(address);
  if (repo.empty()) return 0;
  const size_t slash = repo.find('/');
  FuzzCheck(slash != std::string::npos && slash > 0 && slash + 1 < repo.size(), "not owner/name");
  FuzzCheck(repo.find('/', slash + 1) == std::string::npos, "more than one slash");
  for (char c : repo) {
    FuzzCheck(c == '/' || c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9') ||
                  (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'),
              "a character no repository name holds");
  }
  return 0;
}
