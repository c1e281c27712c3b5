#include "app/module/plugin/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/plugin/steps.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/handler/handler.h"
#include "app/module/plugin/service/session_tools.h"
#include "app/port/found.h"

namespace quav::plugin {

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::plugin::kService, dbschema::plugin::Steps());
  auto m = std::make_shared<Module>();
  m->Service = std::make_unique<service::Service>(st, std::move(opt));
  m->Handler = handler::New(m->Service.get());
  m->Host = std::make_unique<service::HostFaces>(*m->Service);
  m->Voice = std::make_unique<service::Voice>(*m->Service);
  return m;
}

std::unique_ptr<port::PluginTools> ToolsFound(std::function<std::shared_ptr<Module>()> find) {
  return std::make_unique<service::SessionTools>(
      port::PartFound(std::move(find), &Module::Service));
}

}  // namespace quav::plugin
