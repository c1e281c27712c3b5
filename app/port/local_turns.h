// The usage turns this device opened, as a usage report reads them beside the account's.
#pragma once

#include <memory>
#include <vector>

#include "base/time.h"

namespace quav::api {
struct UsageTurn;
}  // namespace quav::api

namespace quav::port {

class LocalTurns {
 public:
  virtual ~LocalTurns() = default;
  // The turns this device opened at or after a time, newest first; throws a store failure.
  virtual std::vector<std::shared_ptr<api::UsageTurn>> UsageTurns(base::Time since) = 0;
};

}  // namespace quav::port
