// Session references on a real store and a scripted account server; and a message with
// references, people and a quote carried to the echo harness as its input blocks.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/service/refs_testing.h"
#include "app/port/testing/signed_in.h"

namespace quav::session::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each bad list breaks one rule of checkRefs, which goes through the whole list before referenced
// resolves its first entry. That order is what keeps the scripted server's call list empty, even
// where valid ids stand ahead of the bad one.
TEST_F(RefsTest, TheListIsCheckedBeforeAnyLookUp) {
  NewRefs();
  std::vector<std::string> eleven;
  // The ids run from 2 to 12, which is eleven, one over kSessionRefsMax. The count is tested
  // before any entry is read.
  for (int i = 2; i <= 12; ++i) eleven.push_back(Sid(i));
  struct Case {
    std::string name;
    RefsPeer::RefEntries entries;
    Refusal want;
  };
  // A null entry gets the same refusal as a malformed id, because checkRefs tests the pointer
  // before it reads the ID. In the last case the third insert into the seen set finds Sid(2)
  // already there and refuses the list.
  const std::vector<Case> cases = {
      {"eleven",
       Refs(eleven),
       {"session.session_refs_holds_at_most_2", api::Code::INVALID_ARGUMENT, "session_refs"}},
      {"missing entry",
       {nullptr},
       {"session.session_refs_id_must_se", api::Code::INVALID_ARGUMENT, "session_refs.id"}},
      {"capital hex",
       Refs({"se_0000000000000000000000000000000A"}),
       {"session.session_refs_id_must_se", api::Code::INVALID_ARGUMENT, "session_refs.id"}},
      {"too short",
       Refs({"se_123"}),
       {"session.session_refs_id_must_se", api::Code::INVALID_ARGUMENT, "session_refs.id"}},
      {"its own session",
       Refs({kSession}),
       {"session.message_does_not_point_at", api::Code::INVALID_ARGUMENT, "session_refs.id"}},
      {"twice",
       Refs({Sid(2), Sid(3), Sid(2)}),
       {"session.named_twice", api::Code::INVALID_ARGUMENT, "session_refs.id"}},
  };
  for (const Case& c : cases) {
    Refusal got =
        RefusalOf(base::Thrown([&] { RefsPeer::Referenced(*svc_, kSession, c.entries); }));
    EXPECT_EQ(got, c.want) << c.name << ": " << got;
  }
  // The cases above give no message text, so the wording is checked here: the refusal names the
  // repeated id, not its position.
  EXPECT_EQ(RefusalOf(base::Thrown([&] {
              RefsPeer::Referenced(*svc_, kSession, Refs({Sid(2), Sid(3), Sid(2)}));
            })).message,
            Sid(2) + " is named twice");
  // Sid(2) and Sid(3) were well formed and came before the duplicate, yet neither was asked for.
  EXPECT_THAT(server_.Calls(), IsEmpty());

  // Ten pass the count; no entries, no references.
  std::vector<std::string> ten;
  // Ids 2 to 11 make exactly ten. Each gets a row in the store, so all of them resolve without the
  // server.
  for (int i = 2; i <= 11; ++i) {
    AddRow(Sid(i), "s" + std::to_string(i), "p", "", "");
    ten.push_back(Sid(i));
  }
  // The limit is inclusive: a size of 10 is not greater than 10, so the list passes.
  auto p = RefsPeer::Referenced(*svc_, kSession, Refs(ten));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stored.size(), 10u);
  // An empty list gives nullopt, not an empty PointedAt. The difference matters to refsOn, which
  // leaves the message alone on nullopt but clears SessionRefs when stored is empty.
  EXPECT_FALSE(RefsPeer::Referenced(*svc_, kSession, {}));
}

