// Whole programs run as processes, for the benchmarks that time a command line from its start to
// its exit: a program started with its standard streams on /dev/null (or its output on a pipe),
// its wall time, the same on a pseudo terminal of its own, and the median of a series.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace quav::bench {

// The environment of a program run in a home of its own: this process's, with HOME and the
// host's folders pointed into dir (and no QUAV_ or QEL_ setting of the caller's), then `more`.
inline std::vector<std::string> HomeEnv(const std::string& dir,
                                        const std::vector<std::string>& more = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("QUAV_") || kv.starts_with("QEL_")) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + dir);
  env.push_back("QUAV_DATA_DIR=" + dir + "/data");
  env.push_back("QUAV_CONFIG=" + dir + "/conf");
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// Starts the program (argv[0] is looked up on PATH) with its standard streams on /dev/null and
// the environment given (this process's when env is null); its pid, or -1.
inline pid_t SpawnQuiet(const std::vector<std::string>& argv,
                        const std::vector<std::string>* env = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(),
                        env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Starts the program (argv[0] is looked up on PATH) with its standard output on a pipe and its
// other streams on /dev/null; its pid, or -1. *out is the pipe's reading end, for the caller to
// close.
inline pid_t SpawnPiped(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

// One run of the program to its end; its wall time in milliseconds, or a negative number when it
// could not be started or did not exit 0.
inline double RunOnce(const std::vector<std::string>& argv,
                      const std::vector<std::string>* env = nullptr) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = SpawnQuiet(argv, env);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the program on a pseudo terminal of its own to its end, its output read and dropped; its
// wall time in milliseconds, or a negative number when it did not exit 0. *said gets the output
// when given.
inline double RunOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string* said = nullptr) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    if (said != nullptr) said->append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace quav::bench
