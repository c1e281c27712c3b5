/*
 * Runs the service's offer loop on a background thread against a fake account server, a fake
 * sign-in and the fixture's store and clock, and checks what reaches the server and what the
 * service keeps of the answers. Tests usually build the service, create agents and only then start
 * the loop, so the first offer has a known content. They wait for a number of offers before
 * reading them, and let the loop settle before claiming that no further call came. The fake
 * server's fields are shared with the loop thread and are touched under its mutex. The last test
 * needs no loop and covers the receipts of the write path.
 */
#include "app/module/agent/service/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/agent/service/service_testing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"

namespace quav::agent::service::testing {
namespace {

// In text order this id comes before kSkill2; a test stores the two reversed to show that the
// offer keeps the stored order.
constexpr char kSkill1[] = "sk_00000000000000000000000000000001";
constexpr char kSkill2[] = "sk_00000000000000000000000000000002";
constexpr char kProject[] = "pr_0123456789abcdef0123456789abcdef";
constexpr char kSubject[] = "sj_0123456789abcdef0123456789abcdef";

// The id names the write for its receipt: separate writes need separate ids, and a repeated id
// asks for the earlier answer.
std::shared_ptr<api::WriteMeta> Meta(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

// Keeps every record logged.
class Captured : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override {
    // The loop thread logs while the test thread reads, so both sides lock and Records() hands out
    // a copy.
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::vector<base::log::Record> Records() {
    std::lock_guard lock(mu);
    return records;
  }

 private:
  std::mutex mu;
  std::vector<base::log::Record> records;
};

// The offer loop of a service that serves, over the fixture's store, with a fake account server
// and sign-in.
class OfferLoopTest : public ServiceTest {
 protected:
  FakeAccountServer server_;
  port::testing::FakeSignedIn login_{port::Login{.Server = "https://account.test",
                                                 .Token = "tk-1",
                                                 .AccountID = "ac_1",
                                                 .Username = "me",
                                                 .Registered = true}};
  std::shared_ptr<Captured> logged_ = std::make_shared<Captured>();
  std::unique_ptr<Service> svc_;
  // Members are destroyed in reverse order, and a jthread's destructor requests the stop and
  // joins. Anything the loop uses has to be declared above it.
  std::jthread loop_;  // stopped and joined before the service goes
  // Creates and deletes share this counter, so a create followed by a delete gets "create-1" and
  // "delete-2", and no write is taken for a replay of another.
  int made_ = 0;

  Options Serving() {
    Options o = Opts();
    o.Server = &server_;
    o.Login = &login_;
    o.Serve = true;
    o.Log = base::log::Logger(logged_);
    return o;
  }
  void Build() { svc_ = NewService(Serving()); }
  void RunLoop() {
    // The stop token becomes the loop's context, so stopping the thread also ends a wait inside
    // Run.
    loop_ = std::jthread([this](std::stop_token stop) { svc_->Run(base::Context(stop)); });
  }

  api::HostedAgentResult Create(const std::string& name, api::AgentMode mode = api::AgentMode::ASK,
                                std::vector<std::string> skills = {}) {
    api::CreateAgentRequest req;
    req.WriteMeta = Meta("create-" + std::to_string(++made_));
    req.Name = name;
    req.Harness = "echo";
    req.Workdir = work_;
    req.Mode = mode;
    req.SkillIds = std::move(skills);
    return svc_->CreateAgent(base::Context(), req);
  }
  void Delete(const std::string& name) {
    api::DeleteAgentRequest req;
    req.WriteMeta = Meta("delete-" + std::to_string(++made_));
    req.Name = name;
    svc_->DeleteAgent(req);
  }
  // Keeps the order of the offer, so comparing the result also checks the order in which agents
  // are sent.
  std::vector<std::string> Names(const api::OfferAgentsRequest& offer) {
    std::vector<std::string> names;
    for (const auto& a : offer.GetAgents()) names.push_back(a->Name);
    return names;
  }
};

// With no agents and no stored fact of an earlier offer, offer() returns before its first network
// call, so not even the device list is asked for.
TEST_F(OfferLoopTest, ADeviceThatNeverOfferedMakesNoCall) {
  Build();
  RunLoop();
  ASSERT_TRUE(login_.Settle());
  // A new sign-in finds nothing to offer either.
  login_.Change([](port::Login& l, bool&) { l.Token = "tk-2"; });
  ASSERT_TRUE(login_.Settle());
  EXPECT_EQ(server_.Offers(), 0u);
  std::lock_guard lock(server_.mu);
  EXPECT_TRUE(server_.calls.empty());
}

// The first offer stores the fact "1", so the empty list after the delete is still sent. That
// withdrawal stores "0", and the round for the new token then stops before any call.
TEST_F(OfferLoopTest, TheLastAgentDeletedIsWithdrawnOnce) {
  Build();
  Create("a");
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(1));
  EXPECT_EQ(Names(*server_.Offer(0)), std::vector<std::string>{"a"});

  Delete("a");
  ASSERT_TRUE(server_.AwaitOffers(2));
  const auto withdrawal = server_.Offer(1);
  // The field must be present and empty. An absent list would not tell the server that there are
  // no agents left.
  ASSERT_TRUE(withdrawal->Agents.has_value());
  EXPECT_TRUE(withdrawal->Agents->empty());

  // Nothing is listed any more: neither a new sign-in nor another round calls again.
  login_.Change([](port::Login& l, bool&) { l.Token = "tk-2"; });
  ASSERT_TRUE(login_.Settle());
  EXPECT_EQ(server_.Offers(), 2u);
  EXPECT_TRUE(svc_->serving().empty());
}

TEST_F(OfferLoopTest, AChangeDuringAnOfferLeadsToAnotherOffer) {
  Build();
  Create("a");
  {
    std::lock_guard lock(server_.mu);
    // The hook runs on the loop thread while the first offer is under way, after the loop has read
    // the change count and the list.
    server_.during = [this] { Create("b"); };
  }
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(2));
  // Creating "a" makes the count 1, and the first key ends in it. Creating "b" makes it 2, so the
  // next key differs and the second offer carries both.
  EXPECT_EQ(Names(*server_.Offer(0)), std::vector<std::string>{"a"});
  EXPECT_EQ(Names(*server_.Offer(1)), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(login_.Settle());
  // The second offer is made with the current count, so a later round finds the same key and stays
  // quiet.
  EXPECT_EQ(server_.Offers(), 2u);
  EXPECT_EQ(svc_->serving(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(OfferLoopTest, ANewSignInOffersAgainAndASignOutDoesNot) {
  Build();
  Create("a");
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(1));

  // The agents are unchanged here; the token alone makes a new key, and below the server address
  // alone does the same.
  login_.Change([](port::Login& l, bool&) { l.Token = "tk-2"; });
  ASSERT_TRUE(server_.AwaitOffers(2));
  login_.Change([](port::Login& l, bool&) { l.Server = "https://other.test"; });
  ASSERT_TRUE(server_.AwaitOffers(3));
  // Without a login the loop goes back to waiting and makes no call, so the count stays at three.
  login_.Change([](port::Login&, bool& signed_in) { signed_in = false; });
  ASSERT_TRUE(login_.Settle());

  EXPECT_EQ(server_.Offers(), 3u);
  std::lock_guard lock(server_.mu);
  ASSERT_EQ(server_.offeredWith.size(), 3u);
  EXPECT_EQ(server_.offeredWith[0].Token, "tk-1");
  EXPECT_EQ(server_.offeredWith[1].Token, "tk-2");
  EXPECT_EQ(server_.offeredWith[2].Server, "https://other.test");
  // A new sign-in gets the full list, not just what changed since the last offer.
  EXPECT_EQ(server_.offers[1].Agents->size(), 1u);
}

TEST_F(OfferLoopTest, AnUnregisteredDeviceWaitsForItsRegistration) {
  // Set directly, since no loop is running yet. The later change goes through Change, which also
  // has to wake the loop.
  login_.login.Registered = false;
  Build();
  Create("a");
  RunLoop();
  ASSERT_TRUE(login_.Settle());
  EXPECT_EQ(server_.Offers(), 0u);

  login_.Change([](port::Login& l, bool&) { l.Registered = true; });
  ASSERT_TRUE(server_.AwaitOffers(1));
  EXPECT_EQ(Names(*server_.Offer(0)), std::vector<std::string>{"a"});
}

TEST_F(OfferLoopTest, AFailedOfferIsMadeAgainAfterFiveSeconds) {
  Build();
  Create("a");
  {
    std::lock_guard lock(server_.mu);
    server_.failOffers = 1;
  }
  // Worked out before the loop starts. The fake clock moves only when advanced, so the pause ends
  // exactly five seconds from this reading.
  const base::Instant pause_ends = base::Later(clock_.Steady(), base::kSecond * 5);
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(1));
  // The loop must be asleep before the clock moves. Were the four seconds added first, the pause
  // would start at 4 and end at 9, and the second offer would not come at 5.
  clock_.AwaitDeadline(pause_ends);

  // A sign-in change does not cut the pause short.
  login_.Change();
  clock_.Advance(base::kSecond * 4);
  EXPECT_EQ(server_.Offers(), 1u);
  // The failed call throws before the answer is stored, so the list of served names is still
  // empty.
  EXPECT_TRUE(svc_->serving().empty());

  // Four seconds and one more make five, the full pause.
  clock_.Advance(base::kSecond);
  ASSERT_TRUE(server_.AwaitOffers(2));
  // Nothing changed in the store during the pause, so the retry must repeat the first request
  // exactly.
  EXPECT_EQ(api::ToJSON(*server_.Offer(1)), api::ToJSON(*server_.Offer(0)));
  ASSERT_TRUE(login_.Settle());
  EXPECT_EQ(svc_->serving(), std::vector<std::string>{"a"});

  std::vector<base::log::Record> warned;
  for (const auto& r : logged_->Records()) {
    if (r.msg == "agents: serving failed, trying again") warned.push_back(r);
  }
  // One failure gives one warning; the successful retry logs none of its own.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::kWarn);
  ASSERT_EQ(warned[0].attrs.size(), 1u);
  EXPECT_EQ(warned[0].attrs[0].key, "error");
  EXPECT_EQ(std::get<std::string>(warned[0].attrs[0].value), "the account server is away");
}

TEST_F(OfferLoopTest, TheDeviceNameIsTheAccountsElseTheMachines) {
  auto device = [](std::string id, std::string name) {
    auto d = std::make_shared<api::Device>();
    d->ID = std::move(id);
    d->Name = std::move(name);
    return d;
  };
  struct Case {
    const char* what;
    bool answers;
    bool listsThis;
    std::string want;
  };
  const Case cases[] = {
      {"listed", true, true, "Work laptop"},
      {"unlisted", true, false, "testbox"},
      {"unanswered", false, false, "testbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own server, so its offers and calls start empty, while the store is shared
    // by all three.
    FakeAccountServer server;
    if (c.answers) {
      api::ListDevicesResult listed;
      listed.Items.emplace();
      // Another device comes first in the list, so taking the first entry instead of matching the
      // id would give "Phone".
      listed.Items->push_back(device("dev_other", "Phone"));
      if (c.listsThis) listed.Items->push_back(device(st_->DeviceID(), "Work laptop"));
      server.devices = listed;
    }
    Options o = Serving();
    o.Server = &server;
    auto svc = NewService(std::move(o));
    api::CreateAgentRequest req;
    // The receipts live in the shared store, so the case's name keeps the id from matching that of
    // an earlier case.
    req.WriteMeta = Meta(std::string("create-") + c.what);
    req.Name = "a";
    req.Harness = "echo";
    req.Workdir = work_;
    svc->CreateAgent(base::Context(), req);
    {
      // The inner block joins the loop before the recorded calls are checked, and before svc and
      // server, which it refers to, go out of scope.
      std::jthread loop([&](std::stop_token stop) { svc->Run(base::Context(stop)); });
      ASSERT_TRUE(server.AwaitOffers(1));
    }
    const auto offer = server.Offer(0);
    EXPECT_EQ(offer->DeviceName, c.want);
    EXPECT_EQ(offer->Device, st_->DeviceID());
    std::lock_guard lock(server.mu);
    bool asked = false;
    for (size_t i = 0; i < server.calls.size(); ++i) {
      // The calls also include the offer itself; only the device listing is checked, with
      // calledWith read at the same index.
      if (server.calls[i].Path != "/devices/v1/devices") continue;
      asked = true;
      EXPECT_EQ(server.calls[i].Method, "GET");
      EXPECT_EQ(server.calledWith[i].Server, "https://account.test");
      EXPECT_EQ(server.calledWith[i].Token, "tk-1");
    }
    // Holds for the unanswered case too: the machine's name is used after asking and failing, not
    // in place of asking.
    EXPECT_TRUE(asked);
    // Empties the shared store, so the next case can create an agent "a" again. The loop has
    // ended, so this delete is not offered.
    api::DeleteAgentRequest del;
    del.WriteMeta = Meta(std::string("delete-") + c.what);
    del.Name = "a";
    svc->DeleteAgent(del);
  }
}

TEST_F(OfferLoopTest, EachAgentIsOfferedAsStored) {
  Build();
  // Created first but offered second: the list comes in name order, not in order of creation.
  Create("calm", api::AgentMode::DONT_ASK);
  {
    api::CreateAgentRequest req;
    req.WriteMeta = Meta("create-busy");
    req.Name = "busy";
    req.Harness = "claude";
    req.Workdir = work_;
    req.Mode = api::AgentMode::PLAN;
    req.SkillIds = std::vector<std::string>{kSkill2, kSkill1};
    // Gives a project and a subject but no organisation, to check below that an empty id is left
    // out and not sent as empty text.
    auto project = std::make_shared<api::AgentScope>();
    project->ProjectID = kProject;
    project->SubjectID = kSubject;
    req.Scope = std::vector<std::shared_ptr<api::AgentScope>>{project};
    svc_->CreateAgent(base::Context(), req);
    api::PauseAgentRequest pause;
    pause.WriteMeta = Meta("pause-busy");
    pause.Name = "busy";
    svc_->PauseAgent(pause);
  }
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(1));
  const auto offer = server_.Offer(0);
  ASSERT_EQ(Names(*offer), (std::vector<std::string>{"busy", "calm"}));

  const api::OfferedAgent& busy = *offer->GetAgents()[0];
  EXPECT_EQ(busy.Paused, std::optional<bool>(true));
  EXPECT_EQ(busy.Harness, std::optional<std::string>("claude"));
  EXPECT_EQ(busy.Mode, std::optional<api::AgentMode>(api::AgentMode::PLAN));
  EXPECT_EQ(busy.GetSkillIds(), (std::vector<std::string>{kSkill2, kSkill1}));
  ASSERT_EQ(busy.GetScope().size(), 1u);
  EXPECT_EQ(busy.GetScope()[0]->ProjectID, kProject);
  EXPECT_EQ(busy.GetScope()[0]->SubjectID, std::optional<std::string>(kSubject));
  EXPECT_FALSE(busy.GetScope()[0]->OrgID.has_value());
  EXPECT_FALSE(busy.GetScope()[0]->Inactive.has_value());

  const api::OfferedAgent& calm = *offer->GetAgents()[1];
  // An active agent has no paused field at all, which differs from one that says false.
  EXPECT_FALSE(calm.Paused.has_value());
  EXPECT_EQ(calm.Mode, std::optional<api::AgentMode>(api::AgentMode::DONT_ASK));
  EXPECT_EQ(calm.Workdir, std::optional<std::string>(work_));
  EXPECT_FALSE(calm.Scope.has_value());
  const std::string json = api::ToJSON(calm);
  // Empty skills and an empty description are written out, unlike the paused and scope fields,
  // which are left out.
  EXPECT_NE(json.find("\"skill_ids\":[]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"description\":\"\""), std::string::npos) << json;
}

TEST_F(OfferLoopTest, TheAnswerIsKeptAndUnselectedSkillsAreOfferedAgain) {
  Build();
  Create("a", api::AgentMode::ASK, {kSkill1, kSkill2});
  Create("b");
  // Tells the two answers apart: at 0 the server refuses and unselects, and at 1 it only lists
  // "a".
  int answered = 0;
  std::optional<std::string> refusedBefore;  // b's problem as the second offer is made
  {
    std::lock_guard lock(server_.mu);
    server_.answer = [&](const api::OfferAgentsRequest&) {
      api::OfferAgentsResult r;
      r.Serving = std::vector<std::string>{"a"};
      // Read while the second offer is being answered. The refusal from the first answer is stored
      // by then and not yet cleared by the second.
      if (answered == 1) {
        refusedBefore =
            svc_->GetHostedAgent(api::GetHostedAgentRequest{.Name = "b"}).Agent->Problem;
      }
      if (answered++ == 0) {
        auto refused = std::make_shared<api::OfferRefusal>();
        refused->Name = "b";
        refused->Reason = "harness echo is not listed";
        // No agent has this name. It stands in both lists of the answer to show that an unknown
        // name does not fail the offer.
        auto ghost = std::make_shared<api::OfferRefusal>();
        ghost->Name = "ghost";
        ghost->Reason = "no such agent";
        r.Refused = std::vector<std::shared_ptr<api::OfferRefusal>>{refused, ghost};
        auto drop = std::make_shared<api::UnselectedSkills>();
        drop->Name = "a";
        drop->SkillIds = std::vector<std::string>{kSkill1};
        auto elsewhere = std::make_shared<api::UnselectedSkills>();
        elsewhere->Name = "ghost";
        elsewhere->SkillIds = std::vector<std::string>{kSkill2};
        r.Unselected = std::vector<std::shared_ptr<api::UnselectedSkills>>{drop, elsewhere};
      }
      return r;
    };
  }
  RunLoop();
  ASSERT_TRUE(server_.AwaitOffers(2));
  ASSERT_TRUE(login_.Settle());
  // Dropping kSkill1 from "a" raises the change count and brings the second offer. The entry for
  // "ghost" changes nothing, and the second answer drops nothing, so there is no third.
  EXPECT_EQ(server_.Offers(), 2u);
  EXPECT_EQ(server_.Offer(1)->GetAgents()[0]->GetSkillIds(), std::vector<std::string>{kSkill2});
  EXPECT_EQ(svc_->serving(), std::vector<std::string>{"a"});

  EXPECT_EQ(refusedBefore, std::optional<std::string>("harness echo is not listed"));
  // The second answer refused nothing: the first refusal is cleared again.
  auto b = svc_->GetHostedAgent(api::GetHostedAgentRequest{.Name = "b"});
  EXPECT_FALSE(b.Agent->Problem.has_value());
  // Listed follows the names the server said it serves: "b" was offered without a refusal and is
  // still not listed.
  EXPECT_FALSE(b.Agent->Listed);
  auto a = svc_->GetHostedAgent(api::GetHostedAgentRequest{.Name = "a"});
  EXPECT_TRUE(a.Agent->Listed);
}

TEST_F(OfferLoopTest, WithoutServingTheLoopEndsAtOnceAndTheAgentsArePublished) {
  Build();
  Create("a");
  Options off = Serving();
  off.Serve = false;
  // A second service over the same store, so it finds the agent that svc_ created.
  auto local = NewService(std::move(off));
  local->Start();
  // Runs on the test's own thread with a context that nobody stops, so the test would hang here if
  // Run did not return by itself.
  local->Run(base::Context());  // returns: this host does not serve
  Options no_login = Serving();
  no_login.Login = nullptr;
  // The temporary service lives until the end of this statement, which covers the whole call to
  // Run.
  NewService(std::move(no_login))->Run(base::Context());
  EXPECT_EQ(server_.Offers(), 0u);
  auto published = board_.Agent("a");
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->Workdir, work_);
  EXPECT_FALSE(published->Paused);
}

// The write path, seen through a delete: a repeat is answered from its receipt without running
// again, and another request under the same id is refused.
TEST_F(OfferLoopTest, AWriteIsReplayedByItsCommandID) {
  Build();
  Create("a");
  Create("b");
  // The two creates have already raised the count, so the checks below compare with this value and
  // not with a fixed number.
  const int64_t before = svc_->version();

  api::DeleteAgentRequest del;
  del.WriteMeta = Meta("gone-1");
  del.Name = "a";
  auto first = svc_->DeleteAgent(del);
  ASSERT_TRUE(first.Receipt);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  auto again = svc_->DeleteAgent(del);  // "a" is gone: the mutation does not run again
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The replay gives back the time of the first write, not the time of the repeat.
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  // Only the first delete counts: with 2 before it, the count is 3 after it and still 3 after the
  // replay, so the loop would not be woken again.
  EXPECT_EQ(svc_->version(), before + 1);

  // The same id now comes with a different request. It is refused before the mutation runs, so "b"
  // is still there and the count has not moved.
  del.Name = "b";
  try {
    svc_->DeleteAgent(del);
    ADD_FAILURE() << "another request under a used id was taken";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::COMMAND_REUSED);
    EXPECT_EQ(e.Field(), "write_meta.command_id");
  }
  EXPECT_TRUE(svc_->GetHostedAgent(api::GetHostedAgentRequest{.Name = "b"}).Agent);
  EXPECT_EQ(svc_->version(), before + 1);
}

}  // namespace
}  // namespace quav::agent::service::testing
