// The terminal attach relay.
//
// Four threads: the caller runs the relay loop; an output thread long-polls the terminal's output
// and writes it; an input reader reads standard input one chunk at a time; an input writer sends
// what the loop gathered. The reader reads its next chunk only after the loop took the previous
// one, so a slow host is absorbed by the backlog (bounded by a setting), not by the reader, and
// keys typed while an input request is in flight go out together as the next one.
#include "app/ui/cli/attach.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/platform/nosigpipe.h"
#include "app/pkg/client/client.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/wait.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/host.h"
#include "server/api/model/terminal.h"

namespace quav::cli {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kCtrlBracket = '\x1d';
// An ESC "[" sequence is a key event only when its "_" stands below this index.
constexpr size_t kKeyEventScan = 96;
// The most bytes held behind a first Ctrl-].
constexpr size_t kHeldMax = 4096;

constexpr size_t kReadBuffer = 4096;
constexpr int32_t kOutputMax = 65536;
constexpr int32_t kOutputWaitMs = 1000;
constexpr base::Duration kInputWithin = 5 * base::kSecond;

constexpr base::Duration kEscapeWaitMin = base::kMillisecond;
constexpr base::Duration kEscapeWaitMax = base::kSecond;
constexpr int64_t kBacklogMin = 4096;
constexpr int64_t kBacklogMax = 16777216;

bool IsDigitOrSemicolon(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// One unit at the front of the filter's pending bytes.
struct unit {
  size_t size = 0;  // 0: the bytes so far may still become a key event; wait for more
  bool keyEvent = false;
  std::array<uint32_t, 6> fields{};  // virtual key, scan code, character, down, state, repeat
};

// The six fields between ESC "[" and "_", when there are exactly six and each reads as an
// unsigned 32-bit number.
std::optional<std::array<uint32_t, 6>> KeyEventFields(std::string_view text) {
  std::array<uint32_t, 6> fields{};
  size_t n = 0;
  for (;;) {
    size_t semi = text.find(';');
    std::string_view field = text.substr(0, semi);
    if (n == fields.size()) return std::nullopt;
    std::optional<uint32_t> v = base::ParseDecimal<uint32_t>(field);
    if (!v) return std::nullopt;
    fields[n++] = *v;
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (n != fields.size()) return std::nullopt;
  return fields;
}

unit FrontUnit(std::string_view pending) {
  if (pending.front() != kEsc) return {1};
  if (pending.size() == 1) return {0};
  if (pending[1] != '[') return {1};
  size_t i = 2;
  while (i < pending.size() && i < kKeyEventScan && IsDigitOrSemicolon(pending[i])) ++i;
  if (i >= kKeyEventScan) return {1};
  if (i == pending.size()) return {0};
  if (pending[i] != '_') return {1};
  unit u{i + 1};
  if (std::optional<std::array<uint32_t, 6>> f = KeyEventFields(pending.substr(2, i - 2))) {
    u.keyEvent = true;
    u.fields = *f;
  }
  return u;
}

enum keyField { kVirtualKey = 0, kCharacter = 2, kDown = 3, kState = 4, kRepeat = 5 };
constexpr uint32_t kAltBits = 0x1 | 0x2;

bool IsCtrlBracket(std::string_view bytes, const unit& u) {
  if (!u.keyEvent) return bytes.size() == 1 && bytes[0] == kCtrlBracket;
  return u.fields[kCharacter] == 29 && (u.fields[kState] & kAltBits) == 0 && u.fields[kDown] == 1 &&
         u.fields[kRepeat] >= 1;
}

// A key release, or Shift, Ctrl or Alt on either side.
bool IsQuiet(const unit& u) {
  if (!u.keyEvent) return false;
  uint32_t vk = u.fields[kVirtualKey];
  return u.fields[kDown] == 0 || (vk >= 16 && vk <= 18) || (vk >= 160 && vk <= 165);
}

// Whether the failure is the relay being cancelled rather than a fault.
bool IsCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const base::Error& err) {
    return base::Is(err, base::ErrCanceled);
  } catch (...) {
    return false;
  }
}

// Raw mode on the terminal behind a descriptor while it lives: keys arrive one at a time and
// unprocessed (Ctrl-C as the byte 0x03, Enter as CR), nothing is echoed, and output goes out as
// the host's terminal rendered it. Nothing happens when the descriptor is no terminal or the mode
// cannot be set.
class rawMode {
 public:
  explicit rawMode(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &before_) != 0) return;
    struct termios raw = before_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    set_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~rawMode() {
    if (set_) ::tcsetattr(fd_, TCSANOW, &before_);
  }
  rawMode(const rawMode&) = delete;
  rawMode& operator=(const rawMode&) = delete;

