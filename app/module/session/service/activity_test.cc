// Compactions, goals, subagents, tool calls and background tasks as host notes; settings changes
// given to a live run now, at the end of its turn or at its next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "app/module/session/service/service_testing.h"

namespace quav::session::service {

// The conversation's insides these tests reach, and the service's through its peer.
class ActivityPeer {
 public:
  using Note = HostNote;
  static Note Compaction(const std::string& ext, const std::string& outcome, int64_t before,
                         int64_t after, const std::string& error) {
    return Conversation::compactionNote(ext, outcome, before, after, error);
  }
  static Note Goal(const model::Goal& g) { return Conversation::goalNote(g); }
  // Runs f in one write transaction under the run's input, as an observation batch does.
  static void InBatch(Service& s, store::Store& st, const std::string& runtime_id,
                      const std::function<void(store::Tx&, const model::Runtime&,
                                               const std::shared_ptr<LiveRun>&)>& f) {
    // The run's input lock is taken before the transaction begins and held until Commit returns.
    // Without a live run under the id no lock is taken, and f gets a null run.
    std::shared_ptr<LiveRun> run = ServicePeer::Run(s, runtime_id);
    std::unique_lock<std::mutex> input;
    if (run) input = std::unique_lock(run->input);
    st.Commit([&](store::Tx& tx) {
      // ASSERT_TRUE returns from the lambda alone: a missing row marks the test failed and skips
      // f, but control goes back to Commit as after a normal return.
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
      ASSERT_TRUE(rt);
      f(tx, *rt, run);
    });
  }
  static void StartCompaction(Service& s, store::Tx& tx, const model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, const std::string& turn,
                              const harness::Observation& o) {
    s.conversation().startCompaction(tx, rt, run, s.now(), turn, o);
  }
  static void CompactionActivity(Service& s, store::Tx& tx, const model::Runtime& rt,
                                 const std::shared_ptr<LiveRun>& run,
                                 const harness::Observation& o) {
    s.conversation().compactionActivity(tx, rt, run, s.now(), o);
  }
  static void TurnCompaction(Service& s, store::Tx& tx, const model::Runtime& rt,
                             const std::shared_ptr<LiveRun>& run, model::EndReason reason,
                             const std::string& error) {
    s.conversation().turnCompaction(tx, rt, run, s.now(), reason, error);
  }
  static void ApplyTool(Service& s, store::Tx& tx, const model::Runtime& rt,
                        const std::shared_ptr<LiveRun>& run, const harness::Observation& o) {
    s.conversation().applyTool(tx, rt, run, s.now(), o);
  }
  static api::TaskActivity Tasks(Service& s, const std::optional<model::Runtime>& rt) {
    return s.views().taskActivity(rt);
  }
};

// The insides of the tuning these tests reach.
class TuningPeer {
 public:
  static HostNote Settings(const std::string& ext, const std::string& model,
                           const std::string& effort, const std::string& applies) {
    return Tuning::settingsNote(ext, model, effort, applies);
  }
  static void TunePending(Tuning& t, const std::shared_ptr<LiveRun>& run) { t.tunePending(run); }
};

namespace {

using Note = ActivityPeer::Note;
using Args = std::map<std::string, std::string>;

// Flattens an action list to strings so that kind, value and order are compared at once: a
// goal_budget action with the value 300000 reads "goal_budget=300000", one without a value is its
// bare kind.
std::vector<std::string> Kinds(const std::vector<model::Action>& actions) {
  std::vector<std::string> out;
  for (const model::Action& a : actions)
    out.push_back(a.Value.empty() ? a.Kind : a.Kind + "=" + a.Value);
  return out;
}

// Checks the note builders alone, with no service, store or run: each row holds a finished note
// and what its kind, text, args and actions must be.
TEST(ActivityBuilders, NotesByOutcomeStatusAndChange) {
  auto goal = [](std::string status, int64_t budget = 0) {
    model::Goal g;
    g.Objective = "ship the fix";
    g.Status = std::move(status);
    g.TokenBudget = budget;
    g.TokensUsed = 1200;
    // 2500 ms and 700 µs: the expected time_used_ms of 2500 shows that the part below a
    // millisecond is cut off, where rounding would give 2501.
    g.TimeUsed = 2500 * base::kMillisecond + 700 * base::kMicrosecond;
    g.ByAgent = true;
    return g;
  };
  // There is no token_budget here because the lambda's default budget is 0, which the note leaves
  // out; the row with a budget of 150000 expects the key.
  const Args goal_args = {{"status", "active"},
                          {"objective", "ship the fix"},
                          {"tokens_used", "1200"},
                          {"time_used_ms", "2500"},
                          {"by_agent", "true"}};
  struct Case {
    const char* name;
    Note note;
    std::string kind, text;
    Args args;  // checked when not empty
    std::vector<std::string> actions;
  };
  // A count of 0 is treated as not known: the row with 5 before and 0 after keeps only "before"
  // and drops the counts from its text. The two budget rows pin the offered budget: 200000 when
  // the goal had none, and 300000, twice the old one, when it had 150000.
  const std::vector<Case> cases = {
      {"compaction running",
       ActivityPeer::Compaction("e", "running", 0, 0, ""),
       "compaction",
       "Compacting the context.",
       {{"outcome", "running"}},
       {}},
      {"compaction done with counts",
       ActivityPeer::Compaction("e", "done", 120000, 30000, ""),
       "compaction",
       "Context compacted from 120000 to 30000 tokens.",
       {{"outcome", "done"}, {"before", "120000"}, {"after", "30000"}},
       {}},
      {"compaction done without the count after",
       ActivityPeer::Compaction("e", "done", 5, 0, ""),
       "compaction",
       "Context compacted.",
       {{"outcome", "done"}, {"before", "5"}},
       {}},
      {"an unknown outcome reads as done",
       ActivityPeer::Compaction("e", "odd", 0, 0, ""),
       "compaction",
       "Context compacted.",
       {{"outcome", "odd"}},
       {}},
      {"compaction nothing",
       ActivityPeer::Compaction("e", "nothing", 0, 0, ""),
       "compaction",
       "Nothing to compact.",
       {{"outcome", "nothing"}},
       {}},
      {"compaction cancelled",
       ActivityPeer::Compaction("e", "cancelled", 0, 0, ""),
       "compaction",
       "Compaction cancelled.",
       {{"outcome", "cancelled"}},
       {}},
      {"compaction failed",
       ActivityPeer::Compaction("e", "failed", 0, 0, "disk full"),
       "compaction",
       "Compaction failed.",
       {{"outcome", "failed"}, {"error", "disk full"}},
       {}},
      {"goal active",
       ActivityPeer::Goal(goal("active")),
       "goal",
       "Goal active: ship the fix",
       goal_args,
       {"pause_goal", "clear_goal"}},
      {"goal paused",
       ActivityPeer::Goal(goal("paused")),
       "goal",
       "Goal paused: ship the fix",
       {},
       {"resume_goal", "clear_goal"}},
      {"goal blocked",
       ActivityPeer::Goal(goal("blocked")),
       "goal",
       "Goal blocked: ship the fix",
       {},
       {"resume_goal", "clear_goal"}},
      {"goal usage limited",
       ActivityPeer::Goal(goal("usage_limited")),
       "goal",
       "Goal usage limited: ship the fix",
       {},
       {"resume_goal", "clear_goal"}},
      {"goal complete",
       ActivityPeer::Goal(goal("complete")),
       "goal",
       "Goal complete: ship the fix",
       {},
       {"clear_goal"}},
      {"goal over a budget of none",
       ActivityPeer::Goal(goal("budget_limited")),
       "goal",
       "Goal budget limited: ship the fix",
       {},
       {"goal_budget=200000", "clear_goal"}},
      {"goal over its budget",
       ActivityPeer::Goal(goal("budget_limited", 150000)),
       "goal",
       "Goal budget limited: ship the fix",
       {{"status", "budget_limited"},
        {"objective", "ship the fix"},
        {"tokens_used", "1200"},
        {"time_used_ms", "2500"},
        {"by_agent", "true"},
        {"token_budget", "150000"}},
       {"goal_budget=300000", "clear_goal"}},
      {"goal of an unknown status",
       ActivityPeer::Goal(goal("dreaming")),
       "goal",
       "Goal dreaming: ship the fix",
       {},
       {}},
      {"settings now",
       TuningPeer::Settings("s", "m-2", "high", "now"),
       "settings-changed",
       "The agent now uses model m-2 and effort high.",
       {{"applies", "now"}, {"model", "m-2"}, {"effort", "high"}},
       {}},
      {"settings at the turn's end, effort alone",
       TuningPeer::Settings("s", "", "low", "after_turn"),
       "settings-changed",
       "Its turn ended; the agent now uses effort low.",
       {{"applies", "after_turn"}, {"effort", "low"}},
       {}},
      {"settings of a model alone",
       TuningPeer::Settings("s", "m-3", "", "now"),
       "settings-changed",
       "The agent now uses model m-3.",
       {{"applies", "now"}, {"model", "m-3"}},
       {}},
  };
  // An empty args column skips the comparison, so such a row says nothing about the note's args.
  // Actions are compared even when the column is empty, which then means that the note must offer
  // none.
  for (const Case& c : cases) {
    EXPECT_EQ(c.note.kind, c.kind) << c.name;
    EXPECT_EQ(c.note.text, c.text) << c.name;
    if (!c.args.empty()) {
      EXPECT_EQ(c.note.args, c.args) << c.name;
    }
    EXPECT_EQ(Kinds(c.note.actions), c.actions) << c.name;
  }
  EXPECT_EQ(ActivityPeer::Compaction("obs:compaction:7", "running", 0, 0, "").ext,
            "obs:compaction:7");
  EXPECT_EQ(ActivityPeer::Goal(goal("active")).ext, "");  // the caller keys it
}

// Calls LiveRun::task directly and reads the resulting list: a known id is updated where it
// stands, a new one is appended, and the list is trimmed only when an append makes it too long.
TEST(LiveRunTasks, UpdatedInPlaceAndAtMostFifty) {
  const base::Time t0 = base::FromUnixMilli(1'800'000'000'000);
  auto task = [](std::string id, std::string status, std::string file = "") {
    // started and ended stay unset here because LiveRun::task fills in both, from the time passed
    // with the report or from the entry it replaces.
    LiveRun::Task t;
    t.id = std::move(id);
    t.kind = "shell";
    t.status = std::move(status);
    t.outputFile = std::move(file);
    return t;
  };
  LiveRun run;
  run.task(t0, task("a", "running", "/tmp/a.out"));
  run.task(t0 + base::kSecond, task("b", "completed"));
  run.task(t0 + 2 * base::kSecond, task("a", "completed"));  // no file: the earlier one stays
  run.task(t0 + 3 * base::kSecond, task("a", "failed"));     // it ended once
  ASSERT_EQ(run.tasks.size(), 2u);
  EXPECT_EQ(run.tasks[0].id, "a");
  EXPECT_EQ(run.tasks[0].status, "failed");
  EXPECT_EQ(run.tasks[0].outputFile, "/tmp/a.out");
  EXPECT_EQ(run.tasks[0].started, t0);
  // The failed report at 3 s changes the status but not the end. task() stamps ended only when the
  // stored status is "running", and by then it was "completed", so the 2 s of the first ended
  // report stands.
  EXPECT_EQ(run.tasks[0].ended, t0 + 2 * base::kSecond);
  EXPECT_EQ(run.tasks[1].ended, t0 + base::kSecond);  // first seen already ended

  // 51 tasks, the oldest running and the second oldest ended: the second gives way.
  LiveRun full;
  full.task(t0, task("t0", "running"));
  full.task(t0, task("t1", "completed"));
  // Adds t2 to t50. Up to t49 the list holds at most 50 entries; t50 makes it 51, and the scan
  // from the front passes t0, which still runs, and erases t1.
  for (int i = 2; i < 51; ++i) full.task(t0, task("t" + std::to_string(i), "running"));
  ASSERT_EQ(full.tasks.size(), 50u);
  EXPECT_EQ(full.tasks[0].id, "t0");
  EXPECT_EQ(full.tasks[1].id, "t2");
  // All running: none is dropped.
  full.task(t0, task("t51", "running"));
  // Fifty is thus no hard cap: when the scan finds no ended task, nothing is erased and the list
  // keeps growing.
  EXPECT_EQ(full.tasks.size(), 51u);
}

// A session with a READY runtime on the fake clock and a live run whose observations the test
// queues itself.
class ActivityTest : public ServiceTest {
 protected:
  // May be called more than once in a test. Each call makes a new session, runtime and live run
  // and points the members at them, while the service made by the first call is reused. The
  // counter keeps the ids apart: 1 becomes "se_" and 31 zeros before the 1.
  void SetUpRun(bool goals = true) {
    ++n_;
    session_ = fmt::format("se_{:032}", n_);
    runtime_ = fmt::format("rt_{:032}", n_);
    if (!svc_) {
      StartLauncher();
      NewService(&clock_);
    }
    AddSession(session_);
    kept_.push_back(Keep(session_));
    // The runtime row and the session's link to it are stored in one commit, before the live run
    // is adopted under the same runtime id.
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = runtime_;
      rt.SessionID = session_;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, session_);
      s->RuntimeID = runtime_;
      dal::UpdateSession(tx, *s);
    });
    queued_ = std::make_shared<QueuedRun>();
    run_ = std::make_shared<LiveRun>();
    run_->runtimeID = runtime_;
    run_->session = session_;
    run_->harness = "echo";
    run_->features.Goals = goals;
    // Registered as a secret of the run so that a test can put it into a command or an output file
    // and check that it is gone from what is shown.
    run_->secrets = {kSecret};
    run_->run = queued_;
    // Numbers start again with each runtime, since Feed compares them with the ObsSeq of that
    // runtime's own row.
    seq_ = 0;
    // Adopting comes last: from here on the service works with the run as well, so its fields have
    // to be filled in by now.
    ServicePeer::Adopt(*svc_, runtime_, run_);
  }
  // Takes the next sequence number on every call, also for an observation that is later applied
  // through InBatch instead of Feed. The numbers reaching the pump can therefore have gaps, but
  // they always rise.
  harness::Observation Obs(harness::ObservationKind kind, std::string turn = "") {
    harness::Observation o;
    o.Seq = ++seq_;
    o.Kind = kind;
    o.TurnID = std::move(turn);
    return o;
  }
  // Hands the observations to the run's pump and waits until they are applied.
  void Feed(std::vector<harness::Observation> os) {
    // Read before the loop, which moves the observations away. os must not be empty, since back()
    // needs an element. Waiting for ObsSeq to reach this number means that the checks after Feed
    // see the observations already applied.
    const int64_t last = os.back().Seq;
    for (harness::Observation& o : os) ASSERT_TRUE(queued_->q->Send(std::move(o)));
    Await(runtime_, [&](const model::Runtime& rt) { return rt.ObsSeq >= last; });
  }
  void InBatch(const std::function<void(store::Tx&, const model::Runtime&,
                                        const std::shared_ptr<LiveRun>&)>& f) {
    ActivityPeer::InBatch(*svc_, *st_, runtime_, f);
  }
  std::vector<model::Message> Notes(const std::string& kind) {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages(session_)) {
      if (m.HostKind == kind) out.push_back(m);
    }
    return out;
  }
  // Maps the harness's name for a turn to the id of the stored turn, which is what notes carry;
  // empty when this runtime has no such turn.
  std::string TurnID(const std::string& ext) {
    std::optional<model::Turn> t;
    st_->Read([&](store::Tx& tx) { t = dal::TurnByExt(tx, runtime_, ext); });
    return t ? t->ID : "";
  }
  model::Session Row() {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, session_); });
    return s.value_or(model::Session{});
  }
  std::optional<model::Activity> ActivityNow() { return run_->report().Activity; }
  // Sets the activity directly, under the lock that guards the live state, so that a test can
  // begin from a known activity without feeding an observation for it.
  void SetActivity(model::RuntimeActivity kind) {
    std::lock_guard lock(run_->stateMu);
    run_->live.Activity = model::Activity{kind, 0, 0, clock_.Now(), {}};
  }

  static constexpr char kSecret[] = "k9-secret-value-of-the-run";
  int n_ = 0;
  std::string session_, runtime_;
  std::shared_ptr<QueuedRun> queued_;
  std::shared_ptr<LiveRun> run_;
  int64_t seq_ = 0;
  // Holds what Keep returned for each session until the fixture is destroyed.
  std::vector<std::function<void()>> kept_;
};

