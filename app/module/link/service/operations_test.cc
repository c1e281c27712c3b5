// The writes that follow a sign-in, against the scripted account server through the real client:
// device revoke and its certification, profile edits, sign-out, the hand-over of the work done
// signed out, and other owners' data.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/testing/host.h"
#include "app/port/testing/project.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::link::service {
namespace {

using server::testing::Reply;
using testing::MessageOf;
using testing::ReasonOf;

using testing::CommandMeta;
using testing::SignInReq;

// Equal arguments build equal requests, which is how the tests repeat a command; the same id with
// another device makes a conflicting one.
api::RevokeAccountDeviceRequest RevokeReq(std::string command_id, std::string device) {
  api::RevokeAccountDeviceRequest r;
  r.WriteMeta = CommandMeta(std::move(command_id));
  r.ID = std::move(device);
  return r;
}

// Each test makes its own service, since the options differ from test to test, while the fixture's
// server, store and fake clock stay within reach for checks.
class OperationsTest : public testing::AccountFixture {
 protected:
  // Signs in and registers a second device of the account.
  std::unique_ptr<Service> SignedIn(Options o = {}) {
    auto s = Make(std::move(o));
    s->SignIn(base::Context(), SignInReq("in-1"));
    api::RegisterDeviceRequest other;
    other.ID = "dev_other";
    other.Name = "laptop";
    // Registered through the client directly, with the service's token, so the server knows
    // dev_other without the service having run a command for it.
    client_.RegisterDevice(base::Context(), server_.Url(), s->CurrentLogin().Token, other);
    return s;
  }
};

TEST_F(OperationsTest, ARevokeCompletesOnlyOnACertifiedAnswerAndIsNeverSentTwice) {
  auto s = SignedIn();
  const base::Context ctx;
  api::RevokeAccountDeviceResult done = s->RevokeDevice(ctx, RevokeReq("rv-1", "dev_other"));
  EXPECT_EQ(done.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(done.Device->ID, "dev_other");
  EXPECT_TRUE(accounts_.Revoked("dev_other"));
  // Same id and same device: the stored receipt answers, and the request count below stays at 1.
  EXPECT_EQ(s->RevokeDevice(ctx, RevokeReq("rv-1", "dev_other")).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(server_.RequestsOf("devices.RevokeDevice").size(), 1u);
  // The same id for another device is a conflict, refused before anything is sent; the count of 2
  // further down would be 3 otherwise.
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-1", "dev_x")); }),
            "common.command_id_was_already_used");
  EXPECT_TRUE(s->CurrentLogin().Registered) << "another device's revoke leaves this login";

  // A stored completion whose policy reads otherwise does not replay.
  st_->Commit([](store::Tx& tx) {
    // The spaces go inside the JSON quotes, so the stored receipt still parses and only the
    // policy's text differs. The match has to be exact, with no trimming.
    tx.Exec(
        "UPDATE receipt SET result = replace(result, '\"login-proof-drain-v1\"', "
        "'\" login-proof-drain-v1 \"') WHERE command_id = 'rv-1'");
  });
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-1", "dev_other")); }),
            "link.stored_revoke_receipt_does_not");

  // An older server's answer does not certify: refused, and the command is uncertain for good.
  accounts_.SetCertifyRevokes(false);
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-2", "dev_other")); }),
            "link.server_revoke_response_does_not");
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-2", "dev_other")); }),
            "common.original_operation_may_have_applied");
  // One request each for rv-1 and rv-2. The replay, the conflict, the altered receipt and the
  // uncertain repeat sent none.
  EXPECT_EQ(server_.RequestsOf("devices.RevokeDevice").size(), 2u);

  // A server that does not answer: unavailable, and then uncertain too.
  server_.Answer("devices", "RevokeDevice", Reply::Bare(503));
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-3", "dev_other")); }),
            "link.server_busy");
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-3", "dev_other")); }),
            "common.original_operation_may_have_applied");
  // The third is rv-3's first attempt; its repeat was refused here, without asking the server.
  EXPECT_EQ(server_.RequestsOf("devices.RevokeDevice").size(), 3u);

  // A server that answers too late: the call's time-out, then uncertain as well. The clock
  // moves once the request is held on the server. The answer is held on the server's thread,
  // which runs on after the client gave up and may outlive this body: the handler shares what
  // it waits on rather than pointing into this frame.
  struct Held {
    base::Signal arrived;
    base::Signal release;
  };
  auto held = std::make_shared<Held>();
  server_.On("devices", "RevokeDevice", [held](const server::testing::Request&) {
    held->arrived.Notify();
    // The bound lets the server's thread go even if the test body leaves before it notifies.
    held->release.Wait(base::Context().WithTimeout(30 * base::kSecond));
    return Reply::Bare(503);
  });
  // Runs beside the revoke, because that call blocks this thread until the fake clock reaches its
  // time-out.
  std::thread late([&] {
    EXPECT_TRUE(held->arrived.Wait(base::Context().WithTimeout(base::kMinute)));
    // Moving the clock before the call waits on it would set the deadline 30 s after the new time,
    // and nothing would then reach it. So the thread first waits for a deadline of exactly now
    // plus 30 s.
    clock_.AwaitDeadline(clock_.Steady() + 30 * base::kSecond);
    clock_.Advance(30 * base::kSecond);
  });
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-5", "dev_other")); }),
            "link.server_unreachable");
  late.join();
  // Released only after the time-out was seen, so the held 503 cannot arrive first and turn the
  // reason into link.server_busy.
  held->release.Notify();
  EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-5", "dev_other")); }),
            "common.original_operation_may_have_applied");

  // Malformed targets are refused before anything is kept.
  for (const std::string& bad : {std::string(129, 'a'), std::string("a b")}) {
    // 129 characters is one over the limit, and "a b" holds a space. Both use rv-4: had the first
    // refusal kept the id, the second target would be reported as a reused command instead.
    EXPECT_EQ(ReasonOf([&] { s->RevokeDevice(ctx, RevokeReq("rv-4", bad)); }),
              "common.must_1_128_characters_letters");
  }
}

