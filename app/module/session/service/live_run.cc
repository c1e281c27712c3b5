// Live runs: opening a harness run, filing it, pumping its observations, finishing and releasing
// it; the line channel; the input fences; the per-session change signals.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/module/session/harness/line_feed.h"
#include "app/module/session/harness/routines.h"
#include "app/module/session/launcher/feed.h"
#include "app/module/session/service/commands.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/run_engine.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/starting.h"
#include "base/quote.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {

namespace {

constexpr size_t kBatch = 64;
// Observations one batch reads at most, collapsed updates included.
constexpr size_t kMostRead = 16384;
constexpr base::Duration kFinishWait = 2 * base::kSecond;
// A batch that has caught up with a burst of observations pauses this long (real time) and looks
// again before it is applied, up to kGather from its first read: a run that emits faster than a
// commit takes then costs a commit a burst, not one each time the reader catches up. The pause
// does not wait on the run's stream, so its emits wake nobody meanwhile. A lone observation is
// applied at once, but for text going on (kTextGather).
constexpr std::chrono::microseconds kPause{20};
constexpr std::chrono::milliseconds kGather{2};
// A batch of nothing but text going on in one message waits until this long from its first read
// and takes what came meanwhile, as a reply streamed a delta every few milliseconds would
// otherwise cost a commit and a wake-up a delta; the text shows that much later at most, less
// than a screen's frame. Only more of that text waits: anything else ends the wait.
constexpr std::chrono::milliseconds kTextGather{16};
// A batch of text going on in a message whose text is held ahead of the store (LiveTexts) gathers
// up to this long instead, but never past the time the held
// text is due: its commit stores none of the text, only moves the message's revision, so a longer
// gather costs nothing a crash would lose and saves most of the commits of a long streamed reply;
// the text shows that much later at most.
constexpr std::chrono::milliseconds kHeldTextGather{50};

// Whether the observation only adds to a message's text, which may wait for what comes next.
bool TextGoingOn(const harness::Observation& o) {
  return o.Kind == harness::KindMessage && o.Append && !o.Final;
}

// Keeps the cause whole (its type and chain) under the sentinel.
base::Error Joined(const base::Sentinel& kind, std::exception_ptr cause) {
  return base::Error(kind, std::string(kind.text) + "\n" + base::TextOf(cause), cause);
}

std::string JoinModes(const std::vector<std::string>& modes) {
  std::string out;
  for (const std::string& m : modes) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// ---- the line channel ----

namespace {

static_assert(launcher::kMaxLine == size_t{16} << 20, "the refusal below names the bound");
void LogRefused(const base::log::Logger& log, const std::string& runtime_id, size_t lines) {
  log.Warn("a harness wrote a line of output over 16 MiB: it was refused",
           {{"runtime", runtime_id}, {"lines", lines}});
}

// The lines of the launcher's batches, one by one as the reader asks.
class BatchedLines final : public harness::Source<std::string> {
 public:
  BatchedLines(launcher::LineBatchQueue q, std::string runtime_id, base::log::Logger log)
      : q_(std::move(q)), runtime_id_(std::move(runtime_id)), log_(std::move(log)) {}

  std::optional<std::string> Recv(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    while (next_ == batch_.size()) {
      batch_ = {};  // its bytes go back to the launcher before the wait
      next_ = 0;
      std::optional<launcher::LineBatch> b = q_->Pop(ctx);
      if (!b) return std::nullopt;
      batch_ = std::move(*b);
      if (batch_.refused() > 0) LogRefused(log_, runtime_id_, batch_.refused());
    }
    return std::string(batch_[next_++]);
  }

 private:
  const launcher::LineBatchQueue q_;
  const std::string runtime_id_;
  const base::log::Logger log_;
  std::mutex mu_;  // guards batch_ and next_; held by one reader at a time, across its wait
  launcher::LineBatch batch_;
  size_t next_ = 0;  // the next line of batch_ to hand out
};

// The launcher's lines, one an item, with those over the bound left out.
class QueuedLines final : public harness::Source<std::string> {
 public:
  QueuedLines(launcher::LineQueue q, std::string runtime_id, base::log::Logger log)
      : q_(std::move(q)), runtime_id_(std::move(runtime_id)), log_(std::move(log)) {}

  std::optional<std::string> Recv(const base::Context& ctx) override {
    for (;;) {
      std::optional<std::string> line = q_->Pop(ctx);
      if (!line || line->size() <= launcher::kMaxLine) return line;
      LogRefused(log_, runtime_id_, 1);
    }
  }

 private:
  const launcher::LineQueue q_;
  const std::string runtime_id_;
  const base::log::Logger log_;
};

}  // namespace

harness::Receiver<std::string> RunLines(launcher::Launcher* from, const base::Context& ctx,
                                        const std::string& runtime_id,
                                        const base::log::Logger& log) {
  if (auto* b = dynamic_cast<launcher::BatchChannel*>(from)) {
    return harness::Receiver<std::string>(
        std::make_shared<BatchedLines>(b->LineBatches(ctx, runtime_id), runtime_id, log));
  }
  if (auto* ch = dynamic_cast<launcher::Channel*>(from)) {
    return harness::Receiver<std::string>(
        std::make_shared<QueuedLines>(ch->Lines(ctx, runtime_id), runtime_id, log));
  }
  throw base::Error("the launcher has no structured channel");
}

harness::Receiver<std::string> LineChannel::Lines(const base::Context& ctx) {
  launcher::Launcher* from = core_->options().Launcher;
  if (dynamic_cast<launcher::BatchChannel*>(from) == nullptr &&
      dynamic_cast<launcher::Channel*>(from) == nullptr) {
    throw base::Error("the launcher has no structured channel");
  }
  started_->Wait(ctx);
  return RunLines(from, ctx, runtime_id_, core_->log());
}

void LineChannel::Send(const base::Context& ctx, std::string_view line) {
  auto* ch = dynamic_cast<launcher::Channel*>(core_->options().Launcher);
  if (ch == nullptr) {
    throw Joined(harness::ErrAnswerNotDelivered,
                 std::make_exception_ptr(base::Error("the launcher has no structured channel")));
  }
  base::Context c = ctx.WithTimeout(core_->options().LauncherTimeout);
  try {
    started_->Wait(c);
  } catch (...) {
    throw Joined(harness::ErrAnswerNotDelivered, std::current_exception());
  }
  try {
    ch->Send(c, runtime_id_, line);
  } catch (const std::exception& e) {
    if (base::Is(e, launcher::ErrFrameNotDelivered)) {
      throw Joined(harness::ErrAnswerNotDelivered, std::current_exception());
    }
    throw Joined(harness::ErrAnswerUncertain, std::current_exception());
  }
}

namespace {

// The adapter's line channel over a launcher that feeds a run's lines (launcher::FeedChannel):
// the lines are also offered fed where the launcher read them, the refused ones logged as
// RunLines does.
class FedLineChannel final : public LineChannel, public harness::LineFeed {
 public:
  FedLineChannel(Core& core, launcher::FeedChannel* feeds, base::log::Logger log,
                 std::string runtime_id, std::shared_ptr<Gate> started)
      : LineChannel(core, runtime_id, started),
        feeds_(feeds),
        log_(std::move(log)),
        runtime_id_(std::move(runtime_id)),
        started_(std::move(started)) {}

  bool Feed(const base::Context& ctx, const Take& take, const Opened& opened) override {
    started_->Wait(ctx);
    if (opened) opened();
    // The batches are fed one at a time: the views of one go in the room of the one before.
    std::vector<std::string_view> views;
    feeds_->FeedLines(ctx, runtime_id_, [&](launcher::LineBatch& batch) {
      if (batch.refused() > 0) LogRefused(log_, runtime_id_, batch.refused());
      views.clear();
      for (size_t i = 0; i < batch.size(); ++i) views.push_back(batch[i]);
      return !views.empty() && take(views);
    });
    return true;
  }

 private:
  launcher::FeedChannel* const feeds_;
  const base::log::Logger log_;
  const std::string runtime_id_;
  const std::shared_ptr<Gate> started_;
};

}  // namespace

// ---- opening ----

std::shared_ptr<harness::LineChannel> RunEngine::lineChannel(const std::string& runtime_id,
                                                             std::shared_ptr<Gate> started) {
  if (auto* feeds = dynamic_cast<launcher::FeedChannel*>(opt_.Launcher)) {
    return std::make_shared<FedLineChannel>(core_, feeds, log_, runtime_id, std::move(started));
  }
  return std::make_shared<LineChannel>(core_, runtime_id, std::move(started));
}

std::shared_ptr<LiveRun> RunEngine::runOf(const std::string& runtime_id) {
  std::lock_guard lock(runsMu_);
  auto it = runs_.find(runtime_id);
  return it == runs_.end() ? nullptr : it->second;
}

std::string RunEngine::runMode(const std::shared_ptr<harness::Adapter>& adapter,
                               const std::vector<std::string>& args, bool args_failed,
                               const std::optional<harness::Assist>& assist,
                               const model::Session& s) {
  const bool secretary = s.Purpose == "secretary";
  if (secretary && assist && !assist->Unavailable.empty()) {
    throw fail::SessionSecretaryDoesNotStartNow(assist->Unavailable);
  }
  if (!adapter) return "";
  const harness::Features f = adapter->Features();
  if (f.Modes.empty()) return "";
  std::string mode;
  if (secretary) {
    mode = assist ? assist->Mode : "";
    if (!mode.empty() && !f.TakesMode(mode)) {
      throw fail::SessionHarnessLacksSecretaryMode(s.Harness, mode, JoinModes(f.Modes));
    }
  } else if (opt_.Agents != nullptr) {
    if (s.AgentName.empty()) throw fail::SessionRunsNoAgent();
    std::string agent_mode;
    try {
      agent_mode = opt_.Agents->Mode(s.AgentName);
    } catch (const std::exception& e) {
      throw fail::SessionCouldNotReadAgentMode(e);
    }
    if (agent_mode.empty()) {
      // Not on this device: perhaps renamed, and this session not yet carried over.
      std::string next;
      try {
        next = agents_.agentRenameTarget(s.AgentName);
      } catch (const std::exception& e) {
        throw fail::SessionCouldNotReadPendingAgent(e);
      }
      if (!next.empty()) throw fail::SessionAgentWasRenamedSessionReferences(s.AgentName, next);
      throw fail::SessionAgentGoneFromDevice(s.AgentName, s.Harness, s.Workdir);
    }
    mode = s.ModeChoice.empty() ? agent_mode : s.ModeChoice;
    if (!f.TakesMode(mode)) {
      throw fail::SessionHarnessLacksAgentMode(s.Harness, mode, s.AgentName, JoinModes(f.Modes));
    }
  }
  const std::string named = mode.empty() ? "ask" : mode;
  if (args_failed) {
    throw fail::SessionCouldNotReadCommandHarness(s.Harness, named,
                                                  "the harness table cannot be read");
  }
  std::string flag = harness::PermissionFlag(args);
  if (!flag.empty()) throw fail::SessionCommandHarnessSetsPermissionsItself(s.Harness, flag, named);
  return mode;
}

std::optional<harness::Profile> RunEngine::runProfile(const std::string& harness,
                                                      const std::optional<harness::Assist>& assist,
                                                      const model::Session& s) {
  if (s.Purpose == "secretary") {
    if (!assist || assist->Profile.empty()) return std::nullopt;
    std::optional<harness::Profile> p;
    if (opt_.ProfileNamed) p = opt_.ProfileNamed(harness, assist->Profile);
    if (!p) {
      throw base::Error(
          fmt::format("this device keeps no profile {} for harness {} "
                      "(session.profiles.{}.{})",
                      base::Quote(assist->Profile), harness, harness, assist->Profile));
    }
    return p;
  }
  if (!opt_.Profile) return std::nullopt;
  return opt_.Profile(s.AgentName, harness);
}

std::shared_ptr<LiveRun> RunEngine::openRun(const LaunchInputs& in, const launcher::StartSpec& spec,
                                            const model::Session& s) {
  const harness::Features f = in.adapter->Features();
  harness::RunSpec rs;
  rs.RuntimeID = spec.RuntimeID;
  rs.SessionID = spec.SessionID;
  rs.Generation = spec.Generation;
  rs.Harness = spec.Harness;
  rs.WorkingDir = spec.WorkingDir;
  rs.Resume = in.conversation;
  rs.Mode = in.mode;
  rs.Program = in.program;
  rs.Env = in.env;
  rs.Trusted = in.trusted;
  rs.Unarchive = in.unarchive;
  rs.Fork = in.fork;
  rs.Untitled = s.Title == DefaultTitle(s.Harness, s.CreatedAt);
  rs.Appending = true;  // the pump and onMessage put a message's pieces together

  std::optional<harness::Profile> profile;
  try {
    profile = runProfile(spec.Harness, in.assist, s);
  } catch (const std::exception& e) {
    throw fail::SessionCouldNotReadHarnessProfile(e);
  }
  if (profile) {
    rs.Profile = profile;
    for (auto& [k, v] : profile->Env) rs.Env[k] = v;
  }
  if (opt_.Agents != nullptr) {
    std::string effort = opt_.Agents->Effort(s.AgentName);
    if (!effort.empty() && f.TakesEffort(effort)) rs.Effort = effort;
    std::string model = opt_.Agents->Model(s.AgentName);
    if (!model.empty() && f.Model) rs.Model = model;
  }
  if (!s.Model.empty()) {
    if (!f.Model) throw base::Error("the harness no longer supports the saved model preference");
    rs.Model = s.Model;
  }
  if (!s.Effort.empty()) {
    if (!f.TakesEffort(s.Effort)) {
      throw base::Error("the harness no longer supports the saved effort preference");
    }
    rs.Effort = s.Effort;
  }
  auto started = std::make_shared<Gate>();
  rs.Channel = lineChannel(spec.RuntimeID, started);
  rs.Assist = in.assist;
  if (in.assist) {
    if (!in.assist->Model.empty() && !f.Model) {
      throw base::Error("the selected agent program does not support choosing a model");
    }
    if (!in.assist->Effort.empty() && !f.TakesEffort(in.assist->Effort)) {
      throw base::Error(
          fmt::format("the selected agent program does not support thinking effort {}",
                      base::Quote(in.assist->Effort)));
    }
    const bool secretary = s.Purpose == "secretary";
    if (secretary || !in.assist->Model.empty()) rs.Model = in.assist->Model;
    if (secretary || !in.assist->Effort.empty()) rs.Effort = in.assist->Effort;
  }

  std::shared_ptr<harness::Run> run;
  try {
    run = in.adapter->Open(ctx_.WithTimeout(opt_.LauncherTimeout), rs);
  } catch (...) {
    started->Open(std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime)));
    throw;
  }
  if (!run) {
    started->Open(std::make_exception_ptr(base::Error(launcher::ErrUnknownRuntime)));
    return nullptr;
  }
  auto lr = std::make_shared<LiveRun>();
  lr->runtimeID = spec.RuntimeID;
  lr->session = s.ID;
  lr->run = std::move(run);
  lr->features = in.adapter->Features();
  lr->started = started;
  lr->harness = spec.Harness;
  lr->workdir = spec.WorkingDir;
  // The harness's configured environment alone: the profile's variables are not part of the key.
  lr->config = ConfigKey(in.env);
  lr->preferences = harness::Settings{s.Model, s.Effort, ""};
  if (profile) {
    lr->profile = profile;
    lr->profileEnv = profile->Env;
  }
  lr->start = in.conversation.empty();
  lr->memory = opt_.Memory != nullptr || opt_.Memories != nullptr;
  return lr;
}

