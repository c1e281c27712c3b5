// The run's transport: writes, requests and the wait for their replies, answers to the agent's
// requests, the read loop that sorts the agent's lines, the run's own tasks, and the reports of
// a run that did not start or may have sent a message in part.
#include "app/module/session/harness/internal/acpclient/acpclient.h"

#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wait.h"

namespace quav::session::harness::acpclient {
namespace {

base::Context OwnContext(const std::stop_source& stop, base::TimeSource* clock) {
  base::Context c(stop.get_token());
  return clock ? c.On(*clock) : c;
}

}  // namespace

Reply ToReply(const Message& m, bool details) {
  Reply r;
  if (m.result) r.result = *m.result;
  if (m.error) {
    r.err = m.error->message;
    if (details && !m.error->details.empty()) r.err += ": " + m.error->details;
    r.code = m.error->code;
  }
  return r;
}

bool NotDelivered(const std::exception& e) {
  return base::Is(e, ErrAnswerNotDelivered) && !base::Is(e, ErrAnswerUncertain);
}

Client::Client(RunSpec s, Params p, base::TimeSource* c)
    : spec(std::move(s)),
      params(std::move(p)),
      clock(c),
      wait(params.wait > base::Duration::zero() ? params.wait : kDefaultWait),
      q(obsq::Queue::New(c)),
      ctx_(OwnContext(cancel_, c)) {}

Client::~Client() { close(); }

base::TimeSource& Client::clockRef() const { return clock ? *clock : base::RealTime(); }

std::string Client::errText(std::string_view text) const {
  std::string out = params.adapter;
  out += ": ";
  out += text;
  return out;
}

std::string Client::waitText() const { return base::FormatDuration(wait); }

std::string Client::endedBeforeHandshakeLocked() {
  return params.agent + " ended before its handshake";
}

void Client::start() {
  {
    std::lock_guard lock(mu);
    if (started_) return;
    started_ = true;
  }
  work.Start([this](std::stop_token st) { read(st); });
}

void Client::close() {
  {
    std::lock_guard lock(mu);
    q->Close();
    replied.notify_all();
  }
  // Every wait of the run is on the run's context or watches the queue: this ends them all, then
  // every task is joined and none starts any more; last the queue's pump, which ends without
  // waiting for the consumer.
  cancel_.request_stop();
  work.Close();
  q->CloseAndWait();
}

void Client::finish() {
  work.Start([this](std::stop_token st) {
    if (reading.Wait(base::Context(st))) q->Finish();
  });
}

void Client::write(const base::Context& ctx, const Json& message) {
  std::lock_guard lock(writeMu);
  if (uncertain.load()) throw base::Error(ErrAnswerUncertain);
  Json framed = message;
  framed["jsonrpc"] = "2.0";
  const std::string line = rpcjson::Encode(framed);
  if (!spec.Channel) throw base::Error(ErrAnswerNotDelivered, errText("the run has no channel"));
  try {
    spec.Channel->Send(ctx, line);
  } catch (const std::exception& e) {
    bool was = false;
    if (!NotDelivered(e) && uncertain.compare_exchange_strong(was, true)) {
      Observation o;
      o.Kind = KindRuntimeFailed;
      o.Error = errText("a message to " + params.agent +
                        " may have been sent in part; no more input will be sent");
      emit(std::move(o));
    }
    throw;
  }
}

std::pair<int64_t, std::shared_ptr<ReplySlot>> Client::request(const base::Context& ctx,
                                                               const std::string& method,
                                                               const Json& p,
                                                               std::shared_ptr<TurnBase> turn) {
  auto slot = std::make_shared<ReplySlot>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu);
    id = ++next;
    waits[id] = Waiter{slot, std::move(turn)};
  }
  Json m = Json::object();
  m["id"] = id;
  m["method"] = method;
  m["params"] = p;
  try {
    write(ctx, m);
  } catch (const std::exception&) {
    forget(id);
    throw;
  }
  return {id, slot};
}

void Client::forget(int64_t id) {
  std::lock_guard lock(mu);
  waits.erase(id);
}

bool Client::awaitReply(const base::Context& ctx, const std::shared_ptr<ReplySlot>& slot,
                        Reply* out) {
  std::unique_lock lock(mu);
  base::Wait(replied, lock, ctx,
             [&] { return slot->got.has_value() || q->Done().Notified() || reading.Notified(); });
  if (!slot->got) return false;
  if (out) *out = *slot->got;
  return true;
}

