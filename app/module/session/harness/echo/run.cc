/*
 * Starts and stops an echo run and carries its observations to the consumer. Adapter::Open builds
 * a Structured and starts it, which queues the opening observations before the reading task
 * begins. Observations pass through QueueLocked, which stamps them under mu_ and adds them to the
 * Outbox, where Recv and RecvSome wait. Close drops what is still queued, while Finish lets the
 * consumer drain it first.
 */
#include "app/module/session/harness/echo/run.h"

#include <algorithm>
#include <utility>

#include "app/module/session/harness/echo/echo.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/wait.h"

namespace quav::session::harness::echo {

Observation Obs(ObservationKind kind, std::string turn) {
  Observation o;
  o.Kind = kind;
  o.TurnID = std::move(turn);
  return o;
}

Observation Message(std::string turn, std::string id, std::string text, bool final) {
  Observation o = Obs(KindMessage, std::move(turn));
  o.MessageID = std::move(id);
  o.Text = std::move(text);
  o.Final = final;
  return o;
}

harness::Features Adapter::Features() {
  harness::Features f;
  f.Messages = true;
  f.HeldRequests = true;
  f.Resume = true;
  f.Fork = true;
  f.Model = true;
  f.Modes = {"ask", "bypass"};
  f.Interrupt = true;
  f.Compact = true;
  f.CompactInstructions = true;
  f.LiveSettings = true;
  f.LiveMode = false;
  f.Goals = true;
  f.Commands = true;
  f.ModeKept = false;
  f.MemoryTaken = true;
  return f;
}

std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec& spec) {
  if (!spec.Channel) throw base::Error("echo runs on the structured channel only");
  auto run = std::make_shared<Structured>(spec, Clock != nullptr ? *Clock : base::RealTime());
  run->Start();
  return run;
}

void Outbox::Add(Observation o) {
  std::lock_guard lock(mu_);
  // finished_ is not tested: an observation added after Finish is still delivered if the consumer
  // has not yet reached the end.
  if (ended_ || shut_) return;
  queue_.push_back(std::move(o));
  wake_.notify_all();
}

void Outbox::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  wake_.notify_all();
}

void Outbox::Shut() {
  std::lock_guard lock(mu_);
  shut_ = true;
  queue_.clear();
  wake_.notify_all();
}

// Gives true only when there is something to take. Shut, or Finish with an empty queue, sets
// ended_ for good; a wait that returns with the outbox open and empty gives false without ending
// it.
bool Outbox::Await(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  base::Wait(wake_, lock, ctx, [&] { return ended_ || shut_ || finished_ || !queue_.empty(); });
  if (shut_ || (finished_ && queue_.empty())) {
    ended_ = true;
    queue_.clear();
  }
  return !ended_ && !queue_.empty();
}

std::optional<Observation> Outbox::Recv(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!Await(lock, ctx)) return std::nullopt;
  std::optional<Observation> o(std::move(queue_.front()));
  queue_.pop_front();
  return o;
}

// Waits for the first observation, then takes what is there without waiting for more: with 3
// queued and most at 2, it appends 2 to out and leaves 1. A most of 0 returns at once.
size_t Outbox::RecvSome(std::deque<Observation>& out, size_t most, const base::Context& ctx) {
  if (most == 0) return 0;
  std::unique_lock lock(mu_);
  if (!Await(lock, ctx)) return 0;
  const size_t n = std::min(most, queue_.size());
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return n;
}

Structured::Structured(const RunSpec& spec, base::TimeSource& clock)
    : spec_(spec), clock_(clock), out_(std::make_shared<Outbox>()) {}

Structured::~Structured() {
  // Closing first lets running tasks see the end of the run before the join waits for them.
  Close();
  // Tasks may start tasks until they see the run closed; they are joined too.
  tasks_.Close();
}

