// The fixture of the compaction and goal-change tests: the echo agent behind an adapter whose
// features, run capabilities and harness failures the test chooses, and the helper that takes
// the commands part's steps in a receipt module of the test's choosing.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {

// The commands part's receipt modules by short names.
class CompactPeer {
 public:
  static api::CompactSessionResult Compact(Service& s, const api::CompactSessionRequest& req,
                                           const std::string& module) {
    return s.commands().compact(req, module);
  }
  static Commands::GoalChanged UpdateGoal(Service& s, const api::UpdateSessionGoalRequest& req,
                                          const std::string& module) {
    return s.commands().updateGoal(req, module);
  }
  static void Notify(Service& s, const std::string& session) { s.notify(session); }
};

// What one of the adapter's runs did and will do; shared by the adapter and its runs.
struct Script {
  std::mutex mu;  // guards every field
  // Thrown by the next calls of Compact or ChangeGoal in place of the agent's answer, when set.
  std::exception_ptr compactFails, goalFails;
  std::vector<std::string> instructions;     // each Compact's
  std::vector<harness::GoalChange> changes;  // each ChangeGoal's
  std::vector<harness::RunSpec> opened;      // each run's spec
  int Compacts() {
    std::lock_guard lock(mu);
    return static_cast<int>(instructions.size());
  }
  int Changes() {
    std::lock_guard lock(mu);
    return static_cast<int>(changes.size());
  }
  std::vector<harness::GoalChange> Changed() {
    std::lock_guard lock(mu);
    return changes;
  }
};

// The echo agent's run, every call passed on.
class PassedRun : public ForwardingRun {
 public:
  PassedRun(std::shared_ptr<harness::Run> inner, std::shared_ptr<Script> script)
      : ForwardingRun(std::move(inner)), script_(std::move(script)) {}

 protected:
  std::shared_ptr<Script> script_;
};

// The same with the echo agent's compaction and goals, each call recorded first and a scripted
// failure thrown in place of the agent's answer.
class CapableRun : public PassedRun, public harness::Compactor, public harness::Goaler {
 public:
  using PassedRun::PassedRun;
  void Compact(const base::Context& ctx, const std::string& instructions) override {
    {
      std::lock_guard lock(script_->mu);
      script_->instructions.push_back(instructions);
      if (script_->compactFails) std::rethrow_exception(script_->compactFails);
    }
    harness::Capability<harness::Compactor>(inner_)->Compact(ctx, instructions);
  }
  std::optional<harness::Goal> ChangeGoal(const base::Context& ctx,
                                          const harness::GoalChange& change) override {
    {
      std::lock_guard lock(script_->mu);
      script_->changes.push_back(change);
      if (script_->goalFails) std::rethrow_exception(script_->goalFails);
    }
    return harness::Capability<harness::Goaler>(inner_)->ChangeGoal(ctx, change);
  }
  std::optional<harness::Goal> ReadGoal(const base::Context& ctx) override {
    return harness::Capability<harness::Goaler>(inner_)->ReadGoal(ctx);
  }
};

