// People named in the raw calls' answers, through get against a scripted host.
#include "app/ui/mcp/person_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"

namespace quav::mcp {
namespace {

using testing::QueryValues;
using testing::Rig;
using ::testing::UnorderedElementsAre;

const std::string X = "ac_" + std::string(32, 'a');  // known to the host as "ann"
const std::string Y = "ac_" + std::string(32, 'b');  // unknown

// The host knows X as "ann" from the constructor on. Y is never registered, so it stands for an
// account the host cannot name.
class PersonNamesTest : public ::testing::Test {
 protected:
  PersonNamesTest() { rig_.Person(X, "ann"); }

  // The answer the host gives, as the agent reads it.
  Json Named(const Json& answer) {
    rig_.host.Answer("session ListHarnesses", answer.dump());
    return get(base::Context(), rig_.c, "/session/v1/harnesses", {});
  }

  Rig rig_;
};

TEST_F(PersonNamesTest, IdsBecomeUserNamesWhereTheRulesReachThem) {
  struct Case {
    Json given;
    Json named;
  };
  // Pairs that differ in one point mark the edges of the rules. X with a bare ":" stays under
  // "owner_id" but becomes "ann:" under "created_by". An id needs exactly 32 lower-case characters
  // after "ac_", so 31, 33 or capitals leave it alone. A bare id inside a longer text stays too,
  // as only the "<@" form counts there.
  const Case cases[] = {
      {{{"owner", X}}, {{"owner", "ann"}}},
      {{{"owner", Y}}, {{"owner", "someone"}}},
      {{{"account_id", X}}, {{"account_id", X}}},
      {{{"account_ids", Json::array({X})}}, {{"account_ids", Json::array({X})}}},
      {{{"ID", X}}, {{"ID", X}}},
      {{{"owner_id", X + ":agent"}}, {{"owner_id", "ann:agent"}}},
      {{{"owner_id", X + ":"}}, {{"owner_id", X + ":"}}},
      {{{"created_by", X + ":"}}, {{"created_by", "ann:"}}},
      {{{"text", "ask <@" + X + "> and <@" + Y + ">."}}, {{"text", "ask @ann and @someone."}}},
      {{{"text", "by " + X}}, {{"text", "by " + X}}},
      {{{"session_id", "see <@" + X + ">"}}, {{"session_id", "see <@" + X + ">"}}},
      {{{"who", Json::array({X, {{"nested", X}}})}},
       {{"who", Json::array({"ann", {{"nested", "ann"}}})}}},
      {{{"owner", "ac_" + std::string(32, 'A')}}, {{"owner", "ac_" + std::string(32, 'A')}}},
      {{{"owner", "ac_" + std::string(31, 'a')}}, {{"owner", "ac_" + std::string(31, 'a')}}},
      {{{"owner", "ac_" + std::string(33, 'a')}}, {{"owner", "ac_" + std::string(33, 'a')}}},
      {{{"owner", X + ":two\nlines"}}, {{"owner", X + ":two\nlines"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Named(c.given), c.named) << c.given.dump();
  }
}

TEST_F(PersonNamesTest, OneLookupPerAnswerAndNoneWithoutIds) {
  // X stands here four times and Y twice, yet the single request carries each id once.
  Named({{"a", X}, {"b", "<@" + X + "> <@" + X + ">"}, {"c", Y}, {"d", Json::array({X, Y})}});
  std::vector<client::testing::Logged> asked = rig_.host.RequestsOf("identity ListPeople");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(QueryValues(asked[0].query, "ids"), UnorderedElementsAre(X, Y));

  // Clears the log, so that the check below sees only what the second answer asked for.
  rig_.host.ClearRequests();
  Named({{"a", "no ids here"}, {"n", 3}});
  EXPECT_TRUE(rig_.host.RequestsOf("identity ListPeople").empty());
}

TEST_F(PersonNamesTest, AFailedLookupNamesNobody) {
  rig_.host.Refuse("identity ListPeople", api::Code::UNAVAILABLE, "no server");
  // A refused lookup still rewrites the ids, to "someone", and raises no error to the caller.
  EXPECT_EQ(Named({{"owner", X}, {"text", "<@" + X + ">"}}),
            (Json{{"owner", "someone"}, {"text", "@someone"}}));
  // Without a client nothing is looked up or rewritten: the raw id stays, unlike the "someone" of
  // a refused lookup.
  conn none;
  EXPECT_EQ(namePeople(base::Context(), none, Json{{"owner", X}}), (Json{{"owner", X}}));
}

}  // namespace
}  // namespace quav::mcp
