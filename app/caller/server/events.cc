/*
 * Turns one streamed HTTP answer into handler calls and always ends by throwing. A piece of the
 * body goes from the transport's callback through the decoder chosen by the response head into the
 * framer, which calls the handler on the same thread. Beside it a timer thread cancels the request
 * when no data line has come for the idle time. The callbacks leave what went wrong in locals of
 * Client::Events, which picks the failure to throw once the transport has returned.
 */
#include "app/caller/server/events.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/caller/server/internal.h"
#include "app/caller/server/transport.h"
#include "app/internal/httpclient/client.h"
#include "app/port/errors.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/wait.h"

namespace quav::server {
namespace {

// The largest window a stream's Zstandard frames may ask for: 8 MiB.
constexpr int kZstdWindowLog = 23;

class Identity : public BodyDecoder {
 public:
  void Feed(std::string_view piece, const Sink& sink) override { sink(piece); }
  void Finish(const Sink&) override {}
};

class Gzip : public BodyDecoder {
 public:
  Gzip() {
    // 16 on top of the window bits: a gzip wrapper, and nothing else.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw base::Error("gzip: no memory");
  }
  ~Gzip() override { inflateEnd(&zs_); }

  void Feed(std::string_view piece, const Sink& sink) override {
    // zlib's input pointer is not const, but inflate only reads through it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    while (zs_.avail_in > 0) {
      // The reset waits for further bytes, so a body that ends right after a trailer leaves
      // member_ended_ true for Finish. Bytes after a trailer are read as a new gzip header.
      if (member_ended_) {
        // Members may follow one another; each starts a new header.
        inflateReset(&zs_);
        member_ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_);
      zs_.avail_out = sizeof out_;
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      const size_t made = sizeof out_ - zs_.avail_out;
      if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && made > 0)) {
        throw ReadFailure(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
      started_ = true;
      if (ret == Z_STREAM_END) member_ended_ = true;
      // The next turn overwrites out_, so the sink must use or copy the view before it returns.
      if (made > 0) sink(std::string_view(out_, made));
    }
  }
  void Finish(const Sink&) override {
    // The flag starts false, so an empty body fails here too, as does one cut inside a later
    // member.
    if (!member_ended_) throw ReadFailure("gzip: unexpected end of the compressed stream");
  }

 private:
  z_stream zs_{};
  bool started_ = false;
  bool member_ended_ = false;
  char out_[64 << 10];
};

class Zstd : public BodyDecoder {
 public:
  Zstd() : dctx_(ZSTD_createDCtx()) {
    if (dctx_ == nullptr) throw base::Error("zstd: no memory");
    ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLog);
    out_.resize(ZSTD_DStreamOutSize());
  }
  ~Zstd() override { ZSTD_freeDCtx(dctx_); }

  void Feed(std::string_view piece, const Sink& sink) override {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // A full output buffer may mean that the decoder holds more, so the loop goes on with no input
    // left until a turn leaves room in out_.
    bool full = true;
    while (in.pos < in.size || full) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t ret = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(ret)) throw ReadFailure(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
      // 0: a frame is done and flushed.
      in_frame_ = ret != 0;
      full = out.pos == out.size;
      if (out.pos > 0) sink(std::string_view(out_.data(), out.pos));
      if (in.pos == in.size && !full) break;
    }
  }
  void Finish(const Sink&) override {
    // Unlike gzip, a body that fed no bytes passes, since no frame was begun.
    if (in_frame_) throw ReadFailure("zstd: unexpected end of the compressed stream");
  }

 private:
  ZSTD_DCtx* dctx_;
  bool in_frame_ = false;
  std::string out_;
};

// The match is told through had because an empty rest is a real value: "data: " is an event with
// empty data.
std::string_view CutPrefix(std::string_view line, std::string_view prefix, bool* had) {
  *had = line.starts_with(prefix);
  return *had ? line.substr(prefix.size()) : line;
}

}  // namespace

EventFramer::EventFramer(const EventFn& handler, const std::function<void()>& on_data)
    : handler_(handler), on_data_(on_data) {
  partial_.reserve(kStartBytes);
}

void EventFramer::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    const size_t n = nl == nullptr ? piece.size() : static_cast<const char*>(nl) - piece.data();
    // Checked before anything is appended, so partial_ never passes kMaxLine. With 16,777,210
    // bytes held, 6 more are taken and 7 throw. The line feed is not counted, a carriage return
    // is.
    if (partial_.size() + n > kMaxLine) {
      throw ReadFailure(fmt::format("a line of the stream is longer than {} bytes", kMaxLine));
    }
    if (nl == nullptr) {
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      // A line that lies whole in one piece is handed on as a view, without a copy.
      Line(piece.substr(0, n));
    } else {
      partial_.append(piece.data(), n);
      // The handler's view points into partial_, so the buffer is cleared only after the call.
      Line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(n + 1);
  }
}

