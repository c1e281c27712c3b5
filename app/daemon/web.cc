/*
 * Serves the browser workbench on a loopback port, letting a request through only after its Host,
 * Origin, secret base path and cookie have been checked. ListenWeb or ListenWebAt binds the port,
 * and Web::New takes an address with its port for the host names, origins and cookie name it
 * accepts. Address hands out a one-time code, which ServeHTTP trades for the cookie before
 * redirecting into the base path. An admitted request has the base cut off its path, and Route
 * then sends it to a static file or to the module handler. EndsWithHost runs the module handler so
 * that reads and long waits are cut short, with an explanation, when the host stops. Codes are
 * shared between threads under a mutex, as is the Web that WebDoor serves.
 */
#include "app/daemon/web.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conf/host_settings.h"
#include "app/daemon/private_files.h"
#include "app/internal/gzipped/gzipped.h"
#include "app/internal/gzipped/tree.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpcontent/content.h"
#include "app/pkg/client/error.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/number.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/url.h"
#include "server/api/fail/catalogue.h"

namespace quav::daemon {

namespace {

// web.json is a few hundred bytes; anything much larger is not one.
constexpr size_t kKeptLimit = 64 << 10;

// Set to 1 on every 401 and 403 that ServeHTTP answers itself, before the request reaches Route.
constexpr std::string_view kRefusalHeader = "X-Quav-Workbench-Refusal";
constexpr std::string_view kUnauthorized =
    "This workbench needs this host's current address. Run: quav web\n";
static_assert(kUnauthorized.size() == 64);

// Must match the tag in index.html byte for byte, since PageLanguage searches for exactly this
// text and leaves the page as it is when it is not found.
constexpr std::string_view kLanguageTag = "<meta name=\"quav-language\" content=\"\">";
static_assert(kLanguageTag.size() == 38);

// Sent with index.html only. connect-src keeps the page's fetches and event streams at its own
// origin, while images may also come from https or from any loopback port over http. The browser
// blocks a source of another kind until it is added here.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
    "http://127.0.0.1:* http://localhost:*; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

bool IsHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Kept bases are written with a leading slash, so both the check and the reuse of one go through
// here; a base without the slash is taken too.
std::string_view LessSlash(std::string_view base) {
  if (base.starts_with('/')) base.remove_prefix(1);
  return base;
}

// A kept entry whose base path could be one that this host drew.
bool Sound(const WebKept& kept) { return IsHex(LessSlash(kept.base), 32); }

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and "80" give
// "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool Safe(const base::http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

void Refuse(base::http::ResponseWriter& w, std::string_view text) {
  w.Headers().Set(kRefusalHeader, "1");
  base::http::WriteError(w, text, 403);
}

// A spent code, a path outside the base and a missing cookie all get this same answer, so it does
// not tell which check failed.
void Unauthorized(base::http::ResponseWriter& w) {
  base::http::Header& h = w.Headers();
  h.Set(kRefusalHeader, "1");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(401);
  try {
    w.Write(kUnauthorized);
  } catch (const std::exception&) {
    // The client went away.
  }
}

// A 303 has the browser fetch the new location with a fresh request, leaving the old address and
// its code behind.
void Redirect(base::http::ResponseWriter& w, const std::string& location) {
  w.Headers().Set("Location", location);
  w.WriteHeader(303);
}

void Unreadable(base::http::ResponseWriter& w) {
  httpapi::Fail(w, fail::DaemonWorkbenchBundleUnreadable());
}

// The raw query without its "code" pairs, the others kept as they came.
std::string WithoutCode(std::string_view raw) {
  std::string out;
  if (raw.empty()) return out;
  for (;;) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The name is compared decoded, so "code=ab&x=1&c%6Fde=q" becomes "x=1". A name that cannot be
    // decoded is not taken for "code" and stays, and empty pairs are dropped.
    std::optional<std::string> name =
        base::Unescape(pair.substr(0, pair.find('=')), base::Escaping::kQuery);
    if (!pair.empty() && !(name && *name == "code")) {
      if (!out.empty()) out += '&';
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Text that cannot be decoded gives an empty entry, whose base fails Sound, so that Web::New draws
// a new base and token. Unknown keys are skipped and do not spoil the rest.
WebKept ParseWebKept(std::string_view text) {
  try {
    return base::record_json::Decode<WebKept>(text, {.skip_unknown = true});
  } catch (const std::exception&) {
    return {};
  }
}

// A missing, unreadable or oversized file counts as nothing kept: the workbench still starts, with
// new secrets.
WebKept ReadWebKept(const std::string& path) {
  if (path.empty()) return {};
  try {
    return ParseWebKept(base::ReadRegularFile(path, kKeptLimit));
  } catch (const std::exception&) {
    return {};
  }
}

std::string ListenWeb(httpapi::Server& server, const std::string& address) {
  std::optional<base::HostPort> split = base::SplitHostPort(address);
  std::optional<uint16_t> port;
  if (split && !split->port.empty() &&
      split->port.find_first_not_of("0123456789") == std::string::npos) {
    port = base::ParseDecimal<uint16_t>(split->port);
  }
  if (!port) {
    throw base::Error(fmt::format("daemon: {} is not a host and port", base::Quote(address)));
  }
  // The name of loopback is taken here rather than looked up, so that it can mean nothing else.
  std::string ip = split->host == "localhost" ? "127.0.0.1" : split->host;
  // Checked after the name was replaced, so the address tested is the very one bound below.
  if (!conf::IsLoopbackWithPort(JoinHostPort(ip, split->port))) {
    throw base::Error("daemon: the web workbench listens on loopback only");
  }
  uint16_t bound = server.ListenTCP(ip, *port);
  return JoinHostPort(ip, std::to_string(bound));
}

std::string ListenWebAt(httpapi::Server& server, const std::string& configured,
                        const std::string& kept) {
  std::optional<base::HostPort> c = base::SplitHostPort(configured);
  if (c && c->port == "0" && !kept.empty()) {
    std::optional<base::HostPort> k = base::SplitHostPort(kept);
    if (k && k->host == c->host && k->port != "0") {
      try {
        return ListenWeb(server, kept);
      } catch (const std::exception&) {
        // The last run's port is taken: any free one will do.
      }
    }
  }
  return ListenWeb(server, configured);
}

// True for a POST to "/host/v1/sessions/<id>/handoff" with a single, non-empty segment as the id.
bool AsksHandoff(const base::http::Request& r) {
  constexpr std::string_view kHead = "/host/v1/sessions/";
  constexpr std::string_view kTail = "/handoff";
  const std::string_view path = r.path;
  // The length test keeps head and tail from sharing a slash: "/host/v1/sessions/handoff" has 25
  // characters, under the 26 of both together, and is turned down before the substr below could
  // underflow.
  if (r.method != "POST" || path.size() <= kHead.size() + kTail.size() ||
      !path.starts_with(kHead) || !path.ends_with(kTail)) {
    return false;
  }
  return path.substr(kHead.size(), path.size() - kHead.size() - kTail.size()).find('/') ==
         std::string_view::npos;
}

// Tells the requests that may stay open for long, which EndsWithHost admits only while
// httpapi::HoldLong allows. Besides the event stream and hand-off asks, these are reads with a
// wait: "wait_ms=250" counts, "wait_ms=0" or an empty value does not.
bool HoldsLong(const base::http::Request& r) {
  if (r.path == "/host/v1/events" || AsksHandoff(r)) return true;
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view raw = r.raw_query;
  std::string name, value;
  while (base::NextQueryPair(raw, name, value)) {
    if (name == "wait_ms" && !value.empty() && value != "0") return true;
  }
  return false;
}

// The first reason stays: the exchange succeeds only while none is set, so later calls change
// nothing. Only the pointer is stored, so the text must outlive this object; a string literal
// does.
void LeaveReason::Set(const char* why) noexcept {
  const char* none = nullptr;
  why_.compare_exchange_strong(none, why);
}

std::string LeavingData(std::string_view why) {
  std::string data = "{\"why\":";
  base::json::AppendString(data, why);
  data += '}';
  return data;
}

namespace {

// Whether a failure answer's body is a refusal that says the host is leaving: a module's own
// word for the work the leaving cut short (host.host_leaving_handoff_ask_again and the like).
bool SaysLeaving(int status, std::string_view body) {
  std::optional<client::Error> e = client::FromEnvelope(status, body);
  return e && e->Reason() != nullptr &&
         e->Reason()->GetKey().find("host_leaving") != std::string::npos;
}

// The writer of a request that the host's leaving may cut short. Once the cut came, an answer
// that begins as a failure of the host's own (5xx) is held until its body shows what it says: a
// refusal that says the host is leaving goes as it is, any other goes as daemon.host_leaving,
// the handler's text dropped. End answers the same when the handler wrote nothing, and ends an
// event stream it began with the frame that says why.
class CutWriter final : public base::http::ResponseWriter, public httpapi::ConnectionWriter {
 public:
  // The wrapped writer may not know its connection, in which case conn_ is null and
  // ConnectionContext returns an empty context. The stop token is held by reference and must
  // outlive this writer.
  CutWriter(base::http::ResponseWriter& w, const std::stop_token& cut)
      : w_(w), conn_(dynamic_cast<httpapi::ConnectionWriter*>(&w)), cut_(cut) {}

  base::http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    // Only the first status counts, and status_ stays 0 until then, which is how Begun and End
    // know that nothing was answered.
    if (status_ != 0) return;
    status_ = status;
    // Looked at once, as the answer begins: a 5xx sent before the stop goes straight out, even if
    // its body is still being written when the stop comes.
    held_ = status >= 500 && cut_.stop_requested();
    if (!held_) w_.WriteHeader(status);
  }
  void Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    // Decide sees only this first piece of the body, so a handler's own leaving refusal must
    // arrive in one write to be recognised. Once refused_ is set, whatever else the handler writes
    // is dropped.
    if (held_) Decide(bytes);
    if (!refused_) w_.Write(bytes);
  }
  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    // A flush before any body leaves no refusal to recognise, so the held failure is replaced.
    if (held_) Decide({});
    if (!refused_) w_.Flush();
  }
  const httpapi::ConnContext& ConnectionContext() const override {
    static const httpapi::ConnContext kNone;
    return conn_ != nullptr ? conn_->ConnectionContext() : kNone;
  }

  bool Begun() const { return status_ != 0; }
  // After the handler returned.
  void End(const LeaveReason* why) {
    if (!cut_.stop_requested()) return;
    // The handler gave up without answering because its context was cancelled; without this the
    // client would get no explanation.
    if (status_ == 0) return httpapi::Fail(w_, fail::DaemonHostLeaving());
    if (held_) Decide({});
    // A closing frame may only be appended to an event stream that began with 200. Any other
    // answer is left as the handler ended it, since extra bytes would corrupt its body.
    if (refused_ || status_ != 200 || w_.Headers().Get("Content-Type") != "text/event-stream") {
      return;
    }
    const char* reason = why != nullptr ? why->Get() : nullptr;
    try {
      httpapi::SendEvent(w_, kLeavingEvent, LeavingData(reason != nullptr ? reason : "stop"));
    } catch (const std::exception&) {
      // The holder has gone; nobody is left to tell.
    }
  }

 private:
  // The held failure's fate, by the first of its body.
  void Decide(std::string_view body) {
    // Cleared first, so that the fate is decided once and later writes pass straight to the
    // refused_ test.
    held_ = false;
    if (SaysLeaving(status_, body)) return w_.WriteHeader(status_);
    refused_ = true;
    w_.Headers() = base::http::Header();
    httpapi::Fail(w_, fail::DaemonHostLeaving());
  }

  base::http::ResponseWriter& w_;
  httpapi::ConnectionWriter* const conn_;
  const std::stop_token& cut_;
  int status_ = 0;
  bool held_ = false;     // a failure's header waits for its body
  bool refused_ = false;  // daemon.host_leaving went in its place
};

}  // namespace

// Runs the module handler for one request and ties reads, event streams and hand-off asks to the
// host's stop. Other methods run without the cut, so a write under way is not cancelled halfway by
// the host leaving.
void EndsWithHost(base::http::Handler& api, const std::stop_token& stopping,
                  base::http::ResponseWriter& w, base::http::Request& r, const LeaveReason* why) {
  if (HoldsLong(r) && !httpapi::HoldLong(w)) return httpapi::Fail(w, httpapi::Busy());
  // A hand-off ask has written its ask before it waits, and a retry by its command id reads the
  // answer: what is left when the host leaves is only a wait.
  if (r.method != "GET" && r.method != "HEAD" && r.path != "/host/v1/events" && !AsksHandoff(r)) {
    return api.ServeHTTP(w, r);
  }
  base::CancelScope scope(r.context);
  // If the stop has already been asked for, the callback runs right here and the handler starts
  // with a cancelled context. It is declared after the scope and so destroyed before it, which
  // keeps it from cancelling a scope that is gone.
  std::stop_callback cut(stopping, [&scope] { scope.Cancel(); });
  // Gives the request its own context back on every way out, exceptions included, so that the
  // caller is not left with the one belonging to this scope.
  struct Restore {
    base::http::Request& r;
    base::Context own;
    ~Restore() { r.context = std::move(own); }
  } restore{r, r.context};
  r.context = scope.context();
  CutWriter cw(w, stopping);
  try {
    api.ServeHTTP(cw, r);
  } catch (...) {
    // A failure before the answer began is the cut's when the cut came: End answers it.
    if (!stopping.stop_requested() || cw.Begun()) throw;
  }
  cw.End(why);
}

// Returns the first cookie of that name over all Cookie lines, without its surrounding quotes:
// 'a=1; quav_80="ab"' gives ab for quav_80. A cookie with an empty value is found and differs from
// a missing one.
std::optional<std::string> RequestCookie(const base::http::Header& header, std::string_view name) {
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = line;
    for (;;) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlank(rest.substr(0, semi));
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        std::string_view value = part.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// Builds the workbench for an address already bound, reusing the kept base and token where they
// still fit. It stores a pointer to clients, which must therefore outlive it. Throws when addr has
// no port.
std::shared_ptr<Web> Web::New(const std::string& addr, const WebKept& kept, base::Duration within,
                              std::shared_ptr<base::http::Handler> api,
                              std::shared_ptr<const gzipped::Tree> assets, base::Duration remember,
                              Clients& clients, std::stop_token stopping) {
  std::optional<base::HostPort> split = base::SplitHostPort(addr);
  if (!split || split->port.empty()) {
    throw base::Error(
        fmt::format("daemon: the workbench's address {} has no port", base::Quote(addr)));
  }
  const std::string& port = split->port;
  std::string base_hex(LessSlash(kept.base));
  std::string token = kept.token;
  // Secrets belong to one address: with another address or a malformed base, both are drawn anew.
  // RandomHex(16) gives the 32 digits that Sound asks for.
  if (kept.addr != addr || !Sound(kept)) {
    base_hex = RandomHex(16);
    token.clear();
  }
  // Without a time to remember, each start draws a new token, so cookies from an earlier run stop
  // working even though the base may stay the same. A token emptied above also fails the 64-digit
  // test.
  if (remember <= base::Duration::zero() || !IsHex(token, 64)) token = RandomHex(32);

  std::shared_ptr<Web> web(new Web());
  web->api_ = std::move(api);
  web->assets_ = std::move(assets);
  // May stay null: Asset names no file when there is no tree, so ServeAsset is then not reached.
  if (web->assets_) web->files_ = std::make_unique<gzipped::Files>(web->assets_);
  web->addr_ = addr;
  web->token_ = std::move(token);
  // Browsers do not keep cookies apart by port, so the name carries it, as in quav_8123 for port
  // 8123.
  web->cookie_ = "quav_" + port;
  web->remember_ = remember;
  web->base_ = "/" + base_hex;
  // Host and Origin are matched as whole strings against these: on port 8123, "localhost:8123"
  // passes and "localhost" alone does not.
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    web->hosts_.insert(fmt::format("{}:{}", host, port));
    web->origins_.insert(fmt::format("http://{}:{}", host, port));
  }
  web->clients_ = &clients;
  web->stopping_ = std::move(stopping);
  web->within_ = within;
  return web;
}

Web::~Web() = default;

// Saves what the next New may reuse. The base is always written, but the token only when browsers
// are to be remembered; otherwise it is left empty and the next start draws another.
void Web::Keep(const std::string& path) const {
  if (path.empty()) return;
  WebKept kept{.addr = addr_, .base = base_, .token = {}};
  if (remember_ > base::Duration::zero()) kept.token = token_;
  WritePrivate(path, base::record_json::Encode(kept));
}

// Makes a new code at each call; earlier ones stay valid until used or expired. The time must come
// from the same steady clock that ServeHTTP passes to Redeem. Expired codes are swept out here,
// which keeps unused ones from piling up.
std::string Web::Address(base::Instant now) {
  std::string code = RandomHex(16);
  {
    std::lock_guard lock(mu_);
    std::erase_if(codes_, [now](const auto& entry) { return entry.second <= now; });
    codes_[code] = now + within_;
  }
  return fmt::format("http://{}/?code={}", addr_, code);
}

bool Web::Redeem(std::string_view code, base::Instant now) {
  std::lock_guard lock(mu_);
  // Every code is compared in full, so that the time taken tells nothing of how near a guess
  // came to one handed out.
  auto it = codes_.end();
  for (auto at = codes_.begin(); at != codes_.end(); ++at) {
    if (SameSecret(code, at->first)) it = at;
  }
  if (it == codes_.end()) return false;
  const bool good = now < it->second;
  // Removed whether still good or expired, so a code works at most once. It expires at the very
  // instant given: one made at T lasts while now is below T + within_.
  codes_.erase(it);
  return good;
}

// Limits the cookie to the secret base path. Without a time to remember there is no Max-Age, and
// the browser keeps the cookie only for its session.
void Web::SetCookie(base::http::ResponseWriter& w) const {
  std::string cookie = fmt::format("{}={}; Path={}", cookie_, token_, base_);
  if (remember_ > base::Duration::zero()) {
    cookie += fmt::format("; Max-Age={}",
                          std::chrono::duration_cast<std::chrono::seconds>(remember_).count());
  }
  cookie += "; HttpOnly; SameSite=Strict";
  w.Headers().Add("Set-Cookie", cookie);
}

// Runs the checks in a fixed order: Host, Origin, a code if one is given, the base path, then the
// cookie. Only a request that passes them has its path and target rewritten and goes on to Route.
void Web::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  base::http::Header& h = w.Headers();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "DENY");

  // A page reached under some other name that resolves to loopback carries that name in Host and
  // stops here.
  if (!hosts_.contains(r.header.Get("Host"))) {
    return Refuse(w, "this workbench answers only at its own address");
  }
  const bool safe = Safe(r);
  const std::string origin = r.header.Get("Origin");
  // A GET or HEAD may come without an Origin, as plain navigation does, but one that is sent must
  // match. Any other method must carry a matching Origin, since an empty one is not in the set.
  if ((!origin.empty() || !safe) && !origins_.contains(origin)) {
    return Refuse(w, "requests from another page are refused");
  }

  std::string code;
  for (auto& [name, value] : base::ParseQuery(r.raw_query)) {
    if (name == "code") {
      code = std::move(value);
      break;
    }
  }
  // A code is judged before the cookie, so a used or expired one gets 401 even from a browser
  // already let in. A good one on "/?code=C&x=1" sets the cookie and redirects to the base path
  // with "?x=1".
  if (!code.empty() && safe) {
    if (!Redeem(code, clients_->clock().Steady())) return Unauthorized(w);
    SetCookie(w);
    std::string rest = WithoutCode(r.raw_query);
    return Redirect(w, base_ + "/" + (rest.empty() ? "" : "?" + rest));
  }

  // The path as sent and as decoded must both lie under the base; the rest of the escaped one is
  // what the module handler routes by.
  const std::string_view escaped = base::http::EscapedPath(r.target);
  if (!r.path.starts_with(base_) || !escaped.starts_with(base_)) return Unauthorized(w);
  std::string rest = r.path.substr(base_.size());
  // A copy, because r.target, from which the view was taken, is overwritten below.
  std::string escaped_rest(escaped.substr(base_.size()));
  // The base must end at a segment boundary: a longer first segment that merely begins with it is
  // refused.
  if (!rest.empty() && !rest.starts_with('/')) return Unauthorized(w);
  std::optional<std::string> presented = RequestCookie(r.header, cookie_);
  if (!presented || !SameSecret(*presented, token_)) return Unauthorized(w);

  // Loading the page or opening the event stream extends the cookie, so a workbench in regular use
  // is not signed out. Other requests leave its lifetime alone.
  if (remember_ > base::Duration::zero() && r.method == "GET" &&
      (rest == "/" || rest == "/index.html" || rest == "/host/v1/events")) {
    SetCookie(w);  // renews its lifetime
  }
  // Relative links in the page resolve under the base only when its address ends in a slash. This
  // comes after the cookie check, so the bare base path admits nobody.
  if (rest.empty()) return Redirect(w, base_ + "/");
  r.path = std::move(rest);
  r.target = escaped_rest + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  Route(w, r);
}