 private:
  int fd_;
  struct termios before_ {};
  bool set_ = false;
};

// One read of standard input, handed from the reader to the loop.
struct chunk {
  std::string data;
  base::Instant at;
  bool end = false;  // the read ended the input or failed; its bytes still count
};

// One relay from Run's start of the threads to their end.
class relay {
 public:
  relay(Attach& a, int in, int out, base::CancelScope& scope, Attach::settings s)
      : a_(a), in_(in), out_(out), scope_(scope), ctx_(scope.context()), s_(s) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw base::ErrnoError("pipe", errno);
    wakeRead_.Reset(fds[0]);
    wakeWrite_.Reset(fds[1]);
  }

  // Runs the relay to its end; the first failure reported, or none.
  std::exception_ptr run() {
    {
      // Wakes the waits for the console's input and output once the relay ends.
      std::stop_callback wake(ctx_.stop(), [fd = wakeWrite_.get()] {
        char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
      });
      std::jthread output, reader;
      try {
        output = std::jthread([this] { guarded([this] { outputTask(); }); });
        reader = std::jthread([this] { guarded([this] { readerTask(); }); });
        writer_ = std::jthread([this] { guarded([this] { writerTask(); }); });
      } catch (...) {
        // The threads that started end with the relay before they are joined.
        scope_.Cancel();
        throw;
      }
      guarded([this] { loop(); });
      scope_.Cancel();
      if (writer_.joinable()) writer_.join();
      output.join();
      reader.join();
    }
    std::lock_guard lock(failMu_);
    if (!failure_ || IsCancellation(failure_)) return nullptr;
    return failure_;
  }

 private:
  // The first failure wins and ends the relay.
  void report(std::exception_ptr e) {
    {
      std::lock_guard lock(failMu_);
      if (!failure_) failure_ = std::move(e);
    }
    scope_.Cancel();
  }

  // Runs one thread's body; what it throws ends the relay as its failure.
  template <class Fn>
  void guarded(Fn fn) {
    try {
      fn();
    } catch (...) {
      report(std::current_exception());
    }
  }

  void outputTask() {
    while (!ctx_.Done()) {
      Attach::output got;
      try {
        got = a_.read(ctx_, a_.From, kOutputMax, kOutputWaitMs);
      } catch (...) {
        if (!ctx_.Done()) report(std::current_exception());
        return;
      }
      if (!got.data.empty()) {
        if (int rc = writeOut(got.data); rc != 0) {
          if (rc > 0 && !ctx_.Done()) {
            report(std::make_exception_ptr(base::ErrnoError("write output", rc)));
          }
          return;
        }
      }
      a_.From = got.next;
      if (got.ended) {
        a_.Ended = true;
        scope_.Cancel();
        return;
      }
    }
  }

  // Writes all of data to the console unless the relay ends first, in pieces that a pipe or
  // terminal that has room takes without blocking, so that a reader of the output that stopped
  // reading does not keep the relay from ending; one that went away is a failure (EPIPE), not
  // the end of the program. 0, the errno of the write that failed, or -1 when the relay ended.
  int writeOut(std::string_view data) {
    while (!data.empty()) {
      struct pollfd fds[2] = {{out_, POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (fds[1].revents != 0) return -1;
      if (fds[0].revents == 0) continue;
      ssize_t n;
      int err;
      {
        platform::NoSigpipe no_sigpipe;
        n = ::write(out_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
        err = errno;
      }
      if (n < 0 && (err == EINTR || err == EAGAIN)) continue;
      if (n < 0) return err;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }

  void readerTask() {
    std::vector<char> buf(kReadBuffer);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        base::Wait(cv_, lock, ctx_, [this] { return token_; });
        if (ctx_.Done()) return;
        token_ = false;
      }
      ssize_t n = 0;
      for (;;) {
        struct pollfd fds[2] = {{in_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          n = -1;
          break;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        n = ::read(in_, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      chunk c;
      if (n > 0) c.data.assign(buf.data(), static_cast<size_t>(n));
      c.at = ctx_.clock().Steady();
      c.end = n <= 0;
      {
        std::lock_guard lock(mu_);
        queued_ = std::move(c);
      }
      cv_.notify_all();
      if (n <= 0) return;
    }
  }

  void writerTask() {
    for (;;) {
      std::string batch;
      {
        std::unique_lock lock(mu_);
        base::Wait(cv_, lock, ctx_, [this] { return !backlog_.empty() || closed_; });
        if (ctx_.Done() || backlog_.empty()) return;
        batch.swap(backlog_);
      }
      // The host takes at most kAttachInputMax bytes a request.
      for (size_t at = 0; at < batch.size(); at += kAttachInputMax) {
        if (!send(std::string_view(batch).substr(at, kAttachInputMax))) return;
      }
    }
  }

  // One input request; false when it failed.
  bool send(std::string_view bytes) {
    try {
      api::TerminalInputRequest req;
      req.ID = a_.TerminalID;
      req.Data = std::string(bytes);
      a_.Client->TerminalInput(ctx_.WithTimeout(kInputWithin), req);
      return true;
    } catch (...) {
      if (!ctx_.Done()) report(std::current_exception());
      return false;
    }
  }

  // REQUIRES: mu_ held. Adds to the backlog within its limit; false (and nothing added) past it.
  bool append(const std::string& bytes) {
    if (bytes.empty()) return true;
    if (backlog_.size() + bytes.size() > s_.backlog) return false;
    backlog_ += bytes;
    cv_.notify_all();
    return true;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto queued = [this] { return queued_.has_value(); };
      if (deadline_) {
        base::WaitUntil(cv_, lock, ctx_, *deadline_, queued);
      } else {
        base::Wait(cv_, lock, ctx_, queued);
      }
      if (ctx_.Done()) return;  // a backlog not yet taken is dropped
      std::string forward;
      bool leave = false;
      if (queued_) {
        chunk c = std::move(*queued_);
        queued_.reset();
        if (deadline_ && c.at >= *deadline_) forward = filter_.flush();
        deadline_.reset();
        attachForwarder::fed f = filter_.feed(c.data);
        forward += f.forward;
        if (c.end) {
          forward += filter_.flush();
        } else if (filter_.pending()) {
          deadline_ = base::Later(c.at, s_.escapeWait);
        }
        leave = f.leave || c.end;
      } else if (deadline_ && ctx_.clock().Steady() >= *deadline_) {
        forward = filter_.flush();
        deadline_.reset();
      } else {
        continue;
      }
      if (!append(forward)) {
        lock.unlock();
        report(std::make_exception_ptr(base::Error(
            fmt::format("attach input backlog exceeds {} bytes; leaving without forwarding the "
                        "remaining input",
                        s_.backlog))));
        return;
      }
      if (leave) {
        // What is gathered still goes out before the relay ends.
        closed_ = true;
        cv_.notify_all();
        lock.unlock();
        writer_.join();
        return;
      }
      token_ = true;
      cv_.notify_all();
    }
  }

  Attach& a_;
  const int in_;
  const int out_;
  base::CancelScope& scope_;
  const base::Context ctx_;  // the relay's: ends with Run's context or when the relay ends
  const Attach::settings s_;
  base::Fd wakeRead_;
  base::Fd wakeWrite_;
  std::jthread writer_;

  std::mutex failMu_;  // guards failure_
  std::exception_ptr failure_;

  std::mutex mu_;  // guards queued_, token_, backlog_ and closed_
  std::condition_variable_any cv_;
  std::optional<chunk> queued_;  // the chunk the reader handed over, not yet taken
  bool token_ = true;            // the reader may read its next chunk
  std::string backlog_;          // accepted for sending, not yet taken by the writer
  bool closed_ = false;          // the loop gave its last backlog; the writer ends once it sent it

  // The loop's own.
  attachForwarder filter_;
  std::optional<base::Instant> deadline_;  // when pending escape bytes are given up
};

}  // namespace

attachForwarder::fed attachForwarder::feed(std::string_view bytes) {
  fed out;
  for (char b : bytes) {
    pending_ += b;
    while (!pending_.empty()) {
      unit u = FrontUnit(pending_);
      if (u.size == 0) break;
      std::string bytes_of = pending_.substr(0, u.size);
      pending_.erase(0, u.size);
      bool ctrl = IsCtrlBracket(bytes_of, u);
      if (ctrl && (!held_.empty() || (u.keyEvent && u.fields[kRepeat] > 1))) {
        pending_.clear();
        held_.clear();
        out.leave = true;
        return out;
      }
      if (ctrl) {
        held_ = std::move(bytes_of);
      } else if (IsQuiet(u) && !held_.empty() && held_.size() + bytes_of.size() <= kHeldMax) {
        held_ += bytes_of;
      } else {
        out.forward += held_;
        held_.clear();
        out.forward += bytes_of;
      }
    }
  }
  return out;
}

std::string attachForwarder::flush() {
  if (pending_.empty()) return {};
  std::string out = std::move(held_);
  out += pending_;
  held_.clear();
  pending_.clear();
  return out;
}

void Attach::resize(const base::Context& ctx, int cols, int rows) const {
  try {
    api::TerminalResizeRequest req;
    req.ID = TerminalID;
    req.Cols = cols;
    req.Rows = rows;
    Client->TerminalResize(ctx, req);
  } catch (...) {
    // The next size change, or the host's own, puts it right.
  }
}

Attach::settings Attach::inputSettings(const base::Context& ctx) const {
  auto value = [&](const char* name) {
    api::GetSettingResult got = Client->GetSetting(ctx, name);
    return got.Setting ? got.Setting->Value : std::string();
  };
  std::string wait_text = value("host.attach_escape_wait");
  std::string backlog_text = value("host.attach_input_backlog");
  settings s;
  std::optional<base::Duration> wait = base::ParseDuration(wait_text);
  if (!wait || *wait < kEscapeWaitMin || *wait > kEscapeWaitMax) {
    throw base::Error(fmt::format("host.attach_escape_wait must be between 1ms and 1s, got {}",
                                  base::Quote(wait_text)));
  }
  s.escapeWait = *wait;
  std::optional<int64_t> backlog = base::ParseDecimal<int64_t>(backlog_text);
  if (!backlog || *backlog < kBacklogMin || *backlog > kBacklogMax) {
    throw base::Error(
        fmt::format("host.attach_input_backlog must be between 4096 and 16777216 bytes, got {}",
                    base::Quote(backlog_text)));
  }
  s.backlog = static_cast<size_t>(*backlog);
  return s;
}

Attach::output Attach::read(const base::Context& ctx, int64_t from, int32_t max, int32_t wait_ms) {
  api::TerminalOutputRequest req;
  req.ID = TerminalID;
  req.From = from;
  req.Max = max;
  req.WaitMs = wait_ms;
  req.GeometryAfter = geometryAfter_;
  api::TerminalOutputResult got = Client->TerminalOutput(ctx, req);
  geometryAfter_ = got.GeometryNext;
  return {got.Data.value_or(std::string()), got.Next, got.Ended};
}

void Attach::Run() {
  // Torn down in reverse: the relay's end, the console's mode put back, the relay's context
  // cancelled, the key events switched off.
  struct keyEventsOff {
    int out;
    ~keyEventsOff() { restoreAttachInput(out); }
  } key_events_off{out_};
  base::CancelScope scope(Context);
  struct cancel {
    base::CancelScope& scope;
    ~cancel() { scope.Cancel(); }
  } cancel_on_return{scope};

  // Asked while the console is not raw yet, so that Ctrl-C still interrupts a host that does not
  // answer.
  settings s = inputSettings(scope.context());
  if (Size) {
    attachSize size = Size();
    if (size.ok) resize(scope.context(), size.cols, size.rows);
  }
  rawMode raw(in_);
  relay r(*this, in_, out_, scope, s);
  if (std::exception_ptr failure = r.run()) std::rethrow_exception(failure);
}

void restoreAttachInput(int out) {
  if (out < 0 || !::isatty(out)) return;
  [[maybe_unused]] int rc = base::WriteAll(out, "\33[?9001l");
}

}  // namespace quav::cli
