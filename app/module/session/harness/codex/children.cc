// Sub-agent threads: each is shown as one record under the host turn that started it, and the
// run's background count follows how many of them run. Their messages and tools are not shown.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/record_json.h"

namespace quav::session::harness::codex {
namespace {

// The record's status for a Codex status word; none for a word that changes nothing.
std::optional<std::string> ChildStatus(std::string_view word) {
  // Reads both the status of a sub-agent's turn and the kind of an activity item, so words of
  // either sort are listed. On no match the callers leave the status as it was.
  if (word == "running" || word == "started" || word == "inProgress") return "running";
  if (word == "completed") return "completed";
  if (word == "failed") return "failed";
  if (word == "closed" || word == "stopped" || word == "interrupted") return "stopped";
  return std::nullopt;
}

// The last element of an agent path: trailing slashes ignored; slashes alone give "/".
std::string LastElement(std::string_view path) {
  // For "/root/explorer/" the last other character is at 13, which leaves "/root/explorer"; its
  // last slash is at 5, so the result is "explorer".
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view kept = path.substr(0, end + 1);
  size_t slash = kept.rfind('/');
  return std::string(slash == std::string_view::npos ? kept : kept.substr(slash + 1));
}

// A new child counts as running at once but has no turn id yet, so runningChildrenLocked leaves it
// out until a turn of its own is noted.
ChildThread NewChild(const std::shared_ptr<RootTurn>& owner, const std::string& id) {
  ChildThread child;
  child.owner = owner;
  child.agent.ID = id;
  child.agent.Status = "running";
  return child;
}

}  // namespace

// Finds the host turn by the root turn's id first, then through the parent thread. Without one the
// thread stays unregistered, and a later notice that names an owner can still register it.
void AppServerRun::registerChildLocked(const Event& e) {
  const std::string& id = e.ThreadID;
  if (id.empty() || id == thread || children.contains(id)) return;
  std::shared_ptr<RootTurn> owner;
  if (!e.RootTurnID.empty()) {
    if (auto it = roots.find(e.RootTurnID); it != roots.end()) owner = it->second;
  }
  if (!owner && !e.ParentThreadID.empty()) {
    if (e.ParentThreadID == thread) {
      // May be null when no turn is active; the check below then leaves the thread unregistered.
      owner = active;
    } else if (auto parent = children.find(e.ParentThreadID); parent != children.end()) {
      // A sub-agent of a sub-agent goes under the same host turn as its parent, however deep the
      // nesting.
      owner = parent->second.owner;
    }
  }
  if (!owner) return;
  auto [it, added] = children.emplace(id, NewChild(owner, id));
  emitChildLocked(it->second);
}

// False means the thread is not registered. Otherwise the host turn is the one noted for the
// sub-agent's turn, else the named root turn, else the child's present owner.
bool AppServerRun::routeChildLocked(const std::string& method, const Event& e) {
  auto it = children.find(e.ThreadID);
  if (it == children.end()) return false;
  ChildThread& child = it->second;
  std::shared_ptr<RootTurn> owner;
  bool known = false;
  if (!e.TurnID.empty()) {
    if (auto t = child.turns.find(e.TurnID); t != child.turns.end()) {
      owner = t->second;
      known = true;
    }
  }
  if (!owner && !e.RootTurnID.empty()) {
    if (auto r = roots.find(e.RootTurnID); r != roots.end()) owner = r->second;
  }
  if (!owner) owner = child.owner;
  // Noted once, so later notices of this turn reach the same host turn even after the child has
  // moved to another owner.
  if (!e.TurnID.empty() && !known) child.turns[e.TurnID] = owner;
  childNoticeLocked(child, owner, method, e);
  return true;
}

namespace {

// What a sub-agent's notice reads of its item, and what a sub-agent item tells of the agent.
struct ChildItem {
  std::string ID;
  std::string Type;
  std::string AgentThreadID;
  std::string Kind;
  std::string AgentPath;
  std::string Label;
  std::string Model;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &ChildItem::ID, rj::kLenient},
                 rj::Member{"type", &ChildItem::Type, rj::kLenient},
                 rj::Member{"agentThreadId", &ChildItem::AgentThreadID, rj::kLenient},
                 rj::Member{"kind", &ChildItem::Kind, rj::kLenient},
                 rj::Member{"agentPath", &ChildItem::AgentPath, rj::kLenient},
                 rj::Member{"label", &ChildItem::Label, rj::kLenient},
                 rj::Member{"model", &ChildItem::Model, rj::kLenient}};
};

// An item that cannot be read gives empty fields, which the callers treat as an item without an
// id.
ChildItem ReadChildItem(const Json& item) {
  return rpcjson::ReadTreeRecord<ChildItem>(item).value_or(ChildItem{});
}

}  // namespace