// Every case takes the same two steps: a running note is written at revision 1, then an outcome
// reported by the harness or the end of the turn settles that same note at revision 2.
TEST_F(ActivityTest, CompactionFromRunningToEachOutcome) {
  enum class End { kObservation, kTurn };
  struct Case {
    const char* name;
    End end;
    harness::Compaction outcome;  // for kObservation
    model::EndReason reason;      // for kTurn
    std::string error;
    std::string text;
    Args args;
  };
  const std::vector<Case> cases = {
      {"done with its counts",
       End::kObservation,
       harness::CompactionDone,
       {},
       "",
       "Context compacted from 120000 to 30000 tokens.",
       {{"outcome", "done"}, {"before", "120000"}, {"after", "30000"}}},
      {"an outcome of 0 reads as done",
       End::kObservation,
       harness::Compaction{},
       {},
       "",
       "Context compacted from 120000 to 30000 tokens.",
       {{"outcome", "done"}, {"before", "120000"}, {"after", "30000"}}},
      {"cancelled",
       End::kObservation,
       harness::CompactionCancelled,
       {},
       "",
       "Compaction cancelled.",
       {{"outcome", "cancelled"}, {"before", "120000"}, {"after", "30000"}}},
      {"failed",
       End::kObservation,
       harness::CompactionFailed,
       {},
       "no room",
       "Compaction failed.",
       {{"outcome", "failed"}, {"before", "120000"}, {"after", "30000"}, {"error", "no room"}}},
      {"the turn stopped",
       End::kTurn,
       {},
       model::EndReason::kStopped,
       "interrupted",
       "Compaction cancelled.",
       {{"outcome", "cancelled"}}},
      {"the turn completed",
       End::kTurn,
       {},
       model::EndReason::kCompleted,
       "",
       "Context compacted.",
       {{"outcome", "done"}}},
      {"the turn failed",
       End::kTurn,
       {},
       model::EndReason::kOther,
       "the gateway broke",
       "Compaction failed.",
       {{"outcome", "failed"}, {"error", "the gateway broke"}}},
  };
  for (const Case& c : cases) {
    // A session of its own for every case, so that Notes counts only the notes this case wrote.
    SetUpRun();
    Feed({Obs(harness::KindTurnOpened, "t1")});
    const std::string turn = TurnID("t1");
    // The harness says twice that it compacts: one running note.
    harness::Observation busy = Obs(harness::KindActivity, "t1");
    busy.Activity = harness::ActivityCompacting;
    SetActivity(model::RuntimeActivity::kCompacting);
    // Both rounds apply the same observation. The second must find the open note and leave it
    // alone, which the count of 1 and the revision of 1 below show.
    for (int i = 0; i < 2; ++i) {
      InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
        ActivityPeer::CompactionActivity(*svc_, tx, rt, run, busy);
      });
    }
    std::vector<model::Message> running = Notes("compaction");
    ASSERT_EQ(running.size(), 1u) << c.name;
    EXPECT_EQ(running[0].Text, "Compacting the context.") << c.name;
    EXPECT_EQ(running[0].ExtID, "obs:compaction:" + std::to_string(busy.Seq)) << c.name;
    EXPECT_EQ(running[0].TurnID, turn) << c.name;
    EXPECT_EQ(running[0].Revision, 1) << c.name;

    if (c.end == End::kObservation) {
      harness::Observation done = Obs(harness::KindCompaction, "t1");
      done.Compaction = c.outcome;
      done.TokensBefore = 120000;
      done.Tokens = 30000;
      done.Error = c.error;
      // The outcome goes through the pump as a reported one does, while the end of the turn in the
      // other branch is applied by calling its method in a batch.
      Feed({done});
      EXPECT_FALSE(ActivityNow()) << c.name;  // the compacting activity ends with it
      // The count after compaction becomes the run's own token count. This branch also serves the
      // cancelled and failed rows, so it is expected for them as well.
      EXPECT_EQ(run_->tokens.load(), 30000) << c.name;
    } else {
      InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
        ActivityPeer::TurnCompaction(*svc_, tx, rt, run, c.reason, c.error);
      });
    }
    std::vector<model::Message> settled = Notes("compaction");
    ASSERT_EQ(settled.size(), 1u) << c.name;
    EXPECT_EQ(settled[0].ID, running[0].ID) << c.name;
    EXPECT_EQ(settled[0].Text, c.text) << c.name;
    // The rows ended by the turn expect no counts, because an end of turn brings only a reason and
    // an error text.
    EXPECT_EQ(settled[0].Args().value_or(Args{}), c.args) << c.name;
    EXPECT_EQ(settled[0].Revision, 2) << c.name;
    EXPECT_EQ(settled[0].TurnID, turn) << c.name;
    // compaction is not empty while a compaction note is open, and both ways of ending must clear
    // it. The lock is held to the end of the loop body, so nothing that takes stateMu may follow
    // here.
    std::lock_guard lock(run_->stateMu);
    EXPECT_EQ(run_->compaction, "") << c.name;
  }
}

