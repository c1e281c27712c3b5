// The failure records of the ports. Callers tell the account server's failures apart by the kind
// of record found in an error's chain (base::As), never by its text; ErrNoAnswer alone is a
// sentinel, recognised by identity (base::Is).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace quav::api {
struct Error;
struct Reason;
}  // namespace quav::api

namespace quav::port {

// No usable answer came from the account server. Unreachable and NotServed carry it; other
// failures of the client that mean the same (a body that could not be read, no device link to
// carry a feed) wrap it too.
inline constexpr base::Sentinel ErrNoAnswer{"the server did not answer"};

// The account server said no, in its own error envelope. Its text is "<code>: <message>".
class ServerError : public base::Error {
 public:
  // code: the failure code's name as the server sent it; retry_after: zero or less for none.
  ServerError(std::string code, std::string field, std::string message,
              std::shared_ptr<const api::Reason> reason = nullptr,
              base::Duration retry_after = base::Duration{0});

  const std::string& Code() const noexcept { return code_; }
  const std::string& Field() const noexcept { return field_; }
  const std::string& Message() const noexcept { return message_; }
  // The server's wire reason; null when it sent none.
  const std::shared_ptr<const api::Reason>& Reason() const noexcept { return reason_; }
  base::Duration RetryAfter() const noexcept { return retry_after_; }

 private:
  std::string code_;
  std::string field_;
  std::string message_;
  std::shared_ptr<const api::Reason> reason_;
  base::Duration retry_after_;
};

// The ServerError of the server's error envelope, whole: its code's name ("<UNSET>" for a number
// without one), field (empty for none), message, reason, and retry_after_ms when above 0.
ServerError FromEnvelope(const api::Error& e);

// Something kept the server's answer from coming: no connection, or a status from something in
// front of the server. It is of the kind ErrNoAnswer and wraps its transport failure.
class Unreachable : public base::Error {
 public:
  struct Fields {
    std::string Host{};  // the server's host as addressed
    int Status = 0;      // the HTTP status of an answer without the envelope; 0: none came
    bool Busy = false;   // that status was 429 or 503
    base::Duration RetryAfter{0};  // for a busy answer: its Retry-After, when at least 1 s
    std::exception_ptr Cause{};    // the transport's failure, when there was one
  };
  explicit Unreachable(Fields f);

  const std::string& Host() const noexcept { return f_.Host; }
  int Status() const noexcept { return f_.Status; }
  bool Busy() const noexcept { return f_.Busy; }
  base::Duration RetryAfter() const noexcept { return f_.RetryAfter; }
  const std::exception_ptr& Cause() const noexcept { return cause(); }

 private:
  Fields f_;
};

// A 404 without the envelope: the server's deployment does not run the operation. Of the kind
// ErrNoAnswer.
class NotServed : public base::Error {
 public:
  explicit NotServed(std::string host);
  const std::string& Host() const noexcept { return host_; }

 private:
  std::string host_;
};

// The server ended an event stream asking to be reconnected after a while. It reads exactly as
// the failure it wraps.
class ReconnectAfter : public base::Error {
 public:
  ReconnectAfter(base::Duration after, std::exception_ptr err);
  base::Duration After() const noexcept { return after_; }
  const std::exception_ptr& Err() const noexcept { return cause(); }

 private:
  base::Duration after_;
};

// Why a pull request could not be made; the session workspace gives each kind its own typed
// error, and FailureOther its generic refusal.
enum class PullRequestFailure : int {
  FailureOther = 0,
  FailureNoGh = 1,           // no gh is installed or found
  FailureGhSignedOut = 2,    // gh is not signed in
  FailureUnreachable = 3,    // GitHub could not be reached
  FailurePushRejected = 4,   // the remote refused the push
  FailureNoCredentials = 5,  // git has no credentials GitHub takes
  FailureForbidden = 6,      // no permission, or no such repository
  FailureNoCommits = 7,      // nothing between head and base
};

// A failure of the pull-request port; its text is what it says.
class PullRequestError : public base::Error {
 public:
  PullRequestError(PullRequestFailure kind, std::string says);
  PullRequestFailure Kind() const noexcept { return kind_; }
  const std::string& Says() const noexcept { return text(); }

 private:
  PullRequestFailure kind_;
};

// Whether a release fetch failed because the file is not there: a base::ErrnoError of ENOENT
// anywhere in the chain, which is how the fetcher reports a missing file (an answer 404 or 410
// included).
bool IsNotExist(const std::exception& e) noexcept;
bool IsNotExist(const std::exception_ptr& e) noexcept;

}  // namespace quav::port
