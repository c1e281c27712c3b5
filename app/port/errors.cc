/*
 * Builds the port failures, fixing each one's text and cause when it is constructed. Unreachable
 * and NotServed hand ErrNoAnswer to base::Error, so one sentinel check finds both, while
 * ServerError is known by its type and fields.
 */
#include "app/port/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <utility>

#include "server/api/model/common.h"
#include "server/api/model/envelope.h"

namespace quav::port {
namespace {

std::string UnreachableText(const Unreachable::Fields& f) {
  // Tested before the plain status, since a busy answer has one too: Host "h" with 503 ends in "h
  // is busy (status 503)".
  if (f.Busy) return fmt::format("{}: {} is busy (status {})", ErrNoAnswer.text, f.Host, f.Status);
  // A status wins over a cause in the text; the cause still reaches the chain.
  if (f.Status != 0) {
    return fmt::format("{}: status {} from {} is not the server's answer", ErrNoAnswer.text,
                       f.Status, f.Host);
  }
  // Without a transport failure there is nothing to add to the sentinel's own words.
  if (!f.Cause) return ErrNoAnswer.text;
  return fmt::format("{}: {}", ErrNoAnswer.text, base::TextOf(f.Cause));
}

}  // namespace

// The base is initialised first, so the text is formatted before code and message are moved from.
ServerError::ServerError(std::string code, std::string field, std::string message,
                         std::shared_ptr<const api::Reason> reason, base::Duration retry_after)
    : base::Error(fmt::format("{}: {}", code, message)),
      code_(std::move(code)),
      field_(std::move(field)),
      message_(std::move(message)),
      reason_(std::move(reason)),
      retry_after_(retry_after) {}

// An absent, zero or negative retry_after_ms leaves the delay at zero; 1500 becomes 1500
// milliseconds.
ServerError FromEnvelope(const api::Error& e) {
  base::Duration retry{0};
  if (e.RetryAfterMs && *e.RetryAfterMs > 0) retry = *e.RetryAfterMs * base::kMillisecond;
  return ServerError(std::string(api::String(e.Code)), e.Field.value_or(""), e.Message, e.Reason,
                     retry);
}

Unreachable::Unreachable(Fields f)
    : base::Error(ErrNoAnswer, UnreachableText(f), f.Cause), f_(std::move(f)) {
  // The cause lives in base::Error's chain; one copy is enough.
  f_.Cause = nullptr;
}

NotServed::NotServed(std::string host)
    : base::Error(ErrNoAnswer, fmt::format("{}: status 404 from {} is not the server's answer",
                                           ErrNoAnswer.text, host)),
      host_(std::move(host)) {}

ReconnectAfter::ReconnectAfter(base::Duration after, std::exception_ptr err)
    : base::Error(base::TextOf(err), err), after_(after) {}

PullRequestError::PullRequestError(PullRequestFailure kind, std::string says)
    : base::Error(std::move(says)), kind_(kind) {}

bool IsNotExist(const std::exception& e) noexcept { return base::IsErrno(e, ENOENT); }

bool IsNotExist(const std::exception_ptr& e) noexcept { return base::IsErrno(e, ENOENT); }

}  // namespace quav::port
