#include "app/module/session/launcher/pipes/pipes.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <set>
#include <thread>

#include "app/internal/platform/process.h"
#include "app/module/session/launcher/pipes/output.h"
#include "app/module/session/launcher/pipes/pipe_process.h"
#include "app/module/session/launcher/redact.h"
#include "base/signal.h"
#include "base/wait.h"

namespace quav::session::launcher::pipes {

namespace s = settings;

const std::shared_ptr<const settings::Module>& Settings() {
  static const std::shared_ptr<const s::Module> module = s::Declare(
      "launcher",
      {s::Duration("stop_grace", 5 * base::kSecond,
                   s::Range(100 * base::kMillisecond, 60 * base::kSecond), s::Restart(),
                   s::Advanced(), s::Label("Stop grace", "停止宽限"),
                   s::Help("How long a stopping harness, or a terminal's shell, has to exit "
                           "before it is killed.",
                           "停止的智能体程序或终端 Shell 在被强制结束前可用的时间。"))});
  return module;
}

namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> ChildEnviron(const std::vector<std::string>& host, const Harness& harness,
                                      const StartSpec& spec) {
  std::vector<std::string> env;
  std::string term;
  for (const std::string& entry : host) {
    std::string_view name = NameOf(entry);
    if (name == "TERM") term = entry.substr(std::min(entry.size(), name.size() + 1));
    if (settings::OwnEnv(name)) continue;
    bool unset = false;
    for (const std::string& u : spec.Unset) unset = unset || u == name;
    if (unset) continue;
    env.push_back(entry);
  }
  std::map<std::string, std::string> overlay = harness.Env;
  for (const auto& [k, v] : spec.Env) overlay[k] = v;
  for (const auto& [k, v] : overlay) env.push_back(k + "=" + v);
  env.push_back("QUAV_RUNTIME=" + spec.RuntimeID);
  if (!spec.SessionID.empty()) env.push_back("QUAV_SESSION=" + spec.SessionID);
  env.push_back("TERM=" + (term.empty() || term == "dumb" ? std::string("xterm-256color") : term));

  // A name set twice keeps its last value, where that value stands.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.emplace(NameOf(*it)).second) out.push_back(std::move(*it));
  }
  return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

struct Launcher::Runtime {
  StartSpec spec;
  LineBuffer lines;
  ErrTail errs;
  std::vector<std::string> secrets;
  std::atomic<bool> spoke{false};
  base::Signal started;  // Start has emitted the first event

  std::mutex mu;                     // guards the fields below up to proc, and subscribers
  std::condition_variable_any wake;  // notified at every emission
  std::vector<Event> events;
  int64_t seq = 0;
  bool done = false;
  bool ready = false;
  bool exited = false;
  int code = 0;
  bool no_process = false;
  // One per Events call: its queue, given each event as it is emitted and closed after the
  // terminal one, or when the caller's context ends first: a cancel through the callback, a
  // deadline by a task of its own (only a context with a deadline has one).
  struct Closer {
    EventQueue queue;
    void operator()() const { queue->Close(); }
  };
  struct Subscriber {
    EventQueue queue;
    std::unique_ptr<std::stop_callback<Closer>> cancelled;
    std::jthread deadline;
  };
  std::list<Subscriber> subscribers;
  std::shared_ptr<PipeProcess> proc;

  ~Runtime() {
    std::shared_ptr<PipeProcess> p;
    std::list<Subscriber> subs;
    {
      std::lock_guard lock(mu);
      p = proc;
    }
    // The exit callback uses this record: it must have returned before anything here goes.
    if (p) p->Join();
    {
      std::lock_guard lock(mu);
      subs.swap(subscribers);
    }
    // The jthreads are stopped and joined as the list goes.
  }
};

Launcher::Launcher(Options opt) : opt_(std::move(opt)) {
  if (opt_.StopGrace <= base::Duration::zero()) opt_.StopGrace = 5 * base::kSecond;
  if (opt_.Clock == nullptr) opt_.Clock = &base::RealTime();
}

Launcher::~Launcher() {
  std::map<std::string, std::shared_ptr<Runtime>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(runtimes_);
  }
  // Every group goes at once; then each record waits for its own tasks.
  for (auto& [id, rt] : all) {
    std::lock_guard lock(rt->mu);
    if (rt->proc) rt->proc->CloseJob();
  }
}

std::vector<std::string> Launcher::Harnesses() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : opt_.Harnesses) names.push_back(name);
  return names;
}

launcher::Capabilities Launcher::Capabilities(const base::Context&, const std::string& harness) {
  auto it = opt_.Harnesses.find(harness);
  if (it == opt_.Harnesses.end()) throw UnknownHarness(harness);
  return launcher::Capabilities{kContractVersion, !it->second.ResumeArgs.empty()};
}

std::shared_ptr<Launcher::Runtime> Launcher::Find(const std::string& runtime_id) const {
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(runtime_id);
  if (it == runtimes_.end()) throw base::Error(ErrUnknownRuntime);
  return it->second;
}

