// Kimi's session updates: chunks of its reply text, tool calls and their progress, its Agent
// tool as sub-agents, context use, its mode and options, and the slash commands it offers.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/kimi/wire.h"
#include "app/module/session/harness/routines.h"
#include "base/record_json.h"

namespace quav::session::harness::kimi {
namespace {

namespace rj = base::record_json;

// Only the hint is read from a command's input; readUpdate hands it on as the command's
// ArgumentHint.
struct CommandInput {
  std::string Hint;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"hint", &CommandInput::Hint, rj::kLenient}};
};

// One entry of availableCommands. Input stays optional, so a command without one keeps the default
// ArgumentHint.
struct OfferedCommand {
  std::string Name;
  std::string Description;
  std::optional<CommandInput> Input;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &OfferedCommand::Name, rj::kLenient},
                 rj::Member{"description", &OfferedCommand::Description, rj::kLenient},
                 rj::Member{"input", &OfferedCommand::Input, rj::kLenient}};
};

// What an update carries beyond what every ACP agent's update does: the current mode and the
// commands on offer.
struct UpdateExtras {
  std::string Mode;
  std::vector<OfferedCommand> Commands;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"currentModeId", &UpdateExtras::Mode, rj::kLenient},
                 rj::Member{"availableCommands", &UpdateExtras::Commands,
                            rpcjson::kObjects<OfferedCommand>, rj::kLenient}};
};

// What a delegation to a sub-agent reads of the Agent tool's arguments.
struct DelegationArgs {
  std::optional<std::string> Kind;
  std::optional<std::string> Label;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"subagent_type", &DelegationArgs::Kind, rj::kLenient},
                 rj::Member{"description", &DelegationArgs::Label, rj::kLenient}};
};

}  // namespace

// Wraps both the start and the end of a sub-agent for delegationLocked, so the two differ only in
// the Subagent they carry.
Observation subagentSeen(std::string turn, harness::Subagent s) {
  Observation o;
  o.Kind = KindSubagent;
  o.TurnID = std::move(turn);
  o.Subagent = std::move(s);
  return o;
}

// Reads the update in two passes: acpclient gives the fields shared by ACP agents, then the raw
// tree is read again for the mode and the commands. The session id comes back beside the update
// because the caller, not this function, drops updates meant for another session.
std::optional<std::pair<std::string, Update>> readUpdate(const Json& params) {
  std::optional<acpclient::SessionUpdate> su = acpclient::ReadSessionUpdate(params);
  if (!su) return std::nullopt;
  const acpclient::Update& a = su->update;
  Update u;
  u.kind = a.kind;
  u.content = a.content;
  u.callID = a.callID;
  u.title = a.title;
  u.status = a.status;
  u.rawInput = a.rawInput;
  u.used = a.used;
  u.size = a.size;
  u.options = a.options;
  // Extras that cannot be read count as an empty mode and no commands, so the rest of the update
  // still gets through.
  UpdateExtras extras = rpcjson::ReadTreeRecord<UpdateExtras>(a.raw).value_or(UpdateExtras{});
  u.mode = std::move(extras.Mode);
  for (OfferedCommand& e : extras.Commands) {
    harness::Command c;
    c.Name = std::move(e.Name);
    c.Description = std::move(e.Description);
    if (e.Input) c.ArgumentHint = std::move(e.Input->Hint);
    u.commands.push_back(std::move(c));
  }
  return std::make_pair(std::move(su->sessionID), std::move(u));
}

// Parses before taking the lock, so a malformed update never waits on mu or takes a place among
// the early messages. The parsed result is thrown away; updateLocked reads the params again under
// the lock.
void Krun::notice(const base::Context&, const Message& m) {
  if (m.method != "session/update") return;
  // A message chunk, the update that comes many in a row, is read without copying the update.
  if (!acpclient::ReadMessageChunk(m.params) && !readUpdate(m.params)) return;
  std::lock_guard lock(mu);
  if (session.empty()) {
    // Kept for the handshake to hand back once the session is open; a bounded number, since
    // Kimi has no reason to say much before that.
    if (!failed && early.size() < kEarlyMax) early.push_back(m);
    // Once the run has failed or the bound is reached, further messages are dropped and those
    // already kept stay in order.
    return;
  }
  updateLocked(m.params);
}

