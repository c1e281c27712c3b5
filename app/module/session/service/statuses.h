// The session service's statuses: what a session's status is, derived from the store and the live
// run on every read and never stored (status.cc); the in-memory log that numbers status changes
// for long polls and loops; the status long poll, the seen mark and the list of sessions that wait
// for the person (waiting.cc). The service owns one, which reaches the service through its core
// (core.h: the store, the session and runtime reads, the live runs, the summary packing) and, of
// the holders' part (references.h, Statuses::Needs), a keep-alive start's failure, the shutdown
// counts, the long poll's hold and the look the holders take after every change.
//
// Lock order: the log's lock `stat_.mu` is a leaf, held only for short reads and edits of the log,
// with no other lock, store transaction or call back into the service under it; it may be taken
// under any of the service's locks and inside a store transaction. A status read takes, inside
// the caller's store transaction, the holders' lock (their startFailed and shutdownCount), the
// service's `runsMu_` (runOf) and a live run's `stateMu` (runFactsOf), each alone and for a short
// read. notifyStatus lets the log's lock go before the holders are told. The long poll waits with
// no lock held and holds its sessions (HoldSessions) for as long as it lasts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
enum class SessionStatus : int64_t;
struct ListWaitingRequest;
struct ListWaitingResult;
struct MarkSessionSeenRequest;
struct MarkSessionSeenResult;
struct SessionHolder;
struct SessionStatusItem;
struct SessionSummary;
struct WaitSessionsRequest;
struct WaitSessionsResult;
struct WaitingItem;
}  // namespace quav::api

namespace quav::session::dal {
struct SessionHead;
}  // namespace quav::session::dal

namespace quav::session::service {

class Conversation;
class Holders;

// A session that waits for the person, as the service's statuses read it (waiting.cc).
struct Waiting {
  std::shared_ptr<api::WaitingItem> item;
  bool needs = false;  // the session needs the person
  std::optional<base::Time> since;
};

class Statuses : private Part {
 public:
  // What the statuses take of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the Statuses; the calls are never made with the log's lock held.
  struct Needs {
    // The holders' part (references.h): whether the session's last keep-alive start failed, its
    // shutdown count, a hold of a page's sessions, and the look they take at a session after its
    // status changed.
    service::Holders* Holders = nullptr;
    // The conversation, whose live runs hold their streamed texts ahead of the store (soFar).
    service::Conversation* Conversation = nullptr;
    // The background jobs of a live runtime at its prompt; none otherwise (the service's
    // packing).
    std::function<std::optional<int32_t>(const std::optional<model::Runtime>&)> BackgroundOf;
  };

  Statuses(Core& core, Needs needs);
  Statuses(const Statuses&) = delete;
  Statuses& operator=(const Statuses&) = delete;

  // ---- the status change log (status.cc) ----
  // Status changes: the count so far and the signal closed at the next one.
  int64_t StatusCount();
  std::shared_ptr<base::Signal> StatusChanged();
  // The current status-change signal; it closes at the next change of any session.
  std::shared_ptr<base::Signal> Changed();
  // Numbers a change of the session's status, closes the signal and tells the holders.
  void notifyStatus(const std::string& session_id);
  // Numbers a change of the session's messages' texts alone, which moved no status, and closes
  // the texts' signal only: the live upload sends such a change, no status listener wakes for it.
  void notifyText(const std::string& session_id);
  // The current texts' signal; it closes at the next change of a text alone.
  std::shared_ptr<base::Signal> TextsChanged();
  // The sessions whose latest change is numbered above `after`, and the current number.
  std::pair<std::vector<std::string>, int64_t> movedSince(int64_t after);
  // The number of the session's latest status change; 0 when it has none.
  int64_t movedAt(const std::string& session_id);