// ---- filing, pumping, finishing, releasing ----

void RunEngine::adopt(const std::string& runtime_id, std::shared_ptr<LiveRun> run) {
  if (!run) return;
  file(runtime_id, run);
  pumpRun(std::move(run));
}

void RunEngine::file(const std::string& runtime_id, std::shared_ptr<LiveRun> run) {
  std::lock_guard lock(runsMu_);
  runs_[runtime_id] = std::move(run);
}

void RunEngine::unfile(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run) {
  std::lock_guard lock(runsMu_);
  auto it = runs_.find(runtime_id);
  if (it != runs_.end() && it->second == run) runs_.erase(it);
}

void RunEngine::pumpRun(std::shared_ptr<LiveRun> run) {
  watching_.add();
  const bool started = tasks_.Start([this, run](std::stop_token stop) { pump(stop, run); });
  if (!started) {
    run->applied->Notify();
    watching_.done();
  }
}

void RunEngine::pump(std::stop_token, std::shared_ptr<LiveRun> run) {
  harness::Receiver<harness::Observation> obs = run->run->Observations();
  // The service's scope, not the task's: Stop waits for the pumps before it stops its tasks.
  const base::Context& ctx = ctx_;
  // A context already ended: a read then takes only what is ready.
  std::stop_source now;
  now.request_stop();
  const base::Context ready = ctx_.WithStop(now.get_token());
  // Observations read and not yet in a batch, oldest first: what one batch leaves opens the
  // next. They are read as many as are ready at once, so that a run that emits fast costs one
  // hand-over for many.
  std::deque<harness::Observation> taken;
  constexpr size_t kNone = static_cast<size_t>(-1);
  // After a batch of text going on in a message whose text is held ahead of the store, when the
  // next batch's gather began (the commit's end) and the message: the text's next deltas are
  // awaited from there without waking the pump, so that a gather costs it one wake-up, not one
  // for its first delta and one for its bound. Its bounds are the gather's own, counted from no
  // later than its first delta.
  bool held = false;
  std::chrono::steady_clock::time_point held_from{};
  std::string held_id;
  try {
    for (;;) {
      if (taken.empty() && held) {
        auto until = held_from + kHeldTextGather;
        if (std::optional<base::Time> due = conv_.textDue(run->runtimeID, held_id)) {
          until = std::min(until, std::chrono::steady_clock::now() +
                                      std::max(*due - core_.now(), base::Duration::zero()));
        }
        const auto wakes = [&held_id](const harness::Observation& o) {
          return !TextGoingOn(o) || o.MessageID != held_id;
        };
        // Nothing came meanwhile (the text paused or the stream ended): the next batch gathers
        // from its own first read.
        if (!obs.AwaitWaking(base::Context(ctx.stop()).WithDeadline(until), wakes) ||
            obs.RecvSome(taken, kMostRead, ready) == 0) {
          held = false;
        }
      }
      if (taken.empty()) {
        // Texts held ahead of the store are written by their pace when no batch comes first.
        const std::optional<base::Time> due = conv_.textsDue(run->runtimeID);
        base::Context until = ctx;
        if (due) {
          until = ctx.On(*clock_).WithTimeout(std::max(*due - core_.now(), base::Duration::zero()));
        }
        if (obs.RecvSome(taken, kMostRead, until) == 0) {
          if (!due || ctx.Done() || !until.Done()) break;
          conv_.writeTexts(run->runtimeID, false);
          continue;
        }
      }
      // Of a run of updates of one message only the last is applied. They collapse as they are
      // read, so that a reply streamed in many updates while a commit runs costs one write of
      // its text, not one per update; the raw count bounds one batch's reading. An update that
      // carries only what it adds goes on the end of the text it collapses into. The newest
      // update of the message last read stays in `taken` (at `open`) until its run ends, so an
      // update folded into a newer one is never moved.
      Conversation::Batch kept;
      size_t next = 0;      // the first of taken not looked at yet
      size_t open = kNone;  // the newest update of the message last read, not yet in kept
      const auto first = held ? held_from : std::chrono::steady_clock::now();
      held = false;
      for (size_t read = 0; read < kMostRead; ++read) {
        if (next == taken.size() && obs.RecvSome(taken, kMostRead - read, ready) == 0) {
          if (ctx.Done()) break;
          const auto now = std::chrono::steady_clock::now();
          if (kept.empty() && open != kNone && TextGoingOn(taken[open])) {
            auto until = first + kTextGather;
            if (std::optional<base::Time> due =
                    conv_.textDue(run->runtimeID, taken[open].MessageID)) {
              until = std::max(
                  until, std::min(first + kHeldTextGather,
                                  now + std::max(*due - core_.now(), base::Duration::zero())));
            }
            if (now >= until) break;
            // A wait that only what is not more of this text ends (its end, another message's,
            // the turn's): the deltas meanwhile wake nobody, and what follows the text is applied
            // at once. A source that cannot wait so is looked at every kTextGather instead, so
            // that what comes after the text waits at most that long and a pause applies it.
            const std::string& id = taken[open].MessageID;
            const auto wakes = [&id](const harness::Observation& o) {
              return !TextGoingOn(o) || o.MessageID != id;
            };
            if (!obs.AwaitWaking(base::Context(ctx.stop()).WithDeadline(until), wakes)) {
              std::this_thread::sleep_for(
                  std::min<std::chrono::steady_clock::duration>(until - now, kTextGather));
            }
            if (obs.RecvSome(taken, kMostRead - read, ready) == 0) break;
          } else {
            if (read < 2 || now >= first + kGather) break;
            std::this_thread::sleep_for(kPause);
            if (obs.RecvSome(taken, kMostRead - read, ready) == 0) break;
          }
        }
        harness::Observation& more = taken[next];
        if (open != kNone) {
          harness::Observation& last = taken[open];
          if (more.Kind == harness::KindMessage && more.MessageID == last.MessageID) {
            if (more.Append) {
              last.Text += more.Text;
              more.Text = std::move(last.Text);
              more.Append = last.Append;
            }
            open = next++;
            continue;
          }
          kept.push_back(std::move(last));
          open = kNone;
        }
        if (kept.size() >= kBatch) break;  // `more` opens the next batch
        if (more.Kind == harness::KindMessage) {
          open = next++;
        } else {
          kept.push_back(std::move(more));
          ++next;
        }
      }
      if (open != kNone) kept.push_back(std::move(taken[open]));
      taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(next));
      conv_.handed(kept);
      // A run given up for a store that would not take its batches is read no further.
      if (!conv_.apply(run->runtimeID, kept)) break;
      if (kept.size() == 1 && TextGoingOn(kept.front()) &&
          conv_.textDue(run->runtimeID, kept.front().MessageID)) {
        held = true;
        held_from = std::chrono::steady_clock::now();
        held_id = kept.front().MessageID;
      }
    }
  } catch (const std::exception& e) {
    log_.Error("observation pump failed",
               {{"runtime", run->runtimeID}, base::log::Err("error", e)});
  }
  conv_.endTexts(run->runtimeID);
  run->applied->Notify();
  watching_.done();
}

