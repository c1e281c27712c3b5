// Each face a call of the service.
#include "app/module/memory/service/faces.h"

#include <string>
#include <vector>

#include "app/module/memory/service/service.h"
#include "base/context.h"

namespace quav::memory::service {

void SessionFaces::TurnsLanded(const base::Context& ctx, const std::string& account,
                               const std::vector<api::Turn>& turns) {
  service_.TurnsLanded(ctx, account, turns);
}

}  // namespace quav::memory::service