void Launcher::Emit(Runtime& rt, Event event) {
  std::list<Runtime::Subscriber> ended;  // their deadline tasks are joined outside the lock
  std::lock_guard lock(rt.mu);
  if (rt.done) return;
  event.RuntimeID = rt.spec.RuntimeID;
  event.Generation = rt.spec.Generation;
  event.Seq = ++rt.seq;
  event.At = opt_.Clock->Now();
  // A run has a few events at most (started or failed, ready, exited): the queues take them
  // without waiting for their readers.
  for (const Runtime::Subscriber& s : rt.subscribers) s.queue->TryPush(event);
  if (event.Terminal()) {
    rt.done = true;
    for (const Runtime::Subscriber& s : rt.subscribers) s.queue->Close();
    ended.swap(rt.subscribers);
  }
  rt.events.push_back(std::move(event));
  // Under the lock: once a terminal event is seen the emitter touches the record no more.
  rt.wake.notify_all();
}

void Launcher::MarkReady(Runtime& rt) {
  {
    std::lock_guard lock(rt.mu);
    if (rt.ready || rt.done || rt.events.empty()) return;
    rt.ready = true;
  }
  Event e;
  e.Kind = EventKind::EventReady;
  Emit(rt, std::move(e));
}

void Launcher::OnExit(Runtime& rt, int code) {
  rt.started.Wait();
  {
    std::lock_guard lock(rt.mu);
    rt.exited = true;
    rt.code = code;
  }
  rt.lines.End();
  Event e;
  e.Kind = EventKind::EventExited;
  e.ExitCode = code;
  Emit(rt, std::move(e));
}

namespace {

// Why a start failed, as the run's EventStartFailed says it.
std::string StartFailure(const std::vector<std::string>& argv, const std::exception& e) {
  if (!argv.empty()) {
    if (base::Is(e, platform::ErrProgramNotFound)) return "cannot find " + argv[0];
    auto* errno_error = dynamic_cast<const base::ErrnoError*>(&e);
    struct stat st;
    if (errno_error != nullptr && errno_error->err() == ENOENT &&
        argv[0].find('/') != std::string::npos && ::stat(argv[0].c_str(), &st) != 0) {
      return "cannot find " + argv[0];
    }
  }
  return std::string("the harness could not start: ") + e.what();
}

}  // namespace

void Launcher::Start(const base::Context&, const StartSpec& spec) {
  auto hit = opt_.Harnesses.find(spec.Harness);
  if (hit == opt_.Harnesses.end()) throw UnknownHarness(spec.Harness);
  const Harness& harness = hit->second;
  if (spec.Resume && harness.ResumeArgs.empty()) throw base::Error(ErrCapabilityNotSupported);

  std::shared_lock starting(starting_);
  if (shut_) throw base::Error(ErrShutDown);

  auto rt = std::make_shared<Runtime>();
  std::vector<std::shared_ptr<Runtime>> finished;  // destroyed outside the lock
  std::vector<std::string> env;
  std::shared_ptr<platform::GroupLedger> ledger;
  {
    std::lock_guard lock(mu_);
    if (runtimes_.count(spec.RuntimeID) != 0) throw base::Error(ErrRuntimeAlreadyStarted);
    ledger = ledger_;
    rt->spec = spec;
    env = ChildEnviron(platform::Environ(), harness, spec);
    rt->secrets = SecretValues(env);
    for (auto it = runtimes_.begin(); it != runtimes_.end();) {
      bool prune = false;
      if (it->second->spec.SessionID == spec.SessionID) {
        std::lock_guard rl(it->second->mu);
        prune = it->second->done;
      }
      if (prune) {
        finished.push_back(std::move(it->second));
        it = runtimes_.erase(it);
      } else {
        ++it;
      }
    }
    runtimes_[spec.RuntimeID] = rt;
  }
  finished.clear();

  std::vector<std::string> argv = harness.Command;
  if (harness.Program && !argv.empty()) {
    std::string program = harness.Program();
    if (!program.empty()) argv[0] = std::move(program);
  }
  if (spec.Resume) argv.insert(argv.end(), harness.ResumeArgs.begin(), harness.ResumeArgs.end());
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());

  Runtime* r = rt.get();
  PipeCallbacks callbacks{
      [r](LineBatch lines) {
        r->spoke = true;
        return r->lines.Add(std::move(lines));
      },
      [r, read = opt_.ErrorRead](std::string_view bytes) {
        r->errs.Write(bytes);
        if (read) read(r->spec.RuntimeID);
      },
      [this, r](int code) { OnExit(*r, code); },
  };
  std::shared_ptr<PipeProcess> proc;
  try {
    // The runtime's own variable marks what the run starts, for a sweep after the host's death.
    proc = PipeProcess::Start(argv, spec.WorkingDir, env, std::move(callbacks), *opt_.Clock,
                              std::move(ledger), "QUAV_RUNTIME=" + spec.RuntimeID);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(r->mu);
      r->no_process = true;
    }
    r->lines.End();
    Event failed;
    failed.Kind = EventKind::EventStartFailed;
    failed.Error = StartFailure(argv, e);
    Emit(*r, std::move(failed));
    r->started.Notify();
    return;
  }
  {
    std::lock_guard lock(r->mu);
    r->proc = proc;
  }
  Event started;
  started.Kind = EventKind::EventStarted;
  started.PID = proc->pid();
  Emit(*r, std::move(started));
  MarkReady(*r);
  r->started.Notify();
}

