#include "app/module/memory/module.h"

#include <memory>
#include <thread>
#include <utility>

#include "app/dbschema/memory/steps.h"
#include "app/internal/store/store.h"
#include "app/module/memory/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::memory {

Module::~Module() { Close(); }

void Module::Close() {
  if (stop) stop->Cancel();
  if (done.joinable()) done.join();
}

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
  auto m = std::make_shared<Module>();
  m->Service = service::Service::New(st, std::move(opt));
  m->Service->Start();
  m->Handler = handler::New(m->Service.get());
  m->stop = std::make_unique<base::CancelScope>(base::Context());
  m->done = std::jthread([svc = m->Service.get(), ctx = m->stop->context()] { svc->Run(ctx); });
  return m;
}

}  // namespace quav::memory
