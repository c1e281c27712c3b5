// Keep-local: the logs of sessions idle longer than session.keep_local are dropped from this
// device, at start and then daily, but only as far as the account server acknowledged them under
// the current upload epoch, and never those the memory module has yet to learn from.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/server.h"
#include "base/duration.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kDaily = 24 * base::kHour;

}  // namespace

void Reports::runKeepLocal(std::stop_token) {
  if (opt_.Settings == nullptr || !opt_.UploadMessages) return;
  // Ends with the service's scope, which Stop ends before it joins the tasks.
  while (!ctx_.Cancelled()) {
    dropLogs();
    if (!clock_->SleepFor(ctx_, kDaily)) return;
  }
}

void Reports::dropLogs() {
  const base::Duration keep = LiveDuration(opt_, "keep_local");
  if (keep < base::kNanosecond) return;
  std::optional<port::Login> l;
  try {
    l = loginInForce();
  } catch (const std::exception&) {
    l.reset();
  }
  if (!l || !l->Registered) return;
  std::map<std::string, dal::Acked> acked;
  try {
    st_->Read([&](store::Tx& tx) { acked = ackedPositions(tx, *l); });
    if (opt_.Memories != nullptr) {
      for (const std::string& id : opt_.Memories->PendingLearningSessions(ctx_)) acked.erase(id);
    }
  } catch (const std::exception& e) {
    log_.Warn("session logs not dropped", {base::log::Err("error", e)});
    return;
  }
  const base::Instant from = clock_->Steady();
  int64_t rows = 0;
  try {
    rows = needs_.DropLogs(keep, acked);
  } catch (const std::exception& e) {
    log_.Warn("session logs drop failed", {base::log::Err("error", e)});
    return;
  }
  if (rows == 0) return;
  const base::Duration took =
      std::chrono::round<std::chrono::milliseconds>(clock_->Steady() - from);
  log_.Info(
      "session logs dropped",
      {{"rows", rows}, {"keep", base::FormatDuration(keep)}, {"took", base::FormatDuration(took)}});
}

}  // namespace quav::session::service
