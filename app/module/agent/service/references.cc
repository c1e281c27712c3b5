// What other modules keep of the hosted agents: the agent names their records hold, moved by the
// session module after a rename while both names stay reserved, and the skill ids the agents
// enable, which the account and the project module may take away.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/internal.h"
#include "app/module/agent/service/service.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::agent::service {

namespace {

// The most pending renames one call lists.
constexpr int64_t kRenamesMax = 100;

}  // namespace

// Takes the shared side of references_ before returning and hands back the call that gives it up.
// Dropping the returned function without calling it leaves the lock held, and the service must
// outlive it because it captures this.
std::function<void()> Service::HoldReferences() {
  references_.lock_shared();
  // Copies of the returned function share this flag, so whichever copy is called first unlocks and
  // later calls do nothing.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released] {
    if (!released->exchange(true)) references_.unlock_shared();
  };
}

std::vector<workboard::AgentRename> Service::PendingAgentRenames(int64_t after, int64_t limit) {
  // A limit outside 1 to 100 becomes 100, so 0, -1 and 500 all ask for a full page.
  if (limit < 1 || limit > kRenamesMax) limit = kRenamesMax;
  std::vector<workboard::AgentRename> out;
  st_->Read([&](store::Tx& tx) { out = dal::Renames(tx, after, limit); });
  return out;
}

void Service::FinishAgentRename(int64_t id) {
  st_->Commit([&](store::Tx& tx) { dal::DeleteRename(tx, id); });
  // Runs after the commit, and also when no row had this id.
  publish();
}

// Works inside the caller's transaction, so the check sees the same state as the caller's other
// steps there.
void Service::renameAvailable(store::Tx& tx, const std::string& name, std::string_view field) {
  if (dal::RenameReserved(tx, name)) throw fail::AgentSessionReferencesFromPreviousAgent(field);
}

void Service::checkSkills(const std::vector<std::string>& ids) {
  // Counted before any id is looked at, so an overlong list reports the limit even when it also
  // holds malformed ids.
  if (static_cast<int64_t>(ids.size()) > opt_.SkillsMax) {
    throw fail::AgentTooManySkills(opt_.SkillsMax);
  }
  // The views point into ids, which stays unchanged for the whole call.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!internal::HexID(id, "sk_") || !seen.insert(id).second)
      throw fail::AgentSkillIdsMustDistinctSk();
  }
}

// An empty name, an unknown agent and an agent without skills all give an empty list.
std::vector<std::string> Service::Skills(const std::string& name) {
  if (name.empty()) return {};
  std::optional<model::Agent> a;
  st_->Read([&](store::Tx& tx) { a = dal::Get(tx, name); });
  if (!a) return {};
  return a->SkillIDs;
}

bool Service::Unselect(const std::string& name, const std::vector<std::string>& ids) {
  bool changed = false;
  st_->Commit([&](store::Tx& tx) {
    // Set afresh on entry, so the result reflects only the latest run of this callback.
    changed = false;
    std::optional<model::Agent> a = dal::Get(tx, name);
    if (!a) return;
    const auto kept = std::remove_if(a->SkillIDs.begin(), a->SkillIDs.end(), [&](const auto& id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    });
    // Nothing matched, so the agent is not written and agentsChanged is not called.
    if (kept == a->SkillIDs.end()) return;
    a->SkillIDs.erase(kept, a->SkillIDs.end());
    dal::Put(tx, *a);
    changed = true;
  });
  if (changed) agentsChanged();
  return changed;
}

void Service::ReceiveUnselected(std::string_view key, std::string_view body) {
  api::UnselectedSkills u;
  try {
    u = api::FromJSON<api::UnselectedSkills>(body);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("agent: skills_unselected delivery body invalid: {}", e.what()),
                      std::current_exception());
  }
  // The delivery key stands in for the agent name when the body carries none.
  if (u.Name.empty()) u.Name = std::string(key);
  Unselect(u.Name, u.GetSkillIds());
}

std::vector<std::string> Service::SkillSelectors(const std::string& skill_id) {
  std::vector<std::string> names;
  for (const model::Agent& a : list()) {
    if (std::find(a.SkillIDs.begin(), a.SkillIDs.end(), skill_id) != a.SkillIDs.end()) {
      names.push_back(a.Name);
    }
  }
  return names;
}

// Each agent is changed in its own commit. On a failure the loop stops, and Changed still counts
// the agents already done; a repeated call lists the selectors anew and so finds just the rest.
Unselected Service::UnselectEverywhere(const std::string& skill_id) {
  Unselected out;
  std::vector<std::string> names;
  try {
    names = SkillSelectors(skill_id);
  } catch (...) {
    out.Failure = std::current_exception();
    return out;
  }
  for (const std::string& name : names) {
    try {
      // An agent that vanished or lost the skill since the listing returns false and is not
      // counted.
      if (Unselect(name, {skill_id})) ++out.Changed;
    } catch (...) {
      out.Failure = std::current_exception();
      return out;
    }
  }
  return out;
}

}  // namespace quav::agent::service
