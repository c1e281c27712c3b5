// Edits of what this device keeps of accounts: the removal of another owner's data and its
// refusals, and a profile edit that finds another login written while the server answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/testing/host.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::link::service {
namespace {

using testing::CommandMeta;
using testing::MessageOf;
using testing::ReasonOf;

class AccountEditsTest : public testing::AccountFixture {};

// Builds a removal request. The command id matters to the callers: repeating one asks for the
// earlier receipt, a new one asks for a new removal.
api::RemoveOwnerDataRequest Removal(std::string command_id, std::string owner, bool confirmed) {
  api::RemoveOwnerDataRequest r;
  r.WriteMeta = CommandMeta(std::move(command_id));
  r.Owner = std::move(owner);
  r.Confirmed = confirmed;
  return r;
}

TEST_F(AccountEditsTest, RemovingAnotherOwnersDataNeedsTheConfirmationAndAnotherOwner) {
  {
    // No owner switcher is set here, and even a confirmed removal is refused.
    auto alone = Make();
    EXPECT_EQ(ReasonOf([&] { alone->RemoveOwnerData(Removal("rm-0", "o_bob", true)); }),
              "link.device_keeps_no_other_owner");
  }
  // Two other owners, one with nothing unsent and one with three unsent messages, so that the
  // refusals can be told apart by owner and by count.
  port::testing::FakeOwnerSwitcher owners;
  owners.others.push_back(api::OwnerOnDevice{.Owner = "o_bob", .UnsentMessages = 0});
  owners.others.push_back(api::OwnerOnDevice{.Owner = "o_cara", .UnsentMessages = 3});
  Options o;
  o.Owners = &owners;
  auto s = Make(o);
  struct Case {
    api::RemoveOwnerDataRequest req;
    const char* reason;
  };
  // Confirmation does not help for the owner the host runs as now, nor for one the device does not
  // keep. The third case shows that confirmation is asked for even when the owner has 0 unsent
  // messages.
  const Case cases[] = {
      {Removal("rm-1", "local", true), "link.owner_host_runs_now_sign"},
      {Removal("rm-2", "o_dan", true), "link.no_data_device"},
      {Removal("rm-3", "o_bob", false), "link.messages_were_never_sent_server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReasonOf([&] { s->RemoveOwnerData(c.req); }), c.reason) << c.req.Owner;
  }
  // The count in the text comes from the owner's entry: 3 for o_cara.
  EXPECT_EQ(MessageOf([&] { s->RemoveOwnerData(Removal("rm-4", "o_cara", false)); }),
            "3 messages of o_cara were never sent to the server; removing its data loses them");
  EXPECT_EQ(owners.others.size(), 2u) << "a refusal removes nothing";

  // The same owner and count as the refusal above, now confirmed: the removal applies, and the
  // status in the result already lists o_bob alone.
  api::RemoveOwnerDataResult done = s->RemoveOwnerData(Removal("rm-5", "o_cara", true));
  ASSERT_TRUE(done.Receipt);
  EXPECT_EQ(done.Receipt->Outcome, api::WriteOutcome::APPLIED);
  ASSERT_EQ(done.Status->GetOtherOwners().size(), 1u);
  EXPECT_EQ(done.Status->GetOtherOwners()[0]->Owner, "o_bob");
  EXPECT_EQ(s->RemoveOwnerData(Removal("rm-5", "o_cara", true)).Receipt->Outcome,
            api::WriteOutcome::REPLAYED)
      << "the same command answers its receipt though the owner is gone";
  // A new command id has no receipt to replay, so the owner is looked up again and not found.
  EXPECT_EQ(ReasonOf([&] { s->RemoveOwnerData(Removal("rm-6", "o_cara", true)); }),
            "link.no_data_device");
}

// The edit starts under the login from SignIn and ends under another one, put in place by the
// server's handler before it replies. The service has to notice the change after the reply, before
// it writes the new name to the row.
TEST_F(AccountEditsTest, AProfileEditRefusesWhenAnotherLoginWasWrittenMeanwhile) {
  auto s = Make();
  s->SignIn(base::Context(), testing::SignInReq("in-1"));
  // While the server answers the edit, another login takes this store's row.
  Service::login other = testing::Row("tok-other", "acc_1");
  // The other login points at the same test server, so the retry at the end reaches this handler
  // too.
  other.Server = server_.Url();
  // The handler stays installed for both edits. On the first it replaces the login; on the second
  // it writes the same row that the edit started from, so nothing differs and the edit applies.
  server_.On("identity", "UpdateMe", [&](const server::testing::Request&) {
    ServiceTestPeer::Put(*s, other);
    api::UpdateMeResult out;
    out.Account = std::make_shared<api::Account>();
    out.Account->ID = "acc_1";
    out.Account->Username = "annie";
    out.Account->DisplayName = "Annie";
    return server::testing::Reply::Record(out);
  });
  // Taken before the edit, so that a notification sent while it runs is seen on this signal.
  auto changed = s->LoginChanged();
  api::UpdateProfileRequest p;
  p.WriteMeta = CommandMeta("pf-1");
  p.DisplayName = "Annie";
  EXPECT_EQ(ReasonOf([&] { s->UpdateProfile(base::Context(), p); }),
            "link.host_signed_another_account_meanwhile");
  EXPECT_TRUE(changed->Notified()) << "readers of the login look again";
  const Service::login row = *ServiceTestPeer::Get(*s);
  EXPECT_EQ(row.Token, "tok-other");
  EXPECT_EQ(row.DisplayName, "Ann") << "the other login is left as it was written";
  // The refusal kept no receipt: the same command is tried afresh against the login now.
  EXPECT_EQ(s->UpdateProfile(base::Context(), p).Receipt->Outcome, api::WriteOutcome::APPLIED);
  // Two calls show that the first edit reached the server before it was refused, and that the
  // second was a real attempt and not a replayed receipt.
  EXPECT_EQ(server_.RequestsOf("identity.UpdateMe").size(), 2u);
}

}  // namespace
}  // namespace quav::link::service
