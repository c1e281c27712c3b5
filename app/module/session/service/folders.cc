// The folder picker: the folders of this device a session may run in.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ListFoldersResult Service::ListFolders(const api::ListFoldersRequest&) {
  throw fail::SessionHostDoesNotServe("session.ListFolders");
}

}  // namespace quav::session::service
