/*
 * Exercises creating, reading, editing, renaming, pausing, resuming and deleting hosted agents by
 * calling Service directly, then checking the answer, the receipt's outcome, the stored agents and
 * the service's version. The fixture's builders take the command id from the test, because that id
 * decides whether a write is applied, replayed or refused as reused. Refusals are checked by
 * helpers that run a callable and examine what it throws. A derived fixture adds a login and a
 * scripted account server for the question whether another device hosts a name. Steps inside a
 * test depend on the receipts, agents and clock moves left by earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "app/port/server_testing.h"
#include "base/error_testing.h"
#include "base/signal.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::agent::service {
namespace {

std::shared_ptr<api::WriteMeta> Meta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

// Whether fn throws the typed failure meant: the same reason key, code, field and text.
::testing::AssertionResult Refused(const std::function<void()>& fn, const fail::Error& want) {
  // A null pointer means fn returned normally, which is a failed assertion here because the caller
  // expects a refusal.
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return ::testing::AssertionFailure() << "no failure; want " << want.Key();
  const auto* got = base::As<fail::Error>(e);
  if (got == nullptr) {
    return ::testing::AssertionFailure() << "untyped failure \"" << base::TextOf(e) << "\"";
  }
  // The key alone would let a refusal with the wrong arguments pass: the field tells "name" from
  // "new_name" in a held rename, and the text carries values such as the device and the agent's
  // name.
  if (got->Key() != want.Key() || got->Code() != want.Code() || got->Field() != want.Field() ||
      got->Message() != want.Message()) {
    return ::testing::AssertionFailure()
           << "got " << got->Key() << " on \"" << got->Field() << "\": " << got->Message()
           << "; want " << want.Key() << " on \"" << want.Field() << "\": " << want.Message();
  }
  return ::testing::AssertionSuccess();
}

// The English text of the typed failure fn throws; what it says otherwise.
std::string MessageOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return "none";
  const auto* f = base::As<fail::Error>(e);
  // Nothing is asserted here; an untyped failure comes back as marked text, so the caller's
  // EXPECT_EQ fails and shows what was really thrown.
  return f != nullptr ? f->Message() : "untyped: " + base::TextOf(e);
}

// The reason key of the typed failure fn throws; what it says otherwise.
std::string KeyOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return "no failure";
  const auto* f = base::As<fail::Error>(e);
  return f != nullptr ? f->Key() : "untyped: " + base::TextOf(e);
}

// The account server as far as hostedElsewhere asks it: raw calls answered by the test.
class AccountServer : public port::testing::NotServedServer {
 public:
  // Server and token are held as strings because Call receives them as views, which need not
  // outlive the call.
  struct Seen {
    std::string server, token;
    port::ServerCall call;
  };

  // Answers each raw call; it may throw to fail the call.
  std::function<port::ServerAnswer(const port::ServerCall&)> answer;

  // Returns a copy taken under the lock, so the result can be read while further calls are being
  // recorded.
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Answers every call with these agent cards.
  void Lists(std::vector<api::AgentCard> cards) {
    // The cards are turned into one JSON body up front and the lambda captures that body by value,
    // so each later call gets the same answer. Assigning answer again replaces it; it is not
    // covered by mu_, so tests set it between service calls.
    api::ListAgentsResult r;
    r.Items.emplace();
    for (auto& c : cards) r.Items->push_back(std::make_shared<api::AgentCard>(std::move(c)));
    std::string body = api::ToJSON(r);
    answer = [body](const port::ServerCall&) {
      return port::ServerAnswer{.Status = 200, .Body = body};
    };
  }

  port::ServerAnswer Call(const base::Context&, std::string_view server, std::string_view token,
                          const port::ServerCall& call) override {
    {
      // The call is recorded before it is answered, so calls that then throw are counted too. The
      // lock ends with this block, so an answer function may itself use Calls() without deadlock.
      std::lock_guard lock(mu_);
      calls_.push_back(Seen{std::string(server), std::string(token), call});
    }
    // With no answer set the call fails, which hostedElsewhere treats as an account server out of
    // reach.
    if (!answer) throw base::Error("not served");
    return answer(call);
  }

 private:
  std::mutex mu_;  // guards calls_
  std::vector<Seen> calls_;
};

class OperationsTest : public testing::ServiceTest {
 protected:
  base::Context ctx_;

  // Builds the smallest create that passes the checks: without a workdir it would be refused. The
  // "echo" harness takes no effort level, so a test that needs an effort has to set another
  // harness.
  api::CreateAgentRequest Create(std::string id, std::string name) {
    api::CreateAgentRequest req;
    req.WriteMeta = Meta(std::move(id));
    req.Name = std::move(name);
    req.Harness = "echo";
    req.Workdir = work_;
    return req;
  }
  // Names no field to change, so as it stands the edit only moves the agent's update time; tests
  // then set just the fields they mean to edit.
  api::UpdateAgentRequest Update(std::string id, std::string name) {
    api::UpdateAgentRequest req;
    req.WriteMeta = Meta(std::move(id));
    req.Name = std::move(name);
    return req;
  }
  api::UpdateAgentRequest Rename(std::string id, std::string name, std::string next) {
    api::UpdateAgentRequest req = Update(std::move(id), std::move(name));
    req.NewName = std::move(next);
    return req;
  }
  // Serves both PauseAgent and ResumeAgent, which take the same request type; the method called
  // decides the direction.
  api::PauseAgentRequest Pause(std::string id, std::string name) {
    api::PauseAgentRequest req;
    req.WriteMeta = Meta(std::move(id));
    req.Name = std::move(name);
    return req;
  }
  api::DeleteAgentRequest Delete(std::string id, std::string name) {
    api::DeleteAgentRequest req;
    req.WriteMeta = Meta(std::move(id));
    req.Name = std::move(name);
    return req;
  }
  // Carries no command id, since a read keeps no receipt.
  static api::GetHostedAgentRequest Get(std::string name) {
    api::GetHostedAgentRequest req;
    req.Name = std::move(name);
    return req;
  }
};

TEST_F(OperationsTest, CreateRepeatedIsAnsweredFromItsReceipt) {
  auto s = NewService();
  // The padding is deliberate: the service trims the name before it validates and stores it, while
  // the receipt's payload is built from the request as sent.
  api::CreateAgentRequest req = Create("c1", "  reviewer ");
  req.Description = "reads changes";
  api::HostedAgentResult first = s->CreateAgent(ctx_, req);
  ASSERT_TRUE(first.Agent);
  EXPECT_EQ(first.Agent->Name, "reviewer");
  EXPECT_EQ(first.Agent->Workdir, work_);
  // The request names neither a mode nor a folder trust, so this line and the next pin the
  // defaults a create ends with.
  EXPECT_EQ(first.Agent->Mode, api::AgentMode::ASK);
  EXPECT_EQ(first.Agent->FolderTrust, api::TrustDecision::TRUST);
  EXPECT_EQ(first.Agent->CreatedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_EQ(first.Receipt->CommandID, "c1");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(first.Receipt->RecordedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_EQ(s->version(), 1);
  EXPECT_TRUE(board_.Agent("reviewer").has_value());

  // The name is taken now, yet the same command is answered as it was the first time.
  clock_.Advance(base::kMinute);
  api::HostedAgentResult again = s->CreateAgent(ctx_, req);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The clock moved a minute between the two calls, so equal times show that the receipt kept from
  // the first call is returned and no new one is made.
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  EXPECT_EQ(api::ToJSON(again.Agent), api::ToJSON(first.Agent));
  EXPECT_EQ(s->version(), 1);

  // Same id c1 but another description, so the payload no longer matches the kept one and the
  // refusal is about the id, even though the name is taken as well. The create under the new id c2
  // gets as far as the name check inside the transaction.
  api::CreateAgentRequest other = req;
  other.Description = "reads everything";
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, other); }, fail::CommonCommandIdWasAlreadyUsed()));
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, Create("c2", "reviewer")); },
                      fail::AgentNameTaken("reviewer")));
  EXPECT_EQ(s->version(), 1);
}

TEST_F(OperationsTest, CreateRefusesBeforeWriting) {
  auto s = NewService();
  api::CreateAgentRequest no_id = Create("", "a");
  no_id.WriteMeta.reset();
  api::CreateAgentRequest no_folder = Create("c1", "a");
  no_folder.Workdir.reset();
  api::CreateAgentRequest bad_definition = Create("c1", "a");
  // The JSON is well formed and its harness is a known one, so the unknown key "colour" is what
  // makes the definition refused.
  bad_definition.Definition = R"({"harness":"echo","colour":"red"})";
  api::CreateAgentRequest bad_name = Create("c1", "two words");

  EXPECT_TRUE(
      base::ThrowsText([&] { s->CreateAgent(ctx_, no_id); }, "write_meta.command_id is required"));
  // These refused creates share the id c1. Their checks run before hostedWrite, so nothing is kept
  // under that id, and the last create of the test depends on this.
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, no_folder); }, fail::AgentWorkdirMissing()));
  EXPECT_EQ(MessageOf([&] { s->CreateAgent(ctx_, no_folder); }),
            "give the folder on this device the agent starts in (workdir)");
  EXPECT_EQ(KeyOf([&] { s->CreateAgent(ctx_, bad_definition); }), "agent.not_agent_s_definition");
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, bad_name); }, fail::AgentNameMalformed()));

  // A refused create keeps no receipt: the command may be made again, right this time.
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c1", "a")).Receipt->Outcome, api::WriteOutcome::APPLIED);
  // Only the one create that succeeded counts; a refusal signals no change.
  EXPECT_EQ(s->version(), 1);
}

TEST_F(OperationsTest, CreateStopsAtAgentsMax) {
  Options o = Opts();
  // The limit is compared inside the write transaction as hosted >= AgentsMax. For c3 that is 2 >=
  // 3, so it passes; for c4 it is 3 >= 3, so it is refused with the count 3.
  o.AgentsMax = 3;
  auto s = NewService(std::move(o));
  s->CreateAgent(ctx_, Create("c1", "a1"));
  s->CreateAgent(ctx_, Create("c2", "a2"));
  // Two hosted, one fewer than the most: taken.
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c3", "a3")).Agent->Name, "a3");
  EXPECT_TRUE(
      Refused([&] { s->CreateAgent(ctx_, Create("c4", "a4")); }, fail::AgentTooManyOnDevice(3)));
  EXPECT_EQ(MessageOf([&] { s->CreateAgent(ctx_, Create("c4", "a4")); }),
            "this device hosts 3 agents, the most it may (agents.agents_max): delete one first");
  EXPECT_EQ(s->ListHostedAgents({}).Items->size(), 3u);
}

TEST_F(OperationsTest, CreateOverlaysTheRequestOnTheDefinition) {
  auto s = NewService();
  const std::string definition =
      R"({"description":"from the definition","harness":"claude","effort":"high","mode":"plan"})";
  // Each case changes the base request through change; the remaining fields are what the created
  // agent must then show. The name also becomes the agent's name and part of its command id, so
  // names must be valid and distinct.
  struct Case {
    std::string name;
    std::function<void(api::CreateAgentRequest&)> change;
    std::string harness, description, effort;
    api::AgentMode mode;
  };
  // An optional field that is present wins even when empty, which is why "cleared" loses the
  // definition's description. In "effort" the request's " low " ends as "low", although
  // CreateAgent itself copies it untrimmed, so a later step does the trimming.
  const std::vector<Case> cases = {
      {"plain", [](api::CreateAgentRequest&) {}, "claude", "from the definition", "high",
       api::AgentMode::PLAN},
      {"mode", [](api::CreateAgentRequest& r) { r.Mode = api::AgentMode::EDITS; }, "claude",
       "from the definition", "high", api::AgentMode::EDITS},
      {"cleared", [](api::CreateAgentRequest& r) { r.Description = ""; }, "claude", "", "high",
       api::AgentMode::PLAN},
      {"effort", [](api::CreateAgentRequest& r) { r.Effort = " low "; }, "claude",
       "from the definition", "low", api::AgentMode::PLAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::CreateAgentRequest req = Create("c-" + c.name, c.name);
    // An empty harness does not override: the definition's "claude" stays. The builder's default
    // "echo" would otherwise replace it and clash with the effort.
    req.Harness = "";
    req.Definition = definition;
    c.change(req);
    api::HostedAgentResult r = s->CreateAgent(ctx_, req);
    EXPECT_EQ(r.Agent->Harness, c.harness);
    EXPECT_EQ(r.Agent->Description, c.description);
    EXPECT_EQ(r.Agent->GetEffort(), c.effort);
    EXPECT_EQ(r.Agent->Mode, c.mode);
  }

  // A harness given wins over the definition's, and is then checked as the agent's harness.
  api::CreateAgentRequest echo = Create("c-echo", "echo-one");
  echo.Definition = definition;
  // The request's "echo" replaces "claude" but the definition's effort "high" remains, and
  // checkFields sees that combination. The check has to run after the overlay, as neither source
  // is wrong alone.
  EXPECT_TRUE(
      Refused([&] { s->CreateAgent(ctx_, echo); }, fail::AgentHarnessTakesNoEffortLevel("echo")));
}

TEST_F(OperationsTest, GetAndListAnswerTheStoredAgents) {
  auto s = NewService();
  api::ListHostedAgentsResult empty = s->ListHostedAgents({});
  // The list must be present though empty: ListHostedAgents creates it before looking at the
  // agents.
  ASSERT_TRUE(empty.Items.has_value());
  EXPECT_TRUE(empty.Items->empty());

  api::CreateAgentRequest b = Create("c1", "b");
  b.Harness = "claude";
  b.Mode = api::AgentMode::BYPASS;
  s->CreateAgent(ctx_, b);
  s->CreateAgent(ctx_, Create("c2", "a"));

  api::ListHostedAgentsResult all = s->ListHostedAgents({});
  ASSERT_EQ(all.Items->size(), 2u);
  // "b" was created first, so this order shows that the list goes by name and not by creation.
  EXPECT_EQ((*all.Items)[0]->Name, "a");
  EXPECT_EQ((*all.Items)[1]->Name, "b");
  // Only GetHostedAgent fills in the definition; list items leave it unset.
  EXPECT_FALSE((*all.Items)[0]->Definition.has_value());

  api::HostedAgentResult got = s->GetHostedAgent(Get("b"));
  EXPECT_EQ(got.Agent->Harness, "claude");
  // The definition holds neither the name nor the workdir, and the fields left empty, such as
  // description and effort, are omitted from it.
  EXPECT_EQ(got.Agent->GetDefinition(), R"({"harness":"claude","mode":"bypass"})");
  EXPECT_FALSE(got.Receipt);
  // Reads look the name up exactly as given. Unlike a create, which trims, " b " finds nothing
  // here even though "b" exists.
  EXPECT_TRUE(
      Refused([&] { s->GetHostedAgent(Get(" b ")); }, fail::AgentDeviceHostsNoAgent(" b ")));
}

TEST_F(OperationsTest, UpdateOverlaysOnlyWhatItNames) {
  auto s = NewService();
  const std::string project = "pr_0123456789abcdef0123456789abcdef";
  const std::string skill = "sk_0123456789abcdef0123456789abcdef";
  api::CreateAgentRequest req = Create("c1", "a");
  req.Description = "first";
  req.Scope.emplace();
  req.Scope->push_back(std::make_shared<api::AgentScope>(api::AgentScope{.ProjectID = project}));
  req.SkillIds = std::vector<std::string>{skill};
  const std::string created = s->CreateAgent(ctx_, req).Agent->CreatedAt;

  clock_.Advance(base::kSecond);
  api::UpdateAgentRequest edit = Update("u1", "a");
  edit.Instructions = "be brief";
  edit.NewName = " a ";  // the same name after trimming: an ordinary edit
  api::HostedAgentResult r = s->UpdateAgent(ctx_, edit);
  EXPECT_EQ(r.Agent->Name, "a");
  EXPECT_EQ(r.Agent->Description, "first");
  EXPECT_EQ(r.Agent->Instructions, "be brief");
  EXPECT_EQ(r.Agent->GetScope().size(), 1u);
  EXPECT_EQ(r.Agent->GetSkillIds(), std::vector<std::string>{skill});
  EXPECT_EQ(r.Agent->CreatedAt, created);
  EXPECT_EQ(r.Agent->UpdatedAt, hostcontract::Timestamp(clock_.Now()));
  // " a " trims to the current name, so UpdateAgent does not treat it as a rename and records
  // none.
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());

  api::UpdateAgentRequest clear = Update("u2", "a");
  // An emplaced empty list is present and therefore clears the stored one; an unset list, as in
  // the edit before, leaves it alone.
  clear.Scope.emplace();
  clear.SkillIds.emplace();
  r = s->UpdateAgent(ctx_, clear);
  EXPECT_TRUE(r.Agent->GetScope().empty());
  EXPECT_TRUE(r.Agent->GetSkillIds().empty());
  EXPECT_EQ(r.Agent->Instructions, "be brief");
  // One create and two applied edits make three; the four refused edits below must leave the
  // number there.
  EXPECT_EQ(s->version(), 3);

  // The edit's checks run on the whole agent, and a refused edit writes nothing.
  api::UpdateAgentRequest bad = Update("u3", "a");
  // The edit itself names no harness. It is refused because the overlay joins this effort to the
  // stored harness "echo" before checking.
  bad.Effort = "high";
  EXPECT_TRUE(
      Refused([&] { s->UpdateAgent(ctx_, bad); }, fail::AgentHarnessTakesNoEffortLevel("echo")));
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Update("u4", "nobody")); },
                      fail::AgentDeviceHostsNoAgent("nobody")));
  // The new name is validated before the agent is loaded, so a malformed one is refused without a
  // look at the store.
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Rename("u5", "a", "a b")); },
                      fail::AgentNewNameMalformed()));
  EXPECT_EQ(s->version(), 3);
}

TEST_F(OperationsTest, RenameMovesTheAgentAndHoldsBothNames) {
  auto s = NewService();
  api::CreateAgentRequest a = Create("c1", "A");
  a.Description = "the first";
  const std::string created = s->CreateAgent(ctx_, a).Agent->CreatedAt;
  s->CreateAgent(ctx_, Create("c2", "X"));

  clock_.Advance(base::kSecond);
  const api::UpdateAgentRequest rename = Rename("r1", "A", " B ");
  api::HostedAgentResult r = s->UpdateAgent(ctx_, rename);
  EXPECT_EQ(r.Agent->Name, "B");
  EXPECT_EQ(r.Agent->Description, "the first");
  // A rename puts a copy of the row under the new name and deletes the old one, so the creation
  // time and the fields the edit does not name must survive the move.
  EXPECT_EQ(r.Agent->CreatedAt, created);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_TRUE(Refused([&] { s->GetHostedAgent(Get("A")); }, fail::AgentDeviceHostsNoAgent("A")));
  EXPECT_EQ(s->GetHostedAgent(Get("B")).Agent->CreatedAt, created);
  EXPECT_FALSE(board_.Agent("A").has_value());
  EXPECT_TRUE(board_.Agent("B").has_value());
  // The rename is recorded in the transaction that moves the agent and stays pending until
  // FinishAgentRename is called with its ID. Until then both names are held.
  std::vector<workboard::AgentRename> pending = s->PendingAgentRenames(0, 100);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].OldName, "A");
  EXPECT_EQ(pending[0].NewName, "B");

  // Repeated, it is answered from its receipt, though A is gone.
  api::HostedAgentResult again = s->UpdateAgent(ctx_, rename);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Agent->Name, "B");

  // While the references move, no create, rename or delete touches either name.
  const fail::Error held_name = fail::AgentSessionReferencesFromPreviousAgent("name");
  // A rename reports a held name on "new_name" whichever of its two names is held, so this one
  // failure serves both B to C, where the old name is held, and X to A, where the next one is.
  const fail::Error held_next = fail::AgentSessionReferencesFromPreviousAgent("new_name");
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, Create("c3", "A")); }, held_name));
  // B is held too, but a create looks for an existing agent before it looks for a pending rename,
  // so the name being taken is what it reports.
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, Create("c4", "B")); }, fail::AgentNameTaken("B")));
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Rename("r2", "B", "C")); }, held_next));
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Rename("r3", "X", "A")); }, held_next));
  EXPECT_TRUE(Refused([&] { s->DeleteAgent(Delete("d1", "B")); }, held_name));
  EXPECT_TRUE(s->GetHostedAgent(Get("B")).Agent);
  EXPECT_TRUE(Refused([&] { s->GetHostedAgent(Get("C")); }, fail::AgentDeviceHostsNoAgent("C")));

  // Edits and pauses of B itself go on.
  api::UpdateAgentRequest edit = Update("u1", "B");
  edit.Description = "the second";
  EXPECT_EQ(s->UpdateAgent(ctx_, edit).Agent->Description, "the second");
  EXPECT_TRUE(s->PauseAgent(Pause("p1", "B")).Agent->Paused);

  s->FinishAgentRename(pending[0].ID);
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());
  // Ids c3 and r2 were refused above and kept no receipt, so the same commands are now applied
  // instead of being refused or replayed.
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c3", "A")).Agent->Name, "A");
  EXPECT_EQ(s->UpdateAgent(ctx_, Rename("r2", "B", "C")).Agent->Name, "C");
  // After A to B to C the agent still has the creation time it got as A, and the pause set while
  // it was B.
  EXPECT_EQ(s->GetHostedAgent(Get("C")).Agent->CreatedAt, created);
  EXPECT_TRUE(s->GetHostedAgent(Get("C")).Agent->Paused);
}

TEST_F(OperationsTest, RenameToATakenName) {
  auto s = NewService();
  s->CreateAgent(ctx_, Create("c1", "A"));
  s->CreateAgent(ctx_, Create("c2", "B"));
  // Refused by the load that precedes the write, so no receipt is kept under r1, and the next line
  // can use that id for a different rename.
  EXPECT_TRUE(
      Refused([&] { s->UpdateAgent(ctx_, Rename("r1", "A", "B")); }, fail::AgentNewNameTaken("B")));
  // Neither Q nor R exists. The missing agent is reported, because the next name is only looked up
  // once the agent itself is found.
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Rename("r1", "Q", "R")); },
                      fail::AgentDeviceHostsNoAgent("Q")));
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());
}

TEST_F(OperationsTest, PauseAndResume) {
  auto s = NewService();
  s->CreateAgent(ctx_, Create("c1", "a"));
  clock_.Advance(base::kSecond);
  api::HostedAgentResult paused = s->PauseAgent(Pause("p1", "a"));
  EXPECT_TRUE(paused.Agent->Paused);
  EXPECT_EQ(paused.Agent->UpdatedAt, hostcontract::Timestamp(clock_.Now()));
  EXPECT_TRUE(board_.Agent("a")->Paused);
  EXPECT_EQ(s->version(), 2);

  // Pausing a paused agent is applied, changes nothing and signals nothing.
  clock_.Advance(base::kSecond);
  api::HostedAgentResult twice = s->PauseAgent(Pause("p2", "a"));
  EXPECT_EQ(twice.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_TRUE(twice.Agent->Paused);
  // The clock has moved on, so an unchanged time shows that the row was not written again.
  EXPECT_EQ(twice.Agent->UpdatedAt, paused.Agent->UpdatedAt);
  // The write is not a replay, yet setPaused reports it as unchanged and hostedWrite then skips
  // the signal.
  EXPECT_EQ(s->version(), 2);

  EXPECT_EQ(s->PauseAgent(Pause("p1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  api::HostedAgentResult resumed = s->ResumeAgent(Pause("p3", "a"));
  EXPECT_FALSE(resumed.Agent->Paused);
  EXPECT_FALSE(board_.Agent("a")->Paused);
  EXPECT_EQ(s->version(), 3);
  EXPECT_TRUE(
      Refused([&] { s->PauseAgent(Pause("p4", "b")); }, fail::AgentDeviceHostsNoAgent("b")));
}

// Pause, resume and delete take the same record, and an edit naming nothing reads as they do: a
// command id is one operation's, so using it for another is its reuse, never that one's replay.
TEST_F(OperationsTest, ACommandIdOfOneOperationIsReusedByAnother) {
  auto s = NewService();
  s->CreateAgent(ctx_, Create("c1", "a"));
  ASSERT_TRUE(s->PauseAgent(Pause("p1", "a")).Agent->Paused);
  const fail::Error reused = fail::CommonCommandIdWasAlreadyUsed();
  // The two requests are identical; only the operation name stored beside them differs. Without it
  // this resume would be answered with the pause's receipt and silently do nothing.
  EXPECT_TRUE(Refused([&] { s->ResumeAgent(Pause("p1", "a")); }, reused));
  EXPECT_TRUE(Refused([&] { s->DeleteAgent(Delete("p1", "a")); }, reused));
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Update("p1", "a")); }, reused));
  EXPECT_TRUE(s->GetHostedAgent(Get("a")).Agent->Paused) << "nothing was resumed";

  ASSERT_FALSE(s->ResumeAgent(Pause("r1", "a")).Agent->Paused);
  EXPECT_TRUE(Refused([&] { s->PauseAgent(Pause("r1", "a")); }, reused));
  s->UpdateAgent(ctx_, Update("u1", "a"));
  EXPECT_TRUE(Refused([&] { s->PauseAgent(Pause("u1", "a")); }, reused));
  EXPECT_TRUE(Refused([&] { s->DeleteAgent(Delete("u1", "a")); }, reused));
  EXPECT_FALSE(s->GetHostedAgent(Get("a")).Agent->Paused);

  // Each operation still replays its own.
  EXPECT_EQ(s->PauseAgent(Pause("p1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The answer comes from the receipt and the mutation does not run again. In the same way, the
  // replayed pause just above does not pause the agent, which was resumed since.
  EXPECT_EQ(s->ResumeAgent(Pause("r1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(s->UpdateAgent(ctx_, Update("u1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  ASSERT_EQ(s->DeleteAgent(Delete("d1", "a")).Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The agent is already gone, but the reused id is reported first, before the mutation could find
  // no agent.
  EXPECT_TRUE(Refused([&] { s->PauseAgent(Pause("d1", "a")); }, reused));
  EXPECT_EQ(s->DeleteAgent(Delete("d1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
}

TEST_F(OperationsTest, DeleteThenNotFoundOrReplayed) {
  auto s = NewService();
  const api::CreateAgentRequest create = Create("c1", "a");
  api::HostedAgentResult made = s->CreateAgent(ctx_, create);
  api::DeleteAgentResult gone = s->DeleteAgent(Delete("d1", "a"));
  EXPECT_EQ(gone.Receipt->CommandID, "d1");
  EXPECT_EQ(gone.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_FALSE(board_.Agent("a").has_value());
  EXPECT_EQ(s->version(), 2);

  // The agent no longer exists, so only the receipt can answer this; d2 on the next line has none
  // and reaches the lookup that fails.
  EXPECT_EQ(s->DeleteAgent(Delete("d1", "a")).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_TRUE(
      Refused([&] { s->DeleteAgent(Delete("d2", "a")); }, fail::AgentDeviceHostsNoAgent("a")));

  // The create, repeated after its agent left, is still its first answer and makes nothing.
  api::HostedAgentResult replayed = s->CreateAgent(ctx_, create);
  EXPECT_EQ(replayed.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // The first answer is returned whole, including an agent that is no longer stored, so a replay
  // tells what the command did and not what is hosted now.
  EXPECT_EQ(api::ToJSON(replayed.Agent), api::ToJSON(made.Agent));
  EXPECT_TRUE(s->ListHostedAgents({}).Items->empty());
  EXPECT_EQ(s->version(), 2);
}

class ElsewhereTest : public OperationsTest {
 protected:
  // The services made by Serviced hold plain pointers to these two, so they live in the fixture
  // and outlast the service local to each test.
  AccountServer server_;
  port::testing::FakeSignedIn login_;

  void SetUp() override {
    OperationsTest::SetUp();
    // hostedElsewhere asks nothing unless Registered is set, and then considers only cards whose
    // owner equals this AccountID.
    login_.login = port::Login{
        .Server = "https://account.test", .Token = "tok", .AccountID = "ac_1", .Registered = true};
    login_.signedIn = true;
  }
  std::unique_ptr<Service> Serviced() {
    Options o = Opts();
    o.Server = &server_;
    o.Login = &login_;
    return NewService(std::move(o));
  }
  // Without a device the card stands for an agent served nowhere; with a device but no device
  // name, refusals fall back to the device's id.
  static api::AgentCard Card(std::string owner, std::string name, std::optional<std::string> device,
                             std::optional<std::string> device_name = std::nullopt) {
    api::AgentCard c;
    c.Owner = std::move(owner);
    c.Name = std::move(name);
    c.ServingDevice = std::move(device);
    c.ServingDeviceName = std::move(device_name);
    return c;
  }
};

TEST_F(ElsewhereTest, ANameHostedOnAnotherDeviceIsRefused) {
  auto s = Serviced();
  // The loop returns the first card that passes its filters. For "n" the first four are each
  // skipped for one reason, so the answer is the fifth, given by its display name "laptop" and not
  // by its id.
  server_.Lists({
      Card("ac_2", "n", "dev_stranger", "theirs"),     // another account's
      Card("ac_1", "n", st_->DeviceID(), "this one"),  // this device's own
      Card("ac_1", "n", std::nullopt),                 // served nowhere
      Card("ac_1", "N", "dev_case"),                   // another name
      Card("ac_1", "n", "dev_laptop", "laptop"),
      Card("ac_1", "m", "dev_desk"),
  });
  EXPECT_TRUE(Refused([&] { s->CreateAgent(ctx_, Create("c1", "n")); },
                      fail::AgentNameTakenOnOtherDevice("laptop", "n")));
  EXPECT_EQ(MessageOf([&] { s->CreateAgent(ctx_, Create("c1", "n")); }),
            "another of your devices, laptop, hosts an agent named n");
  ASSERT_FALSE(server_.Calls().empty());
  // Copied because Calls() returns a temporary vector; a reference into it would dangle after this
  // statement.
  const AccountServer::Seen call = server_.Calls()[0];
  EXPECT_EQ(call.server, "https://account.test");
  EXPECT_EQ(call.token, "tok");
  EXPECT_EQ(call.call.Method, "GET");
  EXPECT_EQ(call.call.Path, "/sessions/v1/agents");

  // A device without a name is named by its id; a rename is checked on the next name.
  s->CreateAgent(ctx_, Create("c2", "a"));
  // The agent's current name "a" is on no card; only "m" is, so the refusal shows that the next
  // name is the one asked about. Its card has no device name, hence "dev_desk".
  EXPECT_TRUE(Refused([&] { s->UpdateAgent(ctx_, Rename("r1", "a", "m")); },
                      fail::AgentNewNameTakenOnOtherDevice("dev_desk", "m")));
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());
  EXPECT_EQ(s->UpdateAgent(ctx_, Rename("r2", "a", "Q")).Agent->Name, "Q");
}

TEST_F(ElsewhereTest, NoAnswerHoldsUpNoWrite) {
  auto s = Serviced();
  // An unreachable server, and below it a 503 answer, both surface as exceptions from ListAgents,
  // which hostedElsewhere turns into "not hosted elsewhere".
  server_.answer = [](const port::ServerCall&) -> port::ServerAnswer {
    throw port::Unreachable(port::Unreachable::Fields{.Host = "account.test"});
  };
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c1", "a")).Agent->Name, "a");
  EXPECT_EQ(server_.Calls().size(), 1u);

  server_.answer = [](const port::ServerCall&) {
    return port::ServerAnswer{.Status = 503, .Body = "busy"};
  };
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c2", "b")).Agent->Name, "b");

  // Signed out, or signed in without this device registered: nothing is asked.
  server_.Lists({Card("ac_1", "c", "dev_laptop")});
  {
    std::lock_guard lock(login_.mu);
    login_.login.Registered = false;
  }
  // The scripted card places "c" on another device, so this create would be refused if the server
  // were asked.
  EXPECT_EQ(s->CreateAgent(ctx_, Create("c3", "c")).Agent->Name, "c");
  {
    std::lock_guard lock(login_.mu);
    login_.signedIn = false;
  }
  EXPECT_EQ(s->UpdateAgent(ctx_, Rename("r1", "a", "c2")).Agent->Name, "c2");
  // The two calls are those of the first two creates, the unreachable one included; the create and
  // the rename after them added none.
  EXPECT_EQ(server_.Calls().size(), 2u);
}

}  // namespace
}  // namespace quav::agent::service
