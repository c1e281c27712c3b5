/*
 * Splits absolute URLs into parts and joins them again, and reads, edits and writes query strings.
 * Parsing is left to base and then narrowed to URLs with a scheme, an authority and a host. The
 * parts stay as written, so the writers only put the delimiters back. EncodeQuery is where query
 * pairs get escaped.
 */
#include "app/internal/httpclient/url.h"

#include <algorithm>

#include "base/url.h"

namespace quav::httpclient {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
}

}  // namespace

std::optional<Url> Url::Parse(std::string_view text) {
  // The client never sends a space unescaped.
  if (text.find(' ') != std::string_view::npos) return std::nullopt;
  std::optional<base::Url> read = base::TryParseUrl(text);
  if (!read || read->scheme.empty() || !read->has_authority || read->host.empty()) {
    return std::nullopt;
  }
  Url url;
  url.scheme = std::move(read->scheme);
  url.userinfo = std::move(read->userinfo);
  url.host = std::move(read->host);
  url.port = std::move(read->port);
  url.path = std::move(read->path);
  url.query = std::move(read->query);
  url.has_query = read->has_query;
  url.fragment = std::move(read->fragment);
  return url;
}

std::string Url::HostPort() const {
  // The host is stored bare, and a colon in it marks an IPv6 address: without brackets "::1" with
  // port 443 would read "::1:443".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::Redacted() const { return scheme + "://" + HostPort() + path; }

std::string Url::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort() + path;
  // The flag decides, so an empty query keeps its "?"; an empty fragment has no flag and loses its
  // "#".
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Query ParseQuery(std::string_view raw) { return base::ParseQuery(raw); }

std::string EncodeQuery(const Query& query) {
  Query sorted = query;
  // The sort must be stable, or values sharing a name could change places.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out.push_back('&');
    AppendEscaped(out, name);
    out.push_back('=');
    AppendEscaped(out, value);
  }
  return out;
}

void SetQuery(Query& query, std::string_view name, std::string_view value) {
  // The new pair goes to the end. The name and value must not point into the query, since erasing
  // moves or destroys its strings before they are copied.
  std::erase_if(query, [&](const auto& p) { return p.first == name; });
  query.emplace_back(std::string(name), std::string(value));
}

}  // namespace quav::httpclient