TEST_F(ActivityTest, CompactionWithoutARunningNote) {
  SetUpRun();
  // Nothing runs: the outcome is a note of its own, keyed by its observation; another activity
  // than compacting stays.
  SetActivity(model::RuntimeActivity::kGoal);
  harness::Observation nothing = Obs(harness::KindCompaction);
  nothing.Compaction = harness::CompactionNothing;
  // With no open note there is nothing to settle, so the outcome's own sequence number makes the
  // key, in the same "obs:compaction:" form a running note uses.
  Feed({nothing});
  std::vector<model::Message> notes = Notes("compaction");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text, "Nothing to compact.");
  EXPECT_EQ(notes[0].ExtID, "obs:compaction:" + std::to_string(nothing.Seq));
  ASSERT_TRUE(ActivityNow());
  EXPECT_EQ(ActivityNow()->Kind, model::RuntimeActivity::kGoal);

  // No running turn, another activity, or no live run: no running note; a turn's end with none
  // running writes nothing.
  harness::Observation busy = Obs(harness::KindActivity, "t9");
  // busy names turn t9, which is never opened here, and retry names t1, which is opened below, but
  // reports another activity. Each lacks one of the conditions for a running note.
  busy.Activity = harness::ActivityCompacting;
  harness::Observation retry = Obs(harness::KindActivity, "t1");
  retry.Activity = harness::ActivityRetrying;
  InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
    ActivityPeer::CompactionActivity(*svc_, tx, rt, run, busy);
    ActivityPeer::TurnCompaction(*svc_, tx, rt, run, model::EndReason::kStopped, "");
  });
  Feed({Obs(harness::KindTurnOpened, "t1")});
  InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
    ActivityPeer::CompactionActivity(*svc_, tx, rt, run, retry);
    ActivityPeer::CompactionActivity(*svc_, tx, rt, nullptr, busy);
  });
  // The one note counted is still "Nothing to compact." from the first part; none of the calls
  // since then may add to it.
  EXPECT_EQ(Notes("compaction").size(), 1u);

  // The person's compaction command marked its own note: a turn opening for it adds none.
  {
    std::lock_guard lock(run_->stateMu);
    run_->compaction = "compact:mine";
  }
  const std::string turn = TurnID("t1");
  InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
    ActivityPeer::StartCompaction(*svc_, tx, rt, run, turn, busy);
  });
  EXPECT_EQ(Notes("compaction").size(), 1u);
  std::lock_guard lock(run_->stateMu);
  // The marker must survive as well as the count: it still stands for the command's note, and a
  // new value would tie the compaction to another one.
  EXPECT_EQ(run_->compaction, "compact:mine");
}

