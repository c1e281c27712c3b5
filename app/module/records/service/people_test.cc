// The people table against the scripted account server through the real client: the ListPeople
// route from the table or the server, asking only for what is missing or stale, the batches of
// usernames, and mentions shown by name.
#include "app/module/records/dal/people.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/caller/server/testing/people_routes.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/envelope.h"
#include "server/api/model/identity.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

using server::testing::Accounts;
using server::testing::AccountServer;
using server::testing::PeopleRoutes;
using server::testing::Reply;
using Ids = std::vector<std::string>;

std::string Acc(int n) { return fmt::format("ac_{:032x}", n); }

const std::string kMe = Acc(999);
constexpr int64_t kDayMs = 86'400'000;

class PeopleTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login(kMe, "tok_1", server_.Url()));
    svc_ = Make([&](Options& o) { o.Server = &client_; });
    svc_->login().signedIn();
  }

  // An account the server knows.
  void Known(int n, const std::string& username) {
    accounts_.Add({.id = Acc(n),
                   .email = fmt::format("u{}@example.com", n),
                   .password = "pw",
                   .username = username});
  }
  // A row of the table, read ago_ms before now.
  void Hold(int n, const std::string& username, int64_t ago_ms = 0, bool stale = false) {
    api::Person p;
    p.ID = Acc(n);
    p.Username = username;
    Exec(fmt::format(
        "INSERT OR REPLACE INTO records_people (server, id, body, read_at, stale) VALUES ('{}', "
        "'{}', '{}', {}, {})",
        server_.Url(), p.ID, api::ToJSON(p), NowMs() - ago_ms, stale ? 1 : 0));
  }

  // ListPeople served as the records module's handler serves it.
  base::http::RecordingWriter List(const Ids& ids) {
    std::string target = "/identity/v1/people";
    for (size_t i = 0; i < ids.size(); ++i) target += (i == 0 ? "?ids=" : "&ids=") + ids[i];
    return testing::Serve(*svc_, "identity.ListPeople", "GET", target);
  }
  // The usernames a successful ListPeople answered, in order.
  std::vector<std::string> Names(const base::http::RecordingWriter& w) {
    EXPECT_EQ(w.status(), 200) << w.body();
    std::vector<std::string> out;
    const auto got = api::FromJSON<api::ListPeopleResult>(w.body());
    for (const auto& p : got.GetItems()) out.push_back(p->Username);
    return out;
  }

  AccountServer server_;
  server::Client client_;
  Accounts accounts_{server_};
  PeopleRoutes people_{server_, accounts_};
};

TEST(AccountID, OnlyAcAnd32LowercaseHexDigitsIsAnID) {
  const struct {
    std::string text;
    bool id;
  } cases[] = {
      {Acc(1), true},
      {"ac_" + std::string(32, 'f'), true},
      {"ac_" + std::string(32, 'F'), false},
      {"AC_" + std::string(32, '0'), false},
      {"ac_" + std::string(31, '0'), false},
      {"ac_" + std::string(33, '0'), false},
      {"ac_" + std::string(31, '0') + "g", false},
      {"ac-" + std::string(32, '0'), false},
      {" " + Acc(1), false},
      {"ac_", false},
      {"", false},
      {"bob", false},
  };
  for (const auto& c : cases) EXPECT_EQ(People::isAccountID(c.text), c.id) << c.text;
}

TEST_F(PeopleTest, BadIdsAreRefusedBeforeAnythingIsAsked) {
  Ids many;
  for (int i = 0; i < 101; ++i) many.push_back(Acc(i));
  const struct {
    Ids ids;
    std::string reason;
    std::string says;
  } cases[] = {
      {{}, "identity.people_ids_1_to_100", "ids names 1 to 100 accounts"},
      {many, "identity.people_ids_1_to_100", "ids names 1 to 100 accounts"},
      {{Acc(1), Acc(2), Acc(1)}, "identity.people_ids_each_once", "ids names each account once"},
      {{Acc(1), "bob"}, "identity.people_ids_not_account", "bob is not an account id"},
      // Id by id: the bad id before the repeat is the one told.
      {{Acc(1), "bob", Acc(1)}, "identity.people_ids_not_account", "bob is not an account id"},
  };
  for (const auto& c : cases) {
    auto w = List(c.ids);
    EXPECT_EQ(w.status(), 400) << c.reason;
    auto e = api::FromJSON<api::ErrorResponse>(w.body());
    ASSERT_TRUE(e.Error && e.Error->Reason) << w.body();
    EXPECT_EQ(e.Error->Reason->Key, c.reason);
    EXPECT_EQ(e.Error->Message, c.says);
    EXPECT_EQ(e.Error->Field, "ids");
  }
  EXPECT_EQ(people_.Calls(), 0u);
}

