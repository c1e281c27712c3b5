// The session ops the account server gives this device while it is signed in: each op read from
// the records copy is recorded once in session_op, carried through its steps in its session's
// order, and every state it reaches is reported until the server acknowledged the op's end.
// Every effect on a session goes through the op actions (ops.h) under a command id derived from
// the op, so that a step run again after a restart replays instead of acting twice.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/ops.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/ops.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/workspace.h"
#include "app/port/errors.h"
#include "app/port/secretary.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

using State = api::SessionOpState;
using Kind = api::SessionOpKind;

constexpr char kGone[] = "the session is gone from its device";
// The most characters (code points) of a reason the server is told.
constexpr size_t kReasonMost = 500;
// How long a pass that left ends untold waits at most before the next one.
constexpr base::Duration kUntoldWait = 60 * base::kSecond;
// How many steps one call carries an op on; the next pass goes on from there.
constexpr int kSteps = 8;

int64_t N(State s) { return static_cast<int64_t>(s); }

dal::OpOwner OwnerOf(const port::Login& login) { return {login.Server, login.AccountID}; }

std::shared_ptr<api::WriteMeta> Meta(const std::string& command_id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = command_id;
  return m;
}

// The reason as the server takes it: at most 500 characters, a longer one cut to 499 and "…".
std::string ToldReason(const std::string& reason) {
  if (base::RuneCount(reason) <= kReasonMost) return reason;
  std::string_view rest = reason;
  for (size_t i = 0; i < kReasonMost - 1; ++i) rest.remove_prefix(base::DecodeRune(rest).size);
  return reason.substr(0, reason.size() - rest.size()) + "\u2026";
}

bool IsMessage(const api::SessionOp& op) {
  return op.Kind == Kind::INPUT || op.Kind == Kind::MESSAGE;
}

// An INPUT op that points at sessions or names people is typed as a new message only.
bool Points(const api::SessionOp& op) {
  return op.Kind == Kind::INPUT && (!op.GetSessionRefs().empty() || !op.GetPeople().empty());
}

// An INPUT op of the person's own (no sending session) whose first word is a slash command: a
// word that begins with "/" and holds no further "/" (so /model is one, /tmp/a is not).
bool CommandOp(const api::SessionOp& op) {
  if (op.Kind != Kind::INPUT || !op.GetFromSessionID().empty()) return false;
  std::string_view text = op.GetText();
  std::string_view word = text;
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::Rune r = base::DecodeRune(rest);
    if (base::IsUnicodeSpace(r.value)) {
      word = text.substr(0, text.size() - rest.size());
      break;
    }
    rest.remove_prefix(r.size);
  }
  return word.starts_with('/') && word.find('/', 1) == std::string_view::npos;
}

// The bar the earlier ops of a session must have reached before an op of this kind runs.
int64_t Bar(Kind kind) {
  switch (kind) {
    case Kind::STOP:
    case Kind::ANSWER:
    case Kind::RENAME:
    case Kind::ARCHIVE:
    case Kind::SHUTDOWN:
    case Kind::RESTART:
    case Kind::SETTINGS:
      return N(State::DELIVERED);
    default:
      return N(State::SUCCEEDED);
  }
}

// Whether the op's time is up by the clock; an expiry that does not read never comes.
bool Expired(const api::SessionOp& op, base::Time now) {
  std::optional<base::Time> expires = base::ParseRFC3339(op.ExpiresAt);
  return expires && now >= *expires;
}

}  // namespace

std::string OpCommand(const std::string& op_id, int64_t state) {
  static constexpr const char* kNames[] = {"unspecified", "accepted", "delivered", "running",
                                           "succeeded",   "failed",   "cancelled", "expired"};
  const char* name = state >= 0 && state < 8 ? kNames[state] : "<unset>";
  return "op-" + op_id + "-" + name;
}

// ---- the loop's cycle and pass ----

