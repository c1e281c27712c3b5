// Access to what is handed to the secretary (secretary_handed): one row an entry, QUEUED (1)
// until a batch turn gives it, then WITH the secretary (2), and settled once. Every operation
// runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// One row of secretary_handed; 0 stands for NULL in the integers.
struct HandedRow {
  std::string ref, kind, title, note, session;
  int64_t state = 0;
  bool quiet = false;
  int64_t handedAt = 0, settledAt = 0, seen = 0;

  bool active() const { return state == 1 || state == 2; }
};

std::optional<HandedRow> GetHanded(store::Tx& tx, std::string_view ref);
// The oldest active row naming the session.
std::optional<HandedRow> HandedFor(store::Tx& tx, std::string_view session);
void PutHanded(store::Tx& tx, const HandedRow& row);
// Stops following the row's session unless the secretary started it.
void LetGoHandedSession(store::Tx& tx, const HandedRow& row);
// The newest 50, active ones first; the active ones and the queued ones, oldest handed first.
std::vector<HandedRow> RecentHanded(store::Tx& tx);
std::vector<HandedRow> ActiveHanded(store::Tx& tx);
std::vector<HandedRow> QueuedHanded(store::Tx& tx);
// A queued entry given to the secretary, as it was handed at the time; the greatest version of
// its object the secretary has seen.
void GiveHanded(store::Tx& tx, std::string_view ref, int64_t handed_at);
void SeeHanded(store::Tx& tx, std::string_view ref, int64_t handed_at, int64_t version);

// An entry with the secretary: its reference, title and session (empty for none).
struct HandedWith {
  std::string Ref, Title, Session;
};
// The entries with the secretary, oldest handed first.
std::vector<HandedWith> WithSecretary(store::Tx& tx);
// Whether an entry is queued.
bool AnyQueued(store::Tx& tx);

// The version under which the hand-over rules decided an arrival (secretary_decided); empty for
// none.
std::string DecidedSeen(store::Tx& tx, std::string_view ref);
// Keeps the rules' decision on the arrival under its version, at the time.
void Decide(store::Tx& tx, std::string_view ref, std::string_view seen, std::string_view decision,
            int64_t at_ms);

}  // namespace quav::secretary::dal
