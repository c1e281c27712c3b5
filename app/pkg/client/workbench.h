// The client's way in through a host's loopback web workbench, where no socket is at hand. The
// person runs "quav web --no-open" where the host lives and passes the launch address it prints
// (with its one-time code) to --host; Client::NewWorkbench exchanges the code for the cookie the
// workbench scopes to its random path prefix, and every later request goes through the
// WorkbenchTransport, which keeps it inside that prefix, carries the cookie and the workbench's
// origin, and turns the workbench's own refusals into client::Error.
//
//   client::Client c = client::Client::NewWorkbench(ctx.WithTimeout(30s), launch);
//   client::Release release = c.HoldStream(ctx, "/host/v1/events", 30s);
//   ...
//   release();
//   c.CloseIdleConnections();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"

namespace quav::httpclient {
class Client;
}  // namespace quav::httpclient

namespace quav::client {

// Set to "1" on the workbench's own refusals, so that they are told from a module's 401 or 403.
inline constexpr std::string_view kWorkbenchRefusalHeader = "X-Quav-Workbench-Refusal";

// A refusal of the workbench way in: only its code, status and message, which is the text given
// followed by the advice on how to get in.
Error WorkbenchRefusal(api::Code code, int status, std::string_view text);

// A launch address that passed its checks.
struct LaunchAddress {
  std::string host;  // 127.0.0.1 or ::1 (without brackets)
  std::string port;  // as written
  std::string code;  // 32 hexadecimal digits
  // host and port as written: "127.0.0.1:51234", "[::1]:51234".
  std::string HostPort() const;
};

// Reads "http://<loopback host>:<port>/?code=<32 hex digits>"; throws the refusal that says
// what is wrong with anything else.
LaunchAddress ParseLaunchAddress(std::string_view text);

// One Set-Cookie field, read strictly; the attributes the workbench's checks look at.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  bool has_domain = false;
  bool http_only = false;
  std::string same_site;           // lower case, empty when not given
  std::optional<int64_t> max_age;  // zero or less asks for the cookie's deletion
};

// The longest Set-Cookie field read; a longer one is not well formed.
inline constexpr size_t kMaxSetCookie = 8192;

// The cookie of the field; none when its name and value are not well formed.
std::optional<SetCookie> ParseSetCookie(std::string_view field);

// The transport of a workbench client. Holds no state that changes: the cookie is fixed at the
// exchange, and any number of requests may go through it at once over its pooled connections.
class WorkbenchTransport final : public Transport {
 public:
  WorkbenchTransport(std::shared_ptr<httpclient::Client> inner, std::string origin,
                     std::string host, std::string prefix, std::string cookie_name,
                     std::string cookie_value);

  // Refuses, before sending, a request outside the workbench's host and prefix; sends the rest
  // with the workbench's origin and cookie only (its own Cookie and Authorization removed).
  // A redirect, and a 401 or 403 that carries the refusal header, are refused.
  httpclient::Response RoundTrip(const base::Context& ctx, httpclient::Request request) override;
  void CloseIdleConnections() override;

 private:
  std::shared_ptr<httpclient::Client> inner_;
  std::string origin_;
  std::string host_;
  std::string prefix_;
  std::string cookie_;  // "name=value"
};

}  // namespace quav::client
