// The sessions the secretary follows and the news they give it: each move of a followed session
// that the secretary must hear of becomes one card of its next batch turn, told once across
// restarts (the claim and the acknowledgement both hold to the follow row and revision read).
#pragma once

#include <cstdint>
#include <string>

#include "app/internal/store/store.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// One follow as read for news.
struct Followed {
  std::string ID;
  bool Started = false;
  int64_t Seen = 0;  // status_seen
  api::SessionStatus Status = api::SessionStatus::UNSPECIFIED;
  int64_t Since = 0;
  int64_t Revision = 0;
  bool Once = false;
  bool Answered = false;
  bool Ends = false;
  int64_t Stalled = 0;  // the quiet-since moment of a stall being told
  int64_t Told = 0;     // the quiet-since moment last told
};

struct NewsItem {
  Followed F;
  std::string Name;  // the session's title
  std::string Turn;  // the news text, the card's body
  bool Kept = false;
};

// Store steps of a follow, inside the caller's transaction.
namespace follows {
// Begins a follow, its status seen so far given, or keeps the one there (its since and
// status_seen) with started raised.
void Follow(store::Tx& tx, const std::string& session, bool started, int64_t since,
            int64_t status_seen = 0);
// A follow that lasts until a finished turn answers the secretary's message.
void FollowOnce(store::Tx& tx, const std::string& session, int64_t since);
// Ends a follow with its once and stall marks and what the session owned.
void Unfollow(store::Tx& tx, const std::string& session);
// Whether the follow stays after a finished turn (answered: the turn answers the secretary).
bool OutlastsTurn(store::Tx& tx, const std::string& session, bool answered);
}  // namespace follows

// The word of a status in a news card's ref: idle, ready, needs-you, stalled...
std::string StatusWord(api::SessionStatus s);
// A span as news shows it: whole minutes as 45m, 1h5m or 2h; empty below half a minute.
std::string Minutes(int64_t millis);

}  // namespace quav::secretary::service
