#include "app/module/session/service/statuses.h"

#include <utility>

#include "app/module/session/service/references.h"
#include "server/api/model/session.h"

namespace quav::session::service {

Statuses::Statuses(Needs needs)
    : needs_(std::move(needs)),
      st_(needs_.Store),
      log_(needs_.Log),
      ctx_(*needs_.Scope),
      clock_(needs_.Clock),
      startID_(*needs_.StartID) {}

api::SessionSummary Statuses::summary(store::Tx& tx, const model::Session& s) {
  return needs_.Summary(tx, s);
}

bool Statuses::startFailed(const std::string& session_id) {
  return needs_.Holders->startFailed(session_id);
}

int64_t Statuses::shutdownCount(const std::string& session_id) {
  return needs_.Holders->shutdownCount(session_id);
}

std::function<void()> Statuses::HoldSessions(const api::SessionHolder* holder) {
  return needs_.Holders->HoldSessions(holder);
}

void Statuses::referenceChanged(const std::string& session_id) {
  needs_.Holders->referenceChanged(session_id);
}

}  // namespace quav::session::service