void RunEngine::finish(const std::string& runtime_id) {
  std::shared_ptr<LiveRun> run = runOf(runtime_id);
  if (!run) return;
  auto* f = harness::Capability<harness::Finisher>(run->run);
  if (f == nullptr) return;
  f->Finish();
  base::Context c = ctx_.WithTimeout(kFinishWait);
  if (!run->applied->Wait(c) && !ctx_.Done()) {
    log_.Warn("a run's last observations were not applied before its end",
              {{"runtime", runtime_id}});
  }
}

void RunEngine::release(const std::string& runtime_id) {
  std::shared_ptr<LiveRun> run;
  {
    std::lock_guard lock(runsMu_);
    auto it = runs_.find(runtime_id);
    if (it != runs_.end()) {
      run = std::move(it->second);
      runs_.erase(it);
    }
  }
  LiveRun::stopWait(run);
  if (run && run->run) run->run->Close();
  delivery_.windows().close(runtime_id);
}

std::shared_ptr<LiveRun> RunEngine::sessionRun(const std::string& session_id) {
  std::lock_guard lock(runsMu_);
  for (const auto& [id, run] : runs_) {
    if (run->session == session_id) return run;
  }
  return nullptr;
}

std::set<std::string> RunEngine::runSessions() {
  std::set<std::string> ids;
  std::lock_guard lock(runsMu_);
  for (const auto& [runtime, run] : runs_) ids.insert(run->session);
  return ids;
}

