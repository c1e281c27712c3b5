// Sign-in against the scripted account server through the real client: the server's address,
// the checks of a request, the second factor and its pending sign-ins, replays, the owner
// decision (claim, switch, and the switch that fails) and the account a second factor decides it
// for, and the tokens a failure ends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/internal/owners/owners.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/server_testing.h"
#include "app/port/testing/host.h"
#include "app/port/testing/project.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"

namespace quav::link::service {
namespace {

using testing::CodeOf;
using testing::kStart;
using testing::MessageOf;
using testing::ReasonOf;

using port::testing::FakeOwnerSwitcher;

// Unedited, this request signs in acc_1 in a single step. Each test passes its own command id,
// because an id that already has a receipt is answered from that receipt and not by a new sign-in.
api::SignInRequest Req(std::string command_id) { return testing::SignInReq(std::move(command_id)); }

// Req signs in with a password alone. bob has a factor code, so his password brings back a
// challenge and his sign-in takes a second request.
class SignInTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    accounts_.Add({.id = "acc_2",
                   .email = "bob@example.com",
                   .password = "pw",
                   .username = "bob",
                   .factor_code = "123456"});
  }
  // The host name is set here whatever the caller's options hold, so a registered device is named
  // "box" on any machine.
  std::unique_ptr<Service> Make(Options o = {}) {
    o.Hostname = [] { return std::string("box"); };
    return AccountFixture::Make(std::move(o));
  }
};

// A fixture takes its accounts down before the server, whose threads may still be answering a
// request a client gave up on: the accounts' answers stay with the server.
TEST(ScriptedAccounts, AnswerARequestTheServerTakesAfterTheyWent) {
  server::testing::AccountServer server;
  server::Client client;
  {
    // The accounts live only in this inner block while the server lives on outside it, so the
    // login below arrives after they are destroyed. An answer that still pointed into them would
    // read freed memory.
    server::testing::Accounts accounts(server);
    accounts.Add({.id = "acc_1", .email = "ann@example.com", .password = "pw", .username = "ann"});
  }
  api::CreateLoginSessionRequest req;
  req.Email = "ann@example.com";
  req.Password = "pw";
  EXPECT_EQ(client.Login(base::Context(), server.Url(), req)->GetToken(), "tok_1");
}

// A row's want is either the normalised address or a reason key, so one table covers both
// outcomes.
TEST(LinkServerURL, ChecksAndNormalisesAnAddress) {
  struct Case {
    const char* text;
    bool allow_http;
    const char* want;  // the address given back, or the reason key of the refusal
  };
  const Case cases[] = {
      {"http://localhost", false, "http://localhost"},
      {"http://localhost:8080/", false, "http://localhost:8080"},
      {"  http://127.0.0.1:9/ ", false, "http://127.0.0.1:9"},
      {"http://127.9.9.9", false, "http://127.9.9.9"},
      {"http://[::1]:8080/", false, "http://[::1]:8080"},
      {"https://quav.example.com/base/", false, "https://quav.example.com/base"},
      {"HTTPS://quav.example.com//", false, "https://quav.example.com"},
      {"http://192.168.1.5:8080", false, "link.plain_http_off_machine_password"},
      {"http://LOCALHOST", false, "link.plain_http_off_machine_password"},
      {"http://quav.example.com", false, "link.plain_http_off_machine_password"},
      {"http://192.168.1.5:8080/", true, "http://192.168.1.5:8080"},
      {"http://LOCALHOST", true, "http://LOCALHOST"},
      {"ftp://quav.example.com", false, "link.server_must_http_https_address"},
      {"https://u:p@quav.example.com", false, "link.server_must_http_https_address"},
      {"https://quav.example.com/?a=1", false, "link.server_must_http_https_address"},
      {"https://quav.example.com/#x", false, "link.server_must_http_https_address"},
      {"quav.example.com", false, "link.server_must_http_https_address"},
      {"https://", false, "link.server_must_http_https_address"},
      {"http://localhost/a b", false, "link.server_must_http_https_address"},
      {"http://localhost/a\xc2\xa0/", false, "link.server_must_http_https_address"},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string reason = ReasonOf([&] { got = ServerURL(c.text, c.allow_http); });
    EXPECT_EQ(reason == "<none>" ? got : reason, c.want) << c.text;
  }
  // The message names the host together with its port, and tells the user both ways out.
  EXPECT_EQ(MessageOf([] { ServerURL("http://192.168.1.5:8080", false); }),
            "192.168.1.5:8080 is plain http off this machine: the password and token would cross "
            "the network in the clear; use https, or set allow_http_server to accept it");
}

