// The loopback web workbench: a second front door of the resident host, plain HTTP on a loopback
// port, serving the same module API as the socket plus the workbench bundle. A browser enters
// once through a launch URL ("http://<addr>/?code=<code>") whose one-time code the socket hands
// out on /-/web; redeeming it sets a cookie holding the workbench's own token, scoped to a random
// base path under which everything but the front door lives. The address, base path and (when
// browsers are remembered) the token are kept in web.json, so that a browser let in before keeps
// working across host restarts on the same address.
//
//   WebKept kept = ReadWebKept(keep_path);
//   auto door = std::make_shared<WebDoor>();
//   httpapi::Server server(door, options);
//   std::string addr = ListenWebAt(server, configured, kept.addr);
//   auto web = Web::New(addr, kept, within, api, bundle, remember, clients, stopping);
//   web->Keep(keep_path);
//   door->Open(web);
//
// Host and Origin are checked on every request; launch codes are redeemed once within their time
// and compared in constant time; the cookie is quav_<port>. Under the base path the workbench
// serves its bundle (a gzipped::Tree: index.html with the page language, assets/ cached for good)
// or hands the request to the gateway; its event stream counts as a front client. It listens on a
// loopback port only, the last run's port taken again while it is free.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "app/daemon/clients.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/record_json.h"

namespace quav::httpapi {
class Server;
}  // namespace quav::httpapi

namespace quav::gzipped {
class Files;
class Tree;
}  // namespace quav::gzipped

namespace quav::daemon {

// The workbench's record in web.json.
struct WebKept {
  std::string addr;   // the listener's address of the run that wrote it
  std::string base;   // the base path, with its leading "/"
  std::string token;  // the cookie's value; only when browsers are remembered
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"addr", &WebKept::addr},
      base::record_json::Member{"base", &WebKept::base},
      base::record_json::Member{"token", &WebKept::token, base::record_json::kOmitEmpty}};
};

// The kept record of the file; all empty when the path is empty or the file does not read as
// one. Never throws.
WebKept ReadWebKept(const std::string& path);
// The kept record of the text; all empty when it is none.
WebKept ParseWebKept(std::string_view text);

// Listens the server on the configured address ("host:port"), except that a port 0 takes the
// kept address's port while that is free and the kept host is the configured one. Gives the
// listener's address ("127.0.0.1:41234", an IPv6 host in brackets). Throws base::Error.
std::string ListenWebAt(httpapi::Server& server, const std::string& configured,
                        const std::string& kept);
// Listens the server on the address, which must be on loopback ("localhost" is 127.0.0.1);
// otherwise throws "daemon: the web workbench listens on loopback only".
std::string ListenWeb(httpapi::Server& server, const std::string& address);

// Why the host leaves, as it tells the holders of its event streams: set once, before the host's
// stop is requested, and read by any thread. Each reason is one word ("stop", "signal", "idle",
// "restart", "switch", "update", "failure"); none until it is set.
class LeaveReason {
 public:
  // The first reason set stays; later ones are dropped.
  void Set(const char* why) noexcept;
  const char* Get() const noexcept { return why_.load(); }

 private:
  std::atomic<const char*> why_{nullptr};
};

// The frame an event stream ends with when the host leaves: its name, and its data for a reason
// ({"why":"stop"}).
inline constexpr std::string_view kLeavingEvent = "leaving";
std::string LeavingData(std::string_view why);

// Whether the request is a hand-off ask (POST /host/v1/sessions/<session>/handoff).
bool AsksHandoff(const base::http::Request& r);
// Whether the request may wait long before its answer writes anything: the event stream, a
// hand-off ask, or a read with a wait (a wait_ms other than 0).
bool HoldsLong(const base::http::Request& r);
// Passes the request to the module handler. Reads (GET, HEAD), the event stream
// (/host/v1/events) and hand-off asks, whose waits hold no write, run with a context that ends
// as soon as the host begins to leave; any other request keeps its own, so that a write under
// way may finish within the shutdown. Every request so cut short is answered: with what its
// handler answered, unless that is nothing or a failure of the host's own (a 5xx), which the
// cut caused and which go as the refusal that says the host is leaving (daemon.host_leaving);
// an event stream the handler began ends with a last frame, kLeavingEvent with the reason why
// (none given: "stop"). A request that HoldsLong takes a long-lived place of its server first
// (httpapi::HoldLong), so that waits never take every place of the requests; with none left it
// is refused busy (host.busy).
void EndsWithHost(base::http::Handler& api, const std::stop_token& stopping,
                  base::http::ResponseWriter& w, base::http::Request& r,
                  const LeaveReason* why = nullptr);

class Web : public base::http::Handler {
 public:
  // The workbench on the listener's address. The base path and the token come from the kept
  // record when it was written for this very address (the token only when browsers are
  // remembered, remember above 0); else they are new. Throws when the address has no port.
  static std::shared_ptr<Web> New(const std::string& addr, const WebKept& kept,
                                  base::Duration within, std::shared_ptr<base::http::Handler> api,
                                  std::shared_ptr<const gzipped::Tree> assets,
                                  base::Duration remember, Clients& clients,
                                  std::stop_token stopping);
  ~Web() override;

  // The interface language put into the page; none leaves the page as it is. Set before serving.
  void SetLanguage(std::function<std::string()> language) { language_ = std::move(language); }
  // Why the host leaves, for the event streams it ends; it outlives the workbench. Set before
  // serving.
  void SetLeaveReason(const LeaveReason* why) { why_ = why; }

  // Writes web.json at the path (nothing when it is empty); throws the write's failure.
  void Keep(const std::string& path) const;
  // A fresh launch URL whose code holds until now + within.
  std::string Address(base::Instant now);
  // Whether the code was handed out and holds at now; it is gone afterwards in every case.
  bool Redeem(std::string_view code, base::Instant now);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

  const std::string& addr() const { return addr_; }
  const std::string& base() const { return base_; }
  const std::string& cookie() const { return cookie_; }

 private:
  Web() = default;

  void SetCookie(base::http::ResponseWriter& w) const;
  // Under the base path, the rest of the path given.
  void Route(base::http::ResponseWriter& w, base::http::Request& r);
  void Events(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeAsset(base::http::ResponseWriter& w, base::http::Request& r, const std::string& name);
  // The bundle's file the path names, or empty.
  std::string Asset(std::string_view path) const;
  std::string PageLanguage(std::string page) const;

  std::shared_ptr<base::http::Handler> api_;
  std::shared_ptr<const gzipped::Tree> assets_;
  std::unique_ptr<gzipped::Files> files_;
  std::string addr_;
  std::string token_;
  std::string cookie_;
  base::Duration remember_{};
  std::string base_;
  std::set<std::string, std::less<>> hosts_;
  std::set<std::string, std::less<>> origins_;
  Clients* clients_ = nullptr;
  std::stop_token stopping_;
  const LeaveReason* why_ = nullptr;
  std::function<std::string()> language_;
  base::Duration within_{};
  std::mutex mu_;  // guards codes_
  std::map<std::string, base::Instant> codes_;
};

// The handler of the workbench's listener, which starts listening before the workbench can be
// made from its address: until Open, a request is answered 503.
class WebDoor : public base::http::Handler {
 public:
  void Open(std::shared_ptr<Web> web);
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

 private:
  std::mutex mu_;  // guards web_
  std::shared_ptr<Web> web_;
};

// The value of the first cookie of that name in the request's Cookie fields; none when there is
// no such cookie.
std::optional<std::string> RequestCookie(const base::http::Header& header, std::string_view name);

}  // namespace quav::daemon
