/*
 * Turns a launch URL typed by a person into a Client whose requests stay under one path prefix of
 * a loopback server. ParseLaunchAddress checks the text, NewWorkbench spends its code on a single
 * GET, and the 303 answer is read through Resolve and ParseSetCookie into a prefix and a cookie.
 * Both go to a WorkbenchTransport, which checks and stamps each request before the inner HTTP
 * client sends it. Refusals are thrown as an Error built by WorkbenchRefusal, while an exchange
 * that fails in the HTTP client becomes ErrDeviceUnavailable or the context's own error.
 */
#include "app/pkg/client/workbench.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/url.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/url.h"

namespace quav::client {
namespace {

// Joined on by WorkbenchRefusal after "; ", so the texts below end without punctuation.
constexpr std::string_view kAdvice =
    "run quav web --no-open and pass its fresh, unused URL to --host; omit --host to use the "
    "local socket";

constexpr std::string_view kNotLoopback = "--host requires a loopback HTTP launch URL";
constexpr std::string_view kNoPort = "--host requires an explicit loopback port";
constexpr std::string_view kNoCode = "--host requires a fresh workbench code, not a base URL";
constexpr std::string_view kCodeRefused =
    "workbench authorization refused (code expired or already used)";
constexpr std::string_view kRedirectOutside =
    "workbench authorization redirect is outside its local prefix";
constexpr std::string_view kNoCookie = "workbench did not supply its scoped cookie";
constexpr std::string_view kCookieUnscoped = "workbench cookie is not scoped to its local prefix";
constexpr std::string_view kNoExchange = "workbench did not return its authorization exchange";
constexpr std::string_view kOutside = "request is outside the authorized workbench";
constexpr std::string_view kRefused = "workbench refused authorization";
constexpr std::string_view kRedirected = "workbench redirected the operation";

[[noreturn]] void Unauthenticated(std::string_view text) {
  throw WorkbenchRefusal(api::Code::UNAUTHENTICATED, 401, text);
}
[[noreturn]] void Denied(std::string_view text) {
  throw WorkbenchRefusal(api::Code::PERMISSION_DENIED, 403, text);
}
// For the refusals whose status is the answer's: 401 or 403.
[[noreturn]] void RefusedWith(int status, std::string_view text) {
  // Any status but 401 maps to PERMISSION_DENIED, so callers pass 401 or 403 only; the status
  // itself is kept as given.
  throw WorkbenchRefusal(status == 401 ? api::Code::UNAUTHENTICATED : api::Code::PERMISSION_DENIED,
                         status, text);
}

// Both letter cases pass, and the length must be exactly n: 32 for the code and the prefix, 64 for
// the cookie's value.
bool IsHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The authority of an absolute URL's text, as written: what lies between "//" and the path,
// query or fragment.
std::string_view AuthorityOf(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = text.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A path whose "." or ".." segment the HTTP client would fold away, so that what is sent is
// not what was checked.
bool HasDotSegment(std::string_view path) {
  size_t at = 0;
  // After a final '/' at equals the size, which substr accepts and which yields one last empty
  // segment. "/p/../x" splits into "", "p", ".." and stops there; "..x" is a plain name, as whole
  // segments are compared.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    std::string_view segment =
        path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// The query's pairs in the standard form, none when a pair does not read (a bad escape, a ";").
std::optional<std::vector<std::pair<std::string, std::string>>> StrictQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // The extra one drops the '&'; min keeps the last pair, which has none, from removing past the
    // end.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    size_t eq = pair.find('=');
    // Decoded after the split, so an escaped '&' or '=' stays inside its name or value. Without a
    // '=' the whole pair is the name and the value is empty.
    auto name = base::Unescape(pair.substr(0, eq), base::Escaping::kQuery);
    auto value =
        base::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                       base::Escaping::kQuery);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 6265's cookie-octet.
bool IsCookieOctet(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x2B) || (u >= 0x2D && u <= 0x3A) ||
         (u >= 0x3C && u <= 0x5B) || (u >= 0x5D && u <= 0x7E);
}

// The path of a Location resolved against the launch address ("/"), and whether it leaves the
// launch address's scheme and authority; none when it does not read.
struct Target {
  base::Url url;
  bool same_place = false;
};

std::optional<Target> Resolve(std::string_view location, const LaunchAddress& launch) {
  std::optional<base::Url> u = base::TryParseUrl(location);
  if (!u) return std::nullopt;
  Target t{*u, false};
  // A scheme or an authority makes the Location name a place of its own, which must match the
  // launch address; a missing scheme counts as http. The parsed host has no brackets, so an IPv6
  // one gets them back before it is compared with HostPort.
  if (!u->scheme.empty() || u->has_authority) {
    std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    t.same_place = (u->scheme.empty() || u->scheme == "http") &&
                   host + ":" + u->port == launch.HostPort() && u->port == launch.port;
    if (t.url.path.empty()) t.url.path = "/";
  } else {
    t.same_place = true;
    // "ab/" becomes "/ab/", and an empty path becomes "/", which is too short for the check in
    // NewWorkbench.
    if (!t.url.path.starts_with('/')) t.url.path = "/" + t.url.path;
  }
  return t;
}

}  // namespace

Error WorkbenchRefusal(api::Code code, int status, std::string_view text) {
  api::Error wire;
  wire.Code = code;
  wire.Message = fmt::format("{}; {}", text, kAdvice);
  return Error(wire, status, "");
}

std::string LaunchAddress::HostPort() const {
  // A colon can only mean IPv6 here, as ParseLaunchAddress lets just two literal hosts through.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

LaunchAddress ParseLaunchAddress(std::string_view text) {
  std::optional<base::Url> u = base::TryParseUrl(text);
  // The checks go from place to port to code, and the first to fail picks the message. '@' and '#'
  // are sought in the raw text, so an empty userinfo or fragment is refused too. The host is
  // compared with literals, so "localhost" does not pass.
  if (!u || u->scheme != "http" || !u->has_authority ||
      AuthorityOf(text).find('@') != std::string_view::npos ||
      text.find('#') != std::string_view::npos || u->path != "/" ||
      (u->host != "127.0.0.1" && u->host != "::1")) {
    Unauthenticated(kNotLoopback);
  }
  int port = 0;
  // The number serves only the range check; the address keeps the port's text. The end test
  // refuses trailing characters, ec reports a number too big for int, and "0" and "65536" fall to
  // the range.
  auto [end, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
  if (u->port.empty() || ec != std::errc() || end != u->port.data() + u->port.size() || port < 1 ||
      port > 65535) {
    Unauthenticated(kNoPort);
  }
  // A missing, unreadable or empty query ends in the same refusal. Exactly one pair is allowed, so
  // a second "code" or an added "x=1" is refused, not ignored.
  auto pairs = u->has_query ? StrictQuery(u->query) : std::nullopt;
  if (!pairs || pairs->size() != 1 || (*pairs)[0].first != "code" ||
      !IsHex((*pairs)[0].second, 32)) {
    Unauthenticated(kNoCode);
  }
  return LaunchAddress{u->host, u->port, (*pairs)[0].second};
}

std::optional<SetCookie> ParseSetCookie(std::string_view field) {
  if (field.size() > kMaxSetCookie) return std::nullopt;
  std::string_view first = field.substr(0, field.find(';'));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  std::string_view name = Trim(first.substr(0, eq));
  std::string_view value = Trim(first.substr(eq + 1));
  // One surrounding pair of quotes comes off before the octet check, so a stray quote still fails
  // it. The size test keeps a lone quote from counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (!base::http::IsToken(name) || !std::all_of(value.begin(), value.end(), IsCookieOctet)) {
    return std::nullopt;
  }
  c.name = name;
  c.value = value;
  std::string_view rest = first.size() < field.size() ? field.substr(first.size() + 1) : "";
  // A later path, same_site or readable max_age replaces an earlier one, while has_domain and
  // http_only stay true once set. Other attributes are ignored.
  while (!rest.empty()) {
    std::string_view attr = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), attr.size() + 1));
    size_t aeq = attr.find('=');
    std::string key = base::AsciiLower(Trim(attr.substr(0, aeq)));
    std::string_view val =
        aeq == std::string_view::npos ? std::string_view() : Trim(attr.substr(aeq + 1));
    if (key == "path") {
      c.path = val;
    } else if (key == "domain") {
      c.has_domain = c.has_domain || !val.empty();
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
      c.same_site = base::AsciiLower(val);
    } else if (key == "max-age") {
      // Digits with an optional minus, no leading zero but for zero itself; anything else is
      // passed over.
      std::string_view digits = val.starts_with('-') ? val.substr(1) : val;
      int64_t secs = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (digits.size() > 1 && digits.front() == '0')) {
        // Leaves max_age as it was: "05", "x" or a number beyond int64_t sets no limit.
        continue;
      }
      c.max_age = val.starts_with('-') ? -secs : secs;
    }
  }
  return c;
}

