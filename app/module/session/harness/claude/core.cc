// The run record's frame: control requests and their responses, the read loop and its
// dispatcher, the ways a run fails or is closed, and the common end of a turn.
#include <fmt/format.h>

#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/line_feed.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/wait.h"

namespace quav::session::harness::claude {

// Kinds are compared as string views, which look at the sizes first: every line is told apart so.
using std::string_view_literals::operator""sv;
namespace {

// "applied" of a get_settings response.
struct AppliedSettings {
  std::string Model;
  std::string Effort;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"model", &AppliedSettings::Model, base::record_json::kLenient},
      base::record_json::Member{"effort", &AppliedSettings::Effort, base::record_json::kLenient}};
};

struct SettingsLine {
  std::optional<AppliedSettings> Applied;
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"applied", &SettingsLine::Applied, base::record_json::kLenient}};
};

base::Context RunContext(const std::stop_source& stop, base::TimeSource* clock) {
  base::Context c(stop.get_token());
  return clock ? c.On(*clock) : c;
}

// The members of a JSON object text, without its braces; empty for an empty object or text.
std::string_view Members(std::string_view fields) {
  size_t b = fields.find('{');
  size_t e = fields.rfind('}');
  if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return {};
  std::string_view in = fields.substr(b + 1, e - b - 1);
  while (!in.empty() && (in.front() == ' ' || in.front() == '\n' || in.front() == '\t')) {
    in.remove_prefix(1);
  }
  return in;
}

// Whether a line opens the pending turn before the program reports command lifecycles.
bool Opens(const Event& e) {
  if (e.Type == "user"sv || e.Type == "result"sv || e.Type == "system"sv ||
      e.Type == "assistant"sv) {
    return true;
  }
  if (e.Type == "stream_event"sv) {
    return e.Stream && e.Stream->Type == "message_start"sv && e.Sidechain.empty() &&
           !e.Stream->MessageID.empty() && e.Stream->MessageModel != "<synthetic>"sv;
  }
  return e.Type == "control_request"sv && e.Request && e.Request->Subtype == "can_use_tool"sv;
}

}  // namespace

ClaudeRun::ClaudeRun(RunSpec s, base::TimeSource* c, std::string f)
    : spec(std::move(s)),
      q(obsq::Queue::New(c)),
      ctx(RunContext(cancel, c)),
      fresh(std::move(f)),
      clock(c) {
  conv = fresh.empty() ? spec.Resume : fresh;
}

ClaudeRun::~ClaudeRun() {
  Close();
  work.Close();
}

void ClaudeRun::begin(base::Duration wait) {
  work.Start([this](std::stop_token st) { read(st); });
  work.Start([this, wait](std::stop_token) { handshake(wait); });
}

Receiver<Observation> ClaudeRun::Observations() { return q->Out(); }

bool ClaudeRun::endedLocked() const { return stopped || q->Closed(); }

void ClaudeRun::emitLocked(Observation&& o) { q->Emit(std::move(o)); }
void ClaudeRun::emitLocked(std::vector<Observation> os) { q->Emit(std::move(os)); }

void ClaudeRun::send(const base::Context& c, std::string_view json) { spec.Channel->Send(c, json); }

std::pair<std::string, std::shared_ptr<ReplySlot>> ClaudeRun::requestLocked(
    const base::Context& c, const std::string& subtype, std::string_view fields) {
  if (endedLocked()) throw base::Error(ErrRunEnded);
  ++next;
  std::string id = fmt::format("quav-{}", next);
  auto slot = std::make_shared<ReplySlot>();
  waits[id] = slot;
  std::string frame =
      R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":)";
  base::json::AppendString(frame, subtype);
  std::string_view members = Members(fields);
  if (!members.empty()) {
    frame += ',';
    frame += members;
  }
  frame += "}}";
  try {
    send(c, frame);
  } catch (const std::exception& e) {
    waits.erase(id);
    if (base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain)) throw;
    // A send cut short because the run is being closed ends with the run, not as a failure.
    if (cancel.stop_requested()) throw base::Error(ErrRunEnded);
    std::exception_ptr cause = std::current_exception();
    failLocked("claude: " + subtype + " delivery is uncertain", "delivery_uncertain",
               ResolutionCancelled);
    throw base::Error(ErrAnswerUncertain, std::string(ErrAnswerUncertain.text) + ": " + e.what(),
                      cause);
  }
  return {id, slot};
}

std::string ClaudeRun::await(const base::Context& c, const std::string& subtype,
                             const std::string& id, const std::shared_ptr<ReplySlot>& slot) {
  std::unique_lock lock(mu);
  auto ended = [&] { return cancel.stop_requested() || reading.Notified(); };
  base::Wait(replied, lock, c, [&] { return slot->got.has_value() || ended(); });
  if (slot->got) {
    const Reply& r = *slot->got;
    if (r.Subtype == "success") return r.Response;
    throw Refusal(subtype, r.Code, r.Error.empty() ? "claude refused " + subtype : r.Error);
  }
  waits.erase(id);
  if (ended()) throw base::Error(ErrRunEnded);
  throw base::ContextError(c);
}

