/*
 * Checks the rewording at three levels: describeForPerson on single refusals, personal on wrapped
 * failures and on those it must hand back untouched, and cli::Run with a hook that fails with a
 * Described refusal. Refusal builds the errors for all three. The fixture sends the streams to
 * string buffers, so the run tests can compare standard error to the letter along with the exit
 * code.
 */
#include "app/ui/cli/personal.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "app/ui/cli/failure.h"
#include "base/error.h"
#include "server/api/model/common.h"

namespace quav::cli {
namespace {

// An empty field or reason is left unset on the wire error instead of being set to an empty
// string. The second constructor argument is 400 for every code, so cases differ only by code,
// message, field and reason.
client::Error Refusal(api::Code code, std::string message, std::string field = "",
                      std::string reason = "") {
  api::Error wire;
  wire.Code = code;
  wire.Message = std::move(message);
  if (!field.empty()) wire.Field = std::move(field);
  if (!reason.empty()) {
    wire.Reason = std::make_shared<api::Reason>();
    wire.Reason->Key = std::move(reason);
  }
  return client::Error(wire, 400, "");
}

TEST(DescribeForPerson, KeepsTheKindAndTheMessageWithoutFieldOrReasonKeys) {
  // The last row casts a number whose code name reads "<unset>"; lower-casing and the underscore
  // swap leave its angle brackets alone.
  struct Case {
    api::Code code;
    std::string message;
    std::string want;
  } cases[] = {
      {api::Code::NOT_FOUND, "no such session", "not found: no such session"},
      {api::Code::FAILED_PRECONDITION, "the session is archived (session_archived)",
       "failed precondition: the session is archived"},
      // Two keys in a row both go, each with the blanks before it.
      {api::Code::FAILED_PRECONDITION, "not now  (run_live) (turn_2_open)",
       "failed precondition: not now"},
      // Removing the only key would leave nothing.
      {api::Code::FAILED_PRECONDITION, "(host_busy)", "failed precondition: (host_busy)"},
      {api::Code::FAILED_PRECONDITION, "(a_b) (c_d)", "failed precondition: (a_b)"},
      // Not keys: no underscore, a point, a capital, or not at the end.
      {api::Code::INVALID_ARGUMENT, "bad limit (limit)", "invalid argument: bad limit (limit)"},
      {api::Code::INVALID_ARGUMENT, "bad (docs.read_me)", "invalid argument: bad (docs.read_me)"},
      {api::Code::INVALID_ARGUMENT, "bad (Read_me)", "invalid argument: bad (Read_me)"},
      {api::Code::INVALID_ARGUMENT, "(read_me) first", "invalid argument: (read_me) first"},
      {api::Code::RESOURCE_EXHAUSTED, "  too many  \n", "resource exhausted: too many"},
      {api::Code::PERMISSION_DENIED, " not yours (org_member_only)\t",
       "permission denied: not yours"},
      {static_cast<api::Code>(99), "odd", "<unset>: odd"},
  };
  for (const Case& tc : cases) {
    // The field is never named.
    EXPECT_EQ(describeForPerson(Refusal(tc.code, tc.message, "id")), tc.want) << tc.message;
  }
}

TEST(Personal, RewordsTheDescribedPartAndStillHoldsTheSameFailure) {
  std::exception_ptr described = std::make_exception_ptr(
      Described(Refusal(api::Code::NOT_FOUND, "no such session (session_gone)", "id")));
  // The described text gets words before and after it, so the expected result shows that only the
  // middle is replaced and both ends survive.
  std::exception_ptr wrapped = std::make_exception_ptr(
      base::Error("archiving se_1: " + base::TextOf(described) + "; nothing changed", described));

  std::exception_ptr got = personal(wrapped);
  EXPECT_EQ(base::TextOf(got), "archiving se_1: not found: no such session; nothing changed");
  const auto* person = base::As<forPerson>(got);
  ASSERT_NE(person, nullptr);
  // The cause must be the outermost failure passed in, not the Described one inside it, so that no
  // layer of the chain is lost.
  EXPECT_EQ(person->cause(), wrapped);
  // The lookup by type goes through the new wrapper down to the refusal, whose field is still
  // readable although the wording dropped it.
  const auto* ce = base::As<client::Error>(got);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code(), api::Code::NOT_FOUND);
  EXPECT_EQ(ce->Field(), "id");
}

TEST(Personal, LeavesEveryOtherFailureAsItIs) {
  std::exception_ptr cases[] = {
      nullptr,
      std::make_exception_ptr(usageErr("unknown flag -x")),
      std::make_exception_ptr(base::Error("host unreachable")),
      // A refusal that was never worded as Described keeps its own text.
      std::make_exception_ptr(Refusal(api::Code::NOT_FOUND, "gone", "id")),
  };
  // Comparing exception_ptr values compares identity: personal must return the same exception
  // object, not an equal copy. The streamed text is evaluated only when a check fails.
  for (const std::exception_ptr& e : cases) EXPECT_EQ(personal(e), e) << base::TextOf(e);
}

class PersonalRunTest : public ::testing::Test {
 protected:
  PersonalRunTest() {
    env_.Stdout = &out_;
    env_.Stderr = &err_;
    env_.Stdin = &in_;
    env_.Headless = true;
    // Noun and verb are limited to the one command that Go runs, which is enough for it to reach
    // Execute.
    hooks_.HasNoun = [](const std::string& n) { return n == "session"; };
    hooks_.HasVerb = [](const std::string&, const std::string& v) { return v == "archive"; };
    hooks_.Execute = [this](const std::string&, const std::string&, const std::vector<std::string>&,
                            flagMap&, const std::vector<flagOccurrence>&, const Global&,
                            const Env&) {
      // refusal_ is read when the command runs, so a test may replace it after construction as
      // long as it does so before Go.
      return outcome{3, std::make_exception_ptr(Described(refusal_))};
    };
  }

