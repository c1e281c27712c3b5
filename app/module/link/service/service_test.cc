// The core of the link service: the login row and the status, the receipt path, rejected tokens
// held during a write, the upload epoch and the change marks.
#include "app/module/link/service/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/module/link/service/service_testing.h"
#include "app/port/server_testing.h"
#include "app/port/testing/host.h"
#include "base/error_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/identity.h"

namespace quav::link::service {
namespace {

using testing::kStart;
using testing::ReasonOf;
using testing::Row;

// An account server that answers nothing but tells the service of rejected tokens on demand.
class RejectingServer : public port::testing::NotServedServer, public port::TokenRejections {
 public:
  // Keeps one callback only, so a second registration would replace the first. The fixture's tests
  // reach the service's rejection handling through whatever was registered here.
  void OnRejected(port::RejectedFn fn) override { fn_ = std::move(fn); }
  void Reject(std::string_view token, std::string_view message) {
    // The check covers a call before anything registered, since calling an empty std::function
    // throws. The callback runs on the calling thread, which lets a test reject a token from
    // inside a running write.
    if (fn_) fn_(token, message);
  }

 private:
  port::RejectedFn fn_;
};

// An account owner's host that keeps the local owner's data, its unsent messages counted, until
// its list cannot be read.
class FixedOwners : public port::testing::FakeDeviceOwners {
 public:
  FixedOwners() {
    // The current owner is an account, so "local" can appear among the other owners.
    current = "a-0123456789abcdef";
    api::OwnerOnDevice o;
    o.Owner = "local";
    o.UnsentMessages = 3;
    others = {o};
  }
  std::vector<api::OwnerOnDevice> Others() override {
    // Raised before the base list is touched. A test flips fail_ between two status reads to get
    // both outcomes from one service.
    if (fail_) throw base::Error("owners: unreadable");
    return FakeDeviceOwners::Others();
  }
  bool fail_ = false;
};

class LinkCoreTest : public testing::StoreFixture {
 protected:
  // Server and Now are overwritten whatever the caller put in the options; every other option
  // passes through as given.
  std::unique_ptr<Service> Make(Options o = {}) {
    o.Server = &server_;
    o.Now = &clock_;
    return Service::New(st_.get(), std::move(o));
  }
  RejectingServer server_;
};

TEST_F(LinkCoreTest, StatusOfEachLoginState) {
  Options o;
  o.AccountServer = "https://quav.example.com";
  auto s = Make(o);

  // No row: signed out, the setting's server, an empty (written) list of other owners.
  api::AccountStatus none = s->GetStatus().Status ? *s->GetStatus().Status : api::AccountStatus{};
  EXPECT_FALSE(none.SignedIn);
  EXPECT_EQ(none.GetServer(), "https://quav.example.com");
  EXPECT_EQ(none.Owner, "local");
  // Checked on the JSON text because a getter could not tell an unset list from an empty one; the
  // field has to be written out as [].
  EXPECT_NE(api::ToJSON(none).find(R"("other_owners":[])"), std::string::npos) << api::ToJSON(none);
  EXPECT_EQ(none.DeviceID, st_->DeviceID());
  // The two lookups differ only in how they say no: CurrentLogin throws with a reason,
  // LoginInForce returns an empty optional.
  EXPECT_EQ(ReasonOf([&] { s->CurrentLogin(); }), "link.host_signed_out_run_quav");
  EXPECT_FALSE(s->LoginInForce());

  // In force.
  Service::login row = Row();
  row.Email = "ann@example.com";
  row.Pronouns = 2;
  ServiceTestPeer::Put(*s, row);
  api::AccountStatus in = *s->GetStatus().Status;
  EXPECT_TRUE(in.SignedIn);
  EXPECT_EQ(in.GetServer(), row.Server);
  EXPECT_EQ(in.GetAccountID(), "acc_1");
  EXPECT_EQ(in.GetExpiresAt(), "2027-01-15T09:00:00.000Z");
  EXPECT_TRUE(in.Registered);
  EXPECT_EQ(in.GetDisplayName(), "Ann");
  EXPECT_EQ(in.GetEmail(), "ann@example.com");
  // The row stores the plain integer 2, which the status turns into the enum value SHE, while
  // SignedInPronouns below hands the integer out unchanged.
  EXPECT_EQ(in.GetPronouns(), api::Pronouns::SHE);
  EXPECT_EQ(s->SignedInAccount(), "acc_1");
  EXPECT_EQ(s->SignedInPronouns(), (std::pair<std::string, int64_t>{"ann", 2}));
  port::Login l = s->CurrentLogin();
  EXPECT_EQ(l.Token, "tok-1");
  // The epoch travels as text. No upload epoch has been written to this store yet, so it reads as
  // "0".
  EXPECT_EQ(l.Epoch, "0");
  EXPECT_FALSE(l.CutOff);
  // The answer without a refusal is the same login, field for field.
  std::optional<port::Login> in_force = s->LoginInForce();
  ASSERT_TRUE(in_force);
  // Only the fields listed in both ties are compared, so a field added to port::Login goes
  // unchecked until it is added to each side in the same position.
  EXPECT_EQ(std::tie(in_force->Server, in_force->Token, in_force->AccountID, in_force->Username,
                     in_force->Registered, in_force->CutOff, in_force->Epoch),
            std::tie(l.Server, l.Token, l.AccountID, l.Username, l.Registered, l.CutOff, l.Epoch));

  // Expired a moment ago: signed out, and the row's server wins over the setting.
  clock_.Set(row.ExpiresAt);
  // The clock stands exactly at ExpiresAt, which pins the bound: a login is in force strictly
  // before that instant and no longer at it. The row itself is still in the store.
  api::AccountStatus expired = *s->GetStatus().Status;
  EXPECT_FALSE(expired.SignedIn);
  EXPECT_EQ(expired.GetServer(), row.Server);
  EXPECT_FALSE(expired.IsSetAccountID());
  EXPECT_EQ(testing::MessageOf([&] { s->CurrentLogin(); }),
            "this host is signed out; run quav auth login");
  EXPECT_EQ(s->SignedInAccount(), "");
  EXPECT_FALSE(s->LoginInForce());

  // Rejected: the server's words as the sign-in error, no account id.
  clock_.Set(kStart);
  // With the clock back at the start the row is unexpired again, so the rejection alone accounts
  // for the signed-out answers below.
  row.Rejected = "token revoked";
  ServiceTestPeer::Put(*s, row);
  api::AccountStatus rejected = *s->GetStatus().Status;
  EXPECT_FALSE(rejected.SignedIn);
  EXPECT_EQ(rejected.GetSignInError(), "token revoked");
  EXPECT_EQ(rejected.GetUsername(), "ann");
  EXPECT_FALSE(rejected.IsSetAccountID());
  EXPECT_EQ(s->SignedInAccount(), "");
  EXPECT_FALSE(s->LoginInForce());
  // A rejected login gets its own wording with the server's text in brackets, unlike the expired
  // one above, which reads as plainly signed out.
  EXPECT_EQ(testing::MessageOf([&] { s->CurrentLogin(); }),
            "the server no longer accepts this host's sign-in (token revoked); sign in again: quav "
            "auth login");
}

TEST_F(LinkCoreTest, TheOwnersPortNamesTheOwnerAndAFailedListingLeavesTheListEmpty) {
  FixedOwners owners;
  Options o;
  o.Owners = &owners;
  auto s = Make(o);
  api::AccountStatus st = *s->GetStatus().Status;
  EXPECT_EQ(st.Owner, "a-0123456789abcdef");
  ASSERT_EQ(st.GetOtherOwners().size(), 1u);
  EXPECT_EQ(st.GetOtherOwners()[0]->UnsentMessages, 3);
  owners.fail_ = true;
  st = *s->GetStatus().Status;
  // The failed listing must not fail the whole status, and the list must be set but empty rather
  // than absent.
  EXPECT_TRUE(st.OtherOwners.has_value());
  EXPECT_TRUE(st.GetOtherOwners().empty());
}

TEST_F(LinkCoreTest, AReceiptReplaysTheSameRequestAndRefusesAnother) {
  auto s = Make();
  int runs = 0;
  // Counts executions, so that a replay can be told from a second run that happens to give the
  // same answer.
  auto change = [&](store::Tx&) { ++runs; };
  auto [first, replayed1] = ServiceTestPeer::Write(*s, "cmd-1", R"({"a":1})", change, R"({"n":1})");
  EXPECT_FALSE(replayed1);
  // Same id and payload, but the answer offered is now {"n":2}. The stored {"n":1} must come back
  // and the change must not run.
  auto [again, replayed2] = ServiceTestPeer::Write(*s, "cmd-1", R"({"a":1})", change, R"({"n":2})");
  EXPECT_TRUE(replayed2);
  EXPECT_EQ(again, first);
  EXPECT_EQ(runs, 1);
  // The id is tied to its payload: cmd-1 was recorded with {"a":1}, so {"a":2} under it is refused
  // instead of being answered from the receipt.
  EXPECT_EQ(ReasonOf([&] { ServiceTestPeer::Write(*s, "cmd-1", R"({"a":2})", change); }),
            "common.command_id_was_already_used");
}

TEST_F(LinkCoreTest, RejectionsHeldDuringAWriteAreAppliedOnceAfterItAgainstTheRowItLeft) {
  auto s = Make();
  ServiceTestPeer::Put(*s, Row("tok-1"));
  auto changed = s->LoginChanged();
  ServiceTestPeer::Write(*s, "cmd-1", "{}", [&](store::Tx&) {
    // Two rejections of one token while the write is open. They collapse into one, and the first
    // message is the one that reaches the row.
    server_.Reject("tok-1", "first words");
    server_.Reject("tok-1", "second words");
    EXPECT_TRUE(ServiceTestPeer::Get(*s)->Rejected.empty()) << "nothing applied while it runs";
    EXPECT_FALSE(changed->Notified());
  });
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "first words");
  EXPECT_TRUE(changed->Notified());

