// What the session service tells outward: the upload of this device's sessions to the account
// server (passes of the upload loop, and the live upload of what moved in them), the live status
// reports, learning from settled turns, the desktop notices of sessions that wait on the person,
// the session ops served from the local ops port, the session list and the past turns on the
// host's work board, and the dropping of acknowledged logs of idle sessions (keep-local). The
// service owns one Reports, which reaches the service through its core (core.h) and the statuses
// (statuses.h), the workspace's clones and the conversation's streamed texts through
// Reports::Needs.
//
// Lock order: `up_.run` is held for a whole upload pass, taken with no lock of the service held,
// with store transactions and account server calls under it. `up_.mu`, `past_.mu` (shared while
// a read of past turns runs, alone only to detach) and `learn_.mu` are leaf
// locks, held only for short reads and edits of their own state, with no other lock, store
// transaction or call back into the service under them (the statuses' log lock is read through
// movedAt before `learn_.mu` is taken, never under it). The process-wide pass lock of the local
// ops (ops.cc) is held over a whole pass, and over the carrying of an Agent rename to the local
// ops, with no lock of the service held: the op actions under it take the service's locks in the
// service's order. `boardMu_` is held over one publishing of the work board, with store reads,
// the statuses' lock, the row watches' and the login's read under it and no lock of the Reports;
// callers may hold the local-ops lock, a per-session lock or the Agent references, never a store
// transaction. `hookMu_` is a leaf.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/backoff/backoff.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/dal/ops.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/input.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/devicedata.h"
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
enum class SessionOpState : int64_t;
enum class SessionStatus : int64_t;
struct Runtime;
struct Session;
struct SessionOp;
struct SessionSummary;
struct SessionStatusItem;
struct WaitSessionsRequest;
struct WaitSessionsResult;
}  // namespace quav::api

namespace quav::store {
class RowWatch;
class Tx;
}  // namespace quav::store

namespace quav::session::service {

// The purpose of the host's own sessions (the secretary's), which the board tells apart and the
// upload sends with the person's.
inline constexpr char kSecretaryPurpose[] = "secretary";

class Conversation;
class Outages;
class Reads;
class Files;
class Workspace;

// How the desktop notices are told: none at all, also finished unread turns, and the quiet hours
// (since local midnight; they may cross it).
struct NotifyOptions {
  bool Off = false;
  bool Turns = false;
  base::Duration QuietFrom{};
  base::Duration QuietTo{};
  bool HasQuiet = false;

  // Whether the time lies in the quiet hours, read in the local time zone.
  bool quiet(base::Time t) const;
};
// How session.notify and session.notify_quiet (a value that does not read as a span: none) say
// the notices are told.
NotifyOptions NotifyOf(std::string_view notify, std::string_view quiet);

class Reports : private Part {
 public:
  // What the reports take of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the Reports; the calls are never made with a lock of the Reports
  // held, `up_.run` aside.
  // The settings they read through the core: Server, Login, Work, Memories, LocalOps, Board,
  // ServeOps, Upload, UploadMessages, Intake, Timeout; and of the settings (settings_read.h)
  // upload_every, live_every, keep_local and the notices' notify, notify_delay and notify_quiet.
  struct Needs {
    // The statuses (statuses.h): each session's status, the sessions that wait for the person,
    // the change log and its signal, and the status long poll.
    service::Statuses* Statuses = nullptr;
    // The workspace, whose clones end in the background (Workspace::clonesMoved).
    service::Workspace* Workspace = nullptr;
    // The conversation, whose live runs hold their streamed texts ahead of the store (soFar).
    service::Conversation* Conversation = nullptr;
    // The files, which keep the files an op's message carries as the session's attachments.
    service::Files* Files = nullptr;
    // The runtime as the API packs it, with its live run's report.
    std::function<std::shared_ptr<api::Runtime>(const std::optional<model::Runtime>&,
                                                const model::Session&)>
        PackRuntime;
    // The device data the upload reads after its marks: messages, requests and turns.
    service::Reads* Reads = nullptr;
    // Drops the acknowledged logs of the sessions idle for longer than the age
    // (Sessions::DropAcknowledgedLogs); the rows dropped.
    std::function<int64_t(base::Duration, const std::map<std::string, dal::Acked>&)> DropLogs;
    // The harness outages, whose notices go to the desktop with the others.
    service::Outages* Outages = nullptr;
  };

