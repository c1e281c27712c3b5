// Kimi's requests for a decision: permission asks (a tool, a plan, a question put as options)
// and forms of choice questions, held for the person or answered here (tools the host's own
// server may run, requests that cannot be shown, requests of another session), and the
// person's answers written back.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/kimi/requests.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "base/quote.h"

namespace quav::session::harness::kimi {
namespace {

constexpr std::string_view kApproveOnce = "approve_once";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The key of an ask: "s:" and the text of a string id, "n:" and the number otherwise.
std::string AskKey(const Json& id) {
  // The prefix keeps a string id and a number with the same digits apart: "7" becomes "s:7" and 7
  // becomes "n:7". The untouched id is kept in the Ask for the reply.
  if (id.is_string()) return "s:" + id.get<std::string>();
  return "n:" + id.dump();
}

using acp::CancelledOutcome;
using acp::SelectedOutcome;

Json Action(const char* action) { return Json{{"action", action}}; }

// Whether the call is one of the host's own server's tools that the assistance lets run
// without asking.
bool AllowedOwnTool(const RunSpec& spec, const std::string& name) {
  // With no server name there is no prefix to recognise the host's tools by, so nothing is allowed
  // unasked.
  if (!spec.Assist || spec.Assist->Tools.Name.empty()) return false;
  // With a server called "quav", "mcp__quav__search" leaves "search", which must equal an entry of
  // Allow exactly.
  const std::string prefix = "mcp__" + spec.Assist->Tools.Name + "__";
  if (!StartsWith(name, prefix)) return false;
  std::string_view tool = std::string_view(name).substr(prefix.size());
  for (const std::string& allowed : spec.Assist->Allow) {
    if (allowed == tool) return true;
  }
  return false;
}

}  // namespace

// Sorts incoming requests by method. Anything that is neither a form nor a permission ask goes to
// refuse, so the peer is not left waiting for a reply.
void Krun::serve(const base::Context& ctx, const Message& m) {
  if (m.method == "elicitation/create") {
    form(ctx, m);
  } else if (m.method == "session/request_permission") {
    permission(ctx, m);
  } else {
    refuse(ctx, m);
  }
}

// Either answers the ask at once or stores it in asks and reports it as held. The options map
// built on the way ties each word the person may choose to the option id Kimi expects back, and
// Respond later reads only that map.
void Krun::permission(const base::Context& ctx, const Message& m) {
  const PermissionRequest r = readPermission(m.params);
  std::unique_lock lock(mu);
  if (r.sessionID != session) {
    // The lock is released before each answer this method writes itself; the path that holds the
    // ask keeps it until the observation is out.
    lock.unlock();
    answer(ctx, m.id, CancelledOutcome());
    return;
  }
  auto ask = std::make_shared<Ask>();
  ask->id = m.id;
  // When no turn is running, the ask's turn stays empty.
  if (std::shared_ptr<Turn> t = runningLocked()) ask->turn = t->id;

  std::string name = r.title;
  Json args;
  bool known = false;
  // A call seen earlier supplies its recorded name and arguments. Otherwise the request's title
  // stands in for the name and there are no arguments.
  if (auto it = calls.find(r.toolCallID); !r.toolCallID.empty() && it != calls.end()) {
    name = it->second->name;
    args = it->second->args;
    known = true;
  }

  auto offers = [&](std::string_view id) {
    for (const PermissionOption& o : r.options) {
      if (o.id == id) return true;
    }
    return false;
  };
  // Both conditions are needed: an allowed tool whose request lacks the approve_once option is
  // still held for the person.
  if (AllowedOwnTool(spec, name) && offers(kApproveOnce)) {
    lock.unlock();
    answer(ctx, m.id, SelectedOutcome(std::string(kApproveOnce)));
    return;
  }

  Observation o;
  o.Kind = KindHeld;
  o.TurnID = ask->turn;
  o.RequestID = AskKey(m.id);

  auto anyPrefixed = [&](std::string_view prefix) {
    for (const PermissionOption& opt : r.options) {
      if (StartsWith(opt.id, prefix)) return true;
    }
    return false;
  };
  // Questions and plans are told by the prefixes of their option ids and must be tried before the
  // ordinary form, since their options may also carry the kinds allow_once and reject_once.
  if (anyPrefixed("q0_opt_")) {
    Question q;
    q.Question = r.text;
    for (const PermissionOption& opt : r.options) {
      if (!StartsWith(opt.id, "q0_opt_")) continue;
      q.Options.push_back(QuestionOption{opt.name, "", ""});
      ask->options[opt.name] = opt.id;
      o.Choices.push_back(opt.name);
    }
    // "deny" is accepted by Respond but not listed among the choices. It maps to q0_skip whether
    // or not that option was offered.
    ask->options["deny"] = "q0_skip";
    ask->questions.push_back(q);
    o.RequestKind = "question";
    o.Text = q.Question;
    o.Questions = ask->questions;
  } else if (anyPrefixed("plan_")) {
    auto [plan, file] = planOf(r.text);
    RequestDetail d;
    d.Tool = name;
    d.Plan = std::move(plan);
    d.PlanFile = std::move(file);
    std::vector<const PermissionOption*> picks;
    for (const PermissionOption& opt : r.options) {
      if (StartsWith(opt.id, "plan_opt_")) picks.push_back(&opt);
    }
    // Two or more plan options are shown under their own names. A single one becomes a plain
    // "allow", and with none plan_approve takes that place if offered; failing that, only "deny"
    // is left.
    if (picks.size() >= 2) {
      for (const PermissionOption* opt : picks) {
        ask->options[opt->name] = opt->id;
        o.Choices.push_back(opt->name);
      }
    } else if (picks.size() == 1) {
      ask->options["allow"] = picks[0]->id;
      o.Choices.push_back("allow");
    } else if (offers("plan_approve")) {
      ask->options["allow"] = "plan_approve";
      o.Choices.push_back("allow");
    }
    ask->options["deny"] = "plan_revise";
    o.Choices.push_back("deny");
    o.RequestKind = "plan";
    o.Text = "Kimi's plan";
    o.Detail = std::move(d);
  } else {
    // allow_always and reject_always are not offered: the person decides each call, and an
    // allow_once option wins over an allow_always listed before it.
    const PermissionOption* allow = nullptr;
    const PermissionOption* reject = nullptr;
    for (const PermissionOption& opt : r.options) {
      // The first option of each kind wins; later ones of the same kind are ignored.
      if (!allow && opt.kind == "allow_once") allow = &opt;
      if (!reject && opt.kind == "reject_once") reject = &opt;
    }
    // Without a reject_once option the person could not say no, so the request is cancelled rather
    // than held.
    if (!reject) {
      lock.unlock();
      answer(ctx, m.id, CancelledOutcome());
      return;
    }
    if (allow) {
      ask->options["allow"] = allow->id;
      o.Choices.push_back("allow");
    }
    ask->options["deny"] = reject->id;
    o.Choices.push_back("deny");
    o.RequestKind = "permission";
    o.Text = askText(name, args, r.text);
    RequestDetail d = detail(name, args, spec.WorkingDir, r.text);
    // An unknown call may belong to a subagent. It is put down to one only if exactly one is
    // recorded for this turn; with two or more the owner cannot be told, and the field stays
    // empty.
    if (!known) {
      std::string only;
      int n = 0;
      for (const auto& [key, turn] : subagents) {
        if (turn == ask->turn) {
          only = key;
          ++n;
        }
      }
      if (n == 1) d.Subagent = only;
    }
    o.Detail = std::move(d);
  }
  // The ask is stored before it is announced and under the same lock, so an answer that follows
  // the observation finds it.
  asks[o.RequestID] = std::move(ask);
  emit(std::move(o));
}

// Turns a form into questions for the person. A form of another session is cancelled, one that
// yields no questions is declined, and the rest are held with the field keys needed to build the
// reply.
void Krun::form(const base::Context& ctx, const Message& m) {
  const FormRequest f = readForm(m.params);
  std::unique_lock lock(mu);
  if (f.sessionID != session) {
    lock.unlock();
    answer(ctx, m.id, Action("cancel"));
    return;
  }
  std::string turn;
  if (std::shared_ptr<Turn> t = runningLocked()) turn = t->id;
  Json args;
  if (auto it = calls.find(f.toolCallID); !f.toolCallID.empty() && it != calls.end()) {
    args = it->second->args;
  }
  std::optional<FormQuestions> qs = questionsOf(args, f);
  const std::string key = AskKey(m.id);
  // A declined form never enters asks, so it cannot be answered later. The observation tells the
  // host that a request came and was closed.
  if (!qs) {
    lock.unlock();
    answer(ctx, m.id, Action("decline"));
    Observation o;
    o.Kind = KindRequestClosed;
    o.TurnID = turn;
    o.RequestID = key;
    o.RequestKind = "form";
    o.Text = f.message;
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "unsupported_form";
    o.ClosedPrompt = true;
    emit(std::move(o));
    return;
  }
  auto ask = std::make_shared<Ask>();
  ask->id = m.id;
  ask->turn = turn;
  ask->form = true;
  ask->questions = qs->questions;
  ask->keys = qs->keys;
  Observation o;
  o.Kind = KindHeld;
  o.TurnID = turn;
  o.RequestID = key;
  o.RequestKind = "question";
  o.Questions = qs->questions;
  o.Text = "Answer these questions";
  // Only a single question with one pick fits a flat list of choices. With several questions or a
  // multiple pick, Choices stays empty and the general text is shown.
  if (qs->questions.size() == 1 && !qs->questions[0].MultiSelect) {
    o.Text = qs->questions[0].Question;
    for (const QuestionOption& opt : qs->questions[0].Options) o.Choices.push_back(opt.Label);
  }
  asks[key] = std::move(ask);
  emit(std::move(o));
}

// Holds the lock from the lookup to the reply, so two answers to one request cannot both find it
// open.
void Krun::Respond(const base::Context& ctx, const std::string& request_id,
                   const harness::Answer& a) {
  std::lock_guard lock(mu);
  auto it = asks.find(request_id);
  if (it == asks.end()) throw base::Error(ErrNoOpenRequest);
  // This copy keeps the Ask alive after the callback below has erased the map's own.
  std::shared_ptr<Ask> ask = it->second;
  Json result;
  if (ask->form) {
    // No content means the person did not accept, and the form is declined. An answer that does
    // not fit throws instead, which leaves the request open.
    std::optional<Json> content = formAnswer(ask->questions, ask->keys, a);
    result =
        content ? Json{{"action", "accept"}, {"content", std::move(*content)}} : Action("decline");
  } else {
    std::string choice = a.Choice;
    // A question may be answered by its text instead of by a choice: {"Go on?": "Yes"} becomes the
    // choice "Yes", which the options map turns into q0_opt_0.
    if (choice.empty() && a.Answers.size() == 1 && ask->questions.size() == 1) {
      auto got = a.Answers.find(ask->questions[0].Question);
      if (got != a.Answers.end() && got->second.Choices.size() == 1) {
        choice = got->second.Choices[0];
      }
    }
    // Clarify overrides any choice given. "deny" is present in every ask that permission holds, so
    // the lookup below succeeds.
    if (a.Clarify) choice = "deny";
    auto option = ask->options.find(choice);
    if (option == ask->options.end()) {
      // Nothing has been sent or erased yet, so the person can still answer with a valid choice.
      throw base::Error("kimi: " + base::Quote(choice) + " is not a choice of this request");
    }
    result = SelectedOutcome(option->second);
  }
  // Erasing is passed as a callback because it depends on the delivery: an answer that was not
  // delivered must leave the request open for another try.
  answerHeldLocked(ctx, ask->id, result, ask->turn, request_id, [&] { asks.erase(request_id); });
}

}  // namespace quav::session::harness::kimi
