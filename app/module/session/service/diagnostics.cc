// The session routes' read of the service's diagnostics: what a run left beyond its
// conversation.
#include <mutex>
#include <optional>
#include <string>

#include "app/module/session/service/diag/diag.h"
#include "app/module/session/service/launcher_events.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/run_engine.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

// Hands diag::Read the store and two callbacks, so the diag code needs no knowledge of
// LauncherEvents or LiveRun. Both callbacks capture this and sources is a local, so they are meant
// for this one call.
api::ReadSessionDiagnosticsResult RunEngine::ReadDiagnostics(
    const api::ReadSessionDiagnosticsRequest& req) {
  diag::Sources sources;
  sources.Store = st_;
  sources.Tail = [this](const std::string& runtime_id) { return events_.errorTail(runtime_id); };
  sources.LiveVersion = [this](const std::string& runtime_id) -> std::string {
    // The shared pointer keeps the run alive while its lock is held; a runtime without a live run
    // gives an empty version.
    std::shared_ptr<LiveRun> run = runOf(runtime_id);
    if (!run) return {};
    std::lock_guard lock(run->stateMu);
    return run->live.Version;
  };
  return diag::Read(diags_, sources, req);
}

}  // namespace quav::session::service
