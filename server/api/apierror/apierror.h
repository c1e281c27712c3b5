// The host's answer to a failed operation: the typed error of any failure, the HTTP status of its
// code and the error envelope (ErrorResponse) as the JSON body, under a new request id.
#pragma once

#include <exception>
#include <string>

#include "server/api/fail/fail.h"

namespace quav::apierror {

// The typed error of a failure: the first fail::Error in its chain of causes; otherwise
// common.internal ("internal error") with the failure as its cause, so that logs keep it.
fail::Error Typed(const std::exception_ptr& failure);

struct Answer {
  int status;              // from the error's code; 500 for a code without a status of its own
  std::string request_id;  // "h" and 16 lowercase hex digits, new for each answer
  std::string body;        // the ErrorResponse as JSON
};

Answer Respond(const fail::Error& error);
// Respond(Typed(failure)).
Answer Respond(const std::exception_ptr& failure);

}  // namespace quav::apierror
