// dsh's permission asks, held for the person and answered with the option the person chose, and
// interrupts: "session/cancel", the asks of the turn cancelled, and the wait for the turn's end.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/record_json.h"

namespace quav::session::harness::dsh {
namespace {

namespace rj = base::record_json;

using acp::CancelledOutcome;
using acpclient::NotDelivered;

// Turns a permission request from dsh into an entry of `asks` plus a held observation, and turns
// the person's choice, or an interrupt, back into the JSON-RPC answer. ReadPermissionAsk picks one
// option id for allow and one for deny, and serve decides under mu whether the ask is held or
// answered as cancelled at once. Respond and Interrupt reach for the same entries, so both work on
// `asks` under mu. An entry carries the turn it came in, which is how an interrupt finds the asks
// it must withdraw.
struct ToolCallLine {
  std::string callID;
  std::string title;
  Json rawInput;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"toolCallId", &ToolCallLine::callID, rj::kLenient},
                 rj::Member{"title", &ToolCallLine::title, rj::kLenient},
                 rj::Member{"rawInput", &ToolCallLine::rawInput, rpcjson::kTree}};
};

struct OptionLine {
  std::string id;
  std::string kind;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"optionId", &OptionLine::id, rj::kLenient},
                 rj::Member{"kind", &OptionLine::kind, rj::kLenient}};
};

// The params of "session/request_permission".
struct PermissionLine {
  std::string sessionID;
  std::optional<ToolCallLine> toolCall;
  // Elements that are no records are dropped and the rest kept: [5, null, {"optionId":"a"}] leaves
  // one option.
  std::vector<OptionLine> options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"sessionId", &PermissionLine::sessionID, rj::kLenient},
      rj::Member{"toolCall", &PermissionLine::toolCall, rj::kLenient},
      rj::Member{"options", &PermissionLine::options, rj::kSifted<OptionLine>, rj::kLenient}};
};

// What an ask's text and detail read of the call's raw input.
struct AskedInput {
  std::string Sandbox;
  std::string Justification;
  std::optional<std::string> Description;
  std::string Command;
  std::string FilePath;
  std::string Path;
  std::string Content;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"sandbox_permissions", &AskedInput::Sandbox, rj::kLenient},
                 rj::Member{"justification", &AskedInput::Justification, rj::kLenient},
                 rj::Member{"description", &AskedInput::Description, rj::kLenient},
                 rj::Member{"command", &AskedInput::Command, rj::kLenient},
                 rj::Member{"file_path", &AskedInput::FilePath, rj::kLenient},
                 rj::Member{"path", &AskedInput::Path, rj::kLenient},
                 rj::Member{"content", &AskedInput::Content, rj::kLenient}};
};

// A raw input that is no object, such as a bare string, gives a record with every field empty, so
// callers need no check of their own.
AskedInput ReadAskedInput(const Json& raw) {
  return rpcjson::ReadTreeRecord<AskedInput>(raw).value_or(AskedInput{});
}

}  // namespace

// Params that cannot be read give an empty ask; its empty deny then keeps serve from holding it.
PermissionAsk ReadPermissionAsk(const Json& params) {
  PermissionAsk p;
  std::optional<PermissionLine> l = rpcjson::ReadTreeRecord<PermissionLine>(params);
  if (!l) return p;
  p.sessionID = std::move(l->sessionID);
  if (l->toolCall) {
    p.callID = std::move(l->toolCall->callID);
    p.title = std::move(l->toolCall->title);
    // Anything but an object is passed over, which leaves rawInput null.
    if (l->toolCall->rawInput.is_object()) p.rawInput = std::move(l->toolCall->rawInput);
  }
  // The one-time options win over the lasting ones wherever they stand in the list, so that one
  // answer grants or refuses no more than this call when dsh offers that. Of several one-time
  // options the last is taken, of several lasting ones the first: allow_once a1, allow_always a2,
  // allow_once a3 gives a3. Other kinds are passed over.
  for (const OptionLine& o : l->options) {
    if (o.kind == "allow_once") {
      p.allow = o.id;
    } else if (o.kind == "allow_always") {
      if (p.allow.empty()) p.allow = o.id;
    } else if (o.kind == "reject_once") {
      p.deny = o.id;
    } else if (o.kind == "reject_always") {
      if (p.deny.empty()) p.deny = o.id;
    }
  }
  return p;
}

// Builds one line from the tool's name, the summary of its input and the sandbox permission it
// wants, such as "Write: /w/a.go (asks for write /w)". Empty parts are left out with their
// punctuation.
std::string askText(const Call& call) {
  std::string text = call.name.empty() ? "a tool" : call.name;
  const Described d = describe(call.raw);
  if (!d.summary.empty()) text += ": " + d.summary;
  const std::string sandbox = ReadAskedInput(call.raw).Sandbox;
  if (!sandbox.empty()) text += " (asks for " + sandbox + ")";
  return text;
}

RequestDetail askDetail(const Call& call, const std::string& dir) {
  RequestDetail d;
  d.Tool = call.name;
  const AskedInput in = ReadAskedInput(call.raw);
  // The justification goes before the description, which serves as the reason only when there is
  // no justification.
  if (!in.Justification.empty()) {
    d.Reason = in.Justification;
  } else if (in.Description) {
    d.Reason = *in.Description;
  }
  if (!in.Command.empty()) {
    d.Command = in.Command;
    // The folder is given only beside a command; an ask about a file carries none.
    d.Dir = dir;
  }
  // At most one path is given: file_path when it is not empty, else path.
  for (const std::string* member : {&in.FilePath, &in.Path}) {
    const std::string& p = *member;
    if (!p.empty()) {
      d.Paths = {p};
      break;
    }
  }
  const std::string& content = in.Content;
  // A cut at a fixed byte count can split a UTF-8 character, so ValidPart trims the cut piece to
  // valid text. Content within the bound is passed on as it is.
  d.Diff = content.size() > kDiffBytes ? ValidPart(std::string_view(content).substr(0, kDiffBytes))
                                       : content;
  return d;
}

