// The person's presence at this host, as its clients tell it.
#pragma once

#include <memory>

#include "base/time.h"

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::port {

// Whether any client holds the host now, when the last one left as a wall time, and a signal of
// the next change.
struct PresenceNow {
  bool Present = false;
  base::Time Left{};
  std::shared_ptr<const base::Signal> Changed;
};

class Presence {
 public:
  virtual ~Presence() = default;
  virtual PresenceNow PresentNow() = 0;
};

}  // namespace quav::port
