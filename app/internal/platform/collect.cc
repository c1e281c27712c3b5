#include "app/internal/platform/collect.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stop_token>
#include <utility>

#include "app/internal/platform/process.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::platform {

Collected Collect(const base::Context& ctx, const CollectSpec& spec) {
  base::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) throw base::ErrnoError("open /dev/null", errno);
  base::Fd null_err;
  if (!spec.Stderr) {
    null_err = base::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_err.valid()) throw base::ErrnoError("open /dev/null", errno);
  }
  Pipe pipe = MakePipe();
  std::unique_ptr<GroupProcess> proc = GroupProcess::Spawn(SpawnSpec{
      spec.Path,
      spec.Argv,
      spec.Dir,
      spec.Env,
      {{0, null_in.get()},
       {1, pipe.write.get()},
       {2, spec.Stderr ? pipe.write.get() : null_err.get()}},
  });
  pipe.write.Reset();  // the child holds its own copies; the end of output needs ours closed
  PipeEnd out(std::move(pipe.read));

  // Written by the tasks only, and read here once they have been joined.
  Collected got;
  int code = -1;
  base::Signal exited;
  base::Signal drained;
  base::Tasks tasks;
  // On every way out the group is killed and the read cut short before the tasks are joined, so
  // that joining them never waits on the program.
  struct Ender {
    GroupProcess& proc;
    PipeEnd& out;
    base::Tasks& tasks;
    ~Ender() {
      proc.Close();
      out.Close();
      tasks.Close();
    }
  } ender{*proc, out, tasks};

  tasks.Start([&](std::stop_token) {
    code = proc->Wait();  // kills what the program left in its group once it has exited
    exited.Notify();
  });
  tasks.Start([&](std::stop_token) {
    char buf[4096];
    for (size_t n; (n = out.Read(buf, sizeof buf)) > 0;) {
      size_t room = spec.MaxBytes - std::min(got.Output.size(), spec.MaxBytes);
      got.Output.append(buf, std::min(n, room));
    }
    drained.Notify();
  });

  got.Ended = exited.Wait(ctx);
  proc->Close();  // past the context this ends the wait; otherwise the group is gone already
  if (!drained.Wait(base::Context().On(ctx.clock()).WithTimeout(spec.Drain))) out.Close();
  out.Close();
  tasks.Close();
  got.Code = code;
  return got;
}

std::string ExitText(int code) {
  if (code == kKilledExitCode) return "signal: killed";
  if (code < 0) return "the wait for it failed";
  return fmt::format("exit status {}", code);
}

}  // namespace quav::platform
