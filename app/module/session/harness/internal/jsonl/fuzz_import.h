// For the adapters' libFuzzer targets of their transcript readers: the bytes read back as a
// history file, with the checks every adapter's reading must pass whatever the bytes, and the
// bytes cut into lines for the readers that take one line at a time.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "base/temp_dir.h"

namespace quav::session::harness::jsonl {

// Writes `bytes` as the file `rel` of a temporary folder (kept for the whole run) and reads it
// back through `reader`. It gives a history or fails with ErrNoPersonConversation and nothing
// else (none then); the history is the harness's, its turns all have a prompt and an id, failed
// turns say why, and its gaps are in line order.
inline std::optional<History> FuzzHistory(HistoryReader& reader, std::string_view harness,
                                          const std::string& rel, std::string_view bytes) {
  using base::FuzzCheck;
  static auto* folder = new base::TempDir(std::string(harness) + "_history_fuzz");
  const std::string& dir = folder->path();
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

// The bytes cut at each line feed, empty lines included.
inline std::vector<std::string_view> FuzzLines(std::string_view bytes) {
  std::vector<std::string_view> out;
  for (std::string_view rest = bytes; !rest.empty();) {
    const size_t nl = rest.find('\n');
    out.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

}  // namespace quav::session::harness::jsonl
