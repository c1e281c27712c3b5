// A program on a pseudo terminal, the Linux form of a process on a pseudo console: the program
// leads a session of its own with the terminal's far end as its controlling terminal and its
// standard input, output and error; the host holds the near end, where bytes written arrive as
// typed input (0x03 interrupts the foreground job) and reads give everything the program
// renders. The program's group is ended as a whole, and the leader stays unreaped until it has
// been, so the group id cannot be reused in between.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/error.h"

namespace quav::platform {

// The terminal's near end is closed.
inline constexpr base::Sentinel ErrPtyClosed{"file already closed"};

struct PtySpec {
  std::string path;               // the program to run, as found
  std::vector<std::string> argv;  // argv[0] is the name the program was asked by
  std::string dir;                // the working folder; empty keeps the host's
  // NAME=VALUE entries in the order given; empty entries and entries holding NUL are skipped.
  std::vector<std::string> env;
  int cols = 80;
  int rows = 24;
};

class PtyProcess {
 public:
  // Opens a terminal of the size and starts the program on it. Throws base::ErrnoError
  // ("open pty: ..." or "start <path>: ...").
  static std::unique_ptr<PtyProcess> Start(const PtySpec& spec);

  // Kills the group when it is still open, reaps the leader and closes the near end.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return group_->pid(); }

  // Waits until output can be read or the terminal has hung up; false once CloseTerminal ran.
  bool WaitReadable();
  // Reads what is there without waiting: the bytes read (at least 1), 0 when nothing is there
  // now, -1 at the end (every holder of the far end is gone, a failure, or CloseTerminal).
  ssize_t ReadNow(char* buf, size_t n);
  // The bytes waiting to be read now; 0 on a failure.
  size_t Available();
  // Writes all of data as typed input. Throws base::ErrnoError ("write: ...") and sets
  // *written to the bytes that went through; after CloseTerminal an error of kind ErrPtyClosed.
  void Write(std::string_view data, size_t* written);
  // Writes what the terminal takes now without waiting: the bytes that went, 0 while its input
  // is full. Throws as Write does.
  size_t WriteNow(std::string_view data);
  // Sets the terminal's size (the program gets SIGWINCH); ErrPtyClosed after CloseTerminal.
  void Resize(int cols, int rows);
  // Ends waits in progress and closes the near end once nothing uses it; any number of times.
  void CloseTerminal();

  // The near end for a poll of the caller's (output to read, room for input), kept open until
  // Release even past CloseTerminal; -1 once CloseTerminal ran.
  int Hold();
  void Release();
  // Polls readable once the leader has ended, unreaped or not, so that one thread can watch many
  // programs without waiting in Wait for each.
  int ExitFd() const { return exit_.get(); }

  // Waits without limit for the leader to end, kills what is left of its group (Kill), reaps
  // it and answers its exit code (ExitCodeOf); -1 when the wait fails. Call it once.
  int Wait();
  // Kills every process of the group with SIGKILL, once.
  void Kill();

 private:
  PtyProcess(std::unique_ptr<GroupProcess> group, Fd master, Fd exit);

  std::unique_ptr<GroupProcess> group_;
  SharedFd master_;  // the terminal's near end
  Fd exit_;          // the leader's process descriptor
};

}  // namespace quav::platform