void EventFramer::Finish() {
  if (partial_.empty()) return;
  // Emptied before the call, so a second Finish finds nothing, even if the handler throws.
  std::string last = std::move(partial_);
  partial_.clear();
  Line(last);
}

void EventFramer::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool had = false;
  std::string_view rest = CutPrefix(line, "retry: ", &had);
  if (had) {
    // A value that does not parse or is not positive leaves the last good one: after 2500, "0",
    // "-5" and "soon" change nothing. The cap is 31,536,000,000 ms.
    std::optional<int64_t> ms = base::ParseDecimal<int64_t>(rest);
    // Past a year it makes no difference, and the nanoseconds must not overflow.
    if (ms && *ms > 0)
      retry_ = std::min<int64_t>(*ms, int64_t{365} * 24 * 3600 * 1000) * base::kMillisecond;
    return;
  }
  rest = CutPrefix(line, "event: ", &had);
  if (had) {
    event_.assign(rest);
    return;
  }
  rest = CutPrefix(line, "data: ", &had);
  if (had) {
    // Comments, event names and retry times never get here, so they do not put off the idle timer.
    if (on_data_) on_data_();
    handler_(event_, rest);
  }
}

std::unique_ptr<BodyDecoder> BodyDecoder::For(std::string_view encoding) {
  const std::string lower = base::AsciiLower(encoding);
  if (lower.empty() || lower == "identity") return std::make_unique<Identity>();
  if (lower == "gzip") return std::make_unique<Gzip>();
  if (lower == "zstd") return std::make_unique<Zstd>();
  // Not a ReadFailure: Client::Events calls this from its head callback, which turns it into a
  // refusal before any body is decoded.
  throw base::Error(fmt::format("the server sent the stream as {}, which this quav does not read",
                                base::Quote(encoding)));
}

IdleTimer::IdleTimer(base::TimeSource& clock, base::Duration idle, std::function<void()> fire)
    : clock_(clock),
      idle_(idle),
      fire_(std::move(fire)),
      deadline_(base::Later(clock.Steady(), idle).time_since_epoch().count()),
      task_([this](std::stop_token stop) { Run(stop); }) {}

IdleTimer::~IdleTimer() {
  task_.request_stop();
  // Waits for a fire already under way, so what fire uses must live until here. In Client::Events
  // the scope is declared before the timer and dies after it.
  if (task_.joinable()) task_.join();
}

void IdleTimer::Restart() {
  // Run is not woken; it finds the change when the old deadline comes. With 36 s of idle time and
  // a restart at 30 s, it wakes at 36, sees 66 and waits again.
  deadline_.store(base::Later(clock_.Steady(), idle_).time_since_epoch().count(),
                  std::memory_order_relaxed);
}

void IdleTimer::Run(const std::stop_token& stop) {
  const base::Context ctx = base::Context(stop).On(clock_);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const int64_t at = deadline_.load(std::memory_order_relaxed);
    base::WaitUntil(cv_, lock, ctx, base::Instant(base::Instant::duration(at)),
                    [] { return false; });
    if (stop.stop_requested()) return;
    // Restarted meanwhile: wait for the new deadline.
    if (deadline_.load(std::memory_order_relaxed) != at) continue;
    // Set before fire_, so whoever sees the cancellation already finds Fired() true.
    fired_.store(true);
    lock.unlock();
    fire_();
    return;
  }
}

