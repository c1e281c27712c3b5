/*
 * Runs a small HTTP server, over TCP or a Unix socket and with or without TLS, and a CONNECT
 * proxy, both on blocking sockets. An accept thread hands each new connection to a ConnectionSet,
 * which serves it on a thread of its own. Requests and tunnel targets are recorded under a mutex,
 * for tests to read while the server runs. Destruction follows a fixed order: set the stop flag,
 * shut down the listener, join the accept thread, then shut down the connections and join their
 * threads.
 */
#include "app/internal/httpclient/test_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "base/wait.h"

namespace quav::httpclient::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

// The threads and sockets of one listener, so that stopping can wake every blocked read and
// accept (a shutdown of the socket ends them) and join every thread.
class ConnectionSet {
 public:
  // Runs `serve` on a thread of its own unless the listener is stopping. `fds` are the sockets
  // it blocks on.
  template <class Fn>
  void Start(std::vector<int> fds, Fn serve) {
    std::lock_guard lock(mu_);
    // Counted before the stop check, so a connection that is turned away at the end is counted
    // too.
    ++accepted_;
    if (stopping_) return;
    // Registered before the thread exists, so its Forget cannot come before the insert.
    for (int fd : fds) fds_.insert(fd);
    threads_.emplace_back([serve = std::move(serve)]() mutable { serve(); });
  }
  // For a socket that a running connection opens later, such as a tunnel's far side. If Stop has
  // already gone through the set, it would miss this one, so the socket is shut down here.
  void Add(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    fds_.insert(fd);
  }
  // To be called while the socket is still open: once it is closed, its number may be given to
  // another socket, and Stop would shut that one down.
  void Forget(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }
  int Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  void Stop() {
    // The threads are moved out and joined after the lock is released, because a connection that
    // is ending calls Forget, which takes the same mutex.
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  bool stopping_ = false;
  int accepted_ = 0;
  std::set<int> fds_;
  std::list<std::jthread> threads_;
};

// The writer of one held answer. A thread of its own watches the socket meanwhile: the client
// sends nothing while its answer comes, so anything readable there, the end of the connection
// included, means it went away.
template <class Stream>
class HeldWriter : public AnswerWriter {
 public:
  // The members are initialised in the order they are declared. The watcher comes last because its
  // thread uses fd_ and gone_ at once; the relay follows gone_ because it fires during
  // construction if the server is already stopping.
  HeldWriter(Stream& stream, int fd, bool plain, const std::stop_token& server_stop)
      : stream_(stream),
        fd_(fd),
        plain_(plain),
        server_relay_(server_stop, Relay{&gone_}),
        ctx_(gone_.get_token()),
        watcher_([this](std::stop_token stop) {
          if (base::AwaitFd(fd_, POLLIN | POLLRDHUP, base::Context(stop)) == 0) {
            gone_.request_stop();
          }
        }) {}
  ~HeldWriter() override {
    // While the client stays and sends nothing, the watcher's wait ends only by this request;
    // without it the join would hang.
    watcher_.request_stop();
    watcher_.join();
  }

  // Blocks until all the bytes are written or the connection fails.
  bool Write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  size_t WriteSome(std::string_view bytes) override {
    // Over TLS the bytes have to pass through the stream's encryption, so they cannot be sent on
    // the socket directly: this writes all of them, blocking, and reports all or 0.
    if (!plain_) return Write(bytes) ? bytes.size() : 0;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      // A full socket buffer and a broken connection both end the loop; the caller sees only a
      // count below bytes.size().
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  const base::Context& context() const override { return ctx_; }

 private:
  struct Relay {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  Stream& stream_;
  int fd_;
  bool plain_;
  std::stop_source gone_;
  std::stop_callback<Relay> server_relay_;
  base::Context ctx_;
  // Declared last, after all that its thread uses.
  std::jthread watcher_;
};

// Splits the request line at its first and last space, so "GET /a b HTTP/1.1" has the target "/a
// b". A line with fewer than two spaces yields nullopt; a header line without a colon is passed
// over.
std::optional<Exchange> ParseHead(const std::string& head) {
  Exchange ex;
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  ex.method = line.substr(0, sp1);
  ex.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // An empty line, where end equals pos, closes the header.
    if (end == std::string::npos || end == pos) break;
    std::string field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      size_t v = field.find_first_not_of(' ', colon + 1);
      ex.header.Add(field.substr(0, colon), v == std::string::npos ? "" : field.substr(v));
    }
    pos = end + 2;
  }
  return ex;
}

}  // namespace

