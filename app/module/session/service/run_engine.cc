// The run engine's own: its building, its counts of the live runtimes and the refusal of input
// to a runtime that is not live; the runs themselves are live_run.cc's, their shutdowns stop.cc's.
#include "app/module/session/service/run_engine.h"

#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

// The references bind through `needs_`, not through the parameter, which has been moved from by
// then. This relies on `needs_` being declared ahead of them, since members are initialised in
// declaration order. Every pointer in Needs must be set, because each is dereferenced here.
RunEngine::RunEngine(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      starting_(*needs_.Starting),
      stopping_(*needs_.Stopping),
      conv_(*needs_.Conversation),
      delivery_(*needs_.Delivery),
      holders_(*needs_.Holders),
      statuses_(*needs_.Statuses),
      idle_(*needs_.IdleRestart),
      agents_(*needs_.AgentNames),
      events_(*needs_.Events),
      diags_(*needs_.Diags),
      watching_(*needs_.Watching) {}

// Gives the refusal back without throwing it. Only a failed runtime with a non-empty error names
// its failure; a missing runtime or one that ended otherwise gets the general refusal.
std::exception_ptr NoLiveRuntime(const std::optional<model::Runtime>& rt) {
  if (rt && rt->State == model::RuntimeState::kFailed && rt->Error && !rt->Error->empty()) {
    return std::make_exception_ptr(fail::SessionHasNoLiveRuntimeRunFailed(*rt->Error));
  }
  return std::make_exception_ptr(fail::SessionHasNoLiveRuntime());
}

void RunEngine::inputAllowed(const std::string& runtime_id) {
  std::optional<model::Runtime> rt;
  try {
    st_->Read([&](store::Tx& tx) { rt = dal::GetRuntime(tx, runtime_id); });
  } catch (...) {
    // Only the read is wrapped, so the refusals below do not pass through StoreErr.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!rt || !rt->Live()) std::rethrow_exception(NoLiveRuntime(rt));
  // A stop is stored with the runtime, while the closing mark is the engine's own, so both are
  // asked.
  if (rt->Stopped || isClosing(runtime_id)) throw fail::SessionRuntimeStopping();
}

int64_t RunEngine::LiveRuntimes() {
  int64_t n = 0;
  st_->Read([&](store::Tx& tx) { n = dal::CountLivePersonal(tx); });
  return n;
}

int64_t RunEngine::Unsent(const std::map<std::string, int64_t>& acked) {
  int64_t n = 0;
  st_->Read([&](store::Tx& tx) { n = dal::CountMessagesAfter(tx, acked); });
  return n;
}

bool RunEngine::RuntimeLive(const std::string& runtime_id) {
  std::optional<model::Runtime> rt;
  try {
    st_->Read([&](store::Tx& tx) { rt = dal::GetRuntime(tx, runtime_id); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // A runtime that is not stored counts as not live and is no error.
  return rt && rt->Live();
}

Availability RunEngine::RuntimeAvailability(const std::string& session_id) {
  Availability a;
  try {
    // One read covers the session and its current runtime, so the two belong together.
    st_->Read([&](store::Tx& tx) {
      model::Session s = core_.load(tx, session_id);
      std::optional<model::Runtime> rt = core_.current(tx, s);
      // Without a live runtime both fields stay false, even when the stored one was stopped.
      if (rt && rt->Live()) {
        a.live = true;
        a.stopped = rt->Stopped;
      }
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  return a;
}

}  // namespace quav::session::service
