// Each face a call of the part that owns the read or the write.
#include "app/module/records/service/hostfaces.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/module/records/service/service.h"
#include "base/context.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/host.h"
#include "server/api/model/session.h"

namespace quav::records::service {

// A failure leaves here as data, not as a throw: the caller must look at error before it reads an
// empty items as an account without settings.
HostFaces::Listed HostFaces::List() {
  Listed out;
  try {
    // Both fields are filled only after this call has returned, so a throw from it leaves items
    // empty.
    SettingsListed got = service_.accountSettings().List();
    out.items = std::move(got.items);
    out.signedIn = got.signedIn;
  } catch (...) {
    // Only a signed-in listing fails.
    out.signedIn = true;
    // The exception_ptr keeps the exception alive past this handler, so the caller can rethrow it
    // later.
    out.error = std::current_exception();
  }
  return out;
}

std::vector<std::string> HostFaces::NotServed() {
  // No list and an empty list look the same to the caller.
  return service_.accountSettings().NotServed().value_or(std::vector<std::string>{});
}

// Unlike in List, an exception from the command passes straight through to the caller, as it does
// in Reset.
api::AccountSettingResult HostFaces::Set(const api::SetSettingRequest& req) {
  return service_.accountSettings().SetCommand(req);
}

api::AccountSettingResult HostFaces::Reset(const api::ResetSettingRequest& req) {
  return service_.accountSettings().ResetCommand(req);
}

// Take the signal before reading the marks, or a change between the two steps can be missed.
std::shared_ptr<const base::Signal> HostFaces::MarksChanged() {
  return service_.marks().MarksChanged();
}

api::WaitAccountResult HostFaces::WaitAccount(const base::Context& ctx,
                                              const api::WaitAccountRequest& req) {
  return service_.WaitAccount(ctx, req);
}

std::shared_ptr<const base::Signal> HostFaces::SyncChanged() {
  return service_.sync().SyncChanged();
}

std::shared_ptr<const base::Signal> HostFaces::AgentsChanged() {
  return service_.sync().AgentsChanged();
}

std::shared_ptr<const base::Signal> HostFaces::RemoteChanged() {
  return service_.watched().RemoteChanged();
}

std::function<void()> HostFaces::WatchSessions(const std::vector<std::string>& ids) {
  return service_.watched().WatchSessions(ids);
}

// No position is stored here between calls; how far a caller has got is told only by the mark it
// passes.
std::pair<std::vector<std::shared_ptr<api::SessionStatusFrame>>, int64_t> HostFaces::WatchedSince(
    int64_t mark) {
  return service_.watched().WatchedSince(mark);
}

}  // namespace quav::records::service
