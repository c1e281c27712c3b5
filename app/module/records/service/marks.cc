#include "app/module/records/service/marks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/service.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/pkg/held/held.h"

namespace quav::records::service {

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
        k.from = k.moves[k.moves.size() - kMarkHistory - 1].at;
        k.moves.erase(k.moves.begin(), k.moves.end() - kMarkHistory);
      }
    } else {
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

namespace {

constexpr int32_t kMostWaitMs = 30000;
const base::Duration kDefaultWait = 25 * base::kSecond;

}  // namespace

api::WaitAccountResult Service::WaitAccount(const base::Context& ctx,
                                            const api::WaitAccountRequest& req) {
  base::Duration bound = kDefaultWait;
  if (req.WaitMs) {
    if (*req.WaitMs < 0 || *req.WaitMs > kMostWaitMs) throw fail::RecordsWaitMsOutOfRange();
    bound = *req.WaitMs * base::kMillisecond;
  }
  held::Marks held;
  try {
    held = held::Read(req.Held.value_or(""));
  } catch (const base::Error& e) {
    throw fail::RecordsHeldBad(e.text());
  }
  if (opt_.Board) watchBoard();
  // One timer for the whole call, on the service's clock.
  const base::Context until = ctx.On(clock_).WithTimeout(bound);
  for (;;) {
    Marks::Snapshot snap = marks_.snapshot();
    if (opt_.Board) snap.marks["agents"] += opt_.Board->Agents().Count;
    api::WaitAccountResult out;
    out.Live = snap.live;
    std::map<std::string, std::shared_ptr<api::Moved>> moved;
    for (const auto& [name, value] : held) {
      auto it = snap.marks.find(name);
      if (it == snap.marks.end() || it->second == value) continue;
      auto m = std::make_shared<api::Moved>();
      m->Keys = std::vector<std::string>{};
      m->Whole = true;
      if (name != "agents") {
        Marks::Since s = marks_.since(name, value, it->second);
        if (!s.all) {
          m->Keys = std::move(s.keys);
          m->Whole = false;
        }
      }
      moved.emplace(name, std::move(m));
    }
    const bool answer = held.empty() || !moved.empty();
    out.Marks = std::move(snap.marks);
    if (!moved.empty()) out.Moved = std::move(moved);
    if (answer || until.Done()) return out;
    // The marks' moves and the board's agents both fire woken.
    if (!snap.woken->Wait(until)) return out;
  }
}

void Service::watchBoard() {
  std::call_once(board_watch_once_, [this] {
    // Taken here, before any long poll reads the board's counter, so that no change after that
    // read goes unseen.
    std::shared_ptr<const base::Signal> moved = opt_.Board->AgentsMoved();
    board_watch_ = std::jthread([this, moved](std::stop_token stop) mutable {
      const base::Context ctx(stop);
      while (moved->Wait(ctx)) {
        // The next signal before the wake: a change meanwhile fires it, and is seen.
        moved = opt_.Board->AgentsMoved();
        marks_.wake();
      }
    });
  });
}

}  // namespace quav::records::service
