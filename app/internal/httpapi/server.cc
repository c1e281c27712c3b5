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
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/internal/httpapi/httpapi.h"
#include "base/error.h"
#include "base/quote.h"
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
  ConnContext out = *this;
  for (auto& [k, v] : out.values_) {
    if (k == key) {
      v = value;
      return out;
    }
  }
  out.values_.emplace_back(key, value);
  return out;
}

void* ConnContext::Value(const void* key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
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

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A non-blocking socket as Beast's synchronous stream, with deadlines on reads and writes. The
// connection's thread alone reads and writes it; Close ends its waits by shutting the socket.
class FdStream {
  static constexpr size_t kMaxIov = 16;

 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void SetReadDeadline(std::optional<TimePoint> d) { read_deadline_ = d; }
  void SetWriteDeadline(std::optional<TimePoint> d) { write_deadline_ = d; }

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

 private:
  size_t ReadSome(void* p, size_t n, beast::error_code& ec) {
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r > 0) return static_cast<size_t>(r);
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

  size_t WriteSome(iovec* iov, size_t n, beast::error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Await(POLLOUT, write_deadline_, ec)) return 0;
    }
  }

  // Waits until the socket is ready for the events (or has failed); false with timed_out once
  // the deadline passes.
  bool Await(short events, const std::optional<TimePoint>& deadline, beast::error_code& ec) {
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          ec = net::error::timed_out;
          return false;
        }
        timeout_ms = static_cast<int>(
            std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                              std::numeric_limits<int>::max()));
      }
      pollfd pfd{fd_, events, 0};
      int r = ::poll(&pfd, 1, timeout_ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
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

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// One answer on the wire. It holds the body back until the handler returns (then it goes with a
// Content-Length), until it flushes, or until it has kBufferLimit bytes (then it goes on in
// chunks, or for an HTTP/1.0 client unframed until the connection ends).
class Writer final : public base::http::ResponseWriter, public ConnectionWriter {
 public:
  Writer(FdStream& stream, const ConnContext& conn, unsigned version, bool head, bool keep_alive,
         std::function<void()> on_fail)
      : stream_(stream),
        conn_(conn),
        version_(version),
        head_(head),
        keep_alive_(keep_alive),
        on_fail_(std::move(on_fail)) {}

  base::http::Header& Headers() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }

  void Write(std::string_view bytes) override {
    if (failed_) throw base::Error("http: the connection is gone");
    if (status_ == 0) WriteHeader(200);
    body_bytes_ += bytes.size();
    if (head_ || !BodyAllowed(status_)) return;
    buf_.append(bytes);
    if (buf_.size() >= kBufferLimit) Send(false);
  }

  void Flush() override {
    if (failed_) throw base::Error("http: the connection is gone");
    if (status_ == 0) WriteHeader(200);
    Send(false);
  }

  const ConnContext& ConnectionContext() const override { return conn_; }

  // Sends the rest of the answer; false when the connection failed on the way.
  bool Finish() {
    if (failed_) return false;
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
    buf_.clear();
    body_bytes_ = 0;
  }
  void SetKeepAlive(bool keep) { keep_alive_ = keep_alive_ && keep; }

 private:
  enum class Framing { kLength, kChunked, kUntilClose };

  void Send(bool last) {
    bool body = BodyAllowed(status_);
    beast::error_code ec;
    if (!header_sent_) {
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
      if (!body) {
        framing_ = Framing::kLength;
      } else if (last) {
        framing_ = Framing::kLength;
        res.content_length(body_bytes_);
      } else if (version_ >= 11) {
        framing_ = Framing::kChunked;
        res.chunked(true);
      } else {
        framing_ = Framing::kUntilClose;
        keep_alive_ = false;
      }
      res.keep_alive(keep_alive_);
      bhttp::response_serializer<bhttp::empty_body> sr(res);
      bhttp::write_header(stream_, sr, ec);
      header_sent_ = true;
      if (ec) Failed(ec);
    }
    if (!buf_.empty()) {
      if (framing_ == Framing::kChunked) {
        net::write(stream_, bhttp::make_chunk(net::buffer(buf_)), ec);
      } else {
        net::write(stream_, net::buffer(buf_), ec);
      }
      buf_.clear();
      if (ec) Failed(ec);
    }
    if (last && framing_ == Framing::kChunked) {
      net::write(stream_, bhttp::make_chunk_last(), ec);
      if (ec) Failed(ec);
    }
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
  base::http::Header headers_;
  base::http::Header sent_;
  int status_ = 0;
  bool header_sent_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::kLength;
  std::string buf_;
  uint64_t body_bytes_ = 0;
};

// Watches the sockets of the connections whose handlers run, and cancels a connection's context
// as soon as its client hangs up. Only a hang-up counts: bytes of a next request wait unread.
class HangupWatch {
 public:
  HangupWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw base::ErrnoError("http: eventfd", errno);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~HangupWatch() {
    thread_.request_stop();
    Wake();
    thread_.join();
    CloseFd(wake_);
  }

  // Until Forget(id), a hang-up on fd requests stop on the source. The caller keeps fd open
  // until after Forget.
  uint64_t Watch(int fd, std::stop_source* source) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++last_id_;
      entries_.push_back({id, fd, source});
    }
    Wake();
    return id;
  }
  void Forget(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
    }
    Wake();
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

  void Run(const std::stop_token& stop) {
    std::vector<Entry> polled;
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        polled = entries_;
      }
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (const Entry& e : polled) fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t n;
        ssize_t got = ::read(wake_, &n, sizeof n);
        (void)got;
      }
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        uint64_t id = polled[i - 1].id;
        // Only a connection still watched: its socket is still the one polled.
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.id == id; });
        if (it == entries_.end()) continue;
        it->source->request_stop();
        entries_.erase(it);
      }
    }
  }

  int wake_;
  std::mutex mu_;  // guards entries_ and last_id_
  std::vector<Entry> entries_;
  uint64_t last_id_ = 0;
  std::jthread thread_;
};