void RunEngine::closeRuns() {
  std::map<std::string, std::shared_ptr<LiveRun>> taken;
  {
    std::lock_guard lock(runsMu_);
    taken.swap(runs_);
  }
  for (auto& [id, run] : taken) {
    if (run->run) run->run->Close();
  }
}

size_t RunEngine::filedRuns() {
  std::lock_guard lock(runsMu_);
  return runs_.size();
}

// ---- change signals ----

std::shared_ptr<base::Signal> Service::changes(const std::string& session_id) {
  std::lock_guard lock(histMu_);
  std::shared_ptr<base::Signal>& s = changed_[session_id];
  if (!s) s = std::make_shared<base::Signal>();
  return s;
}

void Service::historyMoved(const std::string& session_id) {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(histMu_);
    auto it = changed_.find(session_id);
    if (it != changed_.end()) {
      fired = std::move(it->second);
      changed_.erase(it);
    }
  }
  if (fired) fired->Notify();
}

void Service::notify(const std::string& session_id) {
  holders_.stopLinger(session_id);  // linger counts from the last change of the history
  historyMoved(session_id);
  statuses_.notifyStatus(session_id);
}

// Only a session at work has a text that alone moves (conversation.cc): it holds no linger
// countdown to restart.
void Service::notifyText(const std::string& session_id) {
  historyMoved(session_id);
  statuses_.notifyText(session_id);
}