// Takes a row of chunks joined in c.text, where `ends` holds the offset at which each one stops:
// "Hello" with ends 3 and 5 is told as "Hel", then "lo". Returning false says that nothing was
// taken.
bool Krun::chunk(const base::Context&, const acpclient::MessageChunk& c,
                 std::span<const size_t> ends) {
  std::lock_guard lock(mu);
  // Before the session is open the whole messages are kept, as notice keeps them.
  if (session.empty()) return false;
  // Each chunk as it came: a command's result and a compaction's note are told by a chunk's own
  // text.
  size_t from = 0;
  // The ends must not fall: a smaller one would wrap the unsigned length. Two equal ends make an
  // empty chunk, which textLocked ignores.
  for (const size_t end : ends) {
    acpclient::MessageChunk one = c;
    one.text = c.text.substr(from, end - from);
    chunkLocked(one);
    from = end;
  }
  return true;
}

// The running turn may be null here; textLocked still wants the text then, since a compaction's
// note can come outside a turn.
void Krun::chunkLocked(const acpclient::MessageChunk& c) {
  if (c.sessionID == session) textLocked(runningLocked(), std::string(c.text));
}

// Applies one update with mu held. Text takes the short way through ReadMessageChunk; anything
// else is read in full, checked against the session and sorted by kind.
void Krun::updateLocked(const Json& params) {
  if (std::optional<acpclient::MessageChunk> c = acpclient::ReadMessageChunk(params)) {
    chunkLocked(*c);
    return;
  }
  std::optional<std::pair<std::string, Update>> read = readUpdate(params);
  if (!read || read->first != session) return;
  const Update& u = read->second;
  // May be null. Context, mode, options and commands are taken without a turn; tool calls are not.
  std::shared_ptr<Turn> t = runningLocked();
  if (u.kind == "usage_update") {
    // An update without a used count tells nothing to report. A missing size is reported as window
    // 0, and no running turn as an empty turn id.
    if (!u.used) return;
    Observation o;
    o.Kind = KindContext;
    o.TurnID = t ? t->id : std::string();
    o.Tokens = *u.used;
    o.Window = u.size.value_or(0);
    emit(std::move(o));
  } else if (u.kind == "agent_message_chunk") {
    // Reached for a message chunk that ReadMessageChunk did not take. Content that yields no text
    // ends at textLocked's first check.
    textLocked(t, acp::ContentText(u.content));
  } else if (u.kind == "current_mode_update") {
    // A mode already held is not reported again. While configuring is not zero a new mode or new
    // options are stored without a report.
    if (u.mode.empty() || u.mode == mode) return;
    mode = u.mode;
    if (configuring == 0) emit(settingsLocked());
  } else if (u.kind == "config_option_update") {
    if (u.options.empty()) return;
    options = u.options;
    if (configuring == 0) emit(settingsLocked());
  } else if (u.kind == "available_commands_update") {
    if (ready) {
      Observation o;
      o.Kind = KindCommands;
      o.Commands = u.commands;
      emit(std::move(o));
    } else {
      // Before the run is ready the latest list replaces any earlier one and waits here instead of
      // being emitted.
      commands = u.commands;
    }
  } else {
    if (!t) return;
    // Done for every remaining kind, even one that reports nothing itself, so that any such update
    // marks the turn as taken.
    takenLocked(*t);
    if (u.kind == "tool_call" || u.kind == "tool_call_update") toolUpdateLocked(t, u);
  }
}

