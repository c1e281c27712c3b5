// Held messages: what a person wrote while the agent was busy, typed when it can take them.
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

bool Service::inTurn(const std::string&) { return false; }
bool Service::running(const std::string&) { return false; }

}  // namespace quav::session::service
