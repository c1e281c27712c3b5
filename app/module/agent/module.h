// The hosted-agent module as the host holds it: the store's agent steps migrated, the service
// started, its routes, and its offer loop running from New to Close.
#pragma once

#include <memory>
#include <thread>

#include "app/module/agent/service/service.h"
#include "base/context.h"

namespace quav::base::http {
class Handler;
}

namespace quav::store {
class Store;
}

namespace quav::agent {

struct Module {
  Module() = default;
  // Closes the module when nobody did.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;
  // Ends the offer loop and returns once it has returned. Idempotent.
  void Close();

  std::unique_ptr<base::CancelScope> stop;  // the offer loop's context
  std::jthread loop;                        // runs Service->Run; joined by Close
};

// Migrates the store under "agent", builds and starts the service, its handler and its offer
// loop. Throws what the migration or the start throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::agent
