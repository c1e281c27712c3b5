#include "app/internal/httpapi/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/internal/httpapi/httpapi.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/record_json.h"
#include "base/signal.h"
#include "base/wait.h"
#include "server/api/apierror/apierror.h"
#include "server/api/fail/catalogue.h"

namespace quav::httpapi {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {
std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }
}  // namespace
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

ConnContext ConnContext::With(const void* key, void* value) const {
  // Held without a share in it: the aliasing form with no owner.
  return With(key, std::shared_ptr<void>(std::shared_ptr<void>(), value));
}

ConnContext ConnContext::With(const void* key, std::shared_ptr<void> value) const {
  ConnContext out = *this;
  for (auto& [k, v] : out.values_) {
    if (k == key) {
      v = std::move(value);
      return out;
    }
  }
  out.values_.emplace_back(key, std::move(value));
  return out;
}

void* ConnContext::Value(const void* key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v.get();
  }
  return nullptr;
}

namespace {

// Bytes an answer may hold back before it starts going out in chunks.
constexpr size_t kBufferLimit = 64 << 10;
// How long a connection that is being ended after a refusal reads on, so that the client gets
// to read the answer instead of a reset.
constexpr auto kLingerFor = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;
// Bounds of what a request may make the server hold besides its head and body: each header or
// trailer field (name and value), the number of fields, and a chunk line (size and extensions)
// or the trailer section, which the parser needs whole in the read buffer.
constexpr size_t kFieldLimit = 64 << 10;
constexpr size_t kFieldsLimit = 256;
constexpr size_t kChunkLineLimit = 64 << 10;
// The most a connection reads from its socket at once.
constexpr size_t kReadSize = 64 << 10;
// The most of a request's path that InProgress tells.
constexpr size_t kAnsweringPathLimit = 256;

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether something has come on the socket that nobody read yet: bytes of a request, or the
// client's end.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// A write deadline as a count of the steady clock, for sharing between threads.
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::min();

// A connection's socket, shared by its thread and, once a handler took it over, by its new owner.
// Whoever lets go of it last closes it, so that nobody shuts, polls or reads a descriptor that has
// been closed and given to another file meanwhile.
class Sock {
 public:
  explicit Sock(int fd) : fd_(fd) {}
  ~Sock() { CloseFd(fd_); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  int fd() const { return fd_; }
  // Ends the connection both ways, waking whoever waits on it; the descriptor stays open.
  void Shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  bool shut() const { return shut_.load(); }
  // Whether a write waits for room on the socket now: the client reads no faster.
  void WriteWaits(bool waits) { write_waits_.store(waits, std::memory_order_relaxed); }
  bool WriteWaiting() const { return write_waits_.load(std::memory_order_relaxed); }

  // The deadline a handler set through its Connection; it holds for the taken-over connection too.
  void SetWriteDeadline(std::optional<TimePoint> d) {
    write_deadline_.store(d ? d->time_since_epoch().count() : kNoDeadline);
  }
  std::optional<TimePoint> WriteDeadline() const {
    Clock::rep r = write_deadline_.load();
    if (r == kNoDeadline) return std::nullopt;
    return TimePoint(Clock::duration(r));
  }

 private:
  const int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> write_waits_{false};
  std::atomic<Clock::rep> write_deadline_{kNoDeadline};
};

// What a wait on a socket ends at besides its readiness: the deadline, when there is one. No
// wait here is cancelled through a context: shutting the socket down wakes it.
base::Context Until(const std::optional<TimePoint>& deadline) {
  return deadline ? base::Context().WithDeadline(*deadline) : base::Context();
}

// A socket as Beast's synchronous stream, with deadlines on reads and writes. The connection's
// thread alone reads and writes it; Close ends its waits by shutting the socket. The socket
// blocks, but only the wait for a kept-alive client's next request blocks in a read: every other
// read and every write passes MSG_DONTWAIT and waits, when it must, in a poll bounded by its
// deadline.
//
// The first read of a request may only look at the bytes (MSG_PEEK), leaving them on the socket
// until the answer's first write, the next read, a take-over or the connection's end takes them
// off (Consume). On a Unix socket taking a client's bytes off wakes the client, which by then
// waits for its answer on the same queue: taken just before the answer goes out, they wake it
// once for both, where a read at the request's start would wake it for nothing. The bytes looked
// at are in the caller's buffer already, so whatever they hold past the request stays there, as
// a read's would.
class FdStream {
  static constexpr size_t kMaxIov = 16;

 public:
  explicit FdStream(Sock& sock) : sock_(sock), fd_(sock.fd()) {}

  void SetReadDeadline(std::optional<TimePoint> d) { read_deadline_ = d; }
  // The next read waits in the read itself: a kept-alive client sends its next request only once
  // it has read the answer, so a read at once would mostly find nothing, and a poll before it
  // would cost a call more whenever the request is there already (as it is under load).
  void AwaitBeforeRead() { await_first_ = true; }
  // The next read only looks at the bytes that come; they are taken off with the next read or
  // write after it, or by Consume.
  void PeekNext() { peek_next_ = true; }
  // Takes the bytes the last read looked at off the socket. A socket that fails meanwhile has
  // nothing more to take: the connection is ending.
  void Consume() {
    while (peeked_ > 0) {
      char scratch[16 << 10];
      ssize_t r = ::recv(fd_, scratch, std::min(peeked_, sizeof scratch), MSG_DONTWAIT);
      if (r > 0) {
        peeked_ -= static_cast<size_t>(r);
      } else if (r == 0 || errno != EINTR) {
        peeked_ = 0;
      }
    }
  }
  // The deadline of every write until it is set again; none to give each write its own.
  void SetWriteDeadline(std::optional<TimePoint> d) { sock_.SetWriteDeadline(d); }
  // The time each write may take when no deadline is set; zero for none.
  void SetWriteTimeout(base::Duration d) { write_timeout_ = d; }
  // Starts one write of the answer (of several buffers): it must finish by the deadline set,
  // else within the write timeout from now.
  void BeginWrite() {
    writing_by_ = sock_.WriteDeadline();
    if (!writing_by_ && write_timeout_ > base::Duration::zero()) {
      writing_by_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(write_timeout_);
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return ReadSome(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // One gathering write of as many of the buffers as fit in one call.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxIov];
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    if (n == 0) return 0;
    return WriteSome(iov, n, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Writes the two buffers whole (either may be empty), in as few calls as the socket takes.
  void WriteAll(net::const_buffer a, net::const_buffer b, beast::error_code& ec) {
    ec = {};
    iovec iov[2];
    size_t n = 0;
    for (net::const_buffer x : {a, b}) {
      if (x.size() > 0) iov[n++] = {const_cast<void*>(x.data()), x.size()};
    }
    iovec* at = iov;
    while (n > 0) {
      size_t wrote = WriteSome(at, n, ec);
      if (ec) return;
      while (n > 0 && wrote >= at->iov_len) {
        wrote -= at->iov_len;
        ++at;
        --n;
      }
      if (n > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + wrote;
        at->iov_len -= wrote;
      }
    }
  }

 private:
  size_t ReadSome(void* p, size_t n, beast::error_code& ec) {
    Consume();
    const int peek = std::exchange(peek_next_, false) ? MSG_PEEK : 0;
    if (std::exchange(await_first_, false)) {
      if (std::optional<size_t> got = BlockingRead(p, n, peek, ec)) return Got(*got, peek);
    }
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT | peek);
      if (r > 0) return Got(static_cast<size_t>(r), peek);
      if (r == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Await(POLLIN, read_deadline_, ec)) return 0;
    }
  }

  // Bytes a read brought; those it only looked at are to be taken off later.
  size_t Got(size_t n, int peek) {
    if (peek != 0) peeked_ = n;
    return n;
  }

  size_t WriteSome(iovec* iov, size_t n, beast::error_code& ec) {
    Consume();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      sock_.WriteWaits(true);
      const bool ready = Await(POLLOUT, writing_by_, ec);
      sock_.WriteWaits(false);
      if (!ready) return 0;
    }
  }

  // One read that blocks until bytes come, the client ends or the socket is shut down, or the
  // socket's receive timeout passes. That timeout is kept a little short of the read deadline and
  // set again only when the deadline moves by more than the margin, so that a connection sets it
  // about once: the read comes back before the deadline, and the poll of the loop after it ends
  // the wait exactly there. None when the loop is to read (the timeout passed, a signal came, the
  // deadline is too near or cannot be set); else what the read brought, ec set at its end.
  std::optional<size_t> BlockingRead(void* p, size_t n, int peek, beast::error_code& ec) {
    if (!read_deadline_) return std::nullopt;
    Clock::duration left = *read_deadline_ - Clock::now();
    if (left < 4 * kTimeoutMargin) return std::nullopt;
    if (!receive_timeout_ || *receive_timeout_ > left - kTimeoutMargin ||
        *receive_timeout_ < left - 4 * kTimeoutMargin) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left - 2 * kTimeoutMargin);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(us.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        receive_timeout_.reset();
        return std::nullopt;
      }
      receive_timeout_ = us;
    }
    ssize_t r = ::recv(fd_, p, n, peek);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }

