// The host module as the host holds it: the host service, which keeps no tables of its own, and
// the routes of the host service over it, which the host mounts under /host/v1/.
#pragma once

#include <functional>
#include <memory>

#include "app/module/host/service/profile_table.h"
#include "app/module/host/service/service.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::host {

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;
  // The sessions' profile table written through the service's settings.
  std::unique_ptr<service::ProfileTable> ProfileTable;

  Module() = default;
  // The profile table's writes and the handler go before the service they call.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
};

// Builds the service over the store (which must outlive the module) and its handler; never
// fails.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::host
