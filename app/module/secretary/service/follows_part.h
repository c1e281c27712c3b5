// The sessions the secretary follows, the news they give it, and the objects its workers own:
// Follow and Dispatch (a session started, or made in a Subject, and briefed), the end of follows
// that are over, linked pull requests that become owned, and each move of a followed session that
// the secretary must hear of as one card of its next batch turn, told once across restarts (the
// claim and the acknowledgement both hold to the follow row and revision read). Owned objects are
// parsed here from what a person or an agent names; their rows are the dal's (dal/owned.h). The
// service owns one, which reaches the service through its core (core.h) and the kept-out names
// through Follows::Needs.
//
// Lock order: mu_ is a leaf, held only to read or edit the fields it guards; the session
// service, the inbox and the store are called with it not held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/secretary/dal/owned.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/core.h"

namespace quav::api {
enum class SessionStatus : int64_t;
struct DispatchRequest;
struct DispatchResult;
struct FollowRequest;
struct FollowResult;
struct FollowedSession;
struct InboxItem;
struct SessionSummary;
}  // namespace quav::api

namespace quav::secretary::service {

class KeptNames;

// At most this many objects in one owns list.
inline constexpr size_t kMaxOwns = 20;

using dal::OwnedObject;

// The text as an owned object; none when it names no pull request, issue or topic.
std::optional<OwnedObject> ParseOwned(std::string_view text);
// An owns list parsed, its repeats dropped in order; refuses a list over kMaxOwns and an entry
// that names no object.
std::vector<OwnedObject> ParseOwns(const std::vector<std::string>& owns);

// The object an inbox card is about: its key, its name, and none when it is about none.
struct CardObject {
  std::string Object, Name;
};
std::optional<CardObject> CardObjectOf(const api::InboxItem& item);
// The "owner/repo" a GitHub card's hook facts name, in lower case; empty when none.
std::string CardRepo(const api::InboxItem& item);

// One follow as read for news.
struct Followed {
  std::string ID;
  bool Started = false;
  int64_t Seen = 0;             // status_seen
  api::SessionStatus Status{};  // UNSPECIFIED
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

// The word of a status in a news card's ref: idle, ready, needs-you, stalled...
std::string StatusWord(api::SessionStatus s);
// A span as news shows it: whole minutes as 45m, 1h5m or 2h; empty below half a minute.
std::string Minutes(int64_t millis);

class Follows : private Part {
 public:
  // What the follows take of the rest of the service beyond its core; the service's, outliving
  // the Follows.
  struct Needs {
    KeptNames* Names = nullptr;  // the names a news card gives a session
  };

  Follows(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Follows(const Follows&) = delete;
  Follows& operator=(const Follows&) = delete;

  // POST /secretary/v1/follow and /secretary/v1/dispatch.
  api::FollowResult Follow(const api::FollowRequest& req);
  api::DispatchResult Dispatch(const api::DispatchRequest& req);

  // The main loop's steps while READY here: the follows of sessions deleted or archived end
  // (and, once a store, those that should have ended with their turn); a followed session's
  // linked pull request becomes its own.
  void endFollows();
  void learnPullRequests();
  // The news of followed sessions due now, each claimed for this round.
  std::vector<Card> newsCards();
  // The news of every followed session due now (first: the first only), unclaimed.
  std::vector<NewsItem> newsAll(bool first);
  // Whether news waits, and its text.
  std::optional<Followed> news(std::string* text = nullptr);
  // A claim of one item for this round: its release, or null when it is not claimed.
  std::function<void()> claimNews(const NewsItem& item);
  // The acknowledgement of news told.
  void acknowledgeNews(const Followed& f);

  // The followed sessions, oldest follow first, with what each owns; the ids alone.
  std::vector<std::shared_ptr<api::FollowedSession>> followedSessions();
  std::vector<std::shared_ptr<api::FollowedSession>> withOwns(
      std::vector<std::shared_ptr<api::FollowedSession>> followed);
  std::vector<std::string> following();

  // Owned objects: the canonical key of each pull request and issue whose repository id is
  // known; each topic's last message, refused for a topic the copy does not hold.
  void canonicalOwns(std::vector<OwnedObject>& objects);
  void topicFloors(std::vector<OwnedObject>& objects);
  // The worker owning a card's object, with the object's key as stored.
  std::optional<std::pair<std::string, std::string>> cardOwner(const std::string& object,
                                                               const std::string& name);
  // Learns the repository id of a GitHub card's object.
  void learnRepo(const api::InboxItem& item);
  // Why a worker can own nothing any more (gone or archived); empty while it can. disown drops
  // what it owns; letGoClosed one object that closed.
  std::string workerGone(const std::string& worker);
  void disown(const std::string& worker);
  void letGoClosed(const std::string& worker, const std::string& object);

 private:
  void commitMoved(const std::function<void(store::Tx&)>& fn);
  bool followEnds(const std::string& session, bool answered);
  std::vector<OwnedObject> ownsChecked(const std::vector<std::string>& owns);
  std::string makeInSubject(const std::string& id, const api::DispatchRequest& req);
  std::pair<std::string, std::shared_ptr<api::SessionSummary>> sessionOver(
      const std::string& session);
  std::pair<std::string, bool> finalReply(const std::string& session);
  std::string finishedTurn(Followed& f, const std::string& name, int64_t reply_max);
  bool stalled(Followed& f, const std::string& name, base::Duration after, std::string& text);
  static bool ackNews(store::Tx& tx, const Followed& f);
  std::string repoID(const std::string& repo);
  void convertOwned(const std::string& from, const std::string& to, const std::string& name);
  std::map<std::string, std::vector<std::string>> ownsOf();

  const Needs needs_;
  std::mutex mu_;                               // a leaf lock: guards repoIDs_ and newsInFlight_
  std::map<std::string, std::string> repoIDs_;  // owner/repo in lower case to its id
  std::set<std::string> newsInFlight_;          // sessions whose news is claimed this round
};

}  // namespace quav::secretary::service
