/*
 * Takes a URL apart by cutting pieces off a view of the text, and undoes the escapes of paths and
 * queries. ParseUrl removes the scheme, then the fragment, the query and the authority, and what
 * is left is the path; that order decides which delimiter wins. SplitHost does the host and port
 * work for both ReadAuthority and SplitHostPort, which differ in how much they check afterwards.
 * UnescapeInto likewise serves Unescape and NextQueryPair, on which ParseQuery is built.
 */
#include "base/url.h"

#include <algorithm>

#include "base/ascii.h"

namespace quav::base {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and a negative char is simply no
// letter.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -1 for anything but a hex digit; check it before combining two values.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool GoodScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// What may stand between a URL's brackets: nothing (the caller's to refuse), or hex
// digits, colons and dots alone (an IPv4 tail), at least one colon among them, then perhaps a
// zone ("%25eth0") of unreserved bytes and escapes; so that the host written back in brackets
// reads as the same host again.
bool BracketedHost(std::string_view host) {
  if (host.empty()) return true;
  // Without a "%" addr is the whole host and zone is empty, which passes the check below.
  // "fe80::1%25eth0" gives "fe80::1" and "%25eth0".
  const std::string_view addr = host.substr(0, host.find('%'));
  const std::string_view zone = host.substr(addr.size());
  auto v6 = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  };
  auto unreserved = [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '%' || c == '-' || c == '.' || c == '_' || c == '~';
  };
  // The colon is asked for separately because a name such as "cafe" consists of hex digits alone.
  return addr.find(':') != std::string_view::npos && std::all_of(addr.begin(), addr.end(), v6) &&
         std::all_of(zone.begin(), zone.end(), unreserved);
}

// Splits a host with an optional ":port"; answers the reason of a refusal, or nullptr.
const char* SplitHost(std::string_view a, std::string_view& host, std::string_view& port,
                      bool& has_port) {
  // Set ahead of every return, as the callers pass it uninitialised. port is written only after a
  // colon, so without one the caller's empty view stays.
  has_port = false;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return "url: an IPv6 host without its \"]\"";
    host = a.substr(1, close - 1);
    std::string_view after = a.substr(close + 1);
    if (after.empty()) return nullptr;
    if (after[0] != ':') return "url: text after an IPv6 host that is not a port";
    port = after.substr(1);
    has_port = true;
    return nullptr;
  }
  if (a.find_first_of("[]") != std::string_view::npos) {
    return "url: a bracket in a host that is not an IPv6 address";
  }
  // The last colon starts the port, and a colon still left in front of it is refused: "h:80:90"
  // leaves "h:80".
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos) {
    port = a.substr(colon + 1);
    has_port = true;
    a = a.substr(0, colon);
  }
  if (a.find(':') != std::string_view::npos) {
    return "url: a colon in a host that is not an IPv6 address";
  }
  host = a;
  return nullptr;
}

void ReadAuthority(std::string_view a, Url& url) {
  // The last "@" ends the userinfo, so "a@b@h" has userinfo "a@b" and host "h".
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(a.substr(0, at));
    a.remove_prefix(at + 1);
  }
  std::string_view host, port;
  bool has_port;
  if (const char* reason = SplitHost(a, host, port, has_port)) throw UrlError(reason);
  // A URL's brackets hold an IPv6 address (a host and port alone, a proxy exception say, may
  // bracket a name).
  if (a.starts_with('[') && !BracketedHost(host)) {
    throw UrlError("url: a bracket in a host that is not an IPv6 address");
  }
  // An empty port passes, so "h:" and "h" give the same Url. The digits stay text, with no numeric
  // range applied.
  if (!std::all_of(port.begin(), port.end(), IsDigit)) {
    throw UrlError("url: the port is not a number");
  }
  url.host = std::string(host);
  url.port = std::string(port);
}

}  // namespace

Url ParseUrl(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw UrlError("url: a control character in the URL");
    }
  }
  Url url;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  // npos is the largest size_t, so the comparison also holds when no "/", "?" or "#" follows. In
  // "a/b:c" the slash comes first and the text is a relative reference.
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    std::string_view scheme = rest.substr(0, colon);
    if (!GoodScheme(scheme)) throw UrlError("url: the text before the first \":\" is no scheme");
    url.scheme = AsciiLower(scheme);
    rest.remove_prefix(colon + 1);
  }
  // Cut before the query, since a "?" after the "#" belongs to the fragment: "h#a?b" has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    ReadAuthority(rest.substr(0, slash), url);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  return url;
}

std::optional<Url> TryParseUrl(std::string_view text) {
  // Other exceptions, such as a failed allocation, still reach the caller.
  try {
    return ParseUrl(text);
  } catch (const UrlError&) {
    return std::nullopt;
  }
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  bool has_port;
  // Neither the port's digits nor the brackets' content is checked here, unlike in ReadAuthority:
  // "[name]:80" is split.
  if (SplitHost(text, host, port, has_port) != nullptr || !has_port) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

namespace {

// Unescape into out; false for a bad escape. A text with nothing to undo is copied whole.
bool UnescapeInto(std::string_view text, Escaping kind, std::string& out) {
  const bool plus = kind == Escaping::kQuery;
  size_t i = 0;
  while (i < text.size() && text[i] != '%' && !(plus && text[i] == '+')) ++i;
  // Replaces what out held, which NextQueryPair relies on when it reuses its strings.
  out.assign(text.data(), i);
  if (i == text.size()) return true;
  out.reserve(text.size());
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie within the text: in "%4" i is 0 and the size 2, so 2 >= 2 refuses.
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // With the loop's own step this passes the whole escape. The decoded byte is not read again,
      // so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view text, Escaping kind) {
  std::string out;
  if (!UnescapeInto(text, kind, out)) return std::nullopt;
  return out;
}

bool NextQueryPair(std::string_view& raw, std::string& name, std::string& value) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moved on before the pair is judged, so that a skipped pair is not met again and the loop
    // ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested on the raw text: an escaped "%3B" does not drop the pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A failure may leave name or value partly written, so they count only when the result is
    // true.
    if (UnescapeInto(pair.substr(0, eq), Escaping::kQuery, name) &&
        UnescapeInto(v, Escaping::kQuery, value)) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string name, value;
  while (NextQueryPair(raw, name, value)) out.emplace_back(std::move(name), std::move(value));
  return out;
}

}  // namespace quav::base
