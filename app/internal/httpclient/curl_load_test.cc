// The client in a process that links neither libcurl nor OpenSSL, as the program does: the
// package's other tests link OpenSSL for their TLS servers, so there libcurl's OpenSSL is
// already in the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "app/internal/httpclient/client.h"
#include "base/context.h"
#include "base/file.h"

namespace quav::httpclient {
namespace {

// Whether a shared object whose path holds `part` is in the process.
bool Loaded(std::string_view part) {
  struct Search {
    std::string_view part;
    bool found = false;
  } search{part};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr &&
            std::string_view(info->dlpi_name).find(s->part) != std::string_view::npos) {
          s->found = true;
        }
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

// A loopback server that answers one request "200 ok" and closes.
class OneAnswer {
 public:
  OneAnswer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_.valid() && bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        listen(listen_.get(), 1) == 0 &&
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::jthread([this] { Serve(); });
  }
  ~OneAnswer() { shutdown(listen_.get(), SHUT_RDWR); }

  uint16_t port() const { return port_; }

 private:
  void Serve() {
    base::Fd conn(accept(listen_.get(), nullptr, nullptr));
    if (!conn.valid()) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    base::WriteAll(conn.get(),
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }

  base::Fd listen_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(CurlLoadTest, LoadsLibcurlAndItsOpenSslByTheFirstRequest) {
  ASSERT_FALSE(Loaded("libcurl")) << "the test must run in a process without libcurl";
  ASSERT_FALSE(Loaded("libcrypto")) << "the test must run in a process without OpenSSL";
  OneAnswer server;
  ASSERT_NE(server.port(), 0);

  Options options;
  options.ca_pem = "not a certificate";  // read, and skipped, through libcurl's OpenSSL
  Client client(std::move(options));
  EXPECT_FALSE(Loaded("libcurl"));
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Response response = client.Do({}, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  EXPECT_TRUE(Loaded("libcurl"));
  EXPECT_TRUE(Loaded("libcrypto"));
}

}  // namespace
}  // namespace quav::httpclient
