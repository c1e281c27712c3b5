// A whole host for the benchmarks that measure one: `quav serve` run as a process in a folder of
// its own (its configuration, home and data folders below it), started and awaited until it
// serves, and the calls made to it over its socket and through its command line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/shell_testing.h"
#include "bench/socket_rig.h"

extern char** environ;

namespace quav::benchrig {

using base::testing::ShellQuoted;

// A chunked body joined: each chunk's size line (hexadecimal) and its bytes, to the empty one.
inline std::string Unchunked(const std::string& in) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos) throw std::runtime_error("a chunked answer cut short");
    const size_t n = std::stoul(in.substr(at, eol - at), nullptr, 16);
    if (n == 0) return out;
    if (eol + 2 + n > in.size()) throw std::runtime_error("a chunked answer cut short");
    out.append(in, eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

// ROUNDS from a whole-host bench's command line (its first word), `fallback` when absent or not a
// positive number.
inline int Rounds(int argc, char** argv, int fallback) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : fallback;
  return rounds > 0 ? rounds : fallback;
}

// The programs a whole-host bench measures: the built one, then each further QUAV of its command
// line (its words after ROUNDS).
inline std::vector<std::string> Programs(int argc, char** argv, const std::string& built) {
  std::vector<std::string> programs = {built};
  for (int i = 2; i < argc; ++i) programs.emplace_back(argv[i]);
  return programs;
}

// A whole-host bench's main: run(argc, argv)'s exit code, or 1 with the failure said on stderr
// after the bench's name.
inline int Main(const char* bench, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", bench, e.what());
    return 1;
  }
}

// One `quav serve` in a folder of its own; a failure throws std::runtime_error. The folder holds
// conf/ (for the bench to write before Start), home/work/ and data/ (with the socket); the host is
// stopped and the folder removed at the end.
class ServedHost {
 public:
  explicit ServedHost(std::string quav) : quav_(std::move(quav)), dir_(TempDir()) {
    base::MakeDirs(dir_ + "/conf", 0700);
    base::MakeDirs(dir_ + "/home/work", 0700);
    base::MakeDirs(dir_ + "/data", 0700);
    socket_ = dir_ + "/data/quav.sock";
    flags_ = {"--config", dir_ + "/conf",     "--data-dir", dir_ + "/data", "--harness-connect",
              "off",      "--host-own-scope", "false",      "--socket",     socket_};
  }
  ~ServedHost() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  ServedHost(const ServedHost&) = delete;
  ServedHost& operator=(const ServedHost&) = delete;

  const std::string& quav() const { return quav_; }
  pid_t pid() const { return pid_; }

 protected:
  // Starts the host with HOME in its folder (and, with own_settings_dropped, none of the caller's
  // QUAV_ or QEL_ settings) and waits until it says it serves; its later output goes nowhere.
  void Start(bool own_settings_dropped = false) {
    std::vector<std::string> argv = {quav_, "serve"};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("HOME=")) continue;
      if (own_settings_dropped && (kv.starts_with("QUAV_") || kv.starts_with("QEL_"))) continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + dir_ + "/home");
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + quav_);
    }
    const int out = fds[0];
    std::string said;
    char buf[512];
    auto fail = [&](const std::string& why) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      ::close(out);
      throw std::runtime_error(why + ": " + said);
    };
    while (said.find("; stop with Ctrl-C\n") == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) fail("the host did not serve within a minute");
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) fail("the host ended");
      said.append(buf, static_cast<size_t>(n));
    }
    // A reader that never reads would stop the host once the pipe fills.
    std::thread([out] {
      char sink[4096];
      while (::read(out, sink, sizeof sink) > 0) {
      }
      ::close(out);
    }).detach();
    token_ = base::ReadFile(socket_ + ".token");
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The host's processor time so far (its own threads, through its CPU clock), in milliseconds.
  double CpuMs() const {
    clockid_t id;
    if (::clock_getcpuclockid(pid_, &id) != 0) throw std::runtime_error("no CPU clock of the host");
    struct timespec t;
    if (::clock_gettime(id, &t) != 0) {
      throw std::runtime_error("the host's CPU clock cannot be read");
    }
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  // A command run against the host, its answer in JSON.
  nlohmann::json Quav(const std::vector<std::string>& args) {
    std::string cmd = "HOME=" + ShellQuoted(dir_ + "/home") + " " + ShellQuoted(quav_);
    for (const std::string& f : flags_) cmd += " " + ShellQuoted(f);
    for (const std::string& a : args) cmd += " " + ShellQuoted(a);
    cmd += " --json 2>&1 </dev/null";
    auto [out, code] = base::testing::RunShell(cmd);
    if (code != 0) throw std::runtime_error(cmd + ": " + out);
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error(cmd + ": " + out);
    return j;
  }

  // One call over the socket; the body of its 200 answer.
  nlohmann::json Call(const std::string& method, const std::string& target,
                      const nlohmann::json& body = nullptr) {
    std::string answer =
        benchrig::Call(socket_, Request(method, target, token_, body.is_null() ? "" : body.dump()));
    size_t head = answer.find("\r\n\r\n");
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || head == std::string::npos) {
      throw std::runtime_error(method + " " + target + ": " + answer.substr(0, 400));
    }
    std::string text = answer.substr(head + 4);
    if (answer.substr(0, head).find("Transfer-Encoding: chunked") != std::string::npos) {
      text = Unchunked(text);
    }
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      throw std::runtime_error(method + " " + target + ": not JSON: " + answer.substr(0, 400));
    }
    return j;
  }

  nlohmann::json Statuses(int64_t after, int wait_ms) {
    return Call("GET", "/session/v1/statuses?after=" + std::to_string(after) +
                           "&wait_ms=" + std::to_string(wait_ms));
  }

  std::string quav_, dir_, socket_, token_;
  std::vector<std::string> flags_;
  pid_t pid_ = -1;
};

}  // namespace quav::benchrig
