// The reads and writes of what the secretary holds, as one snapshot of it is read for the account
// server and as the device it moves to takes it over. The reads stream their rows in order, each
// row's texts views that hold only during the call, so that the snapshot encodes each element
// once as it reads it. Every operation runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quav::store {
class Tx;
}

namespace quav::secretary::dal {

struct HandedRow;

// An entry handed to the secretary; NULL texts read as empty, a NULL settled_at as 0.
struct HeldHandedView {
  std::string_view ref, kind, title, note, session;
  int64_t state = 0, handedAt = 0, settledAt = 0;
};
// The open entries (QUEUED or WITH) or the settled ones, newest first; at most limit (0: all).
void EachHeldHanded(store::Tx& tx, bool open, int64_t limit,
                    const std::function<void(const HeldHandedView&)>& fn);

struct HeldFollowView {
  std::string_view session;
  bool started = false;
  int64_t seen = 0, since = 0;
};
// Every follow, oldest first.
void EachHeldFollow(store::Tx& tx, const std::function<void(const HeldFollowView&)>& fn);

struct HeldOwnedView {
  std::string_view object, kind, worker, name;
  int64_t at = 0;
};
// Every owned object, whoever owns it, by when it came to be owned.
void EachHeldOwned(store::Tx& tx, const std::function<void(const HeldOwnedView&)>& fn);

// The small facts under the prefix (not empty), by key: the rest of the key and the value.
void EachStateUnder(store::Tx& tx, std::string_view prefix,
                    const std::function<void(std::string_view rest, std::string_view value)>& fn);

struct HeldPassedView {
  std::string_view item, kind, version, worker, object, title, text;
  int64_t state = 0, at = 0;
};
// The passed rows the snapshot may carry: those waiting, every message, and every row handed
// back; first passed first.
void EachHeldPassed(store::Tx& tx, const std::function<void(const HeldPassedView&)>& fn);

struct HeldDraftView {
  std::string_view chat, body, note;
  int64_t topic = 0, at = 0;
  bool replyWanted = false;
};
// The first drafts, oldest first; how many there are, up to the limit.
void EachHeldDraft(store::Tx& tx, int64_t limit,
                   const std::function<void(const HeldDraftView&)>& fn);
int64_t DraftsUpTo(store::Tx& tx, int64_t limit);

// Whether an entry is open or a session followed.
bool HoldsSome(store::Tx& tx);
// Keeps an entry taken over, unless one of its reference is kept already.
void KeepHanded(store::Tx& tx, const HandedRow& row);
// Keeps a passed row taken over, unless one of its item and version is kept already; a row not
// waiting is marked told and settled at its time.
void KeepPassed(store::Tx& tx, std::string_view item, std::string_view kind,
                std::string_view version, std::string_view worker, std::string_view object,
                std::string_view title, std::string_view text, int64_t state, int64_t at_ms);

}  // namespace quav::secretary::dal