Answer Reply(int status, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  // Reply(200, "ok") begins "HTTP/1.1 200 Status", then "Content-Length: 2". The length is always
  // written here, so one given in `headers` would appear as a second.
  std::string raw =
      fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  raw += "\r\n" + body;
  return {std::move(raw), false};
}

struct TestServer::Impl {
  Options options;
  Handler handler;
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  // One of the two acceptors is set, depending on whether a socket path was given.
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<local::acceptor> unix_acceptor;
  std::stop_source stop;
  ConnectionSet connections;
  std::jthread accept_thread;
  mutable std::mutex mu;  // guards exchanges
  std::vector<Exchange> exchanges;

  // Answers the requests of one connection in turn, until the client ends it, a read or write
  // fails, or the answer is streamed or asks to close.
  template <class Stream>
  void Serve(Stream& stream, int fd, bool plain) {
    asio::streambuf buf;
    base::Context ctx(stop.get_token());
    while (true) {
      boost::system::error_code ec;
      // n counts up to and including the blank line, but buf may already hold more, such as the
      // start of the body; so only n bytes are taken out.
      size_t n = asio::read_until(stream, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      auto ex = ParseHead(head);
      if (!ex) return;
      size_t length = 0;
      if (std::string cl = ex->header.Get("Content-Length"); !cl.empty()) length = std::stoul(cl);
      // Reads only what is missing: with a length of 10 and 4 bytes already buffered, 6 more.
      // Bytes past the body stay in buf for the next round.
      if (buf.size() < length)
        asio::read(stream, buf, asio::transfer_exactly(length - buf.size()), ec);
      if (ec) return;
      ex->body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
      buf.consume(length);
      {
        // Recorded before the handler runs, so a test can see a request whose handler is still
        // waiting. The lock is released first, so a slow handler holds up neither other
        // connections nor Exchanges().
        std::lock_guard lock(mu);
        exchanges.push_back(*ex);
      }
      Answer answer = handler(*ex, ctx);
      asio::write(stream, asio::buffer(answer.raw), ec);
      // The raw part goes out first, then the stream function writes the rest. The connection ends
      // after it, whatever answer.close says.
      if (!ec && answer.stream) {
        HeldWriter<Stream> writer(stream, fd, plain, stop.get_token());
        answer.stream(writer);
        return;
      }
      if (ec || answer.close) return;
    }
  }

  template <class Socket>
  void ServeSocket(Socket socket) {
    int fd = socket.native_handle();
    if (ssl) {
      // The TLS stream only refers to the socket, which this function keeps owning until after
      // Forget below.
      asio::ssl::stream<Socket&> stream(socket, *ssl);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Serve(stream, fd, false);
    } else {
      Serve(socket, fd, true);
    }
    // Reached after a failed handshake too, and before the socket closes as the function returns.
    connections.Forget(fd);
  }

  template <class Acceptor>
  void AcceptLoop(Acceptor& acceptor) {
    while (true) {
      typename Acceptor::protocol_type::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Shutting down the listener makes the blocked accept fail; the flag covers a connection
      // that was accepted just as the stop began.
      if (ec || stop.stop_requested()) return;
      int fd = socket.native_handle();
      // The socket can only be moved, and the lambda's captures are const when it runs; through
      // the shared pointer it can still be moved out.
      connections.Start({fd}, [this, s = std::make_shared<decltype(socket)>(std::move(socket))] {
        ServeSocket(std::move(*s));
      });
    }
  }
};

// Options, handler and TLS context are in place before the accept thread starts, since that thread
// and those it starts read them without a lock. The acceptor is already listening when the
// constructor returns, so a client may connect at once.
TestServer::TestServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.handler = std::move(handler);
  if (m.options.tls) {
    m.ssl.emplace(asio::ssl::context::tls_server);
    m.ssl->use_certificate_chain(asio::buffer(m.options.tls->cert_pem));
    m.ssl->use_private_key(asio::buffer(m.options.tls->key_pem), asio::ssl::context::pem);
  }
  // A socket file left at that path would make the bind fail, so it is removed first.
  if (!m.options.unix_socket.empty()) {
    ::unlink(m.options.unix_socket.c_str());
    m.unix_acceptor.emplace(m.io, local::endpoint(m.options.unix_socket));
    m.accept_thread = std::jthread([&m] { m.AcceptLoop(*m.unix_acceptor); });
  } else {
    // Port 0 lets the system pick a free one; port() reads it back.
    m.tcp_acceptor.emplace(m.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    m.accept_thread = std::jthread([&m] { m.AcceptLoop(*m.tcp_acceptor); });
  }
}

TestServer::~TestServer() {
  Impl& m = *impl_;
  m.stop.request_stop();
  int fd = m.tcp_acceptor ? m.tcp_acceptor->native_handle() : m.unix_acceptor->native_handle();
  ::shutdown(fd, SHUT_RDWR);
  if (m.accept_thread.joinable()) m.accept_thread.join();
  // Comes after the accept thread has been joined, so no connection can be added any more. It
  // waits for running handlers, so one that blocks has to watch its context.
  m.connections.Stop();
}

// 0 when the server listens on a Unix socket.
uint16_t TestServer::port() const {
  return impl_->tcp_acceptor ? impl_->tcp_acceptor->local_endpoint().port() : 0;
}

std::string TestServer::Url(const std::string& path, const std::string& host) const {
  return fmt::format("{}://{}:{}{}", impl_->options.tls ? "https" : "http", host, port(), path);
}

std::vector<Exchange> TestServer::Exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}

