// The session module as the host builds it: the store's "session" schema brought up to date,
// the session service made with the options the host gathered (the draft maker and the profile
// importer filled when the host left them unset), and the HTTP handler of the session routes,
// which the host mounts under /session/v1/.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/module/session/service/later.h"
#include "app/module/session/service/own_sessions.h"
#include "app/module/session/service/request_stamps.h"
#include "app/module/session/service/service.h"
#include "app/port/lent.h"
#include "base/duration.h"

namespace quav::port {
class ModuleSettings;
class Notifier;
class Opener;
class ProfileTableWrites;
class PullRequests;
class PurposeSessions;
class RepoClones;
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
class PurposeSessions;
}  // namespace service

// What a caller made for the service's options and hands the module to hold: the objects
// opt.Settings, opt.ProjectSettings, opt.Opener, opt.Clones and opt.PullRequests point at. None
// for what the caller holds itself.
struct Handed {
  std::shared_ptr<port::ModuleSettings> Settings;
  std::shared_ptr<port::ModuleSettings> ProjectSettings;
  std::shared_ptr<port::Opener> Opener;
  std::shared_ptr<port::RepoClones> Clones;
  // After Clones: the pull requests go before the clones' access they use.
  std::shared_ptr<port::PullRequests> PullRequests;
};

struct Module {
  // Declared first, so that it goes after the service and everything over it.
  Handed Given;
  // What the module takes of the modules built after it; before the service, whose run's
  // surroundings read it.
  std::unique_ptr<service::LaterFaces> Later;
  // All session logic and its background loops, owned by the module.
  std::unique_ptr<service::Service> Service;
  // The session routes over Service.
  std::shared_ptr<routes::Mux> Handler;
  // The sessions of each purpose handed out by SessionsOf; over Service.
  std::map<std::string, std::unique_ptr<service::PurposeSessions>> Purposes;
  // The profile importer the module made for Service when the options had none.
  std::unique_ptr<service::ProfileImporter> Importer;
  // This host's own sessions and their usage turns as the records read them, and the stamps of
  // the requests its sessions write through the account routes; over Service.
  std::unique_ptr<service::OwnSessions> Own;
  std::unique_ptr<service::RequestStamps> Stamps;
  // The module as the host's own answers read it; over Service.
  std::unique_ptr<service::HostFaces> Host;
  // The notifier the host made for the service's desktop notices, when it made one: it goes only
  // once the notice loop that tells it has ended (Close).
  std::shared_ptr<port::Notifier> Notifier;
  // Where the desktop notices are told, set by the host before Start; the notice loop starts
  // with the service's work and reads how to tell them from the settings. None: no notices.
  port::Notifier* NoticesTo = nullptr;
  // What the module lends the modules built before it: its sessions, their turns and its
  // requests' stamps to the records.
  port::Lender Lends;

  Module();
  Module(Module&&);
  // The faces, the handler and the service go before the importer they use, and the notifier and
  // what was handed after the service.
  Module& operator=(Module&& other) noexcept;
  ~Module();

  // The module's sessions of one purpose, for the module built after it that keeps them; made
  // once per purpose, on the task that assembles the host, and held here over Service.
  port::PurposeSessions* SessionsOf(const std::string& purpose);

  // What the modules built after this one lend it, once they are built and before Start, each
  // until its lender takes it back: the host module's writes of the profile table, for the
  // importer the module made; the secretary's face and the plugins' tools, for the service and the
  // run's surroundings.
  void TakeProfileTable(port::ProfileTableWrites* write, port::Lender& from);
  void TakeSecretary(port::SessionSecretary* secretary, port::Lender& from);
  void TakePluginTools(port::PluginTools* tools, port::Lender& from);
  // Starts the service's work, once every face it takes is handed: the notice loop when NoticesTo
  // is set, then the startup.
  void Start();
  // Takes back what it lent, then stops the service: its work cancelled, its loops (the notice
  // loop among them) and watchers ended, every live harness run closed; then the notifier goes. A
  // second call does nothing.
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

// Migrates the store's "session" schema, then makes the service (FillOptions) and the handler;
// the service's work waits for Start. later is where the service and the options' surroundings
// read what is handed over (TakeLater); none: the module makes its own. The module holds what is
// handed. Throws the migration's or the service's failure unchanged; nothing is left running
// then.
Module New(store::Store* st, service::Options opt,
           std::unique_ptr<service::LaterFaces> later = nullptr, Handed handed = {});

}  // namespace quav::session
