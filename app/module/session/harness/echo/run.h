// The echo run and its scripted agent: one object, with one mutex over the whole state of the
// run and the agent. Internal to the echo harness; callers reach it through the run contract.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/module/session/harness/echo/line.h"
#include "app/module/session/harness/harness.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::session::harness::echo {

// An observation of the kind, of the turn (of none for an empty id); the rest left zero.
Observation Obs(ObservationKind kind, std::string turn = {});
// A message of the agent.
Observation Message(std::string turn, std::string id, std::string text, bool final = true);

// Builds an observation of the kind; fill sets the rest.
template <class F>
Observation Build(ObservationKind kind, F fill) {
  Observation o = Obs(kind);
  fill(o);
  return o;
}

// Builds a record field by field (designated initializers would have to name every field).
template <class T, class F>
T Fill(F fill) {
  T t{};
  fill(t);
  return t;
}

// Where the run's observations wait for their one reader, who takes them in its own task: the
// run queues them without waiting, and no task of the run stands between the two.
class Outbox final : public Source<Observation> {
 public:
  // Queued for the reader; dropped once the stream has ended.
  void Add(Observation o);
  // The stream ends once the reader has taken everything queued.
  void Finish();
  // The stream ends at once: what the reader has not taken is dropped.
  void Shut();

  std::optional<Observation> Recv(const base::Context& ctx) override;
  size_t RecvSome(std::deque<Observation>& out, size_t most, const base::Context& ctx) override;

 private:
  // Waits for an observation or the end; whether there is one to take. REQUIRES: lock holds mu_.
  bool Await(std::unique_lock<std::mutex>& lock, const base::Context& ctx);

  std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  std::deque<Observation> queue_;
  bool finished_ = false;
  bool shut_ = false;
  bool ended_ = false;
};

// The open turn's kind.
enum class TurnKind : int { kOrdinary = 0, kCompaction = 1, kGoal = 2 };

class Structured : public Run,
                   public Compactor,
                   public Interrupter,
                   public Tuner,
                   public Finisher,
                   public Goaler {
 public:
  // `clock` stamps observations and goals and times every delay.
  Structured(const RunSpec& spec, base::TimeSource& clock);
  // Closes the run and waits for every task it started.
  ~Structured() override;
  Structured(const Structured&) = delete;
  Structured& operator=(const Structured&) = delete;

  // Queues the start sequence and the handshake, and starts the read loop.
  void Start();

  std::vector<std::string> Args() override { return {}; }
  StringMap Env() override { return {{"QUAV_ADAPTER", "echo"}}; }
  std::vector<std::string> Unset() override { return {}; }
  Receiver<Observation> Observations() override { return Receiver<Observation>(out_); }
  void Close() override;
  void Finish() override;

  void Submit(const base::Context& ctx, const Input& in) override;
  void Respond(const base::Context& ctx, const std::string& request_id,
               const harness::Answer& answer) override;
  void Compact(const base::Context& ctx, const std::string& instructions) override;
  void Interrupt(const base::Context& ctx) override;
  void Tune(const base::Context& ctx, const harness::Settings& settings) override;
  std::optional<harness::Goal> ChangeGoal(const base::Context& ctx,
                                          const GoalChange& change) override;
  std::optional<harness::Goal> ReadGoal(const base::Context& ctx) override;

 private:
  // What a caller waiting for its control line receives.
  struct Result {
    std::optional<harness::Goal> goal;
    std::exception_ptr err;
  };
  using Mailbox = Stream<Result>;

  base::Context Life() const { return base::Context(done_.get_token()); }

  // ---- the run: queue, pump, tasks (run.cc) ----
  void QueueLocked(Observation o);
  void QueueLocked(std::vector<Observation> os);
  void Emit(std::vector<Observation> os);
  void Begin();
  void Handshake();
  Observation SettingsLocked() const;
  // Runs fn in a task of the run's own, joined when the run is destroyed.
  void Spawn(std::function<void()> fn);

  // ---- the line protocol and the turn machine (turns.cc) ----
  void Send(const base::Context& ctx, const Line& line);
  void Read();
  void Back(const Line& line);
  void TurnLocked(const Line& line);
  void Act(const base::Context& ctx, TurnKind kind, TurnSource source, Line line);
  std::string OpenLocked(TurnKind kind);
  void Unsent(const std::string& turn_id, const std::string& error);
  std::optional<harness::Goal> Control(const base::Context& ctx, Line line);
  void ControlledLocked(const Line& line);
  void EndLocked(std::vector<Observation> last);
  void FailLocked(EndReason reason, const std::string& text);
  std::vector<Observation> StopLocked();
  void ClearLocked();
  std::string Native(const std::string& turn_id) const;
  void AfterFor(const std::string& turn_id, base::Duration d, std::function<void()> action);
  void Later(const std::string& turn_id, std::function<void()> action);
  void UntilClosed(base::Duration d, std::function<void()> action);

  // ---- the scripted acts (acts.cc) ----
  struct Verbs;  // the handlers of a person's verbs
  void PersonLocked(const std::string& n, const Line& line);
  void AnsweredLocked(const std::string& n, const Line& line);
  void CommandLocked(const std::string& n, const Line& line);
  void ToolsLocked(const std::string& turn_id, const std::string& n, Observation first,
                   Observation last);
  void ToolStepLocked(const std::string& turn_id, int step, std::vector<harness::Tool> tools,
                      Observation last);
  void Retrying(const std::string& turn_id, int attempt, int attempts, Observation last);
  void HoldLocked(const std::string& request_id, const std::string& held,
                  std::optional<harness::Subagent> sub);

  // ---- goals and compaction (goals.cc) ----
  void GoalsOn() const;
  std::optional<harness::Goal> ChangeGoalLocked(int64_t action, const std::string& objective,
                                                int64_t budget, bool automatic);
  void PursueLocked();
  void PursuingLocked(const std::string& n);
  void CompactingLocked(const Line& line);

  const RunSpec spec_;
  base::TimeSource& clock_;
  const std::shared_ptr<Outbox> out_;

  // done_ is raised once, by Close; its token is also the run's life context, so the read loop,
  // every delay and every waiting control end with it.
  std::stop_source done_;
  base::Signal reading_;  // raised when the read loop ends

  mutable std::mutex mu_;  // guards every field below, the run's and the agent's; before out_'s
  int64_t seq_ = 0;
  int64_t turns_ = 0;
  std::string turn_;
  std::string conv_;
  std::string request_;
  std::string model_;
  bool closed_ = false;
  std::string effort_;
  int64_t size_ = 0;
  int64_t cached_ = 0;
  TurnKind kind_ = TurnKind::kOrdinary;
  std::string held_;
  std::optional<harness::Subagent> sub_;
  std::string slow_;
  std::string stopping_;
  std::optional<harness::Tool> bg_;
  std::string bg_turn_;
  std::shared_ptr<harness::Goal> goal_;  // compared by identity: "the same goal"
  bool notes_off_ = false;
  int64_t controls_ = 0;
  std::map<std::string, std::shared_ptr<Mailbox>> waiting_;

  base::Tasks tasks_;  // last: its tasks use the members above
};

}  // namespace quav::session::harness::echo
