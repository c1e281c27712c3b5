#include "app/module/session/launcher/pipes/pipe_process.h"

#include <stdlib.h>

#include <span>

#include "app/module/session/launcher/pipes/output.h"
#include "base/error.h"

namespace quav::session::launcher::pipes {

namespace {

constexpr size_t kErrRead = 32 * 1024;
// How long the waiter lets the readers drain after the group is gone, before it ends reads that
// a process outside the group still holds open.
constexpr base::Duration kDrainWait = 200 * base::kMillisecond;

void ReadLines(platform::PipeEnd& in, const std::function<bool(LineBatch)>& lines) {
  LineSplitter split;
  // Whether the consumer asked for the next lines to gather.
  auto pass = [&](LineBatch batch) { return !batch.empty() && lines(std::move(batch)); };
  bool gathered = false;
  for (;;) {
    std::span<char> room = split.Room();
    // After a pause, what gathered meanwhile is read without a wait first.
    size_t n = in.Read(room.data(), room.size(), gathered);
    if (n == 0) break;
    split.Added(n);
    // A read that filled most of its room has more behind it already: no pause.
    gathered = pass(split.Take()) && n < room.size() / 2 && in.Pause(kGatherRead);
  }
  pass(split.Rest());
}

}  // namespace

PipeProcess::PipeProcess(base::TimeSource& clock)
    : clock_(clock), writing_(ErrFrameNotDelivered, ErrFrameUncertain) {}

std::unique_ptr<PipeProcess> PipeProcess::Start(const std::vector<std::string>& argv,
                                                const std::string& dir,
                                                const std::vector<std::string>& env,
                                                PipeCallbacks callbacks, base::TimeSource& clock,
                                                std::shared_ptr<platform::GroupLedger> ledger,
                                                std::string mark) {
  if (argv.empty()) throw base::Error("the harness has no command");
  const char* host_path = ::getenv("PATH");
  std::string path = platform::LookPath(argv[0], host_path == nullptr ? "" : host_path);

  platform::Pipe in = platform::MakePipe();
  platform::Pipe out = platform::MakePipe();
  platform::Pipe err = platform::MakePipe();
  std::unique_ptr<PipeProcess> p(new PipeProcess(clock));
  platform::SpawnSpec spec{
      path, argv, dir, env, {{0, in.read.get()}, {1, out.write.get()}, {2, err.write.get()}}};
  // As a job closes with its owner, the harness and all it started end with the host.
  spec.end_with_host = true;
  spec.ledger = std::move(ledger);
  spec.mark = std::move(mark);
  p->job_ = platform::GroupProcess::Spawn(spec);
  // The child holds its own copies of its ends.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  p->stdin_ = std::make_unique<platform::PipeEnd>(std::move(in.write));
  p->stdout_ = std::make_unique<platform::PipeEnd>(std::move(out.read));
  p->stderr_ = std::make_unique<platform::PipeEnd>(std::move(err.read));

  PipeProcess* self = p.get();
  self->out_reader_ = std::jthread([self, lines = std::move(callbacks.lines)] {
    ReadLines(*self->stdout_, lines);
    self->out_done_.Notify();
  });
  self->err_reader_ = std::jthread([self, err_cb = std::move(callbacks.err)] {
    std::vector<char> buf(kErrRead);
    for (size_t n; (n = self->stderr_->Read(buf.data(), buf.size())) > 0;) {
      err_cb(std::string_view(buf.data(), n));
    }
    self->err_done_.Notify();
  });
  self->waiter_ =
      std::jthread([self, cbs = std::move(callbacks)]() mutable { self->Waiter(std::move(cbs)); });
  return p;
}

void PipeProcess::Waiter(PipeCallbacks callbacks) {
  // Wait reaps the leader only after its group was killed, which ends what it left behind.
  int code = job_->Wait();
  exited_.Notify();
  auto drained = [&](const base::Context& ctx) {
    return out_done_.Wait(ctx) && err_done_.Wait(ctx);
  };
  if (!drained(base::Context().On(clock_).WithTimeout(kDrainWait))) {
    // Something outside the group still holds the pipes: stop reading them.
    stdout_->Close();
    stderr_->Close();
    drained(base::Context());
  }
  stdout_->Close();
  stderr_->Close();
  stdin_->Close();
  callbacks.exit(code);
}

PipeProcess::~PipeProcess() {
  Join();
  std::lock_guard lock(stop_mu_);
  if (stop_task_.joinable()) stop_task_.join();
}

void PipeProcess::Join() {
  CloseJob();
  std::lock_guard lock(join_mu_);
  if (waiter_.joinable()) waiter_.join();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

int PipeProcess::pid() const { return job_->pid(); }

void PipeProcess::CloseJob() {
  if (job_) job_->Close();
}

void PipeProcess::Write(const base::Context& ctx, std::string bytes) {
  // What the pipe takes at once goes from the caller's thread; only a write the pipe cannot
  // take whole waits, on the token's task, with what is left.
  struct Pending {
    std::string bytes;
    size_t sent = 0;
  };
  auto p = std::make_shared<Pending>();
  p->bytes = std::move(bytes);
  auto failed = [](size_t went) -> const base::Sentinel& {
    return went > 0 ? ErrFrameUncertain : ErrFrameNotDelivered;
  };
  writing_.Write(
      ctx,
      [&] {
        try {
          return stdin_->TryWrite(p->bytes, &p->sent);
        } catch (...) {
          throw platform::Joined(failed(p->sent), std::current_exception());
        }
      },
      [this, p, failed] {
        size_t written = 0;
        try {
          stdin_->Write(std::string_view(p->bytes).substr(p->sent), &written);
        } catch (...) {
          throw platform::Joined(failed(p->sent + written), std::current_exception());
        }
      });
}

void PipeProcess::TerminateAsync(base::Duration grace) {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_task_ = std::jthread([this, grace] { Terminate(grace); });
}

void PipeProcess::Terminate(base::Duration grace) {
  stdin_->Close();  // the harness sees the end of its input
  if (!exited_.Wait(base::Context().On(clock_).WithTimeout(grace))) {
    CloseJob();
    exited_.Wait();
  }
  CloseJob();
}

}  // namespace quav::session::launcher::pipes
