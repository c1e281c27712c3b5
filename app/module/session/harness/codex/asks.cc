// The program's requests for a decision: held for the person, answered by the adapter itself, or
// refused; the person's answers written back in the program's words; and the ways an open
// request ends without an answer (settled by the program, or lost to an uncertain delivery).
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileApproval = "item/fileChange/requestApproval";
constexpr std::string_view kUserInput = "item/tool/requestUserInput";
constexpr std::string_view kElicitation = "mcpServer/elicitation/request";
constexpr std::string_view kPermissions = "item/permissions/requestApproval";

// refuse() sends the first code whatever the reason, malformed params and question groups
// included. The second goes out when the person interrupts a turn while a question is open.
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidRequest = -32600;

// "label" of one of a question's options.
struct OptionLine {
  std::string Label;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"label", &OptionLine::Label, rj::kLenient}};
};

struct AskedQuestion {
  std::string ID;
  std::string Question;
  // Absent options and an empty list both lead to a question without choices, which is then
  // answered with free text.
  std::optional<std::vector<OptionLine>> Options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"id", &AskedQuestion::ID, rj::kLenient},
      rj::Member{"question", &AskedQuestion::Question, rj::kLenient},
      rj::Member{"options", &AskedQuestion::Options, rpcjson::kEach<OptionLine>, rj::kLenient}};
};

struct Network {
  std::string Host;
  std::string Protocol;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"host", &Network::Host, rj::kLenient},
                 rj::Member{"protocol", &Network::Protocol, rj::kLenient}};
};

struct Meta {
  // "mcp_tool_call" is the one value acted on: it makes an elicitation a permission to hold
  // instead of a form to decline.
  std::string Kind;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"codex_approval_kind", &Meta::Kind, rj::kLenient}};
};

// "type" of one of a command's actions.
struct ActionLine {
  std::string Type;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &ActionLine::Type, rj::kLenient}};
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
  std::optional<std::vector<ActionLine>> Actions;
  // Its presence alone turns a command approval into one about network access, ahead of whatever
  // Kind says.
  std::optional<Network> Net;
  std::optional<Meta> MetaOf;  // "_meta"
  std::optional<std::vector<AskedQuestion>> Questions;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"threadId", &ApprovalParams::ThreadID, rj::kLenient},
                 rj::Member{"turnId", &ApprovalParams::TurnID, rj::kLenient},
                 rj::Member{"itemId", &ApprovalParams::ItemID, rj::kLenient},
                 rj::Member{"command", &ApprovalParams::Command, rj::kLenient},
                 rj::Member{"cwd", &ApprovalParams::Cwd, rj::kLenient},
                 rj::Member{"reason", &ApprovalParams::Reason, rj::kLenient},
                 rj::Member{"blockedPath", &ApprovalParams::BlockedPath, rj::kLenient},
                 rj::Member{"grantRoot", &ApprovalParams::GrantRoot, rj::kLenient},
                 rj::Member{"kind", &ApprovalParams::Kind, rj::kLenient},
                 rj::Member{"message", &ApprovalParams::Message, rj::kLenient},
                 rj::Member{"serverName", &ApprovalParams::Server, rj::kLenient},
                 rj::Member{"commandActions", &ApprovalParams::Actions, rpcjson::kEach<ActionLine>,
                            rj::kLenient},
                 rj::Member{"networkApprovalContext", &ApprovalParams::Net, rj::kLenient},
                 rj::Member{"_meta", &ApprovalParams::MetaOf, rj::kLenient},
                 rj::Member{"questions", &ApprovalParams::Questions, rpcjson::kEach<AskedQuestion>,
                            rj::kLenient}};
};

// What an approval reads of the item it is about.
struct FileChange {
  std::string Path;
  std::string Diff;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"path", &FileChange::Path, rj::kLenient},
                 rj::Member{"diff", &FileChange::Diff, rj::kLenient}};
};

struct ItemLine {
  std::string ID;
  std::string Command;
  std::string Cwd;
  std::optional<std::vector<ActionLine>> Actions;
  // A plain list, unlike Actions: an item without changes and one with an empty list both give no
  // paths and no diff.
  std::vector<FileChange> Changes;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"id", &ItemLine::ID, rj::kLenient},
      rj::Member{"command", &ItemLine::Command, rj::kLenient},
      rj::Member{"cwd", &ItemLine::Cwd, rj::kLenient},
      rj::Member{"commandActions", &ItemLine::Actions, rpcjson::kEach<ActionLine>, rj::kLenient},
      rj::Member{"changes", &ItemLine::Changes, rpcjson::kEach<FileChange>, rj::kLenient}};
};

