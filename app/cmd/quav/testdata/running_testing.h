// A command that keeps running (an event stream) in the tests through the program, its output
// read line by line as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/file.h"

namespace quav::cmd::testing {

class Running {
 public:
  explicit Running(const std::vector<std::string>& argv) {
    platform::Pipe out = platform::MakePipe();
    base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::SpawnSpec spec;
    spec.path = argv[0];
    spec.argv = argv;
    spec.env = platform::Environ();
    spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
    proc_ = platform::GroupProcess::Spawn(spec);
    out.write.Reset();
    out_ = std::move(out.read);
  }
  ~Running() { proc_->Close(); }

  // The next whole line, or empty when none came within the wait (or the output ended).
  std::string Line(std::chrono::seconds wait = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int Wait() { return proc_->Wait(); }
  pid_t pid() const { return proc_->pid(); }

 private:
  std::unique_ptr<platform::GroupProcess> proc_;
  base::Fd out_;
  std::string buf_;
};

}  // namespace quav::cmd::testing
