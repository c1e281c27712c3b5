// What the service keeps in memory of one run and of the runs as a whole: the live run record, the
// started gate, the line channel an adapter talks through and the reader of its lines, the input
// fence, and the counter of the background tasks that Drain and Stop wait for. Internal to the
// session service.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/model/model.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::session::service {

class Core;

// A one-time signal with a result: opened once, with or without a failure.
class Gate {
 public:
  // The first call sets the failure (none for success) and opens the gate; later calls do
  // nothing.
  void Open(std::exception_ptr err = nullptr);
  // The gate's failure once it is open (rethrown), or the context's end when that comes first.
  void Wait(const base::Context& ctx) const;
  bool IsOpen() const { return open_.Notified(); }

 private:
  std::once_flag once_;
  std::exception_ptr err_;  // written once, before open_ is notified
  base::Signal open_;
};

// Who stopped a run and why: `why` is a close reason ("closed", "quit", ...).
struct StopCause {
  std::string by;
  std::string why;
};

// The rows a batch of text going on in one message left stored: the run's next batch takes them
// as read while the store shows no row written since (dal::RowsWritten), so that a reply streamed
// over many commits looks up its runtime, turn and message once.
struct StreamedRows {
  int64_t written = 0;  // dal::RowsWritten as the batch committed
  model::Runtime runtime;
  std::string turnExt;  // the harness's turn id, and the stored turn it named ('' for none)
  std::string turn;
  model::Message message;  // the row as stored, its text only when `whole`
  bool whole = false;
};

// One harness run open on this host, from adopt until release or Stop.
struct LiveRun {
  std::string runtimeID;
  std::string session;
  std::shared_ptr<harness::Run> run;
  harness::Features features;
  std::atomic<int64_t> tokens{0};
  std::atomic<int64_t> window{0};
  std::atomic<int64_t> background{0};
  std::shared_ptr<base::Signal> applied = std::make_shared<base::Signal>();
  std::shared_ptr<Gate> started = std::make_shared<Gate>();
  // Held while a batch of observations is applied and while input is prepared.
  std::mutex input;
  std::atomic<bool> start{false};  // the next input opens a new conversation
  std::string harness;
  std::string workdir;
  std::string program;
  std::vector<std::string> secrets;  // secret values of the run's environment, to redact
  harness::StringMap profileEnv;
  std::optional<harness::Profile> profile;
  std::string resumes;  // the conversation the run was asked to resume
  // ---- the input bookkeeping (under input): kept in step with the store by each batch ----
  // What went to the harness with one turn's input.
  struct Given {
    std::string commandID;
    std::string key;        // the host's turn key ("t" and Unix nanoseconds)
    std::string messageID;  // the person's message, once recorded
    bool start = false;     // the input opened a new conversation
    int64_t blockLimit = 0;
    std::vector<std::string> chosen;  // memory references chosen for the input
    // The message's memory column: none when no account memory went.
    std::optional<model::MessageMemory> memory;
    // Appended to the turn once the harness took the input.
    std::vector<model::TurnInjection> records;
    std::vector<std::string> went;  // references that went with the input, in block order
  };
  std::map<std::string, std::string> unrecorded;  // command id -> request JSON, given, not recorded
  std::set<std::string> uncertain;                // requests whose answer may have reached the run
  std::string message;          // the person's message given whose turn has not opened yet
  bool hostTurn = false;        // a host turn was given and no turn has ended since
  bool memory = false;          // memory recall is configured (set once)
  std::shared_ptr<Given> next;  // the input for the next turn
  std::map<std::string, std::string> turns;              // harness turn id -> turn key
  std::map<std::string, std::shared_ptr<Given>> taking;  // turn -> the input it was opened for
  std::map<std::string, std::string> opened;             // command id -> harness turn id
  std::map<std::string, std::string> joins;      // join id -> joined message no turn took yet
  std::map<std::string, std::string> joinCmds;   // command id -> the join id its message got
  std::map<std::string, std::string> joinTurns;  // join id -> harness turn named before the record
  std::vector<std::string> own;  // turns the run opened on its own in the current batch
  // The rows a batch of text going on in one message left stored (StreamedRows); none: look them
  // up.
  std::optional<StreamedRows> streamed;
  // Within a batch: the rows above still hold for the observation being applied; and what this
  // batch leaves, once its message is updated.
  bool streamedHolds = false;
  std::optional<StreamedRows> streaming;
  std::string offer;   // the model to offer after a safety refusal
  std::string config;  // the harness configuration's key (set once)

