// The stand-in host (fake_host.cc) as a child of a test, its output read line by line.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/platform/process.h"
#include "base/build_tree_testing.h"
#include "base/file.h"

namespace quav::daemon::fakes {

class FakeHost {
 public:
  // Starts `fake_host serve --mode=<mode> --socket=<socket> --token=<token> <extra...>`; with
  // `listening`, returns once it listens.
  FakeHost(const std::string& socket, const std::string& mode, const std::string& token,
           std::vector<std::string> extra = {}, bool listening = true) {
    platform::Pipe out = platform::MakePipe();
    platform::SpawnSpec spec;
    spec.path = FAKE_HOST;
    spec.argv = {FAKE_HOST, "serve", "--mode=" + mode, "--socket=" + socket, "--token=" + token};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.fds = {{1, out.write.get()}, {2, out.write.get()}};
    proc_ = platform::GroupProcess::Spawn(spec);
    out_ = std::move(out.read);
    if (listening) {
      EXPECT_TRUE(Expect("listening"));
    }
  }
  ~FakeHost() { Kill(); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Reads lines until one equals `line`; false at the end of the output.
  bool Expect(const std::string& line) {
    for (;;) {
      size_t nl;
      while ((nl = buffered_.find('\n')) != std::string::npos) {
        std::string got = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (got == line) return true;
      }
      char buf[256];
      ssize_t r = ::read(out_.get(), buf, sizeof buf);
      if (r <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(r));
    }
  }
  // The host dies at once, closing every connection it held.
  void Kill() {
    if (!proc_) return;
    proc_->Close();
    proc_->Wait();
    proc_.reset();
  }

 private:
  std::unique_ptr<platform::GroupProcess> proc_;
  base::Fd out_;
  std::string buffered_;
};

}  // namespace quav::daemon::fakes
