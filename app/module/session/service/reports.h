// What the session service tells outward: the live status reports of this device's sessions and
// the live upload of what moved in them, learning from settled turns, the desktop notices of
// sessions that wait on the person, the session ops served from the local ops port, and the
// session list on the host's work board. The service owns one Reports, which reaches the service
// through its core (core.h) and the statuses (statuses.h), the workspace's clones and the
// conversation's streamed texts through Reports::Needs.
//
// Lock order: `up_.run` is held for a whole upload pass, taken with no lock of the service held,
// with store transactions and account server calls under it. `up_.mu` and `learn_.mu` are leaf
// locks, held only for short reads and edits of their own state, with no other lock, store
// transaction or call back into the service under them (the statuses' log lock is read through
// movedAt before `learn_.mu` is taken, never under it). The process-wide pass lock of the local
// ops (ops.cc) is held over a whole pass, and over the carrying of an Agent rename to the local
// ops, with no lock of the service held: the op actions under it take the service's locks in the
// service's order. `boardMu_` is held over one publishing of the work board, with store reads
// and the statuses' lock under it and no lock of the Reports; callers may hold the local-ops
// lock, a per-session lock or the Agent references, never a store transaction. `hookMu_` is a
// leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/ops.h"
#include "app/module/session/service/statuses.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::port {
class Notifier;
struct Login;
}  // namespace quav::port

namespace quav::api {
enum class SessionStatus : int64_t;
struct ListSessionsRequest;
struct ListSessionsResult;
struct Runtime;
struct Session;
struct SessionOp;
struct SessionSummary;
struct SessionStatusItem;
struct WaitSessionsRequest;
struct WaitSessionsResult;
}  // namespace quav::api

namespace quav::session::dal {
struct Filter;
}  // namespace quav::session::dal

namespace quav::session::service {

class Conversation;
class Workspace;

// How the desktop notices are told: also finished unread turns, after how long a notice must
// stay wanted, and the quiet hours (since local midnight; they may cross it).
struct NotifyOptions {
  bool Turns = false;
  base::Duration Delay{};
  // The delay as it is now, when it follows a setting: read as each notice falls due; none:
  // Delay.
  std::function<base::Duration()> DelayNow;
  base::Duration QuietFrom{};
  base::Duration QuietTo{};
  bool HasQuiet = false;

  // Whether the time lies in the quiet hours, read in the local time zone.
  bool quiet(base::Time t) const;
};

class Reports : private Part {
 public:
  // What the reports take of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the Reports; the calls are never made with a lock of the Reports
  // held, `up_.run` aside.
  // The settings they read through the core: Server, Login, Work, Learning, LocalOps, Board,
  // ServeOps, Upload, UploadMessages, LiveEvery, Timeout.
  struct Needs {
    // The statuses (statuses.h): each session's status, the sessions that wait for the person,
    // the change log and its signal, and the status long poll.
    service::Statuses* Statuses = nullptr;
    // The workspace, whose clones end in the background (Workspace::clonesMoved).
    service::Workspace* Workspace = nullptr;
    // The conversation, whose live runs hold their streamed texts ahead of the store (soFar).
    service::Conversation* Conversation = nullptr;
    // The runtime as the API packs it, with its live run's report.
    std::function<std::shared_ptr<api::Runtime>(const std::optional<model::Runtime>&,
                                                const model::Session&)>
        PackRuntime;
    // The service's own listing of its sessions under a filter, a page at a time.
    std::function<api::ListSessionsResult(const api::ListSessionsRequest&, const dal::Filter&)>
        List;
  };

  // `actions` carry out the session ops (ops.h).
  Reports(Core& core, Needs needs, std::unique_ptr<OpActions> actions);
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // ---- live status reports and the live upload (live.cc) ----
  // The loop of the live reports; returns at once unless uploads run.
  void runLive(std::stop_token stop);
  // The signed-in login; refused while signed out.
  port::Login login();
  // What the loop last told of a session: its status, background jobs and runtime key.
  struct Told {
    int64_t status = 0;
    int32_t background = 0;
    std::string runtime;  // runtimeKey
  };
  using ToldMap = std::map<std::string, Told>;
  // One pass of the live reports: the statuses of the items that changed since `told` (and those
  // `unsent` keeps), sent in batches; what was sent moves to `told`, what was not to `unsent`
  // before the failure is thrown. The keep duration the account server answered.
  base::Duration reportStatus(const base::Context& ctx,
                              const std::vector<std::shared_ptr<api::SessionStatusItem>>& items,
                              ToldMap& told, ToldMap& unsent, const port::Login& login);
  // One pass of the live upload over these sessions: what moved in them since their upload
  // marks, in pieces, each piece's marks written once it landed.
  void uploadSessions(const base::Context& ctx, const std::vector<std::string>& ids,
                      const port::Login& login);