  // ---- idle restart and linger ----
  std::string startedOn;  // the fingerprint of the launch; empty when it could not be made
  // ---- memory recall (memory.cc) ----
  // One message's hold for its memory: ended by the message itself, a stop or the service.
  struct Wait {
    std::stop_source cancel;
    base::Context ctx;  // a child of the context the wait was made from
    std::unique_ptr<std::stop_callback<std::function<void()>>> relay;  // the parent's end
    bool stopped = false;  // under sendMu: a stop cancelled the wait
    bool giving = false;   // under sendMu: the input is being given; no stop reaches it now
  };
  // The turn key of the last input given with a key and the references that went with it.
  struct Recalled {
    std::string key;
    std::vector<std::string> went;
  };
  std::optional<Recalled> recalled;  // under input
  std::mutex sendMu;                 // guards waiting and each Wait's stopped and giving
  std::shared_ptr<Wait> waiting;     // the message held until its memory arrives
  // Under sendMu: a message is on its way to the run.
  bool sending();
  std::shared_ptr<Wait> waitFor(const base::Context& ctx);
  // Cancels an open wait not yet giving; whether it did. An absent run has none.
  static bool stopWait(const std::shared_ptr<LiveRun>& run);
  // Whether the wait may go on to give its input (marking it giving).
  bool give(const std::shared_ptr<Wait>& w);
  void endWait(const std::shared_ptr<Wait>& w);

  // guards live, stop, quick, running, preferences, resumes (once the run is filed), failure,
  // unreachable, unreachableTimer, fallback, answeredOn and answeredIn
  std::mutex stateMu;
  model::Live live;
  StopCause stop;
  bool quick = false;
  std::map<std::string, bool> running;  // subagents and tasks still running
  harness::Settings preferences;

  // The environment the run adds to its process: the profile's entries, then the run's own.
  harness::StringMap processEnv();
  // Under stateMu: a copy of the live record.
  model::Live report();
  // The stop cause taken and cleared.
  StopCause takeStopper();
  // A copy of the stop cause, left in place.
  StopCause reportStop();
  // Puts a taken cause back, for a write that was rolled back; a cause set since stays.
  void restoreStopper(const StopCause& cause);
  void stoppedFor(const std::string& why);
  void markQuick();
  bool quickStop();
  bool subagentsRunning();

  // ---- conversation state (under stateMu) ----
  std::map<std::string, std::string> subagents;  // subagent id -> label
  // The harness's own slash commands as last reported; none before the first report.
  std::optional<std::vector<harness::Command>> commands;
  bool compacting = false;  // a host compaction was asked for; its turn has not opened yet
  std::string compaction;   // ext id of the compaction note still "running"
  std::string refused;      // the turn whose safety refusal was told
  bool goalsKnown = false;
  bool goalsOff = false;

  // ---- settings kept for the end of the turn (under stateMu) ----
  std::optional<harness::Settings> pending;
  harness::Settings pendingWas;  // the session's values before the first pending change
  // Keeps a change; the earliest before-value of each field stays, the latest value wins.
  void pend(const harness::Settings& change, const harness::Settings& was);
  // Puts a taken change back under any newer one.
  void repend(const harness::Settings& change, const harness::Settings& was);
  // The pending change and its before-values, cleared; nothing when none is kept.
  std::optional<std::pair<harness::Settings, harness::Settings>> takePending();
  bool hasPending();
  // Clears the live report of a pending change once nothing is pending.
  void unpend();
  // A non-empty model or effort becomes the run's preference.
  void tookPreferences(const harness::Settings& took);

