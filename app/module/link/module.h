// The link module as the host holds it: the store's link steps migrated, the service, its routes,
// and one task that runs the device link's loop and the hand-over loop side by side from New to
// Close.
#pragma once

#include <memory>
#include <thread>

#include "app/module/link/service/service.h"
#include "base/context.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::link {

struct Module {
  Module() = default;
  // Closes the module when nobody did.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;
  // Ends both loops and returns once both have returned. Idempotent.
  void Close();

  std::unique_ptr<base::CancelScope> stop;  // the loops' context
  std::jthread done;                        // runs both loops; joined by Close
};

// Migrates the store under "link", builds the service, its handler and its task. Throws what the
// migration throws; nothing else is built then.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::link
