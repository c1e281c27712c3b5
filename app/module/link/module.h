// The link module as the host holds it: the store's link steps migrated, the service, its routes,
// and one task that runs the device link's loop and the hand-over loop side by side from Start to
// Close.
#pragma once

#include <memory>

#include "app/internal/background/background.h"
#include "app/module/link/service/device_link.h"
#include "app/module/link/service/faces.h"
#include "app/module/link/service/objects.h"
#include "app/module/link/service/service.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::link {

struct Module {
  std::unique_ptr<service::Service> Service;
  // The link as the other modules take it.
  std::unique_ptr<service::Faces> Faces;
  // The account server's events of outside objects, asked as the login; none without a server.
  std::unique_ptr<service::ObjectEvents> Objects;
  // The device link as the records follow it.
  std::unique_ptr<service::DeviceLink> Device;
  std::shared_ptr<base::http::Handler> Handler;
  // Starts both loops, once every module is built and handed its faces (the records' feed among
  // them). Once.
  void Start();
  // Ends both loops and returns once both have returned; before Start, there are none.
  // Idempotent.
  void Close() { task.Close(); }

  // Runs both loops; declared last, so that a module dropped without Close ends them before the
  // service goes.
  background::Task task;
};

// Migrates the store under "link", builds the service and its handler; nothing runs until Start.
// Throws what the migration throws; nothing else is built then.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::link
