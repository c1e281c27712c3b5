// What the benchmarks that speak HTTP over a Unix socket share: a temporary folder, a connection
// and a whole send.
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

}  // namespace quav::benchrig
