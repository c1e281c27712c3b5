// Turns: the person's input becomes a "session/prompt"; dsh's session updates become message
// text, tool calls, context use and settings; the prompt's reply, or the end of dsh's output,
// closes the turn with one batch that ends in KindReady.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "app/module/session/harness/routines.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::session::harness::dsh {
namespace {

namespace rj = base::record_json;

// What a tool call's description is made of, of its raw input.
struct DescribedInput {
  std::optional<std::string> Description;
  std::string Command;
  std::string FilePath;
  std::string Path;
  std::string Pattern;
  std::string URL;
  std::string Query;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"description", &DescribedInput::Description, rj::kLenient},
                 rj::Member{"command", &DescribedInput::Command, rj::kLenient},
                 rj::Member{"file_path", &DescribedInput::FilePath, rj::kLenient},
                 rj::Member{"path", &DescribedInput::Path, rj::kLenient},
                 rj::Member{"pattern", &DescribedInput::Pattern, rj::kLenient},
                 rj::Member{"url", &DescribedInput::URL, rj::kLenient},
                 rj::Member{"query", &DescribedInput::Query, rj::kLenient}};
};

// dsh's status of a tool call as the run reports it, and whether the call ends with it.
struct CallStatus {
  std::string status;
  bool ends = false;
};

// An unknown or missing status counts as running only when the call is being announced. On a later
// update it gives an empty status, so "odd" on a "tool_call_update" yields {"", false} and the
// call stays among those that run.
CallStatus StatusOf(const std::string& status, bool announced) {
  if (status == "pending" || status == "in_progress") return {"running", false};
  if (status == "completed") return {"completed", true};
  if (status == "failed") return {"failed", true};
  return {announced ? "running" : "", false};
}

// The text without a leading prefix, when it has it.
std::string_view Without(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

Observation Failed(std::string error, EndReason end) {
  Observation o;
  o.Kind = KindTurnFailed;
  o.Error = std::move(error);
  o.End = end;
  return o;
}

}  // namespace

// Input that cannot be read as a record is treated as an empty one and gives an empty result. A
// command wins over the other members and alone fills `input`, which toolLocked later uses to
// decide whether output is reported.
Described describe(const Json& raw) {
  Described d;
  const DescribedInput in = rpcjson::ReadTreeRecord<DescribedInput>(raw).value_or(DescribedInput{});
  if (in.Description) d.description = *in.Description;
  if (!in.Command.empty()) {
    d.summary = acp::FirstLine(in.Command);
    d.input = ToolInput(in.Command);
    return d;
  }
  for (const std::string* member : {&in.FilePath, &in.Path, &in.Pattern, &in.URL, &in.Query}) {
    const std::string& v = *member;
    if (!v.empty()) {
      d.summary = acp::FirstLine(v);
      break;
    }
  }
  return d;
}

// Opens the turn under the lock, then sends the prompt without it. KindTurnOpened therefore comes
// before anything dsh's answer causes. When the request throws, the turn is closed with the usual
// batch and the exception goes on to the caller, who sees both.
void DshRun::Submit(const base::Context& ctx, const Input& in) {
  std::vector<std::string> texts;
  std::optional<harness::Memory> memory;
  switch (in.Kind) {
    case InputMessage:
      texts = Blocks(in);
      if (in.Memory) {
        harness::Memory kept;
        kept.InjectionID = in.Memory->InjectionID;
        kept.Refs = in.Memory->Refs;
        memory = std::move(kept);
      }
      break;
    case InputHost:
      texts = Blocks(in);
      break;
    default:
      texts = {in.Text};
      break;
  }
  Json prompt = acpclient::PromptBlocks(texts);

  auto turn = std::make_shared<Turn>();
  std::string of_session;
  {
    std::lock_guard lock(mu);
    // The check and the setting of `active` share one lock, so of two concurrent calls only one
    // opens a turn. A refused call has not yet touched `turns`, so it uses up no turn number.
    if (q->Closed() || uncertain.load() || session.empty() || active || tuning) {
      throw base::Error(ErrNotAtPrompt);
    }
    turn->id = "t" + std::to_string(++turns);
    turn->memory = std::move(memory);
    active = turn;
    of_session = session;
    Observation o;
    o.Kind = KindTurnOpened;
    o.TurnID = turn->id;
    o.Source = in.Kind == InputHost ? SourceHost : SourcePerson;
    emit(std::move(o));
  }
  try {
    // No limit: the reply comes when dsh ends the turn.
    request(ctx, "session/prompt", Json{{"prompt", std::move(prompt)}, {"sessionId", of_session}},
            turn);
  } catch (const std::exception& e) {
    std::lock_guard lock(mu);
    // The memory goes without a KindInjection. If the end of dsh's output has already closed the
    // turn, finishLocked does nothing.
    turn->memory.reset();
    finishLocked(turn, Failed(std::string("dsh: ") + e.what(), EndOther));
    throw;
  }
}