// ---- input fences ----

std::shared_ptr<InputFence> RunEngine::inputFence(const std::string& runtime_id) {
  std::lock_guard lock(fencesMu_);
  std::shared_ptr<InputFence>& f = fences_[runtime_id];
  if (!f) f = std::make_shared<InputFence>();
  return f;
}

void RunEngine::giveInput(const std::string& runtime_id, const std::function<void()>& action) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  if (f->stopped || f->closing) throw fail::SessionRuntimeStopping();
  action();
}

void RunEngine::giveClosing(const std::string& runtime_id, const std::function<void()>& action) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  if (f->stopped) throw fail::SessionRuntimeStopping();
  action();
}

void RunEngine::markClosing(const std::string& runtime_id, bool closing) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  f->closing = closing;
}

bool RunEngine::isClosing(const std::string& runtime_id) {
  std::shared_ptr<InputFence> f = inputFence(runtime_id);
  std::lock_guard lock(f->mu);
  return f->closing;
}

// ---- live state, stop causes, refusals, subagents ----

void LiveRun::edit(const std::shared_ptr<LiveRun>& run,
                   const std::function<void(model::Live&)>& f) {
  if (!run) return;
  std::lock_guard lock(run->stateMu);
  f(run->live);
}

void LiveRun::setActivity(std::optional<model::Activity> activity, bool force) {
  std::lock_guard lock(stateMu);
  if (!force && live.Activity && live.Activity->Kind == model::RuntimeActivity::kStopping) return;
  live.Activity = std::move(activity);
}

