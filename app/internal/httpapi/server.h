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
// and runs the handler for each, one after the other (keep-alive). A connection's thread is one
// that waits for a connection already when there is one (idle_threads of them wait at most),
// and a new one otherwise. Each request's body is read
// whole, under the server's body limit and the bound of bodies held at once, before the handler
// runs; a body over the limit is refused with the framework's over-the-limit failure and the
// connection ends. A request that arrives whole in its first read stays on the socket until its
// answer's first write takes it off (or a take-over, or the connection's end), so that a client
// that waits for the answer is woken once, by it. While a handler runs, the request's context is
// cancelled as soon as the client hangs up (the connection is reset, or closed both ways) or the
// server closes; a client that only shuts down its writing side still gets its answer. Over TCP a
// client's close looks like such a half-close until a write to it brings back a reset.
//
// An answer is sent with a Content-Length when the handler returns without having flushed;
// after a Flush it goes on in chunks. Writes honour the connection's write deadline.
//
// A handler may instead take its connection over (Hijacker) before it answers: it then speaks on
// the socket itself. Connections taken over, those whose answer streams (flushed before its end)
// and those whose handler asked to hold its request (HoldLong, before a long poll's wait) are
// long-lived: until their handler returns they count toward long_lived_limit, not toward
// connection_limit, so that leases, event streams and waits never keep requests out. Past that
// bound they take requests' places, but never the last requests_kept of them. A new connection
// that finds connection_limit reached takes the place of the one that has waited longest for its
// next request; when none waits it is refused busy (503, the host.busy refusal, Retry-After).
// Shutdown ends the server gracefully: it takes the connections that came before accepting stopped,
// ends the kept ones that wait for a next request at once, gives a new one a while for its first
// and answers every request that has come, pipelined or on its way, each answer ending its
// connection.
//
// Hang-ups are seen by one watcher thread that polls the sockets of running handlers in 20 ms
// rounds while requests come, and without a limit once a second passes without a new one, so that a
// request costs it no wake-up and an idle host none at all. A taken-over socket is shared with its
// taker, whose writes run under the deadline it sets, and is shut down by Close. A request arrives
// through a parser of our own over Beast's basic_parser; all of Beast stays in this package.
//
// A Transfer-Encoding that does not end in chunked is answered 400 and ends the connection. A
// Content-Length that the handler sets frames its answer, HEAD included: an answer cut short of it
// ends the connection, and bytes beyond it are not sent. Graceful shutdown answers the requests in
// progress with Connection: close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/record_json.h"

namespace quav::httpapi {

// The accepted network connection, as a handler may reach it.
class Connection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Connection() = default;
  // Writes that have not finished by then fail, and the connection ends; none for the server's
  // write_timeout on each write. Holds for the rest of the current answer, and for the writes of
  // a connection taken over (which otherwise have no deadline).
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
  // A copy with the value stored under the key (replacing an earlier one). The value is
  // borrowed: whoever stores it keeps it alive for the connection.
  ConnContext With(const void* key, void* value) const;
  // The same with a value the context owns, shared with its copies: what a connection needs of
  // its own lives until the server lets go of the connection's context, as the connection ends.
  ConnContext With(const void* key, std::shared_ptr<void> value) const;
  // The value under the key, or null.
  void* Value(const void* key) const;

