#include "app/module/terminal/pty/process.h"

#include <errno.h>
#include <fmt/core.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "base/signal.h"
#include "base/wait.h"

namespace quav::terminal::pty {

namespace {

constexpr size_t kReadBuffer = 32 * 1024;
// How long output still queued when the program ended is read before the terminal is closed.
constexpr base::Duration kReadAfterExit = 200 * base::kMillisecond;

int ClampSize(int n) { return std::clamp(n, 1, 32767); }

class Core;

// The one thread that serves every terminal of the program: it reads their output, types their
// input, sees their ends and keeps their stop's grace. A terminal costs no thread of its own, so
// shells that are stopping (a closed terminal's during its grace) cost none either.
class Poller {
 public:
  // Made at the first start and kept for the program's life; its loop is stopped and joined as
  // the program ends, after every terminal's owner has let it go.
  static Poller& Get() {
    static Poller p;
    return p;
  }

  // Watches the core's terminal and its end; throws base::ErrnoError when it cannot.
  void Add(const std::shared_ptr<Core>& c);
  // The core has something to do (input, a stop, an armed deadline): the loop looks at it soon.
  void Poke(uint64_t id);
  // Changes what is watched on a descriptor of a core; kind 0 its terminal, 1 its end.
  void Watch(uint64_t id, int kind, int fd, int op, uint32_t events);
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  Poller();
  void Loop(const std::stop_token& stop);
  std::shared_ptr<Core> Find(uint64_t id);

  base::Fd ep_;
  base::Fd wake_;  // an eventfd: Poke
  std::mutex mu_;  // guards cores_, poked_ and next_
  std::map<uint64_t, std::shared_ptr<Core>> cores_;
  std::set<uint64_t> poked_;
  uint64_t next_ = 1;
  std::jthread thread_;  // last: the loop uses the members above
};

// What one input write is to the loop.
struct Job {
  std::string data;
  size_t done = 0;
  bool started = false;   // a byte of it was offered to the terminal
  bool finished = false;  // all went, or it failed
  std::exception_ptr error;
};

// A shell on a pseudo terminal, served by the poller.
class Core {
 public:
  Core(std::unique_ptr<platform::PtyProcess> pty, OutputFunc on_output, ExitFunc on_exit,
       base::TimeSource& clock)
      : clock_(clock),
        pty_(std::move(pty)),
        on_output_(std::move(on_output)),
        on_exit_(std::move(on_exit)) {}

  uint64_t id = 0;  // set once by the poller before it watches anything

  // The descriptors the poller watches at first.
  int TerminalFd() {
    master_ = pty_->Hold();
    return master_;
  }
  int ExitFd() const { return pty_->ExitFd(); }

  void Write(const base::Context& ctx, std::string_view data) {
    auto job = std::make_shared<Job>();
    job->data = std::string(data);
    {
      std::lock_guard lock(mu_);
      if (ctx.Done()) throw platform::Joined(ErrInputNotDelivered, platform::ScopeError(ctx));
      if (finished_) throw base::Error(platform::ErrPtyClosed);
      jobs_.push_back(job);
    }
    Poller::Get().Poke(id);
    std::unique_lock lock(mu_);
    if (base::Wait(jobs_cv_, lock, ctx, [&] { return job->finished; })) {
      if (job->error) std::rethrow_exception(job->error);
      return;
    }
    if (!job->started) {
      // Writes are one at a time: one that has not begun is taken back whole.
      std::erase(jobs_, job);
      throw platform::Joined(ErrInputNotDelivered, platform::ScopeError(ctx));
    }
    throw platform::Joined(ErrInputUncertain, platform::ScopeError(ctx));
  }

  void ResizeHeld(int cols, int rows,
                  const std::function<void(const ResizeOutput::HeldResize&)>& wrap) {
    std::lock_guard lock(output_mu_);
    wrap([&](const ResizeOutput::Sink& sink) {
      // What waits now was rendered before the change; two passes catch what arrives while the
      // first is delivered.
      char buf[kReadBuffer];
      for (int pass = 0; pass < 2; ++pass) {
        size_t left = pty_->Available();
        while (left > 0) {
          ssize_t n = pty_->ReadNow(buf, std::min(left, sizeof buf));
          if (n < 0) throw base::Error(platform::ErrPtyClosed);
          if (n == 0) break;
          left -= std::min(left, static_cast<size_t>(n));
          if (!output_end_) sink(std::string_view(buf, static_cast<size_t>(n)));
        }
      }
      pty_->Resize(ClampSize(cols), ClampSize(rows));
      // The terminal passes the program's bytes as written, so the change sits exactly here.
      return false;
    });
  }

  void Resize(int cols, int rows) {
    ResizeHeld(cols, rows, [this](const ResizeOutput::HeldResize& held) { held(on_output_); });
  }

