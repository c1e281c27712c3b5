// The session service's requests: approval requests, which an agent files for an operation that
// cannot be undone and the person answers, with the loop that expires and tells them; and held
// requests and their answers in the two forms they take: the harness's (questions without ids,
// answers keyed by question text) and the stored one (questions "q1", "q2", ..., answers by
// question id), each answer carried to the harness that asked at most once per command id and
// then recorded. The service owns one Requests, which reaches the service through its core
// (core.h) and the delivery, statuses and conversation parts through Requests::Needs.
//
// Lock order: `approvalsMu_` is a leaf lock: held only for short reads and edits of its own
// state, with no other lock, store transaction or call back into the service under it; it may be
// taken under any of the service's. An approval held by holdApproval is held across its store
// work and the run of an approved request, with no lock held. An answer to a held request takes
// no lock of its own: its delivery (Delivery::deliverIn) takes the command id's claim, then, after
// a first look-up in a read of its own, the live run's `input`, under which find reads, give hands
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
#include "app/module/session/service/core.h"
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

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::session::service {

class Conversation;
class Statuses;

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

class Requests : private Part {
 public:
  // A delivery's steps as the delivery part takes them (delivery.h).
  using FindRun = Delivery::FindRun;
  using GiveTo = Delivery::GiveTo;
  // What the requests take of the rest of the service beyond its core (core.h). The parts are
  // the service's and outlive the Requests; the calls are never made with a lock of the Requests
  // held.
  // The settings they read through the core: RunAs, Timeout, ServeOps, and the
  // approval_wait setting.
  struct Needs {
    // The delivery part: whether the session's run is live and in a turn, the host turns it
    // types (SubmitHost), and its core, which carries one answer into a run (deliverIn).
    service::Delivery* Delivery = nullptr;
    // The signal of the next change of any session.
    service::Statuses* Statuses = nullptr;
    // Inside a write: the host's note in the runtime's conversation (Conversation::writeHost).
    service::Conversation* Conversation = nullptr;
  };
  Requests(Core& core, Needs needs);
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
  Delivery& delivery_;
  Statuses& statuses_;
  Conversation& conv_;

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
  // `untold_left`: whether an outcome was found untold, or the pass could not tell.
  std::optional<base::Time> serveApprovals(bool& untold_left);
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