TEST_F(SignInTest, TheRequestsChecksComeBeforeAnythingIsSent) {
  auto s = Make();
  struct Case {
    const char* name;
    std::function<void(api::SignInRequest&)> edit;
    const char* reason;
  };
  // Each edit breaks one rule and fills in what earlier rules ask for, so the reason shows which
  // check fired. The reset code case sets a username, for example, or the missing name would be
  // reported first. A challenge stands in for the password, and with one present Create is
  // disregarded, which leaves the sign-up code with no account to make.
  const Case cases[] = {
      {"no email", [](auto& r) { r.Email = "  "; }, "link.email_password_required"},
      {"no password", [](auto& r) { r.Password = ""; }, "link.email_password_required"},
      {"a challenge without its code",
       [](auto& r) {
         r.Password = "";
         r.Challenge = "ch_1";
         r.FactorMethod = "totp";
       },
       "link.challenge_s_factor_method_factor"},
      {"making one without a name", [](auto& r) { r.Create = true; },
       "link.new_account_needs_username"},
      {"a reset code while making one",
       [](auto& r) {
         r.Create = true;
         r.Username = "ann";
         r.ResetCode = "111";
       },
       "link.reset_code_existing_account_not"},
      {"a sign-up code with a challenge counts as not making one",
       [](auto& r) {
         r.Create = true;
         r.Challenge = "ch_1";
         r.FactorMethod = "totp";
         r.FactorCode = "1";
         r.SignupCode = "s";
       },
       "link.sign_up_code_makes_new"},
      {"an email code without create", [](auto& r) { r.EmailCode = "e"; },
       "link.email_code_proves_new_account"},
      {"a server of only spaces falls back, and a bad one is refused",
       [](auto& r) { r.Server = "ftp://x"; }, "link.server_must_http_https_address"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps one edit from leaking into the next. The command id can
    // repeat because a refused request leaves no receipt to replay.
    api::SignInRequest r = Req("cmd-check");
    c.edit(r);
    EXPECT_EQ(ReasonOf([&] { s->SignIn(base::Context(), r); }), c.reason) << c.name;
  }
  // Seven characters is within the length limit, so it is the space and the exclamation mark that
  // are refused.
  EXPECT_EQ(ReasonOf([&] { s->SignIn(base::Context(), Req("bad id!")); }),
            "common.must_1_128_characters_letters");
  // Checked once at the end, this covers every refusal above: a password must not leave the
  // machine in a request that fails its own checks.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SignInTest, ASecondFactorSignInRegistersTheDeviceAndAReplayAnswersTheReceipt) {
  auto s = Make();
  api::SignInRequest first = Req("cmd-1");
  first.Email = "bob@example.com";
  // The first step ends in a challenge and no token, so the status stays signed out and the
  // command is not finished.
  api::SignInResult asked = s->SignIn(base::Context(), first);
  ASSERT_TRUE(asked.Challenge);
  EXPECT_FALSE(asked.Status->SignedIn);
  EXPECT_FALSE(asked.Receipt);
  // No receipt was written: the same command id asks the server again.
  s->SignIn(base::Context(), first);
  EXPECT_EQ(server_.RequestsOf("identity.CreateLoginSession").size(), 2u);
  // Each password request got a challenge of its own, and both wait side by side.
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 2u);

  api::SignInRequest second = Req("cmd-2");
  second.Email = "bob@example.com";
  second.Password = "";
  // The second step names its challenge and carries no password. It needs a new command id, since
  // it is a command of its own.
  second.Challenge = asked.Challenge->ID;
  second.FactorMethod = "totp";
  second.FactorCode = "000000";
  EXPECT_EQ(CodeOf([&] { s->SignIn(base::Context(), second); }), api::Code::UNAUTHENTICATED);
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 2u) << "a failed code leaves the sign-in waiting";

  // The id cmd-2 is used again after the wrong code. The failure wrote no receipt, so this attempt
  // reaches the server.
  second.FactorCode = "123456";
  api::SignInResult in = s->SignIn(base::Context(), second);
  ASSERT_TRUE(in.Status);
  EXPECT_TRUE(in.Status->SignedIn);
  EXPECT_EQ(in.Status->GetUsername(), "bob");
  EXPECT_EQ(in.GetRecoveryCodes(), (std::vector<std::string>{"rc-1", "rc-2"}));
  ASSERT_TRUE(in.Receipt);
  EXPECT_EQ(in.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // Only the challenge that was completed is removed. The one from the repeated first step still
  // waits, so 2 becomes 1.
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 1u);
  EXPECT_EQ(accounts_.Devices(), (std::map<std::string, std::string>{{st_->DeviceID(), "box"}}));
  port::Login l = s->CurrentLogin();
  EXPECT_EQ(l.Token, accounts_.Tokens().back());
  EXPECT_EQ(l.AccountID, "acc_2");
  EXPECT_EQ(l.Epoch, "1");

  // A replay is answered from the receipt, which does not bring back the recovery codes: the
  // caller sees them only in the first answer.
  api::SignInResult again = s->SignIn(base::Context(), second);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_FALSE(again.IsSetRecoveryCodes());
  // The two requests are the wrong code and the right one. The replay added none.
  EXPECT_EQ(server_.RequestsOf("identity.CompleteSignIn").size(), 2u);
}