  // ---- statuses (status.cc) ----
  struct RunFacts {
    bool messages = false;        // the run's harness reports messages
    bool backgroundWork = false;  // the run has background work
  };
  RunFacts runFactsOf(const std::optional<model::Runtime>& rt);
  // The session's status and unread flag, from the store alone.
  std::pair<api::SessionStatus, bool> statusOf(store::Tx& tx, const model::Session& s,
                                               const std::optional<model::Runtime>& rt,
                                               const RunFacts& facts);
  // The same from whether the session is unread, as read already.
  std::pair<api::SessionStatus, bool> statusAt(store::Tx& tx,
                                               const std::optional<model::Runtime>& rt,
                                               const RunFacts& facts, bool unread);
  // The failed keep-alive start first, then the run's facts and the derivation.
  std::pair<api::SessionStatus, bool> status(store::Tx& tx, const model::Session& s,
                                             const std::optional<model::Runtime>& rt);
  // The status of each session as status gives it, from what its head read (dal::SessionHeads);
  // none (0) of an inactive one.
  std::vector<api::SessionStatus> statusesOf(store::Tx& tx,
                                             const std::vector<dal::SessionHead>& heads);
  // The same of one head.
  api::SessionStatus statusOfHead(store::Tx& tx, const dal::SessionHead& h);
  // Every ACTIVE session's status, for the work board; empty when the store cannot be read.
  std::map<std::string, api::SessionStatus> statusNow();
  // Sessions STARTING, WORKING or NEEDS_YOU.
  int64_t Busy();

  // ---- long polls, the seen mark and waiting sessions (waiting.cc) ----
  // The statuses that moved after `after`, waiting up to wait_ms for the first change; with
  // `texts`, those of the sessions whose texts alone moved too (the live upload's listing).
  api::WaitSessionsResult WaitSessions(const base::Context& ctx,
                                       const api::WaitSessionsRequest& req, bool texts = false);
  // Marks every ended turn of the session seen (READY becomes IDLE).
  api::MarkSessionSeenResult MarkSeen(const api::MarkSessionSeenRequest& req);
  // The sessions that wait for the person: open requests first, then unread turns.
  api::ListWaitingResult ListWaiting(const api::ListWaitingRequest& req);
  // Which of the waiting sessions' last replies a read takes (each reads the latest messages).
  enum class Replies {
    kAll,
    kIdle,  // only of sessions neither starting, working nor needing the person
    kNone,
  };
  std::vector<Waiting> waitingNow(store::Tx& tx, Replies replies = Replies::kAll);
  // The same of the active sessions among these, in no order.
  std::vector<Waiting> waitingAmong(store::Tx& tx, const std::vector<std::string>& ids,
                                    Replies replies);
  // The active sessions that may wait for the person, by id: those with a live run or an open
  // approval (only they may need the person) and, with `unread`, those with an ended turn the
  // person has not seen. waitingNow gives none of the others.
  std::vector<std::string> mayWait(store::Tx& tx, bool unread);

 private:
  // Whether the session's keep-alive start failed and no run is live since: then it is ERROR.
  bool startFailedShows(const std::string& session_id, const std::optional<model::Runtime>& rt);
  std::vector<std::shared_ptr<api::SessionStatusItem>> statusItems(
      store::Tx& tx, const std::vector<model::Session>& sessions);
  std::optional<Waiting> waitingOf(store::Tx& tx, const std::vector<model::Request>& approvals,
                                   const model::Session& s, Replies replies);
  // Holds the holder's sessions for the length of a long poll; the release.
  std::function<void()> holdSessions(const std::string& holder_json, std::string& start_id,
                                     std::vector<std::pair<std::string, int64_t>>& refs);

  const Needs needs_;
  const std::string& startID_;
  Holders& holders_;
  Conversation& conv_;
  // The status change log.
  struct Log {
    std::mutex mu;  // guards next, moved, texts, their orders, wake and textWake
    int64_t next = 1;
    std::map<std::string, int64_t> moved;
    // The latest change of each session's texts alone, numbered with the status changes.
    std::map<std::string, int64_t> texts;
    // The same two by number, so that what moved after a number costs what moved since, not a
    // look at every session that ever moved.
    std::map<int64_t, std::string> movedOrder;
    std::map<int64_t, std::string> textsOrder;
    std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> textWake = std::make_shared<base::Signal>();
  };
  Log stat_;
};

}  // namespace quav::session::service
