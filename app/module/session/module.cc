#include "app/module/session/module.h"

#include <utility>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/module/session/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::session {

void Module::Close() {
  if (Service) Service->Stop();
}

void Module::Drain(base::Duration limit) {
  if (Service) Service->Drain(limit);
}

service::Options FillOptions(service::Options opt) {
  // HOOK (profile drafts and imports): once DraftProfile (profile_draft.h) and the profile
  // importer (profile_import.h) exist, an unset ProfileDraft becomes DraftProfile and an unset
  // ProfileImport an importer over opt.Harnesses, opt.Adapters, the profile table's reader and
  // writer and opt.Now. Until then this sets nothing, and the service refuses those operations.
  return opt;
}

Module New(store::Store* st, service::Options opt) {
  st->Migrate(dbschema::session::kService, dbschema::session::Steps());
  Module m;
  m.Service = service::Service::New(st, FillOptions(std::move(opt)));
  m.Handler = handler::New(m.Service.get());
  return m;
}

}  // namespace quav::session
