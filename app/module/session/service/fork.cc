// Forks of sessions: the parent's conversation copied up to a turn, and the fork's start.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "app/module/session/service/fork.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ForkSessionResult Service::Fork(const api::ForkSessionRequest&) {
  throw fail::SessionHostDoesNotServe("session.ForkSession");
}

std::shared_ptr<Service::ForkCopy> Service::forkOf(store::Tx&, const std::string&,
                                                   model::Session&) {
  throw fail::SessionHostCannotForkSessionsYet();
}

std::string Service::forkTitle(const ForkCopy& copy) { return copy.title; }

void Service::writeFork(store::Tx&, base::Time, const model::Session&, const ForkCopy&) {}

}  // namespace quav::session::service
