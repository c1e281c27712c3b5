// The argument readers, the command ids the tools make up, the raw calls and the conversions of
// failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/tool.h"
#include "base/error.h"

namespace quav::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::Rig;

// What a reader gave, or its refusal.
template <class F>
std::string Said(F read) {
  // Folds a value and a refusal into one string, so a table can expect either. An exception not
  // derived from std::exception would still escape.
  try {
    return read();
  } catch (const std::exception& e) {
    return "refused: " + std::string(e.what());
  }
}

TEST(ReadersTest, StrNeedAndInt) {
  const Json args = {{"n", 42},    {"f", 42.9},      {"neg", -2.5},     {"s", "  word \t"},
                     {"b", true},  {"blank", "   "}, {"null", nullptr}, {"list", Json::array({1})},
                     {"seven", 7}, {"digits", "5"},  {"big", 200},      {"over", 201},
                     {"zero", 0},  {"half", 2.5}};
  // Args only refers to the object, so args has to be a named value that lives as long as a does.
  const Args a(args);
  struct StrCase {
    const char* name;
    std::string str;
    std::string need;
  };
  // 42.9 giving 42 rules out rounding, and -2.5 giving -2 rules out rounding down, which would
  // give -3. A boolean or a list is refused by need in the same words as an absent argument.
  const StrCase strs[] = {
      {"n", "42", "42"},
      {"f", "42", "42"},
      {"neg", "-2", "-2"},
      {"s", "word", "word"},
      {"b", "", "refused: b is required"},
      {"blank", "", "refused: blank is required"},
      {"null", "", "refused: null is required"},
      {"list", "", "refused: list is required"},
      {"absent", "", "refused: absent is required"},
  };
  for (const StrCase& c : strs) {
    EXPECT_EQ(a.str(c.name), c.str) << c.name;
    EXPECT_EQ(Said([&] { return a.need(c.name); }), c.need) << c.name;
  }
  struct IntCase {
    const char* name;
    std::string got;
  };
  // Read with default 100 and range 1 to 200: 200 is still in, 201 and 0 are out. The string "5"
  // is refused because Int takes only JSON numbers, though str would return it.
  const IntCase ints[] = {
      {"absent", "100"},
      {"null", "100"},
      {"big", "200"},
      {"seven", "7"},
      {"over", "refused: over must be a whole number, 1 to 200"},
      {"zero", "refused: zero must be a whole number, 1 to 200"},
      {"half", "refused: half must be a whole number, 1 to 200"},
      {"digits", "refused: digits must be a whole number, 1 to 200"},
      {"b", "refused: b must be a whole number, 1 to 200"},
      {"list", "refused: list must be a whole number, 1 to 200"},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(Said([&] { return std::to_string(a.Int(c.name, 100, 1, 200)); }), c.got) << c.name;
  }
  // As a double this limit rounds up to 2^63, the case the reader's extra bound is for; an
  // ordinary 7 must still pass.
  const int64_t most = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(a.Int("absent", 0, 1, most), 0) << "the default stands outside the bounds";
  EXPECT_EQ(a.Int("seven", 0, 1, most), 7);
}

TEST(ReadersTest, StrsAndCard) {
  const Json args = {{"mixed", Json::array({"  ", 3, " a "})},
                     {"one", " x "},
                     {"object", {{"k", "v"}}},
                     {"card", {{"type", "AdaptiveCard"}, {"body", Json::array()}}}};
  const Args a(args);
  // The blank string and the number 3 are dropped, and the remaining item is trimmed.
  EXPECT_THAT(a.strs("mixed"), ElementsAre("a"));
  EXPECT_THAT(a.strs("one"), ElementsAre("x"));
  EXPECT_TRUE(a.strs("object").empty());
  EXPECT_TRUE(a.strs("absent").empty());
  // The members come out sorted by name, body before type, though they were given the other way
  // round.
  EXPECT_EQ(a.card(), R"({"body":[],"type":"AdaptiveCard"})");

  struct CardCase {
    Json card;
    std::string got;
  };
  // A string that parses comes back with its outer blanks, even when it holds a list, while a list
  // given as JSON itself is refused. Null and blank both mean no card.
  const CardCase cards[] = {
      {nullptr, ""},
      {"  ", ""},
      {" [1, 2] ", " [1, 2] "},
      {"{\"a\":", "refused: card: an Adaptive Card as a JSON object"},
      {5, "refused: card: an Adaptive Card as a JSON object"},
      {Json::array(), "refused: card: an Adaptive Card as a JSON object"},
  };
  for (const CardCase& c : cards) {
    const Json given = {{"card", c.card}};
    EXPECT_EQ(Said([&] { return Args(given).card(); }), c.got) << c.card.dump();
  }
  // The temporary list is not kept: Args falls back to its static empty object.
  EXPECT_EQ(Args(Json::array()).str("x"), "") << "arguments that are no object are none";
}