void Client::Events(const base::Context& ctx, std::string_view server, std::string_view path,
                    std::string_view token, std::string_view name, const EventFn& handler,
                    const std::function<void()>& on_read, bool* waited) {
  // Everything below runs under a context of its own, which the idle timer cancels.
  base::CancelScope scope(ctx);
  httpclient::Request request;
  request.url = internal::Address(server, path);
  const std::string host = internal::HostOf(request.url);
  if (!token.empty()) request.header.Set("Authorization", fmt::format("Bearer {}", token));
  request.header.Set("Accept", "text/event-stream");
  // These must stay within what BodyDecoder::For can read.
  request.header.Set("Accept-Encoding", "zstd, gzip");

  auto quiet = [&] {
    return internal::NoAnswer(
        fmt::format("the {} went quiet for {}", name, base::FormatDuration(idle_)));
  };
  // Runs from before the request is sent, so it bounds the wait for the head too. It cancels scope
  // and not ctx, which keeps a quiet stream apart from a cancel by the caller.
  IdleTimer idle(*clock_, idle_, [&scope] { scope.Cancel(); });

  int status = 0;
  base::http::Header head;
  std::string refused;            // the body of an answer that is no stream
  std::exception_ptr stopped;     // why the head itself ended the stream
  std::exception_ptr read_fault;  // why the body could not be read on
  std::exception_ptr handler_fault;
  std::unique_ptr<BodyDecoder> decoder;

  // Whether the timer was restarted from a reading of the clock that still holds: one taken in
  // this piece of the body, with no wait of the handler since.
  bool fresh = false;
  const EventFn wrapped = [&](std::string_view event, std::string_view data) {
    try {
      handler(event, data);
    } catch (...) {
      // The handler's exception passes through the transport, so this note is what tells it from a
      // transport failure later.
      handler_fault = std::current_exception();
      throw;
    }
    if (waited != nullptr && *waited) {
      *waited = false;
      fresh = false;
    }
  };
  // At most one clock reading for a piece full of data lines, unless the handler waited.
  const std::function<void()> restart = [&idle, &fresh] {
    if (fresh) return;
    idle.Restart();
    fresh = true;
  };
  // The framer keeps references, so both functions are named locals; a lambda passed here would be
  // a temporary, gone after this statement.
  EventFramer framer(wrapped, restart);
  const BodyDecoder::Sink sink = [&framer](std::string_view decoded) { framer.Feed(decoded); };

  request.on_head = [&](int s, const base::http::Header& h) {
    status = s;
    head = h;
    if (s != 200) return true;
    if ((stopped = internal::TooOld(h, host))) return false;
    try {
      std::vector<std::string> encodings = h.Values("Content-Encoding");
      decoder = BodyDecoder::For(encodings.empty() ? "" : encodings.front());
    } catch (const std::exception& e) {
      stopped = internal::NoAnswer(e.what(), std::current_exception());
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (status != 200) {
      // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room and a
      // piece of 15, 10 are kept and false is returned.
      const size_t room = internal::kAnswerLimit - std::min(internal::kAnswerLimit, refused.size());
      refused.append(piece.substr(0, std::min(room, piece.size())));
      return piece.size() <= room;
    }
    fresh = false;
    try {
      decoder->Feed(piece, sink);
    } catch (const ReadFailure&) {
      read_fault = std::current_exception();
      return false;
    }
    if (on_read) on_read();
    return true;
  };

  std::exception_ptr transport_fault;
  try {
    transport_->Do(scope.context(), std::move(request));
  } catch (...) {
    if (handler_fault) throw;
    transport_fault = std::current_exception();
  }

  if (status == 0) {
    // No answer came.
    if (ctx.Done()) throw base::ContextError(ctx);
    if (idle.Fired()) std::rethrow_exception(quiet());
    std::rethrow_exception(internal::NoAnswer(base::TextOf(transport_fault), transport_fault));
  }
  if (status != 200) {
    if (transport_fault) {
      std::rethrow_exception(internal::NoAnswer(base::TextOf(transport_fault), transport_fault));
    }
    std::exception_ptr err = internal::Refusal(status, head, refused, host);
    Checked(token, err);
    std::rethrow_exception(err);
  }
  // Must come before Finish below: when the head was refused, decoder is still null.
  if (stopped) std::rethrow_exception(stopped);
  if (!transport_fault && !read_fault) {
    fresh = false;
    try {
      // The decoder goes first: if the compressed data was cut short it throws, and the half line
      // in the framer is not handed on as a last one.
      decoder->Finish(sink);
      framer.Finish();
      if (on_read) on_read();
    } catch (const ReadFailure&) {
      read_fault = std::current_exception();
    }
  }
  // The caller's own cancel wins over a timer that fired as well.
  if (ctx.Done()) throw base::ContextError(ctx);
  if (idle.Fired()) std::rethrow_exception(quiet());
  // A read fault made on_body return false, so a transport fault beside it may be only the
  // consequence.
  std::exception_ptr fault = read_fault ? read_fault : transport_fault;
  std::exception_ptr failure =
      fault ? internal::NoAnswer(base::TextOf(fault), fault)
            : internal::NoAnswer(fmt::format("the server ended the {}", name));
  // Holds for a broken stream as for an ended one. Cancelled and quiet streams have thrown above
  // and carry no retry time.
  if (framer.Retry() > base::Duration::zero()) {
    throw port::ReconnectAfter(framer.Retry(), failure);
  }
  std::rethrow_exception(failure);
}

}  // namespace quav::server
