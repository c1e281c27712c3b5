// The secretary's faces as tests fake them (app/port/secretary.h): its state as the host's event
// stream reads it, at mark 3 and never changing. Header-only, so that any test program that links
// the taker can take it.
#pragma once

#include <memory>

#include "app/port/secretary.h"
#include "base/signal.h"
#include "server/api/model/secretary.h"

namespace quav::port::testing {

class FakeSecretaryEvents final : public port::SecretaryEvents {
 public:
  std::shared_ptr<const base::Signal> Changed() override { return changed_; }
  api::WaitSecretaryResult Wait(const base::Context&, const api::WaitSecretaryRequest&) override {
    api::WaitSecretaryResult r;
    r.Mark = 3;
    return r;
  }

 private:
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

}  // namespace quav::port::testing