  // ---- failures and model bookkeeping (failures.cc; under stateMu) ----
  // The first run-failed report left for the process's exit to tell.
  std::optional<harness::Observation> failure;
  // When the run was first seen unable to reach its gateway in this stretch; zero: reachable.
  base::Time unreachable{};
  // Stops the pending one-shot timer of the unreachable mark; none when none is armed.
  std::shared_ptr<std::stop_source> unreachableTimer;
  std::string fallback;    // the model the harness fell back to after a safety refusal
  std::string answeredOn;  // the live model when live.AnsweredBy was recorded
  std::string answeredIn;  // the external turn id AnsweredBy answered in
  // Clears the unreachable mark and drops its pending timer.
  void reachable();
  // The model that answered, in the turn.
  void answered(const std::string& model, const std::string& turn);
  // The model that answered the turn when it is known, else the live model.
  std::string turnModel(const std::string& turn);
  // The live record, with AnsweredBy only when it answered for the current live model.
  model::Live refusedOn();
  void fellBack(const std::string& model);
  // A settings report's model: another model than the live one ends the fallback.
  void setModel(const std::string& model);
  // The model a model-unavailable note names: the fallback, else the live model.
  std::string missingModel();

  // ---- live state, stop causes, refusals, subagents (live_run.cc; under stateMu) ----
  // The operations that take the record as their first argument accept none, which stands for
  // no live run: they do nothing and answer zero values.
  //
  // Runs the change on the live record under stateMu; it must not call back into the record.
  static void edit(const std::shared_ptr<LiveRun>& run, const std::function<void(model::Live&)>& f);
  // Replaces the activity (none clears it); without force a STOPPING activity stays.
  void setActivity(std::optional<model::Activity> activity, bool force);
  // A new STOPPING activity since `at`; the activity it replaced.
  std::optional<model::Activity> stopping(base::Time at);
  // Undoes stopping when the stop did not reach the harness: a replaced FETCHING_MEMORY reads as
  // none, and only a still STOPPING activity is put back.
  void unstop(const std::optional<model::Activity>& was);
  // Who asked for the stop; empty clears it.
  void stoppedBy(const std::string& by);
  static StopCause takeStopper(const std::shared_ptr<LiveRun>& run);
  // The refusal of the turn was told; two empty ids are the same turn.
  static void saidRefusal(const std::shared_ptr<LiveRun>& run, const std::string& turn);
  static bool refusalSaid(const std::shared_ptr<LiveRun>& run, const std::string& turn);
  // With a label, keeps it for the id and answers it; without, the label kept (empty when none).
  static std::string subagent(const std::shared_ptr<LiveRun>& run, const std::string& id,
                              const std::string& label);
  // The label kept for the id, else the id itself.
  static std::string subagentLabel(const std::shared_ptr<LiveRun>& run, const std::string& id);
  // "running" marks the subagent running; any other status clears the mark.
  static void subagentStatus(const std::shared_ptr<LiveRun>& run, const std::string& id,
                             const std::string& status);
  static bool subagentsRunning(const std::shared_ptr<LiveRun>& run);
  // The larger of the running subagents and the harness's background count.
  static int64_t inBackground(const std::shared_ptr<LiveRun>& run);
  // The running compaction note's ext, cleared.
  static std::string takeCompaction(const std::shared_ptr<LiveRun>& run);
  static bool hasPending(const std::shared_ptr<LiveRun>& run);
  // The model and effort the next start will use instead of the current ones (empty: the same).
  harness::Settings nextStart(const model::Session& s);