TEST_F(OperationsTest, RevokingThisDeviceEndsTheLoginHere) {
  auto s = SignedIn();
  // Taken before the revoke, because a signal taken afterwards would stand for the next change and
  // not for this one.
  auto changed = s->LoginChanged();
  s->RevokeDevice(base::Context(), RevokeReq("rv-me", st_->DeviceID()));
  EXPECT_TRUE(changed->Notified());
  api::AccountStatus st = *s->GetStatus().Status;
  EXPECT_FALSE(st.SignedIn);
  // The status keeps the reason for the lost login, while CurrentLogin refuses outright, so
  // callers cannot go on with the dead token.
  EXPECT_EQ(st.GetSignInError(), "this device was revoked");
  EXPECT_EQ(ReasonOf([&] { s->CurrentLogin(); }), "link.server_no_longer_accepts_host");
}

TEST_F(OperationsTest, AProfileEditMirrorsTheServersAnswer) {
  auto s = SignedIn();
  api::UpdateProfileRequest p;
  p.WriteMeta = CommandMeta("pf-1");
  p.DisplayName = "Annie";
  // Set but empty, which asks for the address to be removed. The stored row then holds an empty
  // string, and the status leaves the field unset.
  p.Email = "";
  p.Pronouns = api::Pronouns::THEY;
  api::UpdateProfileResult got = s->UpdateProfile(base::Context(), p);
  EXPECT_EQ(got.Status->GetDisplayName(), "Annie");
  EXPECT_FALSE(got.Status->IsSetEmail()) << "an answer without email stores none";
  EXPECT_EQ(got.Status->GetPronouns(), api::Pronouns::THEY);
  EXPECT_EQ(ServiceTestPeer::Get(*s)->Email, "");
  // The caller's command id has to travel in the body, so that the server and the local receipt
  // know the edit by the same id.
  EXPECT_NE(server_.RequestsOf("identity.UpdateMe")[0].body.find(R"("command_id":"pf-1")"),
            std::string::npos);
  EXPECT_EQ(s->UpdateProfile(base::Context(), p).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(server_.RequestsOf("identity.UpdateMe").size(), 1u);
}

TEST_F(OperationsTest, SignOutEndsTheTokenAndAdvancesTheEpochOnlyWithALogin) {
  auto s = Make();
  api::SignOutRequest out;
  out.WriteMeta = CommandMeta("out-0");
  // Signing out with no login succeeds, but has no token to end on the server and leaves the epoch
  // at 0.
  api::SignOutResult none = s->SignOut(base::Context(), out);
  EXPECT_FALSE(none.Status->SignedIn);
  EXPECT_EQ(none.Status->GetServer(), server_.Url());
  EXPECT_TRUE(server_.RequestsOf("identity.EndLoginSession").empty());
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 0);

  s->SignIn(base::Context(), SignInReq("in-1"));
  const std::string token = s->CurrentLogin().Token;
  // A fresh id makes this a command of its own; out-0 again would be a repeat of the sign-out
  // above.
  out.WriteMeta = CommandMeta("out-1");
  s->SignOut(base::Context(), out);
  EXPECT_TRUE(accounts_.Ended(token));
  EXPECT_FALSE(ServiceTestPeer::Get(*s).has_value());
  // From 0, the sign-in and the sign-out together bring it to 2; the sign-out without a login
  // added nothing.
  EXPECT_EQ(ServiceTestPeer::Epoch(*s), 2);
  EXPECT_EQ(s->SignOut(base::Context(), out).Receipt->Outcome, api::WriteOutcome::REPLAYED);
}

