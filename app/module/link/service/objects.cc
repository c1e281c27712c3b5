/*
 * Asks the account server for outside-object events under the login in force, with a 30-second
 * limit, and rethrows the server's own refusals as typed errors.
 */
#include "app/module/link/service/objects.h"

#include <exception>
#include <optional>

#include "app/internal/contract/contract.h"
#include "app/port/link.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "server/api/fail/fail.h"
#include "server/api/model/webhook.h"

namespace quav::link::service {

api::ListObjectEventsResult ObjectEvents::ListObjectEvents(
    const api::ListObjectEventsRequest& req) {
  // Taken outside the try, so a signed-out refusal reaches the caller unchanged.
  const port::Login login = login_.CurrentLogin();
  try {
    return *server_.ListObjectEvents(base::Context().WithTimeout(30 * base::kSecond), login.Server,
                                     login.Token, req);
  } catch (...) {
    if (std::optional<fail::Error> typed = hostcontract::ServerFailure(std::current_exception())) {
      throw *typed;
    }
    // Failures that are no server refusal pass on as they came.
    throw;
  }
}

}  // namespace quav::link::service
