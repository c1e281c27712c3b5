// The wait tool: blocks until one of up to eight other sessions has a new message, ends a turn or
// holds a request for someone. Two watcher tasks wake it, one on the host's long poll of its
// session statuses (for the sessions this host holds), one on the long poll of its account-copy
// marks (for those read from the copy), and a re-poll timer looks at every target every 25 s;
// each wake-up takes fresh marks of the sessions concerned and compares them with the marks the
// wait started from. The watchers hand over through one slot without a buffer, which the loop
// alone reads; they end, their polls cut off, when the call returns.
#include "base/wait.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/peers.h"
#include "base/clock.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

constexpr size_t kMostTargets = 8;
constexpr base::Duration kRepoll = std::chrono::seconds(25);
constexpr int32_t kPollMs = 25000;
// The pause between the status polls while the host's status sequence has not moved since its
// start: the host answers a poll after 0 at once, with every session it holds, so it can be
// neither waited on nor read as moves.
constexpr base::Duration kUnmovedPace = std::chrono::seconds(1);
constexpr std::string_view kCopies = "copies";

// What the wait knows of one session.
struct mark {
  int64_t seq = 0;
  bool working = false;
  bool needs = false;
  std::string status;
};

// What a watcher hands to the loop.
struct targetMoves {
  std::vector<std::string> targets;
  std::exception_ptr err;
};

// The watchers' hand-over: one slot, taken by the loop alone.
class handoff {
 public:
  // Puts the moves in the slot and waits until the loop took them; false, with the moves taken
  // back, when the context ends first.
  bool give(targetMoves moves, const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!base::Wait(cv_, lock, ctx, [&] { return !slot_; })) return false;
    slot_ = std::move(moves);
    const uint64_t mine = ++given_;
    cv_.notify_all();
    if (base::Wait(cv_, lock, ctx, [&] { return taken_ >= mine; })) return true;
    if (slot_ && given_ == mine) slot_.reset();
    cv_.notify_all();
    return false;
  }

  // The next moves handed over, or nothing when the context ends first.
  std::optional<targetMoves> take(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!base::Wait(cv_, lock, ctx, [&] { return slot_.has_value(); })) return std::nullopt;
    std::optional<targetMoves> out = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;  // guards slot_, given_ and taken_
  std::condition_variable_any cv_;
  std::optional<targetMoves> slot_;
  uint64_t given_ = 0;  // the number of the moves in the slot, or of the last there
  uint64_t taken_ = 0;
};

mark markOf(const base::Context& ctx, const conn& c, const std::string& id, bool local) {
  mark m;
  api::SessionStatus status = api::SessionStatus::UNSPECIFIED;
  if (local) {
    const api::GetSessionResult r = c.Client->GetSession(ctx, id);
    if (r.Summary) status = r.Summary->Status;
  } else {
    const api::GetSessionCopyResult r = c.Client->GetSessionCopy(ctx, id);
    if (r.Status) {
      status = r.Status->Status;
      m.needs = r.Status->NeedsYou;
    }
  }
  m.seq = messagesOf(ctx, c, id, local, std::nullopt, 1).cursor;
  m.working = status == api::SessionStatus::STARTING || status == api::SessionStatus::WORKING;
  m.needs = m.needs || status == api::SessionStatus::NEEDS_YOU;
  m.status = lower(status);
  return m;
}

// Hands a failure to the loop unless the wait has ended.
void handFailure(handoff& h, const base::Context& ctx) {
  if (!ctx.Done()) h.give({{}, std::current_exception()}, ctx);
}

