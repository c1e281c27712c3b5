// Access to the group-chat messages admitted as candidates (secretary_candidate) and the cursor
// of each watched chat ("candidate-seen:<chat>" in secretary_state, the last message read). A
// candidate waits (1), is given (2), is over the day's budget (3) or judged (4). Every operation
// runs inside the caller's transaction; writes only inside a write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

struct CandidateRow {
  std::string chat;
  int64_t seq = 0, topic = 0;
  std::string place, topicTitle, author, body, mode, decision, reason;
  int64_t state = 0, at = 0, givenAt = 0, decidedAt = 0;
};

// Each watched chat's cursor; a value that is no decimal counts as none.
std::map<std::string, int64_t> CandidateCursors(store::Tx& tx);
void MoveCandidateCursor(store::Tx& tx, std::string_view chat, int64_t seq);
void DropCandidateCursor(store::Tx& tx, std::string_view chat);
void DropCandidateCursors(store::Tx& tx);

// The candidates admitted since the time (Unix ms) and not over the budget.
int64_t CandidatesSince(store::Tx& tx, int64_t since_ms);
// Keeps a candidate in the state given, unless one of its message is kept already.
void AddCandidate(store::Tx& tx, const CandidateRow& row);
// Drops the candidates older than a week, and all but the newest 500.
void PruneCandidates(store::Tx& tx, int64_t now_ms);

// The waiting candidates, oldest first; the newest 50 whatever their state.
std::vector<CandidateRow> WaitingCandidates(store::Tx& tx);
std::vector<CandidateRow> RecentCandidates(store::Tx& tx);
std::optional<CandidateRow> CandidateOf(store::Tx& tx, std::string_view chat, int64_t seq);
// A waiting candidate given in a batch at the time, under the mode it was given in.
void GiveCandidate(store::Tx& tx, std::string_view chat, int64_t seq, int64_t at_ms,
                   std::string_view mode);
void JudgeCandidate(store::Tx& tx, std::string_view chat, int64_t seq, std::string_view decision,
                    std::string_view reason, int64_t at_ms);

}  // namespace quav::secretary::dal
