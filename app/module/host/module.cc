#include "app/module/host/module.h"

#include <memory>
#include <utility>

#include "app/module/host/handler/handler.h"
#include "app/module/host/service/profile_table.h"
#include "app/port/found.h"
#include "server/api/routes/routes.h"

namespace quav::host {

Module::~Module() {
  Handler.reset();
  Service.reset();
}

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  auto m = std::make_shared<Module>();
  m->Service = std::make_unique<service::Service>(st, std::move(opt));
  m->Handler = handler::New(m->Service.get());
  return m;
}

std::unique_ptr<port::ProfileTableWrites> ProfileTableFound(
    std::function<std::shared_ptr<Module>()> find) {
  return std::make_unique<service::ProfileTable>(
      port::PartFound(std::move(find), &Module::Service));
}

}  // namespace quav::host
