// The run record's frame: writing messages, requests and their replies, the read task that
// sorts the program's lines, timers, and the ways a run reports that it did not start, is
// finished or is closed.
#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/line_feed.h"
#include "base/error.h"
#include "base/wait.h"

namespace quav::session::harness::codex {
namespace {

constexpr base::Duration kDefaultWait = 10 * base::kSecond;
constexpr base::Duration kTurnWait = 60 * base::kSecond;
constexpr size_t kMaxWarnings = 4;

base::Context OwnContext(const std::stop_source& stop, base::TimeSource* clock) {
  base::Context c(stop.get_token());
  return clock ? c.On(*clock) : c;
}

}  // namespace

AppServerRun::AppServerRun(RunSpec s, base::TimeSource* c, base::Duration w)
    : spec(std::move(s)),
      clock(c),
      wait(w > base::Duration::zero() ? w : kDefaultWait),
      turnWait(kTurnWait),
      q(obsq::Queue::New(c)),
      ctx(OwnContext(cancel, c)) {}

AppServerRun::~AppServerRun() { Close(); }

void AppServerRun::begin(bool handshake) {
  work.Start([this, handshake](std::stop_token) { read(handshake); });
}

base::TimeSource& AppServerRun::clockRef() const { return clock ? *clock : base::RealTime(); }

Receiver<Observation> AppServerRun::Observations() { return q->Out(); }

void AppServerRun::emit(Observation&& o) { q->Emit(std::move(o)); }
void AppServerRun::emit(std::vector<Observation> os) { q->Emit(std::move(os)); }

void AppServerRun::Close() {
  stopReplay();
  {
    std::lock_guard lock(mu);
    q->Close();
    replied.notify_all();
  }
  // Every wait of the run is on its own context or watches the queue: this ends them all, and
  // then every task of the run is joined, and no task starts any more (a Finish, a timer or a
  // command after this does nothing). Last the queue's pump, which ends without the consumer.
  cancel.request_stop();
  work.Close();
  q->CloseAndWait();
}

void AppServerRun::Finish() {
  // After Close the task does not start.
  work.Start([this](std::stop_token st) {
    if (reading.Wait(base::Context(st))) q->Finish();
  });
}

void AppServerRun::write(const base::Context& c, const Json& message) {
  std::lock_guard lock(writeMu);
  if (deliveryUncertain.load()) throw base::Error(ErrAnswerUncertain);
  Json framed = message;
  framed["jsonrpc"] = "2.0";
  std::string line = Encode(framed);
  try {
    spec.Channel->Send(c, line);
  } catch (const std::exception& e) {
    bool clean = base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
    bool was = false;
    if (!clean && deliveryUncertain.compare_exchange_strong(was, true)) {
      Observation o;
      o.Kind = KindRuntimeFailed;
      o.Error = "codex: a request to codex may have been sent in part; no more input will be sent";
      emit(std::move(o));
    }
    throw;
  }
}

std::pair<int64_t, std::shared_ptr<ReplySlot>> AppServerRun::callWith(const base::Context& c,
                                                                      const std::string& method,
                                                                      const Json& params,
                                                                      RpcWait w) {
  auto slot = std::make_shared<ReplySlot>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu);
    id = ++next;
    w.slot = slot;
    waits[id] = std::move(w);
  }
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  try {
    write(c, request);
  } catch (const std::exception&) {
    std::lock_guard lock(mu);
    waits.erase(id);
    closeUncertainRequestsLocked();
    throw;
  }
  return {id, slot};
}

void AppServerRun::forget(int64_t id) {
  std::lock_guard lock(mu);
  waits.erase(id);
}

WaitEnd AppServerRun::awaitReply(const base::Context& c, const std::shared_ptr<ReplySlot>& slot,
                                 RpcReply* out) {
  std::unique_lock lock(mu);
  base::Wait(replied, lock, c,
             [&] { return slot->got.has_value() || q->Done().Notified() || reading.Notified(); });
  if (slot->got) {
    if (out) *out = *slot->got;
    return WaitEnd::kReply;
  }
  if (q->Done().Notified()) return WaitEnd::kClosed;
  if (reading.Notified()) return WaitEnd::kReadEnded;
  return WaitEnd::kContext;
}

