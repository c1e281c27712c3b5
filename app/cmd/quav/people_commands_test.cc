// `quav people list` through the program itself, signed in on `quav serve`: the people the host
// read once are answered from its table, the server asked only for the rest, and the table still
// answers once the server is gone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/people_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

std::string Acc(int n) { return fmt::format("ac_{:032x}", n); }

class PeopleCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    accounts_.Add({.id = Acc(1), .email = "ann@example.com", .password = "pw", .username = "ann"});
    accounts_.Add(
        {.id = Acc(2), .email = "cara@example.com", .password = "pw", .username = "cara"});
    ConfigureLink();
    Start();
    SignInBob();
  }

  // The usernames `quav people list` gives for the ids, in order.
  std::vector<std::string> Listed(const Ids& ids) {
    std::vector<std::string> args{"people", "list"};
    for (const std::string& id : ids) {
      args.push_back("--ids");
      args.push_back(id);
    }
    json got = Json(args);
    std::vector<std::string> names;
    for (const json& p : got.value("items", json::array()))
      names.push_back(p.value("username", ""));
    return names;
  }

  server::testing::PeopleRoutes people_{*server_, accounts_};
};

TEST_F(PeopleCommandsTest, PeopleReadOnceAreListedFromTheHostEvenWithTheServerGone) {
  EXPECT_EQ(Listed({Acc(2), Acc(1)}), (std::vector<std::string>{"cara", "ann"}));
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(2), Acc(1)}}));

  // Held and fresh: the host answers itself; a new id alone is asked.
  EXPECT_EQ(Listed({Acc(1), Acc(2)}), (std::vector<std::string>{"ann", "cara"}));
  EXPECT_EQ(Listed({Acc(1), Acc(3)}), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(2), Acc(1)}, {Acc(3)}}));

  server_.reset();
  EXPECT_EQ(Listed({Acc(2), Acc(1)}), (std::vector<std::string>{"cara", "ann"}));
  // With an id nothing holds, what is held still answers.
  EXPECT_EQ(Listed({Acc(3), Acc(1)}), (std::vector<std::string>{"ann"}));

  testing::Said bad = Quav({"people", "list", "--ids", "ann"});
  EXPECT_NE(bad.code, 0) << bad.out;
  EXPECT_THAT(bad.out, ::testing::HasSubstr("ann is not an account id")) << bad.out;
}

}  // namespace
}  // namespace quav::cmd
