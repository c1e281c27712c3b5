// Making a new folder from the folder picker.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::CreateFolderResult Service::CreateFolder(const api::CreateFolderRequest&) {
  throw fail::SessionHostDoesNotServe("session.CreateFolder");
}

}  // namespace quav::session::service
