// libFuzzer target of the transcript readers: whatever the bytes, read as a transcript file they
// give a history or the no-conversation failure and nothing else; the history's turns all have a
// prompt and an id, failed turns say why, and its gaps are in line order. Each line through the
// activity decoder and the folds of transcripts and journals never fails, and the folded state
// stays consistent. Inputs here are far below the readers' limits (128 MiB a file, 16 MiB a
// line), so there is no bound of our own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/history.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/internal/jsonl/fuzz_import.h"
#include "base/fuzz_testing.h"

namespace {

namespace claude = quav::session::harness::claude;
namespace harness = quav::session::harness;
using quav::base::FuzzCheck;

constexpr std::string_view kConv = "5e55a000-1111-4222-8333-444455556666";

void History(std::string_view bytes) {
  claude::Adapter adapter;
  harness::jsonl::FuzzHistory(adapter, "claude", "t.jsonl", bytes);
}

void Activity(std::string_view bytes) {
  claude::transcriptState transcript = claude::newTranscriptState();
  claude::journalState journal;
  bool folding = true;
  bool journaling = true;
  for (std::string_view line : harness::jsonl::FuzzLines(bytes)) {
    const claude::transcriptLine l = claude::decodeLine(kConv, line);
    if (folding) folding = transcript.fold(l);
    if (journaling) journaling = journal.line(line);
  }
  transcript.endTask(bytes, {}, 0, 0, 0);
  for (const auto& [id, row] : transcript.indices) {
    FuzzCheck(row < transcript.rows.size(), "transcript index past its rows");
  }
  FuzzCheck(folding != transcript.malformed, "fold stopped without a malformed line");
  FuzzCheck(journal.indices.size() == journal.rows.size(), "journal rows and index");
  for (const harness::Subagent& r : transcript.rows) {
    FuzzCheck(r.Status == "running" || r.Status == "completed" || r.Status == "failed" ||
                  r.Status == "stopped" || r.Status == "unknown",
              "status word");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  History(bytes);
  Activity(bytes);
  (void)claude::slashLine(bytes);
  (void)claude::newerVersion(bytes.substr(0, size / 2), bytes.substr(size / 2));
  return 0;
}
