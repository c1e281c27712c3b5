// What the parts of the account-server client share: addresses, the reading of error answers,
// the contract check, feed positions and the route-table operations of the link and settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/server.h"
#include "base/duration.h"
#include "base/http.h"

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::server::internal {

// The most answer bytes a JSON exchange and an error body are read to.
inline constexpr size_t kAnswerLimit = size_t{4} << 20;
// The one larger answer: an op's file, its bytes in base64 inside JSON.
inline constexpr size_t kOpFileLimit = 20'621'994;
// Every short exchange ends after this long.
inline constexpr base::Duration kExchangeWithin = 30 * base::kSecond;

// The server's address and path as one, and the host of an address (app/port/server.h).
using port::HostOf;
inline std::string Address(std::string_view server, std::string_view path) {
  return port::ServerURL(server, path);
}
// The value as one path segment, every byte but the unreserved ones and "$&+:=@" escaped.
std::string EscapeSegment(std::string_view value);

// A failure of the kind ErrNoAnswer: "the server did not answer: <detail>", wrapping the cause.
std::exception_ptr NoAnswer(std::string_view detail, std::exception_ptr cause = nullptr);

// The failure an answer outside 2xx stands for: the envelope's ServerError when the body is
// one, else NotServed for 404, a busy Unreachable for 429 and 503, and Unreachable with the
// status for any other.
std::exception_ptr Refusal(int status, const base::http::Header& header, std::string_view body,
                           const std::string& host);
// The Retry-After header as whole seconds; 0 for none, a non-number or below 1.
base::Duration RetryAfter(const base::http::Header& header);
// The too-old refusal of a 2xx answer whose contract generation is below this program's; null
// when it is new enough.
std::exception_ptr TooOld(const base::http::Header& header, const std::string& host);
// The refusal of a 2xx answer whose body went past `limit` bytes: unread, for no account server
// answers that much.
std::exception_ptr TooLarge(const std::string& host, size_t limit);
// The refusal of a 2xx answer that is a web page (text/html, or, where JSON was asked for, a
// body that opens with "<"): another program answers at that address, so no generation is worth
// naming; null for any other answer.
std::exception_ptr WebPage(const base::http::Header& header, std::string_view body,
                           const std::string& host, bool json);

// "chat=12,flow=7": the pairs whose name is not empty and whose value is a decimal above 0; a
// later pair of one name replaces an earlier one.
std::map<std::string, int64_t> Positions(std::string_view text);
// The positions of "Quav-Feed-Position", or of "Qel-Feed-Position" when the first is empty.
std::map<std::string, int64_t> FeedPositions(const base::http::Header& header);

// The operations of the device link, the feeds a link carries by feed name, and the settings
// lists in the services' order.
struct BoundOps {
  const routes::Op* Link;
  const routes::Op* ChangeLink;
  std::map<std::string, const routes::Op*, std::less<>> Feeds;
  std::vector<std::string> SettingsPaths;
};
const BoundOps& Ops();

}  // namespace quav::server::internal
