#include "app/daemon/owner_stores.h"

#include <utility>

#include "base/error.h"

namespace quav::daemon {

// Stand-ins until the owner stores are built.
OwnerStores::OwnerStores(owners::Layout layout, std::string current, std::string moved_from)
    : lay_(std::move(layout)), moved_from_(std::move(moved_from)), cur_(std::move(current)) {}

std::pair<std::unique_ptr<OwnerStores>, owners::Who> OpenOwner(const std::string&,
                                                               owners::Layout) {
  throw base::Error("daemon: owner stores are not built yet");
}

void TakePending(OwnerStores&, const std::function<void(const owners::Pending&)>&) {}

}  // namespace quav::daemon
