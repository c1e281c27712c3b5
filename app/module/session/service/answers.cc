// Answering held requests: a person's choice, free text, group answers or wish to talk first,
// carried to the harness that asked at most once per command id, then recorded. An answer whose
// delivery is in doubt is never given twice: the request is cancelled instead.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/requests.h"
#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/question.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

// The choices a request takes, for a refusal of a choice that is none of them: some
// harnesses' requests of a kind take choices that others' do not (deny_stop), so the refusal
// says they are this request's.
std::string ChoicesOf(const model::Request& q) {
  // A request stored without a kind still gets a readable refusal. Kind "question" with the
  // choices yes and no gives "yes, no (the choices this question request takes)".
  const std::string request = q.Kind.empty() ? "this request" : "this " + q.Kind + " request";
  if (q.Choices.empty()) return request + "'s choices: it offers none";
  return Joined(q.Choices) + " (the choices " + request + " takes)";
}

// False for an empty list too, so RequestAnswer refuses a clarify on a request that carries no
// questions.
bool HasSingleSelect(const std::vector<model::Question>& questions) {
  return std::any_of(questions.begin(), questions.end(),
                     [](const model::Question& q) { return !q.MultiSelect; });
}

}  // namespace

// Turns answers keyed by question ID into answers keyed by the question's text. Selections are
// copied as given, without a look at the options, and a question nobody answered simply gets no
// entry. Its base::Error failures are wrapped by RequestAnswer into the API's refusal.
harness::Answers AgentAnswers(const std::vector<model::Question>& questions,
                              const std::vector<std::shared_ptr<api::QuestionAnswer>>& answers) {
  harness::Answers out;
  std::set<std::string> seen;
  for (const std::shared_ptr<api::QuestionAnswer>& a : answers) {
    // The null test must come first, as the insert reads the ID. A second answer with the same ID
    // fails the insert and is refused, so it cannot overwrite the first.
    if (!a || !seen.insert(a->QuestionID).second) {
      throw base::Error("duplicate or missing question ID");
    }
    auto q = std::find_if(questions.begin(), questions.end(),
                          [&](const model::Question& q) { return q.ID == a->QuestionID; });
    if (q == questions.end()) {
      throw base::Error("unknown question ID " + base::Quote(a->QuestionID));
    }
    harness::QuestionAnswer h;
    if (a->Selections) h.Choices = *a->Selections;
    h.Other = a->Text;
    out[q->Question] = std::move(h);
  }
  return out;
}

