// Turns: the person's messages, slash commands, host events and compactions sent as user
// messages, the opening of their turns, joined lines and interrupts.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/claude/run.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

// The newest marks a run keeps.
constexpr size_t kMarks = 20;
// The most "interrupt" requests one interrupt sends while the program still lists queued input.
constexpr int kInterrupts = 5;

// The user message frame of a content (a JSON text).
std::string UserFrame(const std::string& uuid, std::string_view content_json) {
  std::string f = R"({"type":"user","message":{"role":"user","content":)";
  f += content_json;
  f += R"(},"uuid":)";
  base::json::AppendString(f, uuid, false);
  f += '}';
  return f;
}

// An error that matches ErrAnswerUncertain does not count, even if it also matches
// ErrAnswerNotDelivered. The callers keep the run alive on true, so doubt has to come out as
// false.
bool NotDelivered(const std::exception& e) {
  return base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
}

// An "interrupt" response; what it still holds queued is taken as its text, which the tree
// writes compactly: "[]" for an empty list.
struct InterruptLine {
  std::string Queued;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"still_queued", &InterruptLine::Queued, base::record_json::kRaw}};
};

// Whether an "interrupt" response says the program still holds queued input.
bool StillQueued(const std::string& raw) {
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw. A
  // response that cannot be read falls back to an empty Queued and so counts as nothing queued.
  const nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  const std::string queued = ReadObject<InterruptLine>(j).value_or(InterruptLine{}).Queued;
  // `["u-9"]` gives true; `[]`, `null` and a missing member give false, which ends the loop in
  // Interrupt.
  return queued.starts_with('[') && queued != "[]";
}

}  // namespace

// A message becomes a JSON list with one text block for each entry of Blocks, so "hi" gives
// [{"type":"text","text":"hi"}]. Other kinds become one JSON string from the first entry, or "" if
// there is none.
std::string content(const Input& in) {
  std::vector<std::string> texts = Blocks(in);
  std::string out;
  if (in.Kind != InputMessage) {
    base::json::AppendString(out, texts.empty() ? std::string() : texts.front(), false);
    return out;
  }
  out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"type":"text","text":)";
    base::json::AppendString(out, texts[i], false);
    out += '}';
  }
  out += ']';
  return out;
}

// Takes the first word and strips at most one leading slash: "  /review\tnow" gives "review",
// "//double" gives "/double", "/" gives "". A word without a slash is returned as it is.
std::string commandName(std::string_view text) {
  std::string_view rest = base::TrimUnicodeSpace(text);
  size_t end = 0;
  while (end < rest.size()) {
    base::Rune r = base::DecodeRune(rest.substr(end));
    if (base::IsUnicodeSpace(r.value)) break;
    end += r.size;
  }
  std::string_view word = rest.substr(0, end);
  if (!word.empty() && word.front() == '/') word.remove_prefix(1);
  return std::string(word);
}

// A command that controlCommand knows goes to runControl and is not sent through start. The rest
// is sent as a user message whose TurnState already tells whether it is a compaction.
void ClaudeRun::Submit(const base::Context& c, const Input& in) {
  switch (in.Kind) {
    case InputMessage:
      start(c, content(in), SourcePerson, in.Memory, TurnState{});
      return;
    case InputCommand: {
      const std::string name = commandName(in.Text);
      if (std::optional<CommandFunc> fn = controlCommand(in.Text)) {
        runControl(c, name, std::move(*fn));
        return;
      }
      TurnState t;
      t.command = name;
      t.compact = name == "compact";
      start(c, content(in), SourcePerson, std::nullopt, std::move(t));
      return;
    }
    case InputHost:
      start(c, content(in), SourceHost, std::nullopt, TurnState{});
      return;
  }
  // Reached by a kind outside the three cases, before a turn number is used.
  throw base::Error(ErrCannot);
}

void ClaudeRun::Compact(const base::Context& c, const std::string& instructions) {
  // The inner trim cleans the instructions, the outer one drops the space left after "/compact"
  // when they are empty: "" gives "/compact", "  keep the tests \n" gives "/compact keep the
  // tests".
  const std::string text(
      base::TrimUnicodeSpace("/compact " + std::string(base::TrimUnicodeSpace(instructions))));
  std::string json;
  base::json::AppendString(json, text, false);
  TurnState t;
  t.command = "compact";
  t.compact = true;
  start(c, json, SourceHost, std::nullopt, std::move(t));
}