// Context use and settings are taken between turns too; tool calls and the rest need a turn that
// has not ended. A chunk arriving here is passed on as a run of one, whose only end is its length.
void DshRun::notice(const base::Context&, const acpclient::Message& m) {
  if (m.method != "session/update") return;
  if (std::optional<acpclient::MessageChunk> c = acpclient::ReadMessageChunk(m.params)) {
    const size_t end = c->text.size();
    std::lock_guard lock(mu);
    chunkLocked(*c, std::span<const size_t>(&end, 1));
    return;
  }
  std::optional<acpclient::SessionUpdate> su = acpclient::ReadSessionUpdate(m.params);
  if (!su) return;
  const acpclient::Update& u = su->update;
  std::lock_guard lock(mu);
  if (session.empty() || su->sessionID != session) return;
  const bool live = active && !active->ended;
  if (u.kind == "usage_update") {
    if (!u.used) return;
    Observation o;
    o.Kind = KindContext;
    if (live) o.TurnID = active->id;
    o.Tokens = *u.used;
    o.Window = u.size.value_or(0);
    emit(std::move(o));
    return;
  }
  if (u.kind == "config_option_update") {
    if (u.options.empty()) return;
    options = u.options;
    emit(settingsLocked());
    return;
  }
  if (!live) return;
  // An update of a live turn that gets this far, even of a kind not handled here, counts as the
  // prompt having been taken.
  takenLocked(*active);
  if (u.kind == "tool_call" || u.kind == "tool_call_update") toolLocked(*active, u);
}

// Takes one or more chunks of a message joined in c.text; `ends` holds the offset where each
// stops. "ab" and "cd" come as "abcd" with ends 2 and 4.
bool DshRun::chunk(const base::Context&, const acpclient::MessageChunk& c,
                   std::span<const size_t> ends) {
  std::lock_guard lock(mu);
  chunkLocked(c, ends);
  return true;
}

// The memory report goes first, so it precedes the message text, and is made even when the text is
// empty.
void DshRun::chunkLocked(const acpclient::MessageChunk& c, std::span<const size_t> ends) {
  if (session.empty() || c.sessionID != session || !active || active->ended) return;
  takenLocked(*active);
  messageLocked(*active, c.messageID, c.text, ends);
}

