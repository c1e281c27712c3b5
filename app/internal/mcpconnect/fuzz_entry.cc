// libFuzzer target of the readers of the two harness configurations: any text either gives an
// entry (or none) or fails with a base::Error, never another failure; an entry read from a
// .claude.json, written back as the smallest file that holds it, reads as the same entry, and
// the same entry written as codex's output reads back too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/mcpconnect/mcpconnect.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/json.h"

namespace {

using quav::base::FuzzCheck;
using quav::mcpconnect::Entry;

// The server entry as a JSON object.
std::string ServerJSON(const Entry& e) {
  std::string out;
  quav::base::json::Writer w(out);
  w.BeginObject();
  w.Key("command");
  w.String(e.Command);
  w.Key("args");
  w.BeginArray();
  for (const std::string& a : e.Args) w.String(a);
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > quav::mcpconnect::kOutputMax) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Entry> claude;
  try {
    claude = quav::mcpconnect::ClaudeEntry(text);
  } catch (const quav::base::Error&) {
  }
  try {
    quav::mcpconnect::CodexEntry(text);
  } catch (const quav::base::Error&) {
  }
  if (claude) {
    std::string server = ServerJSON(*claude);
    std::optional<Entry> again =
        quav::mcpconnect::ClaudeEntry("{\"mcpServers\":{\"quav\":" + server + "}}");
    FuzzCheck(again == claude, "a .claude.json entry does not read back");
    FuzzCheck(quav::mcpconnect::CodexEntry("{\"transport\":" + server + "}") == *claude,
              "a codex entry does not read back");
  }
  return 0;
}