struct Listener {
  int fd = -1;
  int wake = -1;
  std::string network;
  std::string unix_path;  // removed at Close
  std::jthread thread;
};

struct Conn {
  std::string network;
  std::stop_source stop;
  std::mutex mu;  // guards fd against Close shutting a socket that has been closed and reused
  int fd;
  std::atomic<bool> done{false};
  std::jthread thread;

  // Ends the connection's waits and cancels its requests; the connection's thread closes it.
  void Shut() {
    stop.request_stop();
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<base::http::Handler> handler;
  ServerOptions options;
  HangupWatch hangups;

  mutable std::mutex mu;  // guards closed, listeners and conns
  bool closed = false;
  std::list<std::unique_ptr<Listener>> listeners;
  std::list<std::unique_ptr<Conn>> conns;

  void Accept(Listener& l, const std::stop_token& stop);
  void Start(int fd, const std::string& network);
  void Run(Conn& c);
  bool ServeOne(Conn& c, FdStream& stream, beast::flat_buffer& buf, const ConnContext& cc);
  void Linger(Conn& c, FdStream& stream);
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
  if (closed) {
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
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    Start(fd, l.network);
  }
}

void Server::Impl::Start(int fd, const std::string& network) {
  std::lock_guard lock(mu);
  if (closed) {
    CloseFd(fd);
    return;
  }
  // Threads of connections that have ended are joined here, so that they do not pile up.
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
  auto c = std::make_unique<Conn>();
  c->network = network;
  c->fd = fd;
  Conn* raw = c.get();
  conns.push_back(std::move(c));
  raw->thread = std::jthread([this, raw] {
    Run(*raw);
    raw->done.store(true);
  });
}

void Server::Impl::Run(Conn& c) {
  FdStream stream(c.fd);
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
  beast::flat_buffer buf;
  try {
    while (ok && !c.stop.stop_requested()) {
      if (!ServeOne(c, stream, buf, cc)) break;
    }
  } catch (...) {
    // A thread never lets a failure escape; the connection just ends.
  }
  std::lock_guard lock(c.mu);
  CloseFd(c.fd);
  c.fd = -1;
}

void Server::Impl::Linger(Conn& c, FdStream& stream) {
  ::shutdown(c.fd, SHUT_WR);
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
bool Server::Impl::ServeOne(Conn& c, FdStream& stream, beast::flat_buffer& buf,
                            const ConnContext& cc) {
  auto fail_conn = [&c] { c.stop.request_stop(); };
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(
      std::min<size_t>(options.header_limit, std::numeric_limits<uint32_t>::max())));
  parser.body_limit(options.body_limit);
  beast::error_code ec;

  auto refuse_plain = [&](int status, std::string_view text) {
    Writer w(stream, cc, 11, false, false, fail_conn);
    base::http::WriteError(w, text, status);
    if (w.Finish()) Linger(c, stream);
    return false;
  };
  auto refuse_body = [&](unsigned version) {
    Writer w(stream, cc, version, false, false, fail_conn);
    Fail(w, std::make_exception_ptr(
                fail::HostRequestBodyOverBytes(static_cast<int64_t>(options.body_limit))));
    if (w.Finish()) Linger(c, stream);
    return false;
  };

  stream.SetReadDeadline(Clock::now() + options.idle_timeout);
  bhttp::read_header(stream, buf, parser, ec);
  if (ec == bhttp::error::header_limit) {
    return refuse_plain(431, "431 Request Header Fields Too Large");
  }
  // A Content-Length over the limit is refused as the header is read.
  if (ec == bhttp::error::body_limit) return refuse_body(parser.get().version());
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::timed_out ||
      c.stop.stop_requested()) {
    return false;
  }
  if (ec) return refuse_plain(400, "400 Bad Request");