// Expects the path without its base. The order matters: a file in the tree wins over the module
// handler for GET and HEAD, and paths under "/-/" end in 404 before either sees them.
void Web::Route(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.path == "/host/v1/events" && r.method == "GET") return Events(w, r);
  if (r.path.starts_with("/-/")) return base::http::WriteError(w, "404 page not found", 404);
  if (Safe(r)) {
    std::string name = Asset(r.path);
    if (!name.empty()) return ServeAsset(w, r, name);
  }
  EndsWithHost(*api_, stopping_, w, r, why_);
}

void Web::Events(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!clients_->Hello(false)) return httpapi::Fail(w, fail::DaemonHostLeaving());
  // Pairs the Hello that succeeded with one Bye, also when the handler throws. It is set up after
  // the refusal above, so a stream turned away by Hello is not signed off.
  struct Bye {
    Clients& clients;
    ~Bye() { clients.Bye(false); }
  } bye{*clients_};
  EndsWithHost(*api_, stopping_, w, r, why_);
}

// Maps a path to a file name in the tree, "/" becoming "index.html". Returns an empty name for a
// directory, an unknown path or when there is no tree, and Route then leaves the request to the
// module handler.
std::string Web::Asset(std::string_view path) const {
  if (!assets_) return {};
  std::string name = base::CleanPath(path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty() || name == ".") name = "index.html";
  return assets_->Stat(name) == gzipped::Tree::Kind::kFile ? name : std::string();
}