void statusMoves(const base::Context& ctx, const conn& c, const std::vector<std::string>& ids,
                 int64_t position, std::string start, handoff& h) {
  for (;;) {
    api::WaitSessionsResult r;
    try {
      if (position == 0 && !ctx.clock().SleepFor(ctx, kUnmovedPace)) return;
      api::WaitSessionsRequest req;
      req.After = position;
      req.WaitMs = kPollMs;
      r = c.Client->WaitSessions(ctx, req);
    } catch (const std::exception&) {
      return handFailure(h, ctx);
    }
    std::vector<std::string> moved;
    if (position == 0) {
      if (r.Next > 0 || r.GetStartID() != start) moved = ids;
    } else if (r.GetStartID() != start || r.Next < position) {
      moved = ids;
    } else {
      std::set<std::string> seen;
      for (const auto& item : r.GetItems()) {
        if (!item) continue;
        for (const std::string& id : ids) {
          if (item->ID == id && seen.insert(id).second) moved.push_back(id);
        }
      }
    }
    position = r.Next;
    start = r.GetStartID();
    if (!moved.empty() && !h.give({std::move(moved), nullptr}, ctx)) return;
  }
}

void copyMoves(const base::Context& ctx, const conn& c, const std::vector<std::string>& ids,
               int64_t position, bool live, handoff& h) {
  for (;;) {
    api::WaitAccountResult held;
    held.Marks = std::map<std::string, int64_t>{{std::string(kCopies), position}};
    api::WaitAccountResult r;
    try {
      r = c.Client->WaitAccount(ctx, &held, kPollMs);
    } catch (const std::exception&) {
      return handFailure(h, ctx);
    }
    std::vector<std::string> moved;
    const auto& kinds = r.GetMoved();
    if (r.Live && !live) {
      moved = ids;
    } else if (auto it = kinds.find(std::string(kCopies)); it != kinds.end() && it->second) {
      if (it->second->Whole) {
        moved = ids;
      } else {
        std::set<std::string> seen;
        for (const std::string& key : it->second->GetKeys()) {
          for (const std::string& id : ids) {
            if (key == id && seen.insert(id).second) moved.push_back(id);
          }
        }
      }
    }
    const auto& marks = r.GetMarks();
    auto at = marks.find(std::string(kCopies));
    position = at == marks.end() ? 0 : at->second;
    live = r.Live;
    if (!moved.empty() && !h.give({std::move(moved), nullptr}, ctx)) return;
  }
}

// The watcher tasks of one wait, ended and joined on every way out.
struct watchers {
  explicit watchers(const base::Context& ctx) : scope(ctx) {}
  ~watchers() {
    scope.Cancel();
    for (std::jthread& t : tasks) t.join();
  }
  base::CancelScope scope;
  handoff hand;
  std::vector<std::jthread> tasks;
};