  // A write that replaces the token: the old token's rejection no longer matches.
  ServiceTestPeer::Put(*s, Row("old"));
  ServiceTestPeer::Write(*s, "cmd-2", "{}", [&](store::Tx& tx) {
    // The rejection comes while "old" is still the stored token, and the same transaction then
    // stores "new". Matching happens after the write against "new", so the fresh login stays
    // accepted.
    server_.Reject("old", "gone");
    ServiceTestPeer::PutIn(tx, Row("new"));
  });
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Token, "new");
  EXPECT_TRUE(ServiceTestPeer::Get(*s)->Rejected.empty());

  // Held rejections are handled when the write fails, too.
  EXPECT_NE(ReasonOf([&] {
              // The held rejection lives in memory, not in the transaction, so the rollback does
              // not lose it. The row still carries "new", hence the match, and the change's own
              // error is expected to reach the caller.
              ServiceTestPeer::Write(*s, "cmd-3", "{}", [&](store::Tx&) {
                server_.Reject("new", "refused");
                throw base::Error("the change failed");
              });
            }),
            "<none>");
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "refused");
}

TEST_F(LinkCoreTest, ARejectionOfAnotherOrAnAlreadyRejectedTokenChangesNothing) {
  auto s = Make();
  ServiceTestPeer::Put(*s, Row("tok-1"));
  auto before = s->LoginChanged();
  // No write is running, so the rejection is handled at once; the token differs from the stored
  // one, so neither the row nor the login mark moves.
  server_.Reject("tok-0", "older token");
  EXPECT_FALSE(before->Notified());
  EXPECT_TRUE(ServiceTestPeer::Get(*s)->Rejected.empty());

  server_.Reject("tok-1", "revoked");
  EXPECT_TRUE(before->Notified());
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "revoked");
  // A fired signal stays fired, so a fresh one is needed to see whether the next rejection moves
  // the mark.
  auto after = s->LoginChanged();
  // The row is already rejected, so the later message must not replace "revoked" or wake those
  // waiting on login changes.
  server_.Reject("tok-1", "again");
  EXPECT_FALSE(after->Notified());
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "revoked");

  // RevokedHere on a rejected row moves nothing either; on a missing row it does nothing.
  s->RevokedHere();
  EXPECT_FALSE(after->Notified());
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "revoked");
  st_->Commit([](store::Tx& tx) { tx.Exec("DELETE FROM link_login"); });
  s->RevokedHere();
  // Marking a revoke must not bring a login row into being.
  EXPECT_FALSE(ServiceTestPeer::Get(*s).has_value());

  ServiceTestPeer::Put(*s, Row("tok-2"));
  s->RevokedHere();
  EXPECT_TRUE(after->Notified());
  // A revoke writes its own fixed text and also clears Registered, which is set in the row that
  // Row() gives.
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Rejected, "this device was revoked");
  EXPECT_FALSE(ServiceTestPeer::Get(*s)->Registered);
}