// When the row is found, sessionRefOf fills the reference from it and returns before it reaches
// the server part. Signing in changes the owner's name and nothing else.
TEST_F(RefsTest, ASessionOfThisDeviceComesFromItsRow) {
  NewRefs();
  const std::string here = Sid(7);
  AddRow(here, "Local work", "pr_1", "sj_1", "mia");
  // Signed out, reports_.login() throws and the look-up swallows it, so the reference comes back
  // whole with an empty Owner.
  for (bool in : {false, true}) {
    SignedIn(in);
    auto p = RefsPeer::Referenced(*svc_, kSession, Refs({here}));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->given.size(), 1u);
    const harness::SessionRef& r = p->given[0];
    EXPECT_EQ(r.ID, here);
    EXPECT_EQ(r.Title, "Local work");  // the caller's title is not taken
    EXPECT_EQ(r.Project, "pr_1");
    EXPECT_EQ(r.Subject, "sj_1");
    EXPECT_EQ(r.Agent, "mia");
    // The row is in this device's store, so the device named is this one.
    EXPECT_EQ(r.Device, st_->DeviceID());
    EXPECT_EQ(r.Owner, in ? "myself" : "") << "signed in: " << in;
    // The stored half keeps the id and title; project, subject, agent, device and owner travel in
    // the given half.
    ASSERT_EQ(p->stored.size(), 1u);
    EXPECT_EQ(p->stored[0].ID, here);
    EXPECT_EQ(p->stored[0].Title, "Local work");
  }
  EXPECT_THAT(server_.Calls(), IsEmpty());
}

// Sid(9) gets no row here, so each look-up falls through to the account server and takes its
// fields from the copy in the answer.
TEST_F(RefsTest, ASessionOfAnotherDeviceComesFromTheServersCopy) {
  NewRefs();
  const std::string there = Sid(9);
  struct Case {
    int level;
    std::string owner;
  };
  // The account is signed in as "myself" at every level, but sessionRefOf names it as owner only
  // when the copy's level is OWNER. Levels 1 and 2 can read the session and still leave Owner
  // empty.
  for (const Case& c : std::vector<Case>{{1, ""}, {2, ""}, {3, "myself"}}) {
    server_.Answer("/sessions/v1/copies/" + there, {.body = CopyBody(there, c.level)});
    auto p = RefsPeer::Referenced(*svc_, kSession, Refs({there}));
    ASSERT_TRUE(p);
    const harness::SessionRef& r = p->given.at(0);
    EXPECT_EQ(r.Title, "Remote work");
    EXPECT_EQ(r.Project, "pr_9");
    EXPECT_EQ(r.Subject, "sj_2");
    EXPECT_EQ(r.Agent, "ada");
    // The device comes from the copy, not from this device's own id.
    EXPECT_EQ(r.Device, "dv_other");
    EXPECT_EQ(r.Owner, c.owner) << "level " << c.level;
  }
  std::vector<ScriptedServer::Seen> calls = server_.Calls();
  // Three look-ups of the same id make three calls: an earlier answer is not reused, so a changed
  // level takes effect at once.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call.Method, "GET");
  EXPECT_EQ(calls[0].call.Path, "/sessions/v1/copies/" + there);
  // The session id travels in the path, so the request has no body.
  EXPECT_FALSE(calls[0].call.Body);
  EXPECT_EQ(calls[0].server, "https://account.test");
  EXPECT_EQ(calls[0].token, "tk");
}