  // `actions` carry out the session ops (ops.h).
  Reports(Core& core, Needs needs, std::unique_ptr<OpActions> actions);
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // ---- the device data upload (upload.cc), in pieces (devicedata.h) ----
  // The upload loop: a pass at once, then after each settled burst of store writes, each wake,
  // each change of the login and at least every session.upload_every, read at each round; after a
  // failure it backs off from 1 s up to it. Returns at once unless uploads run.
  void runUpload(std::stop_token stop);
  // One pass right away (after the one in progress), then the memory intake told; throws the
  // pass's failure. The loop's error and back-off stay as they are.
  void UploadNow(const base::Context& ctx);
  // Asks the loop for a pass now; wakes while one is pending make one.
  void wakeUpload();
  // One attempt under the pass lock: nothing without a registered, linked login. The account
  // the pass ran for (and, with signed_out, whether no one was signed in); throws the pass's
  // failure.
  std::string uploadOnce(const base::Context& ctx, bool* signed_out = nullptr);
  // One pass: every session record whose fingerprint moved, every stream past its marks (or the
  // conversations' removal when they are not uploaded), and the removals of sessions gone.
  void passOnce(const base::Context& ctx, const port::Login& login);
  // Inside a transaction: whether the stored marks are of the login's upload epoch.
  static bool marksOf(store::Tx& tx, const port::Login& login);
  // Inside a transaction: each session's positions that the server acknowledged, the lower of
  // its marks and what the server itself said (the marks move past a refused record). Empty
  // when the marks are of another epoch.
  static std::map<std::string, dal::Acked> ackedPositions(store::Tx& tx, const port::Login& login);
  // What the pieces reach, as the options stand.
  Piece::Needs pieceNeeds();
  // The wakes asked for so far.
  int64_t uploadWakes();

  // ---- keep-local (keeplocal.cc) ----
  // Drops acknowledged logs at once and then daily; returns at once without a settings face or
  // with conversations not uploaded.
  void runKeepLocal(std::stop_token stop);
  // One pass; it tells only the log.
  void dropLogs();

  // ---- past turns on the work board (past.cc) ----
  // Whether the session is the secretary's own; refused as the API refuses an unknown session.
  bool Assisted(const std::string& session_id);
  // The session's turns in conversation order, with their sizes and whether the server holds
  // them; none while nothing of it landed, unless `all`.
  std::vector<workboard::PastTurn> PastTurns(const std::string& session_id, bool all);
  // Bytes said in each turn by the person and the agent, by turn id.
  std::map<std::string, int64_t> turnSizes(const std::string& session_id);
  // Opened first, then by the number of the turn's label, then by the label.
  static void conversationOrder(std::vector<workboard::PastTurn>& turns);
  // The source of past turns handed to the work board; after detachPast it refuses every read.
  std::shared_ptr<workboard::Past> pastSource();
  void detachPast();

  // ---- live status reports and the live upload (live.cc) ----
  // The loop of the live reports; returns at once unless uploads run.
  void runLive(std::stop_token stop);
  // The signed-in login; refused while signed out.
  port::Login login();
  // The same login, none while signed out (the passes that only ask whether anyone is signed
  // in); a failure to read it is thrown.
  std::optional<port::Login> loginInForce();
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
  // marks, in pieces of its own (devicedata.h); a session never uploaded is left to the loop.
  void uploadSessions(const base::Context& ctx, const std::vector<std::string>& ids,
                      const port::Login& login);

  // ---- learning from settled turns (learning.cc) ----
  // One pass of learning: the pending sessions that have settled long enough are asked for.
  void learnSettled(const base::Context& ctx, const port::Login& login);
  // The next time learning needs a pass; none when nothing waits.
  std::optional<base::Time> learnNext();

  // ---- desktop notices (notices.cc) ----
  // Starts the task that tells the desktop of sessions waiting on the person, as session.notify
  // and session.notify_quiet say at each pass.
  void StartNotifying(port::Notifier* notifier);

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