void Reports::serveOnce(const base::Context& ctx,
                        const std::vector<std::shared_ptr<const base::Signal>>& wakes,
                        const port::Login& login) {
  std::shared_ptr<const base::Signal> changed = statuses_.Changed();
  const Served served = serveOps(ctx, login);
  std::vector<std::shared_ptr<const base::Signal>> any = wakes;
  // A waiting op goes on once its session moves.
  if (served.waiting) any.push_back(changed);
  base::AwaitFirst(served.unreported ? ctx.WithTimeout(kUntoldWait) : ctx, any);
}

Reports::Served Reports::serveOps(const base::Context& ctx, const port::Login& login) {
  std::vector<api::SessionOp> ops = opt_.Ops->OpsGiven(login.Server);
  std::stable_sort(ops.begin(), ops.end(), [](const api::SessionOp& a, const api::SessionOp& b) {
    if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
    return a.Seq < b.Seq;
  });
  std::exception_ptr first;
  auto keep = [&] {
    if (!first) first = std::current_exception();
  };
  for (const api::SessionOp& op : ops) {
    try {
      deliverOp(ctx, op, login);
    } catch (...) {
      keep();
    }
  }
  Served out;
  for (const api::SessionOp& op : ops) {
    if (ctx.Done()) break;
    try {
      out.waiting = applyOp(ctx, op, login) || out.waiting;
    } catch (...) {
      keep();
    }
  }
  for (const dal::UntoldOp& u : untoldOps(login)) {
    try {
      reportOp(ctx, u.ID, static_cast<State>(u.State), u.Reason, login);
    } catch (...) {
      keep();
    }
  }
  std::vector<dal::UntoldOp> still;
  try {
    still = untoldOps(login);
  } catch (...) {
    keep();
  }
  if (first) std::rethrow_exception(first);
  out.unreported = !still.empty();
  return out;
}

// ---- one op's row ----

void Reports::deliverOp(const base::Context& ctx, const api::SessionOp& op,
                        const port::Login& login) {
  const int64_t at = base::UnixMilli(core_.now());
  st_->Commit([&](store::Tx& tx) {
    dal::InsertOp(tx, OwnerOf(login), op.ID, op.SessionID, op.Seq, static_cast<int64_t>(op.Kind),
                  at);
  });
  std::optional<dal::LocalOp> row = localOp(op.ID, login);
  if (!row || row->Reported >= N(State::DELIVERED)) return;
  reportOp(ctx, op.ID, State::DELIVERED, "", login);
}

std::optional<dal::LocalOp> Reports::localOp(const std::string& op_id, const port::Login& login) {
  std::optional<dal::LocalOp> row;
  st_->Read([&](store::Tx& tx) { row = dal::GetOp(tx, OwnerOf(login), op_id); });
  return row;
}

void Reports::moveOp(const std::string& op_id, State state, const std::string& reason,
                     const port::Login& login) {
  const int64_t at = base::UnixMilli(core_.now());
  st_->Commit([&](store::Tx& tx) { dal::MoveOp(tx, OwnerOf(login), op_id, N(state), reason, at); });
}

void Reports::ackOp(const std::string& op_id, State state, const port::Login& login) {
  const int64_t at = base::UnixMilli(core_.now());
  st_->Commit([&](store::Tx& tx) { dal::AckOp(tx, OwnerOf(login), op_id, N(state), at); });
}

std::vector<dal::UntoldOp> Reports::untoldOps(const port::Login& login) {
  std::vector<dal::UntoldOp> out;
  st_->Read([&](store::Tx& tx) { out = dal::UntoldOps(tx, OwnerOf(login)); });
  return out;
}

