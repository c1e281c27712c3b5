// The program's notifications: sorted by method, tied to the host turn they belong to, and held
// back for a short while when they arrive before their turn or their thread is known. Also the
// binding of the program's turn ids to the host's turns and the confirmation of a turn start.
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/internal/workdir/workdir.h"
#include "base/log.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

// Bounds of the hold-back queue: its notices are younger than kHoldFor, at most kMaxHeld of
// them, their params together at most kMaxHeldBytes.
constexpr base::Duration kHoldFor = 10 * base::kSecond;
constexpr size_t kMaxHeld = 128;
constexpr size_t kMaxHeldBytes = 1048576;
// How many of the program's turn ids stay bound, so late notices of them are still recognised.
constexpr size_t kMaxBound = 128;

// The params of configWarning.
struct WarningLine {
  std::string Summary;
  std::string Path;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"summary", &WarningLine::Summary, rj::kLenient},
                 rj::Member{"path", &WarningLine::Path, rj::kLenient}};
};

// The turn a turn start (or a compaction) is answered with.
struct StartedTurn {
  std::string ID;
  static constexpr auto kJsonMembers = std::tuple{rj::Member{"id", &StartedTurn::ID, rj::kLenient}};
};

struct StartReply {
  std::optional<StartedTurn> Turn;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"turn", &StartReply::Turn, rj::kLenient}};
};

std::string Trimmed(std::string_view s) {
  const char* blank = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blank);
  return std::string(s.substr(b, e - b + 1));
}

