/*
 * Puts the module together in a fixed order: the store's tables, then the service that uses them,
 * then the personal faces over that service.
 */
#include "app/module/project/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/project/steps.h"
#include "app/internal/store/store.h"

namespace quav::project {

std::shared_ptr<Module> New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::project::kService, dbschema::project::Steps());
  auto m = std::make_shared<Module>();
  // The pointer leads into the module itself, so the module is on the heap before the service is
  // built; a value the caller had set is replaced.
  opt.Agents = &m->FromAgents;
  m->Service = service::Service::New(st, std::move(opt));
  m->Personal = std::make_unique<service::PersonalFaces>(*m->Service);
  return m;
}

}  // namespace quav::project