  // ---- observation bookkeeping (live_run.cc) ----
  // The input bookkeeping a batch saves before its transaction and puts back when it failed,
  // with the one-shot marks its handlers consume, so that a batch tried again sees them again.
  struct Saved {
    std::shared_ptr<Given> next;
    std::string message;
    bool hostTurn = false;
    std::map<std::string, std::string> turns, opened, joins, joinTurns;
    std::map<std::string, std::shared_ptr<Given>> taking;
    // under stateMu
    StopCause stop;
    std::string refused, compaction, resumes;
    bool compacting = false;
    bool start = false;
  };
  // REQUIRES: input held.
  Saved save();
  void restore(Saved saved);
  // The observation's turn id as the host stores it: the turn key of an input the harness
  // opened the turn for. REQUIRES: input held.
  std::string storedTurn(const harness::Observation& o);
  // Drops the bookkeeping of a turn that ended or was superseded. REQUIRES: input held.
  void forgetTurn(const std::string& ext);

  // ---- background tasks and their output (activity.cc) ----
  // One tool call that goes on in the background, as its note last showed it.
  struct Task {
    std::string id;  // the tool call's id
    std::string kind;
    std::string label;
    std::string status;  // "running" while it runs
    std::string input;
    std::string output;
    std::string outputFile;  // where the harness writes its output
    base::Time started{};
    base::Time ended{};  // zero while it runs
  };
  // What an output file was when it was read; two equal ones name an unchanged file.
  struct FileInfo {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    int64_t size = 0;
    int64_t mtimeNanos = 0;
  };
  struct TaskOutput {
    std::string path;
    FileInfo file;
    std::string output;
  };
  using Outputs = std::map<std::string, TaskOutput>;
  // Under stateMu; at most kTasks, the oldest that no longer runs giving way to a new one.
  static constexpr size_t kTasks = 50;
  std::vector<Task> tasks;
  // Adds the task or updates the one with its id (taken under stateMu).
  void task(base::Time at, Task t);
  std::mutex outputsMu;  // guards outputs; never taken with stateMu held
  Outputs outputs;       // the output read last of each task that was running then
};

// Whether two readings name the same file, unchanged: identity, mode, size and modification time.
bool SameFile(const LiveRun::FileInfo& a, const LiveRun::FileInfo& b);

// A run's standard output as its adapter reads it: taken from the launcher in the reader's own
// task as it asks, a batch at a time from a launcher that offers batches
// (launcher::BatchChannel), else a line at a time (launcher::Channel), with no task between. A
// line over launcher::kMaxLine is refused, logged with the runtime's id, and the lines around it
// go on. The lines end with the launcher's, or with `ctx`. Throws "the launcher has no structured
// channel" for a launcher that offers neither.
harness::Receiver<std::string> RunLines(launcher::Launcher* from, const base::Context& ctx,
                                        const std::string& runtime_id,
                                        const base::log::Logger& log);

// The adapter's line channel: waits for the launcher to start the run, then reads the run's lines
// by RunLines and passes lines straight to the launcher's channel. It holds no queue and does
// not look at the input fence.
class LineChannel : public harness::LineChannel {
 public:
  // Reads the launcher, its limit and the log through the service's core.
  LineChannel(Core& core, std::string runtime_id, std::shared_ptr<Gate> started)
      : core_(&core), runtime_id_(std::move(runtime_id)), started_(std::move(started)) {}

  harness::Receiver<std::string> Lines(const base::Context& ctx) override;
  void Send(const base::Context& ctx, std::string_view line) override;

 private:
  Core* const core_;
  const std::string runtime_id_;
  const std::shared_ptr<Gate> started_;
};

// The per-runtime gate of input: closing while the runtime is being settled, stopped for good
// once it was marked stopped. Its lock is held while an admitted action runs, so a stop waits
// for input being given and input waits for a stop under way.
struct InputFence {
  std::mutex mu;  // guards stopped and closing; held while an admitted action runs
  bool stopped = false;
  bool closing = false;
};

// The count of running observation pumps, launcher-event watchers and tuning jobs.
class Watchers {
 public:
  void add();
  void done();
  // Closed once no task runs: the current signal, or one already closed.
  std::shared_ptr<base::Signal> idle();

 private:
  std::mutex mu_;  // guards n_ and none_
  int64_t n_ = 0;
  std::shared_ptr<base::Signal> none_;
};

}  // namespace quav::session::service