  // ---- the account's session ops (op_serve.cc) ----
  // What one pass over the given ops left: an op that waits on its session, and ended ops the
  // server has not acknowledged although nothing failed.
  struct Served {
    bool waiting = false;
    bool unreported = false;
  };
  // One cycle of the loop for a signed-in login: a pass, then the wait for the first of the
  // wakes (and of the session changes while an op waits, and of 60 s while ends are untold).
  // Throws the pass's failure before any wait.
  void serveOnce(const base::Context& ctx,
                 const std::vector<std::shared_ptr<const base::Signal>>& wakes,
                 const port::Login& login);
  // One pass over the ops given to this device: each recorded once, carried a step on, and
  // every end reported until acknowledged. Every op that could be served is; throws the first
  // failure.
  Served serveOps(const base::Context& ctx, const port::Login& login);
  // Records the op once and reports its delivery.
  void deliverOp(const base::Context& ctx, const api::SessionOp& op, const port::Login& login);
  // Tells the server one state of an op, and keeps what it answered.
  void reportOp(const base::Context& ctx, const std::string& op_id, api::SessionOpState state,
                const std::string& reason, const port::Login& login);
  // The readiness of an op on the earlier ops of its session: at its kind's bar, and at RUNNING
  // for a message that may join a running turn.
  bool ready(const api::SessionOp& op, const port::Login& login);
  bool joinReady(const api::SessionOp& op, const port::Login& login);
  // The op carried on from where its row stands, at most eight steps; whether it waits on its
  // session.
  bool applyOp(const base::Context& ctx, const api::SessionOp& op, const port::Login& login);
  // The steps of a RUNNING op by its kind: the failure text (empty on success) and whether it
  // finished.
  std::pair<std::string, bool> inputFor(const api::SessionOp& op, const std::string& text,
                                        const std::string& runtime_id,
                                        const std::string& message_id, const port::Login& login);
  std::string stopFor(const api::SessionOp& op, const port::Login& login);
  std::string answerFor(const api::SessionOp& op);
  std::string continueFor(const api::SessionOp& op);
  // Who sent an op's message from another session, as its agent is told; none when no session
  // sent it.
  std::optional<harness::From> opFrom(const api::SessionOp& op, const port::Login& login);

  // ---- the files of an op's message (op_files.cc) ----
  // The text an INPUT or MESSAGE op gives its session: its own text with a quoted path a line of
  // every file it carries, fetched or read and kept as the session's attachments; or the reason
  // the op fails. Throws when a file could not be fetched and the pass is to try again.
  struct OpText {
    std::string text;
    std::string failure;
  };
  OpText opText(const base::Context& ctx, const api::SessionOp& op, const std::string& message_id,
                const port::Login& login);

  // ---- the work board (board.cc) ----
  // Publishes the whole session list and the count of messages not yet uploaded; nothing
  // without a work board. A failed read leaves the board as it was, and the next publishing
  // reads everything again.
  void publish();
  // Republishes what changed since the last publishing: the sessions whose rows the store's
  // writes changed (told by the row watch) and those whose status moved, and the count; the ones
  // gone, or no longer in the list, are dropped. Called by the operations that change what the
  // board shows, so that it shows it as they return.
  void publishChanged();
  // The board loop: publishes everything as it starts, then what changed at each receipted
  // write and each status move; returns at once without a work board.
  void runBoard(std::stop_token stop);
  // Republishes only these sessions; the ones gone, or not in the list, are dropped.
  void publishMoved(const std::vector<std::string>& ids);

  // ---- test seams ----
  // The session-op actions in place of the service's own (OwnActions); null: its own again.
  void useActions(OpActions* actions) { act_ = actions ? actions : ownActs_.get(); }
  // The service's own session-op actions, whatever actions are in their place.
  OpActions& ownActions() { return *ownActs_; }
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
  // Whether the upload loop is backing off after a failure.
  bool backingOff();
  // Starts the login's epoch when the marks are of another: every mark but pending removals goes.
  void uploadEpoch(const port::Login& login);
  void markUploaded();

  // ---- learning from settled turns (learning.cc) ----
  void forgetLearning();

  // ---- desktop notices ----
  struct Spoken {
    std::string key, title, body;
    bool background = false;
    std::string session, check;
  };
  // What the desktop may be told now, by key: of the harness outages, and of each session that
  // waits, among those named (every active one without).
  struct Sayable {
    std::map<std::string, Spoken> outages;
    std::map<std::string, std::map<std::string, Spoken>> sessions;  // by session
  };
  Sayable sayable(const NotifyOptions& o, const std::vector<std::string>* among);
  void sayTo(const base::Context& ctx, port::Notifier* notifier, const Spoken& s);
  void notices(std::stop_token stop, port::Notifier* notifier);