  // ---- learning from settled turns (learning.cc) ----
  // One pass of learning: the pending sessions that have settled long enough are asked for.
  void learnSettled(const base::Context& ctx, const port::Login& login);
  // The next time learning needs a pass; none when nothing waits.
  std::optional<base::Time> learnNext();

  // ---- desktop notices (notices.cc) ----
  // Starts the task that tells the desktop of sessions waiting on the person.
  void StartNotifying(port::Notifier* notifier, NotifyOptions opt);

  // ---- session ops (ops.cc) ----
  // The op loop: serves the local ops at its start and at every wake (ops moved in the records
  // copy, a changed login, the end of a clone); returns at once unless the options serve ops.
  void runOps(std::stop_token stop);
  // Carries an Agent rename over to the local ops (nothing without the LocalOps option), then
  // runs `then`, both under the local ops' pass lock, so that no pass sees the rename half
  // done. Throws the port's failure, and `then` is not run.
  void renameLocalOps(const std::string& old_name, const std::string& new_name,
                      const std::function<void()>& then);
  // One pass over the local ops: each open op read from the LocalOps option carried a step on.
  void serveLocalOps();
  // An owner's op (rename, archive, unarchive, shut down, start, restart) carried out: the result
  // text, empty when it was done.
  std::string ownersFor(const api::SessionOp& op);
  // A settings op carried out: the result text (empty when done) and whether it finished; a
  // restart it needs waits for the agent at its prompt.
  std::pair<std::string, bool> settingsFor(const api::SessionOp& op);

  // ---- the work board (board.cc) ----
  // Publishes the whole session list, and the count of messages not yet uploaded, after
  // sessions changed; nothing without a work board. A failed read leaves the board as it was.
  void publish();
  // The board loop: republishes everything at each fire of the store's write signal, and only
  // the sessions whose status moved in between; returns at once without a work board.
  void runBoard(std::stop_token stop);
  // Republishes only these sessions; the ones gone are dropped.
  void publishMoved(const std::vector<std::string>& ids);

  // ---- test seams ----
  // The session-op actions in place of the service's own (OwnActions); null: its own again.
  void useActions(OpActions* actions) { act_ = actions ? actions : ownActs_.get(); }
  // Called at the end of each publishing of the work board, done or refused; set while the
  // board loop runs.
  void onBoard(std::function<void()> f) {
    std::lock_guard lock(hookMu_);
    boardHook_ = std::move(f);
  }
  // Called after each pass of the notice task, before it waits.
  void onNoticePass(std::function<void()> f) { noticeHook_ = std::move(f); }

 private:
  // ---- live status reports and the live upload ----
  std::shared_ptr<api::Runtime> runtimeNow(const std::string& session_id);
  bool backingOff();
  void uploadEpoch(const port::Login& login);

  // ---- learning from settled turns (learning.cc) ----
  void forgetLearning();

  // ---- desktop notices ----
  struct Spoken {
    std::string key, title, body;
    bool background = false;
    std::string session, check;
  };
  std::map<std::string, Spoken> sayable(const NotifyOptions& o);
  void sayTo(const base::Context& ctx, port::Notifier* notifier, const Spoken& s);
  void notices(std::stop_token stop, port::Notifier* notifier, NotifyOptions o);

  // ---- session ops ----
  void applyLocal(const api::SessionOp& op);

  // ---- the work board ----
  // Every session of this device: the person's, the secretary's, then the automated ones, each
  // active and then archived, newest first. Throws the first listing's failure.
  std::vector<api::Session> ownSessions();
  void publishCost();
  // The messages stored here that the account server has not acknowledged; every one while
  // signed out or while the upload marks are of another epoch.
  int64_t unsent();
  // Tells the test seam that a publishing ended.
  void boardPassed();

  const Needs needs_;
  Statuses& statuses_;
  Workspace& ws_;
  Conversation& conv_;

  // The upload loop's state as far as the live upload shares it.
  struct Uploader {
    std::mutex run;  // held for a whole upload pass
    std::mutex mu;   // guards until
    base::Time until{};
  };
  Uploader up_;
  // The learning clocks: since when each pending session was seen settled, and when learning was
  // last asked for it.
  struct Learning {
    std::mutex mu;  // guards learningIdle and learningAsked
    std::map<std::string, base::Time> learningIdle;
    std::map<std::string, base::Time> learningAsked;
  };
  Learning learn_;
  // The session-op actions: the service's own, or what a test puts in their place (useActions).
  std::unique_ptr<OpActions> ownActs_;
  OpActions* act_ = nullptr;
  std::function<void()> noticeHook_;  // onNoticePass
  std::mutex boardMu_;  // guards nothing but one publishing of the work board at a time
  std::mutex hookMu_;   // guards boardHook_
  std::function<void()> boardHook_;  // onBoard
};

}  // namespace quav::session::service