// Follows one session's goal through its life. The objective decides whether a report changes the
// current note or starts a new one, and the session row keeps the link to the current note.
TEST_F(ActivityTest, GoalSetChangedAndCleared) {
  SetUpRun();
  // Builds a report that carries a goal. A KindGoal observation whose Goal is left empty, as sent
  // further down, is the report that the goal was cleared.
  auto goal = [&](std::string objective, std::string status) {
    harness::Observation o = Obs(harness::KindGoal, "t1");
    harness::Goal g;
    g.Objective = std::move(objective);
    g.Status = std::move(status);
    g.TokensUsed = 10;
    o.Goal = g;
    return o;
  };
  Feed({goal("ship it", "active")});
  std::vector<model::Message> notes = Notes("goal");
  ASSERT_EQ(notes.size(), 1u);
  // A copy and not a reference, because notes is assigned again below while this id is still
  // needed for comparison.
  const model::Message first = notes[0];
  EXPECT_EQ(first.Text, "Goal active: ship it");
  EXPECT_EQ(Kinds(first.ActionList()), (std::vector<std::string>{"pause_goal", "clear_goal"}));
  ASSERT_TRUE(Row().Goal);
  // The session row names the note that shows its goal; the later steps use this link to tell the
  // current note from the older one.
  EXPECT_EQ(Row().Goal->MessageID, first.ID);
  EXPECT_EQ(Row().Goal->UpdatedAt, clock_.Now());  // none given: the batch's time

  // The same objective: the same note, changed in place.
  Feed({goal("ship it", "paused")});
  notes = Notes("goal");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].ID, first.ID);
  EXPECT_EQ(notes[0].Revision, 2);
  EXPECT_EQ(notes[0].Text, "Goal paused: ship it");
  EXPECT_EQ(Kinds(notes[0].ActionList()), (std::vector<std::string>{"resume_goal", "clear_goal"}));
  EXPECT_EQ(Row().Goal->Status, "paused");

  // Another objective: a note of its own.
  Feed({goal("write the docs", "active")});
  notes = Notes("goal");
  ASSERT_EQ(notes.size(), 2u);
  const std::string second = Row().Goal->MessageID;
  EXPECT_NE(second, first.ID);

  // Cleared: the last note says so, and the session keeps no goal.
  Feed({Obs(harness::KindGoal)});
  EXPECT_FALSE(Row().Goal);
  notes = Notes("goal");
  ASSERT_EQ(notes.size(), 2u);
  // Both notes are in the list, so the current one is picked by its id and no order of the list is
  // assumed.
  for (const model::Message& m : notes) {
    if (m.ID != second) continue;
    EXPECT_EQ(m.Text, "Goal cleared: write the docs");
    EXPECT_EQ(m.Args().value_or(Args{})["status"], "cleared");
    EXPECT_TRUE(m.ActionList().empty());
  }
  // Cleared again: nothing to tell.
  const size_t before = Messages(session_).size();
  // Feed returns only once the observation has been applied, so an unchanged count is not just a
  // look taken too early. The count covers messages of every kind, not only goal notes.
  Feed({Obs(harness::KindGoal)});
  EXPECT_EQ(Messages(session_).size(), before);

  // A harness that declares no goals gets notes without actions.
  SetUpRun(/*goals=*/false);
  Feed({goal("ship it", "active")});
  notes = Notes("goal");
  ASSERT_EQ(notes.size(), 1u);
  // Only the actions depend on the declared goals feature; the text is the same as in the first
  // part of the test.
  EXPECT_TRUE(notes[0].ActionList().empty());
  EXPECT_EQ(notes[0].Text, "Goal active: ship it");
}

TEST_F(ActivityTest, SubagentNoteFollowsItsStatus) {
  SetUpRun();
  auto sub = [&](std::string id, std::string label, std::string status, std::string kind = "") {
    harness::Observation o = Obs(harness::KindSubagent, "t1");
    harness::Subagent s;
    s.ID = std::move(id);
    s.Label = std::move(label);
    s.Status = std::move(status);
    s.Kind = std::move(kind);
    o.Subagent = s;
    return o;
  };
  // Copies the ids out under stateMu, so that the comparisons run on a set of their own with no
  // lock held.
  auto running = [&] {
    std::lock_guard lock(run_->stateMu);
    std::set<std::string> ids;
    for (const auto& [id, on] : run_->running) ids.insert(id);
    return ids;
  };
  // sa2 has neither label nor status: its text falls back to the id, and an empty status counts as
  // running, so it joins the running set too.
  Feed({sub("sa1", "look around", "running", "general-purpose"), sub("sa2", "", "")});
  std::vector<model::Message> notes = Notes("subagent");
  ASSERT_EQ(notes.size(), 2u);
  std::map<std::string, model::Message> by_ref;
  for (const model::Message& m : notes) by_ref[m.HostRef] = m;
  EXPECT_EQ(by_ref["sa1"].Text, "Subagent running: look around");
  EXPECT_EQ(by_ref["sa1"].Args().value_or(Args{}),
            (Args{{"label", "look around"}, {"kind", "general-purpose"}, {"status", "running"}}));
  EXPECT_EQ(by_ref["sa2"].Text, "Subagent running: sa2");  // no label, no status
  EXPECT_EQ(running(), (std::set<std::string>{"sa1", "sa2"}));
  EXPECT_TRUE(run_->subagentsRunning());

  // A later report with only a status keeps the label and leaves the running set.
  Feed({sub("sa1", "", "completed")});
  notes = Notes("subagent");
  ASSERT_EQ(notes.size(), 2u);
  for (const model::Message& m : notes) {
    if (m.HostRef != "sa1") continue;
    EXPECT_EQ(m.ID, by_ref["sa1"].ID);
    EXPECT_EQ(m.Text, "Subagent completed: look around");
    EXPECT_EQ(m.Revision, 2);
  }
  EXPECT_EQ(running(), (std::set<std::string>{"sa2"}));

  // Without an id nothing is written.
  const size_t before = Messages(session_).size();
  Feed({sub("", "nameless", "running")});
  EXPECT_EQ(Messages(session_).size(), before);
}

