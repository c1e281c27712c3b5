// A small HTTP/1.1 client over a Unix-domain socket or loopback TCP, for the tests of the packages
// that serve HTTP. Each read waits at most a few seconds, so that a fault ends a test instead of
// hanging it. Throws base::Error for any failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"

namespace quav::httpapi::testing {

struct Response {
  int status = 0;
  base::http::Header header;
  std::string body;
  bool keep_alive = false;
  bool chunked = false;
};

class Client {
 public:
  static Client Unix(const std::string& path);
  static Client TCP(uint16_t port);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one request (with Host and, for a body, Content-Length) and reads its answer.
  Response Do(std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Sends the request and reads only the answer's status and header; the body follows through
  // NextEvent or ReadSome.
  Response Start(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The next server-sent event frame ("event: x\ndata: y\n\n") of a started answer; none when
  // the answer ended first.
  std::optional<std::string> NextEvent();
  // The next line ("...\n") of a started answer; none when the answer ended first.
  std::optional<std::string> NextLine();

  // Sends bytes as they are.
  void SendRaw(std::string_view bytes);
  // Reads the answer to a request sent raw.
  Response Read(bool head = false);
  // Every byte that comes until the server closes the connection, as sent (for answers whose
  // very bytes a test checks).
  std::string ReadAll();
  // Whether the server has closed the connection (waits up to the read timeout for it).
  bool ServerClosed();
  // Shrinks the socket's receive buffer, for tests of a reader that falls behind.
  void SetReceiveBuffer(int bytes);
  // Gives up: closes the socket.
  void Close();
  // Gives up at once: closes the socket with a reset (over TCP the one way a server can tell,
  // before it writes, that a client is gone rather than only done sending).
  void Reset();
  // Shuts the socket down without closing it: SHUT_WR as a client that has sent all it will and
  // waits for the answer does, SHUT_RDWR both ways.
  void Shutdown(int how);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // The started answer's body up to and with the next end, as it comes.
  std::optional<std::string> Next(std::string_view end);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quav::httpapi::testing