 private:
  base::Context context_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

// A connection its handler took over: the server sends nothing more on it and reads nothing
// more from it; the handler speaks on it directly until it closes it or the server closes.
class Hijacked {
 public:
  virtual ~Hijacked() = default;
  // Writes every byte, within the deadline when one is set; throws base::Error when the
  // connection is gone or the deadline passes (the connection then ends).
  virtual void Write(std::string_view bytes) = 0;
  // The deadline of the writes from now on, in place of one set through the Connection; none
  // for no deadline.
  virtual void SetWriteDeadline(std::optional<Connection::TimePoint> deadline) = 0;
  // Reads what arrives, at most n bytes, blocking until some do; 0 at the end of the stream, when
  // the connection broke, or once Close ran (from any thread). Never throws.
  virtual size_t Read(char* buf, size_t n) = 0;
  // Ends the connection at once; a Read blocked in another thread returns. Idempotent.
  virtual void Close() = 0;
  // Bytes the server had read past the end of the request, handed over with the connection.
  virtual std::string_view Buffered() const = 0;
};

// Implemented by the writers of this server's answers: a handler that finds it behind its
// base::http::ResponseWriter may take the connection over.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Hands the connection over; throws base::Error once an answer was begun (a status sent or
  // body bytes written) or the connection was taken already. While the handler runs on, the
  // request's context still ends when the server closes; once the handler returns, the server
  // forgets the connection (it closes only when the Hijacked is closed or destroyed).
  virtual std::unique_ptr<Hijacked> Hijack() = 0;
};

// Implemented by the writers of this server's answers: a handler about to hold its request long
// without writing (a long poll, a lease) asks for a long-lived place first.
class Holder {
 public:
  virtual ~Holder() = default;
  // Counts the connection toward long_lived_limit (or, past it, among the places of
  // connection_limit that requests_kept leaves) until the handler returns; false when neither
  // has room, and the handler is to refuse rather than wait. Idempotent.
  virtual bool HoldLong() = 0;
};

// HoldLong of the server behind w; true for a writer of no server of these (nothing bounds it).
bool HoldLong(base::http::ResponseWriter& w);

// Implemented by the writers of this server's answers, so that the framework finds the
// connection's context behind a base::http::ResponseWriter.
class ConnectionWriter {
 public:
  virtual ~ConnectionWriter() = default;
  virtual const ConnContext& ConnectionContext() const = 0;
};

// The limits of a server. With the defaults, the most memory it holds for requests is
// (connection_limit + long_lived_limit) x (3 x header_limit + 64 KiB) + bodies_limit =
// 192 x 3.06 MiB + 128 MiB, about 716 MiB; the most threads it runs is one per listener +
// connection_limit + long_lived_limit + idle_threads + 2, 200 for a Unix socket and a TCP port,
// and for a moment one more for each connection that ends or was closed to make room, until its
// thread waits for another or is joined.
// A connection's head is its read buffer (at most header_limit, never less than 128 KiB) and the
// parsed request line and fields (their text at most twice header_limit, the target being kept
// also as path and query; at most 256 fields); the bodies of all connections are within
// bodies_limit; the two threads more are the hang-up watcher and the reaper of ended connections.
// Besides, each connection holds back at most 64 KiB of its answer, and keeps that room, with
// 4 KiB of header text, for its next answer.
struct ServerOptions {
  // The request line and header fields together; more is answered 431 and ends the connection.
  // So is a field over 64 KiB, or more than 256 fields. A chunk line (size and extensions) or a
  // trailer section over 64 KiB is answered 400.
  size_t header_limit = 1 << 20;
  // A request body over this many bytes (or over bodies_limit, when that is lower) is refused
  // (400, "host.request_body_over_bytes") and ends the connection. Handlers that decode with a
  // lower limit of their own refuse earlier.
  size_t body_limit = 64 << 20;
  // The bytes of request bodies held at once across all connections, from the moment a body
  // starts arriving until its handler returns: a body with a Content-Length takes its length as
  // its header is read, a chunked one the buffer it grows into (while it grows, the old buffer
  // and the new). A request whose body would pass it is refused busy at once (503, host.busy,
  // with Retry-After), and its connection ends: a client is better told to come back than held
  // in a queue that a few slow senders can fill.
  size_t bodies_limit = 128 << 20;
  // The connections that wait for or carry requests held at once, each with its thread. A
  // connection beyond it closes the one that has waited longest for the first byte of its next
  // request, and takes its place; when none waits, it is refused busy (503, host.busy, with
  // Retry-After) and closed.
  size_t connection_limit = 64;
  // The long-lived connections held at once besides them: those taken over, those whose answer
  // streams and those held (HoldLong), from the take-over, the first Flush or the hold until the
  // handler returns (the connection then waits for its next request in connection_limit again,
  // or ends when that is reached). One that finds this bound reached takes a place of
  // connection_limit, while more than requests_kept of those are left.
  size_t long_lived_limit = 128;
  // The places of connection_limit that long-lived connections past their own bound never take,
  // so that a request that is answered at once always finds room: HoldLong refuses once only
  // these are left. A connection taken over or streamed without a hold before stays where it is.
  size_t requests_kept = 16;
  // How long a connection may wait for the first byte of its next request.
  base::Duration idle_timeout = std::chrono::minutes(2);
  // How long a graceful end waits, on its context's clock, for the first request of a connection
  // that has carried none yet, before it ends one that has sent nothing.
  base::Duration first_request_within = std::chrono::seconds(5);
  // How long a request's line and header fields may take to arrive, from their first byte.
  base::Duration head_timeout = std::chrono::seconds(10);
  // How long the whole body of a request may take to arrive, from the end of its head: a body
  // trickled in holds its connection no longer than this.
  base::Duration read_timeout = std::chrono::seconds(10);
  // When positive, each write of an answer (a flush, a full buffer, the end) must finish within
  // this time, unless the handler set a deadline of its own through Connection::SetWriteDeadline.
  // A write that does not ends the answer and cancels the request's context.
  base::Duration write_timeout = std::chrono::seconds(5);
  // The connection threads that may wait for a next connection once theirs ended, without a time
  // limit: a connection that comes is served by one of them at once, without a thread's start.
  // A thread whose connection ends when as many wait already ends.
  size_t idle_threads = 4;
  // Starts a connection thread, when none waits for a connection; null for a std::jthread. When
  // it throws (the process is out of threads), that connection is closed unserved and the server
  // goes on accepting.
  std::function<std::jthread(std::function<void()>)> start_thread = nullptr;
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
  // the end of every thread of the server's, those that waited for a connection too.
  // Idempotent.
  void Close();

