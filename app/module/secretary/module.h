// The secretary module as the host holds it: the store's secretary steps migrated, the secretary
// service built over them and its routes' handler. Close takes back what it lent, then ends the
// service's tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/module/secretary/service/host_faces.h"
#include "app/module/secretary/service/service.h"
#include "app/module/secretary/service/session_faces.h"
#include "app/port/lent.h"

namespace quav::port {
class HarnessOffers;
class MemoryKeeping;
class ModuleSettings;
}  // namespace quav::port

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::store {
class Store;
}

namespace quav::secretary {

// What a caller made for the service's options and hands the module to hold: the objects
// opt.Settings, opt.Harnesses and opt.KeptOut point at. None for what the caller holds itself.
struct Handed {
  std::shared_ptr<port::ModuleSettings> Settings;
  std::shared_ptr<port::HarnessOffers> Harnesses;
  std::shared_ptr<port::MemoryKeeping> KeptOut;
};

struct Module {
  // Declared first, so that it goes after the service and everything over it.
  Handed Given;
  // What the service takes of the plugin module; before the service, which reads it.
  service::FromPlugins FromPlugins;
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<routes::Mux> Handler;
  // The service as the host's event stream and the plugins beside it read it.
  std::unique_ptr<service::HostFaces> Host;
  // The service as the session module and a session's run read it.
  std::unique_ptr<service::SessionFaces> Sessions;
  // What the module lends the session module, built before it: the service as the sessions read
  // it.
  port::Lender Lends;
  // The plugin module's voice, lent once that module is built and before the service starts,
  // until its lender takes it back.
  void TakePlugins(port::PluginVoice* voice, port::Lender& from) {
    FromPlugins.Voice.Lend(voice, from);
  }
  // Takes back what it lent, then ends the service's tasks.
  void Close() {
    Lends.TakeBack();
    if (Service) Service->Close();
  }
};

// Migrates the store under "secretary", then builds the service (its store set to this one, what
// it takes of the plugins the module's) and the handler; the module holds what is handed. Throws
// what the migration throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt, Handed handed = {});

// The host's apply hooks of the secretary's settings, by full name ("secretary.model"): after an
// edit of any of them the secretary reads its choices again. They hold the module.
std::map<std::string, std::function<void(const std::string&)>> SettingsApplies(
    std::shared_ptr<Module> m);

}  // namespace quav::secretary
