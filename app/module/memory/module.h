// The memory module as the host holds it: the store's memory steps migrated, the service, its
// intake routes, and its background task (the report task and the follow task) running from Start
// to Close.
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
  // Once every module is built and handed its faces: starts the service (the register emptied
  // where this host keeps none, then made to follow the login) and the background task. Throws
  // when the register cannot be emptied; nothing runs then. Once.
  void Start();
  // Cancels the background task (a report call in flight with it) and returns once it has
  // ended; before Start, there is none. Idempotent.
  void Close() { task.Close(); }

  // Runs Service->Run; declared last, so that a module dropped without Close ends it before the
  // service goes.
  background::Task task;
};

// Migrates the store under "memory", builds the service, its handler and its memory source over
// the places (none: no place and no chosen memory), which must outlive the module; nothing runs
// and nothing is written until Start. Throws what the migration throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            port::SessionPlaces* places = nullptr);

}  // namespace quav::memory