std::string ClaudeRun::call(const base::Context& c, const std::string& subtype,
                            std::string_view fields) {
  std::pair<std::string, std::shared_ptr<ReplySlot>> sent;
  {
    std::lock_guard lock(mu);
    sent = requestLocked(c, subtype, fields);
  }
  return await(c, subtype, sent.first, sent.second);
}

std::pair<std::string, std::string> ClaudeRun::settings(const base::Context& c) {
  std::string raw = call(c, "get_settings");
  std::pair<std::string, std::string> out;
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  std::optional<SettingsLine> line = ReadObject<SettingsLine>(j);
  if (!line || !line->Applied) return out;
  out.first = std::move(line->Applied->Model);
  out.second = std::move(line->Applied->Effort);
  return out;
}

void ClaudeRun::replyLocked(const Reply& r) {
  auto it = waits.find(r.RequestID);
  if (it == waits.end()) return;
  it->second->got = r;
  waits.erase(it);
  replied.notify_all();
}

void ClaudeRun::read(std::stop_token) {
  DeltaReader deltas;
  JoinedDeltas joined;
  bool opened = false;
  try {
    // A channel that feeds its lines hands them over where they were read: a streamed reply's
    // delta then costs no hand-off and no wake-up of this task. Otherwise the lines are taken as
    // many as wait at once, so that a program that writes fast costs one hand-over for many.
    if (auto* feed = dynamic_cast<LineFeed*>(spec.Channel.get())) {
      opened = feed->Feed(ctx, [&](std::span<const std::string_view> lines) {
        return takeAll(lines, deltas, joined);
      });
    }
    if (!opened) {
      Receiver<std::string> lines = spec.Channel->Lines(ctx);
      opened = true;
      constexpr size_t kLinesAtOnce = 256;
      std::deque<std::string> batch;
      while (lines.RecvSome(batch, kLinesAtOnce, ctx) > 0) takeAll(batch, deltas, joined);
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mu);
    if (!stopped && !opened) {
      failLocked(std::string("claude: no channel: ") + e.what(), "channel_ended",
                 ResolutionExpired);
    }
  }
  if (opened) {
    if (!ctx.Cancelled()) {
      std::lock_guard lock(mu);
      if (!stopped) failLocked("claude ended", "channel_ended", ResolutionExpired);
    }
  }
  std::lock_guard lock(mu);
  reading.Notify();
  replied.notify_all();
}

void ClaudeRun::takeAll(std::deque<std::string>& batch, DeltaReader& deltas, JoinedDeltas& joined) {
  std::vector<std::string_view> lines(batch.begin(), batch.end());
  takeAll(lines, deltas, joined);
  batch.clear();
}

bool ClaudeRun::takeAll(std::span<const std::string_view> lines, DeltaReader& deltas,
                        JoinedDeltas& joined) {
  // Joined deltas the handler could not take are passed over, as each would be alone, and the
  // line that ended their run is still handled.
  auto flush = [&] {
    if (joined.count == 0) return;
    joined.count = 0;
    try {
      std::lock_guard lock(mu);
      deltaLocked(joined.index, "text_delta"sv, joined.text, 0, 0);
    } catch (const std::exception&) {
    }
  };
  // Text deltas of one block in a row grow it as they would one by one: the block's text, the
  // message's body and the text reported grow by the same bytes, once; a half held from before
  // is settled by the first of them that brings anything, as it is by the joined text. Any other
  // line ends the run of them, which is applied before it.
  bool text = false;  // the last line was a text delta of the conversation's
  auto step = [&](std::string_view line) {
    text = false;
    if (!deltas.Read(line)) {
      flush();
      std::optional<Event> e = DecodeEvent(line);
      if (e) on(ctx, *e);
      return;
    }
    const StreamDelta& d = deltas.delta();
    if (!d.Sidechain.empty()) return;  // a subagent's: nothing of it is streamed (onDelta)
    if (!d.Index || d.Type != "text_delta"sv || d.Low != 0 || d.High != 0) {
      flush();
      onDelta(d);
      return;
    }
    if (joined.count > 0 && joined.index == *d.Index) {
      joined.text += d.Text;
      ++joined.count;
      text = true;
      return;
    }
    flush();
    joined.index = *d.Index;
    joined.text = d.Text;
    joined.count = 1;
    text = true;
  };
  for (std::string_view line : lines) {
    try {
      step(line);
    } catch (const std::exception&) {
      // A line a handler could not take is passed over, like one that does not decode.
      text = false;
    }
  }
  flush();
  return text;
}

