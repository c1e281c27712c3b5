// The follow-ups of a sign-in against a host in this process that answers from a script: the
// second factor (enrolled or answered, its code read from the input, the sign-in sent again under
// the "-factor" id, recovery codes shown once) and the restore of an account being deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/execute_flows.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/identity.h"

namespace quav::cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The host's answer to a sign-in sent under that command id.
std::string SignedIn(const std::string& id, std::vector<std::string> recovery = {}) {
  // Recovery codes are set just when the caller gives some, so the same helper serves answers with
  // and without them. The command id goes into the receipt, and callers pass the one the step
  // under test is expected to send.
  api::SignInResult r;
  r.Status = std::make_shared<api::AccountStatus>();
  r.Status->SignedIn = true;
  r.Status->OtherOwners = std::vector<std::shared_ptr<api::OwnerOnDevice>>{};
  r.Receipt = std::make_shared<api::Receipt>();
  r.Receipt->CommandID = id;
  r.Receipt->Outcome = api::WriteOutcome::APPLIED;
  r.Receipt->RecordedAt = "2026-01-02T03:04:05Z";
  if (!recovery.empty()) r.RecoveryCodes = std::move(recovery);
  return api::ToJSON(r);
}

// Each test scripts answers on host_, runs a step through client_, and then checks three things:
// the step's result, the text on err_, and the requests the host recorded. env_ keeps pointers to
// the streams, so they are declared before it and outlive it.
class SignInStepsTest : public ::testing::Test {
 protected:
  std::shared_ptr<client::testing::Recorder> host_ = std::make_shared<client::testing::Recorder>();
  client::Client client_ = client::Client::NewInProcess(host_);
  std::ostringstream out_, err_;
  std::istringstream in_;
  Env env_;
  Global global_;

  void SetUp() override {
    env_.Stdout = &out_;
    env_.Stderr = &err_;
    env_.Stdin = &in_;
    // The input is a string stream but is declared a terminal, since the tests play a user typing
    // at prompts.
    env_.StdinTTY = true;
    request_.WriteMeta = std::make_shared<api::WriteMeta>();
    // The ids expected in the tests are this one with "-factor" or "-restore" added, so a change
    // here must be carried over to them.
    request_.WriteMeta->CommandID = "cli-00000000000000aa";
    request_.Email = "bob@example.com";
    request_.Password = "pw";
    request_.Server = "https://accounts.example.com";
  }
  static api::SignInChallenge Challenge(std::string kind, std::vector<std::string> methods) {
    api::SignInChallenge c;
    c.ID = "chal_1";
    c.Kind = std::move(kind);
    c.Methods = std::move(methods);
    return c;
  }
  // Sets the input afresh for each call. Replacing the string does not reset the stream's state,
  // so without clear() an end of input reached by an earlier call would make the next read fail.
  signInStep Second(const api::SignInChallenge& c, const std::string& typed) {
    in_.str(typed);
    in_.clear();
    return secondStep(global_, client_, env_, request_, c, std::make_shared<api::SignInResult>());
  }
  // The requests as (path, body).
  std::vector<std::pair<std::string, json>> Sent() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& r : host_->Requests()) {
      // An empty body is read as an empty object, because json::parse throws on empty text.
      out.emplace_back(r.target, json::parse(r.body.empty() ? "{}" : r.body));
    }
    return out;
  }

  // Tests change this request directly. Each test gets a new fixture, but within a test's loop the
  // changes carry over from one round to the next.
  api::SignInRequest request_;
};

