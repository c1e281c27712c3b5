// The session service's requests: approval requests, which an agent files for an operation that
// cannot be undone and the person answers, with the loop that expires and tells them; and held
// requests and their answers in the two forms they take: the harness's (questions without ids,
// answers keyed by question text) and the stored one (questions "q1", "q2", ..., answers by
// question id), each answer carried to the harness that asked at most once per command id and
// then recorded. The service owns one Requests and gives it what it needs of the rest
// (Requests::Needs).
//
// Lock order: `approvalsMu_` is a leaf lock: held only for short reads and edits of its own
// state, with no other lock, store transaction or call back into the service under it; it may be
// taken under any of the service's. An approval held by holdApproval is held across its store
// work and the run of an approved request, with no lock held. An answer to a held request takes
// no lock of its own: its delivery (Needs::deliver) takes the command id's claim, then, after a
// first look-up in a read of its own, the live run's `input`, under which find reads, give hands
// the answer over and commit writes; the cancel of an answer in doubt is a write of its own under
// that `input`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/host_note.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::api {
struct ListRequestsRequest;
struct ListRequestsResult;
struct QuestionAnswer;
struct RequestApprovalRequest;
struct RequestApprovalResult;
struct RespondRequestRequest;
struct RespondRequestResult;
}  // namespace quav::api

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::session::service {

struct LiveRun;
struct Options;

// The longest free-text answer to one question, in code points.
inline constexpr size_t kMaxOtherAnswer = 65536;

// The harness's questions as stored, numbered q1, q2, ... in order; none for none.
std::vector<model::Question> StoredQuestions(const std::vector<harness::Question>& questions);
// The stored answers of a group: per stored question with an entry under its text, the chosen
// option labels in option order (each at most once; a choice naming no option is dropped) and
// the free text.
std::vector<model::QuestionAnswer> StoredAnswers(const std::vector<model::Question>& questions,
                                                 const harness::Answers& answers);
// Fills the request's answers from the group's, and, for a lone single-select question, its
// answer choice or answer text as well.
void RecordGroupAnswers(model::Request& q, const harness::Answers& answers);
// Throws base::Error when the stored questions cannot be told apart ("invalid stored question
// identity"), when the answers do not answer them (harness::ValidateAnswers), or when a free text
// is over kMaxOtherAnswer code points.
void ValidateGroupAnswers(const std::vector<model::Question>& questions,
                          const harness::Answers& answers);
// The diagnostics line of a request the adapter declined itself: "declined a <kind> request",
// " (<closed reason>)" when there is one, ": <text>" when the trimmed text is not empty.
std::string RefusedRequestText(const harness::Observation& o);

// The API answers of a group as the harness takes them, keyed by question text; throws
// base::Error on a missing or repeated id ("duplicate or missing question ID") or an unknown
// one ("unknown question ID \"...\"").
harness::Answers AgentAnswers(const std::vector<model::Question>& questions,
                              const std::vector<std::shared_ptr<api::QuestionAnswer>>& answers);
// The harness's answer to the stored request for the API answer; throws the typed refusal of
// an answer that does not fit the request.
harness::Answer RequestAnswer(const api::RespondRequestRequest& req, const model::Request& q);

class Requests : private ReceiptedWrites {
 public:
  // A delivery's steps as the delivery part takes them (delivery.h).
  using FindRun = Delivery::FindRun;
  using GiveTo = Delivery::GiveTo;
  // What the requests take of the rest of the service. The store, the options, the receipts, the
  // context, the clock and the log are the service's and outlive the Requests; the calls go back
  // into the service and are never made with a lock of the Requests held.
  struct Needs {
    store::Store* store = nullptr;
    // The settings it reads (RunAs, Timeout, ApprovalWait, ServeOps).
    const Options* opt = nullptr;
    // The receipts of the service's writes.
    receipt::Commands* receipts = nullptr;
    // The service's context (it ends as the service stops), its clock and its log.
    const base::Context* ctx = nullptr;
    base::TimeSource* clock = nullptr;
    const base::log::Logger* log = nullptr;
    // The service's time now.
    std::function<base::Time()> now;
    // A new id with the prefix.
    std::function<std::string(const std::string&)> newID;
    // The session's row (refused as the API refuses an unknown session) and its current runtime.
    std::function<model::Session(store::Tx&, const std::string&)> load;
    std::function<std::optional<model::Runtime>(store::Tx&, const model::Session&)> current;
    // Tells the session's watchers that its conversation changed.
    std::function<void(const std::string&)> notify;
    // The signal of the next change of any session.
    std::function<std::shared_ptr<base::Signal>()> changed;
    // Whether the session's run is live, and whether it is in a turn.
    std::function<bool(const std::string&)> running;
    std::function<bool(const std::string&)> inTurn;
    // Types a host turn into the session (Delivery::SubmitHost): command id, session, kind, ref,
    // text.
    std::function<void(const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&)>
        submitHost;
    // Sets the run's live diagnostic line to the noted event's text (Service::note).
    std::function<void(const std::string&, const std::string&, std::string_view, std::string_view,
                       base::Time)>
        note;
    // Writes the host's note into the conversation (Service::writeHost).
    std::function<void(store::Tx&, const model::Runtime&, base::Time, const HostNote&)> writeHost;
    // The live run of the runtime, none when it has none (Service::runOf).
    std::function<std::shared_ptr<LiveRun>(const std::string&)> runOf;
    // The context the launcher's calls run in (Service::launcherScope).
    std::function<base::Context()> launcherScope;
    // One answer into a run (Delivery::deliverIn): module, command id, payload, the result, find,
    // give, commit (told whether an earlier try already gave the answer) and the find of the first
    // look-up only; whether the result was a replay, `result` holding it either way.
    std::function<bool(const std::string&, const std::string&, const std::string&,
                       api::RespondRequestResult&, const FindRun&, const GiveTo&,
                       const std::function<api::RespondRequestResult(store::Tx&, bool)>&,
                       const FindRun&)>
        deliver;
  };
  explicit Requests(Needs needs);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // ---- held requests (requests.cc) ----
  // The session's held requests, newest first; all of them, or those in the request's state.
  api::ListRequestsResult ListRequests(const api::ListRequestsRequest& req);
  // The two request observations, applied inside the batch's transaction.
  void onHeld(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run, base::Time at,
              const harness::Observation& o);
  void onResolved(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                  base::Time at, const harness::Observation& o);
  // The runtime's readiness: r, or WAITING while anything but an approval is open.
  void requestReadiness(store::Tx& tx, model::Runtime& rt, model::Readiness r);
  // Cancels, with the reason, what the turn left open (approvals aside).
  void closeTurnRequests(store::Tx& tx, const std::string& turn_id, const std::string& reason,
                         base::Time at, const model::Runtime& rt);

  // ---- answers (answers.cc) ----
  // The person's answer to a held request: RespondRequestAs with the author PERSON.
  api::RespondRequestResult RespondRequest(const api::RespondRequestRequest& req);
  // Gives the answer to the harness that asked, at most once per command id, and records it;
  // an approval goes to its own road, where only the person's answer counts.
  api::RespondRequestResult RespondRequestAs(const api::RespondRequestRequest& req,
                                             model::Author author);

  // ---- approval requests (approvals.cc) ----
  // An agent's tool asks its person to let one operation that cannot be undone run; kept as an
  // open held request of kind "approval", idempotent by command id.
  api::RequestApprovalResult RequestApproval(const api::RequestApprovalRequest& req);
  // The approvals loop: expiry and telling, run on the service's tasks while it serves its
  // operation loops.
  void runApprovals(std::stop_token stop);
  // The owner's answer to an approval (RespondRequestAs's road for one); runs an approved
  // request at most once.
  api::RespondRequestResult answerApproval(const api::RespondRequestRequest& req, bool owner,
                                           const std::string& command_id);
  // Closes the open held request with the outcome and records it on its approval; the request
  // as stored.
  model::Request closeApproval(store::Tx& tx, const std::string& session_id,
                               const std::string& request_id, const std::string& outcome,
                               const std::optional<std::string>& choice, const std::string& detail,
                               base::Time at);
  // Tells the session's untold outcomes now: one host turn for all of them, then marked told.
  void tellUntold(const std::string& session_id);

  // ---- test seams, set while the loop may run ----
  // In place of SubmitHost for the turn that tells outcomes: command id, session, kind, ref, text.
  using TellHook = std::function<void(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&)>;
  void onTell(TellHook f) {
    std::lock_guard lock(approvalsMu_);
    tellHook_ = std::move(f);
  }
  // Called after each pass of the approvals loop.
  void onApprovalsPass(std::function<void()> f) {
    std::lock_guard lock(approvalsMu_);
    approvalsHook_ = std::move(f);
  }

 private:
  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  receipt::Commands& commands_;
  const base::Context& ctx_;
  base::TimeSource* const clock_;
  const base::log::Logger& log_;

  // The service's calls, under the names its code knows them by.
  base::Time now() { return needs_.now(); }
  std::string newID(const std::string& prefix) { return needs_.newID(prefix); }
  model::Session load(store::Tx& tx, const std::string& id) { return needs_.load(tx, id); }
  std::optional<model::Runtime> current(store::Tx& tx, const model::Session& s) {
    return needs_.current(tx, s);
  }
  void notify(const std::string& session_id) { needs_.notify(session_id); }
  std::shared_ptr<base::Signal> Changed() { return needs_.changed(); }
  bool running(const std::string& session_id) { return needs_.running(session_id); }
  bool inTurn(const std::string& session_id) { return needs_.inTurn(session_id); }
  void SubmitHost(const std::string& command_id, const std::string& session_id,
                  const std::string& kind, const std::string& ref, const std::string& text) {
    needs_.submitHost(command_id, session_id, kind, ref, text);
  }
  void note(const std::string& session_id, const std::string& runtime_id, std::string_view kind,
            std::string_view text, base::Time at) {
    needs_.note(session_id, runtime_id, kind, text, at);
  }
  void writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at, const HostNote& note) {
    needs_.writeHost(tx, rt, at, note);
  }
  std::shared_ptr<LiveRun> runOf(const std::string& runtime_id) { return needs_.runOf(runtime_id); }
  base::Context launcherScope() { return needs_.launcherScope(); }

  // ---- held requests (requests.cc) ----
  // The stored detail of a request the harness reported; none without a detail, except for a
  // folder-trust ask, which always names its harness.
  std::optional<model::RequestDetail> requestDetail(
      store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
      const std::string& kind, const std::optional<harness::RequestDetail>& detail);

  // ---- answers (answers.cc) ----
  // An answer whose delivery is in doubt: its request, still open, is cancelled
  // "delivery_uncertain" in a write of its own; a failure is logged, the run refusing every
  // later answer to it anyway.
  void cancelUncertain(const std::string& session_id, const std::string& request_id, base::Time at);

  // ---- approval requests (approvals.cc) ----
  // An outcome word ("done", "failed", "voided", "refused", "expired") and its detail.
  struct Outcome {
    std::string word, detail;
  };
  Outcome runApproved(const model::Approval& a);
  // Expires and tells; the next expiry of an open approval, none when none is open.
  std::optional<base::Time> serveApprovals();
  // Whether everything due was expired (none was left to its answer, nothing failed).
  bool expireApprovals(base::Time at);
  // Tells the session's untold outcomes once its run is live and not in a turn (tellUntold).
  void tellApprovals(const std::string& session_id);
  struct Target {
    std::string title, version;
  };
  Target readTarget(const std::string& uri, const routes::Op& op);
  struct Affected {
    std::vector<std::string> agents, unknown;
  };
  Affected readAffected(const std::string& uri, const routes::Op& op);
  base::Duration approvalWait();
  void wakeApprovals();
  // The pending wake of the approvals loop, a fresh one once it has fired.
  std::shared_ptr<std::stop_source> takeApprovalWake();
  // Takes the approval for one answer or expiry at a time: false when another one has it.
  bool holdApproval(const std::string& request_id);
  void releaseApproval(const std::string& request_id);
  // guards approving_, approvalWake_, tellHook_ and approvalsHook_
  std::mutex approvalsMu_;
  // The approvals an answer or the expiry is closing now: an approved request runs meanwhile.
  std::set<std::string> approving_;
  // Holds one pending wake: requested by filing and answering, replaced by the loop.
  std::shared_ptr<std::stop_source> approvalWake_ = std::make_shared<std::stop_source>();
  TellHook tellHook_;                    // onTell
  std::function<void()> approvalsHook_;  // onApprovalsPass
};

}  // namespace quav::session::service