Json Client::demand(const base::Context& ctx, const std::string& method, const Json& p) {
  const base::Context bounded = ctx.On(clockRef()).WithTimeout(wait);
  auto [id, slot] = request(bounded, method, p);
  Reply r;
  if (awaitReply(bounded, slot, &r)) {
    if (r.error()) {
      std::string text = method + ": " + r.err;
      throw ReplyError(text, std::move(r));
    }
    return std::move(r.result);
  }
  forget(id);
  if (bounded.Cancelled()) throw base::ContextError(bounded);
  if (q->Done().Notified()) throw base::Error(base::ErrCanceled);
  if (reading.Notified()) throw base::Error(method + ": " + params.agent + " ended");
  throw base::Error(method + ": " + params.agent + " did not answer within " + waitText());
}

Json Client::initialize(const base::Context& ctx, const Json& p) {
  Json result = demand(ctx, "initialize", p);
  const int64_t version = ReadProtocolVersion(result);
  if (version != kProtocolVersion) {
    throw base::Error(params.agent + " speaks ACP version " + std::to_string(version) + ", not " +
                      std::to_string(kProtocolVersion));
  }
  return result;
}

std::vector<ConfigOption> Client::setConfigOption(const base::Context& ctx,
                                                  const std::string& of_session,
                                                  const std::string& id, const std::string& value) {
  Json result = demand(ctx, "session/set_config_option",
                       Json{{"configId", id}, {"sessionId", of_session}, {"value", value}});
  return ReadResultConfigOptions(result);
}

void Client::answer(const base::Context& ctx, const Json& id, const Json& result) {
  Json m = Json::object();
  m["id"] = id;
  m["result"] = result;
  write(ctx, m);
}

void Client::answerError(const base::Context& ctx, const Json& id, int64_t code,
                         const std::string& message) {
  Json m = Json::object();
  m["error"] = Json{{"code", code}, {"message", message}};
  m["id"] = id;
  write(ctx, m);
}

void Client::refuse(const base::Context& ctx, const Message& m) {
  answerError(ctx, m.id, -32601, "quav does not handle " + m.method);
  Observation o;
  o.Kind = KindWarning;
  o.Text =
      params.adapter + " asked for " + m.method + ", which quav does not handle; it was refused.";
  emit(std::move(o));
}

void Client::answerHeldLocked(const base::Context& ctx, const Json& id, const Json& result,
                              const std::string& turn, const std::string& requestID,
                              const std::function<void()>& over) {
  try {
    answer(ctx, id, result);
  } catch (const std::exception& e) {
    // Nothing reached the agent: the request stays open and can be answered again.
    if (NotDelivered(e)) throw;
    over();
    Observation o;
    o.Kind = KindRequestClosed;
    o.TurnID = turn;
    o.RequestID = requestID;
    o.Resolution = ResolutionCancelled;
    o.ClosedReason = "delivery_uncertain";
    emit(std::move(o));
    throw;
  }
  over();
  Observation o;
  o.Kind = KindResolved;
  o.TurnID = turn;
  o.RequestID = requestID;
  emit(std::move(o));
}

void Client::awaitTurnEnd(const base::Context& ctx, const std::function<bool()>& ended) {
  const base::Context c = ctx.On(clockRef());
  const base::Instant limit = base::Later(clockRef().Steady(), wait);
  std::unique_lock lock(mu);
  base::WaitUntil(replied, lock, c, limit, [&] { return ended() || q->Closed(); });
  if (ended()) return;
  if (q->Closed()) throw base::Error(base::ErrCanceled);
  if (c.Done()) throw base::ContextError(c);
  throw Refusal("interrupt", "", params.agent + " did not end the turn within " + waitText());
}

void Client::failStart(const std::string& text) {
  std::lock_guard lock(mu);
  failStartLocked(text);
}

void Client::failStartLocked(const std::string& text) {
  if (failed || uncertain.load()) return;
  failed = true;
  Observation o;
  o.Kind = KindRuntimeFailed;
  o.Error = errText(text);
  emit(std::move(o));
}

Timer Client::after(base::Duration d, std::function<void(const base::Context&)> fn) {
  return setTimer(d, std::move(fn), false);
}

Timer Client::afterLocked(base::Duration d, std::function<void()> fn) {
  return setTimer(
      d, [fn = std::move(fn)](const base::Context&) { fn(); }, true);
}

Timer Client::setTimer(base::Duration d, std::function<void(const base::Context&)> fn,
                       bool locked) {
  auto stop = std::make_shared<std::stop_source>();
  const bool set = work.Start([this, stop, d, locked, fn = std::move(fn)](std::stop_token) {
    // The sleep ends with the run's context (Close cancels it before it joins the tasks) or when
    // the timer is stopped, whichever comes first.
    std::stop_callback relay(ctx_.stop(), [stop] { stop->request_stop(); });
    if (!clockRef().SleepFor(ctx_.WithStop(stop->get_token()), d)) return;
    try {
      if (!locked) {
        fn(ctx_);
        return;
      }
      std::lock_guard lock(mu);
      if (!stop->stop_requested()) fn(ctx_);
    } catch (const std::exception&) {
      // A timer has no caller to tell; what it could not do shows in the run's observations.
    }
  });
  Timer t;
  if (set) t.stop_ = std::move(stop);
  return t;
}

