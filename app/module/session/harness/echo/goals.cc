/*
 * Keeps the run's single goal, runs the turns that pursue it, and compacts the conversation.
 * ChangeGoal sends a change out as a line, while ChangeGoalLocked applies one to goal_ and reports
 * it. PursueLocked opens a goal turn and sends its line; PursuingLocked charges the work to the
 * goal and settles the outcome in a later step. The Locked methods share goal_, turn_ and size_
 * and expect mu_ to be held.
 */
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "app/module/session/harness/echo/run.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::session::harness::echo {

// Goals count as on when there is no working folder or the marker is absent. A stat failure other
// than ENOENT is thrown, so an unreadable folder is not taken for a missing marker.
void Structured::GoalsOn() const {
  if (spec_.WorkingDir.empty()) return;
  const std::string marker = base::JoinPath(spec_.WorkingDir, ".echo-goals-off");
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) throw base::Error(ErrGoalsOff);
  if (errno != ENOENT) throw base::ErrnoError("stat " + marker, errno);
}

std::optional<harness::Goal> Structured::ReadGoal(const base::Context&) {
  GoalsOn();
  std::lock_guard lock(mu_);
  if (!goal_) return std::nullopt;
  return *goal_;
}

std::optional<harness::Goal> Structured::ChangeGoal(const base::Context& ctx,
                                                    const GoalChange& change) {
  GoalsOn();
  // The range test relies on GoalSet being the lowest action and GoalClear the highest.
  if (change.Action < GoalSet || change.Action > GoalClear) throw base::Error(ErrCannot);
  Line line;
  line.Kind = "goal_change";
  line.Goal = Fill<LineGoal>([&](LineGoal& o) {
    o.Action = change.Action;
    o.Objective = change.Objective;
    o.Budget = change.Budget;
    o.Automatic = change.Automatic;
  });
  // goal_ is not touched here; the change travels through Control as a line.
  return Control(ctx, std::move(line));
}

std::optional<harness::Goal> Structured::ChangeGoalLocked(int64_t action,
                                                          const std::string& objective,
                                                          int64_t budget, bool) {
  if (action == GoalSet) {
    if (base::TrimUnicodeSpace(objective).empty()) {
      throw Refusal("goal", "", "a goal needs an objective");
    }
    // A new object, not an edit of the old one: the step PursuingLocked leaves for later compares
    // pointers to notice that its goal was replaced. A budget of -5 is stored as 0, which means no
    // limit.
    goal_ = std::make_shared<harness::Goal>(Fill<harness::Goal>([&](harness::Goal& o) {
      o.Objective = objective;
      o.Status = "active";
      o.TokenBudget = budget < 0 ? 0 : budget;
      o.UpdatedAt = clock_.Now();
    }));
    QueueLocked(Build(KindGoal, [&](Observation& o) { o.Goal = *goal_; }));
    return *goal_;
  }
  if (action < GoalPause || action > GoalClear) throw base::Error(ErrCannot);
  if (!goal_) {
    // Clearing when nothing is set succeeds and reports nothing; pausing or resuming is refused.
    if (action == GoalClear) return std::nullopt;
    throw Refusal("goal", "", "no goal is set");
  }
  if (action == GoalClear) {
    goal_.reset();
    // A goal observation without a Goal tells the consumer that it was cleared.
    QueueLocked(Obs(KindGoal));
    return std::nullopt;
  }
  if (action == GoalPause) {
    if (!turn_.empty() && kind_ == TurnKind::kGoal) {
      // The stop pauses the goal and reports it.
      QueueLocked(StopLocked());
      return *goal_;
    }
    goal_->Status = "paused";
  } else {
    goal_->Status = "active";
    // Resuming with a budget of 0 or less keeps the earlier one, and TokensUsed carries on from
    // where it was.
    if (budget > 0) goal_->TokenBudget = budget;
  }
  goal_->UpdatedAt = clock_.Now();
  QueueLocked(Build(KindGoal, [&](Observation& o) { o.Goal = *goal_; }));
  return *goal_;
}

void Structured::PursueLocked() {
  if (closed_ || !turn_.empty() || !goal_ || goal_->Status != "active") return;
  const std::string id = OpenLocked(TurnKind::kGoal);
  QueueLocked(Build(KindTurnOpened, [&](Observation& o) {
    o.TurnID = id;
    o.Source = SourceGoal;
  }));
  // The send runs in its own task because mu_ is held here. A failure goes to Unsent with the
  // turn's id instead of ending in Spawn's log.
  Spawn([this, id] {
    Line line;
    line.Kind = "goal";
    line.Turn = id;
    try {
      Send(Life(), line);
    } catch (const std::exception& e) {
      Unsent(id, e.what());
    }
  });
}

void Structured::PursuingLocked(const std::string& n) {
  const std::string turn = turn_;
  if (!goal_) {
    EndLocked({});
    return;
  }
  const std::string text = "working on the goal: " + goal_->Objective;
  // One byte counts as one token. The prefix has 21 bytes, so the objective "tidy" adds 25 to both
  // the goal and the conversation size.
  const auto grown = static_cast<int64_t>(text.size());
  goal_->TokensUsed += grown;
  size_ += grown;
  goal_->UpdatedAt = clock_.Now();
  QueueLocked(Message(turn, "m" + n, text));
  QueueLocked(Build(KindGoal, [&](Observation& o) {
    o.TurnID = turn;
    o.Goal = *goal_;
  }));
  QueueLocked(Build(KindActivity, [&](Observation& o) {
    o.TurnID = turn;
    o.Activity = ActivityCheckingGoal;
  }));
  Later(turn, [this, turn, goal = goal_] {
    // The goal may have been cleared, replaced or paused meanwhile; the turn then ends without
    // marking it complete.
    if (goal_ != goal || goal->Status != "active") {
      EndLocked({});
      return;
    }
    // With 25 tokens used, a budget of 25 gives budget_limited, while 26 or 0 gives complete.
    const bool limited = goal->TokenBudget > 0 && goal->TokensUsed >= goal->TokenBudget;
    goal->Status = limited ? "budget_limited" : "complete";
    goal->UpdatedAt = clock_.Now();
    EndLocked({Build(KindGoal, [&](Observation& o) {
      o.TurnID = turn;
      o.Goal = *goal;
    })});
  });
}

void Structured::CompactingLocked(const Line& line) {
  const std::string turn = turn_;
  QueueLocked(Build(KindActivity, [&](Observation& o) {
    o.TurnID = turn;
    o.Activity = ActivityCompacting;
  }));
  Later(turn, [this, turn, instructions = line.Text] {
    const int64_t before = size_;
    // The instructions stand in for the summary, and compacting never grows the context: from 100,
    // 12 bytes of instructions leave 12; from 5, they leave 5.
    const int64_t after = std::min(static_cast<int64_t>(instructions.size()), before);
    size_ = after;
    turn_.clear();
    ClearLocked();
    QueueLocked(Build(KindCompaction, [&](Observation& o) {
      o.TurnID = turn;
      o.Tokens = after;
      o.Compaction = before > 0 ? CompactionDone : CompactionNothing;
      o.TokensBefore = before;
    }));
    QueueLocked(Build(KindTurnEnded, [&](Observation& o) {
      o.TurnID = turn;
      o.NativeTurn = Native(turn);
      o.End = EndCompleted;
    }));
    QueueLocked(Build(KindContext, [&](Observation& o) {
      o.Tokens = after;
      o.Compacted = before > 0;
    }));
    QueueLocked(Obs(KindReady));
  });
}

}  // namespace quav::session::harness::echo
