// The secretary as a plugin that runs beside it reads it: whether this device hosts the account's
// secretary, and the signal of its next change.
#pragma once

#include <memory>
#include <utility>

#include "app/port/waits.h"

namespace quav::port {

class SecretaryPlace {
 public:
  virtual ~SecretaryPlace() = default;
  // Whether this device hosts the account's secretary, and whether that is known.
  virtual std::pair<bool, bool> Here() = 0;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
};

}  // namespace quav::port