// Applies tool reports one by one and checks that those with the same id end up in one note, keyed
// "obs:tool:" and the id.
TEST_F(ActivityTest, ToolNotesUpdatedInPlace) {
  SetUpRun();
  Feed({Obs(harness::KindTurnOpened, "t1")});
  auto tool = [&](harness::Tool t) {
    harness::Observation o = Obs(harness::KindTool, "t1");
    o.Tool = std::move(t);
    // Calls applyTool in a batch of its own and does not go through the pump, so the note is
    // stored when the lambda returns and no waiting is needed.
    InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
      ActivityPeer::ApplyTool(*svc_, tx, rt, run, o);
    });
  };
  auto note_of = [&](const std::string& id) {
    for (const model::Message& m : Notes("tool")) {
      if (m.HostRef == id) return m;
    }
    // ADD_FAILURE does not leave the function, so a value is still needed; the empty message lets
    // the caller's own checks run and fail as well.
    ADD_FAILURE() << "no note of " << id;
    return model::Message{};
  };
  harness::Tool bash;
  bash.ID = "tl1";
  bash.Name = "Bash";
  bash.Input = "ls -la";
  bash.Status = "running";
  tool(bash);
  EXPECT_EQ(note_of("tl1").Text, "Bash running");
  EXPECT_EQ(note_of("tl1").ExtID, "obs:tool:tl1");
  EXPECT_EQ(note_of("tl1").TurnID, TurnID("t1"));
  // Carries neither name nor input. applyTool starts from the args already stored and lays only
  // non-empty values over them, so "Bash" and "ls -la" stay while status and output are replaced.
  harness::Tool done;
  done.ID = "tl1";
  done.Status = "completed";
  done.Output = "README.md";
  tool(done);
  const model::Message m = note_of("tl1");
  EXPECT_EQ(m.Text, "Bash completed");
  EXPECT_EQ(m.Revision, 2);
  EXPECT_EQ(m.Args().value_or(Args{}), (Args{{"name", "Bash"},
                                             {"input", "ls -la"},
                                             {"status", "completed"},
                                             {"output", "README.md"}}));
  tool(done);  // the same report again changes nothing
  // The repeated report has a new sequence number but yields an equal note, and writing an equal
  // note must not raise the revision.
  EXPECT_EQ(note_of("tl1").Revision, 2);

  harness::Tool bare;
  bare.ID = "tl2";
  tool(bare);
  // Both words are fallbacks of applyTool: "A tool" for a missing name and "running" for a status
  // that neither the report nor a stored note gives.
  EXPECT_EQ(note_of("tl2").Text, "A tool running");

  harness::Tool nameless;  // no id: no note
  nameless.Name = "Bash";
  const size_t before = Notes("tool").size();
  tool(nameless);
  EXPECT_EQ(Notes("tool").size(), before);
  // applyTool returns before it reaches LiveRun::task when the merged args name no background, so
  // plain tool calls never enter the task list.
  EXPECT_TRUE(run_->tasks.empty());  // no background work so far
}

