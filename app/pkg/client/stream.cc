#include "app/pkg/client/stream.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/url.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/signal.h"

namespace quav::client {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";
// The most of a refusal's body read when a stream was asked for and none came.
constexpr size_t kMaxRefusalBytes = size_t{1} << 20;

bool IsEventStream(const base::http::Header& h) {
  return h.Get("Content-Type").starts_with(kEventStream);
}

// The writer a handler in this process answers a streamed request into: the head goes to the
// request's on_head as soon as the handler starts its answer, each write to its on_body. When one
// of them has had enough (or throws), the handler's context is cancelled and the rest of its
// answer dropped.
class StreamWriter final : public base::http::ResponseWriter {
 public:
  StreamWriter(const httpclient::Request& request, base::CancelScope& scope)
      : request_(request), scope_(scope) {}

  base::http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    response_.status = status;
    response_.header = header_;
    if (request_.on_head) Call([&] { return request_.on_head(status, response_.header); });
  }
  void Write(std::string_view bytes) override {
    WriteHeader(200);
    if (done_ || bytes.empty()) return;
    if (request_.on_body) {
      Call([&] { return request_.on_body(bytes); });
    } else {
      response_.body.append(bytes);
    }
  }
  void Flush() override {}

  // The answer as a transport gives it, once the handler has returned.
  httpclient::Response Finish() {
    WriteHeader(200);  // a handler that wrote nothing answered 200
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(response_);
  }

 private:
  template <class Fn>
  void Call(Fn&& fn) {
    if (done_) return;
    try {
      if (fn()) return;
    } catch (...) {
      thrown_ = std::current_exception();
    }
    done_ = true;
    scope_.Cancel();
  }

  const httpclient::Request& request_;
  base::CancelScope& scope_;
  base::http::Header header_;
  httpclient::Response response_;
  bool started_ = false;
  bool done_ = false;  // on_head or on_body ended the answer
  std::exception_ptr thrown_;
};

}  // namespace

EventLines::EventLines(EventCallback callback) : callback_(std::move(callback)) {
  partial_.reserve(kStartBytes);
}

bool EventLines::Feed(std::string_view piece) {
  if (over_) return false;
  while (!piece.empty()) {
    size_t lf = piece.find('\n');
    std::string_view part = piece.substr(0, lf);
    if (partial_.size() + part.size() > kMaxLine) {
      over_ = true;
      partial_ = std::string();
      return false;
    }
    if (lf == std::string_view::npos) {
      partial_.append(part);
      return true;
    }
    piece.remove_prefix(lf + 1);
    if (partial_.empty()) {
      Line(part);
    } else {
      partial_.append(part);
      std::string line = std::exchange(partial_, std::string());
      partial_.reserve(kStartBytes);
      Line(line);
    }
  }
  return true;
}

void EventLines::Finish() {
  if (over_ || partial_.empty()) return;
  std::string line = std::exchange(partial_, std::string());
  Line(line);
}

void EventLines::Line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    event_.clear();
  } else if (line.starts_with("event: ")) {
    event_ = line.substr(7);
  } else if (line.starts_with("data: ")) {
    callback_(event_, line.substr(6));
  }
}

namespace {

// A request for a handler in this process that cannot be made.
class BuildFailure : public base::Error {
 public:
  using base::Error::Error;
};

// Sends a streamed request (its on_head and on_body set) through the client's transport, or to
// its handler in this thread.
httpclient::Response Send(const std::shared_ptr<Transport>& http,
                          const std::shared_ptr<base::http::Handler>& handler,
                          const base::Context& ctx, std::string_view target,
                          httpclient::Request request) {
  if (http) return http->RoundTrip(ctx, std::move(request));
  base::http::Request r;
  try {
    r = base::http::Request::Make(request.method, std::string(target));
  } catch (const base::Error& e) {
    throw BuildFailure(fmt::format("client: build request: {}", e.what()),
                       std::current_exception());
  }
  r.header = request.header;
  base::CancelScope scope(ctx);
  r.context = scope.context();
  StreamWriter w(request, scope);
  handler->ServeHTTP(w, r);
  return w.Finish();
}

}  // namespace

