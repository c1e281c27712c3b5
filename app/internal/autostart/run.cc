// The outside programs the manager drives (systemctl, loginctl): run to their end under a limit,
// their output kept only to word a failure.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/autostart/autostart.h"
#include "app/internal/platform/process.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace quav::autostart {

namespace {

std::string PathOf(const std::vector<std::string>& env) {
  std::string path;
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);  // the last entry wins, as for the child
  }
  return path;
}

}  // namespace

void RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, base::Duration limit,
                base::TimeSource& clock) {
  std::string output;
  auto failed = [&](std::exception_ptr cause) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return base::Error(fmt::format("{} {}: {}: {}", program, joined, base::TextOf(cause),
                                   base::TrimUnicodeSpace(output)),
                       cause);
  };

  std::unique_ptr<platform::GroupProcess> proc;
  std::unique_ptr<platform::PipeEnd> out;
  try {
    std::string exe = platform::LookPath(program, PathOf(env));
    base::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) throw base::ErrnoError("open /dev/null", errno);
    platform::Pipe pipe = platform::MakePipe();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = platform::GroupProcess::Spawn(platform::SpawnSpec{
        exe,
        std::move(argv),
        "",
        env,
        {{0, null_in.get()}, {1, pipe.write.get()}, {2, pipe.write.get()}},
    });
    pipe.write.Reset();  // the child holds its own copies; the end of output needs ours closed
    out = std::make_unique<platform::PipeEnd>(std::move(pipe.read));
  } catch (const std::exception&) {
    throw failed(std::current_exception());  // a started process, if any, dies with proc
  }

  // Written by their tasks only, and read here once the tasks have been joined.
  int code = -1;
  base::Signal exited;
  base::Signal drained;
  base::Tasks tasks;
  tasks.Start([&](std::stop_token) {
    code = proc->Wait();  // kills what the program left in its group once it has exited
    exited.Notify();
  });
  tasks.Start([&](std::stop_token) {
    char buf[4096];
    // Reading goes on past the bound, discarding, so that a chatty program is not held up on a
    // full pipe until its limit.
    for (size_t n; (n = out->Read(buf, sizeof buf)) > 0;) {
      size_t room = kRunOutputMax - std::min(output.size(), kRunOutputMax);
      output.append(buf, std::min(n, room));
    }
    drained.Notify();
  });

  base::Context on = base::Context().On(clock);
  base::Context within = on.WithTimeout(limit);
  bool in_time = exited.Wait(within);
  proc->Close();  // at the limit this ends the wait; otherwise the group is gone already
  // Output still held open by something outside the group is not waited for long.
  if (!drained.Wait(on.WithTimeout(in_time ? base::kSecond : base::Duration(0)))) out->Close();
  out->Close();
  tasks.Close();

  if (!in_time) {
    throw failed(std::make_exception_ptr(
        base::Error(base::ErrDeadlineExceeded,
                    fmt::format("still running after {}", base::FormatDuration(limit)))));
  }
  if (code != 0) {
    throw failed(std::make_exception_ptr(base::Error(fmt::format("exit status {}", code))));
  }
}

}  // namespace quav::autostart
