#include "app/module/session/module.h"

#include <memory>
#include <string>
#include <utility>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/module/session/handler/handler.h"
#include "app/module/session/profile_draft.h"
#include "app/module/session/profile_import.h"
#include "app/module/session/service/host_faces.h"
#include "app/module/session/service/purpose_sessions.h"
#include "server/api/routes/routes.h"

namespace quav::session {

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    Own.reset();
    Stamps.reset();
    Handler.reset();
    Service.reset();
    Service = std::move(other.Service);
    Handler = std::move(other.Handler);
    Importer = std::move(other.Importer);
    Own = std::move(other.Own);
    Stamps = std::move(other.Stamps);
    Later = std::move(other.Later);
  }
  return *this;
}

Module::~Module() {
  Own.reset();
  Stamps.reset();
  Handler.reset();
  Service.reset();
}

void Module::TakeProfileTable(port::ProfileTableWrites* write) {
  if (auto* own = dynamic_cast<ProfileImporter*>(Importer.get())) own->TakeWrites(write);
}

void Module::TakeLater(port::SessionSecretary* secretary, port::PluginTools* tools) {
  Later->Secretary = secretary;
  Later->PluginTools = tools;
}

void Module::Start() {
  if (Service) Service->startup().Begin();
}

void Module::Close() {
  if (Service) Service->Stop();
}

void Module::Drain(base::Duration limit) {
  if (Service) Service->Drain(limit);
}

service::Options FillOptions(service::Options opt,
                             std::unique_ptr<service::ProfileImporter>* importer) {
  if (!opt.ProfileDraft) opt.ProfileDraft = &DraftProfile;
  if (opt.ProfileImport == nullptr) {
    *importer = std::make_unique<ProfileImporter>(ProfileImporterOptions{
        .Harnesses = opt.Harnesses,
        .Adapters = opt.Adapters,
        .ProfileTable = opt.ProfileTable,
        .SetProfileTable = opt.SetProfileTable,
        .Now = opt.Now,
    });
    opt.ProfileImport = importer->get();
  }
  return opt;
}

Module New(store::Store* st, service::Options opt, std::unique_ptr<service::LaterFaces> later) {
  st->Migrate(dbschema::session::kService, dbschema::session::Steps());
  Module m;
  m.Later = later ? std::move(later) : std::make_unique<service::LaterFaces>();
  opt.Later = m.Later.get();
  opt.StartWork = false;
  m.Service = service::Service::New(st, FillOptions(std::move(opt), &m.Importer));
  m.Handler = handler::New(m.Service.get());
  m.Own = std::make_unique<service::OwnSessions>(*m.Service);
  m.Stamps = std::make_unique<service::RequestStamps>(*m.Service);
  return m;
}

std::shared_ptr<port::PurposeSessions> SessionsOf(std::shared_ptr<Module> m, std::string purpose) {
  auto own = std::make_shared<service::PurposeSessions>(*m->Service, std::move(purpose));
  return std::shared_ptr<port::PurposeSessions>(own.get(), [own, m](port::PurposeSessions*) {});
}

std::shared_ptr<service::HostFaces> HostFacesOf(std::shared_ptr<Module> m) {
  auto own = std::make_shared<service::HostFaces>(*m->Service);
  return std::shared_ptr<service::HostFaces>(own.get(), [own, m](service::HostFaces*) {});
}

}  // namespace quav::session
