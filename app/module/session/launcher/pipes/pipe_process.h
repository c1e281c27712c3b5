// A harness process on three pipes, alone in its process group: its reading tasks, its waiter,
// its held input writes and its stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/platform/process.h"
#include "app/module/session/launcher/launcher.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"

namespace quav::session::launcher::pipes {

// Called from the process's own tasks.
struct PipeCallbacks {
  // The standard-output lines of one read, line ends removed; never an empty batch. True when
  // they leave their consumer in a stream of small pieces (a reply's text, say) that may gather
  // a moment before the next read: the reader then pauses kGatherRead first.
  std::function<bool(LineBatch lines)> lines;
  std::function<void(std::string_view bytes)> err;  // a read of standard error
  // Once, after every line and every byte of standard error was passed on.
  std::function<void(int exit_code)> exit;
};

// How long the output reader lets a stream of small pieces gather before its next read, when the
// consumer asks for it: a piece every few milliseconds then costs a wake-up and a read for
// several, not one each. Well below the pace at which a streamed text is shown.
constexpr base::Duration kGatherRead = 8 * base::kMillisecond;

class PipeProcess {
 public:
  // Starts argv[0] (searched on the host's PATH unless it holds "/") in dir with env, as a group
  // that ends with the host, recorded in `ledger` when there is one with `mark` (an entry of
  // env); `clock` measures the stop's grace and the reads after the exit. Throws: "the harness
  // has no command" for an empty argv, the search's ErrProgramNotFound, or the pipe and start
  // failures of the platform.
  static std::unique_ptr<PipeProcess> Start(const std::vector<std::string>& argv,
                                            const std::string& dir,
                                            const std::vector<std::string>& env,
                                            PipeCallbacks callbacks,
                                            base::TimeSource& clock = base::RealTime(),
                                            std::shared_ptr<platform::GroupLedger> ledger = {},
                                            std::string mark = {});

  // Kills the group and waits for the process's tasks (the exit callback runs first, when it
  // had not).
  ~PipeProcess();
  PipeProcess(const PipeProcess&) = delete;
  PipeProcess& operator=(const PipeProcess&) = delete;

  int pid() const;

  // Writes the bytes to standard input as one held write: ErrFrameNotDelivered or
  // ErrFrameUncertain joined with the cause when it does not complete.
  void Write(const base::Context& ctx, std::string bytes);

  // Closes standard input, gives the process up to grace (on the clock) to exit, then kills its
  // group, on a task of its own; only the first call acts.
  void TerminateAsync(base::Duration grace);

  // Kills the group (and so the process) at once; any number of times.
  void CloseJob();

  // Kills the group and waits until the exit callback has returned.
  void Join();

 private:
  explicit PipeProcess(base::TimeSource& clock);
  void Terminate(base::Duration grace);
  void Waiter(PipeCallbacks callbacks);

  base::TimeSource& clock_;
  std::unique_ptr<platform::GroupProcess> job_;
  std::unique_ptr<platform::PipeEnd> stdin_;
  std::unique_ptr<platform::PipeEnd> stdout_;
  std::unique_ptr<platform::PipeEnd> stderr_;
  platform::WritingToken writing_;
  base::Signal exited_;
  base::Signal out_done_;
  base::Signal err_done_;

  std::mutex stop_mu_;  // guards stopped_ and stop_task_
  bool stopped_ = false;
  std::jthread stop_task_;

  std::mutex join_mu_;  // guards joining the tasks below
  // Last: they use everything above.
  std::jthread out_reader_;
  std::jthread err_reader_;
  std::jthread waiter_;
};

}  // namespace quav::session::launcher::pipes
