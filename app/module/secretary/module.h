// The secretary module as the host holds it: the store's secretary steps migrated, the secretary
// service built over them and its routes' handler. Close ends the service's tasks.
#pragma once

#include <functional>
#include <memory>

#include "app/module/secretary/service/host_faces.h"
#include "app/module/secretary/service/service.h"

namespace quav::port {
class SessionSecretary;
}  // namespace quav::port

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

// The secretary as the sessions read it, the module found at each call.
std::unique_ptr<port::SessionSecretary> SessionSecretaryFound(
    std::function<std::shared_ptr<Module>()> find);

}  // namespace quav::secretary
