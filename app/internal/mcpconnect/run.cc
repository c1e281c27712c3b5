// The one short run of a harness program that reads or changes its configuration.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/mcpconnect/mcpconnect.h"
#include "app/internal/platform/process.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::mcpconnect {

namespace {

// How long the output may go on after the group was killed or the context ended: only a
// process that left the group still holds the pipe then.
constexpr base::Duration kDrainGrace = base::kSecond;

std::string ExitText(int code) {
  if (code == platform::kKilledExitCode) return "signal: killed";
  if (code < 0) return "the wait for it failed";
  return fmt::format("exit status {}", code);
}

}  // namespace

Ran RunProgram(const base::Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Ran ran;
  base::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) {
    ran.Error = std::make_exception_ptr(base::ErrnoError("open /dev/null", errno));
    return ran;
  }
  std::unique_ptr<platform::GroupProcess> proc;
  std::unique_ptr<platform::PipeEnd> out;
  try {
    platform::Pipe pipe = platform::MakePipe();
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        path,
        std::move(argv),
        "",
        env,
        {{0, null_in.get()}, {1, pipe.write.get()}, {2, pipe.write.get()}},
    });
    pipe.write.Reset();  // the child holds its own copies; the end of output needs ours closed
    out = std::make_unique<platform::PipeEnd>(std::move(pipe.read));
  } catch (const std::exception&) {
    ran.Error = std::current_exception();
    return ran;  // proc, if it started, dies with its group here
  }

  // Written by the tasks only, and read here once they have been joined.
  std::string text;
  int code = -1;
  base::Signal exited;
  base::Signal drained;
  base::Tasks tasks;
  // On every way out the group is killed and the read cut short before the tasks are joined,
  // so that joining them never waits on the program.
  struct Ender {
    platform::GroupProcess* proc;
    platform::PipeEnd* out;
    ~Ender() {
      proc->Close();
      out->Close();
    }
  } ender{proc.get(), out.get()};

  tasks.Start([&](std::stop_token) {
    code = proc->Wait();  // kills what the program left in its group once it has exited
    exited.Notify();
  });
  tasks.Start([&](std::stop_token) {
    char buf[4096];
    // Reading goes on past the bound, discarding, so that a chatty program is not held up on a
    // full pipe until it is cut off.
    for (size_t n; (n = out->Read(buf, sizeof buf)) > 0;) {
      size_t room = kOutputMax - std::min(text.size(), kOutputMax);
      text.append(buf, std::min(n, room));
    }
    drained.Notify();
  });

  bool ended = exited.Wait(ctx);
  if (!ended) proc->Close();
  if (!drained.Wait(ctx) && !drained.Wait(base::Context().WithTimeout(kDrainGrace))) out->Close();
  proc->Close();
  out->Close();
  tasks.Close();
  ran.Output = std::move(text);
  if (!ended) {
    ran.Error = std::make_exception_ptr(base::ContextError(ctx));
  } else if (code != 0) {
    ran.Error = std::make_exception_ptr(base::Error(ExitText(code)));
  }
  return ran;
}

}  // namespace quav::mcpconnect
