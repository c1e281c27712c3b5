// The signed-in account's profile, edited on the account server and mirrored into the login row;
// and the sign-out, which ends the login on the server and here and, on an account's store,
// switches the host back to the owner "local".
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/owners/owners.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::link::service {

api::UpdateProfileResult Service::UpdateProfile(const base::Context& ctx,
                                                const api::UpdateProfileRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  const login at = signedIn();
  if (std::optional<api::UpdateProfileResult> kept =
          LinkReceipts(st_).Replay<api::UpdateProfileResult>(command_id, api::ToJSON(req))) {
    return *kept;
  }
  api::UpdateProfileResult result;
  api::UpdateMeRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = command_id;
  r.DisplayName = req.DisplayName;
  r.Username = req.Username;
  r.Email = req.Email;
  r.Password = req.Password;
  r.Pronouns = req.Pronouns;
  r.EmailCode = req.EmailCode;
  auto answer =
      Mapped([&] { return opt_.Server->UpdateMe(callContext(ctx), at.Server, at.Token, r); });
  const api::Account empty_account;
  const api::Account& account = answer && answer->Account ? *answer->Account : empty_account;
  try {
    result = written<api::UpdateProfileResult>(command_id, req, [&](store::Tx& tx) {
      std::optional<login> row = get(tx);
      if (!row || row->AccountID != account.ID || row->Token != at.Token) {
        throw fail::LinkHostSignedAnotherAccountMeanwhile();
      }
      row->Username = account.Username;
      row->DisplayName = account.DisplayName;
      row->Email = account.Email.value_or("");
      row->Pronouns = static_cast<int64_t>(account.Pronouns.value_or(api::Pronouns::UNSET));
      put(tx, *row);
      api::UpdateProfileResult kept;
      kept.Status = std::make_shared<api::AccountStatus>(status(row));
      kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
      return kept;
    });
  } catch (...) {
    logins_.move();
    throw;
  }
  logins_.move();
  return result;
}

api::SignOutResult Service::SignOut(const base::Context& ctx, const api::SignOutRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  if (std::optional<api::SignOutResult> kept =
          LinkReceipts(st_).Replay<api::SignOutResult>(command_id, api::ToJSON(req))) {
    return *kept;
  }
  const std::optional<login> row = read();
  port::OwnerSwitcher* sw = switcher();
  const bool account_store = sw != nullptr && sw->Current() != kLocal;
  if (account_store) mayLeave(req.SwitchOwner);
  // A server that cannot be reached, or no longer knows the token, does not keep the host
  // signed in.
  if (row) endToken(ctx, row->Server, row->Token);
  api::SignOutResult result = written<api::SignOutResult>(command_id, req, [&](store::Tx& tx) {
    std::optional<login> now_row = get(tx);
    if (now_row) {
      tx.Exec("DELETE FROM link_login WHERE id = 1");
      if (!account_store) forgetUploads(tx);
    }
    api::SignOutResult kept;
    auto s = std::make_shared<api::AccountStatus>(status(std::nullopt));
    if (now_row) s->Server = now_row->Server;
    kept.Status = s;
    kept.Receipt = hostcontract::Receipt(command_id, std::nullopt, now());
    return kept;
  });
  // The link and every reader of the login hear of the ended login, whether the switch below
  // works or not: the row is gone either way.
  struct Woken {
    Service* s;
    ~Woken() {
      s->wakeConns();
      s->logins_.move();
    }
  } woken{this};
  if (account_store) {
    const std::string device = sw->Device(kLocal).first;
    const int64_t unsent = opt_.Board != nullptr ? opt_.Board->Cost().Unsent : 0;
    sw->Switch(kLocal, owners::Who{.Owner = kLocal, .DeviceID = device}, std::nullopt, unsent);
    auto s =
        std::make_shared<api::AccountStatus>(result.Status ? *result.Status : api::AccountStatus{});
    s->Owner = kLocal;
    s->DeviceID = device;
    result.Status = s;
  }
  return result;
}

}  // namespace quav::link::service
