// The device's clones of GitHub repositories, shared by the sessions made for them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

struct Service::CloneState {
  std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
};

std::shared_ptr<Service::CloneState> Service::newCloneState() {
  return std::make_shared<CloneState>();
}

std::string Service::cloneRepoWhy(const std::string&) {
  return "this host does not clone repositories yet";
}

Service::CloneWait Service::cloneFor(const std::string&, const std::string&) {
  CloneWait w;
  w.done = true;
  w.err = std::make_exception_ptr(fail::SessionHostCannotMakeCloneWorktreesYet());
  return w;
}

std::optional<CloneReady> Service::readyFor(const std::string&) { return std::nullopt; }

void Service::forgetClone(const std::string&) {}

bool Service::cancelClone(const std::string&) { return false; }

std::shared_ptr<base::Signal> Service::clonesMoved() { return clones_->wake; }

api::ListSessionClonesResult Service::ListClones(const api::ListSessionClonesRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListSessionClones");
}

}  // namespace quav::session::service
