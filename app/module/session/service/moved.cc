// Sessions follow their folders when an owner store or a folder moves.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

int64_t Service::FolderMoved(const std::string&, const std::string&) { return 0; }

int64_t Service::FoldersHome(const std::string&, const std::vector<std::string>&,
                             const std::string&) {
  return 0;
}

}  // namespace quav::session::service