void DshRun::messageLocked(Turn& turn, std::string_view id, std::string_view text,
                           std::span<const size_t> ends) {
  if (text.empty()) return;
  // A chunk without an id goes on the message opened last, which need not be the one last written
  // to. The first of a turn opens "m0".
  if (id.empty()) id = turn.order.empty() ? std::string_view("m0") : turn.order.back();
  // While the id stays the same, the found text and message id are reused. chunkedID keeps the id
  // as dsh gave it, even when the text is put on another message past the bound.
  if (turn.chunked == nullptr || id != turn.chunkedID) {
    turn.chunked = nullptr;
    turn.chunkedID = std::string(id);  // first: the id may be order's last, which a push moves
    std::string key = turn.chunkedID;
    auto known = turn.texts.find(key);
    if (known == turn.texts.end()) {
      // Past the bound, the text of a new message goes on the last one.
      if (turn.order.size() >= kMaxMessages) {
        key = turn.order.back();
      } else {
        turn.order.push_back(key);
      }
      known = turn.texts.try_emplace(key).first;
    }
    turn.chunkedMessage = turn.id + "/" + key;
    turn.chunked = &known->second;
  }
  std::string& whole = *turn.chunked;
  const size_t before = whole.size();
  if (before >= kMaxMessageBytes) return;
  // Each chunk goes on while the message is within its bound, as when they come one by one.
  size_t taken = 0;
  // The bound is tested before each chunk, not after, so a chunk is never cut: a message one byte
  // short of it still takes a chunk of five and ends four bytes over.
  for (const size_t end : ends) {
    if (before + taken >= kMaxMessageBytes) break;
    taken = end;
  }
  text = text.substr(0, taken);
  // Chunks on a message already shown cost their own length when the reader appends: the
  // update carries them alone.
  const bool append = before > 0 && spec.Appending;
  whole += text;
  const std::string& message = turn.chunkedMessage;
  const std::string& model = modelLocked();
  auto fill = [&](Observation& o) {
    o.Kind = KindMessage;
    o.TurnID = turn.id;
    o.MessageID = message;
    o.Append = append;
    if (append) {
      o.Text = text;
    } else {
      o.Text = whole;
    }
    o.Model = model;
  };
  if (append) {
    q->EmitAdded(turn.id, message, text, model, fill);
  } else {
    Observation o;
    fill(o);
    emit(std::move(o));
  }
}

// An id not seen before makes a new call, whether it comes as an announcement or as an update.
// Later updates may leave out title or input; what the kept call already has is then reported
// again.
void DshRun::toolLocked(Turn& turn, const acpclient::Update& u) {
  if (u.callID.empty()) return;
  auto it = calls.find(u.callID);
  Call scratch;
  Call* call = nullptr;
  if (it != calls.end()) {
    call = &it->second;
  } else {
    if (calls.size() >= kMaxCalls) {
      // Ended calls are forgotten first; they are not reported again.
      for (auto c = calls.begin(); c != calls.end();) {
        const bool runs =
            std::find(turn.running.begin(), turn.running.end(), c->first) != turn.running.end();
        c = runs ? std::next(c) : calls.erase(c);
      }
    }
    if (calls.size() < kMaxCalls) {
      call = &calls[u.callID];
      turn.running.push_back(u.callID);
    } else {
      // Such a call is not in `running`, so the closing batch does not report it stopped, and its
      // name does not carry over to its next update.
      call = &scratch;  // reported, not kept
    }
  }
  if (!u.title.empty()) call->name = u.title;
  if (u.rawInput.is_object()) {
    call->raw = u.rawInput;
    Described d = describe(u.rawInput);
    call->summary = std::move(d.summary);
    call->description = std::move(d.description);
    call->input = std::move(d.input);
  }
  const CallStatus st = StatusOf(u.status, u.kind == "tool_call");
  Tool tool;
  tool.ID = u.callID;
  tool.Name = call->name;
  tool.Summary = call->summary;
  tool.Description = call->description;
  tool.Status = st.status;
  tool.Input = call->input;
  if (st.ends) {
    // Only a call with a command has an input, so a file read ends without output.
    if (!call->input.empty()) tool.Output = ToolOutputTail(acp::ContentsText(u.content));
    std::erase(turn.running, u.callID);
  }
  Observation o;
  o.Kind = KindTool;
  o.TurnID = turn.id;
  o.Tool = std::move(tool);
  emit(std::move(o));
}