// Checks the answer against the stored request and builds what the harness is given. It depends on
// nothing but its two arguments: RespondRequestAs calls it before the delivery and may call it
// again while recording, and both calls must come to the same answer for the same request.
harness::Answer RequestAnswer(const api::RespondRequestRequest& req, const model::Request& q) {
  harness::Answer answer;
  if (req.Clarify) {
    // The mere presence of Clarify selects this form, so an explicit false is refused as well.
    if (!*req.Clarify || q.Kind != "question" || !HasSingleSelect(q.Questions)) {
      throw fail::SessionClarifyTrueQuestionGroupSingle();
    }
    answer.Clarify = true;
    return answer;
  }
  // From here the stored request decides the form: one with questions goes through the group
  // checks even when the caller sent a plain choice or text.
  if (!q.Questions.empty()) {
    if (q.Kind != "question") throw fail::SessionInvalidStoredQuestionGroup();
    harness::Answers group;
    // A plain choice or text for several questions, or for a multi-select one, fits neither
    // branch; the group stays empty and ValidateGroupAnswers judges it like that.
    if (req.Answers) {
      try {
        group = AgentAnswers(q.Questions, *req.Answers);
      } catch (const base::Error& e) {
        throw fail::SessionAnswersBad(e);
      }
    } else if (q.Questions.size() == 1 && !q.Questions[0].MultiSelect) {
      // A lone single-select question may be answered as a plain choice or text.
      harness::QuestionAnswer& a = group[q.Questions[0].Question];
      if (req.Choice) a.Choices.push_back(*req.Choice);
      a.Other = req.Text;
    }
    try {
      ValidateGroupAnswers(q.Questions, group);
    } catch (const base::Error& e) {
      throw fail::SessionAnswersBad(e);
    }
    // Rebuilds the picks from the question's own options, which puts them in the offered order and
    // drops repeats. With options A, B, C, the picks C, A, C become A, C. The same picks sent in
    // another order therefore give the same answer.
    for (const model::Question& question : q.Questions) {
      auto it = group.find(question.Question);
      if (it == group.end()) continue;
      harness::QuestionAnswer normal;
      for (const model::QuestionOption& o : question.Options) {
        const std::vector<std::string>& picked = it->second.Choices;
        if (std::find(picked.begin(), picked.end(), o.Label) != picked.end()) {
          normal.Choices.push_back(o.Label);
        }
      }
      normal.Other = it->second.Other;
      it->second = std::move(normal);
    }
    answer.Answers = std::move(group);
    return answer;
  }
  if (req.Answers) throw fail::SessionRequestHasNoQuestionGroup();
  if (req.Choice) {
    // The match is exact, including case, and a refusal lists what would have been taken.
    if (std::find(q.Choices.begin(), q.Choices.end(), *req.Choice) == q.Choices.end()) {
      throw fail::SessionChoiceNotOffered(*req.Choice, ChoicesOf(q));
    }
    answer.Choice = *req.Choice;
    return answer;
  }
  if (req.Text) {
    // Free text is only for requests that offer no choices; otherwise it would slip past the check
    // of offered choices above.
    if (!q.Choices.empty()) throw fail::SessionRequestNeedsChoice(Joined(q.Choices));
    answer.Text = *req.Text;
    return answer;
  }
  // Reached only when no form is set at all. RespondRequestAs has refused that already, so this
  // covers direct callers.
  throw fail::SessionGiveExactlyOneChoiceText();
}

// ---- the answer's road ----

