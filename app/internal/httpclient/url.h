// Absolute URLs as the HTTP client takes them, and query strings in the standard form
// (application/x-www-form-urlencoded) that callers rewrite, such as a paging cursor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::httpclient {

// An absolute URL split into its parts; each part is kept as written (escapes and all).
struct Url {
  std::string scheme;    // lower case: "https"
  std::string userinfo;  // before "@", without it; may carry credentials
  std::string host;      // a name, an IPv4 address, or an IPv6 address without its brackets
  std::string port;      // digits, or empty
  std::string path;      // from the first "/" on; may be empty
  std::string query;     // after "?", without it
  bool has_query = false;
  std::string fragment;  // after "#", without it

  // Reads "scheme://[userinfo@]host[:port][/path][?query][#fragment]" (base::ParseUrl).
  // Nothing for what that refuses, a relative reference, an empty host, or a space anywhere.
  static std::optional<Url> Parse(std::string_view text);

  // The whole URL again, IPv6 hosts in brackets.
  std::string String() const;
  // The URL without userinfo, query or fragment: safe to show in a failure's text.
  std::string Redacted() const;
  // host[:port], IPv6 hosts in brackets.
  std::string HostPort() const;
};

// The parameters of a query in the order written; a name may occur more than once.
using Query = std::vector<std::pair<std::string, std::string>>;

// Splits a query at "&" and each pair at its first "=", unescaping "+" and %XX. A pair with a
// bad escape or a ";" in it is left out, as the standard reading does.
Query ParseQuery(std::string_view raw);
// Writes the query with the names sorted (the values of one name keep their order), escaping
// everything but letters, digits and "-_.~", with a space as "+".
std::string EncodeQuery(const Query& query);
// Replaces every value of the name with the one value, or adds it when the name is missing.
void SetQuery(Query& query, std::string_view name, std::string_view value);

}  // namespace quav::httpclient
