// The transport under every request to the account server, and under the HTTP clients of other
// parts of the program whose requests must carry the same stamps (downloads of plugins and of
// releases): the one HTTP client (app/internal/httpclient) with the account server's trusted
// roots, proxies from the environment, TCP keepalive from the idle time, and each request
// stamped with the contract generation and the user agent.
//
// The extra roots are a build setting (the CMake cache value QUAV_SERVER_ROOTS): the standard
// padded base64 of one or more PEM certificates, trusted beside the system's roots. Text that
// is not such base64 adds nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/proxy.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::server {

// The idle time when none (0 or less) is given.
inline constexpr base::Duration kDefaultIdle = 60 * base::kSecond;

// The build's extra roots (base64 of PEM), empty when the build names none.
std::string_view BuildRoots();
// The PEM text of base64 extra roots; empty for empty text and for text that is not the
// standard padded base64.
std::string RootsPem(std::string_view base64);
// The proxies the process environment names (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, upper case
// before lower).
httpclient::ProxySettings EnvironmentProxies();

struct TransportOptions {
  // The idle time: connections are probed after idle/2 of silence, then every idle/4. 0 or
  // less: kDefaultIdle.
  base::Duration idle{};
  // Extra trusted roots, base64 of PEM; none: BuildRoots().
  std::optional<std::string> extra_roots{};
  // None: EnvironmentProxies().
  std::optional<httpclient::ProxySettings> proxy{};
};

// Safe for concurrent use.
class Transport {
 public:
  explicit Transport(TransportOptions options = {});

  // Sends a copy of the request with "Quav-Contract" and "Qel-Contract" set to the contract
  // generation and "User-Agent" set to the current user agent, replacing what it held; answers
  // and fails as httpclient::Client::Do.
  httpclient::Response Do(const base::Context& ctx, httpclient::Request request);
  void CloseIdleConnections();

 private:
  httpclient::Client client_;
};

// A transport for the default idle time, for the HTTP clients that other parts of the program
// build on it.
std::shared_ptr<Transport> NewTransport();

}  // namespace quav::server
