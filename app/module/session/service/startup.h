// The start of the service's work, once whoever built it has handed it every face it takes: the
// memory injections and the other devices' calls it subscribes to, the attachment folders that
// are gone, the reference watcher, the past turns on the work board and the loops, in that order.
// The service owns one; it reaches the service through its core (core.h) and the parts whose work
// it starts through Startup::Needs.
#pragma once

#include "app/module/session/service/core.h"

namespace quav::session::service {

class AgentNames;
class Delivery;
class DeviceCalls;
class Files;
class Holders;
class Reports;
class Requests;
class Workspace;

class Startup : private Part {
 public:
  // The parts whose work starts here; the service's, and they outlive it.
  struct Needs {
    service::Delivery* Delivery = nullptr;
    service::DeviceCalls* Calls = nullptr;
    service::Files* Files = nullptr;
    service::Holders* Holders = nullptr;
    service::Reports* Reports = nullptr;
    service::Requests* Requests = nullptr;
    service::AgentNames* Agents = nullptr;
    service::Workspace* Workspace = nullptr;
  };

  Startup(Core& core, Needs needs) : Part(core), needs_(needs) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // Starts the work; once, before the service stops.
  void Begin();

 private:
  const Needs needs_;
};

}  // namespace quav::session::service
