// libFuzzer target of the text routines of the codex adapter's tool reports and approvals: any
// input is shown as a command, summarised, read as tool arguments and named within a folder
// without a crash, and each answer keeps its bounds. A command's display form only drops
// backslashes and is its own display form; a summary is one line of at most 200 characters;
// a path named within a folder is the path itself or a relative path that stays inside.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/routines.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"

namespace {

using quav::base::FuzzCheck;
namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;

// Paths beyond this only make the file system's lookups slower.
constexpr size_t kMaxPath = 8192;

std::string WithoutBackslashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\\') out += c;
  }
  return out;
}

void CheckCommand(const std::string& command) {
  const std::string shown = codex::displayCommand(command);
  if (command.find("\\\\") == std::string::npos) {
    FuzzCheck(shown == command, "a command without doubled backslashes is shown as it is");
  }
  FuzzCheck(shown.size() <= command.size(), "the display form is never longer");
  FuzzCheck(WithoutBackslashes(shown) == WithoutBackslashes(command),
            "the display form only drops backslashes");
  FuzzCheck(codex::displayCommand(shown) == shown, "the display form is its own display form");
}

void CheckSummary(std::string_view text) {
  const std::string s = harness::SummaryLine(text);
  FuzzCheck(quav::base::RuneCount(s) <= 200, "a summary holds at most 200 characters");
  FuzzCheck(s.find_first_of("\r\n") == std::string::npos, "a summary is one line");
}

void CheckArguments(std::string_view text) {
  std::optional<codex::Json> v = codex::Parse(text);
  if (!v) return;
  const std::string s = codex::argumentsSummary(&*v);
  if (!v->is_object() || v->empty()) FuzzCheck(s.empty(), "no arguments summarise as nothing");
  CheckSummary(s);
}

void CheckWithin(std::string_view text) {
  if (text.size() > kMaxPath) return;
  const size_t nl = text.find('\n');
  const std::string path(text.substr(0, nl));
  const std::string folder(nl == std::string_view::npos ? "" : text.substr(nl + 1));
  const std::string named = harness::PathWithin(path, folder);
  if (named == path) return;
  FuzzCheck(!named.empty() && named.front() != '/', "a file inside is named relatively");
  FuzzCheck(named != "." && named != ".." && !named.starts_with("../"),
            "a relative name stays inside the folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  CheckCommand(in);
  CheckSummary(in);
  CheckArguments(in);
  CheckWithin(in);
  return 0;
}