// host must be in HostPort form and prefix without a final slash, since RoundTrip compares both as
// they stand.
WorkbenchTransport::WorkbenchTransport(std::shared_ptr<httpclient::Client> inner,
                                       std::string origin, std::string host, std::string prefix,
                                       std::string cookie_name, std::string cookie_value)
    : inner_(std::move(inner)),
      origin_(std::move(origin)),
      host_(std::move(host)),
      prefix_(std::move(prefix)),
      cookie_(cookie_name + "=" + cookie_value) {}

httpclient::Response WorkbenchTransport::RoundTrip(const base::Context& ctx,
                                                   httpclient::Request request) {
  std::optional<httpclient::Url> u = httpclient::Url::Parse(request.url);
  // The prefix must be the whole path or be followed by '/': with prefix "/ab", "/ab/x" passes and
  // "/abx" does not.
  if (!u || u->scheme != "http" || u->HostPort() != host_ ||
      AuthorityOf(request.url).find('@') != std::string_view::npos ||
      !(u->path == prefix_ || u->path.starts_with(prefix_ + "/")) || HasDotSegment(u->path)) {
    Denied(kOutside);
  }
  request.header.Del("Cookie");
  request.header.Del("Authorization");
  request.header.Set("Origin", origin_);
  request.header.Set("Cookie", cookie_);

  // Refused at the head, before any of the body is read.
  std::optional<Error> refused;
  // Moved out before the slot is reassigned, so the wrapper can still hand it the heads it does
  // not refuse.
  auto on_head = std::move(request.on_head);
  request.on_head = [&](int status, const base::http::Header& h) {
    if (status >= 300 && status <= 399) {
      // The whole 3xx range is refused, wherever it points. A 401 or 403 without the header's "1"
      // goes on to the caller's callback.
      refused = WorkbenchRefusal(api::Code::PERMISSION_DENIED, 403, kRedirected);
    } else if ((status == 401 || status == 403) && h.Get(kWorkbenchRefusalHeader) == "1") {
      refused = WorkbenchRefusal(
          status == 401 ? api::Code::UNAUTHENTICATED : api::Code::PERMISSION_DENIED, status,
          kRefused);
    }
    if (refused) return false;
    return on_head ? on_head(status, h) : true;
  };
  httpclient::Response response = inner_->Do(ctx, request);
  // Do can return normally after on_head said no, so this is what keeps a refused answer from the
  // caller.
  if (refused) throw *refused;
  return response;
}