void AppServerRun::childNoticeLocked(ChildThread& child, const std::shared_ptr<RootTurn>& turn,
                                     const std::string& method, const Event& e) {
  if (!turn) return;
  if (e.Item.is_object()) {
    const ChildItem item = ReadChildItem(e.Item);
    if (const std::string& id = item.ID; !id.empty()) {
      // Kept before the check for an ended turn, so late items are still stored. The key holds
      // thread and turn as well, so equal item ids from two threads stay apart.
      keepItemLocked(turn, ItemKey{e.ThreadID, e.TurnID, id}, e.Item);
      // A sub-agent that starts a sub-agent of its own.
      if (item.Type == "subAgentActivity") {
        subAgentActivityLocked(turn, e.Item, method == "item/completed");
      }
    }
  }
  // An ended turn may still update a child it owns. If the child has moved on to t2, a late notice
  // belonging to t1 stops here and cannot change its status.
  if (turn->ended && turn != child.owner) return;
  if (method == "turn/started") {
    child.owner = turn;
    child.turn = e.TurnID;
    child.agent.Status = "running";
    emitChildLocked(child);
  } else if (method == "turn/completed") {
    // The end of a turn other than the current one is ignored: while s1 runs, a late end of s0
    // must not mark the sub-agent as finished. With no turn noted yet, any end is accepted.
    if (!child.turn.empty() && child.turn != e.TurnID) return;
    child.turn = e.TurnID;
    std::optional<std::string> status = ChildStatus(e.Turn ? e.Turn->Status : "");
    if (!status) return;
    child.agent.Status = *status;
    emitChildLocked(child);
  }
}

void AppServerRun::subAgentActivityLocked(
    const std::shared_ptr<RootTurn>& turn, const Json& item,
    bool /*completed: started and completed items read alike*/) {
  if (!turn) return;
  ChildItem line = ReadChildItem(item);
  const std::string id = line.AgentThreadID;
  if (id.empty() || id == thread) return;
  auto it = children.find(id);
  // An activity item may be the first sign of the thread, so it registers the child itself, under
  // the turn that holds the item.
  if (it == children.end()) it = children.emplace(id, NewChild(turn, id)).first;
  ChildThread& child = it->second;
  const std::string& kind = line.Kind;
  // Ownership moves only to the active turn, so an item of an older turn cannot take the child
  // back.
  if (kind == "started" && turn == active) child.owner = turn;
  // The path goes first because its last element is just the default label; a label given in the
  // item replaces it below. Empty fields keep what earlier items told.
  if (std::string& path = line.AgentPath; !path.empty()) {
    child.agent.Label = LastElement(path);
    child.agent.Kind = std::move(path);
  }
  if (!line.Label.empty()) child.agent.Label = std::move(line.Label);
  if (!line.Model.empty()) child.agent.Model = std::move(line.Model);
  // A finished sub-agent never turns back to running.
  if (std::optional<std::string> status = ChildStatus(kind); status && *status != "running") {
    child.agent.Status = *status;
  }
  emitChildLocked(child);
}

// The sub-agent's record goes out before any change of the count that it causes.
void AppServerRun::emitChildLocked(const ChildThread& child) {
  Observation o;
  o.Kind = KindSubagent;
  if (child.owner) o.TurnID = child.owner->id;
  o.Subagent = child.agent;
  emit(std::move(o));
  countChildrenLocked();
}

// Counts afresh instead of adding and subtracting, so repeated reports of one status and erased
// children cannot make the number drift. It emits only when the number changes.
void AppServerRun::countChildrenLocked() {
  int running = 0;
  for (const auto& [id, child] : children) {
    if (child.agent.Status == "running") ++running;
  }
  if (running == background) return;
  background = running;
  Observation o;
  o.Kind = KindBackground;
  o.Background = running;
  emit(std::move(o));
}

void AppServerRun::forgetTurnLocked(const std::shared_ptr<RootTurn>& turn) {
  for (auto it = children.begin(); it != children.end();) {
    if (it->second.owner == turn) {
      // erase returns the next entry, so the loop must not advance again.
      it = children.erase(it);
      continue;
    }
    // A child owned by another turn stays, but loses the turns noted under the forgotten one, so
    // that no later notice is routed there.
    std::erase_if(it->second.turns, [&](const auto& entry) { return entry.second == turn; });
    ++it;
  }
  // Erased children may still have been running; this lowers the count for them.
  countChildrenLocked();
}

std::vector<ChildTurn> AppServerRun::runningChildrenLocked(
    const std::shared_ptr<RootTurn>& owner) const {
  std::vector<ChildTurn> out;
  for (const auto& [id, child] : children) {
    // A null owner selects the children of every turn. A child without a turn id is left out,
    // since ChildTurn has to name one.
    if ((!owner || child.owner == owner) && child.agent.Status == "running" &&
        !child.turn.empty()) {
      out.push_back(ChildTurn{id, child.turn});
    }
  }
  return out;
}

}  // namespace quav::session::harness::codex
