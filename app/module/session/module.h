// The session module as the host builds it: the store's "session" schema brought up to date,
// the session service made with the options the host gathered (the draft maker and the profile
// importer filled when the host left them unset), and the HTTP handler of the session routes,
// which the host mounts under /session/v1/.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/module/session/service/service.h"
#include "base/duration.h"

namespace quav::port {
class LocalTurns;
class OwnSessions;
class PurposeSessions;
class RequestStamps;
}  // namespace quav::port

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::session {

namespace service {
class HostFaces;
}  // namespace service

struct Module {
  // All session logic and its background loops, owned by the module.
  std::unique_ptr<service::Service> Service;
  // The session routes over Service.
  std::shared_ptr<routes::Mux> Handler;
  // The profile importer the module made for Service when the options had none.
  std::unique_ptr<service::ProfileImporter> Importer;

  Module() = default;
  Module(Module&&) = default;
  // The handler and the service go before the importer they use.
  Module& operator=(Module&& other) noexcept;
  ~Module();

  // Stops the service: its work cancelled, its loops and watchers ended, every live harness run
  // closed. A second call does nothing.
  void Close();
  // Returns once the service watches no runtime any more, or after the limit.
  void Drain(base::Duration limit);
};

// The options as the service is made with them: a draft maker and a profile importer of the
// caller's own are kept; an unset draft maker becomes DraftProfile, and an unset importer one
// made over the options' harness table, adapters, profile table reader and writer and clock,
// handed to *importer (which must outlive the service).
service::Options FillOptions(service::Options opt,
                             std::unique_ptr<service::ProfileImporter>* importer);

// Migrates the store's "session" schema, then makes the service (FillOptions) and the handler.
// Throws the migration's or the service's failure unchanged; nothing is left running then.
Module New(store::Store* st, service::Options opt);

// The module's sessions of one purpose, for the module that keeps them; they hold the module.
std::shared_ptr<port::PurposeSessions> SessionsOf(std::shared_ptr<Module> m, std::string purpose);

// This host's own sessions as the records read them, the module found at each call.
std::unique_ptr<port::OwnSessions> OwnSessionsFound(std::function<std::shared_ptr<Module>()> find);
// This host's usage turns as a usage report reads them, the module found at each call.
std::unique_ptr<port::LocalTurns> LocalTurnsFound(std::function<std::shared_ptr<Module>()> find);
// The stamps of the requests its sessions write through the account routes, the module found at
// each call.
std::unique_ptr<port::RequestStamps> RequestStampsFound(
    std::function<std::shared_ptr<Module>()> find);

// The module as the host's own answers read it; it holds the module.
std::shared_ptr<service::HostFaces> HostFacesOf(std::shared_ptr<Module> m);

}  // namespace quav::session
