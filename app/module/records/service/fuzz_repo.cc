// libFuzzer target of the repository reference a project bind carries: GitHubRepo either refuses
// it with its typed refusal or gives an owner and name that read back to themselves in the https
// form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/module/records/service/projects.h"
#include "base/fuzz_testing.h"
#include "server/api/fail/fail.h"

namespace {

using quav::base::FuzzCheck;
namespace records = quav::records::service;

// A request body is at most 11 MiB; a reference is far shorter.
constexpr size_t kMaxInput = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  records::RepoName got;
  try {
    got = records::GitHubRepo(text);
  } catch (const quav::fail::Error&) {
    return 0;
  }
  FuzzCheck(!got.owner.empty() && !got.name.empty(), "an empty owner or name read");
  // With ".git" added, since one trailing ".git" is always taken off.
  const records::RepoName again =
      records::GitHubRepo("https://github.com/" + got.owner + "/" + got.name + ".git");
  FuzzCheck(again.owner == got.owner && again.name == got.name, "a repository that reads anew");
  return 0;
}
