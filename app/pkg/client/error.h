// The failures of the host client: the fixed kinds callers test for, and the client's error built
// from the host's error envelope.
//
//   try {
//     c.Do(ctx, "GET", path, {}, nullptr, &out);
//   } catch (const client::Error& e) {        // the host refused: e.Code(), e.Field(), ...
//   } catch (const base::Error& e) {
//     if (base::Is(e, client::ErrDeviceUnavailable)) ...  // no host, or no usable answer
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"

namespace quav::client {

// Wraps every failure to reach the host or to read a usable answer from it.
inline constexpr base::Sentinel ErrDeviceUnavailable{"client: device unavailable"};
// Wraps every defect of a success answer. An error of this kind is also of ErrDeviceUnavailable's
// kind, whose text its own begins with.
inline constexpr base::Sentinel ErrMalformedResponse{
    "client: device unavailable: malformed success response"};
// A write whose request carries no command id.
inline constexpr base::Sentinel ErrWriteRequiresCommandID{
    "client: write request requires command_id"};

// A failure of ErrMalformedResponse's kind (and so of ErrDeviceUnavailable's) with that whole
// text.
base::Error Malformed(std::string text);

// The host's refusal as the client saw it: the error envelope's members and the answer's status.
class Error : public base::Error {
 public:
  // From the envelope's error member, the answer's status and the envelope's request id.
  Error(const api::Error& wire, int status, std::string request_id);

  api::Code Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }
  // The request field at fault; empty when none.
  const std::string& Field() const noexcept { return field_; }
  const std::map<std::string, std::string>& Details() const noexcept { return details_; }
  // Empty when the envelope carried none.
  const std::string& RequestID() const noexcept { return request_id_; }
  int Status() const noexcept { return status_; }
  // Null when the envelope carried none.
  const std::shared_ptr<const api::Reason>& Reason() const noexcept { return reason_; }
  // The host's hint when it gave a positive one; zero otherwise.
  base::Duration RetryAfter() const noexcept { return retry_after_; }

  // The envelope's error member it stands for, details included; the request id and the status
  // stay behind.
  api::Error Wire() const;
  // The typed error again, for callers that answer with it themselves. Details, the request id
  // and the status stay behind.
  fail::Error Failure() const;

 private:
  api::Code code_;
  std::string message_;
  std::string field_;
  std::map<std::string, std::string> details_;
  std::string request_id_;
  int status_;
  std::shared_ptr<const api::Reason> reason_;
  base::Duration retry_after_{0};
};

// The client's error for a failure answer whose body is the error envelope with its error member;
// none for any other body.
std::optional<Error> FromEnvelope(int status, std::string_view body);

}  // namespace quav::client
