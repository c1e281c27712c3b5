// Child processes the host owns completely, the Linux form of processes in a kill-on-close job:
// each child leads a process group (a session) of its own, inherits exactly the descriptors it
// is given, and is ended with everything it started by killing the group. The leader is not
// reaped until the group has been killed, so the group's id cannot be reused in between and the
// kill never reaches a stranger.
//
// A job also ends when its owner dies. A group started to end with the host gets that in three
// ways, each covering what the one before may miss:
// - the leader's death signal is SIGKILL, tied to a thread that lives as long as the process (the
//   signal follows the thread that started the child, not the process), and a leader whose host
//   died before it could set that does not start;
// - a guard, a shell in the group that reads a pipe only the host holds open, kills the whole
//   group (the harness's own children too) once the host is gone, however it ended; as a member
//   it keeps the group's id from being reused until it has killed it, so it never hits a
//   stranger. Before, it kills every process that carries the group's mark in its environment:
//   what left the group for a session of its own, as a job would still hold it;
// - the group is recorded in a ledger file (groups.h) that the next host reads at its start, to
//   end any group a host that died still left.
//
// The pieces are usable on their own: descriptors and pipes, the program search, the group
// process, the pipe end whose waits can be cut short, and the writing token that serialises
// input writes to one process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::platform {

class GroupLedger;

using base::ErrCanceled;
using base::ErrDeadlineExceeded;
// ErrCanceled when the context was cancelled, else ErrDeadlineExceeded.
std::exception_ptr ScopeError(const base::Context& ctx);

// A failure of a fixed kind that keeps its cause: it matches both the sentinel and the cause,
// and its text is the sentinel's text, a line feed and the cause's text.
base::Error Joined(const base::Sentinel& kind, std::exception_ptr cause);

// The exit code of a process ended by the kill of its group: the code a kill-on-close job gives
// its processes (0xE0000001) read as a signed 32-bit number.
inline constexpr int kKilledExitCode = -536870911;

// The exit code of a wait status: the status of a normal exit; kKilledExitCode for a death by
// SIGKILL (what closing a group sends); 128 and the number for a death by another signal.
int ExitCodeOf(int wait_status);

// An owned descriptor, closed when the object goes.
using Fd = base::Fd;

// A pipe whose two ends are close-on-exec, so no program started meanwhile by another thread
// inherits them. Throws base::ErrnoError ("pipe: ...").
struct Pipe {
  Fd read;
  Fd write;
};
Pipe MakePipe();

// The search path found no such program.
inline constexpr base::Sentinel ErrProgramNotFound{"executable file not found"};

// The program a name stands for: a name holding "/" is used unchanged; any other is searched in
// the colon-separated folders of path_env (empty entries, the current folder, are skipped) for
// an executable regular file. Throws an error of kind ErrProgramNotFound
// ("<%q name>: executable file not found in the search path").
std::string LookPath(std::string_view name, std::string_view path_env);

// This process's environment as NAME=VALUE entries, in its order: what a program started for
// the person (a notifier, an opener) is given unchanged.
std::vector<std::string> Environ();

// The path of this program's own executable, as the system knows it (/proc/self/exe). Throws
// base::ErrnoError when it cannot be read.
std::string SelfExecutable();

// What to start.
struct SpawnSpec {
  std::string path;               // the program to run, as found
  std::vector<std::string> argv;  // argv[0] is the name the program was asked by
  std::string dir;                // the working folder; empty keeps the host's
  // NAME=VALUE entries in the order given; empty entries and entries holding NUL are skipped.
  std::vector<std::string> env;
  // The child's descriptor numbers and the host's descriptors they are copies of. These, and
  // nothing else of the host, are open in the child.
  std::map<int, int> fds;
  // A session of its own (setsid): no controlling terminal. Otherwise only a group of its own.
  bool new_session = true;
  // A terminal device opened in the child as its standard input, output and error; in a new
  // session it becomes the controlling terminal. fds then must not name 0 to 2.
  std::string terminal{};
  // The group ends when this process does (see the head of this file). Such a start runs code of
  // its own in the child, on the thread that starts every such group.
  bool end_with_host = false;
  // Where a group that ends with the host is recorded while it runs; none: nowhere.
  std::shared_ptr<GroupLedger> ledger{};
  // An entry of the child's environment (NAME=VALUE, one of `env`) that only this group's
  // processes carry: with it the guard finds what left the group, and the next host tells the
  // group's processes from a stranger's once its leader and guard are gone. None: no such
  // search.
  std::string mark{};
};

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
  char state = 0;   // 'R', 'S', 'Z', ...
  pid_t group = 0;  // its process group
  pid_t session = 0;
  // When it started, in clock ticks after the boot: with the pid, an identity that a reused pid
  // does not share.
  uint64_t start = 0;
};
// None when there is no such process (or its line does not read).
std::optional<ProcStat> ReadProcStat(pid_t pid);
// ReadProcStat's start time.
std::optional<uint64_t> StartTime(pid_t pid);