// Every first group of the pattern's matches in the text.
void Captures(const re2::RE2& pattern, std::string_view text, std::vector<std::string>* out) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= whole.size() &&
         pattern.Match(whole, pos, whole.size(), re2::RE2::UNANCHORED, groups, 2)) {
    out->push_back(Trimmed(std::string_view(groups[1].data(), groups[1].size())));
    size_t end = static_cast<size_t>(groups[0].data() - whole.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

void LogDropped(const char* why, const Message& m, const Event& e, size_t held) {
  // The notice's method and thread only: its params may hold the person's words.
  base::log::Default().Warn(
      "codex: a held-back notification was dropped",
      {{"reason", why}, {"method", m.Method}, {"thread", e.ThreadID}, {"held", held}});
}

bool IsTurnEnd(const BufferedNotice& b) { return b.message.Method == "turn/completed"; }

// Whether the run still waits to learn which of its turns the program's ids name: the thread is
// not open yet, the active turn is not bound, or a given-up start may still be confirmed. A
// turn's end held meanwhile outlives the hold-back, so that it ends its turn once that is known.
bool AwaitsTurn(const AppServerRun& run) {
  return run.thread.empty() || (run.active && run.active->native.empty()) ||
         run.unconfirmed.has_value();
}

}  // namespace

bool trustedConfigWarning(std::string_view summary, std::string_view path,
                          std::string_view workingDir) {
  const std::string dir = workdir::Of(workingDir);
  if (!path.empty() && workdir::Of(path) != dir) return false;
  if (summary.find("until the project is trusted") == std::string_view::npos) {
    return !path.empty();
  }
  static const re2::RE2 listed("(?m)^[ \\t]*[0-9]+\\.[ \\t]+(.+)$");
  static const re2::RE2 advice(
      "(?m)^[ \\t]*To load project-local config, hooks, and exec policies, add (.+) as a trusted "
      "project in .+$");
  std::vector<std::string> named;
  Captures(listed, summary, &named);
  Captures(advice, summary, &named);
  const std::string own = workdir::Of(dir + "/.codex");
  for (const std::string& folder : named) {
    std::string f = workdir::Of(folder);
    if (f != dir && f != own) return false;
  }
  return !named.empty();
}

void AppServerRun::notice(const Message& m) {
  const std::string& method = m.Method;
  if (method == "serverRequest/resolved") {
    resolved(m.Params);
    return;
  }
  if (method == "skills/changed") {
    work.Start([this](std::stop_token) { listCommands(true); });
    return;
  }
  if (method == "thread/goal/updated" || method == "thread/goal/cleared") {
    goalNotice(method, m.Params);
    return;
  }
  if (method == "configWarning") {
    std::optional<WarningLine> line = rpcjson::ReadRecord<WarningLine>(m.ParamsText);
    if (!line) return;
    std::string summary = std::move(line->Summary);
    std::string path = std::move(line->Path);
    if (summary.empty()) return;
    if (spec.Trusted && trustedConfigWarning(summary, path, spec.WorkingDir)) return;
    warn(path.empty() ? summary : summary + ": " + path);
    Observation o;
    o.Kind = KindWarning;
    o.Text = summary;
    o.Path = path;
    emit(std::move(o));
    return;
  }
  if (!EventMethod(method)) return;

  std::optional<Event> e =
      DeltaMethod(method) ? ReadDeltaParams(m.ParamsText) : ReadEventParams(m.ParamsText);
  if (!e || e->ThreadID.empty()) return;
  std::lock_guard lock(mu);
  replayBufferedLocked();
  identifyLocked(method, *e);
  replayBufferedLocked();
  // Notices of one thread keep their order: one behind a held notice of its thread waits too.
  bool behind = std::any_of(buffered.begin(), buffered.end(), [&](const BufferedNotice& b) {
    return b.event.ThreadID == e->ThreadID;
  });
  if (behind || !routeLocked(m, *e)) {
    BufferedNotice b;
    b.message = m;
    b.event = std::move(*e);
    b.at = clockRef().Steady();
    b.bytes = ParamsTree(m).dump(-1, ' ', false, Json::error_handler_t::replace).size();
    auto over = [&] {
      size_t total = b.bytes;
      for (const BufferedNotice& held : buffered) total += held.bytes;
      return buffered.size() >= kMaxHeld || total > kMaxHeldBytes;
    };
    if (method == "turn/completed") {
      // A turn's end is never lost to the bounds: older notices make room for it, and older
      // ends only when nothing else is left to give way.
      while (!buffered.empty() && over()) {
        auto gone = std::find_if(buffered.begin(), buffered.end(),
                                 [](const BufferedNotice& held) { return !IsTurnEnd(held); });
        if (gone == buffered.end()) gone = buffered.begin();
        LogDropped("room for a turn's end", gone->message, gone->event, buffered.size());
        buffered.erase(gone);
      }
      buffered.push_back(std::move(b));
    } else if (over()) {
      LogDropped("hold-back queue full", m, b.event, buffered.size());
    } else {
      buffered.push_back(std::move(b));
    }
  }
  replayBufferedLocked();
}

bool AppServerRun::streamed(bool output, std::string_view thread_id, std::string_view turn_id,
                            std::string_view item, std::string_view text) {
  std::lock_guard lock(mu);
  // What notice does for such a delta, less what does nothing: the replays (nothing held,
  // awaited or scheduled), its identification (a delta of the main thread names no turn) and
  // the hold-back (its turn is bound).
  if (thread_id.empty() || thread_id != thread || !buffered.empty() || unconfirmed || replayTimer ||
      turn_id.empty()) {
    return false;
  }
  auto it = roots.find(turn_id);
  if (it == roots.end()) return false;
  std::shared_ptr<RootTurn> turn = it->second;
  if (output) {
    toolOutputLocked(turn, item, text);
  } else {
    clearActivityLocked(turn);
    growLocked(turn, item, text, false);
  }
  replayBufferedLocked();
  return true;
}

void AppServerRun::identifyLocked(const std::string& method, const Event& e) {
  if (e.ThreadID != thread) {
    if (children.find(e.ThreadID) == children.end()) registerChildLocked(e);
    return;
  }
  if (method != "turn/started" || e.TurnID.empty() || roots.count(e.TurnID) > 0) return;
  std::shared_ptr<RootTurn> turn = active;
  if (!turn) turn = recoverStartLocked();
  // A turn the program begins by itself on the main thread pursues the goal.
  if (!turn) turn = openTurnLocked(SourceGoal);
  if (!turn->native.empty()) return;  // bound to another of the program's turns
  bindLocked(turn, e.TurnID);
}

bool AppServerRun::routeLocked(const Message& m, const Event& e) {
  const std::string& method = m.Method;
  if (e.ThreadID != thread) return routeChildLocked(method, e);
  std::shared_ptr<RootTurn> turn;
  if (auto it = roots.find(e.TurnID); !e.TurnID.empty() && it != roots.end()) turn = it->second;
  if (!turn && e.TurnID.empty() && (method == "thread/status/changed" || method == "error")) {
    turn = active;
  }
  if (!turn) {
    if (!active && !unconfirmed && method == "thread/tokenUsage/updated" && e.Last &&
        e.Last->Total > 0) {
      tokens = e.Last->Total;
    }
    // It may be the turn the host is still waiting to hear the program's id of.
    bool awaited = (active && active->native.empty()) || unconfirmed.has_value();
    return !awaited;
  }
  if (method == "item/started" || method == "item/completed") {
    clearActivityLocked(turn);
    itemLocked(turn, method == "item/completed", e);
  } else if (method == "item/agentMessage/delta") {
    clearActivityLocked(turn);
    growLocked(turn, e.ItemID, e.Delta, false);
  } else if (method == "item/commandExecution/outputDelta") {
    toolOutputLocked(turn, e.ItemID, e.Delta);
  } else if (method == "turn/completed") {
    if (turn == active) {
      Observation end = e.Turn ? turnEnd(e.Turn->Status, e.Turn->Error) : turnEnd("", std::nullopt);
      // Before the start's reply the end waits for it, so that its memory is reported first.
      if (turn->memory) {
        turn->completion = std::move(end);
      } else {
        finishTurnLocked(turn, std::move(end));
      }
    }
  } else if (method == "thread/tokenUsage/updated") {
    clearActivityLocked(turn);
    tokenUsageLocked(turn, e);
  } else if (method == "error" || method == "thread/status/changed") {
    if (turn == active && !turn->ended && !turn->stop) activityLocked(turn, method, e);
  }
  return true;
}

void AppServerRun::expireBufferedLocked(base::Instant now) {
  if (unconfirmed && !(now < unconfirmed->until)) unconfirmed.reset();
  dropHeldLocked(now, false);
}

void AppServerRun::dropHeldLocked(base::Instant now, bool ends) {
  const bool awaits = AwaitsTurn(*this);
  std::vector<BufferedNotice> kept;
  for (BufferedNotice& b : buffered) {
    if (now - b.at < kHoldFor || (IsTurnEnd(b) && (!ends || awaits))) {
      kept.push_back(std::move(b));
      continue;
    }
    LogDropped("held too long", b.message, b.event, buffered.size());
  }
  buffered = std::move(kept);
}

void AppServerRun::replayBufferedLocked() {
  // Nothing held, awaited or scheduled: nothing to replay, expire or schedule. Every notice
  // passes here, a streamed reply's many deltas among them.
  if (buffered.empty() && !unconfirmed && !replayTimer) return;
  const base::Instant now = clockRef().Steady();
  expireBufferedLocked(now);
  while (!buffered.empty()) {
    std::vector<BufferedNotice> pass = std::move(buffered);
    buffered.clear();
    for (const BufferedNotice& b : pass) identifyLocked(b.message.Method, b.event);
    std::set<std::string> waiting;  // threads with a notice held again in this pass
    std::vector<BufferedNotice> again;
    bool routed = false;
    for (BufferedNotice& b : pass) {
      if (waiting.count(b.event.ThreadID) == 0 && routeLocked(b.message, b.event)) {
        routed = true;
        continue;
      }
      waiting.insert(b.event.ThreadID);
      again.push_back(std::move(b));
    }
    // Held again, with their first arrival time, before anything held meanwhile.
    again.insert(again.end(), std::make_move_iterator(buffered.begin()),
                 std::make_move_iterator(buffered.end()));
    buffered = std::move(again);
    if (!routed) break;
  }
  // A turn's end past its hold-back had its chance to be routed: a binding is always followed
  // by a replay. Once no turn waits to be named, it can be placed no more.
  dropHeldLocked(now, true);
  scheduleReplayLocked();
}

void AppServerRun::scheduleReplayLocked() {
  const base::Instant now = clockRef().Steady();
  std::optional<base::Instant> due;
  if (!noticesDone && !q->Closed()) {
    if (unconfirmed) due = unconfirmed->until;
    const bool awaits = AwaitsTurn(*this);
    for (const BufferedNotice& b : buffered) {
      base::Instant at = base::Later(b.at, kHoldFor);
      // A turn's end kept past its hold-back waits for a binding or a reply, not for the clock.
      if (awaits && IsTurnEnd(b) && !(now < at)) continue;
      if (!due || at < *due) due = at;
    }
  }
  // A timer already armed for the same moment is kept: this runs after every notice.
  if (replayTimer && due && replayAt == due) return;
  if (replayTimer) replayTimer->request_stop();
  replayTimer.reset();
  replayAt.reset();
  if (!due) return;
  base::Duration wait =
      *due > now ? std::chrono::duration_cast<base::Duration>(*due - now) : base::Duration::zero();
  replayAt = due;
  replayTimer = after(wait, [this] {
    std::lock_guard lock(mu);
    if (noticesDone || q->Closed()) return;
    replayBufferedLocked();
  });
}

void AppServerRun::stopReplay() {
  std::lock_guard lock(mu);
  noticesDone = true;
  if (replayTimer) replayTimer->request_stop();
  replayTimer.reset();
  replayAt.reset();
}

std::shared_ptr<RootTurn> AppServerRun::recoverStartLocked() {
  if (!unconfirmed || active) return nullptr;
  UnconfirmedStart late = std::move(*unconfirmed);
  unconfirmed.reset();
  if (!(clockRef().Steady() < late.until)) return nullptr;
  std::shared_ptr<RootTurn> turn = openTurnLocked(late.turn->source);
  turn->compacting = late.turn->compacting;
  turn->compaction = late.turn->compaction;
  Observation o;
  o.Kind = KindWarning;
  o.TurnID = turn->id;
  o.Text = "codex confirmed the earlier start late; continuing turn " + late.turn->id;
  emit(std::move(o));
  return turn;
}

void AppServerRun::startedLocked(const std::shared_ptr<RootTurn>& turn, const RpcReply& r) {
  if (!turn || turn != active || turn->ended) return;
  auto fail = [&](std::string text) {
    turn->memory.reset();
    Observation o;
    o.Kind = KindTurnFailed;
    o.End = EndOther;
    o.Error = std::move(text);
    finishTurnLocked(turn, std::move(o));
  };
  if (r.error()) {
    fail("codex: " + r.Err);
    return;
  }
  const StartReply reply = rpcjson::ReadTreeRecord<StartReply>(r.Result).value_or(StartReply{});
  std::string id = reply.Turn ? reply.Turn->ID : std::string();
  if (id.empty()) {
    // A compaction may be answered without a turn; its notices end it.
    if (!turn->compacting) fail("codex named no turn");
    return;
  }
  auto bound = roots.find(id);
  if ((bound != roots.end() && bound->second != turn) ||
      (!turn->native.empty() && turn->native != id)) {
    fail("codex returned an existing turn; a new turn was not confirmed");
    return;
  }
  const bool binds = turn->native.empty();
  if (binds) bindLocked(turn, id);
  if (turn->memory) {
    Observation o;
    o.Kind = KindInjection;
    o.TurnID = turn->id;
    o.Hook = "submit";
    o.InjectionID = turn->memory->InjectionID;
    o.Refs = turn->memory->Refs;
    turn->memory.reset();
    emit(std::move(o));
  }
  if (turn->completion) {
    Observation end = std::move(*turn->completion);
    turn->completion.reset();
    finishTurnLocked(turn, std::move(end));
  }
  // Notices that came before the turn was named were waiting for this: without a replay now
  // they would sit until their hold-back runs out and be lost, the turn's end among them.
  if (binds) replayBufferedLocked();
}

void AppServerRun::bindLocked(const std::shared_ptr<RootTurn>& turn, const std::string& native) {
  turn->native = native;
  roots[native] = turn;
  history.push_back(native);
  if (history.size() <= kMaxBound) return;
  std::string oldest = history.front();
  history.erase(history.begin());
  auto it = roots.find(oldest);
  if (it == roots.end()) return;
  std::shared_ptr<RootTurn> forgotten = it->second;
  roots.erase(it);
  forgetTurnLocked(forgotten);
  countChildrenLocked();
}

}  // namespace quav::session::harness::codex
