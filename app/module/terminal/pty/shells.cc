#include "app/module/terminal/pty/shells.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stop_token>

#include "app/module/terminal/pty/window.h"
#include "base/signal.h"
#include "server/pkg/settings/settings.h"

extern char** environ;

namespace quav::terminal::pty {

using service::End;

// One watch of a shell's end: told once, of the end or of its scope's end, whichever is first.
struct Shells::Watcher {
  std::function<void(const End&)> ended;
  std::function<void()> cancelled;  // may be empty
  std::atomic<bool> told = false;
  // Last, so that it goes first: its callback uses the rest.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;

  // True for the one caller that may tell.
  bool Tell() { return !told.exchange(true); }
  void Cancel() {
    if (Tell() && cancelled) cancelled();
  }
};

struct Shells::Shell {
  Shell(const Options& o, int cols, int rows)
      : out(o.Window, o.GeometryWindow, o.GeometryPage, cols, rows) {}
  Window out;
  std::mutex mu;                 // guards proc, started, exit_code, end and watchers
  bool started = false;          // Start is done with this shell
  std::optional<int> exit_code;  // the exit came before Start was done
  std::optional<End> end;
  std::vector<std::shared_ptr<Watcher>> watchers;  // told when end is set
  base::Signal wake;                               // notified when end is set
  // Last, so that it goes first: its exit callback still finds the rest of the shell.
  std::shared_ptr<Process> proc;
};

namespace {

int ClampSize(int n) { return std::clamp(n, 1, 32767); }

}  // namespace

Shells::Shells(Options opt)
    : opt_([&] {
        if (opt.GeometryWindow < 2) opt.GeometryWindow = 4096;
        if (opt.GeometryPage < 1) opt.GeometryPage = 256;
        if (opt.Window < 1) opt.Window = 1 << 20;
        if (opt.StopGrace <= std::chrono::milliseconds(0)) opt.StopGrace = std::chrono::seconds(5);
        if (!opt.WindowsCodePage) opt.WindowsCodePage = 65001;
        if (opt.Clock == nullptr) opt.Clock = &base::RealTime();
        return opt;
      }()) {}

Shells::~Shells() {
  tasks_.Close();
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells;
  {
    std::lock_guard lock(mu_);
    shells.swap(shells_);
  }
  for (const auto& [id, sh] : shells) {
    std::vector<std::shared_ptr<Watcher>> watchers;
    {
      std::lock_guard lock(sh->mu);
      watchers.swap(sh->watchers);
    }
    for (const std::shared_ptr<Watcher>& w : watchers) w->Cancel();
  }
}

std::vector<std::string> Shells::Environ(std::string_view id) const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (settings::OwnEnv(name)) continue;
    env.emplace_back(entry);
  }
  env.push_back(fmt::format("QUAV_RUNTIME={}", id));
  const char* term = ::getenv("TERM");
  std::string_view t = term ? term : "";
  env.push_back(fmt::format("TERM={}", t.empty() || t == "dumb" ? "xterm-256color" : t));
  // The C library reads the first entry of a name, so an earlier one (the host's TERM) would
  // hide the one added for the shell: only the last entry of each name stays.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name = std::string_view(*it).substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Shells::Start(const base::Context&, std::string_view id, std::string_view dir, int cols,
                   int rows) {
  if (opt_.Shell.empty()) throw base::Error(service::ErrNoShells);
  std::shared_lock starting(starting_);
  if (shut_) throw base::Error(service::ErrHostLeaving);
  if (rows <= 0) rows = 24;
  if (cols <= 0) cols = 80;
  rows = std::min(rows, 32767);
  cols = std::min(cols, 32767);
  auto sh = std::make_shared<Shell>(opt_, cols, rows);
  {
    std::lock_guard lock(mu_);
    if (shells_.count(id) != 0) {
      throw base::Error(fmt::format("terminal: shell {} already started", id));
    }
    shells_.emplace(std::string(id), sh);
  }
  Shell* raw = sh.get();
  std::optional<End> ended;
  try {
    auto proc = StartProcess(
        {opt_.Shell}, std::string(dir), Environ(id), cols, rows, opt_.WindowsCodePage,
        [raw](std::string_view b) { raw->out.Write(b); }, [raw](int code) { OnExit(raw, code); },
        *opt_.Clock);
    std::lock_guard lock(sh->mu);
    sh->proc = std::move(proc);
    sh->started = true;
    if (sh->exit_code) ended = End{true, *sh->exit_code, ""};
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(sh->mu);
      sh->started = true;
    }
    ended = End{false, 0, fmt::format("could not start {}: {}", opt_.Shell, e.what())};
  }
  if (ended) {
    sh->out.End();
    Finish(*sh, std::move(*ended));
  }
}

void Shells::OnExit(Shell* sh, int code) {
  {
    // An exit before Start has stored the process is finished by Start, so that the process is
    // there for as long as the shell runs.
    std::lock_guard lock(sh->mu);
    if (!sh->started) {
      sh->exit_code = code;
      return;
    }
  }
  sh->out.End();
  Finish(*sh, End{true, code, ""});
}

void Shells::Finish(Shell& sh, End end) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard lock(sh.mu);
    if (sh.end) return;
    sh.end = end;
    watchers.swap(sh.watchers);
    sh.wake.Notify();
  }
  for (const std::shared_ptr<Watcher>& w : watchers) {
    if (w->Tell()) w->ended(end);
  }
}