TEST(CommandIDsTest, TheirFormsAndTheRandomSourcesFailure) {
  const Json none = Json::object();
  const Json given = {{"command_id", " mine "}};
  struct Case {
    std::string id;
    size_t size;
    std::string pattern;
  };
  Rig rig;
  rig.host.Answer("session ShutdownSession", "{}");
  post(base::Context(), rig.c, "/session/v1/sessions/se_1/shutdown", Json::object());
  // Reads the id back from the body the test host recorded, since post does not return it.
  const std::string posted =
      ReadTree(rig.host.Requests().at(0).body, false)["write_meta"]["command_id"];
  // Sizes are the prefix plus two digits a byte: 4 + 32 = 36 for a typed write, 4 + 16 = 20 for a
  // raw post, 8 + 16 = 24 and 9 + 16 = 25 for the other prefixes. A given id is only trimmed.
  const Case cases[] = {
      {writeCommand(Args(none))->CommandID, 36, "mcp-[0-9a-f]{32}"},
      {writeCommand(Args(given))->CommandID, 4, "mine"},
      {posted, 20, "mcp-[0-9a-f]{16}"},
      {commandID("approval"), 24, "approval[0-9a-f]{16}"},
      {commandID("mcp-card-"), 25, "mcp-card-[0-9a-f]{16}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.size(), c.size) << c.id;
    EXPECT_THAT(c.id, MatchesRegex(c.pattern));
  }
  EXPECT_NE(commandID("mcp-"), commandID("mcp-"));

  // A source that throws shows two things: the failure reaches the caller, and an id that was
  // given never touches the source.
  SetRandomSourceForTesting([](void*, size_t) { throw base::Error("getrandom: no entropy"); });
  EXPECT_THROW(writeCommand(Args(none)), base::Error);
  EXPECT_EQ(writeCommand(Args(given))->CommandID, "mine") << "an id given needs no randomness";
  // The source is shared by the whole process, so leaving the throwing one in place would break
  // later tests that make ids.
  SetRandomSourceForTesting(nullptr);
  // One letter and 16 digits, made by getrandom again.
  EXPECT_EQ(commandID("x").size(), 17u);
}

TEST(RawCallsTest, PostReplacesWriteMetaAndGetSendsItsQuery) {
  Rig rig;
  rig.host.Answer("session ShutdownSession", R"({"items":[{"n":1}]})");
  rig.host.Answer("session ListHarnesses", "{}");
  // The body brings its own write_meta to show that post replaces it, while x beside it must
  // arrive unchanged.
  Json answer = post(base::Context(), rig.c, "/session/v1/sessions/se_1/shutdown",
                     {{"write_meta", {{"command_id", "old"}}}, {"x", 1}});
  EXPECT_EQ(answer, (Json{{"items", Json::array({{{"n", 1}}})}}));
  Json sent = ReadTree(rig.host.Requests().at(0).body, false);
  EXPECT_NE(sent["write_meta"]["command_id"], "old");
  EXPECT_EQ(sent["x"], 1);
  get(base::Context(), rig.c, "/session/v1/harnesses", {{"b", "2"}, {"a", "1"}});
  // The query was given as b, then a, and arrives sorted by name.
  EXPECT_EQ(rig.host.Requests().at(1).target, "/session/v1/harnesses?a=1&b=2");
  // The same call was answered with an empty object before; from here on it is refused.
  rig.host.Refuse("session ListHarnesses", api::Code::PERMISSION_DENIED, "no", "who");
  try {
    get(base::Context(), rig.c, "/session/v1/harnesses", {});
    // Without this the test would pass when get returns normally and the handler never runs.
    ADD_FAILURE() << "a refusal passed";
  } catch (const std::exception& e) {
    EXPECT_EQ(errText(e), "permission denied: no (who)");
  }
}

TEST(DescribeTest, EveryCodeByItsNameInLowerCase) {
  struct Case {
    int64_t code;
    std::string field;
    std::string text;
  };
  // The numbers are cast to codes directly, so that 42, which has no name, can be tried as well;
  // it shows as "<unset>". The field appears in parentheses only where one is given.
  const Case cases[] = {
      {2, "id", "not found: m (id)"},    {9, "", "unavailable: m"},
      {8, "", "failed precondition: m"}, {11, "x", "resource exhausted: m (x)"},
      {0, "", "unspecified: m"},         {42, "", "<unset>: m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(hostError(static_cast<api::Code>(c.code), c.field, "m")), c.text);
  }
  // The wrapper's own text begins with "tool: " and the refusal sits in its chain; the expected
  // text lacks that prefix, so it must come from the chain.
  base::Error wrapped("tool: " + describe(hostError(api::Code::NOT_FOUND, "", "m")),
                      std::make_exception_ptr(hostError(api::Code::NOT_FOUND, "", "m")));
  EXPECT_EQ(errText(wrapped), "not found: m") << "the host's refusal in the chain is what shows";
  EXPECT_EQ(errText(base::Error("plain")), "plain");
  EXPECT_TRUE(notFound(hostError(api::Code::FAILED_PRECONDITION, "", "")));
  EXPECT_FALSE(notFound(hostError(api::Code::INTERNAL, "", "")));
}

// A host gone under the server is said to have stopped: before the call, nothing was done; while
// answering it, the call may have been done. A host that answered, if badly, is not gone.
TEST(DescribeTest, AHostThatStoppedIsSaidSo) {
  // The part both stopped-host messages share; the client's own words and a closing parenthesis
  // follow it.
  const std::string start =
      ": start it again (quav serve in a terminal, or any quav command, which starts one in the "
      "background), then call again (";
  // All three carry ErrDeviceUnavailable, so only the wording decides: a failed connection means
  // nothing was done, a broken read leaves it open, and a status without a contract error body is
  // passed on unchanged.
  struct Case {
    std::string what;
    std::string said;
  } cases[] = {
      {"client: device unavailable: GET http://quav-host/x: Failed to connect",
       "this device's quav host has stopped, so nothing was done" + start +
           "client: device unavailable: GET http://quav-host/x: Failed to connect)"},
      {"client: device unavailable: read response: closed",
       "this device's quav host has stopped during the call, which may or may not have been "
       "done" +
           start + "client: device unavailable: read response: closed)"},
      {"client: device unavailable: status 502 without a contract error body",
       "client: device unavailable: status 502 without a contract error body"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(base::Error(client::ErrDeviceUnavailable, c.what)), c.said);
  }
}

}  // namespace
}  // namespace quav::mcp
