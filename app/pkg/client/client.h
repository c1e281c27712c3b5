// The host client: the one handle through which programs reach the host's local API, over the
// host's Unix-domain socket or straight onto a handler in the same process. It speaks HTTP/1.1
// with JSON bodies and keeps no state between calls, so one Client may serve many threads.
//
//   auto c = client::Client::NewSocketWith(socket, [&] { return token_now(); });
//   api::ReadSessionResult out;
//   c.Do(ctx, "GET", "/session/v1/sessions/s1", {}, nullptr, &out);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace quav::httpclient {
class Client;
}  // namespace quav::httpclient

namespace quav::client {

// Wraps every failure to reach the host or to read a usable answer from it.
inline constexpr base::Sentinel ErrDeviceUnavailable{"client: device unavailable"};

// The bearer token to send with the next request; empty sends none.
using TokenSource = std::function<std::string()>;

// Query pairs in order; a name may come more than once.
using Query = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // Over the host's socket at that path; every request dials a connection of its own.
  static Client NewSocket(std::string socket, std::string token);
  static Client NewSocketWith(std::string socket, TokenSource token);
  // Each request served by the handler in the caller's thread; no token.
  static Client NewInProcess(std::shared_ptr<base::http::Handler> handler);

  // The socket path of a socket client; empty for an in-process one.
  const std::string& socket() const { return socket_; }
  // The token the next request would carry.
  std::string Token() const { return token_ ? token_() : std::string(); }

  // One call: method, path (escaped, without the query), query, the JSON body or none; answers
  // the JSON text of a success answer. A failure answer is thrown as the client's error, a
  // failure to reach the host or read its answer wrapped around ErrDeviceUnavailable.
  std::string DoJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                     const Query& query, const std::optional<std::string>& body) const;

 private:
  Client() = default;

  std::string socket_;
  TokenSource token_;
  std::shared_ptr<base::http::Handler> handler_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace quav::client
