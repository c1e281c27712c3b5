// The plugins as the host's event stream reads them: a change mark and the signal of its next
// move.
#pragma once

#include <cstdint>
#include <memory>

#include "app/port/waits.h"

namespace quav::port {

class PluginEvents {
 public:
  virtual ~PluginEvents() = default;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual int64_t Mark() = 0;
};

}  // namespace quav::port
