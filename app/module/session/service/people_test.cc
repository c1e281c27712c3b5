// People references: the check of the names, contacts through the account server's
// organisation memberships, and the server's failures.
#include <string>
#include <vector>

#include "app/module/session/service/refs_testing.h"

namespace quav::session::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every case goes through the full People call rather than CheckPeople alone, so the empty call
// list after the loop shows that each refusal came before any request to the server.
TEST_F(RefsTest, NamesAreCheckedBeforeAnyCall) {
  NewRefs();
  // Eleven distinct handles, person0 to person10, each valid by itself, so the refusal can only
  // come from the count.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("person" + std::to_string(i));
  struct Case {
    std::string name;
    RefsPeer::PersonEntries entries;
    Refusal want;
    std::string says;
  };
  const Refusal handle{"session.people_username_must_handle", api::Code::INVALID_ARGUMENT,
                       "people.username"};
  // The lengths 2 and 33 fail here and 3 and 32 pass further down, which fixes the range at 3 to
  // 32 characters. A null entry gets the same refusal as a malformed handle. Ann and ann count as
  // one person, since the duplicate check ignores case.
  const std::vector<Case> cases = {
      {"eleven",
       Names(eleven),
       {"session.people_holds_at_most", api::Code::INVALID_ARGUMENT, "people"},
       "people holds at most 10 people"},
      {"two characters", Names({"ab"}), handle, ""},
      {"33 characters", Names({std::string(33, 'x')}), handle, ""},
      {"a space", Names({"ann b"}), handle, ""},
      {"an at sign", Names({"@ann"}), handle, ""},
      {"missing entry", {nullptr}, handle, ""},
      {"twice in two cases",
       Names({"Ann", "bob", "ann"}),
       {"session.person_named_twice", api::Code::INVALID_ARGUMENT, "people.username"},
       "ann is named twice"},
  };
  for (const Case& c : cases) {
    Refusal got = RefusalOf(base::Thrown([&] { RefsPeer::People(*svc_, c.entries); }));
    EXPECT_EQ(got, c.want) << c.name << ": " << got;
    EXPECT_THAT(got.message, HasSubstr(c.says)) << c.name;
  }
  EXPECT_THAT(server_.Calls(), IsEmpty());
  // Starts as person0 to person9, gains one handle and loses person0, so it holds exactly ten
  // again: the limit itself is allowed. The added handle shows that a dot, an underscore, a hyphen
  // and a capital are accepted.
  std::vector<std::string> ten(eleven.begin(), eleven.end() - 1);
  ten.push_back("a.b_c-D");
  ten.erase(ten.begin());
  // CheckPeople is called directly because People would go on to ask the server about names that
  // pass.
  EXPECT_NO_THROW(RefsPeer::CheckPeople(Names(ten)));
  EXPECT_NO_THROW(RefsPeer::CheckPeople(Names({"abc", std::string(32, 'x')})));
  // Naming nobody is no error: People gives an empty result instead of a refusal.
  EXPECT_FALSE(RefsPeer::People(*svc_, {}));
}

// Being signed out and being signed in with an empty token give the same refusal, and neither
// reaches the server.
TEST_F(RefsTest, PeopleNeedASignedInAccountAndAServer) {
  NewRefs();
  SignedIn(false);
  const Refusal sign_in{"session.people_need_sign_in", api::Code::FAILED_PRECONDITION, "people"};
  EXPECT_EQ(RefusalOf(base::Thrown([&] { RefsPeer::People(*svc_, Names({"ann"})); })), sign_in);
  SignedIn(true);
  {
    std::lock_guard lock(login_.mu);
    login_.login.Token.clear();
  }
  EXPECT_EQ(RefusalOf(base::Thrown([&] { RefsPeer::People(*svc_, Names({"ann"})); })), sign_in);
  EXPECT_THAT(server_.Calls(), IsEmpty());

  {
    std::lock_guard lock(login_.mu);
    // With the token back, the next refusal can only come from the absent server and not from the
    // sign-in check.
    login_.login.Token = "tk";
  }
  // The old service is destroyed before NewRefs builds the next one, so two never run on the same
  // fixture.
  svc_.reset();
  NewRefs({.server = false});
  Refusal got = RefusalOf(base::Thrown([&] { RefsPeer::People(*svc_, Names({"Ann", "bob"})); }));
  EXPECT_EQ(got, (Refusal{"session.server_cannot_reached_check_people", api::Code::UNAVAILABLE,
                          "people"}));
  // Two people were asked about, but the message names the first, in the spelling of the request.
  EXPECT_EQ(got.message, "the server cannot be reached to check Ann");
}

class ContactsTest : public RefsTest {
 protected:
  void SetUp() override {
    RefsTest::SetUp();
    Good();
  }
  // Kept apart from SetUp so that a test which has overridden an answer can put the working ones
  // back.
  void Good() {
    // Two organisations: zeta listed first, acme second.
    server_.Answer("/identity/v1/orgs", {.body = R"({"items":[{"slug":"zeta"},{"slug":"acme"}]})"});
    // Ann is in both organisations with different spellings and display names, so a test can tell
    // which listing was used. The kind of bob marks the bot case.
    server_.Answer(
        "/identity/v1/orgs/zeta/members",
        {.body =
             R"({"items":[)"
             R"({"username":"Ann","account_id":"acct_ann","display_name":"Ann Zeta","pronouns":2},)"
             R"({"username":"bob","account_id":"acct_bob","display_name":"Bob","kind":2},)"
             R"({"username":"myself","account_id":"a1","display_name":"Me"}]})"});
    // Carl is only in this second organisation, so finding him takes an answer from both. The
    // signed-in person is in both, so a refusal of that name cannot come from sharing no
    // organisation.
    server_.Answer(
        "/identity/v1/orgs/acme/members",
        {.body =
             R"({"items":[)"
             R"({"username":"ann","account_id":"acct_ann","display_name":"Ann Acme"},)"
             R"({"username":"carl","account_id":"acct_carl","display_name":"Carl","kind":1,"pronouns":3},)"
             R"({"username":"myself","account_id":"a1","display_name":"Me"}]})"});
  }
};

