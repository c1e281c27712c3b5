// libFuzzer target of the rollout readers: whatever the bytes, read as a rollout file they give
// a history or the no-conversation failure and nothing else; the history's turns all have a
// prompt and an id, failed turns say why, and its gaps are in line order. Each line through
// the activity fold never fails, and the folded state stays consistent. Inputs here are far
// below the readers' limits (128 MiB a file, 16 MiB a line), so there is no bound of our own.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/run.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/temp_dir.h"

namespace {

namespace codex = quav::session::harness::codex;
namespace harness = quav::session::harness;
using quav::base::FuzzCheck;

constexpr std::string_view kConv = "0199f000-1111-4222-8333-444455556666";

void History(std::string_view bytes) {
  static auto* dir = new quav::base::TempDir("codex_history_fuzz");
  const std::string rel = "rollout-x.jsonl";
  {
    std::ofstream out(dir->path() + "/" + rel, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  codex::Adapter adapter;
  harness::History h;
  try {
    h = adapter.ReadHistory(dir->path(), rel);
  } catch (const quav::base::Error& e) {
    FuzzCheck(quav::base::Is(e, harness::ErrNoPersonConversation), e.what());
    return;
  }
  FuzzCheck(h.Harness == "codex", "harness");
  FuzzCheck(!h.Conversation.empty(), "a history without its thread");
  for (const harness::HistoryTurn& t : h.Turns) {
    FuzzCheck(!t.Person.empty() && !t.NativeID.empty(), "a turn without prompt or id");
    FuzzCheck(t.State == harness::HistoryReplied
                  ? t.Error.empty() && !t.Agent.empty()
                  : t.State == harness::HistoryNoReply && !t.Error.empty(),
              "turn state");
  }
  for (size_t i = 0; i < h.Gaps.size(); ++i) {
    FuzzCheck(h.Gaps[i].Line > 1, "a gap on the meta's line");
    if (i > 0) FuzzCheck(h.Gaps[i - 1].Line <= h.Gaps[i].Line, "gaps out of order");
  }
}

void Activity(std::string_view bytes) {
  codex::rolloutState state = codex::newRolloutState();
  bool folding = true;
  for (std::string_view rest = bytes; !rest.empty() && folding;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    folding = state.line(kConv, line);
  }
  FuzzCheck(folding || state.malformed || !state.matched, "fold stopped for no reason");
  FuzzCheck(state.indices.size() == state.rows.size(), "rows and their index");
  for (const auto& [id, row] : state.indices) {
    FuzzCheck(row < state.rows.size() && state.rows[row].ID == id, "index past its rows");
  }
  for (const harness::Subagent& r : state.rows) {
    FuzzCheck(r.Status == "running" || r.Status == "completed" ||
                  r.Status == "closed" || r.Status == "failed" || r.Status == "unknown",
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