TEST_F(SignInTest, SigningInAgainReplacesTheTokenAndEndsTheOldOne) {
  auto s = Make();
  s->SignIn(base::Context(), Req("a-1"));
  // The token is copied now because the next sign-in overwrites the stored login, and the test
  // needs the old value to ask the server about it.
  const std::string old = s->CurrentLogin().Token;
  // The signal has to be taken before the second sign-in, since it is this one that the change
  // notifies.
  auto changed = s->LoginChanged();
  s->SignIn(base::Context(), Req("a-2"));
  EXPECT_TRUE(changed->Notified());
  EXPECT_NE(s->CurrentLogin().Token, old);
  EXPECT_TRUE(accounts_.Ended(old));
  EXPECT_FALSE(accounts_.Ended(s->CurrentLogin().Token));
  // The epoch moves from 1 to 2 although the account is the same, so it tells two logins of one
  // account apart.
  EXPECT_EQ(s->CurrentLogin().Epoch, "2");
}

TEST(LinkPendingSignIns, TheThirtyThirdEvictsTheOneThatExpiresFirst) {
  base::TempDir tmp("link_pending");
  store::Options so = store::testing::TestOptions(tmp.path() + "/o");
  auto st = store::Open(so);
  // The entries are put straight into the service through its test peer, so no account server has
  // to answer.
  port::testing::NotServedServer server;
  Options o;
  o.Server = &server;
  auto s = Service::New(st.get(), o);
  // Expiries run a minute apart from p0 at 60 minutes to p31 at 91 minutes, which fills the 32
  // places exactly.
  for (int i = 0; i < 32; ++i) {
    ServiceTestPeer::PutPending(*s, "p" + std::to_string(i), kStart, "https://a",
                                kStart + base::kHour + i * base::kMinute);
  }
  // "late" expires at 120 minutes and takes the place of p0, the entry with the least time left.
  // The count stays at 32.
  ServiceTestPeer::PutPending(*s, "late", kStart, "https://a", kStart + 2 * base::kHour);
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 32u);
  EXPECT_FALSE(ServiceTestPeer::HasPending(*s, "p0", "https://a", kStart));
  EXPECT_TRUE(ServiceTestPeer::HasPending(*s, "p1", "https://a", kStart));
  EXPECT_FALSE(ServiceTestPeer::HasPending(*s, "p1", "https://b", kStart)) << "another server";
  // p1 expired at 61 minutes, so at three hours it no longer counts, even though no put has
  // cleared it out.
  EXPECT_FALSE(ServiceTestPeer::HasPending(*s, "p1", "https://a", kStart + 3 * base::kHour));
  // Expired ones go at the next put.
  ServiceTestPeer::PutPending(*s, "new", kStart + 90 * base::kMinute, "https://a",
                              kStart + 3 * base::kHour);
  // At 90 minutes p1 to p30 are dropped, p30 expiring at that very minute, so an expiry equal to
  // now counts as expired. p31 at 91 minutes, "late" at 120 and "new" at 180 remain.
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 3u);
  st->Close();
}