void DshRun::serve(const base::Context& ctx, const acpclient::Message& m) {
  if (m.method != "session/request_permission") {
    refuse(ctx, m);
    return;
  }
  const PermissionAsk p = ReadPermissionAsk(m.params);
  {
    std::lock_guard lock(mu);
    // The empty session is ruled out first, since an ask without a session id would otherwise
    // match a run that has none yet. An ask without a deny option is not held, because the person
    // could not refuse it, and kMaxAsks bounds what dsh can pile up.
    const bool holds = !session.empty() && p.sessionID == session && active && !active->ended &&
                       !p.deny.empty() && asks.size() < kMaxAsks;
    if (holds) {
      Call call;
      // A call dsh has already reported is described from that report, and the ask's own title and
      // input count only for an unknown call. An ask without a call id is taken as unknown.
      if (auto it = calls.find(p.callID); !p.callID.empty() && it != calls.end()) {
        call = it->second;
      } else {
        call.name = p.title;
        call.raw = p.rawInput;
      }
      std::vector<std::string> choices;
      if (!p.allow.empty()) choices.push_back("allow");
      // Deny can be offered without a check, as `holds` requires it; allow depends on what dsh
      // sent.
      choices.push_back("deny");
      // The key tells number ids from string ids: 12 becomes "n:12" and "abc" becomes "s:abc". The
      // id itself is stored beside it, because the answer must carry it in its own JSON type.
      const std::string key = acp::RequestID(rpcjson::Encode(m.id));
      asks[key] = Ask{m.id, active->id, p.allow, p.deny};
      Observation o;
      o.Kind = KindHeld;
      o.TurnID = active->id;
      o.RequestID = key;
      o.RequestKind = "permission";
      o.Text = askText(call);
      o.Choices = std::move(choices);
      o.Detail = askDetail(call, spec.WorkingDir);
      // Emitted while mu is still held, so no Respond or Interrupt can take the ask out before its
      // held observation is given out.
      emit(std::move(o));
      return;
    }
  }
  // Nothing to hold it for: dsh is told at once.
  answer(ctx, m.id, CancelledOutcome());
}

void DshRun::Respond(const base::Context& ctx, const std::string& request_id, const Answer& ans) {
  std::lock_guard lock(mu);
  auto it = asks.find(request_id);
  if (it == asks.end()) throw base::Error(ErrNoOpenRequest);
  // A copy, because the callback below erases the entry while the answer's fields are still in
  // use.
  const Ask ask = it->second;
  std::string option;
  if (ans.Choice == "deny") option = ask.deny;
  if (ans.Choice == "allow") option = ask.allow;
  // Covers an unknown word as well as "allow" on an ask that offered no such option. Nothing was
  // sent or erased, so the person can choose again.
  if (option.empty()) {
    throw base::Error("dsh: " + base::Quote(ans.Choice) + " is not a choice of this request");
  }
  // The erasure is handed over as a callback because it depends on how the write goes: an answer
  // that was not delivered leaves the ask open. mu is held throughout, so two answers to one ask
  // cannot both be sent.
  answerHeldLocked(ctx, ask.id, acp::SelectedOutcome(option), ask.turn, request_id,
                   [&] { asks.erase(request_id); });
}

void DshRun::Interrupt(const base::Context& ctx) {
  std::shared_ptr<Turn> turn;
  bool again = false;
  std::string of_session;
  {
    std::lock_guard lock(mu);
    if (!active || active->ended) throw base::Error(ErrNoTurn);
    // The shared pointer keeps this turn reachable after `active` moves on, for the steps below
    // that run without mu.
    turn = active;
    again = turn->stopping;
    // Set before the cancel is written, so a second interrupt sends none and an error that dsh
    // returns meanwhile already counts as the interrupt's.
    turn->stopping = true;
    of_session = session;
  }
  if (!again) {
    try {
      write(ctx, Json{{"method", "session/cancel"}, {"params", {{"sessionId", of_session}}}});
    } catch (const std::exception& e) {
      // A cancel that surely never reached dsh stops nothing: the turn is not left stopping, so
      // that its errors are not taken for the interrupt's and the next interrupt sends again.
      if (NotDelivered(e)) {
        std::lock_guard lock(mu);
        if (!turn->ended) turn->stopping = false;
      }
      throw;
    }
  }
  // The asks of the turn are taken out once the cancel is sent, those that came after an
  // earlier interrupt's too; until then they stay open, so none is lost on a failed send.
  std::vector<Json> taken;
  {
    std::lock_guard lock(mu);
    for (auto it = asks.begin(); it != asks.end();) {
      // Taking the entries out under mu settles who answers: a later Respond finds no open
      // request.
      if (it->second.turn == turn->id) {
        taken.push_back(it->second.id);
        it = asks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Json& id : taken) {
    try {
      answer(ctx, id, CancelledOutcome());
    } catch (const std::exception&) {
      // dsh gives the ask up with the turn anyway.
    }
  }
  // A repeated interrupt waits here too. The condition looks at the turn held above, not at
  // `active`, so a following turn does not prolong the wait.
  awaitTurnEnd(ctx, [&] { return turn->ended; });
}

}  // namespace quav::session::harness::dsh