TEST_F(PeopleTest, FreshPeopleAreNotAskedAgainAndStaleOnesAre) {
  Known(1, "ann");
  Known(2, "bob");
  Hold(1, "ann");
  Hold(2, "bob");
  EXPECT_EQ(Names(List({Acc(2), Acc(1)})), (std::vector<std::string>{"bob", "ann"}));
  EXPECT_EQ(people_.Calls(), 0u) << "both held and fresh: the table answers";

  // Stale by mark, and by age: only those are asked, and the answer keeps the asked order.
  Hold(2, "old-bob", 0, true);
  Known(3, "cy");
  Hold(3, "old-cy", kDayMs + 1);
  EXPECT_EQ(Names(List({Acc(3), Acc(1), Acc(2)})), (std::vector<std::string>{"cy", "ann", "bob"}));
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(3), Acc(2)}}));
  EXPECT_EQ(Rows("SELECT stale FROM records_people WHERE id = '" + Acc(2) + "'", 1), "0");
  EXPECT_EQ(svc_->people().heldUsername(Acc(2)), "bob") << "the answer is kept";

  // Read again now: all fresh, no call.
  EXPECT_EQ(Names(List({Acc(1), Acc(2), Acc(3)})), (std::vector<std::string>{"ann", "bob", "cy"}));
  EXPECT_EQ(people_.Calls(), 1u);

  // An id the server does not know is left out; the next read asks it again.
  EXPECT_EQ(Names(List({Acc(1), Acc(7)})), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(Names(List({Acc(1), Acc(7)})), (std::vector<std::string>{"ann"}));
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(3), Acc(2)}, {Acc(7)}, {Acc(7)}}));
}

TEST_F(PeopleTest, AServerThatDoesNotAnswerLeavesWhatIsHeldStaleOrNot) {
  Hold(1, "ann", 2 * kDayMs);
  Hold(2, "bob", 0, true);
  server_.Answer("identity", "ListPeople", Reply::Bare(502, "bad gateway"));
  EXPECT_EQ(Names(List({Acc(3), Acc(2), Acc(1)})), (std::vector<std::string>{"bob", "ann"}));
  EXPECT_EQ(svc_->people().heldUsername(Acc(1)), "ann");
}

TEST_F(PeopleTest, ARefusalOfTheServerIsTheRoutesAnswer) {
  Hold(1, "ann", 2 * kDayMs);
  server_.Answer("identity", "ListPeople",
                 Reply::Refused(403, api::Code::PERMISSION_DENIED, "not yours"));
  auto w = List({Acc(1)});
  EXPECT_EQ(w.status(), 403) << w.body();
}

TEST_F(PeopleTest, ALoginChangeMakesTheNextReadAskForEveryId) {
  Known(1, "ann");
  Known(2, "bob");
  Hold(1, "ann");
  Hold(2, "bob");
  // What a login change does to the table.
  st_->Commit([](store::Tx& tx) { dal::MarkPeopleStale(tx, ""); });
  EXPECT_EQ(Names(List({Acc(1), Acc(2)})), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(1), Acc(2)}}));
}

