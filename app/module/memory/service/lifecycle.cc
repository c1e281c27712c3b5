// The service's start, its background work, and the register following the login.
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "app/internal/store/store.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/port/link.h"
#include "base/signal.h"

namespace quav::memory::service {

void Service::Start() {
  if (opt_.Resident && (!opt_.Upload || !opt_.UploadMessages)) {
    st_->Commit([](store::Tx& tx) { dal::DropAll(tx); });
  }
  Follow();
}

void Service::Run(const base::Context& ctx) {
  if (!opt_.Resident) return;
  std::jthread reports([this, ctx] { RunReport(ctx); });
  RunFollow(ctx);
}

void Service::RunReport(const base::Context& ctx) {
  while (wake_.Pop(ctx)) {
    // A run logs and keeps what failed; nothing of it may end the task.
    try {
      Report(ctx);
    } catch (const std::exception& e) {
      opt_.Log.Warn("memory: a report run failed", {base::log::Err("error", e)});
    }
  }
}

void Service::RunFollow(const base::Context& ctx) {
  if (opt_.Login == nullptr) return;
  while (!ctx.Done()) {
    // Taken before the step, so that a change during it is not missed.
    std::shared_ptr<const base::Signal> changed = opt_.Login->LoginChanged();
    Follow();
    if (!changed->Wait(ctx)) return;
  }
}

void Service::Follow() {
  LoginRead now;
  try {
    now = ReadLogin();
  } catch (const std::exception&) {
    return;  // tried again at the next change
  }
  int64_t dropped = 0;
  try {
    st_->Commit([&](store::Tx& tx) {
      dropped =
          now.SignedIn ? dal::DropOthers(tx, now.Key.Account, now.Key.Epoch) : dal::DropAll(tx);
    });
  } catch (const std::exception& e) {
    opt_.Log.Warn("memory: the rows of a login that ended are not dropped yet",
                  {base::log::Err("error", e)});
    return;
  }
  if (Moved(now.SignedIn ? now.Key : dal::Login{}) || dropped > 0) ForgetReport();
}

}  // namespace quav::memory::service