// What sessionRefOf refuses with depends on whether an answer arrived. Its Heard callback records
// the status of one that did; if the status is still empty in the catch block, the server did not
// answer.
TEST_F(RefsTest, TheServersFailuresAreRefusalsOnTheReference) {
  NewRefs();
  const std::string there = Sid(9);
  const std::string path = "/sessions/v1/copies/" + there;
  struct Case {
    std::string name;
    ScriptedServer::Reply reply;
    Refusal want;
    std::string says;  // part of the message
  };
  // The first three cases fail without an answer: two match ErrNoAnswer and share a refusal, while
  // the third is another error whose text is carried into the message. Then 404 means no readable
  // session, and 500 is reported with its number. The last two are answers that cannot be used:
  // "<html>" does not decode, and the other has no session in it. Both end as unreadable.
  const std::vector<Case> cases = {
      {"unreachable",
       {.fail = std::make_exception_ptr(port::Unreachable({.Host = "account.test"}))},
       {"session.server_cannot_reached_check", api::Code::UNAVAILABLE, "session_refs.id"},
       "the server cannot be reached to check " + there},
      {"not served",
       {.fail = std::make_exception_ptr(port::NotServed("account.test"))},
       {"session.server_cannot_reached_check", api::Code::UNAVAILABLE, "session_refs.id"},
       "cannot be reached"},
      {"another failure",
       {.fail = std::make_exception_ptr(base::Error("tls: bad record"))},
       {"session.server_could_not_say_whether", api::Code::UNAVAILABLE, "session_refs.id"},
       "may be read: tls: bad record"},
      {"not found",
       {.status = 404},
       {"session.no_session_that_session_s", api::Code::INVALID_ARGUMENT, "session_refs.id"},
       "no session " + there + " that this session's owner may read"},
      {"another status",
       {.status = 500},
       {"session.server_could_not_say_whether_2", api::Code::UNAVAILABLE, "session_refs.id"},
       "may be read (500)"},
      {"not json",
       {.body = "<html>"},
       {"session.server_s_answer_about_unreadable", api::Code::UNAVAILABLE, "session_refs.id"},
       "unreadable"},
      {"no session",
       {.body = R"({"device":"dv_other","level":3})"},
       {"session.server_s_answer_about_unreadable", api::Code::UNAVAILABLE, "session_refs.id"},
       "unreadable"},
  };
  for (const Case& c : cases) {
    // All cases use one path, so the reply has to be set anew before each look-up.
    server_.Answer(path, c.reply);
    Refusal got =
        RefusalOf(base::Thrown([&] { RefsPeer::Referenced(*svc_, kSession, Refs({there})); }));
    EXPECT_EQ(got, c.want) << c.name << ": " << got;
    // Some cases share a key, so the text is what shows that the id, the status or the underlying
    // error reached the message.
    EXPECT_THAT(got.message, HasSubstr(c.says)) << c.name;
  }

  // Signed out, a session of another device cannot be checked at all.
  SignedIn(false);
  // The cases above have already made calls, so the count is compared with this value and not with
  // zero.
  const size_t before = server_.Calls().size();
  // The failed login is turned into a refusal before any request is built. The code is
  // FAILED_PRECONDITION, not UNAVAILABLE, since the obstacle is this device's sign-in and not the
  // server.
  EXPECT_EQ(RefusalOf(base::Thrown([&] { RefsPeer::Referenced(*svc_, kSession, Refs({there})); })),
            (Refusal{"session.not_device_session_another_device", api::Code::FAILED_PRECONDITION,
                     "session_refs.id"}));
  EXPECT_EQ(server_.Calls().size(), before);
}

// The null test on opt_.Server must come before Heard is built, because that dereferences the
// pointer. The refusal has the same key as for a server that does not answer.
TEST_F(RefsTest, WithoutAServerAnotherDevicesSessionCannotBeChecked) {
  NewRefs({.server = false});
  EXPECT_EQ(
      RefusalOf(base::Thrown([&] { RefsPeer::Referenced(*svc_, kSession, Refs({Sid(9)})); })),
      (Refusal{"session.server_cannot_reached_check", api::Code::UNAVAILABLE, "session_refs.id"}));
}

// Entries are resolved in the order given, and the first throw leaves referenced at once,
// discarding what was gathered. Sid(8) would resolve, but it stands behind the failing Sid(9) and
// is not asked for.
TEST_F(RefsTest, TheFirstFailingReferenceEndsTheLookUp) {
  NewRefs();
  server_.Answer("/sessions/v1/copies/" + Sid(8), {.body = CopyBody(Sid(8), 3)});
  // Sid(9) has no answer: the server says 404.
  EXPECT_EQ(RefusalOf(base::Thrown([&] {
              RefsPeer::Referenced(*svc_, kSession, Refs({Sid(9), Sid(8)}));
            })).key,
            "session.no_session_that_session_s");
  EXPECT_THAT(server_.Paths(), ElementsAre("GET /sessions/v1/copies/" + Sid(9)));
}