TEST_F(OperationsTest, SignOutOnAnAccountsStoreSwitchesToLocalUnlessSessionsRun) {
  port::testing::FakeOwnerSwitcher owners;
  // The store in use belongs to an account, and the local store is known under a device id of its
  // own, which the status must show after the switch.
  owners.current = "a-0123456789abcdef";
  owners.known["local"] = "dev_local";
  workboard::Board board;
  workboard::Session busy;
  busy.ID = "s1";
  busy.Title = "Build";
  busy.Status = api::SessionStatus::WORKING;
  board.PublishSessions({busy});
  Options o;
  o.Owners = &owners;
  o.Board = &board;
  // No sign-in comes first, so the switch follows from the owner in force and not from a login.
  auto s = Make(o);
  api::SignOutRequest out;
  out.WriteMeta = CommandMeta("out-1");
  EXPECT_EQ(MessageOf([&] { s->SignOut(base::Context(), out); }),
            "1 sessions working, starting or waiting on you stop as quav switches (Build); "
            "confirm to go on");
  EXPECT_TRUE(owners.switched.empty());
  // The same id goes through once the switch is confirmed: the refused attempt neither used it up
  // nor switched anything.
  out.SwitchOwner = true;
  api::SignOutResult done = s->SignOut(base::Context(), out);
  EXPECT_EQ(owners.switched, (std::vector<std::string>{"local"}));
  EXPECT_EQ(done.Status->Owner, "local");
  EXPECT_EQ(done.Status->DeviceID, "dev_local");
}

