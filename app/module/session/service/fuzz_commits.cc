// libFuzzer target of the reader of the branch's commits as git's "log -z" prints them: any bytes
// give commits or none, never crash; every subject is UTF-8, every time a whole RFC 3339 text in
// UTC with milliseconds, and no more commits than pieces of the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/git_reads.h"
#include "base/fuzz_testing.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace {

using quav::base::FuzzCheck;

// The most the runner keeps of git's output.
constexpr size_t kMaxInput = 4 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const std::vector<std::shared_ptr<quav::api::ChangeCommit>> commits =
      quav::session::service::ReadCommits(out);
  FuzzCheck(commits.size() <= size / 3, "more commits than records");
  for (const auto& c : commits) {
    FuzzCheck(c != nullptr, "a missing commit");
    FuzzCheck(quav::base::ValidUTF8(c->Subject), "a subject that is not UTF-8");
    FuzzCheck(c->Commit.find('\0') == std::string::npos, "a zero byte in an id");
    FuzzCheck(c->At.size() >= 24 && c->At.back() == 'Z', "a time not in the wire form");
    FuzzCheck(quav::base::ParseRFC3339(c->At).has_value(), "a time that does not read back");
  }
  // The text form's repair is whole: what it gives is UTF-8 and keeps a valid input as it is.
  const std::string text = quav::session::service::ValidText(out);
  FuzzCheck(quav::base::ValidUTF8(text), "a repaired text that is not UTF-8");
  if (quav::base::ValidUTF8(out)) FuzzCheck(text == out, "a valid text changed");
  return 0;
}
