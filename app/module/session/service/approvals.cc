// Approval requests: an irreversible operation an agent asks its person to allow.
#include <stdexcept>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"
#include "server/api/model/session.h"

namespace quav::session::service {

api::RespondRequestResult Service::answerApproval(const api::RespondRequestRequest&, bool,
                                                  const std::string&) {
  throw std::logic_error("approvals are not built yet");
}

}  // namespace quav::session::service