std::optional<model::Activity> LiveRun::stopping(base::Time at) {
  std::lock_guard lock(stateMu);
  return std::exchange(live.Activity,
                       model::Activity{model::RuntimeActivity::kStopping, 0, 0, at, {}});
}

void LiveRun::unstop(const std::optional<model::Activity>& was) {
  std::optional<model::Activity> back = was;
  // The wait for memory that was under way ended with the stop's start.
  if (back && back->Kind == model::RuntimeActivity::kFetchingMemory) back.reset();
  std::lock_guard lock(stateMu);
  if (live.Activity && live.Activity->Kind == model::RuntimeActivity::kStopping) {
    live.Activity = std::move(back);
  }
}

void LiveRun::stoppedBy(const std::string& by) {
  std::lock_guard lock(stateMu);
  stop.by = by;
}

StopCause LiveRun::takeStopper(const std::shared_ptr<LiveRun>& run) {
  return run ? run->takeStopper() : StopCause{};
}

void LiveRun::saidRefusal(const std::shared_ptr<LiveRun>& run, const std::string& turn) {
  if (!run) return;
  std::lock_guard lock(run->stateMu);
  run->refused = turn;
}

bool LiveRun::refusalSaid(const std::shared_ptr<LiveRun>& run, const std::string& turn) {
  if (!run) return false;
  std::lock_guard lock(run->stateMu);
  return run->refused == turn;
}