// A run that says nothing until the test queues its observations; it compacts and changes goals
// by recording the call alone, a SET answered as the active goal.
class QuietRun : public QueuedRun, public harness::Compactor, public harness::Goaler {
 public:
  explicit QuietRun(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void Compact(const base::Context&, const std::string& instructions) override {
    std::lock_guard lock(script_->mu);
    script_->instructions.push_back(instructions);
  }
  std::optional<harness::Goal> ChangeGoal(const base::Context&,
                                          const harness::GoalChange& change) override {
    std::lock_guard lock(script_->mu);
    script_->changes.push_back(change);
    if (change.Action != harness::GoalSet) return std::nullopt;
    harness::Goal g;
    g.Objective = change.Objective;
    g.Status = "active";
    g.TokenBudget = change.Budget;
    return g;
  }
  std::optional<harness::Goal> ReadGoal(const base::Context&) override { return std::nullopt; }

 private:
  std::shared_ptr<Script> script_;
};

// The echo adapter with the features and runs the test chooses.
class ScriptedAdapter : public harness::Adapter {
 public:
  enum class Runs { kCapable, kPlain, kQuiet };
  explicit ScriptedAdapter(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  harness::Features Features() override {
    harness::Features f = echo_.Features();
    std::lock_guard lock(mu_);
    f.Compact = compact_;
    f.CompactInstructions = instructions_;
    f.Goals = goals_;
    return f;
  }
  std::shared_ptr<harness::Run> Open(const base::Context& ctx,
                                     const harness::RunSpec& spec) override {
    {
      std::lock_guard lock(script_->mu);
      script_->opened.push_back(spec);
    }
    Runs runs;
    {
      std::lock_guard lock(mu_);
      runs = runs_;
    }
    if (runs == Runs::kQuiet) {
      auto run = std::make_shared<QuietRun>(script_);
      std::lock_guard lock(mu_);
      quiet_ = run;
      return run;
    }
    std::shared_ptr<harness::Run> inner = echo_.Open(ctx, spec);
    if (runs == Runs::kPlain) return std::make_shared<PassedRun>(inner, script_);
    return std::make_shared<CapableRun>(inner, script_);
  }

  void Set(bool compact, bool instructions, bool goals) {
    std::lock_guard lock(mu_);
    compact_ = compact;
    instructions_ = instructions;
    goals_ = goals;
  }
  void Opens(Runs runs) {
    std::lock_guard lock(mu_);
    runs_ = runs;
  }
  // The last quiet run opened; none before.
  std::shared_ptr<QuietRun> Quiet() {
    std::lock_guard lock(mu_);
    return quiet_;
  }

 private:
  std::shared_ptr<Script> script_;
  harness::echo::Adapter echo_;
  std::mutex mu_;  // guards the choices below and quiet_
  bool compact_ = true, instructions_ = true, goals_ = true;
  Runs runs_ = Runs::kCapable;
  std::shared_ptr<QuietRun> quiet_;
};

class ScriptedTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    scripted_adapters_.Register("echo", adapter_);
  }
  Options ScriptedOpts(base::TimeSource* clock = nullptr) {
    Options o = Opts(clock);
    o.Adapters = &scripted_adapters_;
    settings_.Set("goal_budget", [this] {
      std::lock_guard lock(budget_mu_);
      return settings::SettingValue(budget_);
    });
    o.Settings = &settings_;
    return o;
  }
  void NewScripted(base::TimeSource* clock = nullptr) {
    if (!launcher_) StartLauncher();
    svc_ = Service::New(st_.get(), ScriptedOpts(clock));
  }
  void SetBudget(int64_t b) {
    std::lock_guard lock(budget_mu_);
    budget_ = b;
  }
  model::Session Row(const std::string& id = kSession) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    EXPECT_TRUE(s) << id;
    return s.value_or(model::Session{});
  }
  // The session's current runtime id, waiting on status changes until it has one.
  std::string CurrentRuntime(const std::string& session = kSession) {
    std::string id;
    Until(
        [&] {
          id = Row(session).RuntimeID;
          return !id.empty();
        },
        "the session has a runtime");
    return id;
  }
  void SetReadiness(const std::string& runtime, model::Readiness r) {
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime);
      ASSERT_TRUE(rt);
      rt->Readiness = r;
      dal::UpdateRuntime(tx, *rt);
    });
  }
  std::vector<model::Message> Hosts(const std::string& kind) {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages()) {
      if (m.HostKind == kind) out.push_back(m);
    }
    return out;
  }
  int64_t Receipts(const std::string& module) {
    return Count(*st_, "SELECT count(*) FROM receipt WHERE service = '" + module + "'");
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<ScriptedAdapter> adapter_ = std::make_shared<ScriptedAdapter>(script_);
  harness::Adapters scripted_adapters_;
  std::mutex budget_mu_;  // guards budget_
  int64_t budget_ = 0;
};

}  // namespace quav::session::service