  // Waits until the socket is ready for the events (or has failed); false with timed_out once
  // the deadline passes.
  bool Await(short events, const std::optional<TimePoint>& deadline, beast::error_code& ec) {
    int err = base::AwaitFd(fd_, events, Until(deadline));
    if (err == 0) return true;
    ec = err == ETIMEDOUT ? beast::error_code(net::error::timed_out)
                          : beast::error_code(err, boost::system::system_category());
    return false;
  }

  Sock& sock_;
  int fd_;
  // How far short of the read deadline a blocking read's timeout stays.
  static constexpr Clock::duration kTimeoutMargin = std::chrono::milliseconds(5);

  std::optional<TimePoint> read_deadline_;
  bool await_first_ = false;
  bool peek_next_ = false;
  size_t peeked_ = 0;  // bytes on the socket that the last read looked at and left there
  std::optional<Clock::duration> receive_timeout_;  // the socket's SO_RCVTIMEO, once set
  base::Duration write_timeout_{0};
  std::optional<TimePoint> writing_by_;  // of the write begun last
};

class FdConnection : public Connection {
 public:
  FdConnection(FdStream& stream, std::string_view network) : stream_(stream), network_(network) {}
  void SetWriteDeadline(std::optional<TimePoint> deadline) override {
    stream_.SetWriteDeadline(deadline);
  }
  std::string_view Network() const override { return network_; }

 private:
  FdStream& stream_;
  std::string_view network_;
};

// A connection its handler took over. It shares the socket with the connection's thread until that
// thread lets go, and Close only shuts the socket down: a Read blocked in another thread then
// returns, and the descriptor is closed once both have let go.
class TakenConn final : public Hijacked {
 public:
  TakenConn(std::shared_ptr<Sock> sock, std::string buffered)
      : sock_(std::move(sock)), buffered_(std::move(buffered)) {}
  ~TakenConn() override { Close(); }

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (sock_->shut()) throw base::Error("http: the connection is closed");
      ssize_t r = ::send(sock_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        bytes.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        int err = errno;
        Close();
        throw base::ErrnoError("http: writing to the connection", err);
      }
      sock_->WriteWaits(true);
      const int waited = base::AwaitFd(sock_->fd(), POLLOUT, Until(sock_->WriteDeadline()));
      sock_->WriteWaits(false);
      if (waited != 0) {
        Close();
        throw base::Error("http: writing to the connection: its deadline passed");
      }
    }
  }

  void SetWriteDeadline(std::optional<TimePoint> deadline) override {
    sock_->SetWriteDeadline(deadline);
  }

  size_t Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      if (sock_->shut()) return 0;
      ssize_t r = ::recv(sock_->fd(), buf, n, MSG_DONTWAIT);
      if (r >= 0) return sock_->shut() ? 0 : static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (base::AwaitFd(sock_->fd(), POLLIN, base::Context()) != 0) return 0;
    }
  }

  void Close() override { sock_->Shutdown(); }

  std::string_view Buffered() const override { return buffered_; }

 private:
  std::shared_ptr<Sock> sock_;
  const std::string buffered_;
};

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Keeps what Beast's serializer writes to it: an answer's header, which then goes out in one
// write with the body bytes that follow it.
struct HeaderText {
  std::string& text;

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      text.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
};

// The Content-Length a handler set itself: one value of digits alone; none otherwise.
std::optional<uint64_t> DeclaredLength(const base::http::Header& h) {
  const std::string* one = nullptr;
  for (const auto& [name, value] : h.Fields()) {
    if (!beast::iequals(name, "Content-Length")) continue;
    if (one != nullptr) return std::nullopt;
    one = &value;
  }
  if (one == nullptr) return std::nullopt;
  return base::ParseDecimal<uint64_t>(*one);
}

void AppendDecimal(std::string& out, uint64_t n) {
  char digits[20];
  size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(digits + i, sizeof digits - i);
}

// What a connection keeps from one answer to the next, so that each answer's header text and
// held body reuse the memory of the one before.
struct AnswerScratch {
  // What stays between answers: the room of an answer's usual header, and as much body as an
  // answer may hold back.
  static constexpr size_t kHeadKept = 4 << 10;

  std::string head;
  std::string body;
  // The room of the last request's target, path and query, for the next request's.
  std::string target, path, query;

  // Gives back what a large answer, or a long target, made it hold.
  void Trim() {
    if (head.capacity() > kHeadKept) head = std::string();
    if (body.capacity() > kBufferLimit) body = std::string();
    for (std::string* s : {&target, &path, &query}) {
      if (s->capacity() > kHeadKept) *s = std::string();
    }
  }
};

