/*
 * Carries a turn from the call that opens it to the observations that end it. Submit and Compact
 * build a line for Act, which opens the turn under mu_ and sends the line with the mutex released.
 * Read takes lines from the channel, and Back hands each, under mu_, to the open turn or to the
 * control call waiting for it. Timed steps check the turn's id again after their sleep, so they do
 * nothing once that turn is over. Methods ending in Locked expect the caller to hold mu_; Send,
 * Act and Control must be called without it.
 */
#include <algorithm>
#include <utility>

#include "app/module/session/harness/blocks.h"
#include "app/module/session/harness/echo/run.h"

namespace quav::session::harness::echo {
namespace {

constexpr int64_t kWindow = 200000;
constexpr base::Duration kStep = 300 * base::kMillisecond;

// Marked noreturn because Control ends with this call and has no return after it.
[[noreturn]] void ThrowContextError(const base::Context& ctx) { throw base::ContextError(ctx); }

// "t12" gives "12", which TurnLocked uses to build ids such as "m12"; an id without the "t" is
// kept whole.
std::string TurnNumber(const std::string& turn_id) {
  return turn_id.starts_with('t') ? turn_id.substr(1) : turn_id;
}

}  // namespace

// Callers release mu_ first, so a send that waits does not hold up the read loop or the timed
// steps, which need the mutex.
void Structured::Send(const base::Context& ctx, const Line& line) {
  spec_.Channel->Send(ctx, EncodeLine(line));
}

void Structured::Read() {
  Receiver<std::string> lines;
  try {
    lines = spec_.Channel->Lines(Life());
  } catch (const std::exception& e) {
    // No turn need be open when the channel gives no lines, so this failure names none. reading_
    // is raised on this way out too, as it is after the loop.
    Emit({Build(KindTurnFailed, [&](Observation& o) {
      o.Error = std::string("echo: no channel: ") + e.what();
      o.End = EndOther;
    })});
    reading_.Notify();
    return;
  }
  while (std::optional<std::string> text = lines.Recv(Life())) {
    std::optional<Line> line = DecodeLine(*text);
    // A line that cannot be decoded, or has no kind, is skipped without ending the loop.
    if (!line || line->Kind.empty()) continue;
    Back(*line);
  }
  reading_.Notify();
}

void Structured::Back(const Line& line) {
  std::lock_guard lock(mu_);
  // Control lines are handled even when the run is closed or no turn is open, since a caller may
  // be waiting for the result. Other lines must name the open turn: one for "t3" that arrives
  // while "t4" is open is dropped.
  if (line.Kind == "tune" || line.Kind == "interrupt" || line.Kind == "goal_change") {
    ControlledLocked(line);
  } else if (!closed_ && !line.Turn.empty() && line.Turn == turn_) {
    TurnLocked(line);
  }
  // Runs for dropped lines too; AfterFor makes the same call after a timed step.
  PursueLocked();
}

void Structured::TurnLocked(const Line& line) {
  const std::string n = TurnNumber(line.Turn);
  if (line.Kind == "goal") {
    PursuingLocked(n);
  } else if (line.Kind == "host") {
    // Added before EndLocked, which works out the turn's usage from size_.
    size_ += static_cast<int64_t>(line.Text.size());
    EndLocked({Message(turn_, "m" + n, "noted from the host (" + line.Host + "): " + line.Text)});
  } else if (line.Kind == "answer") {
    AnsweredLocked(n, line);
  } else if (line.Kind == "person") {
    // Queued ahead of PersonLocked so the reader sees the injection before what the person's text
    // brings about.
    if (!line.Memory.empty()) {
      QueueLocked(Build(KindInjection, [&](Observation& o) {
        o.TurnID = turn_;
        o.InjectionID = line.Injection;
        o.Refs = line.Refs;
        o.Hook = "submit";
      }));
    }
    PersonLocked(n, line);
  } else if (line.Kind == "command") {
    CommandLocked(n, line);
  } else if (line.Kind == "compact") {
    CompactingLocked(line);
  }
}

void Structured::Submit(const base::Context& ctx, const Input& in) {
  // Both checks come before Act, so refused input opens no turn and uses up no turn number.
  if (in.Kind != InputMessage && in.Kind != InputCommand && in.Kind != InputHost) {
    throw base::Error(ErrCannot);
  }
  if (in.Kind != InputMessage && (in.Memory || in.DeviceMemory || in.From)) {
    throw base::Error(ErrCannot);
  }
  Line line;
  line.Text = in.Text;
  if (in.Kind == InputHost) {
    line.Kind = "host";
    line.Host = in.Host;
    Act(ctx, TurnKind::kOrdinary, SourceHost, std::move(line));
    return;
  }
  if (in.Kind == InputCommand) {
    line.Kind = "command";
    Act(ctx, TurnKind::kOrdinary, SourcePerson, std::move(line));
    return;
  }
  line.Kind = "person";
  // Refs and Injection are set only along with Memory, whose being non-empty is what makes
  // TurnLocked report the injection.
  if (in.Memory) {
    line.Memory = MemoryBlock(*in.Memory);
    line.Refs = in.Memory->Refs;
    line.Injection = in.Memory->InjectionID;
  }
  if (in.DeviceMemory) line.DeviceMemory = MemoryBlock(*in.DeviceMemory);
  if (in.From) {
    const harness::From& f = *in.From;
    line.From = FromBlock(f.SessionID, f.Agent, f.Title, f.OpID, f.ReplyWanted, f.OnBehalfOf,
                          f.Attached ? &*f.Attached : nullptr);
    line.FromAgent = f.Agent;
  }
  if (in.Quote) {
    line.Quote = QuoteBlock(in.Quote->ID, in.Quote->Author, in.Quote->Excerpt, in.Quote->At);
    line.QuoteOf = in.Quote->ID;
  }
  if (in.SessionRefs) {
    line.SessionRefsBlock = SessionRefsBlock(in.SessionRefs->Items);
    for (const SessionRef& r : in.SessionRefs->Items) line.SessionRefs.push_back(r.ID);
  }
  if (in.People) {
    line.PeopleBlock = PeopleBlock(in.People->Items);
    for (const Person& p : in.People->Items) line.People.push_back(p.Username);
  }
  Act(ctx, TurnKind::kOrdinary, SourcePerson, std::move(line));
}

void Structured::Compact(const base::Context& ctx, const std::string& instructions) {
  Line line;
  line.Kind = "compact";
  line.Text = instructions;
  Act(ctx, TurnKind::kCompaction, SourceHost, std::move(line));
}

// The turn is opened before the line is sent because the line may come back before Send returns,
// and Back drops lines whose turn is not open. Queuing KindTurnOpened under the same lock puts it
// ahead of the turn's other observations.
void Structured::Act(const base::Context& ctx, TurnKind kind, TurnSource source, Line line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !turn_.empty()) throw base::Error(ErrNotAtPrompt);
    line.Turn = OpenLocked(kind);
    QueueLocked(Build(KindTurnOpened, [&](Observation& o) {
      o.TurnID = line.Turn;
      o.Source = source;
    }));
  }
  try {
    Send(ctx, line);
  } catch (const std::exception& e) {
    Unsent(line.Turn, e.what());
    throw;
  }
}

