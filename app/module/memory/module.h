// The memory module as the host holds it: the store's memory steps migrated, the service started,
// its intake routes, and its background task (the report task and the follow task) running from
// New to Close.
#pragma once

#include <memory>

#include "app/internal/background/background.h"
#include "app/module/memory/service/faces.h"
#include "app/module/memory/service/service.h"
#include "app/module/memory/service/source.h"

namespace quav::base::http {
class Handler;
}

namespace quav::port {
class SessionPlaces;
}  // namespace quav::port

namespace quav::store {
class Store;
}

namespace quav::memory {

struct Module {
  std::unique_ptr<service::Service> Service;
  // The intake as the session service tells it of landed turns.
  std::unique_ptr<service::SessionFaces> Faces;
  // The account memory as the session service asks for it, over the places New was given.
  std::unique_ptr<service::Source> Source;
  std::shared_ptr<base::http::Handler> Handler;
  // Cancels the background task (a report call in flight with it) and returns once it has
  // ended. Idempotent.
  void Close() { task.Close(); }

  // Runs Service->Run; declared last, so that a module dropped without Close ends it before the
  // service goes.
  background::Task task;
};

// Migrates the store under "memory", builds and starts the service (a register that cannot be
// emptied at start fails it), its handler, its memory source over the places (none: no place and
// no chosen memory), which must outlive the module, and its background task. Throws what the
// migration or the start throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            port::SessionPlaces* places = nullptr);

}  // namespace quav::memory
