// The repository each session folder lies in, looked up in the background.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

struct Service::RepositoryState {};

std::shared_ptr<Service::RepositoryState> Service::newRepositoryState() {
  return std::make_shared<RepositoryState>();
}

std::optional<model::Repository> Service::repositoryAt(const base::Context&, const std::string&) {
  return std::nullopt;
}

std::optional<model::Repository> Service::repositoryOf(const base::Context&, const std::string&,
                                                       const std::optional<model::Worktree>&) {
  return std::nullopt;
}

int64_t Service::lookUpRepositories(const base::Context&) { return 0; }

void Service::runRepositories(std::stop_token) {}

}  // namespace quav::session::service
