// The memory module as the host holds it: the store's memory steps migrated, the service started,
// its intake routes, and its background task (the report task and the follow task) running from
// New to Close.
#pragma once

#include <memory>
#include <thread>

#include "app/module/memory/service/service.h"
#include "base/context.h"

namespace quav::base::http {
class Handler;
}

namespace quav::store {
class Store;
}

namespace quav::memory {

struct Module {
  Module() = default;
  // Closes the module when nobody did.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;
  // Cancels the background task (a report call in flight with it) and returns once it has
  // ended. Idempotent.
  void Close();

  std::unique_ptr<base::CancelScope> stop;  // the background task's context
  std::jthread done;                        // runs Service->Run; joined by Close
};

// Migrates the store under "memory", builds and starts the service (a register that cannot be
// emptied at start fails it), its handler and its background task. Throws what the migration or
// the start throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::memory