TEST_F(OperationsTest,
       TheStatusShowsUploadsOnlyWhileSignedInAndAReconnectWithoutTheLinkAnswersAtOnce) {
  workboard::Board board;
  // The board holds an upload time and an error from the start, so their absence from the first
  // status comes from being signed out, not from missing data.
  board.PublishUpload(testing::kStart, "upload refused");
  Options o;
  o.Board = &board;
  o.Upload = true;
  auto s = Make(o);
  api::AccountStatus out = *s->GetStatus().Status;
  EXPECT_FALSE(out.IsSetUploadedAt());
  EXPECT_FALSE(out.IsSetUploadError());
  EXPECT_FALSE(out.SwitchCost) << "owners that cannot switch show no cost";
  // Refused before any request is made, as the empty request list shows.
  EXPECT_EQ(ReasonOf([&] { s->ReconnectDevice(base::Context(), {}); }),
            "link.host_signed_out_run_quav");
  EXPECT_TRUE(server_.RequestsOf("devices.ReconnectDevice").empty());

  s->SignIn(base::Context(), SignInReq("in-1"));
  api::AccountStatus in = *s->GetStatus().Status;
  EXPECT_EQ(in.GetUploadedAt(), "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(in.GetUploadError(), "upload refused");
  // No device link on this host: the answer does not wait for one.
  api::ReconnectDeviceResult back = s->ReconnectDevice(base::Context(), {});
  EXPECT_EQ(back.Status->GetLink(), api::LinkState::OFF);
  EXPECT_EQ(server_.RequestsOf("devices.ReconnectDevice").size(), 1u);
}

TEST_F(OperationsTest, AdoptWritesTheWaitingSignInAndEndsOnlyAnotherToken) {
  auto s = Make();
  s->SignIn(base::Context(), SignInReq("in-1"));
  const std::string old = s->CurrentLogin().Token;
  // A waiting sign-in with the token already in force. Ending the "old" token here would end the
  // very login being adopted, so no request may go out.
  owners::Pending same;
  same.Server = server_.Url();
  same.Username = "ann";
  same.AccountID = "acc_1";
  same.Token = old;
  same.ExpiresAt = base::UnixMilli(testing::kStart + base::kHour);
  s->Adopt(same);
  EXPECT_TRUE(server_.RequestsOf("identity.EndLoginSession").empty());

  // Differs in token and display name only, so the login is replaced and the former token has to
  // be ended on the server.
  owners::Pending other = same;
  other.Token = "tok_other";
  other.DisplayName = "Annie";
  auto changed = s->LoginChanged();
  s->Adopt(other);
  EXPECT_TRUE(changed->Notified());
  EXPECT_EQ(s->CurrentLogin().Token, "tok_other");
  EXPECT_EQ(s->GetStatus().Status->GetDisplayName(), "Annie");
  // Waits up to 30 s, so the test does not depend on the old token being ended by the time Adopt
  // returns.
  EXPECT_TRUE(accounts_.AwaitEnded(base::Context().WithTimeout(30 * base::kSecond), old));
}

TEST(LinkHandover, BatchesByCountAndBytes) {
  // Gives the number of projects in each batch, in sending order.
  auto sizes = [](const api::ImportPersonalWorkRequest& w) {
    std::vector<size_t> out;
    for (const auto& b : handoverBatches(w)) out.push_back(b.GetProjects().size());
    return out;
  };
  // The count limit is 200: 450 small projects fill two batches and leave 50 for a third.
  EXPECT_EQ(sizes(testing::Projects(450, 100)), (std::vector<size_t>{200, 200, 50}));
  // Two projects of 300 KiB would make 600 KiB, already past the byte limit, so each travels
  // alone.
  EXPECT_EQ(sizes(testing::Projects(3, 300 * 1024)), (std::vector<size_t>{1, 1, 1}));
  // One project over the byte limit still gets a batch of its own; it is neither dropped nor
  // split.
  EXPECT_EQ(sizes(testing::Projects(1, 700 * 1024)), (std::vector<size_t>{1}));
  // Nothing to hand over gives no batch at all, not one empty batch.
  EXPECT_TRUE(handoverBatches(api::ImportPersonalWorkRequest{}).empty());
  // Every batch writes its three lists; skills only when it has some.
  const std::string json = api::ToJSON(handoverBatches(testing::Projects(1, 1))[0]);
  EXPECT_NE(json.find(R"("subjects":[])"), std::string::npos) << json;
  EXPECT_EQ(json.find("skills"), std::string::npos) << json;
}

TEST_F(OperationsTest, ASignInThatClaimsTheLocalStoreHandsItsWorkOver) {
  port::testing::FakeOwnerSwitcher owners;
  port::testing::FakePersonalHandover work;
  // 450 projects make three batches, as in the batching test, which gives three command ids to
  // check.
  work.work = testing::Projects(450, 100);
  auto meta = std::make_shared<api::SessionMeta>();
  meta->Session = "ses_1";
  work.work.Sessions = std::vector<std::shared_ptr<api::SessionMeta>>{meta};
  accounts_.HoldMetasAfter(1);
  Options o;
  o.Owners = &owners;
  o.Personal = &work;
  // A fifteenth of 10 ms is about 0.67 ms, so the 1 ms floor decides the first pause, and that is
  // what the thread below advances by.
  o.HandoverSettle = 10 * base::kMillisecond;
  auto s = Make(o);
  // Started before the sign-in, which hands the work over itself and would otherwise block on the
  // fake clock with nobody to move it.
  std::thread settle([&] {
    // The wait for the server to place the session runs on the fake clock: its first pause is a
    // fifteenth of the settle time, at least 1 ms.
    clock_.AwaitDeadline(clock_.Steady() + base::kMillisecond);
    clock_.Advance(base::kMillisecond);
  });
  api::SignInRequest in = SignInReq("in-1");
  in.LocalWork = "move";
  s->SignIn(base::Context(), in);
  settle.join();
  std::vector<api::ImportPersonalWorkRequest> got = accounts_.Imports();
  ASSERT_EQ(got.size(), 3u);
  // The stored id is the base of every batch's command id, with the batch number, counted from 1,
  // appended.
  const std::string id = ServiceTestPeer::Fact(*s, "personal_handover");
  EXPECT_EQ(got[0].WriteMeta->CommandID, id + "-1");
  EXPECT_EQ(got[2].WriteMeta->CommandID, id + "-3");
  // The one session travels with the last batch, beside the remaining 50 projects.
  EXPECT_EQ(got[2].GetSessions().size(), 1u);
  EXPECT_NE(ServiceTestPeer::Fact(*s, "personal_handed"), "<none>");
}

TEST_F(OperationsTest, ACommandIdTheServerHoldsForOtherWorkIsReplaced) {
  port::testing::FakeOwnerSwitcher owners;
  port::testing::FakePersonalHandover work;
  work.work = testing::Projects(1, 10);
  Options o;
  o.Owners = &owners;
  o.Personal = &work;
  auto s = Make(o);
  // The refusal names the command id itself, so the id is at fault and not the work.
  accounts_.RefuseImports("COMMAND_REUSED", "write_meta.command_id", "used for another import");
  api::SignInRequest in = SignInReq("in-1");
  in.LocalWork = "move";
  s->SignIn(base::Context(), in);
  std::vector<server::testing::Request> sent = server_.RequestsOf("project.ImportPersonalWork");
  ASSERT_EQ(sent.size(), 1u);
  // Read from the body that was really sent, since the stored id has been replaced by now.
  const std::string used =
      api::FromJSON<api::ImportPersonalWorkRequest>(sent[0].body).WriteMeta->CommandID;
  const std::string now = ServiceTestPeer::Fact(*s, "personal_handover");
  // The stored id lacks the batch number, so "-1" is added to compare it with the first batch's
  // id.
  EXPECT_NE(now + "-1", used) << "the next attempt sends under a fresh id";
  EXPECT_EQ(now.rfind("ho_", 0), 0u);
  // The prefix "ho_" and 32 more characters.
  EXPECT_EQ(now.size(), 35u);
  EXPECT_EQ(s->GetStatus().Status->GetHandoverError(), "") << "not a refusal: tried again later";
}

TEST_F(OperationsTest, ARefusedHandOverIsShownAndUnreachableOnesRetryWithGrowingPauses) {
  port::testing::FakeOwnerSwitcher owners;
  port::testing::FakePersonalHandover work;
  work.work = testing::Projects(1, 10);
  Options o;
  o.Owners = &owners;
  o.Personal = &work;
  auto s = Make(o);
  // The sign-in's own attempt is refused: the sign-in stands and the status says why.
  accounts_.RefuseImports("FAILED_PRECONDITION", "projects", "no room");
  api::SignInRequest in = SignInReq("in-1");
  in.LocalWork = "move";
  EXPECT_TRUE(s->SignIn(base::Context(), in).Status->SignedIn);
  EXPECT_EQ(s->GetStatus().Status->GetHandoverError(), "FAILED_PRECONDITION projects: no room");

  // Unreachable: tried at once, then after 5 s, doubling to 600 s.
  server_.Answer("project", "ImportPersonalWork", Reply::Bare(503));
  base::CancelScope scope{base::Context()};
  std::thread loop([&] { s->RunHandover(scope.context()); });
  // The attempt made at once needs no clock step. Doubling from 5 gives 320 at the seventh pause;
  // the next would be 640 and is cut to 600, and the second 600 shows that it stays there.
  for (int64_t pause : {5, 10, 20, 40, 80, 160, 320, 600, 600}) {
    // Passes only when the loop waits for exactly this pause; the advance then lets the next
    // attempt run.
    clock_.AwaitDeadline(clock_.Steady() + pause * base::kSecond);
    clock_.Advance(pause * base::kSecond);
  }
  // The loop is waiting on a fake clock that no one moves any more, so joining without the cancel
  // would hang.
  scope.Cancel();
  loop.join();
  // No attempt got through, so the work must stay marked as owed.
  EXPECT_EQ(ServiceTestPeer::Fact(*s, "personal_handed"), "<none>");
  // Being unreachable does not overwrite the status: the text is still that of the refusal during
  // the sign-in.
  EXPECT_EQ(s->GetStatus().Status->GetHandoverError(), "FAILED_PRECONDITION projects: no room");
}

}  // namespace
}  // namespace quav::link::service