// This process's identity, "<pid>.<start time>": what the guards of its groups and its ledger
// carry, so that the next host knows them from those of a host that still lives.
std::string HostIdentity();

// The argument list of the guard of a group with that mark (SpawnSpec::mark) a host of that
// identity started, as /proc/<pid>/cmdline shows it: the arguments, each ended by a NUL.
std::string GuardCommandLine(std::string_view host_identity, std::string_view mark);

// A child process that leads a process group of its own: the Linux form of a process alone in
// a kill-on-close job.
class GroupProcess {
 public:
  // Starts the process. Signal dispositions and the signal mask are reset to their defaults in
  // the child. Throws base::ErrnoError ("start <path>: <reason>").
  static std::unique_ptr<GroupProcess> Spawn(const SpawnSpec& spec);

  // Kills the group when it is still open and reaps the leader when Wait never did.
  ~GroupProcess();
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits without limit until the leader ends, kills what it left in its group (Close), then
  // reaps it and answers its exit code (ExitCodeOf); -1 when the wait fails. Call it once.
  int Wait();

  // Waits without limit until the leader ends and reaps it, leaving what it started in its group
  // running: for a program whose children are meant to outlive it (a viewer an opener starts).
  // From the call on, Close does nothing. Answers the exit code as Wait does. Call it once, and
  // not besides Wait, nor for a group that ends with the host.
  int Reap();

  // Kills every process of the group with SIGKILL, once: later calls, from any thread, do
  // nothing. The leader stays unreaped until then, so the group id is still this group's.
  void Close();
  bool Closed() const;

  // A descriptor that becomes readable when the leader ends (a pidfd), for a wait that can end
  // otherwise too (base::AwaitFd); valid while the leader is unreaped. Throws base::ErrnoError
  // ("watch <pid>: <reason>").
  Fd EndFd() const;
  // Lets the process run on as it is: from the call on, this object neither kills its group nor
  // waits for its leader, whose end is the system's to collect (an owner that stops watching
  // before the leader ends: a host that leaves while what it opened runs). Not for a group that
  // ends with the host, nor besides Wait or Reap.
  void LetGo();

 private:
  explicit GroupProcess(pid_t pid) : pid_(pid) {}
  static std::unique_ptr<GroupProcess> SpawnEndingWithHost(const SpawnSpec& spec);
  // After the leader is reaped: the ledger's entry goes, and the guard's pipe closes.
  void Released();

  const pid_t pid_;
  mutable std::mutex mu_;  // guards closed_
  bool closed_ = false;
  std::atomic<bool> reaped_{false};
  // Of a group that ends with the host: the host's end of the guard's pipe, and the ledger the
  // group is recorded in.
  Fd guard_;
  std::shared_ptr<GroupLedger> ledger_;
};

// A descriptor that several threads use at once and any of them may close: closing a
// descriptor does not wake a thread blocked on it, so every wait on it polls wake_fd() beside
// it, and the descriptor itself is closed only once no operation uses it.
class SharedFd {
 public:
  // Takes the descriptor. Throws base::ErrnoError when the wake-up descriptor cannot be made.
  explicit SharedFd(Fd fd);
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // The descriptor for one operation, or -1 after Close; Leave gives it back.
  int Enter();
  void Leave();
  // Ends waits in progress and refuses later ones; any number of times, from any thread.
  void Close();
  // Becomes readable at Close.
  int wake_fd() const { return wake_.get(); }

