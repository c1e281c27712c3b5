/*
 * Assembles the link module and runs its loops. New migrates the store before the service is built
 * on it, then builds the parts that refer to that service.
 */
#include "app/module/link/module.h"

#include <memory>
#include <thread>
#include <utility>

#include "app/dbschema/link/steps.h"
#include "app/internal/store/store.h"
#include "app/module/link/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::link {

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::link::kService, dbschema::link::Steps());
  auto m = std::make_shared<Module>();
  // Read before opt is moved into the service.
  port::Server* server = opt.Server;
  m->Service = service::Service::New(st, std::move(opt));
  m->Faces = std::make_unique<service::Faces>(*m->Service);
  if (server != nullptr) m->Objects = std::make_unique<service::ObjectEvents>(*server, *m->Faces);
  m->Device = std::make_unique<service::DeviceLink>(*m->Service);
  m->Handler = handler::New(m->Service.get());
  return m;
}

void Module::Start() {
  task.Start([svc = Service.get()](const base::Context& ctx) {
    // The hand-over loop gets its own thread while the link loop keeps the task's. Both watch the
    // same context, and the join keeps the task running until both have returned.
    std::jthread handover([svc, ctx] { svc->RunHandover(ctx); });
    svc->RunLink(ctx);
    handover.join();
  });
}

}  // namespace quav::link
