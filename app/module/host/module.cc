#include "app/module/host/module.h"

#include <memory>
#include <utility>

#include "app/module/host/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::host {

Module::~Module() {
  ProfileTable.reset();
  Handler.reset();
  Service.reset();
}

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  auto m = std::make_shared<Module>();
  m->Service = std::make_unique<service::Service>(st, std::move(opt));
  m->Handler = handler::New(m->Service.get());
  m->ProfileTable = std::make_unique<service::ProfileTable>(*m->Service);
  return m;
}

}  // namespace quav::host