// The counter only goes up, even when the send then fails, so an id such as "t1" belongs to one
// turn for the life of the run. AfterFor relies on this.
std::string Structured::OpenLocked(TurnKind kind) {
  turn_ = "t" + std::to_string(++turns_);
  kind_ = kind;
  return turn_;
}

void Structured::Unsent(const std::string& turn_id, const std::string& error) {
  {
    std::lock_guard lock(mu_);
    // The turn may already have ended, or another may be open; its end must not be reported twice,
    // nor the newer turn cleared.
    if (turn_ != turn_id) return;
    turn_.clear();
    ClearLocked();
    QueueLocked(Build(KindTurnFailed, [&](Observation& o) {
      o.TurnID = turn_id;
      o.Error = error;
      o.End = EndOther;
    }));
  }
}

void Structured::Respond(const base::Context& ctx, const std::string& request_id,
                         const harness::Answer& answer) {
  Line line;
  line.Kind = "answer";
  {
    std::lock_guard lock(mu_);
    if (closed_ || request_id.empty() || request_id != request_) {
      throw base::Error(ErrNoOpenRequest);
    }
    line.Turn = turn_;
    line.Text = held_;
    // Cleared before the send, so a second answer to the same request gets ErrNoOpenRequest while
    // the first is on its way.
    request_.clear();
  }
  line.Request = request_id;
  // A choice wins over free text; the text is used only when no choice was made.
  line.Answer = answer.Choice.empty() ? answer.Text : answer.Choice;
  try {
    Send(ctx, line);
  } catch (...) {
    std::lock_guard lock(mu_);
    // Still the same wait: the request can be answered once more.
    if (turn_ == line.Turn && request_.empty()) request_ = request_id;
    throw;
  }
}