  // The graceful end: stops accepting (a Unix socket's file removed first) and takes the
  // connections that were queued, ends the kept connections that wait for a next request with
  // nothing of one come, gives each connection that has carried no request yet until
  // first_request_within for its first, and waits until every request that has come has been
  // answered (its connection then ends) or the context ends, whichever comes first. Answers true
  // when every connection ended; false when the context ended first, leaving the rest running
  // (Close then ends them). Taken-over connections are not waited for once their handler
  // returned. What it still waits for after first_request_within, and what it ran out on, go to
  // the refusal log (kEndWaits, kEndRanOut).
  bool Shutdown(const base::Context& ctx);

  // Connections held now, long-lived ones included, each until its thread waits for another or
  // is joined (for tests and the host's status).
  size_t OpenConnections() const;
  // A request whose answer has not ended: its method and path (at most 256 bytes of it), and
  // whether its answer waits now for its client to read what was written.
  struct Unanswered {
    std::string request;
    bool client_stalls = false;
    static constexpr auto kJsonMembers =
        std::tuple{base::record_json::Member{"request", &Unanswered::request},
                   base::record_json::Member{"client_stalls", &Unanswered::client_stalls}};
  };
  // The requests being answered now, those of connections taken over whose handlers still run
  // among them (for what a graceful end that ran out tells).
  std::vector<Unanswered> InProgress() const;

  // Connections of requests that wait for their next request now, nothing of one come yet (for
  // tests: which of them a newcomer at the cap may close).
  size_t WaitingConnections() const;

  // The log lines of a graceful end still waiting once first_request_within has passed, and of
  // one that ran out: at warning level, with kHeldKey holding the InProgress requests as a JSON
  // array of {"request": "GET /a", "client_stalls": true}. None when nothing is unanswered.
  static constexpr std::string_view kEndWaits = "http: the graceful end waits for answers";
  static constexpr std::string_view kEndRanOut = "http: the graceful end ran out";
  static constexpr std::string_view kHeldKey = "held";

 private:
  // Logs the requests being answered now under the message.
  void TellUnanswered(std::string_view message) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quav::httpapi