// refsOn has three outcomes for a column: untouched, cleared to an empty string, or set to JSON.
// References and people follow different rules, so each is checked with the other absent.
TEST_F(RefsTest, TheColumnsHoldWhatWasResolved) {
  RefsPeer::PointedAt refs_only;
  refs_only.stored = {{Sid(2), "two"}};
  RefsPeer::PointedAt people_only;
  // The emplace makes people present; without it refsOn would skip the People column. Bob's empty
  // account id is left out of his JSON entry.
  people_only.people.emplace().stored = {{"ann", "acct_ann"}, {"bob", ""}};
  struct Case {
    std::string name;
    std::optional<RefsPeer::PointedAt> pointed;
    std::string refs, people;
  };
  // With a PointedAt at hand, SessionRefs is always written, so people without references turn
  // "kept" into "". People is written only when its optional is present, so references alone leave
  // it as "kept".
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, "kept", "kept"},
      {"references, no people", refs_only, R"([{"id":")" + Sid(2) + R"(","title":"two"}])", "kept"},
      {"people, no references", people_only, "",
       R"([{"username":"ann","account_id":"acct_ann"},{"username":"bob"}])"},
  };
  for (const Case& c : cases) {
    model::Message m;
    // Both columns start with a marker, since from an empty start "left alone" and "cleared" would
    // look the same.
    m.SessionRefs = "kept";
    m.People = "kept";
    RefsPeer::RefsOn(m, c.pointed);
    EXPECT_EQ(m.SessionRefs, c.refs) << c.name;
    EXPECT_EQ(m.People, c.people) << c.name;
  }
}

// ---- a message with everything, into the echo harness ----

// The echo adapter, with every input its runs are given recorded.
class Recording : public harness::Adapter {
 public:
  // Passes every call on to the echo run it wraps; Submit also notes the input in the adapter that
  // opened it.
  class Run : public harness::Run {
   public:
    Run(std::shared_ptr<harness::Run> inner, Recording* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::vector<std::string> Args() override { return inner_->Args(); }
    void Close() override { inner_->Close(); }
    harness::StringMap Env() override { return inner_->Env(); }
    harness::Receiver<harness::Observation> Observations() override {
      return inner_->Observations();
    }
    void Respond(const base::Context& ctx, const std::string& id,
                 const harness::Answer& a) override {
      inner_->Respond(ctx, id, a);
    }
    // The input is recorded before it is passed on, so once a test has seen the echo of a message,
    // that message's input is already in the list. The inner scope releases the lock first, so the
    // wrapped run is not called with mu held.
    void Submit(const base::Context& ctx, const harness::Input& in) override {
      {
        std::lock_guard lock(owner_->mu);
        owner_->inputs.push_back(in);
      }
      inner_->Submit(ctx, in);
    }
    std::vector<std::string> Unset() override { return inner_->Unset(); }

   private:
    std::shared_ptr<harness::Run> inner_;
    // Not owned: the adapter must outlive the runs it opens, since Submit writes through this
    // pointer.
    Recording* owner_;
  };

  harness::Features Features() override { return echo_.Features(); }
  std::shared_ptr<harness::Run> Open(const base::Context& ctx,
                                     const harness::RunSpec& spec) override {
    return std::make_shared<Run>(echo_.Open(ctx, spec), this);
  }
  // Returns a copy made under the lock, so a test can go through it while a run is still adding
  // inputs.
  std::vector<harness::Input> Inputs() {
    std::lock_guard lock(mu);
    return inputs;
  }

  std::mutex mu;  // guards inputs
  std::vector<harness::Input> inputs;