// The status line and fields of an answer's header, as Beast's serializer writes them, whenever
// the text is all that serializer would make of them: a status of three digits at most, no
// Connection field (whose value Beast edits), no name twice (Beast groups repeated names), no
// value with white space at either end (Beast trims it) and none too long for Beast. With a body,
// the fields that frame it (Content-Length, Transfer-Encoding) are left out, as the framing is
// the writer's. False, with nothing written, when the text would not be Beast's.
bool PlainFields(std::string& out, unsigned version, int status, const base::http::Header& h,
                 bool body) {
  if (status < 0 || status > 999) return false;
  const auto& fields = h.Fields();
  size_t size = 15;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (body &&
        (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding"))) {
      continue;
    }
    if (beast::iequals(name, "Connection")) return false;
    if (name.size() + 2 > std::numeric_limits<uint16_t>::max() ||
        value.size() + 2 > std::numeric_limits<uint16_t>::max()) {
      return false;
    }
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t')) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (beast::iequals(fields[j].first, name)) return false;
    }
    size += name.size() + value.size() + 4;
  }
  beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.reserve(out.size() + size + reason.size() + 64);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + status / 100),
                       static_cast<char>('0' + (status / 10) % 10),
                       static_cast<char>('0' + status % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : fields) {
    if (body &&
        (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding"))) {
      continue;
    }
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  return true;
}

// One answer on the wire. It holds the body back until the handler returns (then it goes with a
// Content-Length), until it flushes, or until it has kBufferLimit bytes (then it goes on in
// chunks, or for an HTTP/1.0 client unframed until the connection ends). A handler that set a
// Content-Length itself (a file it streams, the length a HEAD would get) is framed by it: the
// header says that length, and an answer that ends short of it ends its connection, so that the
// client sees it cut; bytes beyond it are not sent.
class Writer final : public base::http::ResponseWriter,
                     public ConnectionWriter,
                     public Hijacker,
                     public Holder {
 public:
  Writer(FdStream& stream, AnswerScratch& scratch, const ConnContext& conn, unsigned version,
         bool head, bool keep_alive, std::function<void()> on_fail)
      : stream_(stream),
        conn_(conn),
        version_(version),
        head_(head),
        keep_alive_(keep_alive),
        on_fail_(std::move(on_fail)),
        text_(scratch.head),
        buf_(scratch.body) {
    text_.clear();
    buf_.clear();
  }

  base::http::Header& Headers() override { return headers_; }

  // Lets the handler take the connection over, with the bytes read past its request;
  // taken_over runs as it does.
  void AllowHijack(std::shared_ptr<Sock> sock, beast::flat_buffer* read_ahead,
                   std::function<void()> taken_over) {
    sock_ = std::move(sock);
    read_ahead_ = read_ahead;
    taken_over_ = std::move(taken_over);
  }
  // Once the flag is set, the answer says that the connection ends with it.
  void WatchDraining(const std::atomic<bool>* draining) { draining_ = draining; }
  // Runs once, at the first Flush: the answer streams.
  void OnStream(std::function<void()> streams) { streams_ = std::move(streams); }
  // Runs at HoldLong: the handler holds its request; whether there is room for it.
  void OnHold(std::function<bool()> holds) { holds_ = std::move(holds); }

  bool HoldLong() override { return holds_ && holds_(); }

  std::unique_ptr<Hijacked> Hijack() override {
    if (!sock_) throw base::Error("http: this answer's connection cannot be taken over");
    if (hijacked_) throw base::Error("http: the connection was taken over already");
    if (status_ != 0 || header_sent_ || failed_) {
      throw base::Error("http: the answer has begun; its connection cannot be taken over");
    }
    // The taker reads on from the socket: what was only looked at of it goes first.
    stream_.Consume();
    std::string buffered = beast::buffers_to_string(read_ahead_->data());
    auto taken = std::make_unique<TakenConn>(sock_, std::move(buffered));
    read_ahead_->consume(read_ahead_->size());
    hijacked_ = true;
    if (taken_over_) taken_over_();
    return taken;
  }

  bool TakenOver() const { return hijacked_; }

  // The fields go into the header as they are now: their text when it is plain (PlainFields),
  // else a copy for Beast to write.
  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status;
    bool body = BodyAllowed(status);
    declared_at_header_ = body ? DeclaredLength(headers_) : std::nullopt;
    text_.clear();
    plain_ = PlainFields(text_, version_, status, headers_, body);
    if (!plain_) sent_ = headers_;
  }

  void Write(std::string_view bytes) override {
    if (hijacked_) throw base::Error("http: the connection was taken over");
    if (failed_) throw base::Error("http: the connection is gone");
    if (status_ == 0) WriteHeader(200);
    body_bytes_ += bytes.size();
    if (head_ || !BodyAllowed(status_)) return;
    buf_.append(bytes);
    if (buf_.size() >= kBufferLimit) Send(false);
  }

  void Flush() override {
    if (hijacked_) throw base::Error("http: the connection was taken over");
    if (failed_) throw base::Error("http: the connection is gone");
    if (status_ == 0) WriteHeader(200);
    if (streams_) std::exchange(streams_, nullptr)();
    Send(false);
  }

  const ConnContext& ConnectionContext() const override { return conn_; }

  // Sends the rest of the answer; false when the connection failed on the way.
  bool Finish() {
    if (failed_ || hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    try {
      Send(true);
    } catch (const base::Error&) {
      return false;
    }
    return true;
  }

  bool HeaderSent() const { return header_sent_; }
  bool KeepAlive() const { return keep_alive_ && !failed_; }
  bool Failed() const { return failed_; }
  // Forgets an answer that has not started going out, so that another can take its place.
  void Reset() {
    headers_ = {};
    sent_ = {};
    status_ = 0;
    text_.clear();
    plain_ = false;
    declared_at_header_.reset();
    buf_.clear();
    body_bytes_ = 0;
  }
  void SetKeepAlive(bool keep) { keep_alive_ = keep_alive_ && keep; }

 private:
  enum class Framing { kLength, kChunked, kUntilClose };

  // Makes the header's text, in text_: the framing chosen now, and the fields as WriteHeader
  // took them, the way Beast's serializer writes a header.
  void MakeHeader(bool last) {
    bool body = BodyAllowed(status_);
    std::optional<uint64_t> declared = declared_at_header_;
    std::optional<uint64_t> length;
    bool chunked = false;
    if (!body) {
      framing_ = Framing::kLength;
    } else if (declared) {
      framing_ = Framing::kLength;
      declared_ = declared;
      length = declared;
    } else if (last) {
      framing_ = Framing::kLength;
      length = body_bytes_;
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
      chunked = true;
    } else {
      framing_ = Framing::kUntilClose;
      keep_alive_ = false;
    }
    if (draining_ != nullptr && draining_->load()) keep_alive_ = false;
    if (plain_) {
      // As Beast sets them on fields without a Connection: each after the fields.
      if (length) {
        text_.append("Content-Length: ");
        AppendDecimal(text_, *length);
        text_.append("\r\n");
      }
      if (chunked) text_.append("Transfer-Encoding: chunked\r\n");
      if (version_ >= 11 && !keep_alive_) text_.append("Connection: close\r\n");
      if (version_ < 11 && keep_alive_) text_.append("Connection: keep-alive\r\n");
      text_.append("\r\n");
      return;
    }
    bhttp::response<bhttp::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : sent_.Fields()) {
      if (body && (bhttp::string_to_field(name) == bhttp::field::content_length ||
                   bhttp::string_to_field(name) == bhttp::field::transfer_encoding)) {
        continue;  // the framing is ours to choose
      }
      res.insert(beast::string_view(name.data(), name.size()),
                 beast::string_view(value.data(), value.size()));
    }
    if (length) res.content_length(*length);
    if (chunked) res.chunked(true);
    res.keep_alive(keep_alive_);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    text_.clear();
    HeaderText text{text_};
    beast::error_code ec;
    bhttp::write_header(text, sr, ec);
  }

  // Sends what the answer holds in one gathering write: the header when it has not gone yet, the
  // body bytes held, and at the end of a chunked answer its last chunk. An answer the handler
  // returns without flushing thus goes in one write, and its client is woken once.
  void Send(bool last) {
    beast::error_code ec;
    stream_.BeginWrite();
    if (!header_sent_) {
      MakeHeader(last);
      header_sent_ = true;
    } else {
      text_.clear();
    }
    if (declared_ && !buf_.empty()) {
      uint64_t room = *declared_ - declared_sent_;
      if (buf_.size() > room) {
        buf_.resize(room);
        keep_alive_ = false;
      }
      declared_sent_ += buf_.size();
    }
    if (last && declared_ && !head_ && declared_sent_ < *declared_) keep_alive_ = false;
    const bool end_chunks = last && framing_ == Framing::kChunked;
    net::const_buffer head = net::buffer(text_);
    if (!buf_.empty()) {
      net::const_buffer bytes = net::buffer(buf_);
      if (framing_ != Framing::kChunked) {
        stream_.WriteAll(head, bytes, ec);
      } else if (end_chunks) {
        net::write(stream_,
                   beast::buffers_cat(head, bhttp::make_chunk(bytes), bhttp::make_chunk_last()),
                   ec);
      } else {
        net::write(stream_, beast::buffers_cat(head, bhttp::make_chunk(bytes)), ec);
      }
      buf_.clear();
    } else if (end_chunks) {
      net::write(stream_, beast::buffers_cat(head, bhttp::make_chunk_last()), ec);
    } else if (head.size() > 0) {
      stream_.WriteAll(head, {}, ec);
    }
    text_.clear();
    if (ec) Failed(ec);
  }

  [[noreturn]] void Failed(const beast::error_code& ec) {
    failed_ = true;
    keep_alive_ = false;
    if (on_fail_) on_fail_();
    throw base::Error(fmt::format("http: writing the answer: {}", ec.message()));
  }

  FdStream& stream_;
  const ConnContext& conn_;
  unsigned version_;
  bool head_;
  bool keep_alive_;
  std::function<void()> on_fail_;
  std::shared_ptr<Sock> sock_;                // set when the connection may be taken over
  std::function<void()> taken_over_;          // told when it is
  std::function<void()> streams_;             // told at the first Flush
  std::function<bool()> holds_;               // told at HoldLong
  beast::flat_buffer* read_ahead_ = nullptr;  // with it, the bytes read past the request
  bool hijacked_ = false;
  const std::atomic<bool>* draining_ = nullptr;
  base::http::Header headers_;
  // From WriteHeader on: the fields' text when plain, else the fields as they were then.
  bool plain_ = false;
  base::http::Header sent_;
  std::optional<uint64_t> declared_at_header_;  // the handler's Content-Length then
  int status_ = 0;
  bool header_sent_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::kLength;
  std::string& text_;  // the header's text, until it goes
  std::string& buf_;   // the body bytes held
  uint64_t body_bytes_ = 0;
  std::optional<uint64_t> declared_;  // the handler's Content-Length, once the header is out
  uint64_t declared_sent_ = 0;        // body bytes sent within it
};