Json AppServerRun::demand(const base::Context& c, const std::string& method, const Json& params) {
  base::Context bounded = c.WithTimeout(wait);
  auto [id, slot] = callWith(bounded, method, params, RpcWait{});
  RpcReply r;
  switch (awaitReply(bounded, slot, &r)) {
    case WaitEnd::kReply:
      if (r.error()) throw base::Error(fmt::format("{}: {}", method, r.Err));
      return r.Result;
    case WaitEnd::kClosed:
      forget(id);
      throw base::Error(base::ErrCanceled);
    case WaitEnd::kReadEnded:
      forget(id);
      throw base::Error(fmt::format("{}: codex ended before answering", method));
    case WaitEnd::kContext:
      break;
  }
  forget(id);
  if (bounded.Cancelled()) throw base::ContextError(bounded);
  throw base::Error(
      fmt::format("{}: codex did not answer within {}", method, base::FormatDuration(wait)));
}

void AppServerRun::read(bool handshake) {
  bool opened = false;
  // The start-up writes to the program only once its lines are open.
  auto open = [this, handshake, &opened] {
    opened = true;
    if (!handshake) return;
    work.Start([this](std::stop_token) {
      try {
        startup(ctx);
      } catch (const std::exception& e) {
        if (!ctx.Cancelled()) failStart(e.what());
      }
    });
  };
  LineRoom room;
  Receiver<std::string> lines;
  bool fed = false;
  try {
    // A channel that feeds its lines hands them over where they were read: a streamed delta
    // then costs no hand-off to this task and no wake-up of it. A hand-over that ends in a
    // message's text asks the reader to let the next lines gather a moment, so that a reply
    // streamed a delta every few milliseconds costs a wake-up and a read for several.
    if (auto* feed = dynamic_cast<LineFeed*>(spec.Channel.get())) {
      fed = feed->Feed(
          ctx, [&](std::span<const std::string_view> batch) { return takeAll(batch, room); }, open);
    }
    if (!fed) {
      lines = spec.Channel->Lines(ctx);
      open();
    }
  } catch (const std::exception& e) {
    if (!opened) failStart(std::string("no channel: ") + e.what());
  }
  if (opened) {
    if (!fed) {
      // The lines are taken as many as wait at once, so that a program that writes fast costs
      // one hand-over for many.
      constexpr size_t kLinesAtOnce = 256;
      std::deque<std::string> batch;
      while (lines.RecvSome(batch, kLinesAtOnce, ctx) > 0) takeAll(batch, room);
    }
    bool open_thread = false;
    {
      std::lock_guard lock(mu);
      open_thread = !thread.empty();
    }
    if (!open_thread && !ctx.Cancelled()) {
      failStart("codex ended before its handshake");
    } else {
      Observation end;
      end.Kind = KindTurnFailed;
      end.Error = "codex ended";
      endTurn(std::move(end));
    }
  }
  cancel.request_stop();
  stopReplay();
  std::lock_guard lock(mu);
  reading.Notify();
  replied.notify_all();
}

void AppServerRun::takeAll(std::deque<std::string>& batch, LineRoom& room) {
  std::vector<std::string_view> lines(batch.begin(), batch.end());
  takeAll(lines, room);
  batch.clear();
}