// Takes a background command from its start, through reads of its growing output file, to its end,
// next to a second task that is reported only once it has ended.
TEST_F(ActivityTest, BackgroundTasksAndTheirOutput) {
  SetUpRun();
  Feed({Obs(harness::KindTurnOpened, "t1")});
  const std::string out_file = root_ + "/bg.out";
  base::WriteFileAtomic(out_file, "starting\n");
  auto tool = [&](harness::Tool t) {
    harness::Observation o = Obs(harness::KindTool, "t1");
    o.Tool = std::move(t);
    InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
      ActivityPeer::ApplyTool(*svc_, tx, rt, run, o);
    });
  };
  // The fake clock moves only when the test advances it, so this is also the time that both tasks
  // are stamped with below.
  const base::Time started = clock_.Now();
  harness::Tool bg;
  bg.ID = "tl3";
  bg.Name = "Bash";
  bg.Summary = "sleep 3; echo done";
  bg.Description = "Wait in the background";
  bg.Input = "sleep 3; echo done";
  bg.Status = "running";
  bg.Background = "shell";
  bg.OutputFile = out_file;
  tool(bg);
  harness::Tool agent;
  agent.ID = "tl4";
  agent.Name = "Task";
  agent.Description = "Read the logs";
  // First reported as ended, so LiveRun::task gives it the same start and end, and its output
  // comes from the report and not from a file.
  agent.Status = "completed";
  agent.Background = "agent";
  agent.Output = "read 3 logs";
  tool(agent);
  std::optional<model::Message> note;
  for (const model::Message& m : Notes("tool")) {
    if (m.HostRef == "tl3") note = m;
  }
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "Bash (shell, in the background) running: sleep 3; echo done");

  const model::Runtime rt = Runtime(runtime_);
  api::TaskActivity a = ActivityPeer::Tasks(*svc_, rt);
  EXPECT_EQ(a.State, api::SessionActivityState::AVAILABLE);
  ASSERT_TRUE(a.Items);
  ASSERT_EQ(a.Items->size(), 2u);
  // shell and sub refer into the items of a. They must not be used after a is assigned again
  // below, which is why the later checks go through a.Items anew.
  const api::SessionTask& shell = *(*a.Items)[0];
  EXPECT_EQ(shell.ID, "tl3");
  EXPECT_EQ(shell.Kind, "shell");
  EXPECT_EQ(shell.Label, "sleep 3; echo done");
  EXPECT_EQ(shell.Status, "running");
  EXPECT_EQ(shell.StartedAt, base::FormatRFC3339(started));
  EXPECT_FALSE(shell.EndedAt);
  EXPECT_EQ(shell.Command, "sleep 3; echo done");
  EXPECT_EQ(shell.Output, "starting");  // read from the file
  const api::SessionTask& sub = *(*a.Items)[1];
  EXPECT_EQ(sub.Label, "Read the logs");  // no summary: the description
  EXPECT_EQ(sub.EndedAt, base::FormatRFC3339(started));
  EXPECT_FALSE(sub.Command);
  EXPECT_EQ(sub.Output, "read 3 logs");  // ended: the note's output

  // The file unchanged in identity, mode, size and time is not read again: new bytes of the same
  // size with the old time put back still show the cached text.
  struct stat st0;
  // Taken before the rewrite, to keep the file's old modification time for putting back.
  ASSERT_EQ(::stat(out_file.c_str(), &st0), 0);
  {
    // Opened without O_TRUNC and written in place, which keeps the inode. "STARTING\n" has 9 bytes
    // like the text it replaces, so the size stays as well and only the modification time still
    // has to be restored.
    base::Fd fd(::open(out_file.c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(base::WriteAll(fd.get(), "STARTING\n"), 0);
  }
  const struct timespec times[2] = {st0.st_atim, st0.st_mtim};
  // Sets the time back to the nanosecond, because SameFile compares mtimeNanos. With device,
  // inode, mode and size also equal, runningOutput returns the cached text without reading.
  ASSERT_EQ(::utimensat(AT_FDCWD, out_file.c_str(), times, 0), 0);
  a = ActivityPeer::Tasks(*svc_, rt);
  EXPECT_EQ((*a.Items)[0]->Output, "starting");
  // A file that grew is read again, and only its tail.
  {
    base::Fd fd(::open(out_file.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd.valid());
    // The file is now 9 + 102400 + 11 = 102420 bytes long. OutputTail seeks to 102420 - 65536 =
    // 36884, far behind the first line, so "STARTING" cannot be in the result while the last line
    // is.
    ASSERT_EQ(base::WriteAll(fd.get(), std::string(100 * 1024, 'x') + "\nlast line\n"), 0);
  }
  a = ActivityPeer::Tasks(*svc_, rt);
  const std::string tail = (*a.Items)[0]->Output.value_or("");
  EXPECT_TRUE(tail.starts_with("…\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("\nlast line")) << tail.substr(tail.size() - 20);
  EXPECT_EQ(tail.find("STARTING"), std::string::npos);
  {
    std::lock_guard lock(run_->outputsMu);
    // Only the running task has an entry; reading its file again replaced the text under the same
    // id and did not add a second one.
    EXPECT_EQ(run_->outputs.size(), 1u);
  }

  // Stopped: ended_at is set, the note's output shows, and the cached file text is dropped.
  clock_.Advance(1500 * base::kMillisecond + 250 * base::kMicrosecond);
  harness::Tool stopped;
  // The report names neither background nor output file. applyTool finds "shell" in the stored
  // args, so the report still reaches the task list, and LiveRun::task keeps the earlier file
  // path.
  stopped.ID = "tl3";
  stopped.Status = "completed";
  stopped.Output = "done";
  tool(stopped);
  a = ActivityPeer::Tasks(*svc_, rt);
  EXPECT_EQ((*a.Items)[0]->Status, "completed");
  // The clock moved on by 1.50025 s. The whole second is formatted first, then the fraction is put
  // in before the last character, the zone letter.
  std::string ended = base::FormatRFC3339(started + base::kSecond);
  ended.insert(ended.size() - 1, ".50025");  // nine digits at most, no trailing zeros
  EXPECT_EQ((*a.Items)[0]->EndedAt, ended);
  EXPECT_EQ((*a.Items)[0]->Output, "done");
  EXPECT_EQ((*a.Items)[0]->StartedAt, base::FormatRFC3339(started));
  std::lock_guard lock(run_->outputsMu);
  // taskActivity fills the next map only from running tasks, so with none left the old entries are
  // replaced by an empty map.
  EXPECT_TRUE(run_->outputs.empty());
}

// The secret could show in two ways that are redacted apart from each other: the command comes
// from the stored note's args, the output is read from the file and redacted in runningOutput.
TEST_F(ActivityTest, TasksShowNoSecretOfTheRun) {
  SetUpRun();
  const std::string out_file = root_ + "/secret.out";
  base::WriteFileAtomic(out_file, std::string("token ") + kSecret + "\n");
  harness::Observation o = Obs(harness::KindTool);
  harness::Tool t;
  t.ID = "tl9";
  t.Name = "Bash";
  t.Input = std::string("curl -H 'auth: ") + kSecret + "'";
  t.Status = "running";
  t.Background = "shell";
  t.OutputFile = out_file;
  o.Tool = t;
  InBatch([&](store::Tx& tx, const model::Runtime& rt, const std::shared_ptr<LiveRun>& run) {
    ActivityPeer::ApplyTool(*svc_, tx, rt, run, o);
  });
  api::TaskActivity a = ActivityPeer::Tasks(*svc_, Runtime(runtime_));
  ASSERT_EQ(a.Items->size(), 1u);
  const api::SessionTask& item = *(*a.Items)[0];
  EXPECT_EQ(item.Command.value_or("").find(kSecret), std::string::npos) << *item.Command;
  // Shows that the file was really read: without this check an empty output would also pass the
  // search for the secret below.
  EXPECT_TRUE(item.Output.value_or("").starts_with("token")) << item.Output.value_or("");
  EXPECT_EQ(item.Output.value_or("").find(kSecret), std::string::npos) << *item.Output;
}

TEST_F(ActivityTest, OutputFilesThatCannotBeRead) {
  SetUpRun();
  const std::string fifo = root_ + "/fifo";
  // Nothing ever writes to this FIFO, so opening it for reading would wait for good without
  // O_NONBLOCK. With the flag the open returns, and the file type check then turns it down.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = root_ + "/target";
  base::WriteFileAtomic(target, "secret elsewhere\n");
  const std::string link = root_ + "/link";
  // The target is a regular file that could be read, so only O_NOFOLLOW, which makes the open fail
  // on the link itself, keeps its text out.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string folder = root_ + "/folder";
  base::MakeDirs(folder);
  int i = 0;
  for (const std::string& path : {root_ + "/missing", fifo, link, folder, std::string()}) {
    LiveRun::Task t;
    t.id = "bg" + std::to_string(i++);
    t.kind = "shell";
    t.status = "running";
    t.outputFile = path;
    // The tasks are put straight into the run, with no tool notes behind them, so no stored output
    // could hide a failed read.
    run_->task(clock_.Now(), t);
  }
  // None of them is read, none waits, and nothing is cached.
  api::TaskActivity a = ActivityPeer::Tasks(*svc_, Runtime(runtime_));
  ASSERT_EQ(a.Items->size(), 5u);
  // Output is absent and not an empty string, because taskActivity sets the field only for
  // non-empty text. The task itself is still listed.
  for (const auto& item : *a.Items) EXPECT_FALSE(item->Output) << item->ID;
  std::lock_guard lock(run_->outputsMu);
  // runningOutput returns before it touches the cache when the file is not usable, so a file that
  // appears later is read on the next call.
  EXPECT_TRUE(run_->outputs.empty());
}

TEST_F(ActivityTest, TasksOnlyOfALiveRun) {
  SetUpRun();
  LiveRun::Task t;
  t.id = "bg";
  t.status = "running";
  // There is a running task to list, so an empty answer below can only come from the row that is
  // asked about.
  run_->task(clock_.Now(), t);
  model::Runtime rt = Runtime(runtime_);
  rt.State = model::RuntimeState::kExited;
  model::Runtime other = Runtime(runtime_);
  // This row is still live, but no run was adopted under its id. It gets past the check for a live
  // row and stops at the missing run, while the empty and the exited rows stop before any run is
  // looked up.
  other.ID = "rt_none";
  for (const std::optional<model::Runtime>& row :
       {std::optional<model::Runtime>(), std::optional<model::Runtime>(rt),
        std::optional<model::Runtime>(other)}) {
    api::TaskActivity a = ActivityPeer::Tasks(*svc_, row);
    EXPECT_EQ(a.State, api::SessionActivityState::AVAILABLE);
    EXPECT_TRUE(!a.Items || a.Items->empty());
  }
}

// ---- settings given to a live run ----

// An echo run whose tuning a test scripts: each call takes the next step, and with none left
// the echo agent tunes itself (refusing while its turn runs).
class TuneRun : public ForwardingRun, public harness::Tuner {
 public:
  using Step = std::function<void(const base::Context&, const harness::Settings&)>;
  explicit TuneRun(std::shared_ptr<harness::Run> inner) : ForwardingRun(std::move(inner)) {}
  void Tune(const base::Context& ctx, const harness::Settings& s) override {
    Step step;
    {
      // The step is moved out under the lock and called after it is released: a step may block
      // until its context ends, and Asked and Script need the same lock meanwhile. The settings
      // are recorded first, so a call whose step throws is counted too.
      std::lock_guard lock(mu);
      asked.push_back(s);
      if (!steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
      }
    }
    if (step) return step(ctx, s);
    harness::Capability<harness::Tuner>(inner_)->Tune(ctx, s);
  }

  std::mutex mu;  // guards steps and asked
  std::deque<Step> steps;
  std::vector<harness::Settings> asked;
};

class TuneAdapter : public harness::echo::Adapter {
 public:
  harness::Features Features() override {
    harness::Features f = harness::echo::Adapter::Features();
    // The efforts a change may name: "low" and "high" are passed on to the harness, while
    // "extreme", used below, is turned down without a call to Tune.
    f.Efforts = {"low", "high"};
    f.LiveMode = true;
    return f;
  }
  std::shared_ptr<harness::Run> Open(const base::Context& ctx,
                                     const harness::RunSpec& spec) override {
    // Wraps every run the echo adapter opens and keeps it, so that a test can get hold of the run
    // the service opened and script its tuning.
    auto run = std::make_shared<TuneRun>(harness::echo::Adapter::Open(ctx, spec));
    std::lock_guard lock(mu);
    runs.push_back(run);
    return run;
  }
  std::shared_ptr<TuneRun> Last() {
    std::lock_guard lock(mu);
    return runs.empty() ? nullptr : runs.back();
  }
  std::mutex mu;  // guards runs
  std::vector<std::shared_ptr<TuneRun>> runs;
};

class TuneTest : public CrudTest {
 protected:
  // The wrapping adapter is registered under "echo" before NewCrud makes the service, so that the
  // runs opened there are TuneRuns that Last can return.
  void SetUp() override {
    CrudTest::SetUp();
    adapters_ = harness::Adapters();
    tuner_ = std::make_shared<TuneAdapter>();
    tuner_->Clock = &clock_;
    adapters_.Register("echo", tuner_);
    NewCrud(&clock_);
  }
  // A new session with its run at the prompt.
  void Ready() {
    // Can be called again within a test; the members then point at the newest session and run.
    // Last is the run of this session because a test starts its sessions one after another and
    // waits until each is ready.
    ++n_;
    id_ = Created("c" + std::to_string(n_));
    kept_.push_back(Keep(id_));
    rt_ = StartReadyOf(id_, "s" + std::to_string(n_));
    run_ = ServicePeer::Run(*svc_, rt_);
    tune_ = tuner_->Last();
    ASSERT_TRUE(run_ && tune_);
  }
  // A turn that runs until the clock passes 5 s.
  void Busy() {
    Submit(rt_, "slowly 5s a long one");
    Await(rt_, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kBusy; });
    // A busy runtime may not have reached its sleep yet. Waiting for the sleeper makes sure that
    // the later Advance wakes the turn and does not pass before the sleep begins.
    clock_.AwaitSleepers(1);
  }
  void EndTurn() {
    // 6 s is past the 5 s the turn sleeps, so one step is enough to end it.
    clock_.Advance(6 * base::kSecond);
    Await(rt_, [](const model::Runtime& x) { return x.Readiness == model::Readiness::kAtPrompt; });
  }
  // An empty model or effort is left out of the request, which means "unchanged" and not
  // "cleared". That lets a second call change the model and keep an effort chosen before.
  api::UpdateSessionResult SetModel(const std::string& command, const std::string& model,
                                    const std::string& effort = "") {
    api::UpdateSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id_;
    if (!model.empty()) r.Model = model;
    if (!effort.empty()) r.Effort = effort;
    return svc_->updating().Update(r);
  }
  void Script(TuneRun::Step step) {
    std::lock_guard lock(tune_->mu);
    tune_->steps.push_back(std::move(step));
  }
  size_t Asked() {
    std::lock_guard lock(tune_->mu);
    return tune_->asked.size();
  }
  // Waits on status changes until a note of the kind whose text begins so is stored.
  std::optional<model::Message> AwaitNote(const std::string& kind, const std::string& begins) {
    // One limit for the whole wait, not a new one per round: unrelated status changes cannot
    // stretch it, and after 10 s the answer is nullopt.
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    for (;;) {
      // The signal is fetched before the messages are read. A note stored between the reading and
      // the waiting then still wakes this loop; in the other order that change could be missed.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      for (const model::Message& m : Messages(id_)) {
        if (m.HostKind == kind && m.Text.starts_with(begins)) return m;
      }
      if (!changed->Wait(limit)) return std::nullopt;
    }
  }
  std::vector<model::Message> NotesOf(const std::string& kind) {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages(id_)) {
      if (m.HostKind == kind) out.push_back(m);
    }
    return out;
  }

  std::shared_ptr<TuneAdapter> tuner_;
  int n_ = 0;
  std::string id_, rt_;
  std::shared_ptr<LiveRun> run_;
  std::shared_ptr<TuneRun> tune_;
  std::vector<std::function<void()>> kept_;
};

TEST_F(TuneTest, WhatTheHarnessMakesOfAChange) {
  // Takes a function that makes the error, so that the throw has the concrete type: a Refusal must
  // arrive as a Refusal and an Error as an Error, since the service treats them differently.
  auto throws = [](auto make) {
    return [make](const base::Context&, const harness::Settings&) { throw make(); };
  };
  struct Case {
    const char* name;
    TuneRun::Step step;  // none: the echo agent takes it
    std::string model, effort;
    std::optional<api::SettingsApplied> applies;  // else a refusal
    std::string key, field;
    std::string model_after;  // the session's model afterwards
    std::string note;         // the "now" note's text, when one is written
  };
  const std::vector<Case> cases = {
      {"taken", nullptr, "echo-3", "high", api::SettingsApplied::NOW, "", "", "echo-3",
       "The agent now uses model echo-3 and effort high."},
      {"lost on the way: the next start takes it",
       throws([] { return base::Error("the line broke"); }), "echo-3", "",
       api::SettingsApplied::NEXT_START, "", "", "echo-3", ""},
      {"refused", throws([] { return harness::Refusal("set_model", "", "no such model"); }),
       "echo-9", "", std::nullopt, "session.harness_refused_2", "model", "", ""},
      {"refused effort, nothing taken", throws([] {
         // This row and the last one ask for the same model and effort, and their refusals differ
         // only in code and message: "unsupported_effort" must leave the model as it was, "busy"
         // at the same step counts the model as already changed.
         return harness::Refusal("apply_flag_settings", "unsupported_effort", "not that effort");
       }),
       "echo-3", "high", std::nullopt, "session.harness_refused_2", "effort", "", ""},
      {"the model taken, the effort refused",
       throws([] { return harness::Refusal("apply_flag_settings", "busy", "effort refused"); }),
       "echo-3", "high", std::nullopt, "session.harness_refused_effort_model_changed", "effort",
       "echo-3", "The agent now uses model echo-3."},
  };
  for (const Case& c : cases) {
    // Every case gets a new session, which starts with no model of its own; an empty model_after
    // therefore means that the change left no trace.
    Ready();
    if (c.step) Script(c.step);
    std::exception_ptr err;
    api::UpdateSessionResult r;
    try {
      r = SetModel("u" + std::to_string(n_), c.model, c.effort);
    } catch (...) {
      err = std::current_exception();
    }
    if (c.applies) {
      ASSERT_FALSE(err) << c.name << ": " << base::TextOf(err);
      EXPECT_EQ(r.Applies, *c.applies) << c.name;
    } else {
      EXPECT_EQ(KeyOf(err), c.key) << c.name;
      const auto* f = base::As<fail::Error>(err);
      EXPECT_EQ(f ? f->Field() : "", c.field) << c.name;
    }
    // The row follows what is to hold from now on: a change lost on the way is stored for the next
    // start, while one refused as a whole is not stored.
    EXPECT_EQ(Row(id_).Model, c.model_after) << c.name;
    std::vector<model::Message> notes = NotesOf("settings-changed");
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty()) << c.name;
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_EQ(notes[0].Text, c.note) << c.name;
      // The live run's own preferences are checked only where a note was written, that is, where
      // the harness took at least the model.
      std::lock_guard lock(run_->stateMu);
      EXPECT_EQ(run_->preferences.Model, c.model_after) << c.name;
    }
  }
  // An effort the harness does not list is left for the next start without asking it.
  const size_t asked = Asked();
  EXPECT_EQ(KeyOf(base::Thrown([&] { SetModel("u-bad", "", "extreme"); })),
            "session.harness_does_not_support_that");
  // No further call was recorded: the effort is turned down by the adapter's list before Tune is
  // reached.
  EXPECT_EQ(Asked(), asked);
}

