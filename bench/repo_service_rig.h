// What the workspace benchmarks share beside their repositories: a temporary folder holding a
// repository folder and the owner's session store, one echo session working in the repository,
// and the session service over them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "app/module/session/settings.h"
#include "app/port/testing/module_settings.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"

namespace quav::bench {

struct RepoService {
  explicit RepoService(const char* name) : dir(name) {}

  // Once the repository is made: the store, the session `id` in it and the service, on the
  // caller's options with the launcher, harness table, adapters and, unless the caller gives
  // its own, the settings below filled in.
  void Start(const std::string& id, session::service::Options so) {
    store = OpenSessionStore(dir.path() + "/store");
    AddEchoSession(*store, id, repo);
    launcher =
        std::make_unique<session::launcher::pipes::Launcher>(session::launcher::pipes::Options{});
    so.Launcher = launcher.get();
    so.Harnesses = &table;
    so.Adapters = &adapters;
    if (so.Settings == nullptr) so.Settings = &settings;
    service = session::service::Service::New(store.get(), std::move(so));
  }

  base::TempDir dir;
  std::string repo = dir.path() + "/repo";
  std::unique_ptr<store::Store> store;
  std::unique_ptr<session::launcher::pipes::Launcher> launcher;
  EchoTable table;
  session::harness::Adapters adapters;
  // The session settings, read live by the service as a host's are: the declarations' defaults
  // but for what a benchmark sets.
  port::testing::FakeModuleSettings settings{session::Settings()};
  std::unique_ptr<session::service::Service> service;
};

}  // namespace quav::bench