EventQueue Launcher::Events(const base::Context& ctx, const std::string& runtime_id) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  auto out = std::make_shared<base::Queue<Event>>();
  if (ctx.Done()) {
    out->Close();
    return out;
  }
  Runtime* r = rt.get();
  std::lock_guard lock(r->mu);
  for (const Event& e : r->events) out->Push(e);
  if (r->done) {
    out->Close();
    return out;
  }
  Runtime::Subscriber& s = r->subscribers.emplace_back();
  s.queue = out;
  s.cancelled =
      std::make_unique<std::stop_callback<Runtime::Closer>>(ctx.stop(), Runtime::Closer{out});
  if (ctx.deadline()) {
    s.deadline = std::jthread([ctx, out](std::stop_token own) {
      JointScope scope(ctx, std::move(own));
      base::Signal().Wait(scope.ctx());
      out->Close();
    });
  }
  return out;
}

void Launcher::Stop(const base::Context& ctx, const std::string& runtime_id) {
  StopWithin(ctx, runtime_id, opt_.StopGrace);
}

void Launcher::StopWithin(const base::Context&, const std::string& runtime_id,
                          base::Duration grace) {
  std::shared_ptr<Runtime> rt;
  {
    std::lock_guard lock(mu_);
    auto it = runtimes_.find(runtime_id);
    if (it == runtimes_.end()) return;
    rt = it->second;
  }
  StopRuntime(*rt, grace);
}

void Launcher::StopRuntime(Runtime& rt, base::Duration grace) {
  std::shared_ptr<PipeProcess> proc;
  {
    std::lock_guard lock(rt.mu);
    if (rt.done || !rt.proc) return;
    proc = rt.proc;
  }
  proc->TerminateAsync(grace);
}

LineQueue Launcher::Lines(const base::Context& ctx, const std::string& runtime_id) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  LineQueue q = rt->lines.Take(ctx);
  if (!q) throw base::Error(ErrRuntimeAlreadyStarted);
  return q;
}

LineBatchQueue Launcher::LineBatches(const base::Context& ctx, const std::string& runtime_id) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  LineBatchQueue q = rt->lines.TakeBatches(ctx);
  if (!q) throw base::Error(ErrRuntimeAlreadyStarted);
  return q;
}

void Launcher::FeedLines(const base::Context& ctx, const std::string& runtime_id,
                         const Take& take) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  if (!rt->lines.Feed(ctx, take)) throw base::Error(ErrRuntimeAlreadyStarted);
}

void Launcher::Send(const base::Context& ctx, const std::string& runtime_id,
                    std::string_view line) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  if (!rt->started.Wait(ctx)) std::rethrow_exception(platform::ScopeError(ctx));
  std::shared_ptr<PipeProcess> proc;
  {
    std::lock_guard lock(rt->mu);
    if (rt->done || !rt->proc) throw base::Error(ErrRuntimeNotRunning);
    proc = rt->proc;
  }
  std::string bytes(line);
  bytes.push_back('\n');
  proc->Write(ctx, std::move(bytes));
}

ErrorTail Launcher::ErrorOutput(const base::Context&, const std::string& runtime_id) {
  std::shared_ptr<Runtime> rt = Find(runtime_id);
  ErrorTail tail;
  tail.Silent = !rt->spoke;
  {
    std::lock_guard lock(rt->mu);
    tail.Exited = rt->exited;
    tail.ExitCode = rt->code;
    tail.NoProcess = rt->no_process;
  }
  auto [text, dropped] = rt->errs.Read(rt->secrets, tail.Exited || tail.NoProcess);
  tail.Text = std::move(text);
  tail.Dropped = dropped;
  return tail;
}

void Launcher::RecordGroups(std::shared_ptr<platform::GroupLedger> ledger) {
  std::lock_guard lock(mu_);
  ledger_ = std::move(ledger);
}

void Launcher::Forget(const std::string& runtime_id) {
  std::shared_ptr<Runtime> gone;
  std::lock_guard lock(mu_);
  auto it = runtimes_.find(runtime_id);
  if (it == runtimes_.end()) return;
  {
    std::lock_guard rl(it->second->mu);
    if (!it->second->done) return;
  }
  gone = std::move(it->second);
  runtimes_.erase(it);
  // `gone` is declared before the lock, so the record goes after the lock is released.
}

void Launcher::Shutdown(const base::Context& ctx) {
  {
    std::unique_lock lock(starting_);
    shut_ = true;
  }
  std::vector<std::shared_ptr<Runtime>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, rt] : runtimes_) all.push_back(rt);
  }
  for (const auto& rt : all) StopRuntime(*rt, opt_.StopGrace);
  for (const auto& rt : all) {
    std::unique_lock lock(rt->mu);
    if (!base::Wait(rt->wake, lock, ctx, [&] { return rt->done; })) return;
  }
}

}  // namespace quav::session::launcher::pipes