// The steps share one service and one store, so their order matters: the refusals come first, then
// the switch that leaves this store without a login, and last the claim that gives this store to
// the account.
TEST_F(SignInTest, TheOwnerDecisionClaimsSwitchesOrRefuses) {
  FakeOwnerSwitcher owners;
  port::testing::FakePersonalHandover personal;
  Options o;
  // The options hold plain pointers to the two fakes, which are declared before the service so
  // that they outlive it.
  o.Owners = &owners;
  o.Personal = &personal;
  auto s = Make(o);
  const std::string ann = owners::ID(server_.Url(), "acc_1");

  // Work done signed out and no choice: refused, the token just issued ended, nothing registered.
  personal.work = testing::Projects(2, 10);
  EXPECT_EQ(MessageOf([&] { s->SignIn(base::Context(), Req("o-1")); }),
            "2 projects, 0 subjects and 0 sessions, 0 skills were made signed out: move them to "
            "this account (local_work move) or keep them signed out (local_work keep)");
  // The work is weighed only after the server has issued a token, so a refusal has to end that
  // token or it would stay valid with no login using it.
  EXPECT_TRUE(accounts_.Ended(accounts_.Tokens().back()));
  EXPECT_TRUE(server_.RequestsOf("devices.RegisterDevice").empty());
  api::SignInRequest odd = Req("o-2");
  // The capital letter is refused, while " keep " with spaces is taken below: the value is trimmed
  // but its case has to match.
  odd.LocalWork = "Move";
  EXPECT_EQ(ReasonOf([&] { s->SignIn(base::Context(), odd); }), "link.local_work_move_keep");

  // Keep: a store of the account's own, switched to; this store keeps no login.
  api::SignInRequest keep = Req("o-3");
  keep.LocalWork = " keep ";
  owners.fail_switch = true;
  EXPECT_NE(ReasonOf([&] { s->SignIn(base::Context(), keep); }), "<none>");
  // The failed switch took its receipt back: the same command signs in afresh and switches.
  owners.fail_switch = false;
  // Had the receipt outlived the failed switch, this call would answer REPLAYED and the account
  // would never get its store.
  api::SignInResult switched = s->SignIn(base::Context(), keep);
  EXPECT_EQ(switched.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(owners.switched, (std::vector<std::string>{ann}));
  // The login is handed over for the store being switched to, with the newest token and that
  // store's own device id, dev_fresh. That device is the one registered at the server.
  ASSERT_TRUE(owners.pending);
  EXPECT_EQ(owners.pending->Token, accounts_.Tokens().back());
  EXPECT_EQ(switched.Status->Owner, ann);
  EXPECT_EQ(switched.Status->DeviceID, "dev_fresh");
  EXPECT_EQ(accounts_.Devices().count("dev_fresh"), 1u);
  EXPECT_FALSE(ServiceTestPeer::Get(*s).has_value());
  // The receipt can still be replayed here although this store holds no login.
  EXPECT_EQ(s->SignIn(base::Context(), keep).Receipt->Outcome, api::WriteOutcome::REPLAYED);

  // Move: this store becomes the account's, and the work is owed to it.
  api::SignInRequest move = Req("o-4");
  move.LocalWork = "move";
  api::SignInResult claimed = s->SignIn(base::Context(), move);
  ASSERT_EQ(owners.claimed.size(), 1u);
  EXPECT_EQ(owners.claimed[0].Owner, ann);
  // A claim keeps this store's device id, where the switch above took that of the other store.
  EXPECT_EQ(owners.claimed[0].DeviceID, st_->DeviceID());
  EXPECT_EQ(claimed.Status->Owner, ann);
  EXPECT_TRUE(s->CurrentLogin().Registered);
}

// The owner is decided for the account the second factor signs in: a challenge that named no
// account, or another one, decides nothing for it.
TEST_F(SignInTest, TheSecondFactorDecidesTheOwnerOfTheAccountItSignsIn) {
  const std::string bob = owners::ID(server_.Url(), "acc_2");
  // Each fragment is spliced in after the challenge object and before the outer closing brace,
  // hence its leading comma. The first round has no account at all, the second names acc_9, which
  // is not the one that signs in.
  const char* named[] = {"", R"(,"account":{"id":"acc_9","username":"nine"})"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(named[i]);
    // A new switcher for each round keeps the claimed list at one entry.
    FakeOwnerSwitcher owners;
    Options o;
    o.Owners = &owners;
    auto s = Make(o);
    // These scripted replies fix exactly what each step says about the account, which the ordinary
    // accounts would not let the test vary.
    server_.Answer("identity", "CreateLoginSession",
                   server::testing::Reply::Json(
                       std::string(R"({"challenge":{"id":"ch_9","kind":"totp","methods":["totp"],)"
                                   R"("expires_at":"2099-01-01T00:00:00.000Z"})") +
                       named[i] + "}"));
    server_.Answer("identity", "CompleteSignIn",
                   server::testing::Reply::Json(
                       R"({"account":{"id":"acc_2","username":"bob"},"token":"tok-2",)"
                       R"("expires_at":"2099-01-01T00:00:00.000Z"})"));
    server_.Answer("devices", "RegisterDevice", server::testing::Reply::Json("{}"));
    // The store is shared by both rounds, so the ids carry the round number. Otherwise the second
    // round would be answered from the first one's receipt.
    api::SignInResult asked = s->SignIn(base::Context(), Req("f-" + std::to_string(i)));
    ASSERT_TRUE(asked.Challenge);
    api::SignInRequest second = Req("g-" + std::to_string(i));
    second.Password = "";
    second.Challenge = "ch_9";
    second.FactorMethod = "totp";
    second.FactorCode = "123456";
    api::SignInResult in = s->SignIn(base::Context(), second);
    ASSERT_EQ(owners.claimed.size(), 1u);
    // The owner comes from acc_2 in the CompleteSignIn reply. Taking it from the challenge would
    // give no owner in the first round and that of acc_9 in the second.
    EXPECT_EQ(owners.claimed[0].Owner, bob);
    EXPECT_EQ(owners.claimed[0].AccountID, "acc_2");
    EXPECT_EQ(in.Status->Owner, bob);
  }
}

}  // namespace
}  // namespace quav::link::service
