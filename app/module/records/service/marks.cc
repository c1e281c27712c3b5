// The change marks: the counters of the mark groups and their short history.
#include "app/module/records/service/marks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/error.h"

namespace quav::records::service {

// Counts the moves of each mark group and remembers the keys of recent ones, so that a holder of
// an older counter can be told what changed. Moves step the counters and record keys, since reads
// those back, and a snapshot pairs the counters with the signals to wait on. One mutex covers all
// of it, and a signal is replaced as it fires, so a waiter that took its snapshot before a move is
// woken by that move.
Marks::Marks()
    : moved_(std::make_shared<base::Signal>()), woken_(std::make_shared<base::Signal>()) {
  for (auto name : feedkinds::kMarkGroups) kinds_.emplace(std::string(name), KindMarks{});
}

Marks::KindMarks& Marks::group(std::string_view name) {
  auto it = kinds_.find(name);
  if (it == kinds_.end()) base::Fatal(fmt::format("records: no mark group {}", name));
  return it->second;
}

const Marks::KindMarks& Marks::group(std::string_view name) const {
  return const_cast<Marks*>(this)->group(name);
}

void Marks::fireLocked(bool moved) {
  if (moved) {
    moved_->Notify();
    moved_ = std::make_shared<base::Signal>();
  }
  woken_->Notify();
  woken_ = std::make_shared<base::Signal>();
}

void Marks::wake() {
  std::lock_guard lock(mu_);
  fireLocked(false);
}

void Marks::move(const Changes& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& [name, change] : changes) {
    KindMarks& k = group(name);
    ++k.at;
    if (!change.whole && change.keys.size() <= kMarkMostKeys) {
      k.moves.push_back({k.at, change.keys});
      if (k.moves.size() > kMarkHistory) {
        // Read before the erase: with moves 1 to 257 held, from becomes 1 and move 1 is dropped,
        // so a span from 1 can still be told and one from 0 cannot.
        k.from = k.moves[k.moves.size() - kMarkHistory - 1].at;
        k.moves.erase(k.moves.begin(), k.moves.end() - kMarkHistory);
      }
    } else {
      // Older moves go too, since a span across this step would lack its keys. Only spans that
      // start at the new counter or later can be told.
      k.moves.clear();
      k.from = k.at;
    }
  }
  fireLocked(true);
}

int64_t Marks::mark(std::string_view name) const {
  std::lock_guard lock(mu_);
  return group(name).at;
}

Marks::Since Marks::since(std::string_view name, int64_t from, int64_t to) const {
  std::lock_guard lock(mu_);
  const KindMarks& k = group(name);
  Since out;
  if (from < k.from || to < from || k.at < to) {
    out.all = true;
    return out;
  }
  // The views point into k.moves, which the lock keeps unchanged until the return.
  std::set<std::string_view> seen;
  for (const auto& m : k.moves) {
    if (m.at <= from || m.at > to) continue;
    for (const auto& key : m.keys) {
      if (seen.insert(key).second) out.keys.push_back(key);
    }
  }
  return out;
}

void Marks::setLive(bool live) {
  std::lock_guard lock(mu_);
  // Setting the same value again wakes nobody.
  if (live_ == live) return;
  live_ = live;
  fireLocked(true);
}

std::shared_ptr<const base::Signal> Marks::MarksChanged() const {
  std::lock_guard lock(mu_);
  return moved_;
}

Marks::Snapshot Marks::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  for (const auto& [name, k] : kinds_) s.marks.emplace(name, k.at);
  s.live = live_;
  s.moved = moved_;
  s.woken = woken_;
  return s;
}

}  // namespace quav::records::service