// The non-empty "type" of each action of a list.
std::vector<std::string> ActionTypes(const std::optional<std::vector<ActionLine>>& actions) {
  std::vector<std::string> out;
  if (!actions) return out;
  for (const ActionLine& a : *actions) {
    if (!a.Type.empty()) out.push_back(a.Type);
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
  // True when the answer surely did not go out. An error that matches both kinds counts as
  // uncertain, and so does one that matches neither, so an unexpected failure is not taken for a
  // clean miss.
  return base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
}

// The answer to an open request, or the invalid_choice refusal for a permission answered with
// anything but the three choice words.
Json ApprovalResult(const std::string& choice, const std::string& text, const Pending& p) {
  if (p.method == kUserInput) {
    Json answer = Json::object();
    // A choice wins over the text. For question "q1" answered with "yes" the result is {"answers":
    // {"q1": {"answers": ["yes"]}}}, the outer map keyed by question and the inner list holding
    // the single answer.
    answer["answers"] = Json::array({choice.empty() ? text : choice});
    Json answers = Json::object();
    answers[p.question] = std::move(answer);
    Json result = Json::object();
    result["answers"] = std::move(answers);
    return result;
  }
  std::string word = Decision(choice);
  // This is thrown before anything is written or erased, so the request stays open and can be
  // answered again with a valid word.
  if (word.empty()) throw Refusal("respond", "invalid_choice", "choose allow, deny or deny_stop");
  Json result = Json::object();
  // The two kinds of request take the same three words under different names: "action" for an
  // elicitation, "decision" for the approvals.
  result[p.method == kElicitation ? "action" : "decision"] = word;
  return result;
}

Json AnswerTo(const Json& id) {
  Json m = Json::object();
  // The id is sent back as the JSON value that came in, so a number stays a number and the program
  // can match the reply to its request.
  m["id"] = id;
  return m;
}

}  // namespace

base::Error joinedError(const base::Sentinel& kind, const std::exception_ptr& cause) {
  // The cause is kept inside the new error as well as in its text, so callers can test for the
  // kind and still reach what went wrong.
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
  // The extra "s" keeps a string id apart from a number that looks the same: 7 becomes "q7" and
  // "7" becomes "qs7". The result is the key into asks, so request() and resolved() must both
  // build it here.
  if (id.is_string()) return "qs" + id.get<std::string>();
  return "q" + Encode(id);
}

namespace {

// The params of a request the program settled itself.
struct ResolvedLine {
  // Kept as raw JSON because the id may be a string or a number, and requestID needs to know
  // which.
  Json RequestID;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"requestId", &ResolvedLine::RequestID, rpcjson::kTree}};
};

// The item a request is about: what its owning turn recorded, else the last buffered notice of
// the same thread and turn that carries it; null when neither has it. REQUIRES mu.
Json RequestItem(const AppServerRun& run, const ApprovalParams& p) {
  if (p.ItemID.empty()) return nullptr;
  if (std::shared_ptr<RootTurn> owner = run.ownerLocked(p.ThreadID, p.TurnID)) {
    auto it = owner->items.find(ItemKey{p.ThreadID, p.TurnID, p.ItemID});
    if (it != owner->items.end()) return it->second;
  }
  // Starts as null and is overwritten by each match without leaving the loop, so the latest notice
  // wins and no match leaves null.
  Json item;
  for (const BufferedNotice& b : run.buffered) {
    if (b.event.ThreadID == p.ThreadID && b.event.TurnID == p.TurnID &&
        rpcjson::ReadTreeRecord<ItemLine>(b.event.Item).value_or(ItemLine{}).ID == p.ItemID) {
      item = b.event.Item;
    }
  }
  return item;
}

// Fills the detail of a command or file-change approval. REQUIRES mu.
void ApprovalDetail(const AppServerRun& run, std::string_view method, RequestDetail& d,
                    const ApprovalParams& p) {
  // A missing or unreadable item becomes an empty ItemLine, so the detail is then made from the
  // request's params alone.
  const ItemLine item = rpcjson::ReadTreeRecord<ItemLine>(RequestItem(run, p)).value_or(ItemLine{});
  if (method == kFileApproval) {
    d.Tool = "fileChange";
    // Replaces the blockedPath that request() copied from the params; without a grantRoot that
    // earlier value stays.
    if (!p.GrantRoot.empty()) d.BlockedPath = p.GrantRoot;
    std::string diffs;
    for (const FileChange& c : item.Changes) {
      // A path is listed even when its change has no diff. Changes with the diffs "a", "" and "b"
      // give three paths and the text "a", a line break, "b".
      if (!c.Path.empty()) d.Paths.push_back(c.Path);
      if (c.Diff.empty()) continue;
      if (!diffs.empty()) diffs += "\n";
      diffs += c.Diff;
    }
    d.Diff = std::move(diffs);
    return;
  }
  d.Tool = "commandExecution";
  // What the request says itself goes before what the item recorded, for the command, the folder
  // and the actions alike, each decided on its own.
  d.Command = displayCommand(!p.Command.empty() ? p.Command : item.Command);
  d.Dir = !p.Cwd.empty() ? p.Cwd : item.Cwd;
  d.Actions = ActionTypes(p.Actions ? p.Actions : item.Actions);
  // The network context is tested first, so it also wins when a kind is given. The kind "command"
  // keeps the default tool name, while another kind becomes the tool name and picks the wording in
  // ApprovalText.
  if (p.Net) {
    d.Tool = "networkAccess";
  } else if (!p.Kind.empty() && p.Kind != "command") {
    d.Tool = p.Kind;
  }
}

