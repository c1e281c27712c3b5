// The account long poll over the change marks, and the watcher of the work board's agents.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/longpoll_part.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/pkg/held/held.h"

namespace quav::records::service {

namespace {

constexpr int32_t kMostWaitMs = 30000;
const base::Duration kDefaultWait = 25 * base::kSecond;

}  // namespace

LongPoll::LongPoll(const Options& opt, base::TimeSource& clock, Marks& marks)
    : opt_(opt), clock_(clock), marks_(marks) {}

api::WaitAccountResult LongPoll::WaitAccount(const base::Context& ctx,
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
      if (name == "tree" && treeChanges) {
        out.TreeChanges = std::make_shared<api::TreeChanges>(treeChanges(value, it->second));
      }
    }
    const bool answer = held.empty() || !moved.empty();
    out.Marks = std::move(snap.marks);
    if (!moved.empty()) out.Moved = std::move(moved);
    if (answer || until.Done()) {
      auto was = held.find("inbox");
      auto now = out.Marks->find("inbox");
      if (inbox_ && was != held.end() && now != out.Marks->end() && was->second != now->second) {
        out.InboxChanges = inbox_(was->second, now->second);
      }
      return out;
    }
    // The marks' moves and the board's agents both fire woken.
    if (!snap.woken->Wait(until)) return out;
  }
}

void LongPoll::watchBoard() {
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
