// The Agents of sessions: carrying the agent module's pending renames over to the sessions that
// name the old Agent, telling the new name of an Agent while its rename is pending, and giving
// sessions that belong to no Agent the Agent of their folder and harness.
#include <algorithm>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/rename.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/agent_names.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/statuses.h"

namespace quav::session::service {

namespace {

// Pending renames are read this many at a time.
constexpr int64_t kRenamePage = 100;
// The longest pause before a failed drain of the loop is tried again.
constexpr base::Duration kRenameRetry = 5 * base::kSecond;

}  // namespace

AgentNames::AgentNames(Core& core, Needs needs)
    : Part(core), statuses_(*needs.Statuses), reports_(*needs.Reports) {}

void AgentNames::publishAgentNames() {
  reports_.publishChanged();
  if (agentNamesHook_) agentNamesHook_();
}

// ---- renames ----

void AgentNames::drainAgentRenames(const base::Context& ctx) {
  if (opt_.Agents == nullptr) return;
  for (;;) {
    if (ctx.Done()) throw base::ContextError(ctx);
    // Always from the start: the renames carried over are gone from the list.
    const std::vector<workboard::AgentRename> renames =
        opt_.Agents->PendingAgentRenames(0, kRenamePage);
    if (renames.empty()) return;
    for (const workboard::AgentRename& r : renames) {
      for (;;) {
        if (ctx.Done()) throw base::ContextError(ctx);
        std::vector<std::string> renamed;
        st_->Commit([&](store::Tx& tx) {
          renamed = dal::RenameAgentBatch(tx, r.OldName, r.NewName, core_.now());
        });
        for (const std::string& id : renamed) statuses_.notifyStatus(id);
        if (renamed.empty()) break;
        core_.wakeUpload();
        publishAgentNames();
      }
      finishAgentRename(r.ID, r.OldName, r.NewName);
    }
  }
}

void AgentNames::finishAgentRename(int64_t id, const std::string& old_name,
                                   const std::string& new_name) {
  // The local ops keep Agent names of their own: they get the new name first, and a failure
  // there leaves the rename pending.
  auto finish = [&] { opt_.Agents->FinishAgentRename(id); };
  reports_.renameLocalOps(old_name, new_name, finish);
}

void AgentNames::runAgentRenames(std::stop_token stop) {
  if (opt_.Agents == nullptr) return;
  base::CancelScope scope(ctx_);
  std::stop_callback by_task(stop, [&scope] { scope.Cancel(); });
  const base::Context& ctx = scope.context();
  const base::Signal never;
  for (;;) {
    // Taken before the drain, so that agents that move during it start the next one.
    std::shared_ptr<const base::Signal> moved = opt_.AgentsMoved ? opt_.AgentsMoved() : nullptr;
    try {
      drainAgentRenames(ctx.WithTimeout(opt_.Timeout));
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      log_.Warn("Agent rename references remain pending", {base::log::Err("error", e)});
      never.Wait(ctx.WithTimeout(std::min(opt_.Timeout, kRenameRetry)));
      if (ctx.Done()) return;
      continue;
    }
    // Without a work board nothing tells of moved agents: the loop only waits for its end.
    const base::Signal& next = moved ? *moved : never;
    if (!next.Wait(ctx)) return;
  }
}

std::string AgentNames::agentRenameTarget(const std::string& name) {
  if (opt_.Agents == nullptr) return "";
  int64_t after = 0;
  for (;;) {
    const std::vector<workboard::AgentRename> page =
        opt_.Agents->PendingAgentRenames(after, kRenamePage);
    for (const workboard::AgentRename& r : page) {
      if (r.OldName == name) return r.NewName;
    }
    if (static_cast<int64_t>(page.size()) < kRenamePage) return "";
    after = page.back().ID;
  }
}

// ---- giving Agents ----

std::vector<std::string> AgentNames::GiveAgents() {
  // No Agent is renamed between the answer of AgentFor and the rows that take its name.
  OnExit references{core_.holdAgentReferences()};
  std::vector<std::string> failures;
  if (opt_.Agents == nullptr) return failures;
  std::vector<std::pair<std::string, std::string>> pairs;
  st_->Read([&](store::Tx& tx) { pairs = dal::Agentless(tx); });
  bool given = false;
  for (const auto& pair : pairs) {
    const std::string& folder = pair.first;
    const std::string& harness = pair.second;
    std::string agent;
    try {
      agent = opt_.Agents->AgentFor(ctx_, folder, harness);
    } catch (...) {
      failures.push_back(folder + " on " + harness + ": " + FailText(std::current_exception()));
      continue;
    }
    st_->Commit([&](store::Tx& tx) { dal::GiveAgent(tx, agent, folder, harness); });
    given = true;
  }
  if (given) publishAgentNames();
  return failures;
}

}  // namespace quav::session::service
