/*
 * Builds a session module and governs its life. New migrates the store, makes the service and lays
 * the handler and the other faces over it. The host may then lend further faces through the Take
 * methods before Start sets the work going; Close and Drain end it. Handler, Purposes, Own, Stamps
 * and Host all work over the one Service, so teardown takes back what was lent, then drops them,
 * and the Service after them.
 */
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
#include "app/port/desktop.h"
#include "server/api/routes/routes.h"

namespace quav::session {

Module::Module() = default;
Module::Module(Module&&) = default;

Module& Module::operator=(Module&& other) noexcept {
  // Self-assignment has to be skipped: the resets below would destroy the very parts about to be
  // moved.
  if (this != &other) {
    Lends.TakeBack();
    Host.reset();
    Own.reset();
    Stamps.reset();
    Purposes.clear();
    Handler.reset();
    Service.reset();
    Notifier.reset();
    // The old Service is gone by here, so replacing Given, Importer and Later cannot pull objects
    // from under it.
    Given = std::move(other.Given);
    Service = std::move(other.Service);
    Handler = std::move(other.Handler);
    Purposes = std::move(other.Purposes);
    Importer = std::move(other.Importer);
    Own = std::move(other.Own);
    Stamps = std::move(other.Stamps);
    Host = std::move(other.Host);
    Notifier = std::move(other.Notifier);
    NoticesTo = std::exchange(other.NoticesTo, nullptr);
    Later = std::move(other.Later);
    Lends = std::move(other.Lends);
  }
  return *this;
}

Module::~Module() {
  Lends.TakeBack();
  Host.reset();
  Own.reset();
  Stamps.reset();
  Purposes.clear();
  Handler.reset();
  Service.reset();
  Notifier.reset();
}

port::PurposeSessions* Module::SessionsOf(const std::string& purpose) {
  // A new purpose gets an empty slot, filled below. The pointer returned stays good as the map
  // grows, since each object lives on the heap.
  std::unique_ptr<service::PurposeSessions>& own = Purposes[purpose];
  if (!own) own = std::make_unique<service::PurposeSessions>(*Service, purpose);
  return own.get();
}

void Module::TakeProfileTable(port::ProfileTableWrites* write, port::Lender& from) {
  // Importer is null when the options brought their own; the cast then yields null and the writes
  // are not taken.
  if (auto* own = dynamic_cast<ProfileImporter*>(Importer.get())) own->TakeWrites(write, from);
}

void Module::TakeSecretary(port::SessionSecretary* secretary, port::Lender& from) {
  Later->Secretary.Lend(secretary, from);
}

void Module::TakePluginTools(port::PluginTools* tools, port::Lender& from) {
  Later->PluginTools.Lend(tools, from);
}

void Module::Start() {
  if (!Service) return;
  // Emptied as it is read, so a second Start finds no notifier.
  if (port::Notifier* to = std::exchange(NoticesTo, nullptr)) {
    Service->reports().StartNotifying(to);
  }
  Service->startup().Begin();
}

void Module::Close() {
  Lends.TakeBack();
  if (Service) Service->Stop();
  Notifier.reset();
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

Module New(store::Store* st, service::Options opt, std::unique_ptr<service::LaterFaces> later,
           Handed handed) {
  // Comes first, so that a refused migration throws before anything is built.
  st->Migrate(dbschema::session::kService, dbschema::session::Steps());
  Module m;
  m.Given = std::move(handed);
  m.Later = later ? std::move(later) : std::make_unique<service::LaterFaces>();
  // The options carry raw pointers to Later and Importer; moving m moves only their owners, so
  // both objects keep their addresses.
  opt.Later = m.Later.get();
  opt.StartWork = false;
  m.Service = service::Service::New(st, FillOptions(std::move(opt), &m.Importer));
  m.Handler = handler::New(m.Service.get());
  m.Own = std::make_unique<service::OwnSessions>(*m.Service);
  m.Stamps = std::make_unique<service::RequestStamps>(*m.Service);
  m.Host = std::make_unique<service::HostFaces>(*m.Service);
  return m;
}

}  // namespace quav::session
