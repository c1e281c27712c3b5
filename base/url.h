// URLs and relative references taken apart, one reader for the whole program:
//
//   [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
//
// Each component is kept as written (escapes and all) but the scheme, which is lower-cased. What a
// caller needs beyond the form (a scheme of its choice, a host at all, no spaces, the host's
// characters) it checks on the components.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quav::base {

struct Url {
  std::string scheme;          // lower case: "https"; empty for a relative reference
  bool has_authority = false;  // whether "//" followed the scheme
  std::string userinfo;        // before the last "@" of the authority, without it
  std::string host;            // a name, an IPv4 address, or an IPv6 address without brackets
  std::string port;            // digits, or empty
  std::string path;            // from the first "/" after the authority on; may be empty
  std::string query;           // after the first "?", without it
  bool has_query = false;
  std::string fragment;  // after the first "#", without it
};

// A text that does not read as a URL. Its text is the reason ("url: the port is not a number");
// the URL itself is not in it, since it may carry credentials.
class UrlError : public Error {
 public:
  using Error::Error;
};

// Reads the text. Refuses (UrlError) a control character anywhere, text before the first ":"
// (ahead of any "/", "?" or "#") that is no scheme (a letter, then letters, digits, "+", "-" or
// "."), an IPv6 host without its "]" or with anything but ":port" after it, a bracket or a
// second colon in any other host, and a port that is not digits. An empty host is no fault.
Url ParseUrl(std::string_view text);
// The same, none where ParseUrl refuses.
std::optional<Url> TryParseUrl(std::string_view text);

struct HostPort {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // the text after the colon, as it is
};

// Splits "host:port" or "[host]:port" as a URL's authority is split, the port required but not
// checked. None without a port's colon, for a bracket anywhere but around the whole host, or for
// a colon in a host without brackets.
std::optional<HostPort> SplitHostPort(std::string_view text);

// Which component an escaped text is: a path's "+" is a plus, a query's (in the standard form,
// application/x-www-form-urlencoded) is a space.
enum class Escaping { kPath, kQuery };

// The text with its %XX escapes (hex digits in either case) undone; none for a "%" that two hex
// digits do not follow.
std::optional<std::string> Unescape(std::string_view text, Escaping kind);

// The pairs of a query in the standard form, in the order written: split at "&" and each pair
// at its first "=" (a pair without one has an empty value), names and values unescaped as
// kQuery. An empty pair, a pair holding ";" and a pair with a bad escape are left out, as the
// standard reading does.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// ParseQuery's pairs one at a time: the next pair left in raw into name and value, and raw moved
// past it; false once no pair is left. For readers that keep the pairs in a form of their own.
bool NextQueryPair(std::string_view& raw, std::string& name, std::string& value);

}  // namespace quav::base
