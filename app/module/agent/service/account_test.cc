/*
 * Runs the account's deliveries, the offer loop's refusals and the one-time conversion of the
 * offered setting against a store, a clock that the tests move by hand, and fakes for the link,
 * login and account server. Edits go in either through the fake link, by kind, or straight into
 * the service's handlers, and the outcome is read back through the service or the store. The cases
 * lean on time: command ids made for deliveries hold the clock's nanoseconds, and the wait for a
 * rename ends on the clock's deadline. Cases with a second thread therefore move the clock only at
 * a known point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "app/port/testing/link.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::agent::service::testing {
namespace {

// A request built here carries its own command id. Reusing an id would make the service replay the
// first write instead of applying the second.
std::shared_ptr<api::WriteMeta> Meta(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

// The text of what fn throws; empty when it throws nothing.
template <class Fn>
std::string Thrown(Fn fn) {
  // Empty doubles as "nothing was thrown", which the waiting delete test relies on.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class AccountTest : public ServiceTest {
 protected:
  // The service keeps a pointer to this fake, so it is declared before svc_ and outlives it.
  port::testing::FakeDeliveries deliveries_;
  std::unique_ptr<Service> svc_;
  // Shared by Create and Rename so that no id repeats within a test: Create("a") then Rename("a",
  // "b") send create-1 and rename-2.
  int made_ = 0;

  void SetUp() override {
    ServiceTest::SetUp();
    Options o = Opts();
    // Has to be set before NewService: the handlers are registered by the construction, with no
    // Start in this fixture.
    o.Deliveries = &deliveries_;
    svc_ = NewService(std::move(o));
  }

  void Create(const std::string& name) {
    api::CreateAgentRequest req;
    req.WriteMeta = Meta("create-" + std::to_string(++made_));
    req.Name = name;
    req.Harness = "echo";
    req.Workdir = work_;
    svc_->CreateAgent(base::Context(), req);
  }
  // Renames the agent, which leaves a pending rename until it is finished.
  void Rename(const std::string& from, const std::string& to) {
    api::UpdateAgentRequest req;
    req.WriteMeta = Meta("rename-" + std::to_string(++made_));
    req.Name = from;
    req.NewName = to;
    svc_->UpdateAgent(base::Context(), req);
  }
  // Turns NOT_FOUND alone into nullopt, so that a deleted agent can be told from a failing read,
  // which is thrown on.
  std::optional<api::HostedAgent> Get(const std::string& name) {
    try {
      return *svc_->GetHostedAgent(api::GetHostedAgentRequest{.Name = name}).Agent;
    } catch (const fail::Error& e) {
      if (e.Code() == api::Code::NOT_FOUND) return std::nullopt;
      throw;
    }
  }
  // Receipts are the trace a command id leaves in the store. The order by id is what lets a test
  // compare the result with a sorted list.
  std::vector<std::string> CommandIDs() {
    std::vector<std::string> ids;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT command_id FROM receipt WHERE service = ? ORDER BY command_id", {kReceipts},
               [&](const store::Row& r) { ids.push_back(r.Text(0)); });
    });
    return ids;
  }
};

TEST_F(AccountTest, EachDeliveryKindRunsItsOperation) {
  for (const char* kind :
       {"agent.edit", "agent.pause", "agent.resume", "agent.delete", "agent.skills_unselected"}) {
    EXPECT_TRUE(deliveries_.handlers.contains(kind)) << kind;
  }
  Create("a");
  Create("b");

  deliveries_.Deliver("agent.edit", "a", R"({"description":"from the account"})");
  EXPECT_EQ(Get("a")->Description, "from the account");
  // The made id uses the key, not the name in the body. Both edits have the key "a", so at one
  // instant both would be edit-a-<ns> and the second, meant for b, would count as a repeat.
  clock_.Advance(base::kMillisecond);  // the next made id is another
  // A body that names its agent edits that one.
  deliveries_.Deliver("agent.edit", "a", R"({"name":"b","description":"named"})");
  EXPECT_EQ(Get("b")->Description, "named");
  EXPECT_EQ(Get("a")->Description, "from the account");

  // No clock step is needed from here on: the kind starts the id, so pause-a-<ns>, resume-a-<ns>
  // and delete-a-<ns> differ at the same instant.
  deliveries_.Deliver("agent.pause", "a", "{}");
  EXPECT_TRUE(Get("a")->Paused);
  // A null body reads as a request with no fields, and the name then comes from the key.
  deliveries_.Deliver("agent.resume", "a", "null");
  EXPECT_FALSE(Get("a")->Paused);
  deliveries_.Deliver("agent.delete", "a", "{}");
  EXPECT_FALSE(Get("a").has_value());
  EXPECT_TRUE(Get("b").has_value());
}

// The same body is delivered twice with a local edit in between. Without a carried id the second
// delivery gets a new one and overwrites "local"; with acct-1 both times it is a replay and
// "local" stays.
TEST_F(AccountTest, AMadeIDAppliesEveryDeliveryACarriedOneIsReplayed) {
  struct Case {
    const char* agent;
    const char* body;
    const char* want;  // the description after: edit, local edit, the same edit again
  };
  const Case cases[] = {
      {"made", R"({"description":"from the account"})", "from the account"},
      {"carried", R"({"write_meta":{"command_id":"acct-1"},"description":"from the account"})",
       "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Create(c.agent);
    svc_->ReceiveEdit(c.agent, c.body);
    api::UpdateAgentRequest local;
    local.WriteMeta = Meta(std::string("local-") + c.agent);
    local.Name = c.agent;
    local.Description = "local";
    svc_->UpdateAgent(base::Context(), local);
    // One millisecond adds 1000000 to the nanoseconds in a made id, which is enough to make it a
    // new command. The carried id does not depend on the clock.
    clock_.Advance(base::kMillisecond);
    svc_->ReceiveEdit(c.agent, c.body);
    EXPECT_EQ(Get(c.agent)->Description, c.want);
  }
}

// The first key uses each punctuation mark an id may hold and goes in unchanged. The second is six
// bytes, none of them an id character, so 16 digits of its digest stand in for it.
TEST_F(AccountTest, AMadeIDHoldsTheKeyOrItsDigest) {
  const std::string other = "\xe4\xbb\xa3\xe7\x90\x86";  // a name in another script
  Create("a.b_c-1");
  Create(other);
  // Valid for both pauses because the clock is not moved before they run.
  const std::string ns = std::to_string(clock_.Now().time_since_epoch().count());
  const std::vector<std::string> before = CommandIDs();

  svc_->ReceivePause("a.b_c-1", "{}");
  svc_->ReceivePause(other, "{}");
  EXPECT_TRUE(Get("a.b_c-1")->Paused);
  EXPECT_TRUE(Get(other)->Paused);

  // What remains after taking out the receipts of the two creates are the ids made for the pauses.
  std::vector<std::string> made;
  for (const std::string& id : CommandIDs()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) made.push_back(id);
  }
  std::vector<std::string> want = {"pause-a.b_c-1-" + ns,
                                   "pause-" + base::Sha256Hex(other).substr(0, 16) + "-" + ns};
  // The receipts come back ordered by id, and whether the digest sorts before "a.b_c-1" depends on
  // its digits, so the expected ids are sorted too.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(made, want);
}

// Sends a delete, which shares awaitMigration with the edit. The first try is refused, the wait
// ends when the rename is finished, and the second try removes b.
TEST_F(AccountTest, AnEditWaitsForAPendingRenameToFinish) {
  Create("a");
  Rename("a", "b");
  // A value other than empty, so that a delivery that never ran is not taken for one that
  // succeeded.
  std::string failed = "not run";
  // The same sum awaitMigration does with its ten seconds. It matches because the clock stands
  // still until the delivery is waiting.
  const base::Instant deadline = base::Later(clock_.Steady(), base::kSecond * 10);
  {
    // The inner block joins the thread at its end, so failed is read only after the delivery has
    // returned.
    std::jthread delivery([&] { failed = Thrown([&] { svc_->ReceiveDelete("b", "{}"); }); });
    // Moving the clock before the delivery has set its deadline would push that deadline later and
    // break the timing below.
    clock_.AwaitDeadline(deadline);
    // Nine of the ten seconds pass, so the delivery is still waiting when the rename is finished.
    clock_.Advance(base::kSecond * 9);
    const auto pending = svc_->PendingAgentRenames(0, 100);
    ASSERT_EQ(pending.size(), 1u);
    // Finishing the rename wakes the waiting delivery, which looks again, finds b no longer
    // reserved and repeats the delete.
    svc_->FinishAgentRename(pending[0].ID);
  }
  EXPECT_EQ(failed, "");
  EXPECT_FALSE(Get("b").has_value());
}

// When the wait runs out, the refusal of the first try is thrown on, not a timeout of its own. The
// new name is trimmed before it is looked up, so the wait watches "d" and "e".
TEST_F(AccountTest, AnEditIsRefusedWhenTheRenameIsNotFinishedInTenSeconds) {
  Create("c");
  Rename("c", "d");
  std::exception_ptr failed;
  const base::Instant deadline = base::Later(clock_.Steady(), base::kSecond * 10);
  {
    std::jthread delivery([&] {
      try {
        svc_->ReceiveEdit("d", R"({"new_name":" e "})");
      } catch (...) {
        failed = std::current_exception();
      }
    });
    clock_.AwaitDeadline(deadline);
    // Reaches the deadline exactly, which already ends the wait.
    clock_.Advance(base::kSecond * 10);
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(fail::Is(failed, fail::AgentSessionReferencesFromPreviousAgent("new_name")));
  EXPECT_TRUE(Get("d").has_value());
  EXPECT_FALSE(Get("e").has_value());
}

// Pause and resume go to setPaused without awaitMigration. The rename stays pending throughout,
// and no thread here would move the clock to end a wait.
TEST_F(AccountTest, APauseNeverWaitsForARename) {
  Create("a");
  Rename("a", "b");
  svc_->ReceivePause("b", "{}");
  EXPECT_TRUE(Get("b")->Paused);
  svc_->ReceiveResume("b", "{}");
  EXPECT_FALSE(Get("b")->Paused);
}

// One body is no JSON at all, the other is JSON with a number where the name belongs. Both fail in
// DecodeBody, before a name or id is filled in and before anything is written.
TEST_F(AccountTest, ABodyThatDoesNotReadIsRefused) {
  Create("a");
  const int64_t before = svc_->version();
  struct Case {
    const char* kind;
    // A pointer to the member lets one loop call the four handlers directly, past the link.
    void (Service::*handler)(std::string_view, std::string_view);
  };
  const Case cases[] = {
      {"edit", &Service::ReceiveEdit},
      {"pause", &Service::ReceivePause},
      {"resume", &Service::ReceiveResume},
      {"delete", &Service::ReceiveDelete},
  };
  for (const Case& c : cases) {
    for (const char* body : {"not json", R"({"name": 7})"}) {
      SCOPED_TRACE(std::string(c.kind) + " " + body);
      // Just the start of the text is compared, since the rest is the decoder's own message.
      const std::string text = Thrown([&] { (svc_.get()->*c.handler)("a", body); });
      EXPECT_TRUE(text.starts_with(std::string("agent: ") + c.kind + " delivery body invalid: "))
          << text;
    }
  }
  EXPECT_EQ(svc_->version(), before);
  EXPECT_FALSE(Get("a")->Paused);
}

// Migrating wants three things of one error in the chain: the type, the code and the words. Each
// negative case lacks at least one of them.
TEST(MigratingTest, TellsThePendingRenameRefusalAnywhereInTheChain) {
  const fail::Error pending = fail::AgentSessionReferencesFromPreviousAgent("name");
  EXPECT_TRUE(Migrating(pending));
  EXPECT_TRUE(Migrating(base::Error("edit: " + pending.text(), std::make_exception_ptr(pending))));
  EXPECT_FALSE(Migrating(fail::AgentHostRunsNoSessionsSo()));  // another FAILED_PRECONDITION
  EXPECT_FALSE(Migrating(fail::AgentDeviceHostsNoAgent("a")));
  EXPECT_FALSE(Migrating(base::Error("still migrating")));  // not a typed failure
}

// The refusals of the offers, seen through the offer loop.
class RefusalsTest : public AccountTest {
 protected:
  // Used by the loop's thread, so it is declared before loop_ and outlives it.
  FakeAccountServer server_;
  port::testing::FakeSignedIn login_{port::Login{.Server = "https://account.test",
                                                 .Token = "tk-1",
                                                 .AccountID = "ac_1",
                                                 .Username = "me",
                                                 .Registered = true}};
  // A second service over the same store: this one makes the offers, while svc_ creates the agents
  // and reads their problems.
  std::unique_ptr<Service> serving_;
  // Declared last so that it is destroyed first: the jthread asks Run to stop and joins before the
  // service, login and server it uses go away.
  std::jthread loop_;

  void Serve() {
    Options o = Opts();
    o.Server = &server_;
    o.Login = &login_;
    o.Serve = true;
    serving_ = NewService(std::move(o));
    loop_ = std::jthread([this](std::stop_token stop) { serving_->Run(base::Context(stop)); });
  }
  void Refuse(std::vector<std::pair<std::string, std::string>> refusals) {
    // The loop's thread may be calling answer while a test replaces it.
    std::lock_guard lock(server_.mu);
    server_.answer = [refusals](const api::OfferAgentsRequest&) {
      api::OfferAgentsResult r;
      // Present even without refusals, so Refuse({}) answers with an empty list and not with none.
      r.Refused.emplace();
      for (const auto& [name, reason] : refusals) {
        auto x = std::make_shared<api::OfferRefusal>();
        x->Name = name;
        x->Reason = reason;
        r.Refused->push_back(x);
      }
      return r;
    };
  }
  // Offers once more (a new token) and returns the number of publications it made.
  int64_t OfferAgain(size_t n) {
    // n is the total number of offers so far, this one included: after the first offer, pass 2,
    // then 3. It also makes the token differ from the last.
    const int64_t before = board_.Agents().Count;
    login_.Change([n](port::Login& l, bool&) { l.Token = "tk-" + std::to_string(n); });
    EXPECT_TRUE(server_.AwaitOffers(n));
    EXPECT_TRUE(login_.Settle());
    return board_.Agents().Count - before;
  }
};

TEST_F(RefusalsTest, OnlyChangedRefusalsAreWritten) {
  Create("a");
  Create("b");
  // Of two refusals for one name the later wins, and a name with no agent here, such as ghost,
  // changes nothing.
  Refuse({{"a", "too many"}, {"a", "harness echo is not listed"}, {"ghost", "unknown"}});
  Serve();
  ASSERT_TRUE(server_.AwaitOffers(1));
  ASSERT_TRUE(login_.Settle());
  EXPECT_EQ(Get("a")->Problem, std::optional<std::string>("harness echo is not listed"));
  EXPECT_FALSE(Get("b")->Problem.has_value());

  // The same refusals again: only the offer's own publication.
  EXPECT_EQ(OfferAgain(2), 1);
  EXPECT_EQ(Get("a")->Problem, std::optional<std::string>("harness echo is not listed"));

  // No refusals: every problem is cleared, and the agents published once more for it.
  Refuse({});
  EXPECT_EQ(OfferAgain(3), 2);
  EXPECT_FALSE(Get("a")->Problem.has_value());
  EXPECT_EQ(serving_->version(), 0);  // refusals do not wake the loop
}

TEST_F(AccountTest, TheOfferedSettingIsTurnedIntoAgentsOnce) {
  Create("kept");
  const auto kept = Get("kept");
  Options o = Opts();
  o.Offered = {
      {"kept", Offered{.Project = "/elsewhere", .Harness = "claude", .Description = "old"}},
      {"moved", Offered{.Project = work_ + "/../work/./", .Harness = "claude", .Description = "d"}},
      {"loose", Offered{.Project = "some/where", .Harness = "echo", .Description = ""}},
  };
  // The options are passed by copy, so o can be given other rows below.
  auto converting = NewService(o);
  converting->Start();
  // Two agents were added, but the change is announced once, after the commit.
  EXPECT_EQ(converting->version(), 1);

  // A name that already has an agent is skipped whole: neither folder, harness nor description is
  // taken from the row.
  EXPECT_EQ(api::ToJSON(*Get("kept")), api::ToJSON(*kept));
  const auto moved = Get("moved");
  ASSERT_TRUE(moved.has_value());
  // An absolute folder is cleaned before it is stored, so "/../work/./" falls away.
  EXPECT_EQ(moved->Workdir, std::optional<std::string>(work_));
  EXPECT_EQ(moved->Harness, "claude");
  EXPECT_EQ(moved->Description, "d");
  // The conversion sets neither mode nor trust; these are what such an agent reads as.
  EXPECT_EQ(moved->Mode, std::optional<api::AgentMode>(api::AgentMode::ASK));
  EXPECT_EQ(moved->FolderTrust, std::optional<api::TrustDecision>(api::TrustDecision::TRUST));
  EXPECT_EQ(moved->CreatedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_EQ(moved->UpdatedAt, moved->CreatedAt);
  EXPECT_TRUE(moved->GetSkillIds().empty());
  EXPECT_TRUE(moved->GetScope().empty());
  const auto loose = Get("loose");
  ASSERT_TRUE(loose.has_value());
  // "some/where" is not absolute, so the folder is left empty and the agent shows a problem
  // instead of being dropped.
  EXPECT_EQ(loose->Workdir, std::optional<std::string>(""));
  EXPECT_EQ(loose->Problem,
            std::optional<std::string>("it has no folder to start in: edit it to give one"));
  EXPECT_TRUE(board_.Agent("moved").has_value());

  std::optional<std::string> fact;
  st_->Read([&](store::Tx& tx) { fact = dal::Fact(tx, "agents_converted"); });
  EXPECT_EQ(fact, std::optional<std::string>("2026-12-17T10:00:00Z"));

  // Once converted, the setting's rows are never read into agents again.
  o.Offered = {{"late", Offered{.Project = work_, .Harness = "echo", .Description = ""}}};
  auto again = NewService(o);
  again->Start();
  // The name is free and the folder good, so it is the stored fact alone that stops this row.
  EXPECT_EQ(again->version(), 0);
  EXPECT_FALSE(Get("late").has_value());
}

}  // namespace
}  // namespace quav::agent::service::testing