// Connections, not requests: two requests over one kept connection count once.
int TestServer::Connections() const { return impl_->connections.Accepted(); }

struct TestProxy::Impl {
  uint16_t upstream;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  ConnectionSet connections;
  std::jthread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards targets
  std::vector<std::string> targets;

  // Serves one client: reads its CONNECT, records the target, opens the tunnel and stays in Pump
  // until it ends.
  void Tunnel(tcp::socket client) {
    int client_fd = client.native_handle();
    asio::streambuf buf;
    boost::system::error_code ec;
    size_t n = asio::read_until(client, buf, "\r\n\r\n", ec);
    if (!ec) {
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      auto ex = ParseHead(head);
      if (!ex || ex->method != "CONNECT") {
        asio::write(client, asio::buffer(std::string("HTTP/1.1 405 Only CONNECT\r\n\r\n")), ec);
      } else {
        {
          std::lock_guard lock(mu);
          targets.push_back(ex->target);
        }
        tcp::socket server(io);
        // The named target is only recorded; the tunnel leads to the upstream port on loopback
        // whatever the client asked for.
        server.connect(tcp::endpoint(asio::ip::address_v4::loopback(), upstream), ec);
        if (ec) {
          asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
        } else {
          // The client's socket was registered by Start; this one has to be added so that Stop can
          // wake Pump on either side.
          connections.Add(server.native_handle());
          asio::write(client,
                      asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
          // Bytes the client sent right behind its CONNECT are already in buf. Pump reads from the
          // sockets alone, so they would be lost if not passed on here.
          if (buf.size() > 0) asio::write(server, buf.data(), ec);
          Pump(client_fd, server.native_handle());
          connections.Forget(server.native_handle());
        }
      }
    }
    connections.Forget(client_fd);
  }

  // Copies bytes both ways until either side ends.
  static void Pump(int a, int b) {
    char chunk[16384];
    while (true) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or an error counts as well as data: the read below then returns 0 or less and
        // ends the tunnel.
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
        if (got <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        int to = i == 0 ? b : a;
        // A side that has gone must not end the test program with SIGPIPE.
        for (ssize_t sent = 0; sent < got;) {
          // May take only part of the chunk, so the loop goes on from what was sent.
          ssize_t w = ::send(to, chunk + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }
};

TestProxy::TestProxy(uint16_t upstream) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.upstream = upstream;
  m.acceptor.emplace(m.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  m.accept_thread = std::jthread([&m] {
    while (true) {
      tcp::socket socket(m.io);
      boost::system::error_code ec;
      m.acceptor->accept(socket, ec);
      if (ec || m.stopping) return;
      int fd = socket.native_handle();
      m.connections.Start({fd}, [&m, s = std::make_shared<tcp::socket>(std::move(socket))] {
        m.Tunnel(std::move(*s));
      });
    }
  });
}

TestProxy::~TestProxy() {
  Impl& m = *impl_;
  // Set before the shutdown, so the accept thread finds it when it wakes; atomic because that
  // thread reads it without a lock.
  m.stopping = true;
  ::shutdown(m.acceptor->native_handle(), SHUT_RDWR);
  if (m.accept_thread.joinable()) m.accept_thread.join();
  m.connections.Stop();
}

std::string TestProxy::Url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor->local_endpoint().port());
}

std::vector<std::string> TestProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace quav::httpclient::testing