TEST_F(SignInStepsTest, ATotpChallengeAsksTheCodeAndSignsInAgainUnderTheFactorID) {
  host_->Answer(200, SignedIn("cli-00000000000000aa-factor", {"rc-1", "rc-2"}));
  // The blanks around the code are deliberate: the host must get "123456". The request names no
  // method, so the first one offered, totp, is expected below.
  signInStep s = Second(Challenge("challenge", {"totp", "email"}), " 123456 \n");
  ASSERT_FALSE(s.err) << base::TextOf(s.err);
  EXPECT_EQ(s.code, 0);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->GetRecoveryCodes().size(), 2u);
  // The prompt ends without a line end, and typed input is not echoed into err_, so the next
  // message follows it directly here.
  EXPECT_EQ(err_.str(),
            "code from your authenticator app: "
            "Recovery codes, shown only now: each signs you in once if you lose your second "
            "factor. Keep them somewhere safe:\n  rc-1\n  rc-2\n");
  // Recovery codes belong on the error stream, so output sent to a file or a pipe does not hold
  // them.
  EXPECT_EQ(out_.str(), "");
  auto sent = Sent();
  // One request is enough for an authenticator app: the code is made on the user's side, so the
  // host is not asked to send one first.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "/link/v1/sign-in");
  const json& body = sent[0].second;
  EXPECT_EQ(body["write_meta"].value("command_id", ""), "cli-00000000000000aa-factor");
  EXPECT_EQ(body.value("challenge", ""), "chal_1");
  EXPECT_EQ(body.value("factor_method", ""), "totp");
  EXPECT_EQ(body.value("factor_code", ""), "123456");
  // value() gives the default for a missing key, so this holds whether the password is left out or
  // sent empty.
  EXPECT_EQ(body.value("password", ""), "");
  EXPECT_EQ(body.value("email", ""), "bob@example.com");
}

TEST_F(SignInStepsTest, TheMethodDecidesWhatIsSentAndSaidFirst) {
  // Each row pairs a challenge and the method asked for with the text and calls that must follow.
  // Together they cover a code that must be sent first, a method not on offer, and both ways to
  // enroll.
  struct Case {
    std::string kind;
    std::vector<std::string> methods;
    std::string asked;
    std::string said;             // on the errors before the sign-in's answer
    std::vector<std::string> to;  // the paths called, in order
  } cases[] = {
      {"challenge",
       {"totp", "email"},
       "email",
       "A code went to your email.\ncode from your email: ",
       {"/link/v1/sign-in/factor-code", "/link/v1/sign-in"}},
      // A method the challenge does not offer: its first is used.
      {"challenge", {"recovery"}, "email", "recovery code: ", {"/link/v1/sign-in"}},
      {"enroll",
       {"totp"},
       "",
       "This server asks every account for a second factor. Add this key to your authenticator "
       "app:\n  key: ABCD\n  or open: \ncode from your authenticator app: ",
       {"/link/v1/sign-in/factor", "/link/v1/sign-in"}},
      {"enroll",
       {"email"},
       "",
       "This server asks every account for a second factor: a code went to your email.\ncode "
       "from your email: ",
       {"/link/v1/sign-in/factor", "/link/v1/sign-in"}},
  };
  for (const Case& c : cases) {
    // A new recorder each round keeps Sent() to that round's calls. The client has to be made
    // again with it, as the old one is tied to the previous host.
    host_ = std::make_shared<client::testing::Recorder>();
    client_ = client::Client::NewInProcess(host_);
    err_.str("");
    // Answers are scripted in the order the paths are called: the enrolment or the sending of a
    // code first, the sign-in last.
    if (c.kind == "enroll") host_->Answer(200, R"({"secret":"ABCD","expires_at":"x"})");
    // The count of methods tells the two rows that ask for email apart: where recovery is the one
    // method offered, no code is mailed, so no answer is scripted for it. A new row with email as
    // its single method would need this condition changed.
    if (c.asked == "email" && c.methods.size() > 1)
      host_->Answer(200, R"({"expires_at":"x","resend_at":"x"})");
    host_->Answer(200, SignedIn("cli-00000000000000aa-factor"));
    request_.FactorMethod = c.asked.empty() ? std::nullopt : std::optional(c.asked);
    signInStep s = Second(Challenge(c.kind, c.methods), "42\n");
    EXPECT_EQ(s.code, 0) << c.kind << " " << c.asked << ": " << base::TextOf(s.err);
    EXPECT_EQ(err_.str(), c.said);
    std::vector<std::string> to;
    for (const auto& [path, body] : Sent()) to.push_back(path);
    EXPECT_EQ(to, c.to) << c.kind << " " << c.asked;
  }
}