Json waitSessions(const base::Context& ctx, const conn& c, const Args& args) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  const std::vector<std::string> ids = args.strs("session_ids");
  if (ids.empty() || ids.size() > kMostTargets) {
    throw base::Error(fmt::format("session_ids must name 1 to {} sessions", kMostTargets));
  }
  std::set<std::string> named;
  for (const std::string& id : ids) {
    if (id == c.session) throw base::Error("this is your own session: wait on others");
    if (!named.insert(id).second) throw base::Error(fmt::format("{} is named twice", id));
  }
  const int64_t timeout = args.Int("timeout_seconds", 60, 1, 120);
  std::map<std::string, int64_t> cursors;
  if (const Json* given = args.get("cursors"); given != nullptr && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      if (!it->is_number() || it->get<double>() < 0) {
        throw base::Error(fmt::format("cursors.{} must be a seq", it.key()));
      }
      cursors[it.key()] = static_cast<int64_t>(std::trunc(std::min(it->get<double>(), 9.2e18)));
    }
  }

  watchers w(ctx);
  std::map<std::string, bool> local;
  std::vector<std::string> local_ids, copy_ids;
  for (const std::string& id : ids) {
    local[id] = reachable(ctx, c, id);
    (local[id] ? local_ids : copy_ids).push_back(id);
  }
  int64_t status_at = 0;
  std::string start_id;
  if (!local_ids.empty()) {
    api::WaitSessionsRequest req;
    req.After = 0;
    req.WaitMs = 0;
    const api::WaitSessionsResult r = c.Client->WaitSessions(ctx, req);
    status_at = r.Next;
    start_id = r.GetStartID();
  }
  int64_t copies_at = 0;
  bool live = false;
  if (!copy_ids.empty()) {
    const api::WaitAccountResult r = c.Client->WaitAccount(ctx, nullptr, 0);
    auto at = r.GetMarks().find(std::string(kCopies));
    copies_at = at == r.GetMarks().end() ? 0 : at->second;
    live = r.Live;
  }
  std::map<std::string, mark> baseline, first_pass;
  for (const std::string& id : ids) {
    mark m = markOf(ctx, c, id, local[id]);
    first_pass[id] = m;
    if (auto it = cursors.find(id); it != cursors.end()) m.seq = it->second;
    baseline[id] = std::move(m);
  }

  const base::Context& wctx = w.scope.context();
  if (!local_ids.empty()) {
    w.tasks.emplace_back([&wctx, &c, local_ids, status_at, start_id, &hand = w.hand] {
      statusMoves(wctx, c, local_ids, status_at, start_id, hand);
    });
  }
  if (!copy_ids.empty()) {
    w.tasks.emplace_back([&wctx, &c, copy_ids, copies_at, live, &hand = w.hand] {
      copyMoves(wctx, c, copy_ids, copies_at, live, hand);
    });
  }
  const base::Context limit = ctx.WithTimeout(timeout * base::kSecond);
  base::TimeSource& clock = ctx.clock();
  base::Instant repoll_at = base::Later(clock.Steady(), kRepoll);
  const Json timed_out = {
      {"changed", Json::array()}, {"timed_out", true}, {"after_seconds", timeout}};

  std::vector<std::string> targets = ids;
  for (;;) {
    Json changed = Json::array();
    for (const std::string& id : targets) {
      mark fresh;
      if (auto it = first_pass.find(id); it != first_pass.end()) {
        fresh = std::move(it->second);
        first_pass.erase(it);
      } else {
        try {
          fresh = markOf(limit, c, id, local[id]);
        } catch (const std::exception&) {
          if (limit.Done()) break;
          throw;
        }
      }
      mark& from = baseline[id];
      Json kinds = Json::array();
      if (fresh.seq > from.seq) kinds.push_back("message");
      if (from.working && !fresh.working) kinds.push_back("turn_ended");
      if (fresh.needs && !from.needs) kinds.push_back("needs_you");
      if (!kinds.empty()) {
        changed.push_back({{"session", id},
                           {"changed", std::move(kinds)},
                           {"read_after", std::max<int64_t>(from.seq, 0)},
                           {"cursor", std::max(fresh.seq, from.seq)},
                           {"status", fresh.status}});
      }
      if (fresh.working) from.working = true;
    }
    if (!changed.empty()) {
      return Json{{"changed", std::move(changed)},
                  {"note", "read_session with after set to read_after reads what is new"}};
    }
    std::optional<targetMoves> moves = w.hand.take(limit.WithDeadline(repoll_at));
    if (moves) {
      if (moves->err) {
        if (limit.Done()) return timed_out;
        std::rethrow_exception(moves->err);
      }
      targets = std::move(moves->targets);
    } else {
      if (limit.Done()) return timed_out;
      targets = ids;
    }
    if (targets.size() == ids.size()) repoll_at = base::Later(clock.Steady(), kRepoll);
  }
}

}  // namespace

Tool waitTool(std::string_view) {
  Json props = {
      {"session_ids", Prop("array", "1 to 8.")},
      {"cursors", Prop("object", "Each session's cursor from the last read_session or wait.")},
      {"timeout_seconds", Prop("integer", "1 to 120; default 60.")},
  };
  props["session_ids"]["items"] = {{"type", "string"}};
  props["cursors"]["additionalProperties"] = {{"type", "integer"}};
  return Tool{.Name = "wait",
              .Group = "message",
              .Description =
                  "Waits up to timeout_seconds until one of the sessions named (never "
                  "this one) has a new message, ends a turn or holds a request, and "
                  "says which, with its cursor; read_session reads what changed.",
              .Schema = Schema(std::move(props), {"session_ids"}),
              .Unasked = true,
              .call = waitSessions};
}

}  // namespace quav::mcp