// Routes text in a fixed order: a compaction's note first, which needs no turn, then a command's
// answer, then the turn's current message. Asking for a turn before compactionLocked would lose
// notes that come between turns.
void Krun::textLocked(const std::shared_ptr<Turn>& t, const std::string& text) {
  if (text.empty()) return;
  if (compactionLocked(t, text)) return;
  if (!t || t->ended) return;
  takenLocked(*t);
  // A local turn's text is a command result chunk by chunk. For another command turn only a chunk
  // that itself begins with the unknown-command text is one; other text becomes a message.
  if (t->local || (!t->command.empty() && text.starts_with("Unknown ACP command: /"))) {
    unawaitLocked(t);
    t->said = true;
    Observation o;
    o.Kind = KindCommandResult;
    o.TurnID = t->id;
    o.Command = t->command;
    o.Text = text;
    emit(std::move(o));
    return;
  }
  t->said = true;
  // A chunk on a message already shown costs its own length when the reader appends: the
  // update carries the chunk alone.
  const bool append = t->more && spec.Appending;
  // `more` means the last message is still open. It is set only after `append` was worked out, so
  // a message's first chunk goes out with Append false even to a reader that appends.
  if (!t->more) {
    t->msgs.emplace_back();
    t->more = true;
  }
  t->msgs.back() += text;
  const size_t index = t->msgs.size() - 1;
  // Without appending, each report carries the message's whole text so far: "Hello", then "Hello,
  // world".
  if (!append) {
    emit(messageLocked(*t, index, t->msgs.back(), false));
    return;
  }
  q->EmitAdded(t->id, messageID(*t, index), text, modelLocked(), [&](Observation& o) {
    fillMessageLocked(o, *t, index, text, false);
    o.Append = true;
  });
}

namespace {

// Any other status, an empty one included, leaves the call open.
bool Final(const std::string& status) { return status == "completed" || status == "failed"; }

Observation ToolObservation(const std::string& turn, const std::string& id, const Call& c,
                            const std::string& status, std::string output) {
  Observation o;
  o.Kind = KindTool;
  o.TurnID = turn;
  Tool tool;
  tool.ID = id;
  tool.Name = c.name;
  tool.Summary = c.summary;
  tool.Description = c.description;
  tool.Status = status;
  tool.Input = c.input;
  tool.Output = std::move(output);
  tool.Edits = c.edits;
  o.Tool = std::move(tool);
  return o;
}

}  // namespace

// Keeps one Call per id from its first update to its final one, filling in name and arguments as
// they arrive. Clearing `more` makes text after the call start a new message, so "Hello", a call
// and "Done" give two messages.
void Krun::toolUpdateLocked(const std::shared_ptr<Turn>& t, const Update& u) {
  if (!t || t->ended || u.callID.empty()) return;
  const std::string& id = u.callID;
  t->said = true;
  t->more = false;
  std::shared_ptr<Call> c;
  bool known = false;
  // The shared pointer keeps the call alive after its entry in calls is erased below. An update
  // for an unknown id opens a call whatever its kind.
  if (auto it = calls.find(id); it != calls.end()) {
    c = it->second;
    known = true;
  } else {
    c = std::make_shared<Call>();
    c->name = u.title;
    calls[id] = c;
    t->running.push_back(id);
  }
  // A name once set stays, so a later title such as "Launching explore agent" does not rename an
  // Agent call.
  if (c->name.empty()) c->name = u.title;
  c->plan = c->name == "ExitPlanMode";
  const bool final = Final(u.status);
  bool whole = false;
  // An object in rawInput settles the arguments for good: c->whole stops later content from being
  // read as arguments. The local `whole` tells only whether this very update brought them. A final
  // update's content is output, so it is not parsed as arguments either.
  if (u.rawInput.is_object()) {
    c->args = u.rawInput;
    c->whole = true;
    whole = true;
  } else if (!c->whole && !final) {
    Json args = argsOf(acp::ContentsText(u.content));
    if (!args.is_null()) c->args = std::move(args);
  }
  Described d = describe(c->name, c->args);
  c->summary = std::move(d.summary);
  c->description = std::move(d.description);
  c->input = std::move(d.input);
  c->edits = edits(c->name, c->args, spec.WorkingDir);

  if (c->name == "Agent") {
    delegationLocked(t, id, *c, whole, u);
    return;
  }
  if (final) {
    std::string out = acp::ContentsText(u.content);
    // The output is passed on only for a call that has input text to show.
    std::string tail = c->input.empty() ? std::string() : ToolOutputTail(out);
    std::erase(t->running, id);
    if (c->plan && u.status == "completed" && out.starts_with("Exited plan mode")) {
      mode = kimiMode("ask")->id;
      emit(settingsLocked());
    }
    // The call leaves both running and calls before anything about its end is told, quiet tools
    // and background tasks included.
    calls.erase(id);
    if (u.status == "completed" && !quietTool(c->name)) {
      std::string task = backgroundTask(out);
      if (!task.empty()) {
        backgroundCallLocked(t, id, c, task);
        return;
      }
    }
    if (quietTool(c->name)) return;
    emit(ToolObservation(t->id, id, *c, u.status, std::move(tail)));
    return;
  }
  // A running call is reported when first seen and again only when an update brings its raw input;
  // mere progress stays silent.
  if ((known && !whole) || quietTool(c->name)) return;
  emit(ToolObservation(t->id, id, *c, "running", ""));
}

