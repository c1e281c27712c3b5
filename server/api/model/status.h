// What the host answers a failed operation with, besides the envelope's records: the HTTP status
// of each failure code and the name of each refusal.
#pragma once

#include <string>

#include "server/api/model/common.h"

namespace quav::api {

// The HTTP status of a failure with this code: 400 INVALID_ARGUMENT, 404 NOT_FOUND, 409
// ALREADY_EXISTS, VERSION_CONFLICT and COMMAND_REUSED, 401 UNAUTHENTICATED, 403
// PERMISSION_DENIED, 422 FAILED_PRECONDITION, 503 UNAVAILABLE, 500 INTERNAL, 429
// RESOURCE_EXHAUSTED; 500 for UNSPECIFIED and any undeclared number.
int HTTPStatus(Code code);

// A new ErrorResponse.request_id: the letter h and 16 lowercase hex digits of random bytes.
std::string NewRequestID();

}  // namespace quav::api