  bool Stop(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      stopping_ = true;
      if (!finished_) {
        // Ctrl-C queues behind a write in flight; a shell that is never typed into is ended
        // with its group all the same.
        auto ctrl_c = std::make_shared<Job>();
        ctrl_c->data = "\x03";
        jobs_.push_back(std::move(ctrl_c));
        kill_at_ = base::Later(clock_.Steady(), std::chrono::duration_cast<base::Duration>(grace));
        ArmLocked(*kill_at_);
      }
    }
    Poller::Get().Poke(id);
    return true;
  }

  void WaitExited() { exited_.Wait(); }
  void Kill() { pty_->Kill(); }

  // The handle goes: no callback runs after this returns, and the group is ended. Off the loop
  // this also waits until the loop is done with the terminal, so that nothing of the caller's
  // (the clock) is used after.
  void Detach() {
    {
      std::lock_guard lock(output_mu_);
      output_end_ = true;
    }
    const bool on_loop = Poller::Get().OnThread();
    if (on_loop) {
      // Only from the exit callback itself: it runs once, and the loop finishes without it.
      detached_ = true;
    } else {
      std::lock_guard lock(exit_mu_);
      detached_ = true;
    }
    pty_->Kill();
    if (!on_loop) done_.Wait();
  }

  // The earliest deadline on a clock that moves with real time; nothing when none is set.
  std::optional<std::chrono::steady_clock::time_point> RealDeadline() {
    std::lock_guard lock(mu_);
    std::optional<std::chrono::steady_clock::time_point> soonest;
    for (const std::optional<base::Instant>& at : {kill_at_, close_at_}) {
      if (!at) continue;
      auto real = clock_.RealTimeOf(*at);
      if (real && (!soonest || *real < *soonest)) soonest = real;
    }
    return soonest;
  }

  // One turn of the loop for this terminal: events are the terminal's poll events (0 when it was
  // not reported), ended that its end was. True once it is finished and may be let go.
  bool Step(uint32_t events, bool ended, char* buf) {
    if (finished_) return true;
    if (watching_ && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ReadOnce(buf);
    WriteWaiting();
    if (ended && !exited_.Notified()) {
      Poller::Get().Watch(id, 1, pty_->ExitFd(), EPOLL_CTL_DEL, 0);
      code_ = pty_->Wait();  // at once: the leader has ended
      exited_.Notify();
      std::lock_guard lock(mu_);
      kill_at_.reset();
      close_at_ = base::Later(clock_.Steady(), kReadAfterExit);
      ArmLocked(*close_at_);
    }
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      const base::Instant now = clock_.Steady();
      if (kill_at_ && now >= *kill_at_) {
        kill_at_.reset();
        pty_->Kill();
      }
      // Output still queued when the program ended is read for a short while; a process that
      // keeps the terminal open past its leader is cut off by closing it.
      if (exited_.Notified() && (read_done_ || (close_at_ && now >= *close_at_))) finish = true;
    }
    if (finish) {
      Finish();
      return true;
    }
    UpdateWatch();
    return false;
  }

 private:
  // REQUIRES: mu_ held. A clock moved by hand wakes the loop itself when it reaches `at`; the
  // real one is waited for by the loop's own timeout.
  void ArmLocked(base::Instant at) {
    if (clock_.RealTimeOf(at)) return;
    auto alarm = std::make_unique<Alarm>();
    const uint64_t me = id;
    alarm->poke = std::make_unique<std::stop_callback<std::function<void()>>>(
        alarm->wake.get_token(), std::function<void()>([me] { Poller::Get().Poke(me); }));
    alarm->armed = clock_.Arm(at, alarm->wake);
    alarms_.push_back(std::move(alarm));
  }

  void ReadOnce(char* buf) {
    std::lock_guard lock(output_mu_);
    ssize_t n = pty_->ReadNow(buf, kReadBuffer);
    if (n > 0 && !output_end_) on_output_(std::string_view(buf, static_cast<size_t>(n)));
    if (n < 0) {
      // Every holder of the far end is gone: nothing more comes.
      StopWatching();
      std::lock_guard l(mu_);
      read_done_ = true;
    }
  }

  void WriteWaiting() {
    std::unique_lock lock(mu_);
    bool changed = false;
    while (!jobs_.empty()) {
      std::shared_ptr<Job> job = jobs_.front();
      job->started = true;
      try {
        size_t n = pty_->WriteNow(std::string_view(job->data).substr(job->done));
        job->done += n;
        if (n == 0 && job->done < job->data.size()) break;  // full: the loop waits for room
      } catch (...) {
        job->error = std::current_exception();
        job->done = job->data.size();
      }
      if (job->done < job->data.size()) continue;
      job->finished = true;
      jobs_.pop_front();
      changed = true;
    }
    lock.unlock();
    if (changed) jobs_cv_.notify_all();
  }

