// The one road of the route-bound calls, over the raw call of whoever implements the port.
#include "app/port/server.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/port/errors.h"
#include "base/error.h"
#include "base/url.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/routes/routes.h"

namespace quav::port {
namespace {

// The failure of an answer outside 2xx: the envelope's ServerError, whole for the typed calls,
// or with its code, field and message only; without the envelope, no answer.
std::exception_ptr Refused(const ServerAnswer& answer, Reading how) {
  // FromJSON throws on a body that is not JSON, such as a plain text page; the catch swallows that
  // so such a body ends at the status text below instead of surfacing as a parse failure.
  try {
    auto envelope = api::FromJSON<api::ErrorResponse>(answer.Body);
    if (envelope.Error) {
      const api::Error& e = *envelope.Error;
      // Only kTyped goes through FromEnvelope and so keeps the reason and retry time. The return
      // below copies just three members, and an absent field becomes empty text.
      if (how == Reading::kTyped) return std::make_exception_ptr(FromEnvelope(e));
      return std::make_exception_ptr(
          ServerError(std::string(api::String(e.Code)), e.Field.value_or(""), e.Message));
    }
  } catch (const std::exception&) {
    // Not the envelope.
  }
  // Reached by a body that does not parse and by JSON that parses but holds no error member. A 418
  // with the body "teapot" becomes "the server did not answer: status 418".
  return std::make_exception_ptr(
      base::Error(ErrNoAnswer, fmt::format("{}: status {}", ErrNoAnswer.text, answer.Status)));
}

}  // namespace

std::exception_ptr Refusal(const ServerAnswer& answer, bool whole) {
  return Refused(answer, whole ? Reading::kTyped : Reading::kRoute);
}

void Server::Route(const base::Context& ctx, std::string_view server, std::string_view token,
                   const routes::Op& op, const routes::Bound& bound, Reading how,
                   const api::model::RecordDesc& type, void* result, size_t limit) {
  // Call's own failures are thrown outside the try below, so they leave Route unwrapped.
  ServerAnswer answer = Call(ctx, server, token,
                             ServerCall{.Method = op.Method.str(),
                                        .Path = bound.path,
                                        .Body = bound.body,
                                        .Limit = limit,
                                        .Json = how == Reading::kTyped});
  // The status is checked before the body is read, so an error body is never parsed into `result`.
  if (answer.Status < 200 || answer.Status > 299) std::rethrow_exception(Refused(answer, how));
  // `result` stays as the caller built it, so the caller must pass a fresh record to get an empty
  // one.
  if (answer.Body.empty() && how == Reading::kRoute) return;
  try {
    // `result` is untyped here; `type` must describe the very record it points to, as nothing
    // checks the pair.
    api::model::ReadJSON(answer.Body, type, result);
  } catch (const std::exception& e) {
    // Taken inside the handler, where the exception is current, so that the new failure can carry
    // the first one as its cause.
    const std::exception_ptr cause = std::current_exception();
    switch (how) {
      case Reading::kTyped:
        throw fail::LinkServerAnswerUnreadable(HostOf(ServerURL(server, bound.path)),
                                               base::TextOf(cause))
            .Because(cause);
      case Reading::kRoute:
        throw base::Error(ErrNoAnswer,
                          fmt::format("{}: {} answered what does not read: {}", ErrNoAnswer.text,
                                      op.Name.view(), e.what()),
                          cause);
      // Leaves the switch for the throw below, whose error is not of the kind ErrNoAnswer.
      case Reading::kApart:
        break;
    }
    throw base::Error(
        fmt::format("{}.{}: the server's answer is unreadable", op.Service.view(), op.Name.view()),
        cause);
  }
}

std::string ServerURL(std::string_view server, std::string_view path) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string out(server);
  out.append(path);
  return out;
}

std::string HostOf(std::string_view address) {
  std::optional<base::Url> u = base::TryParseUrl(address);
  if (!u || u->host.empty()) return std::string(address);
  // A colon inside the host means an IPv6 literal, which needs brackets to keep its own colons
  // apart from the port's: host "::1" with port "8080" gives "[::1]:8080".
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return host;
}

}  // namespace quav::port
