// The secretary as the host's event stream reads it: the signal of its next change and its long
// poll.
#pragma once

#include <memory>

#include "app/port/waits.h"

namespace quav::api {
struct WaitSecretaryRequest;
struct WaitSecretaryResult;
}  // namespace quav::api

namespace quav::port {

class SecretaryEvents {
 public:
  virtual ~SecretaryEvents() = default;
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  virtual api::WaitSecretaryResult Wait(const base::Context& ctx,
                                        const api::WaitSecretaryRequest& req) = 0;
};

}  // namespace quav::port
