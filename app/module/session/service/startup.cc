#include "app/module/session/service/startup.h"

#include <exception>
#include <stop_token>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/agent_names.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/device_calls.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/workspace.h"
#include "base/log.h"

namespace quav::session::service {

void Startup::Begin() {
  // ---- memory injections and the other devices' calls ----
  if (opt_.Deliveries != nullptr) {
    needs_.Delivery->Subscribe(*opt_.Deliveries);
    needs_.Calls->Subscribe(*opt_.Deliveries);
  }
  // ---- attachments: the folders of this owner's sessions that are gone, before any loop ----
  try {
    needs_.Files->pruneAttachments();
  } catch (const std::exception& e) {
    log_.Warn("attachment folders were not pruned", {base::log::Err("error", e)});
  }
  // ---- holders and linger ----
  needs_.Holders->Start();
  Reports* reports = needs_.Reports;
  // The past turns of this device's sessions, for the memory module to learn from.
  if (opt_.Board != nullptr) opt_.Board->PublishPast(reports->pastSource());
  // The loops built so far, in their order: the device data upload and the live status reports.
  tasks_.Start([reports](std::stop_token stop) { reports->runUpload(stop); });
  tasks_.Start([reports](std::stop_token stop) { reports->runLive(stop); });
  // The acknowledged logs of idle sessions dropped from this device, daily.
  tasks_.Start([reports](std::stop_token stop) { reports->runKeepLocal(stop); });
  // The session ops: those kept signed out become sessions.
  tasks_.Start([reports](std::stop_token stop) { reports->runOps(stop); });
  // The held messages, typed once their sessions can take them.
  if (opt_.ServeOps) {
    tasks_.Start([d = needs_.Delivery](std::stop_token stop) { d->runHeld(stop); });
  }
  // Approvals: expiry and telling (only when the operation loops are served).
  tasks_.Start([r = needs_.Requests](std::stop_token stop) { r->runApprovals(stop); });
  // This device's sessions on the work board.
  tasks_.Start([reports](std::stop_token stop) { reports->runBoard(stop); });
  // Agent renames, carried over to the sessions whenever the hosted agents move.
  tasks_.Start([a = needs_.Agents](std::stop_token stop) { a->runAgentRenames(stop); });
  // The repository of each session folder, looked up in the background.
  tasks_.Start([w = needs_.Workspace](std::stop_token stop) { w->runRepositories(stop); });
}

}  // namespace quav::session::service
