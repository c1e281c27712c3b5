#include "app/module/session/service/statuses.h"

#include <utility>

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

}  // namespace quav::session::service
