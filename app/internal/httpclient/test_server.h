// Loopback servers of the tests' own: an HTTP/1.1 server over TCP (plain or TLS) or a Unix
// socket, whose handler writes the raw answer so a test can send anything (a slow answer, a
// cut body, a redirect, an event stream written piece by piece as the test goes), and a CONNECT
// proxy that tunnels every request to one port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpclient/test_certs.h"
#include "base/context.h"
#include "base/http.h"

namespace quav::httpclient::testing {

// One request as the server read it.
struct Exchange {
  std::string method;
  std::string target;
  base::http::Header header;
  std::string body;
};

// Writes the rest of an answer held open, on the connection's own thread.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  // Sends the bytes before it returns; false once the connection is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Sends what the connection takes now without waiting for room, and answers how many bytes
  // that was: fewer than given once the client has stopped reading and the buffers between are
  // full. Over TLS it sends everything, as Write does.
  virtual size_t WriteSome(std::string_view bytes) = 0;
  // Cancelled once the client has hung up (or sent anything, which an HTTP/1.1 client does not
  // while its answer comes) or the server stops, so that a writer waiting for the test's next
  // piece ends then.
  virtual const base::Context& context() const = 0;
};

// The bytes a handler sends back, and whether the connection closes after them.
struct Answer {
  std::string raw;
  bool close = false;
  // When set, the answer is held open: after raw (the status line, the headers and any first
  // bytes) it is called to write the rest piece by piece, and the connection closes when it
  // returns.
  std::function<void(AnswerWriter& w)> stream{};
};

// A whole answer with its Content-Length.
Answer Reply(int status, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});

class TestServer {
 public:
  // `server_ctx` is cancelled when the server stops, so a handler that holds its answer back
  // can wait on it.
  using Handler = std::function<Answer(const Exchange& request, const base::Context& server_ctx)>;

  struct Options {
    std::optional<KeyPair> tls;  // serve TLS with this certificate
    std::string unix_socket;     // listen here instead of 127.0.0.1
  };

  TestServer(Options options, Handler handler);
  ~TestServer();  // stops, closing every connection
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;
  // "https://<host>:<port><path>" (or http), for a host that reaches 127.0.0.1.
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
  std::vector<Exchange> Exchanges() const;
  // Connections accepted so far (TLS handshakes that failed included).
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that answers CONNECT only, tunnelling every request to 127.0.0.1:<upstream>.
class TestProxy {
 public:
  explicit TestProxy(uint16_t upstream);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string Url() const;  // "http://127.0.0.1:<port>"
  // The CONNECT targets asked for, in order.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quav::httpclient::testing