Observation DshRun::turnEnd(const Turn& turn, const acpclient::Reply& reply) const {
  if (reply.error()) {
    if (turn.stopping) return Failed("interrupted", EndStopped);
    std::string_view text = Without(reply.err, "Internal error: ");
    // Each prefix comes off once, in this order: "Internal error: turn failed: 429 rate limit"
    // becomes "429 rate limit", while "turn failed: Internal error: odd" keeps "Internal error:
    // odd".
    text = Without(text, "turn failed: ");
    return Failed("dsh: " + std::string(text), Classify(text));
  }
  const std::string stop = acpclient::ReadStopReason(reply.result);
  if (stop.empty() || stop == "end_turn") {
    Observation o;
    o.Kind = KindTurnEnded;
    o.End = EndCompleted;
    return o;
  }
  if (stop == "cancelled") return Failed("interrupted", EndStopped);
  if (stop == "refusal") return Failed("dsh: the model refused the request", EndRefused);
  if (stop == "max_tokens") {
    return Failed("dsh: the model's reply reached its token limit", EndOther);
  }
  if (stop == "max_turn_requests") {
    return Failed("dsh: the turn reached its limit of model requests", EndOther);
  }
  return Failed("dsh: the turn ended " + stop, EndOther);
}

void DshRun::promptReplyLocked(const std::shared_ptr<acpclient::TurnBase>& base,
                               const acpclient::Reply& reply) {
  auto turn = std::dynamic_pointer_cast<Turn>(base);
  if (!turn) return;
  finishLocked(turn, turnEnd(*turn, reply));
}

void DshRun::endedLocked() {
  if (active && !active->ended) finishLocked(active, Failed("dsh ended", EndOther));
}

// Clearing the memory makes this report at most one KindInjection per turn, so callers need not
// check.
void DshRun::takenLocked(Turn& turn) {
  if (!turn.memory) return;
  Observation o;
  o.Kind = KindInjection;
  o.TurnID = turn.id;
  o.InjectionID = turn.memory->InjectionID;
  o.Refs = turn.memory->Refs;
  o.Hook = "submit";
  turn.memory.reset();
  emit(std::move(o));
}

// The reply, a failed send and the end of dsh's output can each arrive here; `ended` lets the
// first one close the turn and turns the others into no-ops. The batch holds the calls still
// running, then the whole messages in the order they were opened, then `last`, then KindReady.
void DshRun::finishLocked(const std::shared_ptr<Turn>& turn, Observation last) {
  if (!turn || turn->ended) return;
  turn->ended = true;
  // A turn may end well without a single update; its memory is then reported here, ahead of the
  // batch. A failed turn drops it.
  if (last.Kind == KindTurnEnded) takenLocked(*turn);
  turn->memory.reset();

  std::vector<Observation> batch;
  for (const std::string& id : turn->running) {
    auto it = calls.find(id);
    if (it == calls.end()) continue;
    Tool tool;
    tool.ID = id;
    tool.Name = it->second.name;
    tool.Summary = it->second.summary;
    tool.Description = it->second.description;
    tool.Status = "stopped";
    tool.Input = it->second.input;
    Observation o;
    o.Kind = KindTool;
    o.TurnID = turn->id;
    o.Tool = std::move(tool);
    batch.push_back(std::move(o));
  }
  const std::string model = modelLocked();
  for (const std::string& key : turn->order) {
    Observation o;
    o.Kind = KindMessage;
    o.TurnID = turn->id;
    o.MessageID = turn->id + "/" + key;
    o.Text = turn->texts[key];
    // Append stays unset, so this text replaces what the reader has built up.
    o.Final = true;
    o.Model = model;
    batch.push_back(std::move(o));
  }
  last.TurnID = turn->id;
  batch.push_back(std::move(last));
  Observation ready;
  ready.Kind = KindReady;
  batch.push_back(std::move(ready));

  // The turn's asks and the calls go with it, so a call id used again in the next turn starts
  // without the old name or input.
  std::erase_if(asks, [&](const auto& a) { return a.second.turn == turn->id; });
  calls.clear();
  if (active == turn) active.reset();
  emit(std::move(batch));
  // An interrupt waits for the turn's end on `replied`.
  replied.notify_all();
}

}  // namespace quav::session::harness::dsh