void Shells::Watch(const std::shared_ptr<Shell>& sh, const base::Context& ctx,
                   std::function<void(const End&)> ended, std::function<void()> cancelled) {
  if (ctx.deadline()) {
    // A deadline needs a clock's wait: a task of its own, ending with the shell, the scope or
    // these shells.
    tasks_.Start(
        [sh, ctx, ended = std::move(ended), cancelled = std::move(cancelled)](std::stop_token own) {
          std::stop_source either;
          std::stop_callback by_caller(ctx.stop(), [&] { either.request_stop(); });
          std::stop_callback by_owner(own, [&] { either.request_stop(); });
          std::optional<End> end;
          if (sh->wake.Wait(ctx.WithStop(either.get_token()))) {
            std::lock_guard lock(sh->mu);
            end = sh->end;
          }
          if (end) {
            ended(*end);
          } else if (cancelled) {
            cancelled();
          }
        });
    return;
  }
  auto w = std::make_shared<Watcher>();
  w->ended = std::move(ended);
  w->cancelled = std::move(cancelled);
  // Runs at once when the scope has ended already.
  Watcher* raw = w.get();
  w->on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.stop(), std::function<void()>([raw] { raw->Cancel(); }));
  std::optional<End> end;
  std::vector<std::shared_ptr<Watcher>> told;  // let go outside the lock
  {
    std::lock_guard lock(sh->mu);
    if (sh->end) {
      end = sh->end;
    } else {
      // Watches whose scope ended are told already: they go as new ones come.
      for (std::shared_ptr<Watcher>& o : sh->watchers) {
        if (o->told.load()) told.push_back(std::move(o));
      }
      std::erase(sh->watchers, nullptr);
      sh->watchers.push_back(w);
    }
  }
  if (end && w->Tell()) w->ended(*end);
}

void Shells::OnEnd(const base::Context& ctx, std::string_view id,
                   std::function<void(const End&)> ended, std::function<void()> cancelled) {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  Watch(sh, ctx, std::move(ended), std::move(cancelled));
}

std::shared_ptr<Shells::Shell> Shells::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = shells_.find(id);
  return it == shells_.end() ? nullptr : it->second;
}

std::shared_ptr<base::Queue<End>> Shells::Ended(const base::Context& ctx, std::string_view id) {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  auto q = std::make_shared<base::Queue<End>>(1);
  Watch(
      sh, ctx,
      [q](const End& end) {
        q->TryPush(end);
        q->Close();
      },
      [q] { q->Close(); });
  return q;
}

void Shells::Stop(const base::Context&, std::string_view id) {
  auto sh = Get(id);
  if (!sh) return;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(sh->mu);
    if (sh->end || !sh->proc) return;
    proc = sh->proc;
  }
  // The grace is kept by the process itself: a stopping shell holds no task.
  proc->Stop(opt_.StopGrace);
}

void Shells::Forget(std::string_view id) {
  std::shared_ptr<Shell> gone;  // let go outside the lock
  std::lock_guard lock(mu_);
  auto it = shells_.find(id);
  if (it == shells_.end()) return;
  {
    std::lock_guard sl(it->second->mu);
    if (!it->second->end) return;
  }
  gone = std::move(it->second);
  shells_.erase(it);
}

std::shared_ptr<Process> Shells::Running(std::string_view id) const {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  std::lock_guard lock(sh->mu);
  if (sh->end || !sh->proc) throw base::Error(service::ErrShellNotRunning);
  return sh->proc;
}

void Shells::Input(const base::Context& ctx, std::string_view id, std::string_view data) {
  Running(id)->Write(ctx, data);
}

service::Chunk Shells::Output(const base::Context& ctx, std::string_view id, int64_t from, int max,
                              std::chrono::milliseconds wait) {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  return sh->out.ReadOutput(ctx, from, max > 0 ? max : 65536, wait);
}

service::Chunk Shells::OutputGeometry(const base::Context& ctx, std::string_view id, int64_t from,
                                      int max, std::chrono::milliseconds wait, int64_t cursor) {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  return sh->out.ReadOutput(ctx, from, max > 0 ? max : 65536, wait, cursor);
}

void Shells::Resize(const base::Context&, std::string_view id, int cols, int rows) {
  auto sh = Get(id);
  if (!sh) throw base::Error(service::ErrUnknownShell);
  auto proc = Running(id);
  cols = ClampSize(cols);
  rows = ClampSize(rows);
  if (auto* held = dynamic_cast<ResizeOutput*>(proc.get())) {
    held->ResizeHeld(cols, rows, [&](const ResizeOutput::HeldResize& resize) {
      sh->out.ResizeRetained(cols, rows, [&](const Window::HeldWriter& w) { return resize(w); });
    });
    return;
  }
  sh->out.Resize(cols, rows, [&] { proc->Resize(cols, rows); });
}

void Shells::Shutdown(const base::Context& ctx) {
  {
    std::unique_lock lock(starting_);
    shut_ = true;
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, sh] : shells_) ids.push_back(id);
  }
  for (const auto& id : ids) Stop(ctx, id);
  for (const auto& id : ids) {
    auto sh = Get(id);
    if (!sh) continue;
    if (!sh->wake.Wait(ctx)) return;
  }
}

}  // namespace quav::terminal::pty
