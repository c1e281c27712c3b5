// libFuzzer target of the server's reading of requests: the bytes after an input's first one go
// to the server on one connection, once in a single write and once cut into pieces (the first
// byte picks their size), and each time the connection is shut for writing and its answers are
// read until the server ends it. Whatever the pieces, the server serves the same requests: the
// answers to them are the same bytes both times. The server never takes longer than its read
// deadlines to end a connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/server.h"
#include "base/fuzz_testing.h"
#include "base/http.h"

namespace {

using quav::base::FuzzCheck;
using quav::base::FuzzFail;

// The answers of a connection are read for at most this long.
constexpr int kReadForMs = 20000;

// A server on a Unix socket of its own for the whole run, its handler answering each request
// with what was read of it.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/quav-fuzz-http-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) FuzzFail("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/s";
    quav::httpapi::ServerOptions o;
    o.header_limit = 8 << 10;
    o.body_limit = 16 << 10;
    o.head_timeout = std::chrono::seconds(5);
    o.read_timeout = std::chrono::seconds(5);
    o.idle_timeout = std::chrono::seconds(5);
    auto handler = std::make_shared<quav::base::http::HandlerFunc>(
        [](quav::base::http::ResponseWriter& w, quav::base::http::Request& r) {
          w.Write(r.method + " " + r.target + " " + std::to_string(r.body.size()) + " " +
                  std::to_string(std::hash<std::string>{}(r.body)));
        });
    server_ = std::make_unique<quav::httpapi::Server>(handler, o);
    server_->ListenUnix(path_);
  }
  ~Rig() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Sends the bytes in pieces of at most `piece` bytes, shuts the connection for writing and
  // reads what comes until the server ends it.
  std::string Exchange(std::string_view bytes, size_t piece) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) FuzzFail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) FuzzFail("connect");
    // A server that has refused a request reads no more; what it was sent after is dropped.
    while (!bytes.empty()) {
      std::string_view part = bytes.substr(0, piece);
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadForMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        FuzzFail("the server kept the connection past its read deadlines");
      }
      char buf[16 << 10];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the end, or a reset for the bytes a refusal left unread
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<quav::httpapi::Server> server_;
};

// The answers to the requests served, before the first refusal: where a head is malformed and
// never ends, the parser finds the fault when it has the bytes at once, and waits for the end of
// the head when they come in pieces (the connection then ends unanswered). Without the interim
// answers.
std::string Served(std::string answers) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (size_t at; (at = answers.find(kContinue)) != std::string::npos;) {
    answers.erase(at, kContinue.size());
  }
  for (std::string_view refusal : {"HTTP/1.1 4", "HTTP/1.1 5", "HTTP/1.0 4", "HTTP/1.0 5"}) {
    if (size_t at = answers.find(refusal); at != std::string::npos) answers.resize(at);
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (64 << 10)) return 0;
  static Rig rig;
  size_t piece = 1 + data[0] % 61;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole = rig.Exchange(bytes, bytes.size() + 1);
  std::string cut = rig.Exchange(bytes, piece);
  FuzzCheck(whole.empty() || whole.rfind("HTTP/1.", 0) == 0, "an answer that is not HTTP");
  whole = Served(std::move(whole));
  cut = Served(std::move(cut));
  if (whole != cut) {
    FuzzFail("the answers depend on how the requests were cut: sent whole\n" + whole +
             "\ncut in pieces of " + std::to_string(piece) + "\n" + cut);
  }
  return 0;
}
