// The host client: the one handle through which programs reach the host's local API, over the
// host's Unix-domain socket, through its loopback web workbench (workbench.h) or straight onto a
// handler in the same process. It speaks HTTP/1.1
// with JSON bodies and keeps no state between calls, so one Client may serve many threads.
//
//   auto c = client::Client::NewSocketWith(socket, [&] { return token_now(); });
//   api::ReadSessionResult out;
//   c.Do(ctx, "GET", "/session/v1/sessions/s1", {}, nullptr, &out);
//
// A failure answer is thrown as client::Error (error.h); a failure to reach the host or to read a
// usable answer as a base::Error of ErrDeviceUnavailable's kind, and a defect of a success answer
// as one of ErrMalformedResponse's. Nothing is retried here: callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/error.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "server/api/model/record.h"

namespace quav::httpclient {
struct Request;
struct Response;
}  // namespace quav::httpclient

namespace quav::client {

// The base addresses of the two transports. Their host names are placeholders that nothing
// resolves and the host does not look at.
inline constexpr std::string_view kSocketBase = "http://quav-host";
inline constexpr std::string_view kInProcessBase = "http://quav-in-process";

// The most bytes of an answer's body read; a longer one is cut there and then fails to decode.
inline constexpr int64_t kMaxAnswerBytes = int64_t{8} << 20;

// The bearer token to send with the next request; empty sends none.
using TokenSource = std::function<std::string()>;

// Query pairs; a name may come more than once. Sent with the names sorted, the values of one name
// in the order given.
using Query = std::vector<std::pair<std::string, std::string>>;

// Runs before every request of Do and DoJSON, in the caller's thread, with the method, the
// request's path and query (without the base address) and the encoded body (none without one).
// Whatever it throws is the call's failure, unchanged, and nothing is sent.
using HoldHook =
    std::function<void(const base::Context& ctx, std::string_view method, std::string_view target,
                       const std::optional<std::string_view>& body)>;

// Checks a success answer and decodes it into rec, a new record of type desc (none: only the
// checks of the body itself). The body must be a JSON object that the ordinary decoding reads;
// the record's required fields, in nested records and lists of records too, must be present and
// not null. Every defect throws an ErrMalformedResponse failure.
void DecodeResult(std::string_view body, const api::model::RecordDesc* desc, void* rec);

// How a client over HTTP reaches the host: the socket's transport, or the workbench's
// (workbench.h).
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request; any status is an answer. Throws httpclient::Error when no answer came,
  // or the transport's own refusal as a client::Error.
  virtual httpclient::Response RoundTrip(const base::Context& ctx, httpclient::Request request) = 0;
  virtual void CloseIdleConnections() = 0;
};

// One data line of an event stream: the current event's name (empty when none) and the line's
// data, which lives for the call only. What it throws ends the stream.
using EventCallback = std::function<void(std::string_view event, std::string_view data)>;

// Ends a held stream and waits for its thread; later calls, from any thread, do nothing.
using Release = std::function<void()>;

class Client {
 public:
  // Over the host's socket at that path; every request dials a connection of its own, and the
  // request's context is its only time limit.
  static Client NewSocket(std::string socket, std::string token);
  static Client NewSocketWith(std::string socket, TokenSource token);
  // Each request served by the handler in the caller's thread; no token.
  static Client NewInProcess(std::shared_ptr<base::http::Handler> handler);
  // Through the web workbench whose launch address (with its one-time code) this is: the code
  // is exchanged for the workbench's cookie under ctx (workbench.h).
  static Client NewWorkbench(const base::Context& ctx, std::string_view launch);

  // A copy whose hold hook is this one (any earlier hook replaced); it shares this client's
  // transport and token source.
  Client Holding(HoldHook hook) const;

  // The base address requests go to; never ends in "/".
  const std::string& base() const { return base_; }
  // The socket path of a socket client; empty for an in-process one.
  const std::string& socket() const { return socket_; }
  // The token the next request would carry.
  std::string Token() const { return token_ ? token_() : std::string(); }

  // One call: method, path (escaped, without the query), query, the record to send or none, and
  // the record a success answer is decoded into (null: the answer is only checked). The result
  // is set only when the whole answer passed its checks.
  template <class Res>
  void Do(const base::Context& ctx, std::string_view method, std::string_view path,
          const Query& query, std::nullptr_t, Res* result) const {
    DoRecord(ctx, method, path, query, nullptr, nullptr, result);
  }
  template <class Req, class Res>
  void Do(const base::Context& ctx, std::string_view method, std::string_view path,
          const Query& query, const Req* body, Res* result) const {
    DoRecord(ctx, method, path, query, body ? &Req::kDescription : nullptr, body, result);
  }

  // The same call with the body as JSON text; answers the text of a success answer, which is a
  // JSON object.
  std::string DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                     const Query& query, const std::optional<std::string>& body) const;

  // Reads the event stream that GET path answers, handing each data line to the callback in
  // this thread, in order. Returns when the stream ends, ctx ends (no failure either way) or the
  // callback throws (its failure, unchanged). A refusal is thrown as Do throws it (stream.h).
  void Stream(const base::Context& ctx, std::string_view path, const Query& query,
              const EventCallback& callback) const;
  // Holds the host through the event stream that GET path answers, drained by a thread of its
  // own until the release is called, ctx ends or the host ends the stream. `within` bounds the
  // wait for the answer's head. It is how a workbench client holds its host: the request
  // carries Accept only, and the workbench's transport adds its cookie and origin.
  Release HoldStream(const base::Context& ctx, std::string_view path, base::Duration within) const;

  // Closes the connections kept for reuse: a workbench's; a socket keeps none.
  void CloseIdleConnections() const;

 private:
  Client() = default;

  template <class Res>
  void DoRecord(const base::Context& ctx, std::string_view method, std::string_view path,
                const Query& query, const api::model::RecordDesc* body_desc, const void* body,
                Res* result) const {
    std::string answer = Exchange(ctx, method, path, query, Encode(body_desc, body));
    if (result == nullptr) {
      DecodeResult(answer, nullptr, nullptr);
      return;
    }
    // Decoded into a new record so that a failure leaves the caller's as it was.
    Res fresh;
    DecodeResult(answer, &Res::kDescription, &fresh);
    *result = std::move(fresh);
  }

  static std::optional<std::string> Encode(const api::model::RecordDesc* desc, const void* rec);
  // Sends the request and answers the body of a success answer; throws for every other outcome.
  std::string Exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       const Query& query, const std::optional<std::string>& body) const;

  std::string base_;
  std::string socket_;
  TokenSource token_;
  HoldHook hold_;
  std::shared_ptr<base::http::Handler> handler_;
  std::shared_ptr<Transport> http_;
};

}  // namespace quav::client
