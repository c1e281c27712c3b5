/*
 * Checks how an agent is found or made for a folder and harness, and what the session side reads
 * of an agent. Most cases put rows straight into the store, which lets them fix the age, harness
 * and folder of an agent without the checks of a create, and then ask the service. The names
 * AgentFor makes depend on the agents already stored, so the order of calls within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/model/model.h"
#include "app/module/agent/service/faces.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"

namespace quav::agent::service {
namespace {

// "key field: message" of the typed failure fn throws; "ok" when it returns, the text of any
// other failure.
std::string Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    // The typed failure is caught ahead of std::exception, its base; the other way round, key and
    // field would be lost.
    return e.Key() + " " + e.Field() + ": " + e.Message();
  } catch (const std::exception& e) {
    return std::string("untyped: ") + e.what();
  }
  return "ok";
}

// Each test gets its own service over the base fixture's store, and Store and Agents go around
// that service to the rows themselves.
class ChoicesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc_ = NewService();
  }

  std::string AgentFor(const std::string& folder, const std::string& harness) {
    return svc_->AgentFor(ctx_, folder, harness);
  }

  // Stores an agent as it is, made at the clock's time now.
  void Store(const std::string& name, const std::string& folder, const std::string& harness,
             std::function<void(model::Agent&)> more = nullptr) {
    model::Agent a;
    a.Name = name;
    a.Harness = harness;
    a.Workdir = folder;
    a.Mode = "ask";
    // Created is the age AgentFor sorts by, so a test orders its agents by advancing the clock
    // between calls.
    a.Created = a.Updated = base::UnixMilli(clock_.Now());
    // Runs after the defaults, so that a test can replace any of them, the mode for instance.
    if (more) more(a);
    st_->Commit([&](store::Tx& tx) { dal::Put(tx, a); });
  }

  std::vector<model::Agent> Agents() {
    std::vector<model::Agent> out;
    st_->Read([&](store::Tx& tx) { out = dal::List(tx); });
    return out;
  }

  base::Context ctx_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ChoicesTest, AgentForMakesOneAgentPerFolderAndHarness) {
  const std::string folder = work_ + "/My Project";
  // "My Project" becomes "my project" in lower case, and the space becomes a dash.
  EXPECT_EQ(AgentFor(folder, "echo"), "my-project");
  // The folder below the home folder was made for it.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  std::vector<model::Agent> agents = Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].Workdir, folder);
  EXPECT_EQ(agents[0].Harness, "echo");
  EXPECT_EQ(agents[0].Mode, "ask");

  // Asked again, in any spelling of the same folder: the same agent, none made.
  for (const std::string& f : {folder, folder + "/", folder + "/./", work_ + "/x/../My Project",
                               std::string("~/work/My Project")}) {
    // Both sides are cleaned before they are compared, so the spelling of the folder does not
    // matter.
    EXPECT_EQ(AgentFor(f, "echo"), "my-project") << f;
  }
  EXPECT_EQ(Agents().size(), 1u);

  // Another harness in the same folder: the next free name.
  EXPECT_EQ(AgentFor(folder, "claude"), "my-project-2");
  // Found by its folder and harness this time, not by trying names.
  EXPECT_EQ(AgentFor(folder, "claude"), "my-project-2");
  EXPECT_EQ(Agents().size(), 2u);
}

TEST_F(ChoicesTest, AgentForTakesTheOldest) {
  const std::string folder = work_;
  Store("zeta", folder, "echo");
  clock_.Advance(base::kSecond);
  Store("alpha", folder, "echo");
  Store("other", folder, "claude");
  // zeta is a second older and wins although alpha comes first by name.
  EXPECT_EQ(AgentFor(folder, "echo"), "zeta");

  // Made at the same millisecond: the first in name order.
  Store("beta", home_, "echo");
  Store("able", home_, "echo");
  // With equal times the stable sort keeps the name order of the list, so able comes before beta,
  // which was stored first.
  EXPECT_EQ(AgentFor(home_, "echo"), "able");
  EXPECT_EQ(Agents().size(), 5u);
}

TEST_F(ChoicesTest, AgentForBaseNames) {
  struct Case {
    std::string last;
    std::string want;
  };
  // The cases run in order in one store, which is why the second and third "agent" get a number.
  // In "--My  Great__Tool!!" the two spaces become one dash, the marks at the end another, and
  // dashes at the ends are cut, leaving my-great__tool. In the last case the accented letter and
  // the space are one run, hence a single dash.
  const std::vector<Case> cases = {
      {"Web.App_2", "web.app_2"},
      {"--My  Great__Tool!!", "my-great__tool"},
      {".hidden.", "hidden"},
      {"\u9879\u76ee", "agent"},  // no Latin letter, no digit
      // Cyrillic, a space and a dash: "agent" again, so the next free name.
      {"\u041f\u0440\u043e - \u0435\u043a\u0442", "agent-2"},
      {" - ", "agent-3"},
      {"caf\u00e9 bar", "caf-bar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentFor(work_ + "/" + c.last, "echo"), c.want) << c.last;
  }
}

TEST_F(ChoicesTest, AgentForCutsTheBase) {
  const std::string last(70, 'k');
  const std::string folder = work_ + "/" + last;
  // 70 bytes are cut to 56. The number is added after the cut, so the second name has 58 bytes.
  const std::string base(56, 'k');
  EXPECT_EQ(AgentFor(folder, "echo"), base);
  EXPECT_EQ(AgentFor(folder, "claude"), base + "-2");
}

TEST_F(ChoicesTest, AgentForPassesHeldNames) {
  // A pending rename holds "proj" without an agent of that name: the create is refused on the
  // name, and the next name is tried.
  st_->Commit([&](store::Tx& tx) { dal::AddRename(tx, "proj", "elsewhere", 1); });
  // The list of agents does not show "proj" as taken. It is the refused create, on the field
  // "name", that moves the loop to the next number.
  EXPECT_EQ(AgentFor(work_ + "/proj", "echo"), "proj-2");
}

TEST_F(ChoicesTest, AgentForFailsWhenFiftyAreTaken) {
  const std::string folder = work_ + "/proj";
  std::filesystem::create_directories(folder);
  // The agents have the right folder but another harness, so none is returned, while their names
  // still count as taken.
  Store("proj", folder, "claude");
  for (int i = 2; i <= 50; ++i) Store("proj-" + std::to_string(i), folder, "claude");
  EXPECT_EQ(Refusal([&] { AgentFor(folder, "echo"); }),
            "agent.no_free_name_agent_2 name: no free name for an Agent in " + folder +
                ": proj and proj-2 to proj-50 are taken");
  // With every name taken the loop skips each one without trying a create.
  EXPECT_EQ(Agents().size(), 50u);
}

TEST_F(ChoicesTest, AgentForGivesTheFolderCheckFailure) {
  const std::string outside = tmp_.path() + "/outside/proj";
  // The failed folder check is swallowed at first and comes back from the create. Its field is
  // workdir, not name, so it is thrown at once and no further name is tried.
  EXPECT_EQ(Refusal([&] { AgentFor(outside, "echo"); }),
            "agent.no_folder_device workdir: no folder " + outside + " on this device");
  EXPECT_EQ(Refusal([&] { AgentFor(work_, "nope"); }),
            "agent.no_harness_device_quav_harness harness: no harness \"nope\" on this device "
            "(quav harness list)");
  EXPECT_TRUE(Agents().empty());
}

// Both calls may list the agents before either has made one. They then send the same command id,
// built from folder, harness and name, so the later create is a replay. A refusal for the held
// name would lead it on to together-2.
TEST_F(ChoicesTest, AgentForAtOnceMakesOne) {
  const std::string folder = work_ + "/together";
  std::filesystem::create_directories(folder);
  // Holds each thread until both have arrived, to bring the two calls as close together as
  // possible.
  std::latch go(2);
  std::string names[2];
  std::string failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // The index is captured by value, so each thread writes its own slot and no lock is needed.
      failures[i] = Refusal([&] { names[i] = AgentFor(folder, "echo"); });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures[0], "ok");
  EXPECT_EQ(failures[1], "ok");
  EXPECT_EQ(names[0], "together");
  EXPECT_EQ(names[1], "together");
  EXPECT_EQ(Agents().size(), 1u);
}

// The faces the host reads outside a run: each Agent's profile, and every Agent listed.
TEST_F(ChoicesTest, TheFacesGiveProfilesAndTheList) {
  Store("planner", work_, "claude", [](model::Agent& a) { a.Profile = "work"; });
  Store("loose", "", "echo");
  SessionFaces faces(*svc_);
  EXPECT_EQ(faces.Profile("planner"), "work");
  // Empty means an agent without a profile; nullopt below means no such agent.
  EXPECT_EQ(faces.Profile("loose"), "");
  EXPECT_EQ(faces.Profile("nobody"), std::nullopt);
  std::vector<std::string> names;
  for (const api::HostedAgent& a : faces.List()) names.push_back(a.Name + "@" + a.Harness);
  // Compared in no order, so the test does not fix the order of the list.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("planner@claude", "loose@echo"));
}

TEST_F(ChoicesTest, Reads) {
  Store("planner", work_, "claude", [](model::Agent& a) {
    a.Mode = "plan";
    a.Model = "opus";
    a.Effort = "high";
    a.Profile = "work";
    a.Description = "plans";
    a.Instructions = "think first";
  });
  Store("doubter", home_, "echo", [](model::Agent& a) { a.FolderTrust = "distrust"; });
  Store("loose", "", "echo");
  // Shares its folder with planner, for the check of Workdirs at the end.
  Store("twin", work_, "echo");

  Choice c = svc_->Choices("planner");
  EXPECT_TRUE(c.Found);
  EXPECT_EQ(c.Model, "opus");
  EXPECT_EQ(c.Effort, "high");
  EXPECT_EQ(c.Mode, "plan");
  for (const char* name : {"", "nobody"}) {
    Choice none = svc_->Choices(name);
    EXPECT_FALSE(none.Found) << name;
    // The mode is empty too: "ask" stands in for an empty mode only when the agent exists.
    EXPECT_EQ(none.Model + none.Effort + none.Mode, "") << name;
  }

  EXPECT_EQ(svc_->Profile("planner"), "work");
  EXPECT_EQ(svc_->Profile("doubter"), "");
  EXPECT_EQ(svc_->Profile("nobody"), std::nullopt);
  EXPECT_EQ(svc_->Profile(""), std::nullopt);

  // The first value is the trust, the second whether the agent was found. planner has no trust
  // set, and anything but "distrust" counts as trusted.
  EXPECT_EQ(svc_->Trusts("planner"), std::make_pair(true, true));
  EXPECT_EQ(svc_->Trusts("doubter"), std::make_pair(false, true));
  EXPECT_EQ(svc_->Trusts("nobody"), std::make_pair(false, false));
  EXPECT_EQ(svc_->Trusts(""), std::make_pair(false, false));

  // Distrusting an unknown name neither throws nor adds a row.
  svc_->Distrust("nobody");
  EXPECT_EQ(Agents().size(), 4u);
  svc_->Distrust("planner");
  EXPECT_EQ(svc_->Trusts("planner"), std::make_pair(false, true));

  EXPECT_EQ(svc_->Text("planner"),
            std::make_pair(std::string("plans"), std::string("think first")));
  EXPECT_EQ(svc_->Text("nobody"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(svc_->Text(""), std::make_pair(std::string(), std::string()));

  // work_ appears once for planner and twin, and the empty folder of loose is left out.
  EXPECT_EQ(svc_->Workdirs(), (std::vector<std::string>{home_, work_}));
}

}  // namespace
}  // namespace quav::agent::service