TEST_F(PeopleTest, UsernamesAreAskedAHundredAtATimeAndOnlyWhereNotFresh) {
  Ids ids;
  for (int i = 0; i < 250; ++i) {
    Known(i, fmt::format("u{}", i));
    ids.push_back(Acc(i));
  }
  // Fresh in the first batch, stale in the last; ids given twice, and texts that are no ids.
  for (int i = 0; i < 10; ++i) Hold(i, fmt::format("u{}", i));
  Hold(240, "old", 0, true);
  ids.push_back(Acc(5));
  ids.push_back("bob");
  ids.insert(ids.begin(), "AC_" + std::string(32, '0'));
  people_.Remove(Acc(100));

  std::map<std::string, std::string> names =
      svc_->people().Usernames(base::Context(), server_.Url(), ids);
  const std::vector<Ids> asked = people_.Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].size(), 90u) << "the ten fresh ones are not asked";
  EXPECT_EQ(asked[0].front(), Acc(10));
  EXPECT_EQ(asked[1].size(), 100u);
  EXPECT_EQ(asked[1].front(), Acc(100));
  EXPECT_EQ(asked[2].size(), 50u);
  EXPECT_EQ(asked[2].back(), Acc(249));
  for (const Ids& call : asked) {
    for (const std::string& id : call) EXPECT_TRUE(People::isAccountID(id)) << id;
  }
  EXPECT_EQ(names.size(), 249u) << "all but the removed one";
  EXPECT_EQ(names[Acc(0)], "u0");
  EXPECT_EQ(names[Acc(240)], "u240");
  EXPECT_EQ(names.count(Acc(100)), 0u);

  // Another server's, or nobody signed in: no names and no call.
  EXPECT_TRUE(svc_->people().Usernames(base::Context(), "https://other.test", ids).empty());
  login_.Set(std::nullopt);
  EXPECT_TRUE(svc_->people().UsernamesHere(base::Context(), ids).empty());
  EXPECT_EQ(people_.Calls(), 3u);
}

TEST_F(PeopleTest, MentionsShowTheUsernameOrSomeone) {
  Known(1, "ann");
  const std::string text =
      "hi <@" + Acc(1) + ">, ask <@" + Acc(2) + "> and <@bob> or <@" + Acc(1) + "x>";
  EXPECT_EQ(svc_->people().MentionsAsTyped(base::Context(), text),
            "hi @ann, ask @someone and <@bob> or <@" + Acc(1) + "x>");
  EXPECT_EQ(people_.Asked(), (std::vector<Ids>{{Acc(1), Acc(2)}}));

  EXPECT_EQ(svc_->people().MentionsAsTyped(base::Context(), "no one here <@"), "no one here <@");
  EXPECT_EQ(people_.Calls(), 1u) << "a text without mentions makes no call";

  EXPECT_EQ(People::mentionsWith({{Acc(2), "bo"}}, "<@" + Acc(2) + "><@" + Acc(3) + ">"),
            "@bo@someone");
}

TEST_F(PeopleTest, HeldLookupsReadOnlyTheTable) {
  Hold(1, "Ann", 3 * kDayMs, true);
  Hold(2, "bob");
  api::Person gone;
  gone.ID = Acc(3);
  gone.Username = "cy";
  gone.Removed = true;
  Exec(
      fmt::format("INSERT INTO records_people (server, id, body, read_at) VALUES ('{}', '{}', "
                  "'{}', 1)",
                  server_.Url(), gone.ID, api::ToJSON(gone)));
  Exec(
      fmt::format("INSERT INTO records_people (server, id, body, read_at) VALUES ('{}', '{}', "
                  "'not json', 1)",
                  server_.Url(), Acc(4)));

  const struct {
    std::string text;
    std::string name;
  } cases[] = {
      {Acc(1), "Ann"},  // stale still names
      {Acc(3), ""},     // removed
      {Acc(4), ""},     // unreadable
      {Acc(5), ""},     // not held
      {kMe, "wren"},    // the login's own
      {"bob", "bob"},   // no account id: as it came
  };
  for (const auto& c : cases) EXPECT_EQ(svc_->people().heldUsername(c.text), c.name) << c.text;

  EXPECT_EQ(svc_->people().heldAccountOf(server_.Url(), "aNN"), Acc(1));
  EXPECT_EQ(svc_->people().heldAccountOf(server_.Url(), "cy"), Acc(3))
      << "a removed person still counts";
  EXPECT_EQ(svc_->people().heldAccountOf(server_.Url(), "dee"), "");
  EXPECT_EQ(svc_->people().heldAccountOf("https://other.test", "bob"), "");

  EXPECT_EQ(svc_->people().heldNames(server_.Url()),
            (std::map<std::string, std::string>{{Acc(1), "Ann"}, {Acc(2), "bob"}, {kMe, "wren"}}));
  EXPECT_TRUE(svc_->people().heldNames("https://other.test").empty());
  EXPECT_EQ(people_.Calls(), 0u);
}

}  // namespace
}  // namespace quav::records::service
