/*
 * Builds the records module in dependency order and runs its background task. New migrates the
 * store before the service is made over it, then makes the faces and handlers, which refer to that
 * service. Start and FollowLink are separate steps, so construction alone starts no work.
 */
#include "app/module/records/module.h"

#include <memory>
#include <utility>

#include "app/dbschema/records/steps.h"
#include "app/internal/store/store.h"
#include "app/module/records/handler/handler.h"
#include "server/api/routes/routes.h"

namespace quav::records {

std::shared_ptr<Module> New(store::Store* st, service::Options opt,
                            std::shared_ptr<port::RepoAccess> repos) {
  st->Migrate(dbschema::records::kService, dbschema::records::Steps());
  auto m = std::make_shared<Module>();
  m->RepoAccess = std::move(repos);
  // The service gets the address of a field of the heap-held Module, so it is valid before
  // TakeSessions lends anything and stays so while the module lives.
  opt.Sessions = &m->FromSessions;
  // Read before opt is moved into the service on the next line.
  m->Link = opt.Link;
  m->Service = service::Service::New(*st, std::move(opt));
  m->Faces = std::make_unique<service::AccountFaces>(*m->Service);
  m->Host = std::make_unique<service::HostFaces>(*m->Service);
  m->Sessions = std::make_unique<service::SessionFaces>(*m->Service);
  m->Handler = handler::Own(m->Service.get());
  // The admin service is the server's own: no host passes it on.
  for (const routes::Service& s : routes::ServerServices) {
    if (s.Name == "admin") continue;
    m->Services.push_back(&s);
    m->Handlers[std::string(s.Name)] = handler::New(m->Service.get(), s);
  }
  return m;
}

void Module::TakeSessions(port::RequestStamps* stamps, port::LocalTurns* turns,
                          port::OwnSessions* own, port::Lender& from) {
  FromSessions.Stamps.Lend(stamps, from);
  FromSessions.Turns.Lend(turns, from);
  FromSessions.Own.Lend(own, from);
}

void Module::FollowLink() {
  // With no link configured this does nothing.
  if (Link != nullptr) Link->FollowLink(&Service->linkFeed());
}

void Module::Start() {
  task.Start([svc = Service.get()](const base::Context& ctx) { svc->Run(ctx); });
}

void Module::Close() {
  // Returns once the link no longer reports to the copy.
  if (Link != nullptr) Link->FollowLink(nullptr);
  task.Close();
}

}  // namespace quav::records
