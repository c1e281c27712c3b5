// The feed syncer: one worker a followed feed source for the current login.
#include "app/module/records/service/sync.h"

#include "app/module/records/service/service.h"
#include "app/internal/workboard/workboard.h"
#include "server/api/model/account.h"

namespace quav::records::service {

Syncer::Syncer(Service& svc, bool on) : svc_(svc), on_(on) {}
Syncer::~Syncer() = default;

void Service::RunSync(const base::Context&) {}

bool Service::sourceLive(std::string_view, std::string_view, std::string_view) { return false; }

bool Service::readLive(std::string_view, const port::Login&) { return false; }

void Service::nudgeSync() {}

void Service::syncMoved() {
  std::lock_guard lock(sync_->mu_);
  ++sync_->gen_;
}

std::shared_ptr<const base::Signal> Service::SyncChanged() { return nullptr; }

std::shared_ptr<const base::Signal> Service::AgentsChanged() {
  return opt_.Board ? opt_.Board->AgentsMoved() : nullptr;
}

api::GetSyncStatusResult Service::GetSyncStatus(const api::GetSyncStatusRequest&) { return {}; }

api::SyncNowResult Service::SyncNow(const api::SyncNowRequest&) { return {}; }

}  // namespace quav::records::service