void ClaudeRun::on(const base::Context& c, const Event& e) {
  // An assistant message is decoded once, for the look at its id and for its handling.
  std::optional<AssistantMessage> message;
  if (e.Type == "assistant"sv && e.Sidechain.empty()) message = DecodeAssistant(e.Message);
  {
    std::lock_guard lock(mu);
    const bool was_stopped = stopped;
    if (pastMessageLocked(e, message ? &*message : nullptr)) {
      if (e.Type == "stream_event"sv) endStreamLocked();
      return;
    }
    if (!stopped && turn.empty() && pending && !lifecycle && Opens(e)) openLocked();
    if (was_stopped) return;
    // Streamed pieces first, in the same hold of the lock: a reply is mostly made of them.
    if (e.Type == "stream_event"sv) {
      partialLocked(e);
      return;
    }
  }
  const std::string& type = e.Type;
  if (type == "assistant"sv) {
    assistant(e, message);
  } else if (type == "user"sv) {
    user(e);
  } else if (type == "result"sv) {
    result(e);
  } else if (type == "system"sv) {
    system(e);
  } else if (type == "control_request"sv) {
    control(c, e);
  } else if (type == "control_response"sv) {
    std::lock_guard lock(mu);
    if (e.Response) replyLocked(*e.Response);
  } else if (type == "control_cancel_request"sv) {
    cancelRequest(e);
  } else if (type == "command_lifecycle"sv) {
    commandLifecycle(e);
  }
}

void ClaudeRun::fail(const std::string& text) {
  std::lock_guard lock(mu);
  if (!stopped) failLocked(text, "start_failed", ResolutionExpired);
}

void ClaudeRun::failLocked(const std::string& text, const std::string& reason,
                           Resolution resolution) {
  stopped = true;
  Observation o;
  o.Kind = KindRuntimeFailed;
  o.Error = text;
  endTurnLocked(resolution, reason, false, std::move(o));
  cancel.request_stop();
  replied.notify_all();
  q->CloseDrain();
  dropLaunchFiles();
}

void ClaudeRun::Close() {
  // Cancelled first: a frame being sent under mu (the handshake's, waiting for a process that
  // never started) gives up at once instead of keeping the lock.
  cancel.request_stop();
  {
    std::lock_guard lock(mu);
    if (!stopped) {
      stopped = true;
      Observation o;
      o.Kind = KindTurnFailed;
      o.Error = "claude run closed";
      endTurnLocked(ResolutionExpired, "runtime_ended", false, std::move(o));
    }
    replied.notify_all();
    q->CloseDrain();
  }
  dropLaunchFiles();
}

void ClaudeRun::Finish() {
  work.Start([this](std::stop_token st) {
    if (reading.Wait(base::Context(st))) q->Finish();
  });
}

void ClaudeRun::readyLocked() {
  if (turn.empty() && !pending && ready && !stopped) {
    Observation o;
    o.Kind = KindReady;
    emitLocked(std::move(o));
  }
}

void ClaudeRun::endTurnLocked(Resolution resolution, const std::string& reason, bool keep,
                              Observation end) {
  const std::string T = turn;
  const std::string L = t.last;
  stopToolsLocked(T, !keep);
  asked.clear();

  std::vector<Observation> batch;
  for (const std::string& id : order) {
    Observation m;
    m.Kind = KindMessage;
    m.TurnID = T;
    m.MessageID = id;
    m.Text = texts[id];
    m.Model = models[id];
    m.Final = true;
    batch.push_back(std::move(m));
  }
  if (!T.empty()) {
    for (auto it = agents.begin(); it != agents.end();) {
      if (background.count(*it) != 0) {
        ++it;
        continue;
      }
      Observation s;
      s.Kind = KindSubagent;
      s.TurnID = T;
      harness::Subagent sub;
      sub.ID = *it;
      sub.Status = "stopped";
      s.Subagent = std::move(sub);
      batch.push_back(std::move(s));
      it = agents.erase(it);
    }
  }
  for (auto it = asks.begin(); it != asks.end();) {
    if (keep && (T.empty() || it->second.turn != T)) {
      ++it;
      continue;
    }
    Observation c;
    c.Kind = KindRequestClosed;
    c.TurnID = it->second.turn;
    c.RequestID = it->first;
    c.Resolution = resolution;
    c.ClosedReason = reason;
    batch.push_back(std::move(c));
    it = asks.erase(it);
  }

  turn.clear();
  t = TurnState{};
  forgetTextsLocked();
  endStreamLocked();
  streams.clear();

  if (keep && !T.empty() && !pending && !joining.empty()) {
    PendingTurn p;
    p.uuid = joining;
    joining.clear();
    ++turns;
    p.turn = fmt::format("t{}", turns);
    p.source = SourcePerson;
    p.join = p.uuid;
    pending = std::move(p);
  }

  if (!T.empty() || end.Kind == KindRuntimeFailed) {
    end.TurnID = T;
    if (!T.empty() && end.Kind != KindRuntimeFailed) end.NativeTurn = L;
    batch.push_back(std::move(end));
    if (keep && !pending) {
      Observation r;
      r.Kind = KindReady;
      batch.push_back(std::move(r));
    }
  }
  if (!batch.empty()) emitLocked(std::move(batch));

  if (keep && pending && pending->started) openLocked();
}

}  // namespace quav::session::harness::claude