void Client::Stream(const base::Context& ctx, std::string_view path, const Query& query,
                    const EventCallback& callback) const {
  std::string target(path);
  if (!query.empty()) target += "?" + httpclient::EncodeQuery(query);
  httpclient::Request request;
  request.url = base_ + target;
  request.header.Set("Accept", std::string(kEventStream));
  if (std::string token = Token(); !token.empty()) {
    request.header.Set("Authorization", "Bearer " + token);
  }

  int status = 0;
  bool stream = false;
  std::string refusal;  // the body of an answer that is no event stream, up to its bound
  EventLines lines(callback);
  bool over = false;
  std::exception_ptr refused;  // what the callback threw
  request.on_head = [&](int s, const base::http::Header& h) {
    status = s;
    stream = IsEventStream(h);
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!stream) {
      refusal.append(piece.substr(0, kMaxRefusalBytes - refusal.size()));
      return refusal.size() < kMaxRefusalBytes;
    }
    // A stream whose context has ended hands on nothing more, even what came before the
    // transport saw the end.
    if (ctx.Done()) return false;
    try {
      over = !lines.Feed(piece);
    } catch (...) {
      refused = std::current_exception();
      return false;
    }
    return !over;
  };

  try {
    Send(http_, handler_, ctx, target, std::move(request));
  } catch (const httpclient::Error& e) {
    if (ctx.Done()) return;
    if (e.IsKind(httpclient::ErrInvalid)) {
      throw base::Error(fmt::format("client: build request: {}", e.what()),
                        std::current_exception());
    }
    FailTransport(e);
  } catch (const Error&) {
    throw;
  } catch (const BuildFailure&) {
    throw;
  } catch (const std::exception& e) {
    if (ctx.Done()) return;
    FailTransport(e);
  }
  if (refused) std::rethrow_exception(refused);
  if (!stream) {
    if (std::optional<Error> e = FromEnvelope(status, refusal)) throw *e;
    throw base::Error(ErrDeviceUnavailable, fmt::format("{}: status {} is not an event stream",
                                                        ErrDeviceUnavailable.text, status));
  }
  if (ctx.Done()) return;
  if (over) {
    FailTransport(base::Error(
        fmt::format("client: an event stream line is over {} bytes", EventLines::kMaxLine)));
  }
  lines.Finish();
}

namespace {

// One held stream: its own context below the caller's, and the thread that runs the request
// and drains its body into nothing.
class Held {
 public:
  explicit Held(const base::Context& ctx) : scope_(ctx) {}
  ~Held() { Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void Start(std::function<void(const base::Context&)> run) {
    thread_ = std::jthread([this, run = std::move(run)] {
      try {
        run(scope_.context());
      } catch (...) {
        failure_ = std::current_exception();
      }
      scope_.Cancel();
      answered_.Notify();
    });
  }

  // Called by the thread once the head has arrived.
  void Head(int status, bool stream) {
    status_ = status;
    held_ = status == 200 && stream;
    answered_.Notify();
  }

  // Waits for the head or the thread's end, for `within` at most.
  bool Await(const base::Context& ctx, base::Duration within) {
    return answered_.Wait(ctx.WithTimeout(within));
  }
  // Read after Await gave true, or after Release.
  bool held() const { return held_; }
  int status() const { return status_; }
  const std::exception_ptr& failure() const { return failure_; }

  // Ends the stream and waits for the thread, once.
  void Release() {
    if (released_.exchange(true)) return;
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelScope scope_;
  base::Signal answered_;  // the head arrived, or the thread ended without one
  // Written by the thread before answered_ fires or before it ends.
  int status_ = 0;
  bool held_ = false;
  std::exception_ptr failure_;
  std::atomic<bool> released_{false};
  std::jthread thread_;
};

}  // namespace

Release Client::HoldStream(const base::Context& ctx, std::string_view path,
                           base::Duration within) const {
  auto held = std::make_shared<Held>(ctx);
  httpclient::Request request;
  request.url = base_ + std::string(path);
  request.header.Set("Accept", std::string(kEventStream));
  Held* h = held.get();
  request.on_head = [h](int status, const base::http::Header& header) {
    h->Head(status, IsEventStream(header));
    return h->held();
  };
  request.on_body = [](std::string_view) { return true; };
  held->Start([http = http_, handler = handler_, target = std::string(path),
               request = std::move(request)](const base::Context& run) mutable {
    Send(http, handler, run, target, std::move(request));
  });

  const bool answered = held->Await(ctx, within);
  if (answered && held->held()) return [held] { held->Release(); };

  held->Release();
  if (ctx.Done()) throw base::ContextError(ctx);
  if (!answered) throw base::Error(base::ErrDeadlineExceeded);
  if (held->status() == 0 && held->failure()) {
    try {
      std::rethrow_exception(held->failure());
    } catch (const httpclient::Error& e) {
      if (e.IsKind(httpclient::ErrInvalid)) throw;
      FailTransport(e);
    } catch (const BuildFailure&) {
      throw;
    } catch (const std::exception& e) {
      FailTransport(e);
    }
  }
  throw base::Error(ErrDeviceUnavailable,
                    fmt::format("{}: workbench lease did not return an event stream (status {})",
                                ErrDeviceUnavailable.text, held->status()));
}

}  // namespace quav::client