// Watches the sockets of the connections whose handlers run, and cancels a connection's context
// as soon as its client hangs up: the connection is reset, or closed for reading too (POLLHUP,
// POLLERR, which poll reports unasked). Bytes of a next request wait unread, and a client that
// has only shut down its writing side (POLLRDHUP) waits for its answer.
class HangupWatch {
 public:
  HangupWatch()
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (wake_ < 0 || timer_ < 0) {
      const int err = errno;
      if (wake_ >= 0) CloseFd(wake_);
      if (timer_ >= 0) CloseFd(timer_);
      throw base::ErrnoError("http: the hang-up watch's descriptors", err);
    }
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~HangupWatch() {
    thread_.request_stop();
    Wake();
    thread_.join();
    CloseFd(wake_);
    CloseFd(timer_);
  }

  // Until Forget(id), a hang-up on fd requests stop on the source. The caller keeps fd open
  // until after Forget.
  //
  // Most handlers answer in well under a poll round, so neither call wakes the watcher: while it
  // polls in rounds a new socket joins the next round, at most kRound later, and one forgotten
  // meanwhile is only polled once more (its hang-up is then ignored, since it is no longer
  // watched). After a second of rounds that brought no new socket, or as soon as no socket is
  // left to watch, the watcher polls without a time limit; a socket watched then joins the
  // watch a round later too, when the timer Watch sets ends, and a handler that answered before
  // that takes the timer back: a command answered now and then never wakes the watcher. Only a
  // socket that the sleeping watcher polls wakes it when forgotten.
  uint64_t Watch(int fd, std::stop_source* source) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++last_id_;
    entries_.push_back({id, fd, source});
    // The timer is set and stopped under the lock, so that a stop never undoes a later setting.
    if (asleep_ && !armed_) {
      armed_ = true;
      SetTimer(kRound);
    }
    return id;
  }
  // A watcher asleep for good must let go of a socket it polls now: a socket polled stays open
  // (its peer sees no end) until the poll returns, even after its descriptor was closed.
  void Forget(uint64_t id) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      const size_t before = entries_.size();
      std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
      if (asleep_ && entries_.size() != before) {
        wake = id <= polledTop_;
        if (wake) asleep_ = false;
        // No socket is left for the timer to bring into the watch.
        if (armed_ && (entries_.empty() || entries_.back().id <= polledTop_)) {
          armed_ = false;
          SetTimer(base::Duration::zero());
        }
      }
    }
    if (wake) Wake();
  }

 private:
  struct Entry {
    uint64_t id;
    int fd;
    std::stop_source* source;
  };

  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof one);
    (void)r;  // a full counter wakes the watcher just as well
  }

  // Sets the timer to end after d, or stops it for a zero d.
  void SetTimer(base::Duration d) {
    itimerspec spec{};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    ::timerfd_settime(timer_, 0, &spec, nullptr);
  }

  void Run(const std::stop_token& stop) {
    std::vector<Entry> polled;
    std::vector<pollfd> fds;
    uint64_t seen = 0;     // the highest id polled so far; ids only grow
    int quiet_rounds = 0;  // rounds in a row that brought no new socket
    while (!stop.stop_requested()) {
      int timeout;
      {
        std::lock_guard lock(mu_);
        polled = entries_;
        uint64_t top = polled.empty() ? 0 : polled.back().id;
        quiet_rounds = top > seen ? 0 : quiet_rounds + 1;
        seen = std::max(seen, top);
        polledTop_ = top;
        asleep_ = polled.empty() || quiet_rounds * kRound >= std::chrono::seconds(1);
        timeout = asleep_ ? -1 : static_cast<int>(kRound.count());
      }
      fds.assign({pollfd{wake_, POLLIN, 0}, pollfd{timer_, POLLIN, 0}});
      for (const Entry& e : polled) fds.push_back(pollfd{e.fd, 0, 0});
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0) continue;  // EINTR
      uint64_t n;
      if (fds[0].revents != 0) {
        ssize_t got = ::read(wake_, &n, sizeof n);
        (void)got;
      }
      std::lock_guard lock(mu_);
      if (fds[1].revents != 0) {
        ssize_t got = ::read(timer_, &n, sizeof n);
        (void)got;
        armed_ = false;
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
        uint64_t id = polled[i - 2].id;
        // Only a connection still watched: its socket is still the one polled.
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.id == id; });
        if (it == entries_.end()) continue;
        it->source->request_stop();
        entries_.erase(it);
      }
    }
  }

  static constexpr std::chrono::milliseconds kRound{20};

  int wake_;
  int timer_;      // ends a round after a socket was watched while the watcher slept
  std::mutex mu_;  // guards entries_, last_id_, asleep_, armed_ and polledTop_
  std::vector<Entry> entries_;
  uint64_t last_id_ = 0;
  bool asleep_ = false;     // the watcher polls without a time limit
  bool armed_ = false;      // the timer is set and has not ended yet
  uint64_t polledTop_ = 0;  // the highest id among the sockets the watcher polls now
  std::jthread thread_;
};

// The bytes of request bodies that all connections hold, within a bound.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes; false, taking nothing, when they would pass the bound.
  bool Take(size_t n) {
    size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Beast's parser with our request as its message. Besides Beast's own checks it bounds each
// field and the number of fields (a header_limit failure), refuses a Transfer-Encoding whose last
// coding is not chunked (which Beast would read as a request without a body, its body taken for
// the next request), and takes the body's memory from the shared budget (busy() when that is
// spent). What it took goes back with the body at Release, or when it is destroyed.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // The request's target, path and query are read into the room the scratch kept of the
  // connection's last request, and given back to it at the end.
  RequestParser(BodyBudget& budget, AnswerScratch& room, size_t header_limit, size_t body_limit)
      : budget_(budget), room_(room), limit_(body_limit) {
    this->header_limit(static_cast<uint32_t>(
        std::min<size_t>(header_limit, std::numeric_limits<uint32_t>::max())));
    this->body_limit(body_limit);
    r_.target = std::move(room.target);
    r_.path = std::move(room.path);
    r_.raw_query = std::move(room.query);
    r_.target.clear();
    r_.path.clear();
    r_.raw_query.clear();
  }
  ~RequestParser() override {
    Release();
    room_.target = std::move(r_.target);
    room_.path = std::move(r_.path);
    room_.query = std::move(r_.raw_query);
  }

  // Drops the body and gives back what it took.
  void Release() {
    r_.body = std::string();
    budget_.Give(taken_);
    taken_ = 0;
    reserved_ = 0;
  }

  base::http::Request& request() { return r_; }
  unsigned version() const { return version_; }
  bhttp::verb method() const { return method_; }
  // Whether the parse failed for want of room in the shared body budget.
  bool busy() const { return busy_; }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    r_.method.assign(View(method_str));
    r_.target.assign(View(target));
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kFieldsLimit || name.size() + value.size() > kFieldLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Trailers come after the header and frame nothing.
    if (f == bhttp::field::transfer_encoding && !is_header_done()) coded_ = true;
    r_.header.Add(View(name), View(value));
  }

  void on_header_impl(beast::error_code& ec) override {
    if (coded_ && !chunked()) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (auto length = content_length(); length && *length > 0) {
      if (!Take(static_cast<size_t>(*length))) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      r_.body.reserve(static_cast<size_t>(*length));
    }
  }

  void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}

  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    // Within the Content-Length, whose bytes are taken and reserved already.
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(uint64_t, beast::string_view body, beast::error_code& ec) override {
    if (r_.body.size() + body.size() > reserved_) {
      // Grows by doubling, up to the body limit (which Beast keeps the chunks within), into a
      // buffer of exactly the size taken; the old one is given back once it has been copied.
      size_t need = r_.body.size() + body.size();
      size_t size = std::max({need, std::min(2 * reserved_, limit_), size_t{64}});
      if (!Take(size)) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      std::string grown;
      grown.reserve(size);
      grown.append(r_.body);
      r_.body.swap(grown);
      grown = std::string();
      budget_.Give(reserved_);
      taken_ -= reserved_;
      reserved_ = size;
    }
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  bool Take(size_t n) {
    if (!budget_.Take(n)) {
      busy_ = true;
      return false;
    }
    taken_ += n;
    return true;
  }

  BodyBudget& budget_;
  AnswerScratch& room_;
  const size_t limit_;  // the body limit
  base::http::Request r_;
  bhttp::verb method_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  size_t fields_ = 0;
  bool coded_ = false;  // a Transfer-Encoding came in the header
  bool busy_ = false;
  size_t taken_ = 0;     // from the budget, in all
  size_t reserved_ = 0;  // the chunked body's buffer, in taken_
};

