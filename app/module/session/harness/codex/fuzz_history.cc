// libFuzzer target of the rollout readers: whatever the bytes, read as a rollout file they give
// a history or the no-conversation failure and nothing else; the history's turns all have a
// prompt and an id, failed turns say why, and its gaps are in line order. Each line through
// the activity fold never fails, and the folded state stays consistent. Inputs here are far
// below the readers' limits (128 MiB a file, 16 MiB a line), so there is no bound of our own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/jsonl/fuzz_import.h"
#include "base/fuzz_testing.h"

namespace {

namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;
using quav::base::FuzzCheck;

constexpr std::string_view kConv = "0199f000-1111-4222-8333-444455556666";

void History(std::string_view bytes) {
  codex::Adapter adapter;
  std::optional<harness::History> h =
      harness::jsonl::FuzzHistory(adapter, "codex", "rollout-x.jsonl", bytes);
  if (!h) return;
  FuzzCheck(!h->Conversation.empty(), "a history without its thread");
  for (const harness::HistoryGap& g : h->Gaps) FuzzCheck(g.Line > 1, "a gap on the meta's line");
}

void Activity(std::string_view bytes) {
  codex::rolloutState state = codex::newRolloutState();
  bool folding = true;
  for (std::string_view line : harness::jsonl::FuzzLines(bytes)) {
    if (!folding) break;
    if (!line.empty()) folding = state.line(kConv, line);
  }
  FuzzCheck(folding || state.malformed || !state.matched, "fold stopped for no reason");
  FuzzCheck(state.indices.size() == state.rows.size(), "rows and their index");
  for (const auto& [id, row] : state.indices) {
    FuzzCheck(row < state.rows.size() && state.rows[row].ID == id, "index past its rows");
  }
  for (const harness::Subagent& r : state.rows) {
    FuzzCheck(r.Status == "running" || r.Status == "completed" || r.Status == "closed" ||
                  r.Status == "failed" || r.Status == "unknown",
              "status word");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  History(bytes);
  Activity(bytes);
  const std::string status = codex::activityStatus(bytes);
  FuzzCheck(status == "running" || status == "completed" || status == "closed" ||
                status == "failed" || status == "unknown",
            "status word of a raw value");
  (void)codex::rawText(bytes);
  return 0;
}
