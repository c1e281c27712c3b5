// Held requests: what the agent asks the person and waits for. The two request observations are
// applied inside the batch's transaction; a turn's end closes what it left open; readiness is
// WAITING while anything but an approval is open.
#include "app/module/session/service/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/observation.h"
#include "app/module/session/harness/routines.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The stored turn of the observation's harness turn; empty when it names none that is stored.
std::string StoredTurnOf(store::Tx& tx, const model::Runtime& rt, const std::string& turn) {
  // Without a turn the stored id stays empty, and closeTurnRequests passes over such a request.
  if (turn.empty()) return "";
  std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, turn);
  return t ? t->ID : "";
}

// The way back from StoredQuestions, without the ids, which the harness form lacks;
// ValidateGroupAnswers needs it to hand stored questions to the harness's own check.
std::vector<harness::Question> HarnessQuestions(const std::vector<model::Question>& questions) {
  std::vector<harness::Question> out;
  out.reserve(questions.size());
  for (const model::Question& q : questions) {
    harness::Question h;
    h.Question = q.Question;
    h.Header = q.Header;
    for (const model::QuestionOption& o : q.Options) {
      h.Options.push_back(harness::QuestionOption{o.Label, o.Description, o.Preview});
    }
    h.MultiSelect = q.MultiSelect;
    h.AllowOther = q.AllowOther;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// ---- conversions ----

std::vector<model::Question> StoredQuestions(const std::vector<harness::Question>& questions) {
  std::vector<model::Question> out;
  out.reserve(questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    const harness::Question& h = questions[i];
    model::Question q;
    // The id comes from the position alone, so it is unique within one request and not across
    // requests.
    q.ID = fmt::format("q{}", i + 1);
    q.Question = h.Question;
    q.Header = h.Header;
    for (const harness::QuestionOption& o : h.Options) {
      q.Options.push_back(model::QuestionOption{o.Label, o.Description, o.Preview});
    }
    q.MultiSelect = h.MultiSelect;
    q.AllowOther = h.AllowOther;
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<model::QuestionAnswer> StoredAnswers(const std::vector<model::Question>& questions,
                                                 const harness::Answers& answers) {
  std::vector<model::QuestionAnswer> out;
  if (answers.empty()) return out;
  for (const model::Question& q : questions) {
    auto it = answers.find(q.Question);
    // An unanswered question is left out instead of stored empty, so the result may be shorter
    // than the questions.
    if (it == answers.end()) continue;
    model::QuestionAnswer a;
    a.QuestionID = q.ID;
    std::vector<std::string> chosen;
    // Walking the options and not the picks gives option order and drops unknown labels: options
    // A, B, C with picks C, X, A store A, C. The second search keeps a label that two options
    // share from being stored twice.
    for (const model::QuestionOption& o : q.Options) {
      const std::vector<std::string>& picked = it->second.Choices;
      if (std::find(picked.begin(), picked.end(), o.Label) != picked.end() &&
          std::find(chosen.begin(), chosen.end(), o.Label) == chosen.end()) {
        chosen.push_back(o.Label);
      }
    }
    // Set even when nothing was chosen, so a reader has to go by the count, as RecordGroupAnswers
    // does.
    a.Choices = std::move(chosen);
    a.Other = it->second.Other;
    out.push_back(std::move(a));
  }
  return out;
}

void RecordGroupAnswers(model::Request& q, const harness::Answers& answers) {
  q.Answers = StoredAnswers(q.Questions, answers);
  // Cleared first, so that a group which is not a lone single-select question leaves through the
  // return below with neither field set.
  q.AnswerChoice.reset();
  q.AnswerText.reset();
  if (q.Questions.size() != 1 || q.Questions[0].MultiSelect || q.Answers.size() != 1) return;
  const model::QuestionAnswer& a = q.Answers[0];
  const size_t choices = a.Choices ? a.Choices->size() : 0;
  // One choice "Yes" and no free text sets the answer choice to "Yes"; free text alone sets the
  // answer text. With both, or neither, the two fields stay unset and only the group's answers
  // tell what was said.
  if (choices == 1 && !a.Other) {
    q.AnswerChoice = a.Choices->front();
  } else if (choices == 0 && a.Other) {
    q.AnswerText = *a.Other;
  }
}

void ValidateGroupAnswers(const std::vector<model::Question>& questions,
                          const harness::Answers& answers) {
  // Views into `questions`, which outlives both sets. Texts must differ as well as ids, because
  // answers are keyed by text: two questions reading "Which one?" would share one entry.
  std::set<std::string_view> ids, texts;
  for (const model::Question& q : questions) {
    if (q.ID.empty() || !ids.insert(q.ID).second || !texts.insert(q.Question).second) {
      throw base::Error("invalid stored question identity");
    }
  }
  harness::ValidateAnswers(HarnessQuestions(questions), answers);
  for (const auto& [text, a] : answers) {
    // Counted in code points, not bytes: 65536 two-byte letters take 131072 bytes and still pass.
    if (a.Other && base::RuneCount(*a.Other) > kMaxOtherAnswer) {
      throw base::Error(fmt::format("Other must be at most {} characters", kMaxOtherAnswer));
    }
  }
}

// Kind "form", closed reason "unsupported" and text " no " give "declined a form request
// (unsupported): no".
std::string RefusedRequestText(const harness::Observation& o) {
  std::string text = "declined a " + o.RequestKind + " request";
  if (!o.ClosedReason.empty()) text += " (" + o.ClosedReason + ")";
  const std::string_view said = base::TrimUnicodeSpace(o.Text);
  if (!said.empty()) text.append(": ").append(said);
  return text;
}

// ---- readiness and the end of a turn ----

void Requests::requestReadiness(store::Tx& tx, model::Runtime& rt, model::Readiness r) {
  // Asks the store inside the same transaction, so a caller must write its change to a request
  // first; otherwise one just closed would still count as open. Only `rt` in memory is changed
  // here.
  rt.Readiness = dal::RequestWaits(tx, rt.ID).empty() ? r : model::Readiness::kWaiting;
}

void Requests::closeTurnRequests(store::Tx& tx, const std::string& turn_id,
                                 const std::string& reason, base::Time at,
                                 const model::Runtime& rt) {
  // Approvals are not among them: they close only by an answer or their expiry.
  for (model::Request q : dal::OpenRequestsOf(tx, rt.ID)) {
    // The empty check matters when `turn_id` is empty too: without it, requests that belong to no
    // turn would match and be cancelled.
    if (q.TurnID.empty() || q.TurnID != turn_id) continue;
    q.State = model::RequestState::kCancelled;
    q.ResolvedAt = at;
    // Each request cancelled takes its own next number in the session, so the change is numbered
    // like a new request.
    q.Seq = dal::NextSeq(tx, rt.SessionID);
    q.ClosedReason = reason;
    dal::UpdateRequest(tx, q);
  }
}

// ---- the request observations ----

std::optional<model::RequestDetail> Requests::requestDetail(
    store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
    const std::string& kind, const std::optional<harness::RequestDetail>& detail) {
  const bool trust = kind == "folder_trust";
  // A folder-trust ask goes on without a reported detail, since its harness is filled in below.
  if (!detail && !trust) return std::nullopt;
  model::RequestDetail d;
  if (detail) {
    d.Tool = detail->Tool;
    d.Command = detail->Command;
    d.Dir = detail->Dir;
    d.Paths = detail->Paths;
    d.Diff = detail->Diff;
    d.Reason = detail->Reason;
    d.BlockedPath = detail->BlockedPath;
    d.Actions = detail->Actions;
    d.Plan = detail->Plan;
    d.PlanFile = detail->PlanFile;
    d.Review = detail->Review;
    d.Folder = detail->Folder;
    // The person reads the subagent's label, not the harness's id of it.
    if (!detail->Subagent.empty()) d.Subagent = LiveRun::subagentLabel(run, detail->Subagent);
  }
  if (trust) {
    // The live run is asked first; the session row is read only when there is no run or it names
    // no harness.
    if (run) d.Harness = run->harness;
    if (d.Harness.empty()) {
      if (std::optional<model::Session> s = dal::GetSession(tx, rt.SessionID))
        d.Harness = s->Harness;
    }
  }
  return d;
}

void Requests::onHeld(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                      base::Time at, const harness::Observation& o) {
  // A request already stored under this external id is left as it is, whatever its state, so a
  // repeated observation neither adds a second row nor reopens a closed one.
  if (dal::RequestByExt(tx, rt.ID, o.RequestID)) return;
  model::Request q;
  q.TurnID = StoredTurnOf(tx, rt, o.TurnID);
  q.Seq = dal::NextSeq(tx, rt.SessionID);
  q.Kind = std::string(harness::RequestKindOf(o));
  q.Detail = requestDetail(tx, rt, run, q.Kind, o.Detail);
  // Set without asking the store: the request about to be inserted is itself the open one.
  rt.Readiness = model::Readiness::kWaiting;
  q.ID = core_.newID("rq_");
  q.SessionID = rt.SessionID;
  q.RuntimeID = rt.ID;
  q.ExtID = o.RequestID;
  q.Text = o.Text;
  q.Choices = o.Choices;
  q.Questions = StoredQuestions(o.Questions);
  q.CreatedAt = at;
  q.State = model::RequestState::kOpen;
  dal::InsertRequest(tx, q);
}

void Requests::onResolved(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                          base::Time at, const harness::Observation& o) {
  const bool closed = o.Kind == harness::KindRequestClosed;
  std::optional<model::Request> stored = dal::RequestByExt(tx, rt.ID, o.RequestID);
  // A stored request is taken further only while open, so a second resolution changes nothing. One
  // that was not stored gets through only as a closure with ClosedPrompt set, and is inserted
  // below already closed.
  if (stored ? stored->State != model::RequestState::kOpen : !(closed && o.ClosedPrompt)) return;
  // A number outside the three resolutions would be stored as an answer nobody gave.
  if (o.Resolution < harness::ResolutionAnswered || o.Resolution > harness::ResolutionCancelled ||
      (closed && o.Resolution == harness::ResolutionAnswered)) {
    // A closure that claims to be answered ends here too, so past this point an answered request
    // is always a stored one.
    throw base::Error("invalid unanswered closure state");
  }
  const bool answered = o.Resolution == harness::ResolutionAnswered;
  // Checked before anything is changed, so returning on a bad answer leaves the row, its number
  // and the readiness untouched.
  if (stored && answered && !stored->Questions.empty()) {
    try {
      ValidateGroupAnswers(stored->Questions, o.Answers);
    } catch (const base::Error&) {
      return;  // not an answer to what was asked: the request stays open
    }
  }
  model::Request q;
  if (stored) {
    // The move empties the request but not the optional: `stored` still tests true below, which is
    // how the end of the method chooses between update and insert.
    q = std::move(*stored);
  } else {
    q.ID = core_.newID("rq_");
    q.SessionID = rt.SessionID;
    q.RuntimeID = rt.ID;
    q.TurnID = StoredTurnOf(tx, rt, o.TurnID);
    q.ExtID = o.RequestID;
    q.Kind = o.RequestKind;
    q.Text = o.Text;
    q.Choices = o.Choices;
    q.Questions = StoredQuestions(o.Questions);
    q.CreatedAt = at;
    q.Detail = requestDetail(tx, rt, run, q.Kind, o.Detail);
  }
  // Taken for an update as well as an insert, so a resolved request moves on to a new number in
  // the session.
  q.Seq = dal::NextSeq(tx, rt.SessionID);
  switch (o.Resolution) {
    case harness::ResolutionExpired:
      q.State = model::RequestState::kExpired;
      break;
    case harness::ResolutionCancelled:
      q.State = model::RequestState::kCancelled;
      break;
    // Only the answered resolution reaches this, the range check above having thrown on other
    // values.
    default:
      q.State = model::RequestState::kAnswered;
      break;
  }
  q.ResolvedAt = at;
  q.ClosedReason = o.ClosedReason;
  if (answered && !o.Answers.empty()) {
    // For a request with questions this repeats the check above. For one without questions it is
    // the first check, and a failure is thrown to the caller instead of leaving the request
    // quietly open.
    ValidateGroupAnswers(q.Questions, o.Answers);
    RecordGroupAnswers(q, o.Answers);
  }
  if (stored) {
    dal::UpdateRequest(tx, q);
  } else {
    core_.note(rt.SessionID, rt.ID, "refused_request", RefusedRequestText(o), at);
    dal::InsertRequest(tx, q);
    if (q.Kind == "form") {
      HostNote n;
      // Derived from the request's id, so "r7" gives "obs:form:r7". The turn beside it is the
      // harness's id, not the stored one that `q.TurnID` holds.
      n.ext = "obs:form:" + o.RequestID;
      n.turn = o.TurnID;
      n.kind = "form-declined";
      n.text =
          "An MCP server asked to fill in a form, which quav does not support yet; it was "
          "declined.";
      // For a form the detail's tool is read as the server's name; without one the general wording
      // above stays.
      if (q.Detail && !q.Detail->Tool.empty()) {
        n.ref = q.Detail->Tool;
        n.text = "The MCP server " + q.Detail->Tool +
                 " asked to fill in a form, which quav does not support yet; it was declined.";
      }
      conv_.writeHost(tx, rt, at, n);
    }
  }
  // Runs after the update or insert, so this request no longer counts as open. With another
  // non-approval request still open the runtime stays WAITING; after the last one it is busy if a
  // turn is running, else at the prompt.
  requestReadiness(
      tx, rt, dal::RunningTurn(tx, rt.ID) ? model::Readiness::kBusy : model::Readiness::kAtPrompt);
}

// ---- the listing ----

api::ListRequestsResult Requests::ListRequests(const api::ListRequestsRequest& req) {
  hostcontract::CheckID("id", req.ID);
  // An absent state becomes 0, which lists requests in every state.
  const int64_t state = req.State ? static_cast<int64_t>(*req.State) : 0;
  if (state < 0 || state > 5) throw fail::SessionUnknownState(state);
  api::ListRequestsResult r;
  // Created before the read, so a session without requests gives an empty list and not an absent
  // one.
  r.Items.emplace();
  try {
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, req.ID);
      for (const model::Request& q :
           dal::Requests(tx, s.ID, static_cast<model::RequestState>(state))) {
        r.Items->push_back(PackRequest(q));
      }
    });
  } catch (...) {
    // Whatever the read throws passes through StoreErr before the caller sees it. The refusals of
    // a bad id or state are thrown outside the try and keep their own form.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return r;
}

}  // namespace quav::session::service
