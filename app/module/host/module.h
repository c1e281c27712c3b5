// The host module as the host holds it: the host service, which keeps no tables of its own, and
// the routes of the host service over it, which the host mounts under /host/v1/.
#pragma once

#include <functional>
#include <memory>

#include "app/module/host/service/service.h"

namespace quav::base::http {
class Handler;
}  // namespace quav::base::http

namespace quav::port {
class ProfileTableWrites;
}  // namespace quav::port

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::host {

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;

  Module() = default;
  // The handler goes before the service it calls.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
};

// Builds the service over the store (which must outlive the module) and its handler; never
// fails.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

// The profile table's writes through the host's settings, the module found at each write.
std::unique_ptr<port::ProfileTableWrites> ProfileTableFound(
    std::function<std::shared_ptr<Module>()> find);

}  // namespace quav::host