  // Watches for room only while input waits.
  void UpdateWatch() {
    bool want;
    {
      std::lock_guard lock(mu_);
      want = !jobs_.empty();
    }
    if (!watching_ || want == watching_out_) return;
    watching_out_ = want;
    Poller::Get().Watch(id, 0, master_, EPOLL_CTL_MOD, EPOLLIN | (want ? EPOLLOUT : 0u));
  }

  void StopWatching() {
    if (!watching_) return;
    watching_ = false;
    Poller::Get().Watch(id, 0, master_, EPOLL_CTL_DEL, 0);
  }

  void Finish() {
    StopWatching();
    pty_->Release();
    pty_->CloseTerminal();
    std::vector<std::unique_ptr<Alarm>> alarms;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      kill_at_.reset();
      close_at_.reset();
      alarms.swap(alarms_);
      for (const std::shared_ptr<Job>& job : jobs_) {
        job->error = std::make_exception_ptr(base::Error(platform::ErrPtyClosed));
        job->finished = true;
      }
      jobs_.clear();
    }
    jobs_cv_.notify_all();
    alarms.clear();
    {
      std::lock_guard lock(output_mu_);
      output_end_ = true;
    }
    {
      std::lock_guard lock(exit_mu_);
      try {
        if (!detached_) on_exit_(code_);
      } catch (const std::exception&) {
        // The exit is told once either way; the loop goes on for the other terminals.
      }
    }
    done_.Notify();
  }

  // A deadline on a clock moved by hand.
  struct Alarm {
    std::stop_source wake;
    std::unique_ptr<std::stop_callback<std::function<void()>>> poke;
    std::shared_ptr<void> armed;  // last: it goes first, before what it requests
  };

  base::TimeSource& clock_;  // measures the stop's grace and the reads after the exit
  std::unique_ptr<platform::PtyProcess> pty_;
  const OutputFunc on_output_;
  const ExitFunc on_exit_;

  // The loop's own, touched by nothing else.
  int master_ = -1;            // the terminal's near end, held until Finish
  bool watching_ = true;       // the terminal is watched
  bool watching_out_ = false;  // ... for room too
  int code_ = -1;

  base::Signal exited_;  // the leader has ended and is reaped
  base::Signal done_;    // finished: the terminal is closed and the exit told

  std::mutex mu_;  // guards what follows up to output_mu_
  std::condition_variable_any jobs_cv_;
  std::deque<std::shared_ptr<Job>> jobs_;  // in order; the first is being written
  bool stopping_ = false;
  bool read_done_ = false;
  bool finished_ = false;
  std::optional<base::Instant> kill_at_;   // the stop's grace ends: the group is ended
  std::optional<base::Instant> close_at_;  // the reads after the exit end
  std::vector<std::unique_ptr<Alarm>> alarms_;

  // Held for every delivery of output, so deliveries never interleave; guards output_end_.
  std::mutex output_mu_;
  bool output_end_ = false;
  // Held while the exit is told; guards detached_.
  std::mutex exit_mu_;
  std::atomic<bool> detached_ = false;
};

Poller::Poller() {
  ep_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_.valid()) throw base::ErrnoError("epoll_create1", errno);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw base::ErrnoError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    throw base::ErrnoError("epoll_ctl", errno);
  }
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Poller::Add(const std::shared_ptr<Core>& c) {
  {
    std::lock_guard lock(mu_);
    c->id = next_++;
    cores_.emplace(c->id, c);
  }
  const int fd = c->TerminalFd();
  try {
    if (fd < 0) throw base::Error(platform::ErrPtyClosed);
    Watch(c->id, 0, fd, EPOLL_CTL_ADD, EPOLLIN);
    Watch(c->id, 1, c->ExitFd(), EPOLL_CTL_ADD, EPOLLIN);
  } catch (...) {
    if (fd >= 0) Watch(c->id, 0, fd, EPOLL_CTL_DEL, 0);
    Watch(c->id, 1, c->ExitFd(), EPOLL_CTL_DEL, 0);
    std::lock_guard lock(mu_);
    cores_.erase(c->id);
    throw;
  }
}

void Poller::Watch(uint64_t id, int kind, int fd, int op, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id << 1 | static_cast<uint64_t>(kind);
  if (::epoll_ctl(ep_.get(), op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev) != 0 &&
      op != EPOLL_CTL_DEL) {
    throw base::ErrnoError("epoll_ctl", errno);
  }
}

