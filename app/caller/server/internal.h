// What the parts of the account-server client share: addresses, the reading of error answers,
// the contract check, feed positions and the route-table operations the client binds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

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

// The server's address without its trailing "/" characters, then the path.
std::string Address(std::string_view server, std::string_view path);
// The host of an address, with its port when the address gives one; the address itself when it
// does not read as one.
std::string HostOf(std::string_view address);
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
// The refusal of a 2xx answer that is a web page (text/html, or, where JSON was asked for, a
// body that opens with "<"): another program answers at that address, so no generation is worth
// naming; null for any other answer.
std::exception_ptr WebPage(const base::http::Header& header, std::string_view body,
                           const std::string& host, bool json);
// A 2xx body that does not read as the answer's record, the reader's failure its cause.
[[noreturn]] void Unreadable(const std::string& host, const std::exception_ptr& cause);

// "chat=12,flow=7": the pairs whose name is not empty and whose value is a decimal above 0; a
// later pair of one name replaces an earlier one.
std::map<std::string, int64_t> Positions(std::string_view text);
// The positions of "Quav-Feed-Position", or of "Qel-Feed-Position" when the first is empty.
std::map<std::string, int64_t> FeedPositions(const base::http::Header& header);

// The operations the client binds, looked up in the route table once; a missing one stops the
// program ("server: the route table has no <service>.<name>").
struct BoundOps {
  const routes::Op* SignUp;
  const routes::Op* SendSignUpCode;
  const routes::Op* CompleteSignIn;
  const routes::Op* RestoreMyAccount;
  const routes::Op* SendPasswordResetCode;
  const routes::Op* SendSignInCode;
  const routes::Op* StartSecondFactor;
  const routes::Op* Login;
  const routes::Op* ResetPassword;
  const routes::Op* Logout;
  const routes::Op* UpdateMe;
  const routes::Op* RegisterDevice;
  const routes::Op* ReconnectDevice;
  const routes::Op* ReceivedDelivery;
  const routes::Op* AnswerDeviceCall;
  const routes::Op* ReportSecretary;
  const routes::Op* GetAccountSecretary;
  const routes::Op* OfferAgents;
  const routes::Op* ImportPersonalWork;
  const routes::Op* ReportSessionOp;
  const routes::Op* ReadSessionOpFile;
  const routes::Op* SubmitPrompt;
  const routes::Op* ReportEndedTurns;
  const routes::Op* Link;
  const routes::Op* ChangeLink;
  // The feeds a link carries, by feed name, and the settings lists in the services' order.
  std::map<std::string, const routes::Op*, std::less<>> Feeds;
  std::vector<std::string> SettingsPaths;
};
const BoundOps& Ops();

}  // namespace quav::server::internal