// Sends the message and leaves it as pending; the turn opens later, in openLocked. The lock is
// held across the send, so commandLifecycle cannot handle a "started" for this uuid before pending
// is stored.
void ClaudeRun::start(const base::Context& c, const std::string& content_json, TurnSource source,
                      std::optional<harness::Memory> memory, TurnState t) {
  std::lock_guard lock(mu);
  if (endedLocked() || !ready || tuning || !turn.empty() || pending) {
    throw base::Error(ErrNotAtPrompt);
  }
  // Taken before the send and not given back: if t1 cannot be delivered or is cancelled, the next
  // message is t2.
  ++turns;
  PendingTurn p;
  p.uuid = NewUUID();
  p.turn = fmt::format("t{}", turns);
  p.said = said(content_json, source, t);
  p.words = words(content_json, source, t);
  // Moved last, since said and words above still read t.
  p.t = std::move(t);
  p.source = source;
  p.memory = std::move(memory);
  try {
    send(c, UserFrame(p.uuid, content_json));
  } catch (const std::exception& e) {
    // A line known not to have arrived leaves the run usable, and a run being cancelled is not
    // failed a second time here. In each case the caller gets the exception and pending stays
    // unset.
    if (!NotDelivered(e) && !cancel.stop_requested()) {
      // The program may have read half a line: nothing it says from now on can be trusted.
      failLocked("claude: turn delivery is uncertain", "delivery_uncertain", ResolutionCancelled);
    }
    throw;
  }
  // Copied out because the next line moves p away.
  const std::string w = p.words;
  pending = std::move(p);
  nameLocked(w);
}

// Matches reports to lines by uuid, against the pending turn and the joined line. A report for an
// unknown uuid changes nothing but the lifecycle flag.
void ClaudeRun::commandLifecycle(const Event& e) {
  std::lock_guard lock(mu);
  if (stopped) return;
  // Set by any state, "queued" included; Join refuses until it is set.
  lifecycle = true;
  const std::string& u = e.CommandUUID;
  if (e.State == "started") {
    // The joined line is tried first while a turn is open; otherwise the uuid may be that of the
    // pending turn.
    if (!turn.empty() && joinedLocked(u)) return;
    startedLocked(u);
    return;
  }
  if (e.State != "cancelled") return;
  // A pending turn already marked started is kept, as it opens when the open turn ends.
  if (pending && !u.empty() && pending->uuid == u && !pending->started) {
    // Copied before reset destroys the pending turn it belongs to.
    const std::string join = pending->join;
    pending.reset();
    if (!join.empty()) {
      Observation o;
      o.Kind = KindJoinDropped;
      o.Join = join;
      emitLocked(std::move(o));
    }
    readyLocked();
  }
  if (!joining.empty() && joining == u) {
    joining.clear();
    Observation o;
    o.Kind = KindJoinDropped;
    o.Join = u;
    emitLocked(std::move(o));
  }
}

// The caller holds mu. False means that the uuid is empty or is not that of the pending turn.
bool ClaudeRun::startedLocked(const std::string& uuid) {
  if (!pending || uuid.empty() || pending->uuid != uuid) return false;
  if (!turn.empty()) {
    pending->started = true;  // opens as soon as the open turn ends
  } else {
    openLocked();
  }
  return true;
}

bool ClaudeRun::joinedLocked(const std::string& uuid) {
  if (joining.empty() || joining != uuid) return false;
  joining.clear();
  Observation o;
  o.Kind = KindJoined;
  o.TurnID = turn;
  o.Join = uuid;
  emitLocked(std::move(o));
  return true;
}