enum class Stage { kHead, kBody };

// Reads into buf and hands what came to the parser until the head, or the whole request, is
// parsed; ec set by the stream (end of file, a deadline, a reset) or the parser. Beast's own
// read would grow the buffer without bound while a chunk line or the trailers never end; here it
// never passes its max_size, and a chunk line or trailer section of kChunkLineLimit bytes that
// the parser still cannot take is a bad chunk. on_read runs after each read that brought bytes.
template <class OnRead>
void ReadStage(FdStream& stream, beast::flat_buffer& buf, RequestParser& p, Stage stage,
               const OnRead& on_read, beast::error_code& ec) {
  p.eager(stage == Stage::kBody);
  for (;;) {
    ec = {};
    if (stage == Stage::kHead ? p.is_header_done() : p.is_done()) return;
    if (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != bhttp::error::need_more) return;
      if (!ec && used > 0) continue;
      ec = {};
    }
    if (stage == Stage::kBody && buf.size() >= kChunkLineLimit) {
      ec = bhttp::error::bad_chunk;
      return;
    }
    size_t room = buf.max_size() - buf.size();
    if (room == 0) {
      ec = stage == Stage::kHead ? bhttp::error::header_limit : bhttp::error::bad_chunk;
      return;
    }
    size_t n = stream.read_some(buf.prepare(std::min(room, kReadSize)), ec);
    if (ec) return;
    buf.commit(n);
    on_read();
  }
}

bool ParseFailure(const beast::error_code& ec) {
  return ec.category() == beast::error_code(bhttp::error::need_more).category();
}

struct Listener {
  int fd = -1;
  int wake = -1;
  std::string network;
  std::string unix_path;  // removed at Close
  std::jthread thread;
};

// Which of the server's bounds a connection counts toward: connection_limit, long_lived_limit,
// connection_limit as a long-lived one past its own bound, or neither once it ends or was closed
// to make room for another (its thread is still to join).
enum class Place { kRequests, kLongLived, kSpilled, kLetGo };

struct Conn {
  std::string network;
  std::stop_source stop;
  // Guarded by the server's mu.
  Place place = Place::kRequests;
  // Guards sock, which the connection's thread lets go of as it ends (closing the socket unless
  // a handler took it over), idle and idle_since.
  std::mutex mu;
  std::shared_ptr<Sock> sock;
  // Waiting for the first byte of a request: a graceful end may close it, and so may a new
  // connection that finds the server full.
  bool idle = true;
  // It has answered a request and waits for the next: a client that keeps connections knows
  // that one may end while it waits so. A connection that has carried nothing yet is a client's
  // that is sending its first request.
  bool kept = false;
  TimePoint idle_since = Clock::now();  // accepted, or last answered
  // The method and path of the request being answered, from its handler's start to its answer's
  // end (or the handler's return, for a connection taken over); empty between requests.
  std::string answering;

  // Ends the connection's waits and cancels its requests; the connection's thread closes it.
  void Shut() {
    stop.request_stop();
    std::lock_guard lock(mu);
    if (sock) sock->Shutdown();
  }
  // Shuts the connection when it waits for a request and nothing of one has come, one that has
  // carried none yet only when fresh_too; whether it did.
  bool ShutIfIdle(bool fresh_too) {
    std::lock_guard lock(mu);
    if (!idle || !sock || (!kept && !fresh_too) || Readable(sock->fd())) return false;
    stop.request_stop();
    sock->Shutdown();
    return true;
  }
  // Since when it waits for a request, when it does and nothing of one (nor its client's end)
  // has come yet.
  std::optional<TimePoint> Waiting() {
    std::lock_guard lock(mu);
    if (!idle || !sock || Readable(sock->fd())) return std::nullopt;
    return idle_since;
  }
};

// A thread that serves connections one after the other: started for a connection when no other
// waits, it then waits for the next one among the server's idle threads, or ends when enough
// wait already.
struct Worker {
  // Notified once thread is set, so that the thread ends (and is joined) only after.
  base::Signal started;
  std::jthread thread;
  // Guarded by the server's mu: the connection handed to it while it waits, and the cue of its
  // wait.
  Conn* next = nullptr;
  std::condition_variable wake;
  // The connection it served last when it ended, counted among those let go until the thread
  // is joined.
  std::unique_ptr<Conn> last;
};

// Answers a connection beyond the limit from the accept thread, without waiting on it: one
// non-blocking send (the answer is far smaller than any socket buffer), then what the client has
// sent so far is read away, so that the close does not reset the connection before the client
// reads the answer.
void RefuseConnection(int fd) {
  std::string busy;
  try {
    apierror::Answer answer = apierror::Respond(Busy());
    answer.body += '\n';
    busy = fmt::format(
        "HTTP/1.1 {} Service Unavailable\r\n"
        "Content-Type: application/json\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Retry-After: 1\r\n"
        "Connection: close\r\n"
        "Content-Length: {}\r\n"
        "\r\n"
        "{}",
        answer.status, answer.body.size(), answer.body);
  } catch (const std::exception&) {
    // Out of memory: the client sees the connection end.
  }
  ssize_t sent = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a client that cannot take it is closed all the same
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  CloseFd(fd);
}