std::string LiveRun::subagent(const std::shared_ptr<LiveRun>& run, const std::string& id,
                              const std::string& label) {
  if (!run) return label;
  std::lock_guard lock(run->stateMu);
  if (!label.empty()) {
    run->subagents[id] = label;
    return label;
  }
  auto it = run->subagents.find(id);
  return it == run->subagents.end() ? "" : it->second;
}

std::string LiveRun::subagentLabel(const std::shared_ptr<LiveRun>& run, const std::string& id) {
  if (!run) return id;
  std::lock_guard lock(run->stateMu);
  auto it = run->subagents.find(id);
  return it == run->subagents.end() || it->second.empty() ? id : it->second;
}

void LiveRun::subagentStatus(const std::shared_ptr<LiveRun>& run, const std::string& id,
                             const std::string& status) {
  if (!run) return;
  std::lock_guard lock(run->stateMu);
  if (status == "running") {
    run->running[id] = true;
  } else {
    run->running.erase(id);
  }
}

bool LiveRun::subagentsRunning(const std::shared_ptr<LiveRun>& run) {
  return run && run->subagentsRunning();
}

int64_t LiveRun::inBackground(const std::shared_ptr<LiveRun>& run) {
  if (!run) return 0;
  int64_t running = 0;
  {
    std::lock_guard lock(run->stateMu);
    running = static_cast<int64_t>(run->running.size());
  }
  return std::max(running, run->background.load());
}