// Follows ANN through the lookup: it is asked for as ann, matches Ann in zeta, and is stored with
// the server's spelling and account id. Results keep the order of the request.
TEST_F(ContactsTest, ContactsAreThoseWhoShareAnOrganisation) {
  NewRefs();
  auto n = RefsPeer::People(*svc_, Names({"ANN", "Carl"}));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->stored.size(), 2u);
  EXPECT_EQ(n->stored[0].Username, "Ann");
  EXPECT_EQ(n->stored[0].AccountID, "acct_ann");
  EXPECT_EQ(n->stored[1].Username, "carl");
  EXPECT_EQ(n->stored[1].AccountID, "acct_carl");
  // The first organisation that listed a person gives the name and pronouns; the
  // organisations are sorted.
  EXPECT_EQ(n->given,
            (std::vector<harness::Person>{{"Ann", "Ann Zeta", "she/her", {"acme", "zeta"}},
                                          {"carl", "Carl", "they/them", {"acme"}}}));
  // One request per organisation carries all the names, in lower case. The organisations are asked
  // in the server's order, zeta first, although each person's list of them is sorted.
  EXPECT_THAT(server_.Paths(),
              ElementsAre("GET /identity/v1/orgs",
                          "GET /identity/v1/orgs/zeta/members?usernames=ann&usernames=carl",
                          "GET /identity/v1/orgs/acme/members?usernames=ann&usernames=carl"));
}

// Three different reasons give one and the same refusal. Ann is a valid contact and comes first,
// so the refusal is due to the second name, which the message repeats with its capitals, as in
// MySelf.
TEST_F(ContactsTest, NoContactIsRefusedAsWritten) {
  NewRefs();
  struct Case {
    std::string name, username;
  };
  for (const Case& c : std::vector<Case>{
           {"the signed-in person", "MySelf"}, {"a bot", "bob"}, {"nobody shared", "Dora"}}) {
    Refusal got = RefusalOf(base::Thrown([&] {
      RefsPeer::People(*svc_, Names({"ann", c.username}));
    }));
    EXPECT_EQ(got, (Refusal{"session.no_contact_named", api::Code::NOT_FOUND, "people.username"}))
        << c.name << ": " << got;
    EXPECT_THAT(got.message, HasSubstr("no contact " + c.username + ":")) << c.name;
  }
}

TEST_F(ContactsTest, TheServersFailuresNameTheFirstPerson) {
  NewRefs();
  struct Case {
    std::string name, path;
    ScriptedServer::Reply reply;
    Refusal want;
    std::string says;
  };
  // Both refusals are UNAVAILABLE on the same field, and the key tells them apart: one for a
  // server that is unreachable or does not serve the call, the other for any other failure tried
  // here, with its cause in the message.
  const Refusal unreachable{"session.server_cannot_reached_check_people", api::Code::UNAVAILABLE,
                            "people"};
  const Refusal could_not{"session.server_could_not_say_contact", api::Code::UNAVAILABLE, "people"};
  // The acme failures arrive after zeta has already listed Ann, and the whole call is still
  // refused: a partial membership list is not used.
  const std::vector<Case> cases = {
      {"organisations unreachable",
       "/identity/v1/orgs",
       {.fail = std::make_exception_ptr(port::Unreachable({.Host = "account.test"}))},
       unreachable,
       "the server cannot be reached to check Ann"},
      {"members not served",
       "/identity/v1/orgs/acme/members",
       {.fail = std::make_exception_ptr(port::NotServed("account.test"))},
       unreachable,
       "Ann"},
      {"members fail otherwise",
       "/identity/v1/orgs/acme/members",
       {.fail = std::make_exception_ptr(base::Error("connection reset"))},
       could_not,
       "whether Ann is a contact: connection reset"},
      {"a refusal in the envelope",
       "/identity/v1/orgs",
       {.status = 403,
        .body = R"({"error":{"code":7,"message":"this token may not list organizations"}})"},
       could_not,
       "this token may not list organizations"},
      {"an unreadable answer", "/identity/v1/orgs", {.body = "[1,2"}, could_not, "unreadable"},
  };
  for (const Case& c : cases) {
    // Restores the answers before the case overrides one. Otherwise the unreachable organisations
    // of the first case would still be in place in the third, which would then get the wrong
    // refusal.
    Good();
    server_.Answer(c.path, c.reply);
    Refusal got = RefusalOf(base::Thrown([&] { RefsPeer::People(*svc_, Names({"Ann", "carl"})); }));
    EXPECT_EQ(got, c.want) << c.name << ": " << got;
    EXPECT_THAT(got.message, HasSubstr(c.says)) << c.name;
  }
}

}  // namespace
}  // namespace quav::session::service
