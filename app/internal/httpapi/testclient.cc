/*
 * Writes HTTP/1.1 requests to a blocking socket and parses the answers with Beast. Do reads a
 * whole answer, while Start stops after the header and keeps its parser in Impl, from which Next
 * cuts the body into events or lines; so Start has to come before either of those. The parsed
 * reads share one buffer per connection, which carries bytes received too early over to the next
 * read. ReadAll empties that buffer and then reads the socket without parsing, and ServerClosed
 * looks at the socket alone.
 */
#include "app/internal/httpapi/testclient.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace quav::httpapi::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {
std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }
}  // namespace

namespace {

constexpr int kReadTimeoutMs = 10000;

// A blocking socket as Beast's synchronous read stream, each read bounded in time.
class Stream {
 public:
  // Borrows the descriptor, which Impl closes, so each reading method can make a Stream of its
  // own.
  explicit Stream(int fd) : fd_(fd) {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    // One call fills at most the first non-empty buffer with a single recv; a short count is fine,
    // since Beast calls again for more.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      pollfd p{fd_, POLLIN, 0};
      // The limit is for each wait, not for the answer: one that trickles in may take longer in
      // all.
      int r = ::poll(&p, 1, kReadTimeoutMs);
      if (r == 0) {
        ec = net::error::timed_out;
        return 0;
      }
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      // Beast needs the end of the stream as an error code: it is what completes a body that has
      // neither a length nor chunks.
      if (n == 0) ec = net::error::eof;
      if (n < 0) ec = beast::error_code(errno, boost::system::system_category());
      return n > 0 ? static_cast<size_t>(n) : 0;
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

 private:
  int fd_;
};

Response From(const bhttp::response_parser<bhttp::string_body>& p) {
  Response out;
  const auto& m = p.get();
  out.status = static_cast<int>(m.result_int());
  for (const auto& f : m) out.header.Add(View(f.name_string()), View(f.value()));
  // A copy, so that after Start the parser goes on filling its own body for Next.
  out.body = m.body();
  out.keep_alive = m.keep_alive();
  out.chunked = p.chunked();
  return out;
}

}  // namespace

struct Client::Impl {
  // -1 means no socket, so the destructor does not close again what Close has closed.
  int fd = -1;
  beast::flat_buffer buf;
  // Set by Start; Read uses a local parser and leaves this one alone.
  std::unique_ptr<bhttp::response_parser<bhttp::string_body>> parser;
  size_t taken = 0;  // bytes of the started body already handed out

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client Client::Unix(const std::string& path) {
  // Impl owns the socket from here on, so a failed connect closes it as the exception leaves.
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw base::ErrnoError("test client: connect " + path, errno);
  }
  return Client(std::move(impl));
}

Client Client::TCP(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw base::ErrnoError("test client: connect", errno);
  }
  return Client(std::move(impl));
}

void Client::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoError("test client: send", errno);
    }
    // send may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: quav\r\n", method, target);
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    out += fmt::format("{}: {}\r\n", n, v);
    if (strcasecmp(n.c_str(), "content-length") == 0 ||
        strcasecmp(n.c_str(), "transfer-encoding") == 0) {
      has_length = true;
    }
  }
  // A length or transfer encoding given by the caller stands, even if it does not fit the body.
  // Otherwise a POST with an empty body gets "Content-Length: 0", and a GET without one gets no
  // such line.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  out += "\r\n";
  out += body;
  return out;
}
}  // namespace

Response Client::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(1 << 30);
  // An answer to HEAD may state a Content-Length, yet no body follows; without this the parser
  // would wait for it.
  if (head) p.skip(true);
  Stream s(impl_->fd);
  beast::error_code ec;
  bhttp::read(s, impl_->buf, p, ec);
  if (ec) throw base::Error("test client: reading the answer: " + ec.message());
  return From(p);
}

Response Client::Do(std::string_view method, std::string_view target, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  SendRaw(RequestText(method, target, body, headers));
  return Read(method == "HEAD");
}

Response Client::Start(std::string_view method, std::string_view target, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  SendRaw(RequestText(method, target, body, headers));
  // A parser serves one message, so each Start makes a new one and sets taken back to 0 with it.
  impl_->parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
  impl_->parser->body_limit(1 << 30);
  impl_->taken = 0;
  Stream s(impl_->fd);
  beast::error_code ec;
  // This may pull the first body bytes into buf too; Next parses them from there before it reads
  // the socket.
  bhttp::read_header(s, impl_->buf, *impl_->parser, ec);
  if (ec) throw base::Error("test client: reading the answer's header: " + ec.message());
  return From(*impl_->parser);
}

std::optional<std::string> Client::NextEvent() { return Next("\n\n"); }

std::optional<std::string> Client::NextLine() { return Next("\n"); }

// The body stays whole in the parser and taken marks what was handed out. With "a\n\nb\n\n" and
// "\n\n", the first call finds 1, returns 3 bytes and sets taken to 3; the second finds 4 and sets
// it to 6.
std::optional<std::string> Client::Next(std::string_view end_with) {
  auto& p = *impl_->parser;
  Stream s(impl_->fd);
  for (;;) {
    const std::string& body = p.get().body();
    size_t end = body.find(end_with, impl_->taken);
    if (end != std::string::npos) {
      std::string frame = body.substr(impl_->taken, end + end_with.size() - impl_->taken);
      impl_->taken = end + end_with.size();
      return frame;
    }
    // Checked after the search, so that complete frames already received come out before the end
    // is reported. Text after the last terminator is not returned.
    if (p.is_done()) return std::nullopt;
    beast::error_code ec;
    bhttp::read_some(s, impl_->buf, p, ec);
    // A connection closed in mid-body counts as the end of the answer here, not as a failure.
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == bhttp::error::partial_message) {
      return std::nullopt;
    }
    if (ec) throw base::Error("test client: reading the answer's body: " + ec.message());
  }
}

std::string Client::ReadAll() {
  // Bytes an earlier parsed read left over come first, or they would be missing from the result.
  std::string out = beast::buffers_to_string(impl_->buf.data());
  impl_->buf.consume(impl_->buf.size());
  char chunk[4096];
  for (;;) {
    pollfd p{impl_->fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0)
      throw base::Error("test client: the server never closed");
    ssize_t n = ::recv(impl_->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::ErrnoError("test client: reading", errno);
    if (n == 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

bool Client::ServerClosed() {
  char c;
  pollfd p{impl_->fd, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(impl_->fd, &c, 1, 0);
    // A reset counts as closed too. Data that arrives before the close is thrown away, so read any
    // answer still wanted first.
    if (n <= 0) return true;
  }
}

void Client::SetReceiveBuffer(int bytes) {
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void Client::Close() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
}

void Client::Reset() {
  // Lingering on with a time of 0 makes close drop unsent data and reset a TCP connection, so it
  // must be set before Close.
  linger now{1, 0};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  Close();
}

void Client::Shutdown(int how) {
  if (::shutdown(impl_->fd, how) != 0) throw base::ErrnoError("test client: shutdown", errno);
}

}  // namespace quav::httpapi::testing
