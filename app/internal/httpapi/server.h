// The HTTP/1.1 server of the host's local API: it serves any base::http::Handler on a Unix-domain
// socket and on loopback TCP.
//
//   httpapi::Server server(gateway, {.connection_context = httpapi::StreamConnection});
//   server.ListenUnix(socket_path);
//   uint16_t port = server.ListenTCP("127.0.0.1", 0);
//   ...
//   server.Close();
//
// Synchronous: one thread per listener accepts, one thread per connection reads its requests
// and runs the handler for each, one after the other (keep-alive). Each request's body is read
// whole, under the server's body limit, before the handler runs; a body over it is refused with
// the framework's over-the-limit failure and the connection ends. While a handler runs, the
// request's context is cancelled as soon as the client goes away or the server closes.
//
// An answer is sent with a Content-Length when the handler returns without having flushed;
// after a Flush it goes on in chunks. Writes honour the connection's write deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"

namespace quav::httpapi {

// The accepted network connection, as a handler may reach it.
class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Connection() = default;
  // Writes that have not finished by then fail, and the connection ends; none for no deadline.
  // Holds for the rest of the current answer.
  virtual void SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  // "unix" or "tcp".
  virtual std::string_view Network() const = 0;
};

// What a server keeps for one connection, made as the connection is accepted (by the server's
// connection hook) and seen by every request on it through its writer. Values are addressed by
// the address of a key object private to whoever stores them.
class ConnContext {
 public:
  ConnContext() = default;
  explicit ConnContext(base::Context context) : context_(std::move(context)) {}

  // Cancelled when the connection ends (client gone, server closing).
  const base::Context& context() const { return context_; }
  // A copy with the value stored under the key (replacing an earlier one).
  ConnContext With(const void* key, void* value) const;
  // The value under the key, or null.
  void* Value(const void* key) const;

 private:
  base::Context context_;
  std::vector<std::pair<const void*, void*>> values_;
};

// Implemented by the writers of this server's answers, so that the framework finds the
// connection's context behind a base::http::ResponseWriter.
class ConnectionWriter {
 public:
  virtual ~ConnectionWriter() = default;
  virtual const ConnContext& ConnectionContext() const = 0;
};

struct ServerOptions {
  // The request line and header fields together; more is answered 431 and ends the connection.
  size_t header_limit = 1 << 20;
  // A request body over this many bytes is refused (400, "host.request_body_over_bytes") and
  // ends the connection. Handlers that decode with a lower limit of their own refuse earlier.
  size_t body_limit = 64 << 20;
  // How long a connection may wait for the next request's header to arrive in full.
  base::Duration idle_timeout = std::chrono::minutes(2);
  // How long the body of a request may take to arrive.
  base::Duration read_timeout = std::chrono::minutes(1);
  // When positive, every answer's writes must finish within this time of the request being
  // read; a handler may set another deadline through Connection::SetWriteDeadline.
  base::Duration write_timeout{0};
  // Called once per accepted connection; what it returns is the connection's context.
  std::function<ConnContext(ConnContext, Connection&)> connection_context;
};

class Server {
 public:
  explicit Server(std::shared_ptr<base::http::Handler> handler, ServerOptions options = {});
  // Closes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a Unix-domain socket at the path (which must not exist) with the mode given, and
  // serves it until Close; the socket file is removed at Close. Throws base::Error.
  void ListenUnix(const std::string& path, uint32_t mode = 0600);
  // Listens on the address (an IPv4 or IPv6 literal) and port (0 for any free one) and serves
  // it until Close; returns the port. Throws base::Error.
  uint16_t ListenTCP(const std::string& address, uint16_t port);

  // Stops accepting, cancels every request in progress, ends every connection and waits for
  // their threads. Idempotent.
  void Close();

  // Connections open now (for tests and the host's status).
  size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quav::httpapi
