/*
 * Holds the latest published facts in plain fields behind one mutex. Publishers overwrite a fact
 * and readers take a copy, or a shared pointer for the past-turn source and the change signal, so
 * no reference into the maps leaves the lock. Whole-list publications build their map first and
 * swap it in, which lets readers see either the old list or the new one, never a mixture.
 */
#include "app/internal/workboard/workboard.h"

#include <algorithm>
#include <utility>

namespace quav::workboard {
namespace {

// The statuses a session leaves in the middle of something: starting, working, needs the person.
bool Busy(api::SessionStatus status) {
  // The header declares the enum without its enumerators, so plain numbers are compared here;
  // renumbering the statuses would still compile and silently change which sessions count as busy.
  int64_t s = static_cast<int64_t>(status);
  return s == 2 || s == 3 || s == 5;
}

}  // namespace

void Board::PublishSessions(std::vector<workboard::Session> sessions) {
  std::map<std::string, workboard::Session> next;
  for (workboard::Session& s : sessions) {
    // The key is copied out before s is moved into the map value, since a moved-from s.ID can't be
    // relied on.
    std::string id = s.ID;
    next.insert_or_assign(std::move(id), std::move(s));
  }
  std::lock_guard lock(mu_);
  sessions_.swap(next);
  published_ = true;
  // The old map goes with `next` after the lock is released.
}

void Board::PublishSession(const workboard::Session& session) {
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(session.ID, session);
}

void Board::DropSession(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

void Board::PublishCost(int64_t unsent) {
  std::lock_guard lock(mu_);
  unsent_ = unsent;
}

void Board::PublishUpload(base::Time at, std::string err) {
  std::lock_guard lock(mu_);
  up_at_ = at;
  up_err_ = std::move(err);
}

void Board::PublishPast(std::shared_ptr<workboard::Past> past) {
  std::lock_guard lock(mu_);
  // The swap leaves the former source in the parameter, which outlives the lock. If this was its
  // last owner, its destructor runs with mu_ already released.
  past_.swap(past);
}

void Board::PublishAgents(const std::vector<workboard::Agent>& agents) {
  std::map<std::string, workboard::Agent> next;
  for (const workboard::Agent& a : agents) next.insert_or_assign(a.Name, a);
  auto fresh = std::make_shared<base::Signal>();
  std::lock_guard lock(mu_);
  // The list and the count change before the signal fires, all under one lock. A woken reader
  // needs mu_ to look, so it finds the new agents and the higher count.
  hosted_.swap(next);
  ++agents_;
  // Closed and replaced in one step, so a reader that asks again after the wake gets the open one.
  if (agents_moved_) agents_moved_->Notify();
  agents_moved_ = std::move(fresh);
}

std::optional<workboard::Session> Board::Session(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

workboard::SessionCount Board::Sessions() const {
  std::lock_guard lock(mu_);
  workboard::SessionCount out;
  out.Published = published_;
  for (const auto& [id, s] : sessions_) {
    if (!s.Own) ++out.Count;
  }
  return out;
}

workboard::Cost Board::Cost() const {
  std::vector<std::pair<std::string, std::string>> busy;  // title, id
  workboard::Cost out;
  {
    std::lock_guard lock(mu_);
    out.Unsent = unsent_;
    for (const auto& [id, s] : sessions_) {
      // Own is not tested here, unlike in Sessions(): the host's own session is listed too while
      // it is busy.
      if (Busy(s.Status)) busy.emplace_back(s.Title, s.ID);
    }
  }
  // Sorted after the lock is released. The id only breaks ties between equal titles and is then
  // dropped; the order is by bytes, so "B" comes before "b".
  std::sort(busy.begin(), busy.end());
  out.Titles.reserve(busy.size());
  for (auto& [title, id] : busy) out.Titles.push_back(std::move(title));
  return out;
}

workboard::Upload Board::Upload() const {
  std::lock_guard lock(mu_);
  return workboard::Upload{up_at_, up_err_};
}

std::shared_ptr<workboard::Past> Board::Past() const {
  std::lock_guard lock(mu_);
  return past_;
}

workboard::AgentsState Board::Agents() const {
  std::lock_guard lock(mu_);
  return workboard::AgentsState{!hosted_.empty(), agents_};
}

std::optional<workboard::Agent> Board::Agent(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = hosted_.find(name);
  if (it == hosted_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const base::Signal> Board::AgentsMoved() {
  std::lock_guard lock(mu_);
  // Created on demand for a reader that asks before the first publication, which is why this
  // method is not const.
  if (!agents_moved_) agents_moved_ = std::make_shared<base::Signal>();
  return agents_moved_;
}

}  // namespace quav::workboard