bool Client::spawn(std::function<void(const base::Context&)> fn) {
  return work.Start([this, fn = std::move(fn)](std::stop_token) {
    try {
      fn(ctx_);
    } catch (const std::exception&) {
      // As for a timer.
    }
  });
}

void Client::read(std::stop_token) {
  // Shutting the queue (Close) ends the run's context, and with it every wait of the run.
  work.Start([this](std::stop_token) {
    if (q->Done().Wait(ctx_)) cancel_.request_stop();
  });
  Receiver<std::string> lines;
  bool opened = false;
  try {
    if (!spec.Channel) throw base::Error("the run has no channel");
    lines = spec.Channel->Lines(ctx_);
    opened = true;
  } catch (const std::exception& e) {
    failStart(std::string("no channel: ") + e.what());
  }
  if (opened) {
    work.Start([this](std::stop_token) {
      try {
        begin(ctx_);
      } catch (const std::exception& e) {
        // Once the run's context has ended (Close, or the agent's output ended and the read
        // loop reported it) the handshake's failure is only a consequence.
        if (!ctx_.Cancelled()) failStart(e.what());
      }
    });
    // The lines are taken as many as wait at once, so that an agent that writes fast costs one
    // hand-over for many.
    constexpr size_t kLinesAtOnce = 256;
    std::deque<std::string> batch;
    std::vector<std::string_view> views;
    while (lines.RecvSome(batch, kLinesAtOnce, ctx_) > 0) {
      views.assign(batch.begin(), batch.end());
      readLines(ctx_, views);
      batch.clear();
    }
    if (!ctx_.Cancelled()) {
      // The agent's output ended. Reported before the context is cancelled, so that the
      // handshake's own failure, which follows, is not reported besides.
      std::lock_guard lock(mu);
      if (session.empty()) {
        failStartLocked(endedBeforeHandshakeLocked());
      } else {
        endedLocked();
      }
    }
  }
  cancel_.request_stop();
  std::lock_guard lock(mu);
  reading.Notify();
  replied.notify_all();
}

void Client::readLines(const base::Context& ctx, std::span<const std::string_view> lines) {
  Joined& joined = joined_;
  // The chunks joined so far go to the adapter together; each line of them is decoded whole when
  // it does not take them.
  auto flush = [&] {
    if (joined.ends.empty()) return;
    bool taken = true;
    try {
      taken =
          chunk(ctx, MessageChunk{joined.sessionID, joined.messageID, joined.text}, joined.ends);
    } catch (const std::exception&) {
      // Passed over, as any message a handler could not take.
    }
    const size_t from = joined.from;
    const size_t count = joined.ends.size();
    joined.ends.clear();
    if (taken) return;
    for (size_t k = from; k < from + count; ++k) readWhole(ctx, lines[k]);
  };
  // Most lines of a streamed reply are its chunks: read narrowly, they cost no tree, and those of
  // one message in a row make one call, as the update of a reader that lags folds them.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!params.chunks || !ReadChunkLine(lines[i], chunk_)) {
      flush();
      readWhole(ctx, lines[i]);
      continue;
    }
    if (joined.ends.empty() || chunk_.sessionID != joined.sessionID ||
        chunk_.messageID != joined.messageID) {
      flush();
      joined.sessionID = chunk_.sessionID;
      joined.messageID = chunk_.messageID;
      joined.text.clear();
      joined.from = i;
    }
    joined.text += chunk_.text;
    joined.ends.push_back(joined.text.size());
  }
  flush();
}

void Client::readWhole(const base::Context& ctx, std::string_view line) {
  std::optional<Message> m = DecodeMessage(line);
  if (!m) {
    std::lock_guard lock(mu);
    unreadLocked(line);
    return;
  }
  try {
    route(ctx, *m);
  } catch (const std::exception&) {
    // A message a handler could not take is passed over, like one that does not decode.
  }
}

void Client::route(const base::Context& ctx, const Message& m) {
  if (m.hasID && m.method.empty()) {
    if (!m.id.is_number_integer()) return;  // a string id is not one of ours
    const int64_t id = m.idNumber;
    Reply r = ToReply(m, params.errorDetails);
    std::lock_guard lock(mu);
    auto it = waits.find(id);
    if (it == waits.end()) return;  // late, or never ours
    Waiter w = std::move(it->second);
    waits.erase(it);
    if (w.turn) promptReplyLocked(w.turn, r);
    w.slot->got = std::move(r);
    replied.notify_all();
    return;
  }
  if (m.hasID) {
    serve(ctx, m);
    return;
  }
  notice(ctx, m);
}

}  // namespace quav::session::harness::acpclient
