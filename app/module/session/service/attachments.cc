// Being built: until its work lands, each operation here is refused UNAVAILABLE.
#include <string>

#include "app/module/session/service/service.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

api::AttachSessionFileResult Service::AttachSessionFile(const api::AttachSessionFileRequest&) {
  throw fail::SessionHostDoesNotServe("session.AttachSessionFile");
}

api::ReadSessionAttachmentResult Service::ReadSessionAttachment(const api::ReadSessionAttachmentRequest&) {
  throw fail::SessionHostDoesNotServe("session.ReadSessionAttachment");
}

}  // namespace quav::session::service