 private:
  harness::echo::Adapter echo_;
};

class RefsInputTest : public RefsTest {
 protected:
  // Puts the recording adapter in place of the plain one under the name "echo". The options
  // receive a pointer to a member, so the fixture must outlive whatever uses them.
  void More(Options& o) override {
    recording_adapters_.Register("echo", recording_);
    o.Adapters = &recording_adapters_;
  }
  // The test keeps its own share of the registered adapter, to read the recorded inputs from it
  // later.
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  harness::Adapters recording_adapters_;
};

// Follows one message from request to agent input, text blocks and stored row, and then sends it
// again. One reference is local and the other remote, so both ways of resolving feed the same
// block.
TEST_F(RefsInputTest, AMessageCarriesItsReferencesPeopleAndQuoteAsBlocks) {
  NewRefs();
  AddSession();
  AddRow(Sid(7), "Local work", "pr_1", "", "mia");
  server_.Answer("/sessions/v1/copies/" + Sid(9), {.body = CopyBody(Sid(9), 3)});
  server_.Answer("/identity/v1/orgs", {.body = R"({"items":[{"slug":"acme"}]})"});
  server_.Answer("/identity/v1/orgs/acme/members",
                 {.body = R"({"items":[{"username":"Ann","account_id":"acct_ann",)"
                          R"("display_name":"Ann Acme","pronouns":2}]})"});
  const std::string rt = StartReady();

  // This first message is there to be quoted by the second, which needs its stored id.
  api::SendMessageRequest first;
  first.WriteMeta = std::make_shared<api::WriteMeta>();
  first.WriteMeta->CommandID = "m1";
  first.ID = kSession;
  first.Text = "the plan is to ship on Friday";
  api::SendMessageResult quoted = svc_->delivery().SendMessage(first);
  ASSERT_TRUE(quoted.Message);
  // Matches only a finished message by the agent, so neither the person's own text nor a partial
  // reply counts.
  auto replied = [&](const std::string& part) {
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kAgent && m.Final && m.Text.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // Made once, so both waits below share one limit of ten seconds.
  base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  auto until = [&](const std::string& part) {
    for (;;) {
      // The signal is taken before the messages are looked at. In the other order, a reply
      // arriving between the look and the wait could go unnoticed until the limit.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      if (replied(part)) return true;
      // When the limit runs out, one last look catches a reply that came in just at the end.
      if (!changed->Wait(limit)) return replied(part);
    }
  };
  ASSERT_TRUE(until("echo: the plan is"));
  // Seeing the reply does not prove that the runtime is back at its prompt, so that is awaited
  // separately before the second send.
  Await(rt, [](const model::Runtime& r) { return r.Readiness == model::Readiness::kAtPrompt; });

  api::SendMessageRequest req = first;
  // Copying the request copied the shared pointer, so writing "m2" through it would change first's
  // command id too. A new WriteMeta keeps the two commands apart.
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "m2";
  req.Text = "see these";
  req.Quote = std::make_shared<api::QuoteOf>();
  req.Quote->ID = quoted.Message->ID;
  // A blank excerpt ends up as the whole text of the quoted message, as the checks on the input
  // and the row show.
  req.Quote->Excerpt = "  ";
  req.SessionRefs = Refs({Sid(7), Sid(9)});
  // Asked for in lower case, while the member list has "Ann"; the spelling of the list is what is
  // given and stored.
  req.People = Names({"ann"});
  api::SendMessageResult sent = svc_->delivery().SendMessage(req);
  ASSERT_TRUE(sent.Message);
  ASSERT_TRUE(until("echo: see these"));

  std::vector<harness::Input> inputs = recording_->Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  // The first input belongs to the quoted message, the second to the one under test.
  const harness::Input& in = inputs[1];
  ASSERT_TRUE(in.SessionRefs);
  ASSERT_EQ(in.SessionRefs->Items.size(), 2u);
  // The values are, in order: id, title, project, subject, owner, agent, device. The subject is
  // empty because the row was added without one.
  EXPECT_EQ(in.SessionRefs->Items[0], (harness::SessionRef{Sid(7), "Local work", "pr_1", "",
                                                           "myself", "mia", st_->DeviceID()}));
  EXPECT_EQ(in.SessionRefs->Items[1], (harness::SessionRef{Sid(9), "Remote work", "pr_9", "sj_2",
                                                           "myself", "ada", "dv_other"}));
  ASSERT_TRUE(in.People);
  // The display name, the pronouns and the organisation's slug come from the two identity answers.
  // The number 2 there reaches the agent as "she/her".
  EXPECT_EQ(in.People->Items,
            (std::vector<harness::Person>{{"Ann", "Ann Acme", "she/her", {"acme"}}}));
  ASSERT_TRUE(in.Quote);
  EXPECT_EQ(in.Quote->ID, quoted.Message->ID);
  EXPECT_EQ(in.Quote->Author, "person");
  EXPECT_EQ(in.Quote->Excerpt, "the plan is to ship on Friday");
  // In the order the agent reads them: references, people, the quote, then the words.
  std::vector<std::string> blocks = harness::Blocks(in);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_THAT(blocks[0], HasSubstr("<quav kind=\"refs\""));
  // The remote session is the second reference, yet it is found in the first block: one refs block
  // holds them all.
  EXPECT_THAT(blocks[0], HasSubstr("device=\"dv_other\""));
  EXPECT_THAT(blocks[1], HasSubstr("<quav kind=\"people\""));
  EXPECT_THAT(blocks[1], HasSubstr("pronouns=\"she/her\""));
  EXPECT_THAT(blocks[2], HasSubstr("<quav kind=\"quote\""));
  EXPECT_THAT(blocks[2], HasSubstr("> the plan is to ship on Friday"));
  EXPECT_EQ(blocks[3], "see these");

  // The stored message keeps the ids and titles, the people and the checked quote.
  std::optional<model::Message> row;
  st_->Read([&](store::Tx& tx) { row = dal::MessageByID(tx, sent.Message->ID); });
  ASSERT_TRUE(row);
  // The row keeps ids and titles in request order; owner, agent and device went to the agent but
  // are not stored.
  EXPECT_EQ(row->SessionRefs, R"([{"id":")" + Sid(7) + R"(","title":"Local work"},{"id":")" +
                                  Sid(9) + R"(","title":"Remote work"}])");
  // The display name and pronouns are likewise given to the agent and not stored.
  EXPECT_EQ(row->People, R"([{"username":"Ann","account_id":"acct_ann"}])");
  EXPECT_EQ(row->QuoteID, quoted.Message->ID);
  EXPECT_EQ(row->QuoteExcerpt, "the plan is to ship on Friday");
  ASSERT_TRUE(sent.Message->SessionRefs);
  EXPECT_EQ(sent.Message->SessionRefs->size(), 2u);

  // A replay answers from the receipt without asking the server again.
  const size_t calls = server_.Calls().size();
  // The same request with the same command id "m2". Resolving its references or people again would
  // show up as further server calls.
  api::SendMessageResult again = svc_->delivery().SendMessage(req);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(server_.Calls().size(), calls);
  // Nor does the replay hand the message to the agent a second time.
  EXPECT_EQ(recording_->Inputs().size(), 2u);
}

// Resolving has to succeed before anything is stored or submitted, so a bad name or reference
// leaves no trace of the message.
TEST_F(RefsInputTest, AMessageThatCannotBeResolvedIsNeitherGivenNorStored) {
  NewRefs();
  AddSession();
  StartReady();
  api::SendMessageRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "m1";
  req.ID = kSession;
  req.Text = "about that";
  req.People = Names({"nobody"});
  // With no organisations there are no members among whom "nobody" could be found.
  server_.Answer("/identity/v1/orgs", {.body = R"({"items":[]})"});
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(req); })),
            "session.no_contact_named");
  // The people are dropped so that the reference is the one thing left to fail. The command id
  // stays "m1": getting a different refusal shows that the first one was not replayed.
  req.People.reset();
  req.SessionRefs = Refs({Sid(9)});  // the server says 404
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().SendMessage(req); })),
            "session.no_session_that_session_s");
  EXPECT_TRUE(recording_->Inputs().empty());
  // The check is on the author, so messages from anyone but the person would not fail it.
  for (const model::Message& m : Messages()) EXPECT_NE(m.Author, model::Author::kPerson);
}

}  // namespace
}  // namespace quav::session::service