TEST_F(TuneTest, ChangesKeptForTheTurnsEnd) {
  // Applied at the end, with its note.
  Ready();
  Busy();
  EXPECT_EQ(SetModel("u1", "echo-4").Applies, api::SettingsApplied::AFTER_TURN);
  EXPECT_EQ(run_->report().PendingModel, "echo-4");
  EndTurn();
  // The kept change is handed over after the turn has ended, by a task of its own, so the note is
  // waited for and not read at once.
  std::optional<model::Message> note = AwaitNote("settings-changed", "Its turn ended");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "Its turn ended; the agent now uses model echo-4.");
  EXPECT_EQ(note->Args().value_or(Args{})["applies"], "after_turn");
  EXPECT_FALSE(run_->report().Pending);
  {
    std::lock_guard lock(run_->stateMu);
    EXPECT_EQ(run_->preferences.Model, "echo-4");
  }

  // Two changes in one turn, refused at its end: the session goes back to what it had before
  // the first.
  Ready();
  Busy();
  // The two changes merge while they wait: the second names only a model, so the effort "low" of
  // the first stays, and Tune later gets echo-6 with low in one call.
  SetModel("u2", "echo-5", "low");
  SetModel("u3", "echo-6");
  EXPECT_EQ(run_->report().PendingModel, "echo-6");
  EXPECT_EQ(run_->report().PendingEffort, "low");
  Script([](const base::Context&, const harness::Settings&) {
    throw harness::Refusal("set_model", "", "not on this plan");
  });
  // Read after both changes were stored, so the single step expected below is the one write that
  // puts model and effort back together.
  const uint64_t version = Row(id_).Version;
  EndTurn();
  note = AwaitNote("warning", "The harness refused");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text,
            "The harness refused the model or effort change kept for the end of the turn: not on "
            "this plan; the session keeps what it had before.");
  // Empty is the state before u2. Going back only one change would leave echo-5 here, the model
  // that u3 replaced.
  EXPECT_EQ(Row(id_).Model, "");
  EXPECT_EQ(Row(id_).Effort, "");
  EXPECT_EQ(Row(id_).Version, version + 1);
  EXPECT_FALSE(run_->report().Pending);
  {
    std::lock_guard lock(tune_->mu);
    ASSERT_FALSE(tune_->asked.empty());
    EXPECT_EQ(tune_->asked.back(), (harness::Settings{"echo-6", "low", ""}));
  }

  // Refused after the session moved on elsewhere: only what still equals the refused value goes
  // back.
  Ready();
  Busy();
  SetModel("u4", "echo-7", "high");
  Script([this](const base::Context&, const harness::Settings&) {
    // The person picks another model while the change is on its way.
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Session> s = dal::GetSession(tx, id_);
      s->Model = "echo-8";
      dal::UpdateSession(tx, *s);
    });
    throw harness::Refusal("set_model", "", "no");
  });
  EndTurn();
  ASSERT_TRUE(AwaitNote("warning", "The harness refused"));
  // When the refusal arrives the row holds echo-8 and the refused model is echo-7, so the newer
  // choice stays. The effort still equals the refused "high", so it alone goes back to empty.
  EXPECT_EQ(Row(id_).Model, "echo-8");
  EXPECT_EQ(Row(id_).Effort, "");

  // Lost on the way at the end: told, and the session keeps the choice for its next start.
  Ready();
  Busy();
  SetModel("u5", "echo-9");
  // A plain Error and not a Refusal: the harness gave no answer, so the choice is kept in the
  // session and not taken back.
  Script([](const base::Context&, const harness::Settings&) { throw base::Error("pipe closed"); });
  EndTurn();
  note = AwaitNote("warning", "The model or effort change");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text,
            "The model or effort change kept for the end of the turn did not reach the harness "
            "(pipe closed); its next start takes it.");
  EXPECT_EQ(Row(id_).Model, "echo-9");
  EXPECT_TRUE(NotesOf("settings-changed").empty());
}

