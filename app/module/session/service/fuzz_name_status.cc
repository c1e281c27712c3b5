// libFuzzer target of the reader of git's "diff --name-status -z" output: any bytes are either
// read as pairs or refused, never crash; every path read is a whole piece of the input with no
// zero byte, every status one of the four words, and the same bytes read the same way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/git_reads.h"
#include "base/fuzz_testing.h"

namespace {

using quav::base::FuzzCheck;
using quav::session::service::PathStatus;
using quav::session::service::ReadNameStatus;

// The most the runner keeps of git's output.
constexpr size_t kMaxInput = 4 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<PathStatus>> listed = ReadNameStatus(out);
  const std::optional<std::vector<PathStatus>> again = ReadNameStatus(out);
  FuzzCheck(listed.has_value() == again.has_value(), "the same bytes read differently");
  if (!listed) return 0;
  FuzzCheck(listed->size() <= size / 4 + 1, "more records than pairs of pieces");
  for (size_t i = 0; i < listed->size(); ++i) {
    const PathStatus& p = (*listed)[i];
    FuzzCheck(!p.path.empty(), "an empty path");
    FuzzCheck(p.path.find('\0') == std::string::npos, "a zero byte in a path");
    FuzzCheck(out.find(p.path) != std::string_view::npos, "a path not in the input");
    const std::string_view s = p.status;
    FuzzCheck(s == "added" || s == "deleted" || s == "changed" || s == "modified",
              "an unknown status word");
    FuzzCheck(p.path == (*again)[i].path && s == (*again)[i].status,
              "the same bytes read differently");
  }
  return 0;
}
