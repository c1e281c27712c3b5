/*
 * Stores candidates as rows keyed by chat and seq, and each chat's read position as a decimal
 * string in the shared state table. A row enters through AddCandidate, is listed while waiting,
 * then is updated in place when given and when judged. Pruning bounds the table by age and by
 * count, whatever state a row is in. The update functions report nothing back, so a caller that
 * must know whether a row matched has to read it again.
 */
#include "app/module/secretary/dal/candidates.h"

#include <charconv>
#include <string>
#include <system_error>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"

namespace quav::secretary::dal {
namespace {

constexpr char kSeenPrefix[] = "candidate-seen:";
// The column order is what Scan reads by index, so change both together. Columns that may be NULL
// come back as '' or 0, meaning not set yet.
constexpr char kSelect[] =
    "SELECT chat, seq, topic, place, COALESCE(topic_title, ''), author, body, state, mode, "
    "COALESCE(decision, ''), COALESCE(reason, ''), at, COALESCE(given_at, 0), "
    "COALESCE(decided_at, 0) FROM secretary_candidate ";
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t kKeptMs = 7 * kDayMs;
constexpr int64_t kKeptRows = 500;

CandidateRow Scan(const store::Row& r) {
  CandidateRow c;
  c.chat = r.Text(0);
  c.seq = r.Int64(1);
  c.topic = r.Int64(2);
  c.place = r.Text(3);
  c.topicTitle = r.Text(4);
  c.author = r.Text(5);
  c.body = r.Text(6);
  c.state = r.Int64(7);
  c.mode = r.Text(8);
  c.decision = r.Text(9);
  c.reason = r.Text(10);
  c.at = r.Int64(11);
  c.givenAt = r.Int64(12);
  c.decidedAt = r.Int64(13);
  return c;
}

// The clause is joined to the SQL as it stands and no arguments are bound, so pass fixed text
// only; CandidateOf binds its values itself.
std::vector<CandidateRow> Rows(store::Tx& tx, std::string_view rest) {
  std::vector<CandidateRow> out;
  tx.Query(std::string(kSelect) + std::string(rest), {},
           [&](const store::Row& r) { out.push_back(Scan(r)); });
  return out;
}

}  // namespace

std::map<std::string, int64_t> CandidateCursors(store::Tx& tx) {
  std::map<std::string, int64_t> out;
  for (const auto& [key, value] : StatePrefixed(tx, kSeenPrefix)) {
    int64_t n = 0;
    const char* end = value.data() + value.size();
    auto [p, ec] = std::from_chars(value.data(), end, n);
    // The whole value must parse: "12x" stops early, and an empty or overflowing value gives an
    // error. Such a chat is left out of the map, not given cursor 0.
    if (ec == std::errc() && p == end && !value.empty()) {
      out[key.substr(std::string_view(kSeenPrefix).size())] = n;
    }
  }
  return out;
}

// The position is not compared with the one kept, so the caller must see that it does not go
// backwards.
void MoveCandidateCursor(store::Tx& tx, std::string_view chat, int64_t seq) {
  PutState(tx, kSeenPrefix + std::string(chat), std::to_string(seq));
}

void DropCandidateCursor(store::Tx& tx, std::string_view chat) {
  DeleteState(tx, kSeenPrefix + std::string(chat));
}

void DropCandidateCursors(store::Tx& tx) { DeletePrefixed(tx, kSeenPrefix); }

int64_t CandidatesSince(store::Tx& tx, int64_t since_ms) {
  int64_t n = 0;
  tx.Query("SELECT COUNT(*) FROM secretary_candidate WHERE at >= ? AND state != 3", {since_ms},
           [&](const store::Row& r) { n = r.Int64(0); });
  return n;
}

void AddCandidate(store::Tx& tx, const CandidateRow& row) {
  // A message already kept stays untouched, its state included. Decision, reason and their times
  // are not written from the row, and an empty topic title is stored as NULL.
  tx.Exec(
      "INSERT INTO secretary_candidate (chat, seq, topic, place, topic_title, author, body, "
      "state, mode, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (chat, seq) DO "
      "NOTHING",
      row.chat, row.seq, row.topic, row.place,
      row.topicTitle.empty() ? store::Arg(nullptr) : store::Arg(row.topicTitle), row.author,
      row.body, row.state, row.mode, row.at);
}

void PruneCandidates(store::Tx& tx, int64_t now_ms) {
  // A row exactly seven days old (604,800,000 ms) stays; one a millisecond older goes.
  tx.Exec("DELETE FROM secretary_candidate WHERE at < ?", now_ms - kKeptMs);
  // Counts over all chats together, so a busy chat can push out a quiet one's rows, waiting ones
  // included. Equal times are ranked by higher seq.
  tx.Exec(
      "DELETE FROM secretary_candidate WHERE (chat, seq) NOT IN (SELECT chat, seq FROM "
      "secretary_candidate ORDER BY at DESC, seq DESC LIMIT ?)",
      kKeptRows);
}

std::vector<CandidateRow> WaitingCandidates(store::Tx& tx) {
  return Rows(tx, "WHERE state = 1 ORDER BY at, seq");
}

std::vector<CandidateRow> RecentCandidates(store::Tx& tx) {
  return Rows(tx, "ORDER BY at DESC, seq DESC LIMIT 50");
}

std::optional<CandidateRow> CandidateOf(store::Tx& tx, std::string_view chat, int64_t seq) {
  std::optional<CandidateRow> out;
  tx.Query(std::string(kSelect) + "WHERE chat = ? AND seq = ?", {chat, seq},
           [&](const store::Row& r) { out = Scan(r); });
  return out;
}

void GiveCandidate(store::Tx& tx, std::string_view chat, int64_t seq, int64_t at_ms,
                   std::string_view mode) {
  // The state test makes a second giving a no-op, so the first time and mode stand.
  tx.Exec(
      "UPDATE secretary_candidate SET state = 2, given_at = ?, mode = ? WHERE chat = ? AND seq = "
      "? AND state = 1",
      at_ms, mode, chat, seq);
}

void JudgeCandidate(store::Tx& tx, std::string_view chat, int64_t seq, std::string_view decision,
                    std::string_view reason, int64_t at_ms) {
  // Applies from any state and replaces an earlier decision; given_at is left as it was.
  tx.Exec(
      "UPDATE secretary_candidate SET state = 4, decision = ?, reason = ?, decided_at = ? WHERE "
      "chat = ? AND seq = ?",
      decision, reason, at_ms, chat, seq);
}

}  // namespace quav::secretary::dal
