/*
 * Migrates the store, then builds the service and the objects that work over it, and leaves
 * running to a separate start.
 */
#include "app/module/memory/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/memory/steps.h"
#include "app/internal/store/store.h"
#include "app/module/memory/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::memory {

std::shared_ptr<Module> New(store::Store* st, service::Options opt, port::SessionPlaces* places) {
  st->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
  auto m = std::make_shared<Module>();
  m->Service = service::Service::New(st, std::move(opt));
  m->Faces = std::make_unique<service::SessionFaces>(*m->Service);
  m->Source = std::make_unique<service::Source>(*m->Service, places);
  m->Handler = handler::New(m->Service.get());
  return m;
}

void Module::Start() {
  Service->Start();
  // The task holds a bare pointer to the service, so it must end before the service is destroyed.
  task.Start([svc = Service.get()](const base::Context& ctx) { svc->Run(ctx); });
}

}  // namespace quav::memory
