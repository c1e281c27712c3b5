// Access to the sessions the secretary follows (secretary_followed) and the facts kept with a
// follow in secretary_state: "follow-once:<session>" (it lasts until a finished turn answers the
// secretary), "stalled:<session>" (the quiet-since moment of the stall told last) and
// "news-revision:<session>" (a count moved by each news told, which a claim and its
// acknowledgement both hold to). Every operation runs inside the caller's transaction; writes
// only inside a write.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

// One follow as its row keeps it, with its news revision.
struct FollowRow {
  std::string Session;
  bool Started = false;  // the secretary started the session (a dispatch)
  int64_t Seen = 0;      // status_seen: the session status last told
  int64_t Since = 0;     // Unix ms
  int64_t Revision = 0;
};

// Begins a follow, its status seen so far given, or keeps the one there (its since and
// status_seen) with started raised.
void Follow(store::Tx& tx, std::string_view session, bool started, int64_t since,
            int64_t status_seen = 0);
// A follow that lasts until a finished turn answers the secretary's message.
void FollowOnce(store::Tx& tx, std::string_view session, int64_t since);
// Ends a follow with its once and stall marks and what the session owned.
void Unfollow(store::Tx& tx, std::string_view session);
// Ends the follow of a handed session unless the secretary started it, with what only
// unfollowed workers owned.
void UnfollowHanded(store::Tx& tx, std::string_view session);
// Whether the follow stays after a finished turn (answered: the turn answers the secretary): it
// is a once follow not answered, its session is handed, owns something or has a passed event
// waiting.
bool OutlastsTurn(store::Tx& tx, std::string_view session, bool answered);
// After a finished turn: ends the follow that began at since unless it outlasts the turn.
void EndWithTurn(store::Tx& tx, std::string_view session, int64_t since, bool answered);

// The followed sessions, oldest follow first (ties by id).
std::vector<std::string> Following(store::Tx& tx);
// Every follow, oldest first, with its revision.
std::vector<FollowRow> Follows(store::Tx& tx);
// The first `limit` follows, oldest first; and how many there are.
std::vector<FollowRow> FirstFollows(store::Tx& tx, int64_t limit);
int64_t FollowCount(store::Tx& tx);

// The sessions of once follows; the quiet-since moments told of stalled sessions, by session.
std::set<std::string> OnceFollows(store::Tx& tx);
std::map<std::string, int64_t> StallsTold(store::Tx& tx);
// Notes the stall told, by its quiet-since moment.
void TellStall(store::Tx& tx, std::string_view session, int64_t quiet_since);
// The sessions with a brief kept or failed.
std::set<std::string> Briefed(store::Tx& tx);

// Whether the follow still stands as it was read: its status seen, since and revision.
bool FollowUnchanged(store::Tx& tx, std::string_view session, int64_t seen, int64_t since,
                     int64_t revision);
// The news of a follow told: its status seen raised to `status` and its revision moved, while
// the follow stands as it was read; false when it does not. A status not busy clears its stall.
bool AckNews(store::Tx& tx, const FollowRow& read, int64_t status, bool busy);
// Sets the status seen of a followed session; whether it is followed.
bool SetSeen(store::Tx& tx, std::string_view session, int64_t status);
// One more on the session's news revision.
void MoveRevision(store::Tx& tx, std::string_view session);

// The follows to look at for their end, oldest first: each with whether a brief is kept or
// failed for it; and whether the once-per-store sweep of follows that should have ended ran,
// which SweptFollows marks.
struct EndRow {
  std::string Session;
  int64_t Seen = 0;
  bool Briefed = false;
};
std::vector<EndRow> EndRows(store::Tx& tx);
bool FollowsSwept(store::Tx& tx);
void SweptFollows(store::Tx& tx);

}  // namespace quav::secretary::dal