void Structured::Start() {
  {
    std::lock_guard lock(mu_);
    // Set before Begin, because its forked or resumed message is stamped with model_.
    model_ = spec_.Model.empty() ? "echo-1" : spec_.Model;
    effort_ = spec_.Effort.empty() ? "medium" : spec_.Effort;
  }
  Begin();
  Handshake();
  // Reading starts last, so the conversation, ready, settings and commands observations come
  // before anything read from the channel.
  Spawn([this] { Read(); });
}

void Structured::Begin() {
  std::vector<Observation> os;
  Observation conv = Obs(KindConversation);
  // A fork gets a new conversation even when Resume is set. RuntimeID "r7" gives "echo-r7"; a
  // plain resume keeps the name it was given.
  conv.Conversation = spec_.Fork || spec_.Resume.empty() ? "echo-" + spec_.RuntimeID : spec_.Resume;
  os.push_back(conv);
  if (spec_.Fork) {
    os.push_back(Message(
        "", "forked", "branching " + spec_.Fork->Conversation + " through " + spec_.Fork->Through));
  } else if (!spec_.Resume.empty()) {
    os.push_back(Message("", "resumed", "continuing " + spec_.Resume));
  }
  os.push_back(Obs(KindReady));
  {
    std::lock_guard lock(mu_);
    conv_ = conv.Conversation;
  }
  Emit(std::move(os));
}

Observation Structured::SettingsLocked() const {
  Observation o = Obs(KindSettings);
  o.Model = model_;
  o.Effort = effort_;
  // Modes other than "bypass", the empty one included, are reported as "default".
  o.Mode = spec_.Mode == "bypass" ? "bypassPermissions" : "default";
  o.Version = "0";
  return o;
}

namespace {

harness::Command Offered(std::string name, std::string description, std::string hint = {},
                         std::vector<std::string> aliases = {}) {
  harness::Command c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.ArgumentHint = std::move(hint);
  c.Aliases = std::move(aliases);
  return c;
}

}  // namespace

void Structured::Handshake() {
  Observation commands = Obs(KindCommands);
  commands.Commands = {
      Offered("context", "Show how full the context is"),
      Offered("usage", "Show the session's cost and usage", "", {"cost", "stats"}),
      Offered("recap", "Sum up the conversation so far"),
      Offered("init", "Write the project's instructions file"),
      Offered("review", "Review a change", "[target]", {"code-review"}),
      Offered("mcp", "Manage MCP servers", "[reconnect|enable|disable]"),
  };
  {
    // One hold of the lock keeps the two observations next to each other in the sequence.
    std::lock_guard lock(mu_);
    QueueLocked(SettingsLocked());
    QueueLocked(std::move(commands));
  }
}

// The caller holds mu_, which keeps Seq in step with the queue's order. A message that names no
// model gets the one current at this moment.
void Structured::QueueLocked(Observation o) {
  o.Seq = ++seq_;
  o.At = clock_.Now();
  if (o.Kind == KindMessage && o.Model.empty()) o.Model = model_;
  out_->Add(std::move(o));
}

void Structured::QueueLocked(std::vector<Observation> os) {
  for (Observation& o : os) QueueLocked(std::move(o));
}

// Takes mu_ itself, so it is for callers that do not hold it.
void Structured::Emit(std::vector<Observation> os) {
  std::lock_guard lock(mu_);
  QueueLocked(std::move(os));
}

void Structured::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Called after mu_ is released, since request_stop runs registered stop callbacks on the calling
  // thread.
  done_.request_stop();  // once: a second request does nothing
  // Dropped when the run is closed before the consumer takes it.
  out_->Shut();
}

// Waits in a task so that the caller is not blocked. The outbox is finished only after reading is
// over, so what the reader queued is still delivered.
void Structured::Finish() {
  Spawn([this] {
    reading_.Wait();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    out_->Finish();
  });
}

void Structured::Spawn(std::function<void()> fn) {
  // Once the run is being destroyed no task starts.
  tasks_.Start([fn = std::move(fn)](std::stop_token) {
    // An exception ends only its own task and is logged; the run itself is not closed by it.
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Default().Error("echo run task failed", {base::log::Err("err", e)});
    }
  });
}

}  // namespace quav::session::harness::echo