TEST_F(SignInStepsTest, NoCodeEndsTheStepNamingTheChallenge) {
  // Three ways to give nothing: the input ends at once, an empty line, and a line of blanks. All
  // must stop before the host is called, with an error that names the challenge so it can be
  // answered by flags later.
  for (const std::string typed : {"", "\n", "   \n"}) {
    signInStep s = Second(Challenge("challenge", {"totp"}), typed);
    EXPECT_EQ(s.code, 1);
    EXPECT_EQ(base::TextOf(s.err),
              "no code given; run again, or give --challenge chal_1 --factor-method M "
              "--factor-code CODE");
  }
  EXPECT_TRUE(host_->Requests().empty());
  // A code without a final line end still counts.
  host_->Answer(200, SignedIn("cli-00000000000000aa-factor"));
  // Uses the same host as the loop above, so the count of one below also confirms that the empty
  // answers sent nothing.
  EXPECT_EQ(Second(Challenge("challenge", {"totp"}), "777").code, 0);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].second.value("factor_code", ""), "777");
}

TEST_F(SignInStepsTest, ARestoreAskedAndAnsweredSignsInWithTheTicket) {
  api::AccountDeleting deleting;
  deleting.PurgeAt = "2026-02-01";
  deleting.RestoreUntil = "2026-01-31";
  deleting.Ticket = "tk_1";
  const std::string question =
      "This account will be deleted on 2026-02-01. You can restore it until 2026-01-31.\n"
      "Restore my account? [y/N] ";
  // The default is no: a plain Enter, the end of input and a word other than yes must all leave
  // the account as it is.
  for (const std::string typed : {"n\n", "\n", "", "sure\n"}) {
    in_.str(typed);
    in_.clear();
    err_.str("");
    signInStep s = restoreStep(global_, client_, env_, request_, deleting, nullptr);
    EXPECT_EQ(s.code, 1) << typed;
    EXPECT_EQ(base::TextOf(s.err),
              "not restored: the account stays deleting; sign in again to restore it");
    EXPECT_EQ(err_.str(), question);
  }
  EXPECT_TRUE(host_->Requests().empty());

  // Leftovers of a second factor answered earlier. The restore must drop them from its sign-in,
  // which the last two checks of the loop confirm.
  request_.Challenge = "chal_1";
  request_.FactorCode = "1";
  // Yes is accepted in either case, short or long, with blanks around it and without a final line
  // end.
  for (const std::string typed : {" YES \n", "y\n", "Y"}) {
    host_ = std::make_shared<client::testing::Recorder>();
    client_ = client::Client::NewInProcess(host_);
    host_->Answer(200, SignedIn("cli-00000000000000aa-restore"));
    in_.str(typed);
    in_.clear();
    err_.str("");
    signInStep s = restoreStep(global_, client_, env_, request_, deleting, nullptr);
    EXPECT_EQ(s.code, 0) << typed << base::TextOf(s.err);
    EXPECT_EQ(err_.str(), question + "Restored: your account is no longer being deleted.\n");
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second["write_meta"].value("command_id", ""), "cli-00000000000000aa-restore");
    EXPECT_EQ(sent[0].second.value("restore_ticket", ""), "tk_1");
    // contains() is used here rather than value(), because the key must be absent and not merely
    // empty.
    EXPECT_FALSE(sent[0].second.contains("challenge"));
    EXPECT_FALSE(sent[0].second.contains("factor_code"));
  }
}

// A refusal by the host has an exit code that follows its kind, 6 for PERMISSION_DENIED, unlike
// the 1 for a missing code, and the host's own message must reach the user.
TEST_F(SignInStepsTest, ARefusedCallExitsWithItsKindsCode) {
  api::ErrorResponse envelope;
  envelope.Error = std::make_shared<api::Error>();
  envelope.Error->Code = api::Code::PERMISSION_DENIED;
  envelope.Error->Message = "the code is wrong";
  host_->Answer(403, api::ToJSON(envelope));
  signInStep s = Second(Challenge("challenge", {"totp"}), "1\n");
  EXPECT_EQ(s.code, 6);
  EXPECT_THAT(base::TextOf(s.err), HasSubstr("the code is wrong"));
}

}  // namespace
}  // namespace quav::cli
