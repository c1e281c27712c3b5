// The roads of a sign-in beside the password: making an account, a forgotten password reset,
// an account being deleted and its restore; and the four code operations that only relay a
// request to the account server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/testing/host.h"
#include "app/port/testing/project.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::link::service {
namespace {

using testing::CodeOf;
using ::testing::HasSubstr;
using testing::MessageOf;
using testing::ReasonOf;

// The body of the last request of that operation.
template <class R>
R Sent(const server::testing::AccountServer& server, std::string_view op) {
  // RequestsOf gives the requests of one operation, and the last is the one the test has just
  // caused, even if earlier calls used the same operation.
  std::vector<server::testing::Request> got = server.RequestsOf(op);
  // EXPECT does not stop the function, so the empty case needs the default value below; back() on
  // an empty vector would be undefined.
  EXPECT_FALSE(got.empty()) << op;
  return got.empty() ? R{} : api::FromJSON<R>(got.back().body);
}

// Each test gets its own store, account server and fake clock from the fixture, so accounts and
// request counts do not carry over.
class SignInRoadsTest : public testing::AccountFixture {
 protected:
  // Hides the fixture's Make to fix the host name. The requests here name no device, so the
  // service falls back on it, and the result does not depend on the machine.
  std::unique_ptr<Service> Make(Options o = {}) {
    o.Hostname = [] { return std::string("box"); };
    return AccountFixture::Make(std::move(o));
  }
  // A request for that e-mail and password and no other road.
  static api::SignInRequest For(std::string command_id, std::string email, std::string password) {
    api::SignInRequest r = testing::SignInReq(std::move(command_id), std::move(email));
    r.Password = std::move(password);
    return r;
  }
  // The server refuses every password sign-in from now on, as a server that is going down.
  void RefuseLogins() {
    // Only the login operation is scripted to fail; sign-up and reset still work, which is what
    // splits the two steps apart.
    server_.Answer("identity", "CreateLoginSession",
                   server::testing::Reply::Refused(503, api::Code::UNAVAILABLE, "going down"));
  }
};

// Follows the password road with Create set: SignUp, then CreateLoginSession, then RegisterDevice.
// The padded fields show what the service trims before it sends them.
TEST_F(SignInRoadsTest, MakingAnAccountSignsUpThenSignsIn) {
  auto s = Make();
  api::SignInRequest r = For("new-1", "dee@example.com", "pw2");
  r.Create = true;
  r.DisplayName = "  Dee ";
  r.SignupCode = " invite ";
  r.EmailCode = " 4242 ";
  api::SignInResult in = s->SignIn(base::Context(), r);
  ASSERT_TRUE(in.Status);
  EXPECT_TRUE(in.Status->SignedIn);
  ASSERT_TRUE(in.Receipt);
  EXPECT_EQ(in.Receipt->Outcome, api::WriteOutcome::APPLIED);

  // Read from the request the server received, so it shows what went over the wire and not just
  // what the fake stored.
  auto up = Sent<api::SignUpRequest>(server_, "identity.SignUp");
  EXPECT_EQ(up.Email, "dee@example.com");
  EXPECT_EQ(up.DisplayName, "Dee");
  EXPECT_EQ(up.Password, "pw2");
  EXPECT_FALSE(up.Username.has_value()) << "a display name alone is enough";
  EXPECT_EQ(up.SignupCode.value_or(""), "invite");
  EXPECT_EQ(up.EmailCode.value_or(""), "4242");
  std::optional<server::testing::Accounts::Account> made = accounts_.Find("dee@example.com");
  ASSERT_TRUE(made);
  EXPECT_EQ(s->CurrentLogin().AccountID, made->id);
  // The options name no owner switcher, so the device registered is the store's own.
  EXPECT_EQ(accounts_.Devices().count(st_->DeviceID()), 1u);

  // The same e-mail again: the server's refusal, mapped, and nothing signed in anew.
  api::SignInRequest twice = For("new-2", "dee@example.com", "pw2");
  // A new command id, so no receipt answers; a user name alone also meets the rule that a new
  // account needs a name.
  twice.Create = true;
  twice.Username = "dee";
  EXPECT_EQ(CodeOf([&] { s->SignIn(base::Context(), twice); }), api::Code::ALREADY_EXISTS);
  // Still one login, the one of the first command: the refused SignUp throws before a second is
  // asked for.
  EXPECT_EQ(server_.RequestsOf("identity.CreateLoginSession").size(), 1u);
}

// The first step succeeds and the login after it fails, so the error has to tell the user which
// part is already done.
TEST_F(SignInRoadsTest, ASignInThatFailsAfterTheAccountIsMadeOrThePasswordResetSaysSo) {
  auto s = Make();
  accounts_.Add({.id = "acc_eve",
                 .email = "eve@example.com",
                 .password = "old",
                 .username = "eve",
                 .reset_code = "rs-9"});
  // Set before both halves, so neither the new account nor the reset one can be signed in.
  RefuseLogins();

  api::SignInRequest make = For("made-1", "fay@example.com", "pw");
  make.Create = true;
  make.Username = "fay";
  // The same request runs twice. The first try makes the account and fails at the login; it leaves
  // no receipt, so the second goes to the server again and already fails at SignUp.
  EXPECT_EQ(ReasonOf([&] { s->SignIn(base::Context(), make); }), "link.created_then_failed");
  EXPECT_EQ(CodeOf([&] { s->SignIn(base::Context(), make); }), api::Code::ALREADY_EXISTS)
      << "the account stays made: a second try finds it";
  EXPECT_TRUE(accounts_.Find("fay@example.com"));

  api::SignInRequest reset = For("reset-1", "eve@example.com", "new");
  reset.ResetCode = "rs-9";
  const std::string said = MessageOf([&] { s->SignIn(base::Context(), reset); });
  // The first part is the service's own sentence, and the second is the server's reason, carried
  // along inside it.
  EXPECT_THAT(said, HasSubstr("the password is changed, but signing in with it failed: "));
  EXPECT_THAT(said, HasSubstr("going down"));
  // The reset is not undone when the login fails, so the old password no longer holds.
  EXPECT_EQ(accounts_.Find("eve@example.com")->password, "new");
  EXPECT_FALSE(ServiceTestPeer::Get(*s).has_value()) << "no login was written";
}

// The account starts with the password old, so a login with new can work only if the reset went to
// the server first.
TEST_F(SignInRoadsTest, AResetCodeSetsThePasswordBeforeTheSignIn) {
  auto s = Make();
  accounts_.Add({.id = "acc_eve",
                 .email = "eve@example.com",
                 .password = "old",
                 .username = "eve",
                 .reset_code = "rs-9"});
  api::SignInRequest wrong = For("r-1", "eve@example.com", "new");
  wrong.ResetCode = "rs-0";
  // The refusal of the reset is mapped as it is, without the wording for a failed login, since no
  // login was tried.
  EXPECT_EQ(CodeOf([&] { s->SignIn(base::Context(), wrong); }), api::Code::INVALID_ARGUMENT);
  EXPECT_TRUE(server_.RequestsOf("identity.CreateLoginSession").empty())
      << "a refused reset signs nothing in";

  api::SignInRequest reset = For("r-2", "eve@example.com", "new");
  // The padding must be gone in the request the server gets, or the code would not match.
  reset.ResetCode = " rs-9 ";
  api::SignInResult in = s->SignIn(base::Context(), reset);
  EXPECT_TRUE(in.Status->SignedIn);
  EXPECT_EQ(in.Status->GetUsername(), "eve");
  auto sent = Sent<api::ResetPasswordRequest>(server_, "identity.ResetPassword");
  EXPECT_EQ(sent.Code, "rs-9");
  EXPECT_EQ(sent.NewPassword, "new");
  EXPECT_EQ(accounts_.Find("eve@example.com")->password, "new");
}

// Walks through three stages: the password is answered with a ticket, an unknown ticket is
// refused, and the right one signs in and leaves a receipt.
TEST_F(SignInRoadsTest, AnAccountBeingDeletedIsAnsweredSoAndRestoredByItsTicket) {
  auto s = Make();
  accounts_.Add({.id = "acc_gus",
                 .email = "gus@example.com",
                 .password = "pw",
                 .username = "gus",
                 .deleting = true});
  const api::SignInRequest first = For("d-1", "gus@example.com", "pw");
  api::SignInResult deleting = s->SignIn(base::Context(), first);
  ASSERT_TRUE(deleting.Deleting);
  EXPECT_FALSE(deleting.Deleting->Ticket.empty());
  // No login was saved before, so the status describes a host that is signed out.
  EXPECT_FALSE(deleting.Status->SignedIn);
  EXPECT_FALSE(deleting.Receipt);
  EXPECT_TRUE(server_.RequestsOf("devices.RegisterDevice").empty());
  // No receipt was kept: the same command asks the server again.
  s->SignIn(base::Context(), first);
  EXPECT_EQ(server_.RequestsOf("identity.CreateLoginSession").size(), 2u);

  // No password is given here; the restore ticket stands in for it in the check of the request.
  api::SignInRequest unknown = For("d-2", "gus@example.com", "");
  unknown.RestoreTicket = "rt_none";
  EXPECT_EQ(CodeOf([&] { s->SignIn(base::Context(), unknown); }), api::Code::NOT_FOUND);

  api::SignInRequest restore = For("d-3", "gus@example.com", "");
  restore.RestoreTicket = " " + deleting.Deleting->Ticket + " ";
  api::SignInResult in = s->SignIn(base::Context(), restore);
  EXPECT_TRUE(in.Status->SignedIn);
  EXPECT_EQ(in.Status->GetUsername(), "gus");
  ASSERT_TRUE(in.Receipt);
  EXPECT_EQ(in.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The restore itself issues the token, without a password login after it, and that token is the
  // one saved.
  EXPECT_EQ(s->CurrentLogin().Token, accounts_.Tokens().back());
  EXPECT_EQ(accounts_.Devices().count(st_->DeviceID()), 1u);
  // The same command and request again: the receipt answers before the server is asked, so the
  // ticket is not sent twice.
  EXPECT_EQ(s->SignIn(base::Context(), restore).Receipt->Outcome, api::WriteOutcome::REPLAYED);
}

// The second factor comes before the news of the deletion, so the first answer is a challenge and
// only the completed one carries the ticket.
TEST_F(SignInRoadsTest, ASecondFactorOfAnAccountBeingDeletedAnswersTheDeletionAndItsCodes) {
  auto s = Make();
  accounts_.Add({.id = "acc_hal",
                 .email = "hal@example.com",
                 .password = "pw",
                 .username = "hal",
                 .factor_code = "777",
                 .deleting = true});
  api::SignInResult asked = s->SignIn(base::Context(), For("f-1", "hal@example.com", "pw"));
  ASSERT_TRUE(asked.Challenge);
  api::SignInRequest code = For("f-2", "hal@example.com", "");
  code.Challenge = asked.Challenge->ID;
  code.FactorMethod = "totp";
  code.FactorCode = "777";
  api::SignInResult deleting = s->SignIn(base::Context(), code);
  ASSERT_TRUE(deleting.Deleting);
  // The recovery codes come with the completed factor and must reach the user even though no one
  // is signed in.
  EXPECT_EQ(deleting.GetRecoveryCodes(), (std::vector<std::string>{"rc-1", "rc-2"}));
  EXPECT_FALSE(deleting.Status->SignedIn);
  EXPECT_FALSE(deleting.Receipt);
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 0u) << "the spent challenge is dropped";
  // A deletion answer brings no token, so there is none to end either.
  EXPECT_TRUE(accounts_.Tokens().empty());
}

// The owner can be decided only after the restore, when the token already exists, so a refusal has
// to end that token.
TEST_F(SignInRoadsTest, ARestoreTheOwnerDecisionRefusesEndsItsNewToken) {
  port::testing::FakeOwnerSwitcher owners;
  port::testing::FakePersonalHandover personal;
  // One project made signed out is enough; the request says nothing about what should become of
  // it.
  personal.work = testing::Projects(1, 10);
  Options o;
  o.Owners = &owners;
  o.Personal = &personal;
  auto s = Make(o);
  accounts_.Add({.id = "acc_gus",
                 .email = "gus@example.com",
                 .password = "pw",
                 .username = "gus",
                 .deleting = true});
  // This answer needs no owner decision, so the work made signed out does not get in its way.
  api::SignInResult deleting = s->SignIn(base::Context(), For("d-1", "gus@example.com", "pw"));
  ASSERT_TRUE(deleting.Deleting);
  api::SignInRequest restore = For("d-2", "gus@example.com", "");
  restore.RestoreTicket = deleting.Deleting->Ticket;
  EXPECT_EQ(ReasonOf([&] { s->SignIn(base::Context(), restore); }),
            "link.were_made_signed_out_move");
  // Exactly one token was issued, by the restore, and it was ended before the device would have
  // been registered.
  ASSERT_EQ(accounts_.Tokens().size(), 1u);
  EXPECT_TRUE(accounts_.Ended(accounts_.Tokens()[0]));
  EXPECT_TRUE(server_.RequestsOf("devices.RegisterDevice").empty());
}

// Each block checks both directions: what the server received after trimming, and what of its
// answer came back to the caller.
TEST_F(SignInRoadsTest, TheCodeOperationsRelayTrimmedRequestsAndKeepNothing) {
  auto s = Make();
  {
    api::SendEmailCodeRequest r;
    r.Email = " dee@example.com ";
    r.Language = "de";
    r.SignupCode = "  ";
    api::SendEmailCodeResult got = s->SendEmailCode(base::Context(), r);
    EXPECT_EQ(got.ExpiresAt, "2099-01-01T00:00:00.000Z");
    EXPECT_EQ(got.ResendAt, "2099-01-01T00:00:00.000Z");
    auto sent = Sent<api::SendSignUpCodeRequest>(server_, "identity.SendSignUpCode");
    EXPECT_EQ(sent.Email, "dee@example.com");
    EXPECT_EQ(sent.Language.value_or(""), "de");
    EXPECT_FALSE(sent.SignupCode.has_value()) << "a blank sign-up code is left out";
  }
  {
    api::SendResetCodeRequest r;
    r.Email = " ann@example.com";
    EXPECT_EQ(s->SendResetCode(base::Context(), r).ExpiresAt, "2099-01-01T00:00:00.000Z");
    EXPECT_EQ(
        Sent<api::SendPasswordResetCodeRequest>(server_, "identity.SendPasswordResetCode").Email,
        "ann@example.com");
  }
  {
    api::StartSignInFactorRequest r;
    r.Challenge = " ch_9 ";
    r.Kind = "totp";
    EXPECT_EQ(s->StartSignInFactor(base::Context(), r).GetSecret(), "JBFHX9CSUMMI2IFV");
    auto sent = Sent<api::StartSecondFactorRequest>(server_, "identity.StartSecondFactor");
    // The fallback text would show up if the challenge had not been sent at all, which an empty
    // one would hide.
    EXPECT_EQ(sent.Challenge.value_or("<none>"), "ch_9");
    EXPECT_EQ(sent.Kind, "totp");
  }
  {
    api::SendSignInFactorCodeRequest r;
    r.Challenge = "ch_9 ";
    r.Language = "fr";
    EXPECT_EQ(s->SendSignInFactorCode(base::Context(), r).ResendAt, "2099-01-01T00:00:00.000Z");
    auto sent = Sent<api::SendSignInCodeRequest>(server_, "identity.SendSignInCode");
    EXPECT_EQ(sent.Challenge, "ch_9");
    EXPECT_EQ(sent.Language.value_or(""), "fr");
  }
  // None of the four operations may write a login or add a waiting challenge; only SignIn does
  // that.
  EXPECT_FALSE(ServiceTestPeer::Get(*s).has_value());
  EXPECT_EQ(ServiceTestPeer::PendingSignIns(*s), 0u);
}

// The table holds refusals made on this machine, and the last step one that the server makes.
TEST_F(SignInRoadsTest, TheCodeOperationsRefuseBadInputAndMapTheServersRefusal) {
  auto s = Make();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* reason;
  };
  const base::Context ctx;
  const Case cases[] = {
      {"an email code without an e-mail",
       [&] {
         api::SendEmailCodeRequest r;
         r.Email = "  ";
         s->SendEmailCode(ctx, r);
       },
       "link.email_mail_code_required"},
      {"a reset code without an e-mail",
       [&] {
         api::SendResetCodeRequest r;
         s->SendResetCode(ctx, r);
       },
       "link.email_mail_code_required"},
      {"a reset code's server is checked before its e-mail",
       [&] {
         api::SendResetCodeRequest r;
         r.Server = "ftp://x";
         s->SendResetCode(ctx, r);
       },
       "link.server_must_http_https_address"},
      {"a factor start at a bad server",
       [&] {
         api::StartSignInFactorRequest r;
         // The first byte is 192 and not 127, so the host is off the machine and plain http is
         // refused.
         r.Server = "http://192.168.1.5";
         s->StartSignInFactor(ctx, r);
       },
       "link.plain_http_off_machine_password"},
      {"a factor code at a bad server",
       [&] {
         api::SendSignInFactorCodeRequest r;
         // Without a scheme this is neither http nor https, so it gets the same reason as ftp.
         r.Server = "quav.example.com";
         s->SendSignInFactorCode(ctx, r);
       },
       "link.server_must_http_https_address"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonOf(c.call), c.reason) << c.name;
  // Every case above has to fail before a request goes out.
  EXPECT_TRUE(server_.Requests().empty());

  server_.Answer("identity", "SendSignInCode",
                 server::testing::Reply::Refused(429, api::Code::RESOURCE_EXHAUSTED, "wait"));
  api::SendSignInFactorCodeRequest r;
  r.Challenge = "ch_1";
  // The code of the server's refusal comes through the mapping unchanged.
  EXPECT_EQ(CodeOf([&] { s->SendSignInFactorCode(ctx, r); }), api::Code::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace quav::link::service