std::optional<harness::Goal> Structured::Control(const base::Context& ctx, Line line) {
  auto box = std::make_shared<Mailbox>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw base::Error(ErrNotAtPrompt);
    line.Control = "c" + std::to_string(++controls_);
    // Registered before the send, so a result that comes back at once finds its mailbox.
    waiting_[line.Control] = box;
  }
  try {
    Send(ctx, line);
  } catch (...) {
    std::lock_guard lock(mu_);
    waiting_.erase(line.Control);
    throw;
  }
  // The first of: the result, the caller's context, the run's close.
  std::stop_source either;
  std::stop_callback on_caller(ctx.stop(), [&] { either.request_stop(); });
  std::stop_callback on_done(done_.get_token(), [&] { either.request_stop(); });
  std::optional<Result> result = box->Recv(ctx.WithStop(either.get_token()));
  if (result) {
    if (result->err) std::rethrow_exception(result->err);
    return result->goal;
  }
  {
    std::lock_guard lock(mu_);
    // The caller has given up, so its mailbox goes. A line that still comes back is applied by
    // ControlledLocked, but its result is delivered to no one.
    waiting_.erase(line.Control);
  }
  // Checked first: when the run is closed and the caller's context has ended too, the caller gets
  // ErrNotAtPrompt.
  if (done_.stop_requested()) throw base::Error(ErrNotAtPrompt);
  ThrowContextError(ctx);
}

void Structured::ControlledLocked(const Line& line) {
  Result result;
  if (line.Kind == "interrupt") {
    // An interrupt for a turn that is already over changes nothing, yet its caller still gets a
    // result below.
    if (!closed_ && !line.Turn.empty() && line.Turn == turn_) QueueLocked(StopLocked());
  } else if (line.Kind == "goal_change") {
    if (!line.Goal) {
      result.err = std::make_exception_ptr(base::Error(ErrCannot));
    } else {
      try {
        result.goal = ChangeGoalLocked(line.Goal->Action, line.Goal->Objective, line.Goal->Budget,
                                       line.Goal->Automatic);
      } catch (...) {
        // Carried to the waiting caller, where Control rethrows it, instead of escaping into the
        // read loop.
        result.err = std::current_exception();
      }
    }
  } else if (line.Model == "bad") {
    result.err = std::make_exception_ptr(
        Refusal("set_model", "catalog_unknown", "Model '" + line.Model + "' not found"));
  } else {
    // An empty field means no change, so the model or the effort can be set alone.
    if (!line.Model.empty()) model_ = line.Model;
    if (!line.Effort.empty()) effort_ = line.Effort;
    QueueLocked(SettingsLocked());
  }
  auto it = waiting_.find(line.Control);
  if (it != waiting_.end()) {
    std::shared_ptr<Mailbox> box = std::move(it->second);
    waiting_.erase(it);
    box->Send(std::move(result));  // room for one: never waits
  }
}

void Structured::Tune(const base::Context& ctx, const harness::Settings& settings) {
  {
    // The lock covers only this check, as Control locks mu_ itself and the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (closed_ || !turn_.empty()) throw base::Error(ErrNotAtPrompt);
  }
  Line line;
  line.Kind = "tune";
  line.Model = settings.Model;
  line.Effort = settings.Effort;
  Control(ctx, std::move(line));
}

void Structured::Interrupt(const base::Context& ctx) {
  std::string turn;
  {
    std::unique_lock lock(mu_);
    if (closed_) throw base::Error(ErrNoTurn);
    // With no turn open, an interrupt stops the background tool instead. It is settled here under
    // the lock, with no line sent and nothing to wait for.
    if (turn_.empty() && bg_) {
      harness::Tool stopped = *bg_;
      stopped.Status = "stopped";
      QueueLocked(Build(KindTool, [&](Observation& o) {
        o.TurnID = bg_turn_;
        o.Tool = stopped;
      }));
      QueueLocked(Build(KindBackground, [&](Observation& o) { o.Background = 0; }));
      bg_.reset();
      return;
    }
    if (turn_.empty()) throw base::Error(ErrNoTurn);
    if (stopping_ == turn_) return;  // one interrupt line per turn
    stopping_ = turn_;
    turn = turn_;
  }
  Line line;
  line.Kind = "interrupt";
  line.Turn = turn;
  try {
    Control(ctx, std::move(line));
  } catch (...) {
    std::lock_guard lock(mu_);
    // Lets the turn be interrupted again after a failure, but leaves the mark alone if it is by
    // now another turn's.
    if (stopping_ == turn) stopping_.clear();
    throw;
  }
}