void WorkbenchTransport::CloseIdleConnections() { inner_->CloseIdleConnections(); }

Client Client::NewWorkbench(const base::Context& ctx, std::string_view launch_text) {
  LaunchAddress launch = ParseLaunchAddress(launch_text);
  const std::string host = launch.HostPort();
  const std::string origin = "http://" + host;

  // Loopback goes direct whatever the proxy settings; redirects are never followed.
  httpclient::Options o;
  o.system_roots = false;
  o.http2 = false;
  auto inner = std::make_shared<httpclient::Client>(std::move(o));
  // Every way out but success leaves no connection behind.
  struct Closer {
    // Declared after the shared pointer and so destroyed before it, while the client still exists.
    // Null disarms it.
    httpclient::Client* inner;
    ~Closer() {
      if (inner != nullptr) inner->CloseIdleConnections();
    }
  } closer{inner.get()};

  httpclient::Request request;
  request.url = std::string(launch_text);
  request.header.Set("Origin", origin);
  request.on_head = [](int, const base::http::Header&) { return false; };  // the body is not read
  httpclient::Response answer;
  try {
    answer = inner->Do(ctx, request);
  } catch (const httpclient::Error&) {
    // An ended context outranks the connection failure, so a cancelled caller sees its own
    // cancellation.
    if (ctx.Done()) throw base::ContextError(ctx);
    throw base::Error(ErrDeviceUnavailable);
  }

  if (answer.status == 401 || answer.status == 403) RefusedWith(answer.status, kCodeRefused);
  // Only 303 counts as the exchange; a 302 with a good Location is refused.
  if (answer.status != 303) Denied(kNoExchange);

  std::optional<Target> to = Resolve(answer.header.Get("Location"), launch);
  const std::string location = answer.header.Get("Location");
  // The path must be "/", 32 hex digits and "/": 1 + 32 + 1 = 34 characters. The size test comes
  // before back() and substr, which rely on it.
  if (!to || !to->same_place || !to->url.userinfo.empty() || to->url.has_query ||
      location.find('#') != std::string::npos || to->url.path.find('%') != std::string::npos ||
      to->url.path.size() != 34 || to->url.path.back() != '/' ||
      !IsHex(std::string_view(to->url.path).substr(1, 32), 32)) {
    Denied(kRedirectOutside);
  }
  // Drops the final slash, leaving 33 characters: the form the cookie's Path and RoundTrip are
  // compared with.
  std::string prefix = to->url.path.substr(0, 33);

  std::vector<SetCookie> cookies;
  for (const std::string& field : answer.header.Values("Set-Cookie")) {
    // Malformed fields are not counted, so one good cookie beside them passes, but two good ones
    // are refused even when equal.
    if (std::optional<SetCookie> c = ParseSetCookie(field)) cookies.push_back(std::move(*c));
  }
  if (cookies.size() != 1) Denied(kNoCookie);
  const SetCookie& c = cookies[0];
  // The name carries the launch port: 51234 asks for "quav_51234". Max-Age may be absent, but one
  // that was read must be above zero.
  if (c.name != "quav_" + launch.port || !IsHex(c.value, 64) || c.path != prefix || c.has_domain ||
      !c.http_only || c.same_site != "strict" || (c.max_age && *c.max_age <= 0)) {
    Denied(kCookieUnscoped);
  }

  Client out;
  out.base_ = origin + prefix;
  out.http_ = std::make_shared<WorkbenchTransport>(inner, origin, host, prefix, c.name, c.value);
  // Disarmed only once the transport shares inner, so a throw before this still closes the
  // connections.
  closer.inner = nullptr;
  return out;
}

}  // namespace quav::client