TEST_F(LinkCoreTest, TheUploadEpochCountsFromZeroAndReadsANonNumberAsZero) {
  auto s = Make();
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 0);
  ServiceTestPeer::ForgetUploads(*s);
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 1);
  st_->Commit([](store::Tx& tx) {
    // Text with digits after a letter counts as no number at all: "x7" reads as 0, not 7.
    tx.Exec("UPDATE link_fact SET value = 'x7' WHERE key = 'upload_epoch'");
  });
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 0);
  // The step up starts from the value as read, so the unreadable text is replaced by 0 + 1 = 1.
  ServiceTestPeer::ForgetUploads(*s);
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 1);
  ServiceTestPeer::Put(*s, Row());
  // CurrentLogin refuses without a login in force, so a row is stored first; the epoch is kept
  // apart from that row and comes back as text.
  EXPECT_EQ(s->CurrentLogin().Epoch, "1");
}

TEST(LinkMarks, AReaderThatTookTheSignalBeforeAMoveIsWoken) {
  Marks m;
  auto taken = m.changed();
  EXPECT_EQ(m.changed(), taken) << "no move, the same signal";
  m.move();
  // The signal was taken before the move, so the wait finds it already fired and returns true.
  EXPECT_TRUE(taken->Wait(base::Context()));
  EXPECT_FALSE(m.changed()->Notified());
}

TEST(LinkWake, AGiveWhilePendingIsAbsorbed) {
  Wake w;
  EXPECT_FALSE(w.Take());
  w.Give();
  w.Give();
  // Looking at the pending signal does not use it up, so the Take that follows still succeeds.
  EXPECT_TRUE(w.Pending()->Notified());
  EXPECT_TRUE(w.Take());
  // Two gives leave a single wake-up: the first Take clears it and nothing is left for a second.
  EXPECT_FALSE(w.Take());
  // Take put an unfired signal in place, so a waiter has to ask Pending again after each Take
  // instead of keeping the old pointer.
  EXPECT_FALSE(w.Pending()->Notified());
}

}  // namespace
}  // namespace quav::link::service
