/*
 * Builds the module from the store up: tables first, then the service over them, then the handler
 * and faces that refer to the service. SettingsApplies links edits of the settings back to that
 * service.
 */
#include "app/module/secretary/module.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/handler/handler.h"
#include "app/module/secretary/settings.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::secretary {

std::shared_ptr<Module> New(store::Store* st, service::Options opt, Handed handed) {
  st->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  opt.Store = st;
  auto m = std::make_shared<Module>();
  m->Given = std::move(handed);
  // The service keeps a pointer into the module, so the module has to exist on the heap before the
  // service is made.
  opt.Plugins = &m->FromPlugins;
  m->Service = std::make_unique<service::Service>(std::move(opt));
  m->Handler = handler::New(m->Service.get());
  m->Host = std::make_unique<service::HostFaces>(*m->Service);
  m->Sessions = std::make_unique<service::SessionFaces>(*m->Service);
  return m;
}

std::map<std::string, std::function<void(const std::string&)>> SettingsApplies(
    std::shared_ptr<Module> m) {
  std::map<std::string, std::function<void(const std::string&)>> out;
  for (const settings::Field& f : Settings()->Fields) {
    // The new value is ignored: the hook only signals the change. Its copy of m keeps the service
    // alive while the hook exists.
    out["secretary." + f.Key] = [m](const std::string&) { m->Service->SettingsChanged(); };
  }
  return out;
}

}  // namespace quav::secretary