bool AppServerRun::takeAll(std::span<const std::string_view> batch, LineRoom& room) {
  DeltaNotice& delta = room.delta;
  JoinedDeltas& joined = room.joined;
  auto flush = [&] {
    if (joined.count == 0) return;
    const size_t from = joined.from;
    const size_t count = joined.count;
    joined.count = 0;
    bool applied = false;
    try {
      applied = streamed(false, joined.thread, joined.turn, joined.item, joined.text);
    } catch (const std::exception&) {
      applied = true;  // passed over, as a line a handler could not take
    }
    if (!applied) {
      for (size_t k = from; k < from + count; ++k) take(batch[k]);
    }
  };
  // A streamed delta, the line that comes many in a row, is read in one pass. The message deltas
  // of one item that came in a row are applied as one, as the update of a reader that lags folds
  // them, where nothing waits to be replayed; a command's output delta is applied at once where
  // it can be. Any other line, and those when they cannot be, are decoded whole, in order.
  bool text = false;  // the last line was a delta of a message's text
  auto step = [&](size_t i) {
    text = false;
    const std::string_view line = batch[i];
    if (!ReadDeltaLine(line, delta)) {
      flush();
      take(line);
      return;
    }
    if (!delta.Output) {
      text = true;
      if (joined.count > 0 && delta.ThreadID == joined.thread && delta.TurnID == joined.turn &&
          delta.ItemID == joined.item) {
        joined.text += delta.Delta;
        ++joined.count;
        return;
      }
      flush();
      joined.thread = delta.ThreadID;
      joined.turn = delta.TurnID;
      joined.item = delta.ItemID;
      joined.text = delta.Delta;
      joined.from = i;
      joined.count = 1;
      return;
    }
    flush();
    if (!streamed(true, delta.ThreadID, delta.TurnID, delta.ItemID, delta.Delta)) take(line);
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      step(i);
    } catch (const std::exception&) {
      // A line that could not be read or applied is passed over, like one that does not decode.
      text = false;
    }
  }
  flush();
  return text;
}

void AppServerRun::take(std::string_view line) {
  std::optional<Message> m = DecodeReadMessage(line);
  if (!m) return;
  try {
    if (m->HasID && m->Method.empty()) {
      reply(*m);
    } else if (m->HasID) {
      request(ctx, m->ID, m->Method, m->Params);
    } else {
      notice(*m);
    }
  } catch (const std::exception&) {
    // A message a handler could not take is passed over, like one that does not decode.
  }
}

void AppServerRun::reply(const Message& m) {
  if (!m.ID.is_number_integer()) return;  // a string id is not one of ours
  const int64_t id = m.IDNumber;
  std::lock_guard lock(mu);
  std::optional<RpcWait> w;
  auto it = waits.find(id);
  if (it != waits.end()) {
    w = std::move(it->second);
    waits.erase(it);
  }
  RpcReply r;
  if (m.Result) r.Result = *m.Result;
  if (m.Error) {
    r.Err = m.Error->Message;
    r.Code = m.Error->Code;
  }
  replayBufferedLocked();
  if (w) {
    if (w->turn) startedLocked(w->turn, r);
    if (w->goal) goalReplyLocked(*w->goal, r);
    w->slot->got = std::move(r);
    replied.notify_all();
    return;
  }
  if (unconfirmed && unconfirmed->id == id) lateReplyLocked(r);
}

std::shared_ptr<std::stop_source> AppServerRun::after(base::Duration d, std::function<void()> fn) {
  auto stop = std::make_shared<std::stop_source>();
  work.Start([this, stop, d, fn = std::move(fn)](std::stop_token st) {
    // Ended by the returned source, by the run's end and by the task's own stop.
    std::stop_source wake;
    auto relay = [&wake] { wake.request_stop(); };
    std::stop_callback by_timer(stop->get_token(), relay);
    std::stop_callback by_run(cancel.get_token(), relay);
    std::stop_callback by_task(st, relay);
    if (!clockRef().SleepFor(base::Context(wake.get_token()).On(clockRef()), d)) return;
    fn();
  });
  return stop;
}

Observation AppServerRun::startFailedLocked(std::string error) {
  failed = true;
  std::string joined;
  for (const std::string& w : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  Observation o;
  o.Kind = KindRuntimeFailed;
  o.Error = std::move(error);
  if (!joined.empty()) o.Error += " (" + joined + ")";
  return o;
}

void AppServerRun::failStart(const std::string& text) {
  Observation o;
  {
    std::lock_guard lock(mu);
    if (failed || deliveryUncertain.load()) return;
    o = startFailedLocked("codex: " + text);
  }
  emit(std::move(o));
}

void AppServerRun::warn(const std::string& text) {
  std::lock_guard lock(mu);
  if (warnings.size() < kMaxWarnings) warnings.push_back(text);
}

}  // namespace quav::session::harness::codex
