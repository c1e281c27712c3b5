// The account status the routes, the doctor and the event stream read (the login, the link's
// state, the uploads, the cost of a switch and a failed hand-over), and the reconnect of a device
// another one disconnected.
#include <memory>
#include <optional>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "base/context.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"

namespace quav::link::service {

namespace {

// How long a reconnect waits for the link to come up before it answers.
constexpr base::Duration kReconnectWait = 3 * base::kSecond;

}  // namespace

void Service::uploadStatus(api::AccountStatus& s) {
  if (!s.SignedIn || !opt_.Upload || opt_.Board == nullptr) return;
  workboard::Upload up = opt_.Board->Upload();
  if (up.At != base::Time{}) s.UploadedAt = hostcontract::Timestamp(up.At);
  if (!up.Err.empty()) s.UploadError = up.Err;
}

api::GetAccountStatusResult Service::GetStatus() {
  std::optional<login> row;
  api::AccountStatus s;
  st_->Read([&](store::Tx& tx) {
    row = get(tx);
    s = status(row);
  });
  linkStatus(s);
  uploadStatus(s);
  if (switcher() != nullptr) s.SwitchCost = std::make_shared<api::SwitchCost>(switchCost());
  if (std::string failed = handoverFailed(); !failed.empty()) s.HandoverError = failed;
  api::GetAccountStatusResult out;
  out.Status = std::make_shared<api::AccountStatus>(std::move(s));
  return out;
}

api::ReconnectDeviceResult Service::ReconnectDevice(const base::Context& ctx,
                                                    const api::ReconnectDeviceRequest&) {
  const login at = signedIn();
  api::ControlDeviceRequest r;
  r.ID = st_->DeviceID();
  Mapped([&] { return opt_.Server->ReconnectDevice(callContext(ctx), at.Server, at.Token, r); });
  wakeLink();
  if (opt_.Link) {
    // The answer waits a moment for the link to come up, and says how it stands either way.
    const base::Context within = ctx.On(*clock_).WithTimeout(kReconnectWait);
    while (true) {
      std::shared_ptr<const base::Signal> moved = states_.changed();
      if (linkState() == api::LinkState::CONNECTED || !moved->Wait(within)) break;
    }
  }
  api::ReconnectDeviceResult out;
  out.Status = GetStatus().Status;
  return out;
}

}  // namespace quav::link::service
