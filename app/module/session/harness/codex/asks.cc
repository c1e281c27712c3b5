// The program's requests for a decision: held for the person, answered by the adapter itself, or
// refused; the person's answers written back in the program's words; and the ways an open
// request ends without an answer (settled by the program, or lost to an uncertain delivery).
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "base/error.h"

namespace quav::session::harness::codex {
namespace {

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileApproval = "item/fileChange/requestApproval";
constexpr std::string_view kUserInput = "item/tool/requestUserInput";
constexpr std::string_view kElicitation = "mcpServer/elicitation/request";
constexpr std::string_view kPermissions = "item/permissions/requestApproval";

constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidRequest = -32600;

struct AskedQuestion {
  std::string ID;
  std::string Question;
  std::vector<std::string> Labels;
};

struct Network {
  std::string Host;
  std::string Protocol;
};

// The params of a server request; one record serves every method.
struct ApprovalParams {
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::string Command;
  std::string Cwd;
  std::string Reason;
  std::string BlockedPath;
  std::string GrantRoot;
  std::string Kind;
  std::string Message;
  std::string Server;
  // "commandActions": when it is a list, the list; an absent or null member means "ask the
  // item", while an empty list is an answer of its own.
  const Json* Actions = nullptr;
  std::optional<Network> Net;
  std::string MetaKind;  // "_meta"."codex_approval_kind"
  std::vector<AskedQuestion> Questions;
};

std::optional<ApprovalParams> ReadParams(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ApprovalParams p;
  p.ThreadID = Text(v, "threadId");
  p.TurnID = Text(v, "turnId");
  p.ItemID = Text(v, "itemId");
  p.Command = Text(v, "command");
  p.Cwd = Text(v, "cwd");
  p.Reason = Text(v, "reason");
  p.BlockedPath = Text(v, "blockedPath");
  p.GrantRoot = Text(v, "grantRoot");
  p.Kind = Text(v, "kind");
  p.Message = Text(v, "message");
  p.Server = Text(v, "serverName");
  if (const Json* actions = List(v, "commandActions")) {
    p.Actions = actions;
  }
  if (const Json* net = Object(v, "networkApprovalContext")) {
    p.Net = Network{Text(*net, "host"), Text(*net, "protocol")};
  }
  if (const Json* meta = Object(v, "_meta")) {
    p.MetaKind = Text(*meta, "codex_approval_kind");
  }
  if (const Json* questions = List(v, "questions")) {
    for (const Json& q : *questions) {
      AskedQuestion a;
      a.ID = Text(q, "id");
      a.Question = Text(q, "question");
      if (const Json* options = List(q, "options")) {
        for (const Json& o : *options) a.Labels.push_back(Text(o, "label"));
      }
      p.Questions.push_back(std::move(a));
    }
  }
  return p;
}

// The non-empty "type" of each action of a list.
std::vector<std::string> ActionTypes(const Json* actions) {
  std::vector<std::string> out;
  if (!actions || !actions->is_array()) return out;
  for (const Json& a : *actions) {
    std::string type = Text(a, "type");
    if (!type.empty()) out.push_back(std::move(type));
  }
  return out;
}

// The program's word for a choice; empty for a choice that is not one of the three.
std::string Decision(const std::string& choice) {
  if (choice == "allow") return "accept";
  if (choice == "deny") return "decline";
  if (choice == "deny_stop") return "cancel";
  return {};
}

bool NotDelivered(const std::exception& e) {
  return base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
}

// The answer to an open request, or the invalid_choice refusal for a permission answered with
// anything but the three choice words.
Json ApprovalResult(const std::string& choice, const std::string& text, const Pending& p) {
  if (p.method == kUserInput) {
    Json answer = Json::object();
    answer["answers"] = Json::array({choice.empty() ? text : choice});
    Json answers = Json::object();
    answers[p.question] = std::move(answer);
    Json result = Json::object();
    result["answers"] = std::move(answers);
    return result;
  }
  std::string word = Decision(choice);
  if (word.empty()) throw Refusal("respond", "invalid_choice", "choose allow, deny or deny_stop");
  Json result = Json::object();
  result[p.method == kElicitation ? "action" : "decision"] = word;
  return result;
}

Json AnswerTo(const Json& id) {
  Json m = Json::object();
  m["id"] = id;
  return m;
}

}  // namespace

base::Error joinedError(const base::Sentinel& kind, const std::exception_ptr& cause) {
  return base::Error(kind, std::string(kind.text) + ": " + base::TextOf(cause), cause);
}

Observation requestClosed(std::string turn, std::string id, harness::Resolution resolution,
                          std::string reason) {
  Observation o;
  o.Kind = KindRequestClosed;
  o.TurnID = std::move(turn);
  o.RequestID = std::move(id);
  o.Resolution = resolution;
  o.ClosedReason = std::move(reason);
  return o;
}

std::string requestID(const Json& id) {
  if (id.is_string()) return "qs" + id.get<std::string>();
  return "q" + Encode(id);
}

namespace {

// The item a request is about: what its owning turn recorded, else the last buffered notice of
// the same thread and turn that carries it; null when neither has it. REQUIRES mu.
Json RequestItem(const AppServerRun& run, const ApprovalParams& p) {
  if (p.ItemID.empty()) return nullptr;
  if (std::shared_ptr<RootTurn> owner = run.ownerLocked(p.ThreadID, p.TurnID)) {
    auto it = owner->items.find(ItemKey{p.ThreadID, p.TurnID, p.ItemID});
    if (it != owner->items.end()) return it->second;
  }
  Json item;
  for (const BufferedNotice& b : run.buffered) {
    if (b.event.ThreadID == p.ThreadID && b.event.TurnID == p.TurnID &&
        Text(b.event.Item, "id") == p.ItemID) {
      item = b.event.Item;
    }
  }
  return item;
}

// Fills the detail of a command or file-change approval. REQUIRES mu.
void ApprovalDetail(const AppServerRun& run, std::string_view method, RequestDetail& d,
                    const ApprovalParams& p) {
  const Json item = RequestItem(run, p);
  if (method == kFileApproval) {
    d.Tool = "fileChange";
    if (!p.GrantRoot.empty()) d.BlockedPath = p.GrantRoot;
    std::string diffs;
    if (const Json* changes = List(item, "changes")) {
      for (const Json& c : *changes) {
        std::string path = Text(c, "path");
        if (!path.empty()) d.Paths.push_back(std::move(path));
        std::string diff = Text(c, "diff");
        if (diff.empty()) continue;
        if (!diffs.empty()) diffs += "\n";
        diffs += diff;
      }
    }
    d.Diff = std::move(diffs);
    return;
  }
  d.Tool = "commandExecution";
  d.Command = displayCommand(!p.Command.empty() ? p.Command : Text(item, "command"));
  d.Dir = !p.Cwd.empty() ? p.Cwd : Text(item, "cwd");
  d.Actions = ActionTypes(p.Actions ? p.Actions : List(item, "commandActions"));
  if (p.Net) {
    d.Tool = "networkAccess";
  } else if (!p.Kind.empty() && p.Kind != "command") {
    d.Tool = p.Kind;
  }
}

std::string ApprovalText(const RequestDetail& d, const ApprovalParams& p) {
  if (d.Tool == "fileChange") return "Change files";
  if (p.Net) return "Access network: " + p.Net->Protocol + "://" + p.Net->Host;
  if (d.Tool == "writeStdin") return "Send terminal input: " + d.Command;
  if (d.Tool == "commandExecution") return "Run: " + d.Command;
  return "Approve " + d.Tool + ": " + d.Command;
}

}  // namespace

void AppServerRun::request(const base::Context& c, const Json& id, const std::string& method,
                           const Json& params) {
  if (deliveryUncertain.load() || q->Closed()) return;
  std::optional<ApprovalParams> p = ReadParams(params);
  if (!p) {
    refuse(c, "codex sent an invalid request", id);
    return;
  }
  RequestDetail detail;
  detail.Reason = p->Reason;
  detail.BlockedPath = p->BlockedPath;
  std::vector<std::string> choices = {"allow", "deny", "deny_stop"};
  std::string kind = "permission";
  std::string text;
  std::string question;
  const bool approval = method == kCommandApproval || method == kFileApproval;

  // An approval's detail is filled below, under the lock that guards the items it reads.
  if (method == kUserInput) {
    if (p->Questions.size() != 1) {
      refuse(c, "quav answers one question at a time; this question group was declined", id);
      return;
    }
    text = p->Questions[0].Question;
    choices = p->Questions[0].Labels;
    question = p->Questions[0].ID;
    kind = "question";
  } else if (method == kElicitation && p->MetaKind == "mcp_tool_call") {
    text = p->Server + ": " + p->Message;
    detail.Tool = p->Server;
    choices = {"allow", "deny"};
  } else if (method == kElicitation) {
    Json m = AnswerTo(id);
    m["result"] = Json{{"action", "decline"}};
    if (!replyAutomatic(c, m)) return;
    Observation o = requestClosed("", requestID(id), ResolutionCancelled, "unsupported_form");
    o.RequestKind = "form";
    o.ClosedPrompt = true;
    o.Text = p->Message;
    RequestDetail form;
    form.Tool = p->Server;
    o.Detail = std::move(form);
    {
      std::lock_guard lock(mu);
      if (p->ThreadID == thread) {
        if (std::shared_ptr<RootTurn> owner = ownerLocked(p->ThreadID, p->TurnID)) {
          o.TurnID = owner->id;
        }
      }
    }
    emit(std::move(o));
    return;
  } else if (method == kPermissions) {
    Json m = AnswerTo(id);
    Json result = Json::object();
    result["permissions"] = Json::object();
    result["scope"] = "turn";
    m["result"] = std::move(result);
    if (!replyAutomatic(c, m)) return;
    Observation o;
    o.Kind = KindWarning;
    o.Text =
        "codex requested additional permissions; quav does not grant them, so the request was "
        "declined.";
    emit(std::move(o));
    return;
  } else if (!approval) {
    refuse(c, "quav does not handle " + method, id);
    return;
  }

  std::lock_guard lock(mu);
  if (deliveryUncertain.load() || q->Closed()) return;
  if (approval) {
    ApprovalDetail(*this, method, detail, *p);
    text = ApprovalText(detail, *p);
  }
  if (!p->Reason.empty()) text += " (" + p->Reason + ")";
  const bool main = p->ThreadID == thread;
  if (!main) detail.Subagent = p->ThreadID;
  std::shared_ptr<RootTurn> owner = ownerLocked(p->ThreadID, p->TurnID);
  const std::string request_id = requestID(id);
  Pending pending;
  pending.id = id;
  pending.method = method;
  pending.question = question;
  pending.turn = owner ? owner->id : "";
  pending.thread = p->ThreadID;
  pending.native = p->TurnID;
  asks[request_id] = std::move(pending);

  Observation o;
  o.Kind = KindHeld;
  if (main && owner) o.TurnID = owner->id;
  o.RequestID = request_id;
  o.RequestKind = kind;
  o.Text = std::move(text);
  o.Choices = std::move(choices);
  o.Detail = std::move(detail);
  emit(std::move(o));
}

void AppServerRun::refuse(const base::Context& c, const std::string& text, const Json& id) {
  Json m = AnswerTo(id);
  Json error = Json::object();
  error["code"] = kMethodNotFound;
  error["message"] = text;
  m["error"] = std::move(error);
  if (!replyAutomatic(c, m)) return;
  Observation o;
  o.Kind = KindWarning;
  o.Text = text;
  emit(std::move(o));
}

bool AppServerRun::replyAutomatic(const base::Context& c, const Json& message) {
  std::lock_guard lock(mu);
  try {
    write(c.WithTimeout(wait), message);
    return true;
  } catch (const std::exception& e) {
    if (NotDelivered(e)) {
      Observation o;
      o.Kind = KindRuntimeFailed;
      o.Error = std::string("codex: could not decline an unsupported request: ") + e.what();
      emit(std::move(o));
    } else {
      closeUncertainRequestsLocked();
    }
    return false;
  }
}

void AppServerRun::Respond(const base::Context& c, const std::string& request_id,
                           const harness::Answer& answer) {
  std::unique_lock lock(mu);
  auto it = asks.find(request_id);
  if (it != asks.end() && it->second.method == kAsyncMethod) {
    lock.unlock();
    answerAsync(c, request_id, answer);
    return;
  }
  answerHeldLocked(c, request_id, false, answer.Choice, answer.Text, answer.Answers,
                   answer.Clarify);
}

void AppServerRun::answerHeldLocked(const base::Context& c, const std::string& request_id,
                                    bool interrupted, const std::string& choice,
                                    const std::string& text, const harness::Answers&, bool) {
  auto it = asks.find(request_id);
  if (q->Closed() || it == asks.end() || deliveryUncertain.load() ||
      it->second.method == kAsyncMethod) {
    throw base::Error(ErrNoOpenRequest);
  }
  const Pending p = it->second;
  Json m = AnswerTo(p.id);
  if (interrupted && p.method == kUserInput) {
    Json error = Json::object();
    error["code"] = kInvalidRequest;
    error["message"] = "the person interrupted this turn";
    m["error"] = std::move(error);
  } else {
    m["result"] = ApprovalResult(choice, text, p);
  }
  try {
    write(c.WithTimeout(wait), m);
  } catch (const std::exception& e) {
    if (NotDelivered(e)) throw;
    std::exception_ptr cause = std::current_exception();
    closeUncertainRequestsLocked();
    throw joinedError(ErrAnswerUncertain, cause);
  }
  asks.erase(request_id);
  Observation o;
  o.Kind = KindResolved;
  o.TurnID = p.turn;
  if (o.TurnID.empty()) {
    if (std::shared_ptr<RootTurn> owner = ownerLocked(p.thread, p.native)) o.TurnID = owner->id;
  }
  o.RequestID = request_id;
  if (interrupted) {
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "interrupted";
  }
  emit(std::move(o));
}

void AppServerRun::closeUncertainRequestsLocked() {
  if (!deliveryUncertain.load() || asks.empty()) return;
  std::vector<Observation> closed;
  for (const auto& [id, p] : asks) {
    closed.push_back(requestClosed(p.turn, id, ResolutionCancelled, "delivery_uncertain"));
  }
  asks.clear();
  emit(std::move(closed));
}

void AppServerRun::resolved(const Json& params) {
  const Json* raw = Member(params, "requestId");
  if (!raw || raw->is_null()) return;
  const std::string id = requestID(*raw);
  std::lock_guard lock(mu);
  auto it = asks.find(id);
  if (it == asks.end()) return;
  const Pending p = std::move(it->second);
  asks.erase(it);
  Observation o = requestClosed(p.turn, id, ResolutionExpired, "server_resolved");
  std::shared_ptr<RootTurn> owner = ownerLocked(p.thread, p.native);
  if (owner && (owner->stop || owner->ended)) {
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "interrupted";
  }
  emit(std::move(o));
}

}  // namespace quav::session::harness::codex