// Writes a refusal of connections to the log; a line that cannot be made or written is dropped.
template <class Write>
void TryLog(const Write& write) noexcept {
  try {
    write(RefusalLogger());
  } catch (const std::exception&) {
  }
}

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<base::http::Handler> h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), bodies(options.bodies_limit) {}

  std::shared_ptr<base::http::Handler> handler;
  ServerOptions options;
  HangupWatch hangups;
  BodyBudget bodies;

  // Set, before the connections are looked at, by a graceful end: a connection asks for no request
  // more once it has answered the one it reads.
  std::atomic<bool> draining{false};
  // Set by a graceful end once accepting has stopped, before the idle connections are shut: a
  // connection that comes to wait for a request after then ends by itself. Never sooner, so that
  // a client that sees its idle connection end finds nothing accepting when it connects again.
  std::atomic<bool> idle_ends{false};

  mutable std::mutex mu;  // guards everything below
  bool closed = false;
  std::list<std::unique_ptr<Listener>> listeners;
  std::list<std::unique_ptr<Conn>> conns;      // being served
  std::list<std::unique_ptr<Worker>> workers;  // serving or waiting
  std::list<std::unique_ptr<Worker>> ended;    // whose threads have ended or are ending, to join
  std::vector<Worker*> idle;                   // of workers, waiting for a connection
  // Connections being served, or whose thread is still to be joined, by their place.
  size_t held = 0;       // toward connection_limit
  size_t long_held = 0;  // toward long_lived_limit
  size_t spilled = 0;    // long-lived, toward connection_limit
  size_t let_go = 0;     // closed to make room, or served last by a thread that ends
  // Set by the first connection refused for want of a thread, or beyond the limit, and cleared
  // by the next one served, so that a burst of refusals is logged once.
  bool threadless = false;
  bool over_limit = false;
  std::condition_variable_any reap;     // ended has workers, or the reaper is to stop
  std::condition_variable_any drained;  // held went down
  std::jthread reaper;

  // The connections held, whatever their place.
  size_t Threads() const { return held + long_held + spilled + let_go; }
  // The places of connection_limit taken.
  size_t Requests() const { return held + spilled; }
  size_t& CountOf(Place place) {
    switch (place) {
      case Place::kRequests:
        return held;
      case Place::kLongLived:
        return long_held;
      case Place::kSpilled:
        return spilled;
      case Place::kLetGo:
        break;
    }
    return let_go;
  }
  void Move(Conn& c, Place to) {
    --CountOf(c.place);
    ++CountOf(to);
    c.place = to;
  }
  // Joins the threads, with no lock held, and holds the connections they served last no more.
  void Join(std::list<std::unique_ptr<Worker>>& joining) {
    for (auto& w : joining) {
      if (w->thread.joinable()) w->thread.join();
    }
    {
      std::lock_guard lock(mu);
      for (auto& w : joining) {
        if (w->last) --CountOf(w->last->place);
      }
      drained.notify_all();
    }
    joining.clear();
  }
  // Makes room among the requests' connections by closing the one that has waited longest for
  // its next request; whether there was one.
  bool LetOneGo();
  // Counts the connection as long-lived from now on, toward long_lived_limit or past it among
  // the places requests_kept leaves, when there is room; whether it is counted so.
  bool LongLived(Conn& c);
  // Counts a long-lived connection as a request's again, when there is room; whether it may wait
  // there for a next request.
  bool BackToRequests(Conn& c);

  void Accept(Listener& l, const std::stop_token& stop);
  void Start(int fd, const std::string& network);
  // Serves the connection, and those handed to the worker after it.
  void Work(Worker& w, Conn* c);
  // Lets go of the connection the worker has served; the next one it is to serve, once one is
  // handed to it, or null when it is to end.
  Conn* Next(Worker& w, Conn* done);
  void Ended(Worker* w);
  void Reap(const std::stop_token& stop);
  void Run(Conn& c);
  bool ServeOne(Conn& c, const std::shared_ptr<Sock>& sock, FdStream& stream,
                beast::flat_buffer& buf, AnswerScratch& scratch, const ConnContext& cc);
  void Linger(int fd, FdStream& stream);
  // With backlog, the connections that came before accepting stopped are taken and served
  // first (a Unix socket's file is removed before, so that no more can come).
  void StopListeners(bool backlog);
  void StartListener(std::unique_ptr<Listener> l);
};

void Server::Impl::StartListener(std::unique_ptr<Listener> l) {
  l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake < 0) {
    int err = errno;
    CloseFd(l->fd);
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
    throw base::ErrnoError("http: eventfd", err);
  }
  std::lock_guard lock(mu);
  if (closed || draining.load()) {
    CloseFd(l->fd);
    CloseFd(l->wake);
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
    throw base::Error("http: the server is closed");
  }
  Listener* raw = l.get();
  raw->thread = std::jthread([this, raw](std::stop_token stop) { Accept(*raw, stop); });
  listeners.push_back(std::move(l));
}

void Server::Impl::Accept(Listener& l, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) continue;
    if (fds[1].revents != 0) break;
    // A blocking socket, whose every read and write but one says MSG_DONTWAIT (FdStream).
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause rather than spin, and let connections end.
        pollfd w{l.wake, POLLIN, 0};
        ::poll(&w, 1, 100);
      }
      continue;
    }
    if (l.network == "tcp") {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    try {
      Start(fd, l.network);
    } catch (...) {
      // Start closes what it cannot serve; the loop goes on whatever happens to one connection.
    }
  }
}

void Server::Impl::Start(int fd, const std::string& network) {
  Conn* raw = nullptr;
  Worker* worker = nullptr;
  bool log_over = false;
  {
    std::lock_guard lock(mu);
    if (closed) {
      CloseFd(fd);
      return;
    }
    if (Requests() >= options.connection_limit && !LetOneGo()) {
      log_over = !over_limit;
      over_limit = true;
    } else {
      // Everything is made before anything is held: a failure leaves nothing behind, and the
      // socket is the connection's only once nothing can fail any more.
      try {
        std::list<std::unique_ptr<Conn>> made;
        made.push_back(std::make_unique<Conn>());
        made.front()->network = network;
        std::list<std::unique_ptr<Worker>> thread;
        if (idle.empty()) thread.push_back(std::make_unique<Worker>());
        made.front()->sock = std::make_shared<Sock>(fd);
        raw = made.front().get();
        if (!thread.empty()) worker = thread.front().get();
        conns.splice(conns.end(), made);
        workers.splice(workers.end(), thread);
        ++held;
      } catch (const std::exception&) {
        raw = nullptr;  // out of memory: refused as beyond the limit
        worker = nullptr;
      }
    }
    if (raw != nullptr && worker == nullptr) {
      // A thread that waits already serves it, the one that came to wait last (its stack the
      // likeliest still in the cache).
      Worker* w = idle.back();
      idle.pop_back();
      w->next = raw;
      w->wake.notify_one();
      threadless = false;
      over_limit = false;
      return;
    }
  }
  if (raw == nullptr) {
    if (log_over) {
      TryLog([&](const base::log::Logger& log) {
        log.Warn("http: connections refused: as many are held as the server keeps",
                 {{"network", network}, {"limit", options.connection_limit}});
      });
    }
    RefuseConnection(fd);
    return;
  }
  // The thread starts without the lock held: making one can be slow when threads are short.
  // Close joins the accept threads before it takes the workers, so worker stays ours until
  // started is notified. The connection is served at once; only the thread's hand-over to the
  // reaper, which joins worker->thread, waits until that is set (by then long since, mostly).
  try {
    std::function<void()> body = [this, worker, raw] { Work(*worker, raw); };
    worker->thread = options.start_thread ? options.start_thread(std::move(body))
                                          : std::jthread(std::move(body));
  } catch (const std::exception& e) {
    std::unique_ptr<Conn> failed;
    std::unique_ptr<Worker> unstarted;
    bool log_threadless;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->get() == raw) {
          failed = std::move(*it);
          conns.erase(it);
          break;
        }
      }
      for (auto it = workers.begin(); it != workers.end(); ++it) {
        if (it->get() == worker) {
          unstarted = std::move(*it);
          workers.erase(it);
          break;
        }
      }
      --held;
      drained.notify_all();
      log_threadless = !threadless;
      threadless = true;
    }
    if (log_threadless) {
      TryLog([&](const base::log::Logger& log) {
        log.Warn("http: connections refused: no thread could be started for them",
                 {{"network", network}, base::log::Err("error", e)});
      });
    }
    return;  // the socket goes with failed
  }
  {
    std::lock_guard lock(mu);
    threadless = false;
    over_limit = false;
  }
  worker->started.Notify();
}

void Server::Impl::Work(Worker& w, Conn* c) {
  while (c != nullptr) {
    Run(*c);
    c = Next(w, c);
  }
  w.started.Wait();
  Ended(&w);
}

Conn* Server::Impl::Next(Worker& w, Conn* done) {
  std::unique_ptr<Conn> gone;
  std::unique_lock lock(mu);
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == done) {
      gone = std::move(*it);
      conns.erase(it);
      break;
    }
  }
  if (closed || idle.size() >= options.idle_threads) {
    // The thread ends; until it is joined, the connection counts as one let go.
    Move(*gone, Place::kLetGo);
    w.last = std::move(gone);
    return nullptr;
  }
  // Its place is free from now on.
  --CountOf(gone->place);
  drained.notify_all();
  gone.reset();
  idle.push_back(&w);
  w.wake.wait(lock, [&] { return w.next != nullptr || closed; });
  if (w.next == nullptr) {
    // Close ended the wait; it left the worker among the idle ones.
    std::erase(idle, &w);
    return nullptr;
  }
  return std::exchange(w.next, nullptr);
}

