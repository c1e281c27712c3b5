// For the adapters' libFuzzer targets of history import: the bytes read back as a history file,
// with the checks every adapter's reading must pass whatever the bytes.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/session/harness/harness.h"
#include "base/error.h"
#include "base/fuzz_testing.h"

namespace quav::session::harness::jsonl {

// Writes `bytes` as the file `rel` in `dir` and reads it back through `reader`. It gives a
// history or fails with ErrNoPersonConversation and nothing else (none then); the history is
// the harness's, its turns all have a prompt and an id, failed turns say why, and its gaps are
// in line order.
inline std::optional<History> FuzzHistory(HistoryReader& reader, std::string_view harness,
                                          const std::string& dir, const std::string& rel,
                                          std::string_view bytes) {
  using base::FuzzCheck;
  {
    std::ofstream out(dir + "/" + rel, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  History h;
  try {
    h = reader.ReadHistory(dir, rel);
  } catch (const base::Error& e) {
    FuzzCheck(base::Is(e, ErrNoPersonConversation), e.what());
    return std::nullopt;
  }
  FuzzCheck(h.Harness == harness, "harness");
  for (const HistoryTurn& t : h.Turns) {
    FuzzCheck(!t.Person.empty() && !t.NativeID.empty(), "a turn without prompt or id");
    FuzzCheck(t.State == HistoryReplied ? t.Error.empty() && !t.Agent.empty()
                                        : t.State == HistoryNoReply && !t.Error.empty(),
              "turn state");
  }
  for (size_t i = 1; i < h.Gaps.size(); ++i) {
    FuzzCheck(h.Gaps[i - 1].Line <= h.Gaps[i].Line, "gaps out of order");
  }
  return h;
}

}  // namespace quav::session::harness::jsonl
