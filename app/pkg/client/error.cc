/*
 * Turns the host's error envelope into the client's typed error and back again. FromEnvelope
 * parses a body and builds an Error, whose constructor copies the members out of the record. Wire
 * rebuilds the record from those copies, and Failure goes through Wire to reach the typed error.
 */
#include "app/pkg/client/error.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "server/api/model/codec.h"
#include "server/api/model/envelope.h"

namespace quav::client {
namespace {

// "CODE (field): message", or "CODE: message" without a field.
std::string TextOf(api::Code code, const std::string& field, const std::string& message) {
  if (field.empty()) return fmt::format("{}: {}", api::String(code), message);
  return fmt::format("{} ({}): {}", api::String(code), field, message);
}

base::Duration RetryAfterOf(const api::Error& wire) {
  int64_t ms = wire.GetRetryAfterMs();
  if (ms <= 0) return base::Duration{0};
  // A hint beyond what nanoseconds hold waits as long as they can, as the typed error does.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  // The largest hint converted is 9223372036854 ms; one more would overflow in nanoseconds and
  // gives the maximum instead.
  return ms > kMaxMs ? base::Duration::max() : std::chrono::milliseconds(ms);
}

}  // namespace

base::Error Malformed(std::string text) {
  // The nested cause is what gives the error its second kind.
  return base::Error(ErrMalformedResponse, std::move(text),
                     std::make_exception_ptr(base::Error(ErrDeviceUnavailable)));
}

Error::Error(const api::Error& wire, int status, std::string request_id)
    : base::Error(TextOf(wire.Code, wire.GetField(), wire.Message)),
      code_(wire.Code),
      message_(wire.Message),
      field_(wire.GetField()),
      details_(wire.GetDetails()),
      request_id_(std::move(request_id)),
      status_(status),
      reason_(wire.Reason),
      retry_after_(RetryAfterOf(wire)) {}

api::Error Error::Wire() const {
  api::Error wire;
  wire.Code = code_;
  wire.Message = message_;
  if (!field_.empty()) wire.Field = field_;
  if (!details_.empty()) wire.Details = details_;
  // Copied, so that a caller who changes the result does not change this error.
  if (reason_) wire.Reason = std::make_shared<api::Reason>(*reason_);
  if (retry_after_ > base::Duration{0}) {
    // Cuts off any part of a millisecond, so a capped hint comes back as 9223372036854.
    wire.RetryAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(retry_after_).count();
  }
  return wire;
}

fail::Error Error::Failure() const {
  api::Error wire = Wire();
  wire.Details.reset();
  return *fail::FromContract(&wire);
}

std::optional<Error> FromEnvelope(int status, std::string_view body) {
  api::ErrorResponse envelope;
  try {
    envelope = api::FromJSON<api::ErrorResponse>(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  // Valid JSON without an error member is no envelope either.
  if (!envelope.Error) return std::nullopt;
  return Error(*envelope.Error, status, envelope.GetRequestID());
}

}  // namespace quav::client
