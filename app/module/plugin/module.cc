#include "app/module/plugin/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/plugin/steps.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/handler/handler.h"

namespace quav::plugin {

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::plugin::kService, dbschema::plugin::Steps());
  auto m = std::make_shared<Module>();
  m->Service = std::make_unique<service::Service>(st, std::move(opt));
  m->Handler = handler::New(m->Service.get());
  m->Host = std::make_unique<service::HostFaces>(*m->Service);
  m->Voice = std::make_unique<service::Voice>(*m->Service);
  m->Tools = std::make_unique<service::SessionTools>(*m->Service);
  return m;
}

}  // namespace quav::plugin