// Reports a sub-agent at most twice: running once its raw input is there, and its end at a final
// status. The entry in subagents links the two and keeps repeated input from reporting a second
// start.
void Krun::delegationLocked(const std::shared_ptr<Turn>& t, const std::string& id, Call& c,
                            bool whole, const Update& u) {
  if (!subagents.contains(id) && whole) {
    const DelegationArgs a =
        rpcjson::ReadTreeRecord<DelegationArgs>(c.args).value_or(DelegationArgs{});
    std::string kind = a.Kind.value_or("");
    // "Launching explore agent" leaves "explore agent", where " agent" is found at 7, giving
    // "explore". Without " agent" the whole rest is the kind.
    if (kind.empty() && u.title.starts_with("Launching ")) {
      std::string rest = u.title.substr(std::string_view("Launching ").size());
      size_t at = rest.find(" agent");
      kind = at == std::string::npos ? rest : rest.substr(0, at);
    }
    std::string label = a.Label.value_or("");
    subagents[id] = t->id;
    harness::Subagent sub;
    sub.ID = id;
    sub.Label = std::move(label);
    sub.Status = "running";
    sub.Kind = std::move(kind);
    emit(subagentSeen(t->id, std::move(sub)));
  }
  if (!Final(u.status)) return;
  std::erase(t->running, id);
  const std::string out = acp::ContentsText(u.content);
  calls.erase(id);  // the caller holds the call on, so `c` outlives its entry
  // The leading newline makes the match start a line. Returning here leaves the id in subagents,
  // so the sub-agent still counts as running after its call is gone.
  if (u.status == "completed" && out.find("\nstatus: running") != std::string::npos) {
    // The sub-agent goes on in the background; Kimi's log tells its end.
    return;
  }
  // Failed is the fallback: a completed call whose output names no known status ends as failed
  // too.
  std::string status = "failed";
  if (u.status == "completed" && out.find("\nstatus: completed") != std::string::npos) {
    status = "completed";
  } else if (out.find("\nstatus: cancelled") != std::string::npos ||
             out.find("\nstatus: stopped") != std::string::npos) {
    status = "stopped";
  }
  // An end is told only for a sub-agent whose start was told; erase returns 0 for the others.
  if (subagents.erase(id) > 0) {
    harness::Subagent sub;
    sub.ID = id;
    sub.Status = std::move(status);
    emit(subagentSeen(t->id, std::move(sub)));
  }
}

}  // namespace quav::session::harness::kimi
