// The thread's goal: Codex keeps it and may work towards it by itself across turns. The run
// reads and changes it on request, reports each change it learns of as KindGoal, and pauses an
// active goal when a stored conversation is taken up again, so it does not run on unattended.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

constexpr std::string_view kGet = "thread/goal/get";
constexpr std::string_view kSet = "thread/goal/set";
constexpr std::string_view kClear = "thread/goal/clear";

// Codex's status word in the host's spelling; none for a word outside the table.
std::optional<std::string> StatusOf(std::string_view status) {
  if (status == "active" || status == "paused" || status == "blocked" || status == "complete") {
    return std::string(status);
  }
  if (status == "usageLimited" || status == "usage_limited") return "usage_limited";
  if (status == "budgetLimited" || status == "budget_limited") return "budget_limited";
  return std::nullopt;
}

// Seconds as a span, the fraction below a nanosecond dropped; held within what a span holds.
base::Duration SpanOf(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return base::Duration::zero();
  constexpr double kMax = 9.2e18;  // just inside int64
  if (ns >= kMax) return base::Duration::max();
  if (ns <= -kMax) return base::Duration::min();
  return base::Duration(static_cast<int64_t>(ns));
}

// A Unix time in seconds; no time for 0, and held within what a time holds.
base::Time TimeOf(int64_t unix_seconds) {
  if (unix_seconds == 0) return base::Time{};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (unix_seconds > kMax) unix_seconds = kMax;
  if (unix_seconds < -kMax) unix_seconds = -kMax;
  return base::Time(std::chrono::seconds(unix_seconds));
}

// A goal as Codex sends it.
struct GoalLine {
  std::string Status;
  std::string Objective;
  int64_t TokenBudget = 0;
  int64_t TokensUsed = 0;
  double TimeUsed = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedAt = 0;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"status", &GoalLine::Status, rj::kLenient},
                 rj::Member{"objective", &GoalLine::Objective, rj::kLenient},
                 rj::Member{"tokenBudget", &GoalLine::TokenBudget, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"tokensUsed", &GoalLine::TokensUsed, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"timeUsedSeconds", &GoalLine::TimeUsed, rpcjson::kReal, rj::kLenient},
                 rj::Member{"updatedAt", &GoalLine::UpdatedAt, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"createdAt", &GoalLine::CreatedAt, rpcjson::kWhole, rj::kLenient}};
};

// The params of a goal notice; the goal is read once it is known to be one.
struct GoalNotice {
  std::string ThreadID;
  std::string TurnID;
  std::optional<Json> Goal;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"threadId", &GoalNotice::ThreadID, rj::kLenient},
                 rj::Member{"turnId", &GoalNotice::TurnID, rj::kLenient},
                 rj::Member{"goal", &GoalNotice::Goal, rpcjson::kTree}};
};

// The reply to a goal change.
struct GoalReply {
  std::optional<Json> Goal;
  std::optional<Json> Cleared;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"goal", &GoalReply::Goal, rpcjson::kTree},
                 rj::Member{"cleared", &GoalReply::Cleared, rpcjson::kTree}};
};

// A goal as Codex sends it, without ByAgent. Throws for a status outside the table.
harness::Goal Snapshot(const GoalLine& native) {
  std::optional<std::string> ours = StatusOf(native.Status);
  if (!ours) throw base::Error("codex returned an unknown goal status: " + native.Status);
  harness::Goal g;
  g.Objective = native.Objective;
  g.Status = std::move(*ours);
  g.TokenBudget = native.TokenBudget;
  g.TokensUsed = native.TokensUsed;
  g.TimeUsed = SpanOf(native.TimeUsed);
  g.UpdatedAt = TimeOf(native.UpdatedAt);
  return g;
}

}  // namespace

std::optional<harness::Goal> AppServerRun::reportGoalLocked(const Json* native, bool byAgent,
                                                            bool newGoal) {
  if (!native || native->is_null()) {
    goal.reset();
    goalCreated = 0;
    Observation o;
    o.Kind = KindGoal;
    emit(std::move(o));
    return std::nullopt;
  }
  const GoalLine line = rpcjson::ReadTreeRecord<GoalLine>(*native).value_or(GoalLine{});
  harness::Goal g = Snapshot(line);
  const int64_t created = line.CreatedAt;
  if (newGoal) {
    g.ByAgent = false;
  } else if (goal && goalCreated == created) {
    // Who set a goal is decided once, when it is first seen.
    g.ByAgent = goal->ByAgent;
  } else {
    g.ByAgent = byAgent || g.TokenBudget == 0;
  }
  goal = g;
  goalCreated = created;
  Observation o;
  o.Kind = KindGoal;
  o.Goal = g;
  emit(std::move(o));
  return g;
}

void AppServerRun::goalNotice(const std::string& method, const Json& params) {
  std::optional<GoalNotice> notice = rpcjson::ReadTreeRecord<GoalNotice>(params);
  if (!notice) return;
  const std::string& of_thread = notice->ThreadID;
  if (of_thread.empty()) return;
  const Json* native = notice->Goal ? &*notice->Goal : nullptr;
  if (native && !native->is_null() && !native->is_object()) return;  // not a goal at all
  std::lock_guard lock(mu);
  // Before the thread is open, the notices of the thread being resumed are its.
  const std::string& ours = thread.empty() ? spec.Resume : thread;
  if (of_thread != ours) return;
  const bool cleared = method == "thread/goal/cleared";
  if (!cleared && (!native || native->is_null())) return;
  try {
    reportGoalLocked(cleared ? nullptr : native, !notice->TurnID.empty(), false);
  } catch (const std::exception& e) {
    Observation w;
    w.Kind = KindWarning;
    w.Text = e.what();
    emit(std::move(w));
  }
}