void Poller::Poke(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    poked_.insert(id);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

std::shared_ptr<Core> Poller::Find(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = cores_.find(id);
  return it == cores_.end() ? nullptr : it->second;
}

void Poller::Loop(const std::stop_token& stop) {
  static char buf[kReadBuffer];
  epoll_event events[64];
  // A stop wakes the loop as a poke does.
  std::stop_callback woken(stop, [this] { Poke(0); });
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Core>> all;
    {
      std::lock_guard lock(mu_);
      all.reserve(cores_.size());
      for (const auto& [id, c] : cores_) all.push_back(c);
    }
    // Deadlines are few: a stopping terminal's grace and an ended one's last reads.
    std::optional<std::chrono::steady_clock::time_point> soonest;
    std::vector<std::shared_ptr<Core>> timed;
    for (const std::shared_ptr<Core>& c : all) {
      if (auto at = c->RealDeadline()) {
        timed.push_back(c);
        if (!soonest || *at < *soonest) soonest = at;
      }
    }
    all.clear();
    int timeout = -1;
    if (soonest) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*soonest - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    int n = ::epoll_wait(ep_.get(), events, 64, timeout);
    if (n < 0) n = 0;  // EINTR

    // What each core was told, gathered first so that a core steps once a turn.
    std::map<uint64_t, std::pair<uint32_t, bool>> told;
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      auto& t = told[key >> 1];
      if ((key & 1) != 0) {
        t.second = true;
      } else {
        t.first |= events[i].events;
      }
    }
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : poked_) told.try_emplace(id);
      poked_.clear();
    }
    for (const std::shared_ptr<Core>& c : timed) told.try_emplace(c->id);
    timed.clear();

    for (const auto& [id, what] : told) {
      std::shared_ptr<Core> c = Find(id);
      if (!c) continue;
      bool gone = true;
      try {
        gone = c->Step(what.first, what.second, buf);
      } catch (const std::exception&) {
        // A step that cannot go on ends the terminal's group; its end comes as usual.
        c->Kill();
        gone = false;
      }
      if (gone) {
        std::lock_guard lock(mu_);
        cores_.erase(id);
      }
      // The last hold of a finished core may go here, on the loop.
      c.reset();
    }
  }
}

// The handle the Shells hold.
class TerminalProcess : public Process, public ResizeOutput {
 public:
  explicit TerminalProcess(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Ends the group; no callback runs once this returns.
  ~TerminalProcess() override { core_->Detach(); }

  void Write(const base::Context& ctx, std::string_view data) override { core_->Write(ctx, data); }
  void Resize(int cols, int rows) override { core_->Resize(cols, rows); }
  void ResizeHeld(int cols, int rows, const std::function<void(const HeldResize&)>& wrap) override {
    core_->ResizeHeld(cols, rows, wrap);
  }
  void Stop(std::chrono::milliseconds grace) override { core_->Stop(grace); }
  void Terminate(std::chrono::milliseconds grace) override {
    if (!core_->Stop(grace)) return;
    core_->WaitExited();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

bool ValidCodePage(uint32_t code_page) {
  if (code_page == 65001) return true;
  if (code_page == 0) return false;
  std::string name = fmt::format("CP{}", code_page);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

std::shared_ptr<Process> StartProcess(const std::vector<std::string>& argv, const std::string& dir,
                                      const std::vector<std::string>& env, int cols, int rows,
                                      std::optional<uint32_t> code_page, OutputFunc on_output,
                                      ExitFunc on_exit, base::TimeSource& clock) {
  if (argv.empty()) throw base::Error("the harness has no command");
  uint32_t cp = code_page.value_or(65001);
  // The terminal carries bytes as they are, so a valid code page needs no set-up here.
  if (cp != 0 && !ValidCodePage(cp)) {
    throw base::Error(fmt::format("invalid console code page {}", cp));
  }
  const char* path_env = ::getenv("PATH");
  platform::PtySpec spec;
  spec.path = platform::LookPath(argv[0], path_env ? path_env : "");
  spec.argv = argv;
  spec.dir = dir;
  spec.env = env;
  spec.cols = ClampSize(cols);
  spec.rows = ClampSize(rows);
  Poller& poller = Poller::Get();
  auto core = std::make_shared<Core>(platform::PtyProcess::Start(spec), std::move(on_output),
                                     std::move(on_exit), clock);
  poller.Add(core);
  return std::make_shared<TerminalProcess>(std::move(core));
}

std::pair<int, bool> RunConsoleSetup(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--internal-console-code-page") return {0, false};
  if (args.size() != 5) return {1, true};
  const std::string& text = args[1];
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {1, true};
  }
  uint64_t cp = std::stoull(text);
  if (cp == 0 || cp > UINT32_MAX || !ValidCodePage(static_cast<uint32_t>(cp))) return {1, true};
  return {0, true};
}

}  // namespace quav::terminal::pty
