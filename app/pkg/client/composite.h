// What the client's composite calls answer when they answer more than one thing, and the
// organisation-setting operations they search.
//
//   client::FoundElsewhere f = c.SessionElsewhere(ctx, "se_1");
//   if (f.failure) std::rethrow_exception(f.failure);
//   if (f.elsewhere) fmt::print("runs on {}\n", f.where.Device);
//
// These calls give their partial answers together with a failure (the organisation of a project
// whose settings could not be read, the title of a session whose device could not be listed), so
// they hand the failure back in the answer instead of throwing it; callers look at it first.
//
// Names of people are asked in batches of 100, a failing batch dropped; organisation settings are
// gathered from and written to the account services that declare all three setting operations,
// those not served skipped.
#pragma once

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/api/routes/routes.h"

namespace quav::api {
struct SessionOpResult;
}  // namespace quav::api

namespace quav::client {

// Where a session runs when it runs on another device of the account; the empty value means
// nothing was learned.
struct Elsewhere {
  std::string Title;   // the session's title; empty when not learned
  std::string Device;  // the name of the device that runs it
  bool Online = false;
};

// A memory opt-out verdict and the organisation it was asked of.
struct KeptOut {
  std::string org;        // empty when the project has none; may be set alongside a failure
  bool kept_out = false;  // false whenever failure is set
  std::exception_ptr failure;
};

// SessionElsewhere's answer: elsewhere is true only when the session runs on another device of
// the account.
struct FoundElsewhere {
  Elsewhere where;
  bool elsewhere = false;
  std::exception_ptr failure;
};

// OpElsewhere's answer: sent is true once the operation was sent to the other device, also when
// that write failed.
struct SentElsewhere {
  std::shared_ptr<api::SessionOpResult> result;  // null unless the write succeeded
  Elsewhere where;
  bool sent = false;
  std::exception_ptr failure;
};

// The three organisation-setting operations of one account-server service.
struct orgSettingOps {
  routes::Op list;
  routes::Op set;
  routes::Op reset;
};

// One entry per service of the list that declares ListOrgSettings, SetOrgSetting and
// ResetOrgSetting, all three, in the list's order. The client's own list is this of the account
// server's services, made by the first call that needs it.
std::vector<orgSettingOps> OrgSettingServicesOf(std::span<const routes::Service> list);

}  // namespace quav::client