void AppServerRun::goalReplyLocked(const GoalRequest& g, RpcReply& r) {
  if (r.error()) return;
  // A null or missing result is an empty record: it names no goal and confirms nothing.
  if (r.Result.is_null()) r.Result = Json::object();
  if (!r.Result.is_object()) {
    r.Err = "codex returned an invalid goal snapshot";
    return;
  }
  const bool clear = g.method == kClear;
  const GoalReply reply = rpcjson::ReadTreeRecord<GoalReply>(r.Result).value_or(GoalReply{});
  const Json* native = nullptr;
  if (!clear) {
    native = reply.Goal ? &*reply.Goal : nullptr;
    if (!native || !(native->is_object() || native->is_null())) {
      r.Err = "codex returned no valid goal snapshot";
      return;
    }
  }
  const bool confirmed =
      clear ? reply.Cleared.has_value() : !(g.method == kSet && native->is_null());
  if (!confirmed) {
    r.Err = "codex did not confirm the goal change";
    return;
  }
  const std::string& ours = thread.empty() ? spec.Resume : thread;
  if (g.thread != ours) return;
  try {
    r.Goal = reportGoalLocked(native, false, g.newGoal);
  } catch (const std::exception& e) {
    r.Err = e.what();
  }
}

std::optional<harness::Goal> AppServerRun::goalRPC(const base::Context& c,
                                                   const std::string& of_thread,
                                                   const std::string& method, Json params,
                                                   bool newGoal) {
  const base::Context bounded = c.On(clockRef()).WithTimeout(wait);
  if (bounded.Done()) throw base::ContextError(bounded);
  if (!params.is_object()) params = Json::object();
  params["threadId"] = of_thread;
  RpcWait w;
  w.goal = GoalRequest{of_thread, method, newGoal};
  auto [id, slot] = callWith(bounded, method, params, std::move(w));
  RpcReply r;
  const WaitEnd end = awaitReply(bounded, slot, &r);
  forget(id);
  switch (end) {
    case WaitEnd::kClosed:
      throw base::Error(ErrNotAtPrompt);
    case WaitEnd::kReadEnded:
      throw base::Error("codex ended before answering the goal request");
    case WaitEnd::kContext:
      throw base::ContextError(bounded);
    case WaitEnd::kReply:
      break;
  }
  if (r.Code == -32601) throw base::Error(ErrGoalsOff);
  if (r.Code == -32600) {
    const std::string said = base::AsciiLower(r.Err);
    if (said.find("goal") != std::string::npos && said.find("disabled") != std::string::npos) {
      throw base::Error(ErrGoalsOff);
    }
  }
  if (!r.error()) return r.Goal;
  throw Refusal("goal", std::to_string(r.Code), r.Err);
}

std::string AppServerRun::goalReady() {
  std::lock_guard lock(mu);
  if (thread.empty() || failed || deliveryUncertain.load() || q->Closed() || unconfirmed) {
    throw base::Error(ErrNotAtPrompt);
  }
  return thread;
}

std::optional<Goal> AppServerRun::ReadGoal(const base::Context& c) {
  const std::string of_thread = goalReady();
  return goalRPC(c, of_thread, std::string(kGet), Json::object(), false);
}

std::optional<Goal> AppServerRun::ChangeGoal(const base::Context& c, const GoalChange& change) {
  if (change.Budget < 0 || (change.Budget == 0 && change.Action == GoalSet)) {
    throw Refusal("goal", "invalid_budget", "a goal needs a positive token budget");
  }
  Json params = Json::object();
  std::string method(kSet);
  switch (change.Action) {
    case GoalSet:
      if (base::TrimUnicodeSpace(change.Objective).empty()) {
        throw Refusal("goal", "invalid_objective", "a goal needs an objective");
      }
      params["objective"] = change.Objective;
      params["status"] = "active";
      params["tokenBudget"] = change.Budget;
      break;
    case GoalPause:
      params["status"] = "paused";
      break;
    case GoalResume:
      params["status"] = "active";
      break;
    case GoalClear:
      method = std::string(kClear);
      break;
    default:
      throw base::Error(ErrCannot);
  }
  if (change.Action != GoalSet && change.Budget > 0) params["tokenBudget"] = change.Budget;
  params["origin"] = change.Automatic ? "automatic" : "user";

  const std::string of_thread = goalReady();
  if (change.Action == GoalPause) {
    // A running turn would go on towards the goal: it stops first, and the pause itself is
    // the goal step.
    try {
      stopTurn(c, false);
    } catch (const std::exception& e) {
      if (!base::Is(e, ErrNoTurn)) throw;
    }
  }
  return goalRPC(c, of_thread, method, std::move(params), change.Action == GoalSet);
}

void AppServerRun::reconcileGoal(const base::Context& c, const std::string& of_thread) {
  std::optional<harness::Goal> now;
  try {
    now = goalRPC(c, of_thread, std::string(kGet), Json::object(), false);
  } catch (const std::exception& e) {
    // Nothing to bring in line: goals are off, or Codex holds no such thread to take up.
    if (base::Is(e, ErrGoalsOff) || says(e, "no rollout found") || says(e, "is archived") ||
        says(e, "thread not found")) {
      return;
    }
    throw;
  }
  if (!now || now->Status != "active") return;
  Json params = Json::object();
  params["status"] = "paused";
  params["origin"] = "automatic";
  goalRPC(c, of_thread, std::string(kSet), std::move(params), false);
}

}  // namespace quav::session::harness::codex