  // ---- session ops ----
  void applyLocal(const api::SessionOp& op);
  // The op's row and its moves, limited to the login's server and account.
  std::optional<dal::LocalOp> localOp(const std::string& op_id, const port::Login& login);
  void moveOp(const std::string& op_id, api::SessionOpState state, const std::string& reason,
              const port::Login& login);
  void ackOp(const std::string& op_id, api::SessionOpState state, const port::Login& login);
  std::vector<dal::UntoldOp> untoldOps(const port::Login& login);
  // The states of the session's ops below the sequence number: the copy's and this device's,
  // the higher of the two for each.
  std::map<int64_t, int64_t> earlier(const std::string& session_id, int64_t seq,
                                     const port::Login& login);
  bool readyAt(const api::SessionOp& op, int64_t bar, const port::Login& login);

  // ---- the work board ----
  // The whole list, and the sessions of these rows and ids. REQUIRES: boardMu_ held.
  void publishAll();
  // False when the read failed.
  bool publishRows(const std::vector<int64_t>& rows, const std::vector<std::string>& ids);
  void publishCost();
  // The messages stored here that the account server has not acknowledged; every one while
  // signed out or while the upload marks are of another epoch. REQUIRES: boardMu_ held.
  int64_t unsent();
  // unsent's count without the marks, moved by the rows of messages changed since the last
  // count, or counted whole. REQUIRES: boardMu_ held.
  void unmarked(store::Tx& tx, const std::vector<int64_t>& changed, bool whole);
  // Tells the test seam that a publishing ended.
  void boardPassed();

  const Needs needs_;
  Statuses& statuses_;
  Workspace& ws_;
  Conversation& conv_;
  Files& files_;

  // The upload loop's state, which the live upload shares.
  struct Uploader {
    std::mutex run;       // held for a whole upload pass
    std::mutex mu;        // guards the fields below
    base::Time at{};      // when the last pass ended well; zero before the first
    std::string lastErr;  // the last attempt's failure; empty after one without
    backoff::Backoff pace;
    base::Time until{};  // the end of the back-off; zero when not backing off
    // The pending wake: fired by wakeUpload, replaced as the loop takes it.
    std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
    int64_t wakes = 0;
  };
  Uploader up_;
  // The source of past turns on the work board; detached as the service stops, so that a
  // reader holding it meanwhile is refused instead of reaching a service that is gone.
  struct PastHandle;
  std::shared_ptr<PastHandle> past_;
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
  std::mutex boardMu_;                // one publishing of the work board at a time; guards board_
  // What the board's publishings follow.
  struct BoardState {
    // The rows of session_session that writes changed; none without a work board.
    std::shared_ptr<store::RowWatch> rows;
    int64_t seen = 0;   // the status changes published up to here
    bool whole = true;  // the next publishing reads the whole list
    // The session of each row, as last read: the one to drop when its row goes. Kept in one
    // array sorted by row, as the whole list is read in one pass and few rows change after.
    class Rows {
     public:
      Rows() = default;
      explicit Rows(std::vector<std::pair<int64_t, std::string>> sorted)
          : rows_(std::move(sorted)) {}
      // The session of the row; null when none is known.
      const std::string* find(int64_t row) const;
      void set(int64_t row, const std::string& id);
      void erase(int64_t row);

     private:
      std::vector<std::pair<int64_t, std::string>> rows_;
    };
    Rows sessionOf;
    // The count of messages not yet uploaded, kept by session under the marks: recounted for the
    // sessions whose messages or upload marks the writes changed, and counted whole again when
    // the login or the marks' epoch moved, or a message went. Without the marks, the whole count
    // and the newest message row it counted (unmarked).
    struct Unsent {
      std::shared_ptr<store::RowWatch> messages;  // session_message
      std::shared_ptr<store::RowWatch> marks;     // session_upload
      bool whole = true;
      std::string under;  // whether, and under which epoch, the marks counted (kNoMarks)
      // The login's change signal taken before the read that found the host signed out.
      std::shared_ptr<const base::Signal> signedOut;
      std::map<std::string, int64_t> bySession;
      std::map<int64_t, std::string> markOf;  // the session of each row of a messages' mark
      int64_t total = 0;
      int64_t newest = 0;    // without the marks: the greatest message row counted, 0 for none
      std::string newestID;  // and the id of the message it held
    };
    Unsent unsent;
  };
  BoardState board_;
  std::mutex hookMu_;                // guards boardHook_
  std::function<void()> boardHook_;  // onBoard
};

}  // namespace quav::session::service