void Reports::reportOp(const base::Context& ctx, const std::string& op_id, State state,
                       const std::string& reason, const port::Login& login) {
  api::ReportSessionOpRequest req;
  req.WriteMeta = Meta(OpCommand(op_id, N(state)));
  req.ID = op_id;
  req.State = state;
  if (!reason.empty()) req.Reason = ToldReason(reason);
  api::SessionOpResult answered;
  try {
    answered = opt_.Ops->ReportOp(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token, req);
  } catch (...) {
    const auto* refused = base::As<port::ServerError>(std::current_exception());
    if (refused == nullptr) throw;
    const std::string& code = refused->Code();
    // An expiry the copy does not show yet is offered again at the next pass.
    if (code == "FAILED_PRECONDITION" && state == State::EXPIRED &&
        !opt_.Ops->OpEnded(login.Server, op_id)) {
      return;
    }
    if (code != "FAILED_PRECONDITION" && code != "NOT_FOUND" && code != "PERMISSION_DENIED") {
      throw;
    }
    // The server will take no report of the op: it ends here.
    moveOp(op_id, State::CANCELLED, refused->Message(), login);
    ackOp(op_id, State::CANCELLED, login);
    return;
  }
  const State now = answered.Op ? answered.Op->State : state;
  if (now == state || N(now) < N(State::SUCCEEDED)) {
    ackOp(op_id, state, login);
    return;
  }
  // The server ended the op another way: it stands as the server says.
  moveOp(op_id, now, answered.Op->GetReason(), login);
  ackOp(op_id, now, login);
}

// ---- readiness ----

std::map<int64_t, int64_t> Reports::earlier(const std::string& session_id, int64_t seq,
                                            const port::Login& login) {
  std::map<int64_t, int64_t> out;
  for (const auto& [n, state] : opt_.Ops->EarlierOps(login.Server, session_id, seq)) {
    out[n] = N(state);
  }
  std::map<int64_t, int64_t> local;
  st_->Read([&](store::Tx& tx) { local = dal::EarlierOps(tx, OwnerOf(login), session_id, seq); });
  for (const auto& [n, state] : local) out[n] = std::max(out[n], state);
  return out;
}

bool Reports::readyAt(const api::SessionOp& op, int64_t bar, const port::Login& login) {
  const std::map<int64_t, int64_t> known = earlier(op.SessionID, op.Seq, login);
  // With the feed live every op of the session is known from the lowest one on; else every
  // number from 1 must be.
  int64_t from = 1;
  if (opt_.Ops->OpsLive(login.Server, login.Token))
    from = known.empty() ? op.Seq : known.begin()->first;
  for (int64_t n = from; n < op.Seq; ++n) {
    auto it = known.find(n);
    if (it == known.end() || it->second < bar) return false;
  }
  return true;
}

bool Reports::ready(const api::SessionOp& op, const port::Login& login) {
  return readyAt(op, Bar(op.Kind), login);
}

bool Reports::joinReady(const api::SessionOp& op, const port::Login& login) {
  return readyAt(op, N(State::RUNNING), login);
}

// ---- the step machine ----

bool Reports::applyOp(const base::Context& ctx, const api::SessionOp& op,
                      const port::Login& login) {
  int64_t told = -1;
  for (int step = 0; step < kSteps; ++step) {
    std::optional<dal::LocalOp> row = localOp(op.ID, login);
    if (!row) return false;
    if (row->State > row->Reported) {
      // Told already and not acknowledged: the next pass tries again.
      if (row->State == told) return false;
      reportOp(ctx, op.ID, static_cast<State>(row->State), row->Reason, login);
      told = row->State;
      continue;
    }
    if (row->State == N(State::DELIVERED)) {
      if (Expired(op, core_.now())) {
        moveOp(op.ID, State::EXPIRED, "not run by its time", login);
        continue;
      }
      bool by_join = false;
      if (!ready(op, login)) {
        if (!IsMessage(op) || CommandOp(op) || !joinReady(op, login)) return false;
        by_join = true;
      }
      if (IsMessage(op)) {
        if (act_->InTurn(op.SessionID)) {
          // Waits for the turn's end unless the message can join it.
          if (CommandOp(op) || Points(op) || !act_->OpJoinable(op.SessionID)) return true;
        } else if (by_join) {
          return true;
        }
      }
      // The owner's own lifecycle, settings and continue ops pass the upload gate.
      const int64_t kind = static_cast<int64_t>(op.Kind);
      const bool owners_own = kind >= 6 && kind <= 13 && op.Requester == op.Owner;
      if (!op.GetOrg().empty() && !owners_own && (!opt_.Upload || !opt_.UploadMessages)) {
        moveOp(op.ID, State::FAILED, "uploads are off on that device", login);
        continue;
      }
      moveOp(op.ID, State::RUNNING, "", login);
      continue;
    }
    if (row->State != N(State::RUNNING)) return false;
    std::pair<std::string, bool> out;
    switch (op.Kind) {
      case Kind::INPUT:
      case Kind::MESSAGE: {
        const OpText text = opText(ctx, op, row->MessageID, login);
        out = !text.failure.empty()
                  ? std::make_pair(text.failure, true)
                  : inputFor(op, text.text, row->RuntimeID, row->MessageID, login);
        break;
      }
      case Kind::STOP:
        out = {stopFor(op, login), true};
        break;
      case Kind::ANSWER:
        out = {answerFor(op), true};
        break;
      case Kind::CREATE:
        out = act_->CreateStep(op);
        break;
      case Kind::RENAME:
      case Kind::ARCHIVE:
      case Kind::UNARCHIVE:
      case Kind::SHUTDOWN:
      case Kind::START:
      case Kind::RESTART:
        out = {ownersFor(op), true};
        break;
      case Kind::SETTINGS:
        out = settingsFor(op);
        break;
      case Kind::CONTINUE:
        out = {continueFor(op), true};
        break;
      default:
        out = {fmt::format("this device's quav does not know op kind {} yet: update quav on this "
                           "device, then send it again",
                           static_cast<int64_t>(op.Kind)),
               true};
    }
    if (!out.second) return true;
    moveOp(op.ID, out.first.empty() ? State::SUCCEEDED : State::FAILED, out.first, login);
  }
  return false;
}

