// The agent module's faces as a test gives them, one fake per face (app/port/agent.h): the
// session module's hosted Agents (their references and renames, folder trust and choices); the
// folder-trust carry's Agents; the preamble's texts and skills; the project module's skill
// selectors. Header-only, so that any test program that links the taker can take them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/port/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/agent.h"

namespace quav::port::testing {

// The hosted Agents as the folder-trust carry's tests give them: the agents a test sets, and
// each distrust kept, the one name the test set refused as a closed store refuses it.
class FakeTrustCarryAgents final : public port::TrustCarryAgents {
 public:
  std::vector<api::HostedAgent> List() override { return agents; }
  void Distrust(const std::string& name) override {
    if (name == refuse) throw base::Error("agent: store closed");
    distrusted.push_back(name);
  }

  std::vector<api::HostedAgent> agents;
  std::vector<std::string> distrusted;  // in the order told
  std::string refuse;                   // none when empty
};

// An agent module's texts and skills as a test gives them; none when it gives no reader.
class FakeAgentTexts final : public port::AgentTexts {
 public:
  explicit FakeAgentTexts(std::function<port::AgentText(const std::string&)> text,
                          std::function<std::vector<std::string>(const std::string&)> skills = {})
      : text_(std::move(text)), skills_(std::move(skills)) {}
  port::AgentText Text(const std::string& name) override {
    return text_ ? text_(name) : port::AgentText{};
  }
  std::vector<std::string> Skills(const std::string& name) override {
    return skills_ ? skills_(name) : std::vector<std::string>{};
  }

 private:
  std::function<port::AgentText(const std::string&)> text_;
  std::function<std::vector<std::string>(const std::string&)> skills_;
};

// The hosted Agents as the session module's tests give them: an Agent by the lookup set (none:
// no Agent is found) and the one of a folder by the giver (none: no Agent to give); folder trust
// by the function set (none: every folder is trusted); an Agent's mode by the function set (none:
// `mode` for an Agent the lookup finds, and no mode, as for an Agent not on this device, for any
// other), with no effort or model choice; and the pending renames with the references lent, the
// reads and finishes counted so that a test waits for them.
class FakeSessionAgents final : public port::SessionAgents {
 public:
  using Lookup = std::function<std::shared_ptr<api::HostedAgent>(const std::string&)>;
  using Giver =
      std::function<std::string(const base::Context&, const std::string&, const std::string&)>;
  FakeSessionAgents() = default;
  explicit FakeSessionAgents(Lookup agent, Giver agent_for = {})
      : lookup(std::move(agent)), give(std::move(agent_for)) {}

  std::shared_ptr<api::HostedAgent> Agent(const std::string& name) override {
    return lookup ? lookup(name) : nullptr;
  }
  std::string AgentFor(const base::Context& ctx, const std::string& folder,
                       const std::string& harness) override {
    if (!give) throw base::Error("no Agent to give");
    return give(ctx, folder, harness);
  }
  bool FolderTrust(const std::string& name) override { return trusts ? trusts(name) : true; }
  std::string Mode(const std::string& name) override {
    if (modes) return modes(name);
    return Agent(name) ? mode : "";
  }
  std::string Effort(const std::string&) override { return ""; }
  std::string Model(const std::string&) override { return ""; }

  std::function<void()> HoldReferences() override {
    held.fetch_add(1);
    return [this] { held.fetch_sub(1); };
  }
  std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) override {
    std::lock_guard lock(mu_);
    ++reads_;
    afters_.push_back(after);
    changed_.notify_all();
    if (reads_ == fail_at_ || failing_ > 0) {
      if (failing_ > 0) --failing_;
      throw base::Error("agent: the pending renames cannot be read");
    }
    std::vector<workboard::AgentRename> out;
    for (const workboard::AgentRename& r : pending_) {
      if (r.ID > after && static_cast<int64_t>(out.size()) < limit) out.push_back(r);
    }
    return out;
  }
  void FinishAgentRename(int64_t id) override {
    if (on_finish) on_finish(id);
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const workboard::AgentRename& r) { return r.ID == id; });
    finished_.push_back(id);
    changed_.notify_all();
  }

  int64_t Add(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    pending_.push_back(workboard::AgentRename{++last_, from, to});
    return last_;
  }
  // The nth read from the first one on fails; or the next n reads.
  void FailRead(int nth) {
    std::lock_guard lock(mu_);
    fail_at_ = nth;
  }
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failing_ = n;
  }
  // Takes the `after` of every read so far, and forgets them.
  std::vector<int64_t> TakeAfters() {
    std::lock_guard lock(mu_);
    return std::exchange(afters_, {});
  }
  std::vector<int64_t> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Until at least n reads (or n finishes) happened; false after 10 s.
  bool AwaitReads(int n) {
    return Await([&] { return reads_ >= n; });
  }
  bool AwaitFinished(size_t n) {
    return Await([&] { return finished_.size() >= n; });
  }

  // Set before the service starts.
  Lookup lookup;
  Giver give;
  std::function<bool(const std::string&)> trusts;
  std::function<std::string(const std::string&)> modes;
  std::string mode = "ask";  // of every Agent the lookup finds, without modes
  std::atomic<int> held{0};
  // Called as a rename is finished (set before the service starts).
  std::function<void(int64_t)> on_finish;

 private:
  bool Await(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<workboard::AgentRename> pending_;
  int64_t last_ = 0;
  int reads_ = 0;
  int fail_at_ = 0;
  int failing_ = 0;
  std::vector<int64_t> afters_;
  std::vector<int64_t> finished_;
};

// The hosted agents as the test scripts them: skill id to the agents that select it.
class FakeSkillAgents final : public port::SkillAgents {
 public:
  std::vector<std::string> SkillSelectors(const std::string& skill_id) override {
    std::lock_guard lock(mu);
    if (fail) std::rethrow_exception(fail);
    return selectors[skill_id];
  }
  int64_t UnselectEverywhere(const std::string& skill_id) override {
    std::lock_guard lock(mu);
    ++unselects;
    if (fail) std::rethrow_exception(fail);
    if (failUnselect) std::rethrow_exception(failUnselect);
    const auto n = static_cast<int64_t>(selectors[skill_id].size());
    selectors.erase(skill_id);
    return n;
  }

  std::mutex mu;  // guards everything below
  std::map<std::string, std::vector<std::string>> selectors;
  std::exception_ptr fail;          // fails both calls
  std::exception_ptr failUnselect;  // fails UnselectEverywhere alone
  int unselects = 0;
};

// Each Agent's profile name as the test answers it (profile); with none, no Agent of any name.
// The names asked are kept in asked.
class FakeAgentProfiles final : public port::AgentProfiles {
 public:
  std::optional<std::string> Profile(const std::string& name) override {
    asked.push_back(name);
    return profile ? profile(name) : std::nullopt;
  }
  std::function<std::optional<std::string>(const std::string&)> profile;
  std::vector<std::string> asked;
};

}  // namespace quav::port::testing
