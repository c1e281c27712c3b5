#include "app/module/records/module.h"

#include <memory>
#include <thread>
#include <utility>

#include "app/dbschema/records/steps.h"
#include "app/internal/store/store.h"
#include "app/module/records/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::records {

Module::~Module() { Close(); }

void Module::Close() {
  if (stop) stop->Cancel();
  if (done.joinable()) done.join();
}

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::records::kService, dbschema::records::Steps());
  auto m = std::make_shared<Module>();
  m->Service = service::Service::New(*st, std::move(opt));
  m->stop = std::make_unique<base::CancelScope>(base::Context());
  m->Handler = handler::Own(m->Service.get());
  // The admin service is the server's own: no host passes it on.
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name == "admin") continue;
    m->Services.push_back(&s);
    m->Handlers[std::string(s.Name)] = handler::New(m->Service.get(), s);
  }
  m->done = std::jthread([svc = m->Service.get(), ctx = m->stop->context()] { svc->Run(ctx); });
  return m;
}

}  // namespace quav::records
