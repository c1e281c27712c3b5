/*
 * Assembles the hosted-agent module over a store and later sets it running.
 */
#include "app/module/agent/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/agent/steps.h"
#include "app/internal/store/store.h"
#include "app/module/agent/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::agent {

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  // Comes first, so a failed migration throws before any part is built.
  st->Migrate(dbschema::agent::kService, dbschema::agent::Steps());
  auto m = std::make_shared<Module>();
  m->Service = service::Service::New(st, std::move(opt));
  m->Faces = std::make_unique<service::SessionFaces>(*m->Service);
  m->Skills = std::make_unique<service::SkillAgents>(*m->Service);
  m->Handler = handler::New(m->Service.get());
  return m;
}

void Module::Start() {
  // Must finish before the loop starts; if it throws, no loop runs.
  Service->Start();
  task.Start([svc = Service.get()](const base::Context& ctx) { svc->Run(ctx); });
}

}  // namespace quav::agent
