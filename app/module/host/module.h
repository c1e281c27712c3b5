// The host module as the host holds it: the host service, which keeps no tables of its own, and
// the routes of the host service over it, which the host mounts under /host/v1/.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/module/host/service/profile_table.h"
#include "app/module/host/service/service.h"
#include "app/port/lent.h"
#include "base/tasks.h"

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
  // A resident host's keeper passes (the autostart entry, the harnesses' connection), each run
  // once by Start; what a pass reads it holds itself.
  std::vector<std::function<void()>> KeeperPasses;
  // What the module lends the modules built before it: the profile table's writes to the
  // sessions.
  port::Lender Lends;

  Module() = default;
  // The keeper passes end first; the profile table's writes and the handler go before the
  // service they call.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Once every module is built and handed its faces: each keeper pass starts on a task of the
  // module's own. A pass that throws ends with nothing said: its keeper keeps the failure.
  void Start();
  // Takes back what it lent, then ends the service's startup checks' tasks, then the keeper
  // passes; nothing starts after.
  void Close();

 private:
  base::Tasks keepers_;
};

// Builds the service over the store (which must outlive the module) and its handler, with the
// keeper passes Start runs; never fails.
std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            std::vector<std::function<void()>> keeper_passes = {});

}  // namespace quav::host