// Hands the worker, whose thread is ending, to the reaper; Close may have taken it already.
void Server::Impl::Ended(Worker* w) {
  std::lock_guard lock(mu);
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if (it->get() == w) {
      ended.splice(ended.end(), workers, it);
      reap.notify_one();
      return;
    }
  }
}

// Joins the threads of ended workers, with no lock held, so that neither accepting nor
// anything else waits on a thread's end.
void Server::Impl::Reap(const std::stop_token& stop) {
  base::Context ctx(stop);
  for (;;) {
    std::list<std::unique_ptr<Worker>> joining;
    {
      std::unique_lock lock(mu);
      if (!base::Wait(reap, lock, ctx, [&] { return !ended.empty(); })) return;
      joining.swap(ended);
    }
    Join(joining);
  }
}

bool Server::Impl::LetOneGo() {
  Conn* oldest = nullptr;
  TimePoint since;
  for (auto& c : conns) {
    if (c->place != Place::kRequests) continue;
    std::optional<TimePoint> waiting = c->Waiting();
    if (waiting && (oldest == nullptr || *waiting < since)) {
      oldest = c.get();
      since = *waiting;
    }
  }
  // It may have begun a request since: then it stays, and the newcomer is refused.
  if (oldest == nullptr || !oldest->ShutIfIdle(true)) return false;
  Move(*oldest, Place::kLetGo);
  return true;
}

bool Server::Impl::LongLived(Conn& c) {
  std::lock_guard lock(mu);
  if (c.place == Place::kRequests) {
    if (long_held < options.long_lived_limit) {
      Move(c, Place::kLongLived);
    } else if (spilled + options.requests_kept < options.connection_limit) {
      Move(c, Place::kSpilled);
    }
  }
  return c.place == Place::kLongLived || c.place == Place::kSpilled;
}

bool Server::Impl::BackToRequests(Conn& c) {
  std::lock_guard lock(mu);
  if (c.place == Place::kSpilled) {
    Move(c, Place::kRequests);  // the same place of connection_limit
    return true;
  }
  if (c.place != Place::kLongLived) return true;
  if (Requests() >= options.connection_limit) return false;
  Move(c, Place::kRequests);
  return true;
}

void Server::Impl::Run(Conn& c) {
  std::shared_ptr<Sock> sock;
  {
    std::lock_guard lock(c.mu);
    sock = c.sock;
  }
  FdStream stream(*sock);
  stream.SetWriteTimeout(options.write_timeout);
  FdConnection connection(stream, c.network);
  ConnContext cc{base::Context(c.stop.get_token())};
  bool ok = true;
  if (options.connection_context) {
    try {
      cc = options.connection_context(std::move(cc), connection);
    } catch (...) {
      ok = false;  // the hook refused the connection
    }
  }
  try {
    // Big enough for a whole head, and for a chunk line short of its bound and one more read.
    beast::flat_buffer buf(std::max(options.header_limit, kChunkLineLimit + kReadSize));
    AnswerScratch scratch;
    while (ok && !c.stop.stop_requested()) {
      if (!ServeOne(c, sock, stream, buf, scratch, cc)) break;
      scratch.Trim();
    }
  } catch (...) {
    // A thread never lets a failure escape; the connection just ends.
  }
  // A socket closed with bytes left unread on it would be reset, cutting the answer short.
  stream.Consume();
  // Close no longer reaches the socket, which closes as this returns unless a handler took it
  // over and holds it still.
  std::lock_guard lock(c.mu);
  c.sock.reset();
}

void Server::Impl::Linger(int fd, FdStream& stream) {
  ::shutdown(fd, SHUT_WR);
  stream.SetReadDeadline(Clock::now() + kLingerFor);
  char scratch[16 << 10];
  size_t total = 0;
  beast::error_code ec;
  while (total < kLingerBytes) {
    size_t n = stream.read_some(net::buffer(scratch), ec);
    if (ec) break;
    total += n;
  }
}

// Reads one request and answers it; false when the connection is to end.
bool Server::Impl::ServeOne(Conn& c, const std::shared_ptr<Sock>& sock, FdStream& stream,
                            beast::flat_buffer& buf, AnswerScratch& scratch,
                            const ConnContext& cc) {
  auto fail_conn = [&c] { c.stop.request_stop(); };
  size_t body_limit = std::min(options.body_limit, options.bodies_limit);
  RequestParser parser(bodies, scratch, options.header_limit, body_limit);
  beast::error_code ec;
  // A deadline a handler set held for its answer alone.
  stream.SetWriteDeadline(std::nullopt);

  // A refused request's body is dropped before the answer, so that a client told to come back
  // finds the room it took free again.
  auto refuse_plain = [&](int status, std::string_view text) {
    parser.Release();
    Writer w(stream, scratch, cc, 11, false, false, fail_conn);
    base::http::WriteError(w, text, status);
    if (w.Finish()) Linger(sock->fd(), stream);
    return false;
  };
  auto refuse_body = [&](unsigned version) {
    parser.Release();
    Writer w(stream, scratch, cc, version, false, false, fail_conn);
    Fail(w,
         std::make_exception_ptr(fail::HostRequestBodyOverBytes(static_cast<int64_t>(body_limit))));
    if (w.Finish()) Linger(sock->fd(), stream);
    return false;
  };
  // A body past the shared bound: room comes free as handlers return.
  auto refuse_busy = [&](unsigned version) {
    parser.Release();
    Writer w(stream, scratch, cc, version, false, false, fail_conn);
    Fail(w, Busy());
    if (w.Finish()) Linger(sock->fd(), stream);
    return false;
  };
  // Answers a failure to read the request's head or its body. Past those with answers of their
  // own, a failure of the parse is a bad request (a trailer past its bounds too); one of the
  // stream (end of file, a deadline, a reset, the server closing) ends the connection unanswered.
  auto refuse = [&](Stage stage) {
    if (parser.busy()) return refuse_busy(parser.version());
    if (ec == bhttp::error::body_limit) return refuse_body(parser.version());
    if (ec == bhttp::error::header_limit && stage == Stage::kHead) {
      return refuse_plain(431, "431 Request Header Fields Too Large");
    }
    if (!ParseFailure(ec) || c.stop.stop_requested()) return false;
    return refuse_plain(400, "400 Bad Request");
  };

  // The wait for a request's first byte is the idle one; its head then has head_timeout. Once a
  // graceful end began, a kept connection whose client has sent nothing more ends here; a
  // request that has come, pipelined or on the socket, is read and answered (its answer ends the
  // connection), and so is the first of a new connection, whose client sends it as it connects.
  auto head_deadline = [&] { stream.SetReadDeadline(Clock::now() + options.head_timeout); };
  bool begun = buf.size() > 0;
  {
    std::lock_guard lock(c.mu);
    c.idle = !begun;
    if (!begun && c.kept && idle_ends.load() && !Readable(sock->fd())) return false;
  }
  if (begun) {
    head_deadline();
  } else {
    stream.SetReadDeadline(Clock::now() + options.idle_timeout);
    stream.PeekNext();
  }
  ReadStage(
      stream, buf, parser, Stage::kHead,
      [&] {
        if (!begun) {
          head_deadline();
          std::lock_guard lock(c.mu);
          c.idle = false;
        }
        begun = true;
      },
      ec);
  if (ec) return refuse(Stage::kHead);
  // Shut while its first bytes came in: the request is not served.
  if (c.stop.stop_requested()) return false;

  unsigned version = parser.version();
  if (!parser.is_done()) {
    if (beast::iequals(parser.request().header.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.BeginWrite();
      net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return false;
    }
    stream.SetReadDeadline(Clock::now() + options.read_timeout);
    ReadStage(
        stream, buf, parser, Stage::kBody, [] {}, ec);
    if (ec) return refuse(Stage::kBody);
  }

  base::http::Request& r = parser.request();
  if (!base::http::ParseTarget(r.target, &r.path, &r.raw_query)) {
    return refuse_plain(400, "400 Bad Request");
  }
  r.context = cc.context();

  bool head = parser.method() == bhttp::verb::head;
  Writer w(stream, scratch, cc, version, head, parser.keep_alive(), fail_conn);
  // A connection taken over is its taker's to watch: a held lease costs the watcher nothing.
  // It, like one whose answer streams, holds no request's place while it lasts.
  // The writer's hooks reach their state through one pointer, which a std::function holds
  // without an allocation.
  struct Hooks {
    Impl* impl;
    Conn* c;
    uint64_t watch;
    bool long_lived = false;
  } hooks{this, &c, hangups.Watch(sock->fd(), &c.stop)};
  {
    std::lock_guard lock(c.mu);
    c.answering.assign(r.method);
    c.answering.append(" ");
    c.answering.append(r.path, 0, std::min(r.path.size(), kAnsweringPathLimit));
  }
  struct Answered {
    Conn& c;
    ~Answered() {
      std::lock_guard lock(c.mu);
      c.answering.clear();
    }
  } answered{c};
  w.AllowHijack(sock, &buf, [h = &hooks] {
    h->impl->hangups.Forget(h->watch);
    h->impl->LongLived(*h->c);
  });
  w.OnStream([h = &hooks] { h->long_lived = h->impl->LongLived(*h->c); });
  w.OnHold([h = &hooks] { return h->long_lived = h->impl->LongLived(*h->c); });
  w.WatchDraining(&draining);
  bool cut = false;
  try {
    handler->ServeHTTP(w, r);
  } catch (...) {
    // A handler that fails before its answer starts is answered as any failure is; one that
    // fails after cannot be, and its connection ends so that the client sees a cut answer. One
    // that took its connection over answers for it itself.
    if (w.TakenOver()) {
      cut = true;
    } else if (!w.HeaderSent() && !w.Failed()) {
      w.Reset();
      w.SetKeepAlive(false);
      Fail(w, std::current_exception());
    } else {
      cut = true;
    }
  }
  hangups.Forget(hooks.watch);
  // The handler is done with the body: its room is free before the answer's end goes out.
  parser.Release();
  if (cut || w.TakenOver()) return false;
  bool sent = w.Finish();
  if (!sent || !w.KeepAlive() || c.stop.stop_requested() ||
      (hooks.long_lived && !BackToRequests(c))) {
    return false;
  }
  // Waiting for its next request from now, unless that has come already; a graceful end that
  // began since ends it at the next one's start.
  std::lock_guard lock(c.mu);
  c.idle = buf.size() == 0;
  c.kept = true;
  c.idle_since = Clock::now();
  if (c.idle) stream.AwaitBeforeRead();
  return true;
}

Server::Server(std::shared_ptr<base::http::Handler> handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {
  impl_->reaper = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Reap(stop); });
}