  // What WriteAll answers when Close cut its wait for room short.
  static constexpr int kCut = -1;
  // Writes all of data to fd, the descriptor Enter gave, which is non-blocking: while the far
  // end is full it waits for room, or for Close (kCut). 0 once all went, else the errno of the
  // failed write; a closed reader is EPIPE, never a SIGPIPE. *written counts the bytes that went.
  int WriteAll(int fd, std::string_view data, size_t* written);

 private:
  std::mutex mu_;  // guards fd_, users_ and closed_
  Fd fd_;
  int users_ = 0;
  bool closed_ = false;
  Fd wake_;  // an eventfd
};

// One end of a pipe held by the host, whose reads and writes can be cut short from another
// thread by Close: closing a descriptor does not wake a thread blocked on it, so every wait
// here is a poll that also watches a wake-up descriptor, and the descriptor itself is closed
// only once no operation uses it.
class PipeEnd {
 public:
  // Takes the descriptor. Throws base::ErrnoError when the wake-up descriptor cannot be made.
  explicit PipeEnd(Fd fd);
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Up to n bytes as they come; 0 at the end of input, after Close, or on a read failure. With
  // `ready` (bytes are likely waiting, say after a Pause) the read is tried before the wait.
  size_t Read(char* buf, size_t n, bool ready = false);
  // Waits for d, or until Close; false once closed.
  bool Pause(base::Duration d);
  // Writes all of data. On failure throws base::ErrnoError ("write: ...") and sets *written to
  // the bytes that went through before it; after Close the reason is EBADF. A closed reader
  // reads as EPIPE, never as a SIGPIPE.
  void Write(std::string_view data, size_t* written);
  // Writes what goes without waiting: true once all of data went, false when the pipe is full
  // with bytes left (*written says how many went). Fails as Write does.
  bool TryWrite(std::string_view data, size_t* written);

  // Ends waits in progress and refuses later ones; the descriptor closes as soon as no
  // operation uses it. Any number of times, from any thread.
  void Close();

 private:
  // Write, waiting for room when `wait`, else TryWrite.
  bool Put(std::string_view data, size_t* written, bool wait);

  SharedFd fd_;
  std::atomic<bool> nonblocking_{false};  // the descriptor was made non-blocking for reads
};

// Serialises the input writes to one process: a write holds the token while it runs, on the
// token's own task, so a caller that gives up leaves the write running and the next write waits
// for it. The two kinds name how a write that did not complete failed.
class WritingToken {
 public:
  WritingToken(const base::Sentinel& not_delivered, const base::Sentinel& uncertain);
  // Waits for a write still running.
  ~WritingToken();
  WritingToken(const WritingToken&) = delete;
  WritingToken& operator=(const WritingToken&) = delete;

  // Runs write while holding the token, and rethrows what it throws. When ctx ends before the
  // token is taken: an error of the not-delivered kind joined with the scope's error; when it
  // ends while the write runs: the uncertain kind joined with it, and the write goes on.
  void Write(const base::Context& ctx, std::function<void()> write);
  // The same, but `now` runs first on the caller's thread, holding the token: a write that never
  // waits (one that does not block, say), which says whether it finished. Only when it did not
  // does `rest` run, on the token's task, as write does above; what `now` throws comes back out.
  void Write(const base::Context& ctx, const std::function<bool()>& now,
             std::function<void()> rest);

 private:
  struct Result {
    std::mutex mu;  // guards done and error
    std::condition_variable_any cv;
    bool done = false;
    std::exception_ptr error;
  };
  void Work(std::stop_token stop);
  // Takes the token, waiting within ctx; refused as not delivered when ctx ends first.
  void take(const base::Context& ctx);
  // Lets the token go, for the next write.
  void release();
  // Runs write on the token's task, the token taken, and waits for it within ctx.
  void hand(const base::Context& ctx, std::function<void()> write);

  const base::Sentinel& not_delivered_;
  const base::Sentinel& uncertain_;
  std::mutex mu_;  // guards held_, job_ and result_
  std::condition_variable_any cv_;
  bool held_ = false;
  std::function<void()> job_;  // the write handed to the task
  std::shared_ptr<Result> result_;
  std::jthread task_;  // started with the first write; last, as it uses the members above
};

}  // namespace quav::platform
