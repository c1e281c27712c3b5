#include "app/daemon/assembly.h"

#include <memory>

#include "app/daemon/host.h"
#include "base/error.h"

namespace quav::daemon {

std::unique_ptr<Host> Host::Open(Options) { throw base::Error("daemon: not assembled yet"); }

void Host::Close() {
  auto closers = std::move(closers_);
  closers_.clear();
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)();
}

BusyProbe Host::Busy() const { return busy_; }

}  // namespace quav::daemon