std::string LiveRun::takeCompaction(const std::shared_ptr<LiveRun>& run) {
  if (!run) return "";
  std::lock_guard lock(run->stateMu);
  return std::exchange(run->compaction, "");
}

bool LiveRun::hasPending(const std::shared_ptr<LiveRun>& run) { return run && run->hasPending(); }

harness::Settings LiveRun::nextStart(const model::Session& s) {
  std::lock_guard lock(stateMu);
  harness::Settings next;
  if (!s.Model.empty() && s.Model != preferences.Model && live.PendingModel.empty()) {
    next.Model = s.Model;
  }
  if (!s.Effort.empty() && s.Effort != preferences.Effort && live.PendingEffort.empty()) {
    next.Effort = s.Effort;
  }
  return next;
}

// ---- observation bookkeeping ----

LiveRun::Saved LiveRun::save() {
  Saved out;
  out.next = next;
  out.message = message;
  out.hostTurn = hostTurn;
  out.turns = turns;
  out.opened = opened;
  out.taking = taking;
  out.joins = joins;
  out.joinTurns = joinTurns;
  out.start = start.load();
  std::lock_guard lock(stateMu);
  out.stop = stop;
  out.refused = refused;
  out.compaction = compaction;
  out.compacting = compacting;
  out.resumes = resumes;
  return out;
}

void LiveRun::restore(Saved saved) {
  next = std::move(saved.next);
  message = std::move(saved.message);
  hostTurn = saved.hostTurn;
  turns = std::move(saved.turns);
  opened = std::move(saved.opened);
  taking = std::move(saved.taking);
  joins = std::move(saved.joins);
  joinTurns = std::move(saved.joinTurns);
  start = saved.start;
  std::lock_guard lock(stateMu);
  stop = std::move(saved.stop);
  refused = std::move(saved.refused);
  compaction = std::move(saved.compaction);
  compacting = saved.compacting;
  resumes = std::move(saved.resumes);
}

std::string LiveRun::storedTurn(const harness::Observation& o) {
  if (o.TurnID.empty()) return o.TurnID;
  if (auto it = turns.find(o.TurnID); it != turns.end()) return it->second;
  if (o.Kind == harness::KindTurnOpened && o.Submitted.empty() && o.Join.empty() &&
      o.Source == harness::SourcePerson && next && !next->key.empty()) {
    turns[o.TurnID] = next->key;
    return next->key;
  }
  return o.TurnID;
}

void LiveRun::forgetTurn(const std::string& ext) {
  taking.erase(ext);
  std::erase_if(turns, [&](const auto& kv) { return kv.second == ext; });
}

}  // namespace quav::session::service
