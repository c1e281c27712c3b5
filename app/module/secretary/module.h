// The secretary module as the host holds it: the store's secretary steps migrated, the secretary
// service built over them and its routes' handler. Close ends the service's tasks.
#pragma once

#include <memory>

#include "app/module/secretary/service/host_faces.h"
#include "app/module/secretary/service/service.h"

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::store {
class Store;
}

namespace quav::secretary {

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<routes::Mux> Handler;
  // The service as the host's event stream and the plugins beside it read it.
  std::unique_ptr<service::HostFaces> Host;
  void Close() {
    if (Service) Service->Close();
  }
};

// Migrates the store under "secretary", then builds the service (its store set to this one)
// and the handler. Throws what the migration throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::secretary