  auto& msg = parser.get();
  unsigned version = msg.version();
  if (!parser.is_done()) {
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return false;
    }
    stream.SetReadDeadline(Clock::now() + options.read_timeout);
    bhttp::read(stream, buf, parser, ec);
    if (ec == bhttp::error::body_limit) return refuse_body(version);
    if (ec) return false;
  }

  base::http::Request r;
  r.method = std::string(View(msg.method_string()));
  r.target = std::string(View(msg.target()));
  if (!base::http::ParseTarget(r.target, &r.path, &r.raw_query)) {
    return refuse_plain(400, "400 Bad Request");
  }
  for (const auto& field : msg) {
    r.header.Add(View(field.name_string()), View(field.value()));
  }
  r.body = std::move(msg.body());
  r.context = cc.context();

  bool head = msg.method() == bhttp::verb::head;
  Writer w(stream, cc, version, head, msg.keep_alive(), fail_conn);
  stream.SetWriteDeadline(options.write_timeout > base::Duration::zero()
                              ? std::optional<TimePoint>(Clock::now() + options.write_timeout)
                              : std::nullopt);
  uint64_t watch = hangups.Watch(c.fd, &c.stop);
  bool cut = false;
  try {
    handler->ServeHTTP(w, r);
  } catch (...) {
    // A handler that fails before its answer starts is answered as any failure is; one that
    // fails after cannot be, and its connection ends so that the client sees a cut answer.
    if (!w.HeaderSent() && !w.Failed()) {
      w.Reset();
      w.SetKeepAlive(false);
      Fail(w, std::current_exception());
    } else {
      cut = true;
    }
  }
  hangups.Forget(watch);
  if (cut) return false;
  bool sent = w.Finish();
  return sent && w.KeepAlive() && !c.stop.stop_requested();
}

Server::Server(std::shared_ptr<base::http::Handler> handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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

void Server::Close() {
  std::list<std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    listeners.swap(impl_->listeners);
    for (auto& c : impl_->conns) c->Shut();
  }
  for (auto& l : listeners) {
    l->thread.request_stop();
    uint64_t one = 1;
    ssize_t r = ::write(l->wake, &one, sizeof one);
    (void)r;
    l->thread.join();
    CloseFd(l->fd);
    CloseFd(l->wake);
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
  }
  // No connection starts after closed is set; those started are shut and end by themselves.
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  conns.clear();  // joins
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done.load() ? 0 : 1;
  return n;
}

}  // namespace quav::httpapi
