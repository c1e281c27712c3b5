// Goal changes: set, pause, resume or clear the objective a session's agent works on by itself.
// A change is checked, given to the live run's harness at most once per command id, and then
// recorded with the session together with its goal note. Changes the harness makes by itself
// arrive as observations and are applied by the conversation.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/settings_read.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

constexpr size_t kMaxObjective = 4000;  // code points

// The harness's failure to take a goal change as the refusal a person can act on.
[[noreturn]] void GoalRefused(const std::exception_ptr& err, const std::string& harness) {
  if (base::Is(err, harness::ErrGoalsOff)) {
    throw fail::SessionHarnessGoalsTurnedOff(harness).Because(err);
  }
  if (const auto* refusal = base::As<harness::Refusal>(err)) {
    throw fail::SessionHarnessRefusedGoalChange(refusal->Message).Because(err);
  }
  if (base::Is(err, harness::ErrNotAtPrompt)) {
    throw fail::SessionAgentCannotTakeGoalChange().Because(err);
  }
  if (base::Is(err, harness::ErrCannot)) {
    throw fail::SessionHarnessDoesNotTakeGoal(harness).Because(err);
  }
  if (base::As<fail::Error>(err) != nullptr) std::rethrow_exception(err);
  throw fail::SessionGoalChangeCouldNotSent(err).Because(err);
}

}  // namespace

api::UpdateSessionGoalResult Commands::UpdateGoal(const api::UpdateSessionGoalRequest& req) {
  return updateGoal(req, kSessionReceipts).result;
}

Commands::GoalChanged Commands::updateGoal(const api::UpdateSessionGoalRequest& req,
                                           const std::string& module) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  harness::GoalChange change;
  switch (req.Action) {
    case api::GoalAction::SET:
      change.Action = harness::GoalSet;
      change.Objective = hostcontract::Text("objective", req.Objective.value_or(""), kMaxObjective);
      break;
    case api::GoalAction::PAUSE:
      change.Action = harness::GoalPause;
      break;
    case api::GoalAction::RESUME:
      change.Action = harness::GoalResume;
      break;
    case api::GoalAction::CLEAR:
      change.Action = harness::GoalClear;
      break;
    default:
      throw fail::SessionActionMustSetPauseResume();
  }
  if (req.TokenBudget) {
    if (*req.TokenBudget < 1) throw fail::SessionTokenBudgetMustPositive();
    if (change.Action != harness::GoalSet && change.Action != harness::GoalResume) {
      throw fail::SessionTokenBudgetSetResume();
    }
    change.Budget = *req.TokenBudget;
  }
  if (req.Objective && change.Action != harness::GoalSet) throw fail::SessionObjectiveSet();

  model::Session s;
  try {
    st_->Read([&](store::Tx& tx) { s = core_.load(tx, req.ID); });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  std::shared_ptr<harness::Adapter> adapter = core_.adapterOf(s.Harness);
  if (!adapter || !adapter->Features().Goals) {
    throw fail::SessionHarnessKeepsNoGoalQuav(s.Harness, s.ID);
  }
  if (change.Action == harness::GoalSet && !req.TokenBudget) {
    const int64_t setting = LiveInt(opt_, "goal_budget");
    change.Budget = setting > 0 ? setting : DefaultInt("goal_budget");
  }

  const std::string payload = receipt::PayloadOf(req);
  if (auto stored = commands_.receipts().Under(module).Replay<api::UpdateSessionGoalResult>(
          command_id, payload)) {
    return GoalChanged{*stored, std::nullopt};
  }
  holders_.ensureMessageRun(req.ID);

  const base::Time at = core_.now();
  Delivery::Conversation seen;
  std::optional<harness::Goal> answered;
  std::optional<model::Message> note;
  auto find = [&](store::Tx& tx) {
    seen = delivery_.liveConversation(tx, req.ID);
    if (seen.runtime->Stopped) throw fail::SessionRuntimeStopping();
    return seen.run;
  };
  auto give = [&](const std::shared_ptr<LiveRun>& run) {
    if (run->sending()) Delivery::anotherSending();
    auto* goaler = harness::Capability<harness::Goaler>(run->run);
    if (goaler == nullptr) throw fail::SessionAdapterKeepsNoGoal(seen.session.Harness);
    try {
      answered = goaler->ChangeGoal(core_.launcherScope(), change);
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      if (base::Is(err, harness::ErrGoalsOff)) setGoalsOff(run, true);
      GoalRefused(err, seen.session.Harness);
    }
    setGoalsOff(run, false);
  };
  auto commit = [&](store::Tx& tx, bool again) {
    note.reset();
    api::UpdateSessionGoalResult r;
    r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
    if (again) {
      // Given by an earlier try whose record failed: what the harness answered then is gone,
      // and the stored goal, kept up by the harness's own reports, stands.
      model::Session now_row = core_.load(tx, req.ID);
      if (now_row.Goal && !now_row.Goal->MessageID.empty()) {
        note = dal::MessageByID(tx, now_row.Goal->MessageID);
      }
      r.Goal = pack::Goal(now_row.Goal);
      return r;
    }
    std::optional<harness::Goal> goal;
    if (change.Action != harness::GoalClear) goal = answered;
    note = conv_.recordGoal(tx, *seen.runtime, at, goal, "goal:" + Hash8({command_id}), "", true);
    r.Goal = pack::Goal(core_.load(tx, req.ID).Goal);
    return r;
  };
  GoalChanged out;
  const bool replayed = delivery_.deliverIn<api::UpdateSessionGoalResult>(
      module, command_id, payload, out.result, find, give, commit);
  if (replayed) {
    if (out.result.Receipt) out.result.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  } else {
    out.note = std::move(note);
    core_.notify(req.ID);
  }
  return out;
}

}  // namespace quav::session::service
