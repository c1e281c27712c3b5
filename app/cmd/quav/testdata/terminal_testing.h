// Runs the program on a pseudo terminal of its own, as a person types a command: what it wrote
// there and its exit code.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"

namespace quav::cmd::testing {

// The width of the terminal a command runs on unless a test gives another.
inline constexpr int kTerminalColumns = 200;

// quav with the configuration flags and the arguments on a terminal `cols` columns wide, with
// this process's environment less the variables named in `env` and those of `env` that have a
// value over it.
inline platform::PtySpec TerminalSpec(const std::map<std::string, std::string>& flags,
                                      const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env,
                                      int cols = kTerminalColumns) {
  platform::PtySpec spec;
  spec.path = QUAV_BIN;
  spec.argv = {QUAV_BIN};
  for (const auto& [name, value] : flags) {
    spec.argv.push_back("--" + name);
    spec.argv.push_back(value);
  }
  for (const std::string& a : args) spec.argv.push_back(a);
  for (std::string& entry : platform::Environ()) {
    if (env.count(entry.substr(0, entry.find('='))) == 0) spec.env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) spec.env.push_back(name + "=" + value);
  }
  spec.cols = cols;
  return spec;
}

// Runs quav as TerminalSpec says: what it wrote (line ends as "\n") and its exit code.
inline Said OnTerminal(const std::map<std::string, std::string>& flags,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       int cols = kTerminalColumns) {
  std::unique_ptr<platform::PtyProcess> p =
      platform::PtyProcess::Start(TerminalSpec(flags, args, env, cols));
  std::string out;
  char buf[4096];
  while (p->WaitReadable()) {
    ssize_t n = p->ReadNow(buf, sizeof buf);
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int code = p->Wait();
  // A terminal carries both streams as one: neither is told apart.
  return {std::regex_replace(out, std::regex("\r\n"), "\n"), code, {}, {}};
}

// An English-speaking person's locale: LANG says it, and nothing before it in the order quav
// reads them says otherwise.
inline const std::map<std::string, std::string>& English() {
  static const std::map<std::string, std::string> env = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}};
  return env;
}

// A Chinese-speaking person's locale, told as English() tells the English one.
inline const std::map<std::string, std::string>& Chinese() {
  static const std::map<std::string, std::string> env = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}};
  return env;
}

// A host the test's commands reach as a person's do, on a terminal of their own; at the end the
// host is stopped, whether the test started it or a command did in the background.
class TerminalHostTest : public AgentHostTest {
 protected:
  void TearDown() override { StopAnyHost(); }
  // The command on a terminal, in English unless env says otherwise.
  Said Words(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = English()) {
    return OnTerminal(folders_.flags(), args, env);
  }
};

// quav on a terminal of its own, answered as a person types: what it wrote there (line ends as
// "\n") and its exit code once it ends.
class Typing {
 public:
  Typing(const std::map<std::string, std::string>& flags, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = English())
      : pty_(platform::PtyProcess::Start(TerminalSpec(flags, args, env))) {}
  // Reads until the text shows after what an earlier wait saw; false when the terminal ends or a
  // minute passes first.
  bool Saw(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    size_t at = 0;
    while ((at = Out().find(text, seen_)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return false;
    }
    seen_ = at + text.size();
    return true;
  }
  void Type(const std::string& keys) {
    size_t written = 0;
    pty_->Write(keys, &written);
  }
  // Reads to the end; the exit code.
  int End() {
    while (Read(60000)) {
    }
    return pty_->Wait();
  }
  std::string Out() const { return std::regex_replace(out_, std::regex("\r\n"), "\n"); }

 private:
  // Reads what comes within the time; false at the end of the output or when nothing came.
  bool Read(int ms) {
    int fd = pty_->Hold();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    pty_->Release();
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = pty_->ReadNow(buf, sizeof buf);
    if (n < 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::unique_ptr<platform::PtyProcess> pty_;
  std::string out_;
  size_t seen_ = 0;
};

}  // namespace quav::cmd::testing