std::string ApprovalText(const RequestDetail& d, const ApprovalParams& p) {
  // Reads the tool name that ApprovalDetail chose, so it has to run after it. A tool without a
  // wording of its own, say "x" with the command "ls", gives "Approve x: ls".
  if (d.Tool == "fileChange") return "Change files";
  if (p.Net) return "Access network: " + p.Net->Protocol + "://" + p.Net->Host;
  if (d.Tool == "writeStdin") return "Send terminal input: " + d.Command;
  if (d.Tool == "commandExecution") return "Run: " + d.Command;
  return "Approve " + d.Tool + ": " + d.Command;
}

}  // namespace

void AppServerRun::request(const base::Context& c, const Json& id, const std::string& method,
                           const Json& params) {
  // A first look without the lock, to avoid work for a run that is over. It is repeated under mu
  // below, because either condition can change in between.
  if (deliveryUncertain.load() || q->Closed()) return;
  std::optional<ApprovalParams> p = rpcjson::ReadTreeRecord<ApprovalParams>(params);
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
    // A held request has room for one question id, and the answer is written under that id. A
    // group of two, an empty one or a missing list is therefore refused as a whole.
    if (!p->Questions || p->Questions->size() != 1) {
      refuse(c, "quav answers one question at a time; this question group was declined", id);
      return;
    }
    const AskedQuestion& asked = p->Questions->front();
    text = asked.Question;
    // Drops the three permission words; with no options in the question the list stays empty.
    choices.clear();
    if (asked.Options) {
      for (const OptionLine& o : *asked.Options) choices.push_back(o.Label);
    }
    question = asked.ID;
    kind = "question";
  } else if (method == kElicitation && p->MetaOf && p->MetaOf->Kind == "mcp_tool_call") {
    // An elicitation about a tool call is a yes-or-no matter and is held like an approval, while
    // the others are forms, declined in the next branch.
    text = p->Server + ": " + p->Message;
    detail.Tool = p->Server;
    choices = {"allow", "deny"};
  } else if (method == kElicitation) {
    Json m = AnswerTo(id);
    m["result"] = Json{{"action", "decline"}};
    // A failed reply has been dealt with inside replyAutomatic, so nothing more is announced. That
    // method takes mu itself, which is why the branches that answer at once finish before the lock
    // further down.
    if (!replyAutomatic(c, m)) return;
    // This request was never held, so the closing observation is the only one about it and also
    // has to carry the kind, the text and the detail that KindHeld would have shown.
    Observation o = requestClosed("", requestID(id), ResolutionCancelled, "unsupported_form");
    o.RequestKind = "form";
    o.ClosedPrompt = true;
    o.Text = p->Message;
    RequestDetail form;
    form.Tool = p->Server;
    o.Detail = std::move(form);
    {
      std::lock_guard lock(mu);
      // A turn is named for the main thread only; a form from another thread is reported with an
      // empty turn.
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
    // The reply is an ordinary result with an empty set of permissions, which grants nothing, and
    // not an error.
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

  // One lock covers the item lookup, the entry in asks and KindHeld. Respond and resolved() take
  // the same lock, so neither can close the request before it has been announced.
  std::lock_guard lock(mu);
  if (deliveryUncertain.load() || q->Closed()) return;
  if (approval) {
    ApprovalDetail(*this, method, detail, *p);
    text = ApprovalText(detail, *p);
  }
  // Added for whichever kind is held: the command "ls" with the reason "list files" reads "Run: ls
  // (list files)".
  if (!p->Reason.empty()) text += " (" + p->Reason + ")";
  const bool main = p->ThreadID == thread;
  if (!main) detail.Subagent = p->ThreadID;
  std::shared_ptr<RootTurn> owner = ownerLocked(p->ThreadID, p->TurnID);
  const std::string request_id = requestID(id);
  Pending pending;
  pending.id = id;
  pending.method = method;
  pending.question = question;
  // The owner is recorded for another thread's request too, although KindHeld below names a turn
  // just for the main thread. The observation that later closes the request uses this value.
  pending.turn = owner ? owner->id : "";
  // The thread and the program's own turn id are kept so that the owner can be looked up again
  // when the request closes, in case none was known yet.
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
  // The warning follows a reply that was written; after a failed one, replyAutomatic has already
  // reported what there is to report.
  if (!replyAutomatic(c, m)) return;
  Observation o;
  o.Kind = KindWarning;
  o.Text = text;
  emit(std::move(o));
}

bool AppServerRun::replyAutomatic(const base::Context& c, const Json& message) {
  // Must be called without mu held. The lock stays through the write, so an automatic reply does
  // not interleave with a person's answer.
  std::lock_guard lock(mu);
  try {
    write(c.WithTimeout(wait), message);
    return true;
  } catch (const std::exception& e) {
    // A reply that surely did not go out is reported as a runtime failure and the held requests
    // stay open. In the other case the state of the connection is unknown, and they are closed if
    // deliveryUncertain is set.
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
    // answerAsync is called without the lock. The iterator must not be used after this point, as
    // asks may change once mu is free.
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
  // REQUIRES mu. With interrupted set, a question gets an error reply, but an approval is still
  // answered through choice, so the caller has to pass one of the three words even then.
  auto it = asks.find(request_id);
  // An answer to a request that was already answered, settled or lost ends here too, since its
  // entry has been removed from asks.
  if (q->Closed() || it == asks.end() || deliveryUncertain.load() ||
      it->second.method == kAsyncMethod) {
    throw base::Error(ErrNoOpenRequest);
  }
  // A copy, because both the erase below and the closing of uncertain requests destroy the entry
  // while its fields are still needed.
  const Pending p = it->second;
  Json m = AnswerTo(p.id);
  // A question has no word for cancel, unlike an approval, so an interrupted one is answered with
  // an error.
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
    // The entry is still in asks, so the same request can be answered again after a delivery that
    // surely failed.
    if (NotDelivered(e)) throw;
    // Saved first so that the original failure can travel inside the ErrAnswerUncertain thrown
    // below. The caller learns that the answer may or may not have arrived and that repeating it
    // is not offered.
    std::exception_ptr cause = std::current_exception();
    closeUncertainRequestsLocked();
    throw joinedError(ErrAnswerUncertain, cause);
  }
  // Removed after the write has succeeded, not before, so that a failed delivery does not lose the
  // request. With the entry gone, a later notice from the program about the same id finds nothing
  // and no second closing is sent.
  asks.erase(request_id);
  Observation o;
  o.Kind = KindResolved;
  o.TurnID = p.turn;
  // The request may have come in before its turn was known here, so the owner is looked up once
  // more. If there is still none, the turn stays empty.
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
  // REQUIRES mu. The flag is tested here so that callers can call this after a failure of unclear
  // outcome without checking it; while it is unset the requests stay open.
  if (!deliveryUncertain.load() || asks.empty()) return;
  // The observations are gathered while the entries still exist, then the map is cleared and they
  // go out together, one for each open request.
  std::vector<Observation> closed;
  for (const auto& [id, p] : asks) {
    closed.push_back(requestClosed(p.turn, id, ResolutionCancelled, "delivery_uncertain"));
  }
  asks.clear();
  emit(std::move(closed));
}

void AppServerRun::resolved(const Json& params) {
  std::optional<ResolvedLine> l = rpcjson::ReadTreeRecord<ResolvedLine>(params);
  if (!l || l->RequestID.is_null()) return;
  const std::string id = requestID(l->RequestID);
  std::lock_guard lock(mu);
  auto it = asks.find(id);
  // Not an error: the request was answered by the person, declined automatically or closed
  // earlier, and its end has been told already.
  if (it == asks.end()) return;
  const Pending p = std::move(it->second);
  asks.erase(it);
  Observation o = requestClosed(p.turn, id, ResolutionExpired, "server_resolved");
  std::shared_ptr<RootTurn> owner = ownerLocked(p.thread, p.native);
  // Being settled by the program normally counts as expired. When the owning turn was being
  // stopped or had ended, that is the reason the request went away, so it is reported as cancelled
  // instead. A request without a known owner stays expired.
  if (owner && (owner->stop || owner->ended)) {
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "interrupted";
  }
  emit(std::move(o));
}

}  // namespace quav::session::harness::codex
