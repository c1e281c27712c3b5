// What the benchmarks that speak HTTP over a Unix socket share: a temporary folder, a connection,
// a whole send, and calls as the host client makes them (a connection of its own, one request,
// one answer read to the end of its Content-Length).
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::benchrig {

inline std::string TempDir() {
  char tmpl[] = "/tmp/quav-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw base::ErrnoError("mkdtemp", errno);
  return tmpl;
}

inline sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

inline int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::ErrnoError("socket", errno);
  sockaddr_un addr = Address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw base::ErrnoError("connect", e);
  }
  return fd;
}

inline void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw base::ErrnoError("send", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// One answer read whole: to the end of its Content-Length.
inline std::string ReadAnswer(int fd) {
  std::string got;
  char buf[16384];
  size_t need = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > end) continue;
      need = end + 4 + std::stoul(got.substr(at + 16));
    }
    if (got.size() >= need) break;
  }
  return got;
}

// One call as the host client makes it: a connection of its own, one request, one answer.
inline std::string Call(const std::string& socket, const std::string& request) {
  int fd = Connect(socket);
  std::string answer;
  try {
    SendAll(fd, request);
    answer = ReadAnswer(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return answer;
}

// A request with the host's token, closing its connection after the answer.
inline std::string Request(const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: quav\r\nAuthorization: Bearer " +
                  token + "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace quav::benchrig
