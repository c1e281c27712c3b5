#include "app/pkg/client/lease.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/wait.h"

namespace quav::client {

// The lease speaks HTTP by hand, not through httpclient::Client as every other call over the
// host's socket does, because a granted lease is the connection itself: it stays open after the
// answer's head and goes to the caller as a blocking descriptor, with the bytes read past the
// head, that one thread reads while another shuts it down. httpclient::Client never hands a
// connection back: a request lives only within Do, on a connection libcurl owns, so a transfer
// that on_head ends closes the connection with it, and one that on_body keeps going holds the
// caller's thread inside Do for as long as the lease lasts. Its failures are also its own kinds,
// where the lease's callers see a socket that is missing or refuses as the connect's errno, and
// their own end as the context's error.
namespace {

using namespace std::chrono_literals;

// How long the host may take to answer when the caller sets no deadline.
constexpr base::Duration kAnswerWait = 10s;
// A lease answer's head is a status line and two headers; one this large is no host of ours.
constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kReadBuffer = 4096;

// Where the head ends and the bytes after it begin, or npos while it is incomplete.
size_t HeadEnd(std::string_view head) {
  size_t crlf = head.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  size_t lf = head.find("\n\n");
  return lf == std::string_view::npos ? lf : lf + 2;
}

// The status of "HTTP/1.x NNN ...", or nothing.
std::optional<int> StatusOf(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || end != line.data() + 12 || status < 100) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return std::nullopt;
  return status;
}

// Whether the head has a field of that name (given in lower case).
bool HasField(std::string_view head, std::string_view name) {
  size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    std::string_view line = head.substr(at + 1);
    at = head.find('\n', at + 1);
    line = line.substr(0, line.find('\n'));
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

size_t Leased::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(conn_.get(), buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return 0;
  }
}

// shutdown, not close: it wakes a reader blocked in another thread, and the number cannot be
// reused under that reader.
void Leased::Close() { ::shutdown(conn_.get(), SHUT_RDWR); }

HeldConn Held(const base::Context& ctx, const std::string& socket, const std::string& token,
              const std::string& path) {
  // The token goes into a header line; a line break in it would let a file forge the request.
  if (token.find_first_of("\r\n", 0) != std::string::npos ||
      token.find('\0') != std::string::npos) {
    throw base::Error("client: the host token holds a line break or a NUL");
  }
  if (ctx.Done()) throw base::ContextError(ctx);

  const std::string dial = "dial unix " + socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) {
    throw base::ErrnoError(dial, ENAMETOOLONG);
  }
  socket.copy(addr.sun_path, socket.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw base::ErrnoError(dial, errno);
  // A Unix-domain connect never waits without O_NONBLOCK's EAGAIN (a full backlog), which is a
  // failure like any other.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw base::ErrnoError(dial, errno);
  }

  // The caller's end and the deadline end every wait on the connection; without a deadline of
  // the caller's the host has kAnswerWait to answer.
  const base::Context bounded = ctx.deadline() ? ctx : ctx.WithTimeout(kAnswerWait);
  const int raw = fd.get();
  auto ended = [&]() -> base::Error {
    return ctx.Cancelled() ? base::Error(base::ErrCanceled)
                           : base::Error(base::ErrDeadlineExceeded);
  };
  auto await = [&](short events) {
    int err = base::AwaitFd(raw, events, bounded);
    if (err == ECANCELED || err == ETIMEDOUT) throw ended();
    if (err != 0) throw base::ErrnoError("poll " + socket, err);
  };

  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer {}\r\n\r\n", path, token);
  for (size_t sent = 0; sent < request.size();) {
    ssize_t w = ::send(raw, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      await(POLLOUT);
    } else {
      throw base::ErrnoError("write " + socket, w < 0 ? errno : EPIPE);
    }
  }

  std::string head;
  char buf[kReadBuffer];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (head.size() > kHeadLimit) {
      throw base::Error(
          fmt::format("client: the answer to {} has a head over {} bytes", path, kHeadLimit));
    }
    ssize_t r = ::recv(raw, buf, sizeof buf, 0);
    if (r > 0) {
      head.append(buf, static_cast<size_t>(r));
      end = HeadEnd(head);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      await(POLLIN);
    } else {
      if (r < 0) throw base::ErrnoError("read " + socket, errno);
      throw base::Error("read " + socket + ": unexpected end of the answer");
    }
  }
  // A lease is not handed to a caller that has given up on it meanwhile.
  if (bounded.Done()) throw ended();

  std::optional<int> status = StatusOf(head);
  if (!status) throw base::Error(fmt::format("client: the answer to {} is not HTTP", path));
  if (*status != 200) {
    std::string text = fmt::format("client: {} refused with status {}", path, *status);
    // A host that leaves refuses with 503 too, but never with a time to come back.
    if ((*status == 503 || *status == 429) && HasField(head.substr(0, end), "retry-after")) {
      throw base::Error(ErrBusy, std::move(text));
    }
    throw base::Error(std::move(text));
  }
  // Granted: the lease has no deadline, and its reader blocks.
  int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    throw base::ErrnoError("fcntl " + socket, errno);
  }
  return HeldConn{std::move(fd), head.substr(end)};
}

std::unique_ptr<Leased> Lease(const base::Context& ctx, const std::string& socket,
                              const std::string& token, const std::string& path) {
  return std::make_unique<Leased>(Held(ctx, socket, token, path).conn);
}

}  // namespace quav::client