Server::~Server() { Close(); }

void Server::ListenUnix(const std::string& path, uint32_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    throw base::Error(fmt::format("http: socket path {} is empty or too long", base::Quote(path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw base::ErrnoError("http: socket", errno);
  // Bound under a umask that keeps others out of the new socket file, so that nobody else can
  // connect in the moment before its mode is set; the lock keeps two binds from restoring each
  // other's umask.
  int bound;
  {
    static std::mutex umask_mu;  // guards the process umask while a socket is bound
    std::lock_guard lock(umask_mu);
    mode_t was = ::umask(0077);
    ::umask(was | 0077);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(was);
  }
  if (bound != 0) {
    int err = errno;
    CloseFd(fd);
    throw base::ErrnoError(fmt::format("http: listening on {}", path), err);
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    CloseFd(fd);
    ::unlink(path.c_str());
    throw base::ErrnoError(fmt::format("http: listening on {}", path), err);
  }
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->network = "unix";
  l->unix_path = path;
  impl_->StartListener(std::move(l));
}

uint16_t Server::ListenTCP(const std::string& address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw base::Error(fmt::format("http: {} is not an IP address", base::Quote(address)));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw base::ErrnoError("http: socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string where = fmt::format("http: listening on {} port {}", address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    CloseFd(fd);
    throw base::ErrnoError(where, err);
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    CloseFd(fd);
    throw base::ErrnoError(where, err);
  }
  uint16_t bound = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->network = "tcp";
  impl_->StartListener(std::move(l));
  return bound;
}

// Ends accepting: the listeners are taken, their threads joined, their sockets closed and the
// Unix socket files removed. Connections accepted before are in conns once it returns.
void Server::Impl::StopListeners(bool backlog) {
  std::list<std::unique_ptr<Listener>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(listeners);
  }
  for (auto& l : taken) {
    l->thread.request_stop();
    uint64_t one = 1;
    ssize_t r = ::write(l->wake, &one, sizeof one);
    (void)r;
    l->thread.join();
    if (backlog) {
      // A client whose connect was queued has sent its request, or is sending it: closing the
      // listener would reset its connection unanswered.
      if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
      for (;;) {
        int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        if (l->network == "tcp") {
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        try {
          Start(fd, l->network);
        } catch (...) {
          // Start closes what it cannot serve.
        }
      }
    }
    CloseFd(l->fd);
    CloseFd(l->wake);
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
  }
}

void Server::TellUnanswered(std::string_view message) const {
  std::vector<Unanswered> held = InProgress();
  if (held.empty()) return;
  const std::string text = base::record_json::Encode(held);
  TryLog([&](const base::log::Logger& log) { log.Warn(message, {{std::string(kHeldKey), text}}); });
}

bool Server::Shutdown(const base::Context& ctx) {
  impl_->draining.store(true);
  impl_->StopListeners(true);
  impl_->idle_ends.store(true);
  auto ended = [&] { return impl_->Threads() == 0; };
  {
    std::unique_lock lock(impl_->mu);
    // A kept connection that turns idle after this sees idle_ends and ends by itself.
    for (auto& c : impl_->conns) c->ShutIfIdle(false);
    // A new connection is its client's, which sends its first request as it connects: it is
    // given a while for it, and ended when nothing came.
    const base::Context first = ctx.WithTimeout(impl_->options.first_request_within);
    if (base::Wait(impl_->drained, lock, first, ended)) return true;
    if (!ctx.Done()) {
      for (auto& c : impl_->conns) c->ShutIfIdle(true);
    }
  }
  // What holds the end past that while goes to the log, for whoever finds it slow to end.
  TellUnanswered(kEndWaits);
  if (!ctx.Done()) {
    std::unique_lock lock(impl_->mu);
    if (base::Wait(impl_->drained, lock, ctx, ended)) return true;
  }
  TellUnanswered(kEndRanOut);
  return false;
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    for (auto& c : impl_->conns) c->Shut();
    for (Worker* w : impl_->idle) w->wake.notify_one();
  }
  impl_->StopListeners(false);
  // No connection starts after closed is set, and no worker is handed to the reaper once they
  // are taken here; the connections started are shut, and their threads end with them, as do
  // the threads that wait (woken above).
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
    workers.splice(workers.end(), impl_->ended);
  }
  impl_->Join(workers);
  impl_->reaper.request_stop();
  impl_->reaper.join();
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->Threads();
}

std::vector<Server::Unanswered> Server::InProgress() const {
  std::vector<Unanswered> out;
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->conns) {
    std::lock_guard conn_lock(c->mu);
    if (c->answering.empty()) continue;
    out.push_back({c->answering, c->sock != nullptr && c->sock->WriteWaiting()});
  }
  return out;
}

bool HoldLong(base::http::ResponseWriter& w) {
  auto* holder = dynamic_cast<Holder*>(&w);
  return holder == nullptr || holder->HoldLong();
}

size_t Server::WaitingConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) {
    if (c->place == Place::kRequests && c->Waiting()) ++n;
  }
  return n;
}

}  // namespace quav::httpapi
