// Turns of the host's own, and interrupts.
#include <stdexcept>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

void Service::SubmitHost(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&) {
  throw std::logic_error("host turns are not built yet");
}

}  // namespace quav::session::service
