// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::ReadSessionFileResult Service::ReadSessionFile(const api::ReadSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionFile");
}

api::OpenSessionFileResult Service::OpenSessionFile(const api::OpenSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.OpenSessionFile");
}

api::StatSessionFilesResult Service::StatSessionFiles(const api::StatSessionFilesRequest&) {
  throw fail::SessionHostDoesNotServe("session.StatSessionFiles");
}

SessionFileBytes Service::OpenSessionFileBytes(const std::string&, const std::string&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionFileBytes");
}

}  // namespace quav::session::service