// ---- the steps ----

std::pair<std::string, bool> Reports::inputFor(const api::SessionOp& op, const std::string& text,
                                               const std::string& runtime_id,
                                               const std::string& message_id,
                                               const port::Login& login) {
  std::string run = runtime_id;
  std::string message = message_id;
  if (message.empty()) {
    if (CommandOp(op) && op.Requester != op.Owner) {
      const std::string name = act_->OpHostCommand(op.SessionID, text);
      if (name == "model") return {"only the session's owner changes its model", true};
      if (name == "effort") return {"only the session's owner changes its effort", true};
      if (name == "fork") return {"only the session's owner forks it", true};
    }
    const bool join = !CommandOp(op) && !Points(op) && act_->InTurn(op.SessionID) &&
                      act_->OpJoinable(op.SessionID);
    OpActions::Message m;
    m.text = text;
    m.author = op.GetRequesterID();
    m.from = opFrom(op, login);
    if (op.Via && !op.Via->Run.empty()) {
      m.viaRun = op.Via->Run;
      m.viaTitle = op.Via->Title;
    }
    m.quote = op.Quote;
    if (!join) {
      m.refs = op.GetSessionRefs();
      m.people = op.GetPeople();
    }
    TurnInput typed;
    try {
      typed = join ? act_->OpJoin(op.SessionID, op.ID, m) : act_->OpInput(op.SessionID, op.ID, m);
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      if (base::Is(err, ErrAgentNotAtPrompt)) {
        if (!Expired(op, core_.now())) return {"", false};
        return {"the session could not take the message by its time: " + FailText(err), true};
      }
      return {"the session could not take the message: " + FailText(err), true};
    }
    try {
      st_->Commit([&](store::Tx& tx) {
        dal::SetOpInput(tx, OwnerOf(login), op.ID, typed.RuntimeID, typed.MessageID);
      });
    } catch (const std::exception&) {
      // Found again by its command id at the next try.
      return {"", false};
    }
    run = typed.RuntimeID;
    message = typed.MessageID;
  }
  OpActions::Turn t;
  try {
    t = act_->InputTurn(op.SessionID, run, message);
  } catch (const std::exception&) {
    return {"", false};
  }
  if (t.ended) return {"", true};
  if (t.failed) return {"the turn failed", true};
  if (!t.live) return {"the session's run ended before its turn did", true};
  return {"", false};
}

