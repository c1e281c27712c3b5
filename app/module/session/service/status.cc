// What a session's status is, derived from the store on every read and never stored.
#include "app/internal/store/store.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/service.h"
#include "server/api/model/session.h"

namespace quav::session::service {

Service::RunFacts Service::runFactsOf(const std::optional<model::Runtime>& rt) {
  RunFacts f;
  if (!rt) return f;
  std::shared_ptr<LiveRun> run = runOf(rt->ID);
  if (!run) return f;
  f.messages = run->features.Messages;
  int64_t running = 0;
  {
    std::lock_guard lock(run->stateMu);
    running = static_cast<int64_t>(run->running.size());
  }
  f.backgroundWork = std::max(running, run->background.load()) > 0;
  return f;
}

std::pair<api::SessionStatus, bool> Service::statusOf(store::Tx& tx, const model::Session& s,
                                                      const std::optional<model::Runtime>& rt,
                                                      const RunFacts& facts) {
  using S = api::SessionStatus;
  auto [seen, last_end] = dal::SeenAndLastTurnEnd(tx, s.ID);
  const bool unread = last_end > seen;
  const S idle = unread ? S::READY : S::IDLE;
  if (!rt) return {idle, unread};
  if (rt->Live()) {
    if (dal::HasOpenRequest(tx, rt->ID)) return {S::NEEDS_YOU, unread};
    switch (rt->Readiness) {
      case model::Readiness::kWaiting:
        return {S::NEEDS_YOU, unread};
      case model::Readiness::kBusy:
        return {S::WORKING, unread};
      case model::Readiness::kAtPrompt:
        if (facts.backgroundWork) return {S::WORKING, unread};
        if (dal::LastTurnFailed(tx, rt->ID)) return {S::ERROR, false};
        return {idle, unread};
      default:
        if (rt->State == model::RuntimeState::kReady && !facts.messages) return {idle, unread};
        return {S::STARTING, false};
    }
  }
  if (rt->State == model::RuntimeState::kFailed &&
      rt->Error == "the host restarted before the runtime reported an end") {
    return {idle, unread};
  }
  if (!rt->Stopped &&
      (rt->State == model::RuntimeState::kFailed || rt->ExitCode.value_or(0) != 0)) {
    return {S::ERROR, false};
  }
  if (!rt->Stopped || rt->StopIntent == "linger") {
    if (dal::LastTurnFailed(tx, rt->ID)) return {S::ERROR, false};
    return {idle, unread};
  }
  return {idle, unread};
}

}  // namespace quav::session::service