// Writes the current language into the page at each load: with "de" the tag's content becomes
// "de". Without a language source the page goes out unchanged.
std::string Web::PageLanguage(std::string page) const {
  if (!language_) return page;
  size_t at = page.find(kLanguageTag);
  if (at == std::string::npos) return page;
  page.replace(at, kLanguageTag.size(),
               fmt::format("<meta name=\"quav-language\" content=\"{}\">", language_()));
  return page;
}

void Web::ServeAsset(base::http::ResponseWriter& w, base::http::Request& r,
                     const std::string& name) {
  base::http::Header& h = w.Headers();
  // The page is read whole because its text is edited before sending, and "no-store" makes the
  // browser fetch it again, so a changed language shows at the next load.
  if (name == "index.html") {
    std::string page;
    try {
      page = PageLanguage(assets_->Read(name));
    } catch (const std::exception&) {
      return Unreadable(w);
    }
    h.Set("Cache-Control", "no-store");
    h.Set("Content-Security-Policy", kPagePolicy);
    h.Set("Content-Type", gzipped::ContentType(name, page));
    return httpcontent::ServeBytes(w, r, page);
  }
  // The browser may keep these for 31536000 seconds, which is 365 days, without asking again, so a
  // changed file under assets/ needs a new name to be seen.
  if (name.starts_with("assets/")) h.Set("Cache-Control", "public, max-age=31536000, immutable");
  try {
    files_->Serve(w, r, name);
  } catch (const std::exception&) {
    // Otherwise the browser could hold on to the failure for a year in place of the file.
    h.Del("Cache-Control");
    Unreadable(w);
  }
}

// May be called while requests are being served: those already under way keep the Web they started
// with, and later ones get the new one.
void WebDoor::Open(std::shared_ptr<Web> web) {
  std::lock_guard lock(mu_);
  web_ = std::move(web);
}

void WebDoor::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  std::shared_ptr<Web> web;
  {
    // Only the pointer is copied under the lock. Holding it while serving would let one open event
    // stream block all other requests, and the copy keeps the Web alive until this one ends.
    std::lock_guard lock(mu_);
    web = web_;
  }
  if (!web) return base::http::WriteError(w, "the workbench is starting", 503);
  web->ServeHTTP(w, r);
}

}  // namespace quav::daemon
