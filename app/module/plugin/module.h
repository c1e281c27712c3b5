// The plugin module as the host holds it: the store's plugin steps migrated, the service and its
// routes. The host starts the service once it serves and closes the module as it leaves.
#pragma once

#include <memory>

#include "app/module/plugin/service/host_faces.h"
#include "app/module/plugin/service/service.h"
#include "app/module/plugin/service/session_tools.h"
#include "app/module/plugin/service/voice.h"
#include "app/port/lent.h"

namespace quav::base::http {
class Handler;
}

namespace quav::store {
class Store;
}

namespace quav::plugin {

struct Module {
  std::unique_ptr<service::Service> Service;
  std::shared_ptr<base::http::Handler> Handler;
  // The service as the host's event stream reads it.
  std::unique_ptr<service::HostFaces> Host;
  // The voice plugin's settings as the secretary reads them.
  std::unique_ptr<service::Voice> Voice;
  // The enabled plugins' tools as a session's run is given them.
  std::unique_ptr<service::SessionTools> Tools;
  // What the module lends the modules built before it: the voice to the secretary, the tools to
  // the sessions.
  port::Lender Lends;
  // Takes back what it lent, then stops every plugin process before it returns.
  void Close() {
    Lends.TakeBack();
    Service->Close();
  }
};

// Migrates the store under "plugin" and builds the service and its handler; starts no plugin.
// Throws what the migration throws.
std::shared_ptr<Module> New(store::Store* st, service::Options opt);

}  // namespace quav::plugin