TEST_F(TuneTest, PutBackWhenTheNextTurnBeganFirst) {
  Ready();
  Busy();
  SetModel("u1", "echo-4", "high");
  // The hand-over finds a turn running again: the change waits for that turn's end.
  TuningPeer::TunePending(svc_->tuning(), run_);
  // No step is scripted, so the echo agent itself answers and refuses in the middle of a turn.
  // That refusal must put the change back in full and must not undo it as a refusal at the end of
  // a turn would.
  EXPECT_TRUE(run_->hasPending());
  EXPECT_TRUE(run_->report().Pending);
  EXPECT_EQ(run_->report().PendingModel, "echo-4");
  EXPECT_TRUE(NotesOf("settings-changed").empty());
  EndTurn();
  std::optional<model::Message> note = AwaitNote("settings-changed", "Its turn ended");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text, "Its turn ended; the agent now uses model echo-4 and effort high.");
}

TEST_F(TuneTest, AModeKeptForTheTurnsEndIsNotShown) {
  Ready();
  Busy();
  api::SetSessionModeRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = "m1";
  r.ID = id_;
  r.Mode = api::AgentMode::BYPASS;
  EXPECT_EQ(svc_->updating().SetMode(r).Applies, api::SettingsApplied::AFTER_TURN);
  EXPECT_TRUE(run_->hasPending());
  // A mode is kept in the same way as a model, which hasPending shows, but the report speaks only
  // of model and effort, so it must not announce a change there.
  EXPECT_FALSE(run_->report().Pending);
  base::Signal tuned;
  Script([&](const base::Context&, const harness::Settings& s) {
    // Model and effort are empty and only the mode is given: the hand-over sends just what was
    // changed during the turn.
    EXPECT_EQ(s, (harness::Settings{"", "", "bypass"}));
    tuned.Notify();
  });
  EndTurn();
  // The signal only says that the step has begun. What the service does with the outcome comes
  // later, so the checks below wait for Stop as well.
  EXPECT_TRUE(tuned.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  svc_->Stop();  // the tuning task is joined: its outcome is final
  EXPECT_FALSE(run_->hasPending());
  EXPECT_TRUE(NotesOf("settings-changed").empty());
  EXPECT_TRUE(NotesOf("warning").empty());
}

TEST_F(TuneTest, ATuningTaskEndsWithTheService) {
  Ready();
  Busy();
  SetModel("u1", "echo-4");
  base::Signal entered;
  // Atomic because the step sets it on the tuning task's thread while the test reads it on its
  // own.
  std::atomic<bool> left{false};
  Script([&](const base::Context& ctx, const harness::Settings&) {
    entered.Notify();
    base::Signal never;
    // Nobody notifies this signal, so the wait can end only through ctx, and the step gets past
    // this line only if stopping the service ends that context.
    never.Wait(ctx);  // until the service's scope ends
    left = true;
    throw base::Error("stopped");
  });
  EndTurn();
  // Makes sure that Stop meets a call in progress; without this wait it could run before the
  // tuning had begun.
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(10 * base::kSecond)));
  svc_->Stop();
  // True only if Stop ended the context and also waited for the step to finish; a Stop that
  // returned earlier could still find false here.
  EXPECT_TRUE(left);
}

}  // namespace
}  // namespace quav::session::service