namespace {

// The state's API name in lower case: "answered", "expired", "cancelled", "<unset>" for a
// number without a name.
std::string StateWord(model::RequestState state) {
  std::string word(api::String(static_cast<api::HeldRequestState>(state)));
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// Runs before any lookup of the run, so text that is not valid UTF-8 is refused while nothing has
// been sent. Clarify carries no text and passes through.
void CheckTexts(const api::RespondRequestRequest& req) {
  if ((req.Text && !base::ValidUTF8(*req.Text)) || (req.Choice && !base::ValidUTF8(*req.Choice))) {
    throw fail::SessionAnswerTextMustValidUtf();
  }
  if (!req.Answers) return;
  for (const std::shared_ptr<api::QuestionAnswer>& a : *req.Answers) {
    if (!a) throw fail::SessionMissingAnswer();
    if (!base::ValidUTF8(a->QuestionID) || (a->Text && !base::ValidUTF8(*a->Text))) {
      throw fail::SessionAnswersUtf8Invalid();
    }
    for (const std::string& s : a->GetSelections()) {
      if (!base::ValidUTF8(s)) throw fail::SessionSelectionsUtf8Invalid();
    }
  }
}

}  // namespace

api::RespondRequestResult Requests::RespondRequest(const api::RespondRequestRequest& req) {
  return RespondRequestAs(req, model::Author::kPerson);
}

// Checks the request, hands approvals to answerApproval, and passes the rest to deliverIn as four
// steps: first names the run whose input lock is needed, find checks the request under it, give
// sends the answer to the harness, commit records it. The author matters to approvals alone; the
// other requests do not use it.
api::RespondRequestResult Requests::RespondRequestAs(const api::RespondRequestRequest& req,
                                                     model::Author author) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  hostcontract::CheckID("request_id", req.RequestID);
  // Counts forms by presence, not content, so an empty Choice is still a form and sending it along
  // with a Text is refused.
  const int forms =
      (req.Choice ? 1 : 0) + (req.Text ? 1 : 0) + (req.Answers ? 1 : 0) + (req.Clarify ? 1 : 0);
  if (forms != 1) throw fail::SessionGiveExactlyOneChoiceText();
  std::optional<model::Request> asked;
  try {
    // This look only tells the kind. A request that does not exist is not refused here but later
    // by request_of, inside the delivery.
    st_->Read([&](store::Tx& tx) { asked = dal::Request(tx, req.ID, req.RequestID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (asked && asked->Kind == "approval") {
    return answerApproval(req, author == model::Author::kPerson, command_id);
  }
  CheckTexts(req);
  // One time for the whole command: the request's ResolvedAt, the receipt and a cancellation after
  // a doubtful delivery all carry it.
  const base::Time at = core_.now();
  const bool clarify = req.Clarify.has_value();

  // Each step reads the request anew in its own transaction, since its state can change between
  // them.
  auto request_of = [&](store::Tx& tx) {
    std::optional<model::Request> q = dal::Request(tx, req.ID, req.RequestID);
    if (!q) throw fail::SessionNoRequestSession(req.RequestID);
    return *q;
  };
  // What find learned for the give, which runs under the same hold of the run's input lock.
  harness::Answer answer;
  model::Request open;
  const FindRun first = [&](store::Tx& tx) {
    std::shared_ptr<LiveRun> run = core_.runOf(request_of(tx).RuntimeID);
    if (!run) throw fail::SessionRequestRuntimeEnded();
    return run;
  };
  // Runs under the input lock of the run the first look found, which is the one runOf gives
  // again for the request's runtime (a runtime id has one live run at most).
  const FindRun find = [&](store::Tx& tx) {
    core_.load(tx, req.ID);
    model::Request q = request_of(tx);
    std::shared_ptr<LiveRun> run = core_.runOf(q.RuntimeID);
    // Must come before the state check: once cancelUncertain has closed the request, that check
    // would report a plain "cancelled" and hide that the answer may have arrived.
    if (run && run->uncertain.count(q.ID) > 0) {
      throw fail::SessionAnswerUncertainNotRetried();
    }
    if (q.State != model::RequestState::kOpen)
      throw fail::SessionRequestNotOpen(StateWord(q.State));
    // Throws on an answer that does not fit the request, so a bad one ends here, before give can
    // send it.
    answer = RequestAnswer(req, q);
    if (!run) throw fail::SessionRequestRuntimeEnded();
    open = std::move(q);
    return run;
  };
  const GiveTo give = [&](const std::shared_ptr<LiveRun>& run) {
    try {
      run->run->Respond(core_.launcherScope(), open.ExtID, answer);
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      // Neither of the two errors named here marks the request as uncertain, so find does not bar
      // a later command from trying again.
      if (base::Is(err, harness::ErrNoOpenRequest)) {
        throw fail::SessionAgentNoLongerWaitsRequest().Because(err);
      }
      if (base::Is(err, harness::ErrAnswerNotDelivered)) {
        throw fail::SessionAnswerCouldNotDelivered(err).Because(err);
      }
      // It may have reached the agent: never again for this request in this run.
      run->uncertain.insert(open.ID);
      // The follow-up gets copies of the IDs, so it does not depend on req or open still being
      // there when it runs.
      const std::string session_id = req.ID, request_id = open.ID;
      throw Unsettled(
          std::make_exception_ptr(fail::SessionAnswerDeliveryUncertain(err).Because(err)),
          [this, session_id, request_id, at] { cancelUncertain(session_id, request_id, at); });
    }
  };
  const std::function<api::RespondRequestResult(store::Tx&, bool)> commit = [&](store::Tx& tx,
                                                                                bool again) {
    model::Request q = request_of(tx);
    const bool is_open = q.State == model::RequestState::kOpen;
    // With again set, a closed request is accepted only in the state this form would have left:
    // answered for a choice, text or group, cancelled with the reason "clarify" for a clarify. One
    // cancelled as "delivery_uncertain" matches neither and is refused.
    const bool recorded =
        again &&
        ((q.State == model::RequestState::kAnswered && !clarify) ||
         (q.State == model::RequestState::kCancelled && q.ClosedReason == "clarify" && clarify));
    if (!is_open && !recorded) throw fail::SessionRequestClosedBeforeAnswer();
    // With again set, the answer is worked out from the stored request and does not rely on find
    // having filled in the shared one.
    const harness::Answer given = again ? RequestAnswer(req, q) : answer;
    if (is_open) {
      q.Seq = dal::NextSeq(tx, q.SessionID);
      q.ResolvedAt = at;
      if (clarify) {
        q.State = model::RequestState::kCancelled;
        // A wish to talk first closes the request without an answer. This reason sets it apart
        // from other cancellations, and the recorded check above looks for this exact text.
        q.ClosedReason = "clarify";
      } else {
        q.State = model::RequestState::kAnswered;
        q.AnswerChoice = req.Choice;
        q.AnswerText = req.Text;
        if (!given.Answers.empty()) RecordGroupAnswers(q, given.Answers);
      }
      dal::UpdateRequest(tx, q);
      // The runtime may have ended since the delivery. The answer is recorded all the same, and
      // only a live runtime is turned busy.
      if (std::optional<model::Runtime> rt = dal::GetRuntime(tx, q.RuntimeID); rt && rt->Live()) {
        requestReadiness(tx, *rt, model::Readiness::kBusy);
        dal::UpdateRuntime(tx, *rt);
      }
    } else if (q.State == model::RequestState::kAnswered) {
      // Recorded by nobody but this command: it must be this very answer.
      const bool same = q.Questions.empty()
                            ? q.AnswerChoice == req.Choice && q.AnswerText == req.Text
                            : model::JSONText(q.Answers) ==
                                  model::JSONText(StoredAnswers(q.Questions, given.Answers));
      if (!same) throw fail::SessionRecordedAnswerDiffersFromDelivered();
    }
    api::RespondRequestResult r;
    r.Request = PackRequest(q);
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    return r;
  };

  api::RespondRequestResult result;
  const bool replayed = delivery_.deliverIn<api::RespondRequestResult>(
      kSessionReceipts, command_id, receipt::PayloadOf(req), result, find, give, commit, first);
  // A replay returns the earlier result with its receipt marked as such. Nothing changed in the
  // session, so there is no notification.
  if (replayed) {
    if (result.Receipt) result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  } else {
    core_.notify(req.ID);
  }
  return result;
}

// Closes a request whose answer may or may not have arrived, in a transaction of its own. It is
// the follow-up of the error that give throws, and a standard exception from the store is logged
// here and goes no further.
void Requests::cancelUncertain(const std::string& session_id, const std::string& request_id,
                               base::Time at) {
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Request> q = dal::Request(tx, session_id, request_id);
      // A request that something else closed in the meantime keeps its state and reason.
      if (!q || q->State != model::RequestState::kOpen) return;
      q->State = model::RequestState::kCancelled;
      q->ResolvedAt = at;
      q->Seq = dal::NextSeq(tx, session_id);
      q->ClosedReason = "delivery_uncertain";
      dal::UpdateRequest(tx, *q);
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, q->RuntimeID);
      // Leaves only the lambda: the cancellation above still stands when the runtime's row is
      // gone.
      if (!rt) return;
      requestReadiness(tx, *rt, model::Readiness::kBusy);
      dal::UpdateRuntime(tx, *rt);
    });
  } catch (const std::exception& e) {
    // The run keeps the request among its uncertain ones, so no answer goes to it again.
    log_.Warn("an answer in doubt left its request open",
              {{"request", request_id}, base::log::Err("error", e)});
    // Skips the notification, as the failed commit changed nothing to tell of.
    return;
  }
  core_.notify(session_id);
}

}  // namespace quav::session::service
