// For the tests that run the agent program for real: a line channel over the standard input and
// output of a child started with an environment and working folder of the test's own, its
// standard error kept in a file. The child is ended when the channel goes: at the end of its
// input it should leave by itself, and it is killed when it has not within a bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/stream.h"
#include "base/error.h"

namespace quav::session::harness::claude::real {

class ProgramChannel : public LineChannel {
 public:
  // Starts args[0] (a path) in `dir` with exactly the variables `env` ("NAME=value"), its
  // standard error going to `stderr_path`.
  ProgramChannel(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& dir, const std::string& stderr_path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw base::ErrnoError("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // A group of its own, so that ending it ends what it started (the tools it runs).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      ::close(stdin_);
      ::close(stdout_);
      throw base::ErrnoError("posix_spawn " + args[0], rc);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::jthread([this] { ReadLines(); });
  }

  ~ProgramChannel() override {
    CloseInput();
    End(std::chrono::seconds(10));
    reader_.join();
    ::close(stdout_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  Receiver<std::string> Lines(const base::Context&) override {
    return Receiver<std::string>(lines_);
  }

  void Send(const base::Context&, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (stdin_ < 0) throw base::Error(ErrAnswerNotDelivered, "the program's input is closed");
    std::string framed(line);
    framed += '\n';
    size_t done = 0;
    while (done < framed.size()) {
      ssize_t n = ::write(stdin_, framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw base::Error(done == 0 ? ErrAnswerNotDelivered : ErrAnswerUncertain,
                          "the line was not delivered");
      }
      done += static_cast<size_t>(n);
    }
  }

  // Ends the program's input; it should leave in turn.
  void CloseInput() {
    std::lock_guard lock(mu_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits up to `bound` for the program to leave, then kills its group; gives its wait status.
  int End(std::chrono::milliseconds bound) {
    if (reaped_) return status_;
    bool left = false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(bound.count()));
      } while (n < 0 && errno == EINTR);
      left = n > 0;
    }
    if (!left) {
      killed_ = true;
      ::kill(-pid_, SIGKILL);
    }
    ::waitpid(pid_, &status_, 0);
    // What it started may outlive it and hold its output open.
    ::kill(-pid_, SIGKILL);
    reaped_ = true;
    return status_;
  }

  bool Killed() const { return killed_; }

 private:
  void ReadLines() {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        lines_->Send(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    lines_->Close();
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool killed_ = false;
  std::mutex mu_;   // guards stdin_ and the writes to it
  int stdin_ = -1;  // -1 once closed
  // Unbounded: a test that stops reading must not block the program.
  const std::shared_ptr<Stream<std::string>> lines_ =
      std::make_shared<Stream<std::string>>(size_t{1} << 20);
  std::jthread reader_;
};

}  // namespace quav::session::harness::claude::real
