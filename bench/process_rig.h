// Whole programs run as processes, for the benchmarks that time a command line from its start to
// its exit: a program started with its standard streams on /dev/null (or its output on a pipe),
// its wall time, the same on a pseudo terminal of its own, and the median of a series.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace quav::bench {

// This process's environment less HOME and the caller's QUAV_ and QEL_ settings, for a program
// to be given a home and settings of its own.
inline std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("QUAV_") || kv.starts_with("QEL_")) continue;
    env.push_back(kv);
  }
  return env;
}

// The environment of a program run in a home of its own: this process's, with HOME and the
// host's folders pointed into dir (and no QUAV_ or QEL_ setting of the caller's), then `more`.
inline std::vector<std::string> HomeEnv(const std::string& dir,
                                        const std::vector<std::string>& more = {}) {
  std::vector<std::string> env = OwnEnv();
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
// other streams on /dev/null, in the environment given (this process's when env is null); its
// pid, or -1. *out is the pipe's reading end, for the caller to close.
inline pid_t SpawnPiped(const std::vector<std::string>& argv, int* out,
                        const std::vector<std::string>* env = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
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
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(),
                        env != nullptr ? envp.data() : environ);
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

// Times `quav` on a terminal beside `curl` asking the route it worded, in turns (five of each to
// warm up, then `runs`), then stops the host and removes its folder, and prints both medians with
// their ratio against the aim of twice curl. `what` names the route in the table, `command` the
// quav command. 0 when measured, 1 when a run failed first.
inline int TimeBesideCurl(const char* bench, const std::vector<std::string>& quav,
                          const std::vector<std::string>& curl, const std::vector<std::string>& env,
                          int runs, pid_t host, const std::string& dir, const std::string& what,
                          const std::string& command) {
  for (int i = 0; i < 5; ++i) {
    RunOnPty(quav, env);
    RunOnce(curl, &env);
  }
  std::vector<double> quav_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    double q = RunOnPty(quav, env);
    double c = RunOnce(curl, &env);
    if (q < 0 || c < 0) {
      std::fprintf(stderr, "%s: a run failed\n", bench);
      break;
    }
    quav_ms.push_back(q);
    curl_ms.push_back(c);
  }
  ::kill(host, SIGINT);
  ::waitpid(host, nullptr, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (quav_ms.empty()) return 1;

  double c = Median(curl_ms), q = Median(quav_ms);
  std::printf("%-34s %10s %8s\n", "program", "median ms", "ratio");
  std::printf("%-34s %10.3f %8.2f\n", ("curl --unix-socket (" + what + ")").c_str(), c, 1.0);
  std::printf("%-34s %10.3f %8.2f\n", ("quav " + command + " on a terminal").c_str(), q, q / c);
  std::printf("%s: quav %s within twice curl\n", q <= 2 * c ? "yes" : "no", command.c_str());
  return 0;
}

}  // namespace quav::bench