// Makes the pending turn the open one and does nothing if there is none. The caller holds mu.
void ClaudeRun::openLocked() {
  if (!pending) return;
  PendingTurn p = std::move(*pending);
  pending.reset();
  turn = p.turn;
  t = std::move(p.t);
  forgetTextsLocked();

  std::vector<Observation> batch;
  Observation o;
  o.Kind = KindTurnOpened;
  o.TurnID = turn;
  o.Source = p.source;
  o.Join = p.join;
  batch.push_back(std::move(o));
  if (!p.said.empty()) {
    marks.push_back(Mark{p.uuid, p.said});
    while (marks.size() > kMarks) marks.pop_front();
  }
  // Memory is reported here and not at the send, so a message cancelled before it opens reports no
  // injection. Both observations go out in one batch, the opening first.
  if (p.memory) {
    Observation i;
    i.Kind = KindInjection;
    i.TurnID = turn;
    i.InjectionID = p.memory->InjectionID;
    i.Refs = p.memory->Refs;
    i.Hook = "submit";
    batch.push_back(std::move(i));
  }
  emitLocked(std::move(batch));
}

// Opens a turn that no pending message asked for. It draws on the same counter as start, so the
// numbers do not collide.
void ClaudeRun::ownLocked() {
  ++turns;
  turn = fmt::format("t{}", turns);
  t = TurnState{};
  forgetTextsLocked();
  Observation o;
  o.Kind = KindTurnOpened;
  o.TurnID = turn;
  o.Source = SourceAgent;
  emitLocked(std::move(o));
}

std::string ClaudeRun::Join(const base::Context& c, const Input& in) {
  if (in.Kind != InputMessage) throw base::Error(ErrCannot);
  const std::string body = content(in);
  std::lock_guard lock(mu);
  if (endedLocked() || !ready || tuning) throw base::Error(ErrNotAtPrompt);
  // The order of the checks decides the error: with nothing open or pending it is ErrNoTurn,
  // before any lifecycle report ErrCannot, and a turn that cannot take a line now gives
  // ErrNotAtPrompt.
  if (turn.empty() && !pending) throw base::Error(ErrNoTurn);
  if (!lifecycle) throw base::Error(ErrCannot);
  // One joined line at a time: joining holds a single uuid, and a second would overwrite the first
  // before its report came.
  if (pending || !joining.empty() || t.compact || t.control ||
      (!interrupting.empty() && interrupting == turn)) {
    throw base::Error(ErrNotAtPrompt);
  }
  std::string uuid = NewUUID();
  try {
    send(c, UserFrame(uuid, body));
  } catch (const std::exception& e) {
    if (!NotDelivered(e) && !cancel.stop_requested()) {
      failLocked("claude: a joined line's delivery is uncertain", "delivery_uncertain",
                 ResolutionCancelled);
    }
    throw;
  }
  joining = uuid;
  return uuid;
}

// Picks what to stop under the lock and acts after releasing it, since call waits for an answer
// and commandLifecycle needs mu meanwhile.
void ClaudeRun::Interrupt(const base::Context& c) {
  std::function<void()> stop_own;
  std::string target;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    if (t.control) {
      // Copied so that it can still be called after the unlock, even if t has been replaced.
      stop_own = t.control;
    } else {
      if (endedLocked()) throw base::Error(ErrNoTurn);
      target = !turn.empty() ? turn : pending ? pending->turn : std::string();
      if (target.empty()) {
        if (running.empty()) throw base::Error(ErrNoTurn);
        ids.assign(running.begin(), running.end());  // a set: already sorted
      } else {
        if (interrupting == target) return;  // already asked for
        // Set before the request goes out, so a second Interrupt returns at once and Join refuses
        // this turn.
        interrupting = target;
      }
    }
  }
  if (stop_own) {
    stop_own();  // the command's turn ends as interrupted
    return;
  }
  if (target.empty()) {
    stopTasks(c, ids);
    return;
  }
  try {
    for (int i = 0; i < kInterrupts; ++i) {
      if (!StillQueued(call(c, "interrupt"))) break;
    }
  } catch (const std::exception&) {
    std::lock_guard lock(mu);
    // Cleared so that the interrupt can be tried again, but not if another target was set during
    // the call.
    if (interrupting == target) interrupting.clear();
    throw;
  }
}

// An exception from call leaves the loop, so the tasks after the failing one are not asked to
// stop.
void ClaudeRun::stopTasks(const base::Context& c, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    std::string fields = R"({"task_id":)";
    base::json::AppendString(fields, id, false);
    fields += '}';
    call(c, "stop_task", fields);
  }
}

}  // namespace quav::session::harness::claude