std::optional<harness::From> Reports::opFrom(const api::SessionOp& op, const port::Login& login) {
  if (op.GetFromSessionID().empty()) return std::nullopt;
  harness::From f;
  f.SessionID = op.GetFromSessionID();
  f.OpID = op.ID;
  f.ReplyWanted = op.ReplyWanted.value_or(false);
  if (const api::SessionOpMemory* m = op.Memory.get();
      m != nullptr && !m->InjectionID.empty() && !m->GetRefs().empty() &&
      m->GetTexts().size() == m->GetRefs().size()) {
    f.Attached = harness::Attached{m->InjectionID, m->GetRefs(), m->GetTexts(), m->Ranking};
  }
  std::string username;
  try {
    std::map<std::string, std::string> names =
        opt_.Ops->Usernames(ctx_, login.Server, {op.Requester});
    if (auto it = names.find(op.Requester); it != names.end()) username = it->second;
  } catch (const std::exception&) {
    username.clear();
  }
  if (!username.empty() && !op.GetFromAgent().empty()) f.Agent = username + ":" + op.GetFromAgent();
  // The person's own secretary writes on their behalf.
  const bool own = !username.empty() && op.Requester == op.Owner && op.Owner == login.AccountID;
  std::shared_ptr<api::Session> sender;
  try {
    sender = act_->SessionOf(f.SessionID);
  } catch (const std::exception&) {
    sender = nullptr;
  }
  if (sender) {
    f.Title = sender->Title;
    if (own && sender->GetPurpose() == "secretary") f.OnBehalfOf = username;
  } else {
    f.Title = opt_.Ops->SessionTitle(login.Server, f.SessionID);
    const port::Held<port::SessionSecretary> secretary =
        opt_.Later != nullptr ? opt_.Later->Secretary.Hold() : port::Held<port::SessionSecretary>();
    if (own && secretary && secretary->HostedConversation() == f.SessionID) {
      f.OnBehalfOf = username;
    }
  }
  return f;
}

std::string Reports::stopFor(const api::SessionOp& op, const port::Login& login) {
  if (const std::string cancels = op.GetCancels(); !cancels.empty()) {
    std::optional<dal::LocalOp> row;
    try {
      row = localOp(cancels, login);
    } catch (...) {
      return "the op it cancels could not be read: " + FailText(std::current_exception());
    }
    if (!row || row->State >= N(State::SUCCEEDED)) return "";
    auto fail_it = [&](const char* why) {
      try {
        moveOp(cancels, State::FAILED, why, login);
      } catch (...) {
        return "the op it cancels could not be failed: " + FailText(std::current_exception());
      }
      return std::string();
    };
    const bool message = row->Kind == static_cast<int64_t>(Kind::INPUT) ||
                         row->Kind == static_cast<int64_t>(Kind::MESSAGE);
    if (row->State == N(State::DELIVERED) || (message && row->MessageID.empty())) {
      return fail_it("cancelled before it ran");
    }
    if (row->State == N(State::RUNNING) && !message) {
      if (ws_.cancelClone(cancels))
        return fail_it("cancelled while its repository was being cloned");
      return "";
    }
  }
  try {
    act_->OpInterrupt(op.SessionID, op.GetRequesterID());
  } catch (...) {
    return "the turn could not be interrupted: " + FailText(std::current_exception());
  }
  return "";
}

std::string Reports::answerFor(const api::SessionOp& op) {
  OpActions::Answer a;
  a.requestID = op.GetRequestID();
  a.asOwner = op.Requester == op.Owner;
  a.choice = op.Choice;
  a.text = op.Text;
  if (op.Answers) {
    a.answers = *op.Answers;
    a.hasAnswers = true;
  }
  a.clarify = op.Clarify;
  try {
    act_->OpRespond(op.ID, op.SessionID, a);
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    if (base::Is(err, ErrAnsweredOnDevice)) return ErrAnsweredOnDevice.text;
    return "the answer was not taken: " + FailText(err);
  }
  return "";
}

std::string Reports::continueFor(const api::SessionOp& op) {
  try {
    if (!act_->SessionOf(op.SessionID)) return kGone;
    act_->OpContinue(OpCommand(op.ID, N(State::RUNNING)), op.SessionID);
  } catch (...) {
    return "the session could not be continued: " + FailText(std::current_exception());
  }
  publishChanged();
  return "";
}

}  // namespace quav::session::service
