/*
 * Maps failure codes to HTTP statuses with a switch and builds request ids from random hex digits.
 */
#include "server/api/model/status.h"

#include "base/random.h"

namespace quav::api {

int HTTPStatus(Code code) {
  switch (code) {
    case Code::INVALID_ARGUMENT:
      return 400;
    case Code::NOT_FOUND:
      return 404;
    case Code::ALREADY_EXISTS:
    case Code::VERSION_CONFLICT:
    case Code::COMMAND_REUSED:
      return 409;
    case Code::UNAUTHENTICATED:
      return 401;
    case Code::PERMISSION_DENIED:
      return 403;
    case Code::FAILED_PRECONDITION:
      return 422;
    case Code::UNAVAILABLE:
      return 503;
    case Code::RESOURCE_EXHAUSTED:
      return 429;
    // Code::INTERNAL has no case and lands here.
    default:
      return 500;
  }
}

// Eight bytes give 16 digits, so 17 characters.
std::string NewRequestID() { return "h" + base::RandomHex(8); }

}  // namespace quav::api
