// For the echo harness's tests and benchmark: a line channel over the standard input and output
// of a real child process (a line loop-back such as /bin/cat), standing in for the launcher.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/error.h"

namespace quav::session::harness::echo {

class PipeChannel : public LineChannel {
 public:
  // Starts the program with its standard input and output on pipes of ours.
  explicit PipeChannel(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw base::ErrnoError("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      ::close(stdin_);
      ::close(stdout_);
      throw base::ErrnoError("posix_spawnp", rc);
    }
    reader_ = std::jthread([this] { ReadLines(); });
  }

  ~PipeChannel() override {
    CloseInput();
    reader_.join();  // the program ends at the end of its input, and so does its output
    ::close(stdout_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  Receiver<std::string> Lines(const base::Context&) override {
    return Receiver<std::string>(lines_);
  }

  void Send(const base::Context&, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (stdin_ < 0) throw base::Error(ErrAnswerNotDelivered, "launcher: runtime is not running");
    std::string framed(line);
    framed += '\n';
    size_t done = 0;
    while (done < framed.size()) {
      ssize_t n = ::write(stdin_, framed.data() + done, framed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw base::Error(done == 0 ? ErrAnswerNotDelivered : ErrAnswerUncertain,
                          "launcher: frame was not delivered");
      }
      done += static_cast<size_t>(n);
    }
  }

  // Ends the program's input; it ends its output in turn.
  void CloseInput() {
    std::lock_guard lock(mu_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  void ReadLines() {
    std::string pending;
    char buf[4096];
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
  int stdout_ = -1;
  std::mutex mu_;   // guards stdin_ and the writes to it
  int stdin_ = -1;  // -1 once closed
  const std::shared_ptr<Stream<std::string>> lines_ = std::make_shared<Stream<std::string>>(4096);
  std::jthread reader_;
};

}  // namespace quav::session::harness::echo