  // The exit code and standard error of "session archive se_1" and the extra arguments.
  std::pair<int, std::string> Go(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"session", "archive", "se_1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Emptied before each run, since a test may call Go several times and each result must hold
    // only its own output.
    err_.str("");
    int code = cli::Run(args, env_, hooks_);
    return {code, err_.str()};
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  Env env_;
  Hooks hooks_;
  client::Error refusal_ = Refusal(api::Code::NOT_FOUND, "no such session", "id");
};

// The same refusal goes through all three rows; only the first, a terminal without --json, loses "
// (id)".
TEST_F(PersonalRunTest, OnlyATerminalWithoutJSONReadsTheWordingForPeople) {
  struct Case {
    bool tty;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {true, {}, "quav: not found: no such session\n"},
      {true, {"--json"}, "quav: not found: no such session (id)\n"},
      {false, {}, "quav: not found: no such session (id)\n"},
  };
  for (const Case& tc : cases) {
    env_.StdoutTTY = tc.tty;
    auto [code, err] = Go(tc.extra);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err, tc.err);
  }
}

TEST_F(PersonalRunTest, ChineseSentencesAndExitCodesStayThoseOfTheRefusal) {
  env_.StdoutTTY = true;
  env_.Lang = "zh_CN.UTF-8";
  // Two different keys are in play: "session_mine" is plain text at the end of the message, while
  // the last argument becomes the structured reason key.
  refusal_ = Refusal(api::Code::PERMISSION_DENIED, "not yours (session_mine)", "id",
                     "session.on_device_not_yours");
  std::ostringstream want;
  // The expected text is made from the refusal as first described, so a run that lost its code or
  // reason while rewording would not match.
  SayFailure(want, env_.Lang, std::make_exception_ptr(Described(refusal_)));
  std::string line = RecoveryLine(env_.Lang, std::make_exception_ptr(Described(refusal_)));
  if (!line.empty()) want << line << '\n';
  auto [code, err] = Go();
  // The hook returns 3 here too, so the expected 6 has to come from the refusal and not from the
  // hook's number.
  EXPECT_EQ(code, 6);
  EXPECT_EQ(err, want.str());
  // A literal check beside the computed one, so the two can't agree on a sentence that lacks the
  // code and reason key.
  EXPECT_NE(err.find("(PERMISSION_DENIED session.on_device_not_yours"), std::string::npos) << err;
}

}  // namespace
}  // namespace quav::cli