// Ends the open turn as completed. The reader gets the closing observations first, then the end
// with its usage, the context size, and readiness last.
void Structured::EndLocked(std::vector<Observation> last) {
  const std::string id = turn_;
  turn_.clear();
  ClearLocked();
  int64_t output = 0;
  // Output is the bytes of message text in last, so it is counted before last is moved away.
  for (const Observation& o : last) {
    if (o.Kind == KindMessage) output += static_cast<int64_t>(o.Text.size());
  }
  QueueLocked(std::move(last));
  harness::Usage usage;
  // With size_ 120 and cached_ 100, Input is 20 and CacheRead 100. If size_ has shrunk to 40,
  // Input is held at 0 and CacheRead is 40.
  usage.Input = std::max<int64_t>(size_ - cached_, 0);
  usage.CacheRead = std::min(size_, cached_);
  usage.Output = output;
  cached_ = size_;
  QueueLocked(Build(KindTurnEnded, [&](Observation& o) {
    o.TurnID = id;
    o.NativeTurn = Native(id);
    o.End = EndCompleted;
    o.Usage = usage;
  }));
  QueueLocked(Build(KindContext, [&](Observation& o) {
    o.Tokens = size_;
    o.Window = kWindow;
  }));
  QueueLocked(Obs(KindReady));
}

// Leaves cached_ as it was, so what this turn added to size_ counts as input in the next completed
// turn.
void Structured::FailLocked(EndReason reason, const std::string& text) {
  const std::string id = turn_;
  turn_.clear();
  ClearLocked();
  QueueLocked(Build(KindTurnFailed, [&](Observation& o) {
    o.TurnID = id;
    o.Error = text;
    o.End = reason;
  }));
  QueueLocked(Obs(KindReady));
}

// Builds the list and leaves queuing to the caller. Whatever is open in the turn (slow message,
// request, subagent, compaction) is closed before the turn's own failure.
std::vector<Observation> Structured::StopLocked() {
  const std::string id = turn_;
  std::vector<Observation> os;
  if (!slow_.empty()) {
    os.push_back(Message(id, slow_, "echo:"));  // the message ends as it stood
  }
  if (!request_.empty()) {
    os.push_back(Build(KindRequestClosed, [&](Observation& o) {
      o.TurnID = id;
      o.RequestID = request_;
      o.Resolution = ResolutionCancelled;
      o.ClosedReason = "interrupted";
    }));
  }
  if (sub_) {
    harness::Subagent stopped = *sub_;
    stopped.Status = "stopped";
    os.push_back(Build(KindSubagent, [&](Observation& o) {
      o.TurnID = id;
      o.Subagent = stopped;
    }));
  }
  // Both are read before ClearLocked, which resets kind_ to ordinary.
  const bool compaction = kind_ == TurnKind::kCompaction;
  const bool goal_turn = kind_ == TurnKind::kGoal;
  if (compaction) {
    os.push_back(Build(KindCompaction, [&](Observation& o) {
      o.TurnID = id;
      o.Tokens = size_;
      o.Compaction = CompactionCancelled;
      o.TokensBefore = size_;
    }));
  }
  turn_.clear();
  ClearLocked();
  os.push_back(Build(KindTurnFailed, [&](Observation& o) {
    o.TurnID = id;
    o.Error = "interrupted";
    o.End = EndStopped;
  }));
  // A goal turn pauses its goal whatever its status; another turn pauses only an active one. The
  // goal is changed in place, so comparisons by identity still see the same goal.
  if (goal_ && (goal_turn || goal_->Status == "active")) {
    goal_->Status = "paused";
    goal_->UpdatedAt = clock_.Now();
    os.push_back(Build(KindGoal, [&](Observation& o) { o.Goal = *goal_; }));
  }
  os.push_back(Obs(KindReady));
  return os;
}

// Resets what belongs to a single turn. turn_ is left to the caller, which needs its id first;
// goal_ and bg_ stay because they can outlast the turn.
void Structured::ClearLocked() {
  request_.clear();
  held_.clear();
  sub_.reset();
  stopping_.clear();
  kind_ = TurnKind::kOrdinary;
  slow_.clear();
}

std::string Structured::Native(const std::string& turn_id) const {
  return conv_ + "/" + spec_.RuntimeID + "/" + turn_id;
}

void Structured::AfterFor(const std::string& turn_id, base::Duration d,
                          std::function<void()> action) {
  Spawn([this, turn_id, d, action = std::move(action)] {
    // The sleep is made without mu_, so the turn may end meanwhile; hence the test of turn_ once
    // the lock is held.
    if (!clock_.SleepFor(Life(), d)) return;
    std::lock_guard lock(mu_);
    if (closed_ || turn_ != turn_id) return;
    // Runs with mu_ held: an action may call the Locked methods but must not lock mu_ itself.
    action();
    PursueLocked();
  });
}

void Structured::Later(const std::string& turn_id, std::function<void()> action) {
  AfterFor(turn_id, kStep, std::move(action));
}

// Unlike AfterFor, tied to no turn: the action still runs, with mu_ held, after the turn that
// asked for it has ended, and only the run's close prevents it.
void Structured::UntilClosed(base::Duration d, std::function<void()> action) {
  Spawn([this, d, action = std::move(action)] {
    if (!clock_.SleepFor(Life(), d)) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    action();
  });
}

}  // namespace quav::session::harness::echo
