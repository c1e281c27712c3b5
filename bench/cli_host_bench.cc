// The command line against a running host, as whole processes:
//
// - the host's start to its first answer through a command that ensures one: `quav session list`
//   with no host running, in a fresh data folder each time (the host it starts leaves a moment
//   after the command, its grace, and is waited for, not timed, before the next);
// - `quav session list` against a running host (`quav serve`, started here), beside
//   `curl --unix-socket` asking the same endpoint with the host's token, run in turns in the same
//   run. The aim: within twice curl.
//
//   cli_host_bench [RUNS]     (default 100 listings of each, 10 starts)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/build_tree_testing.h"
#include "bench/process_rig.h"

using quav::bench::HomeEnv;
using quav::bench::Median;
using quav::bench::RunOnce;
using quav::bench::SpawnQuiet;

namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/qhb.XXXXXX";  // short: the socket's path must fit a socket address
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("cli_host_bench: mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until the host of dir removed its socket, as it does on every way out; false after 30 s.
bool Gone(const std::string& dir) {
  for (int i = 0; i < 3000; ++i) {
    if (!Exists(dir + "/data/quav.sock")) return true;
    ::usleep(10000);
  }
  return false;
}

// Starts `quav serve` for dir in the background; its pid, or -1.
pid_t Serve(const std::vector<std::string>& env) { return SpawnQuiet({QUAV_BIN, "serve"}, &env); }

void Stop(pid_t pid) {
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (runs <= 0) runs = 100;
  const int starts = 10;

  std::vector<double> start_ms;
  for (int i = 0; i < starts; ++i) {
    std::string dir = TempDir();
    std::vector<std::string> env = HomeEnv(dir);
    env.emplace_back("QUAV_HOST_DAEMON_GRACE=50ms");  // the started host leaves once we are done
    double ms = RunOnce({QUAV_BIN, "session", "list", "--json"}, &env);
    if (ms < 0) {
      std::fprintf(stderr, "cli_host_bench: quav session list failed to start a host in %s\n",
                   dir.c_str());
      return 1;
    }
    start_ms.push_back(ms);
    if (!Gone(dir)) {
      std::fprintf(stderr, "cli_host_bench: the host of %s did not leave\n", dir.c_str());
      return 1;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string dir = TempDir();
  std::vector<std::string> env = HomeEnv(dir);
  pid_t host = Serve(env);
  std::string socket = dir + "/data/quav.sock";
  for (int i = 0; i < 3000 && !Exists(socket + ".token"); ++i) ::usleep(10000);
  if (host < 0 || !Exists(socket + ".token")) {
    std::fprintf(stderr, "cli_host_bench: quav serve did not start in %s\n", dir.c_str());
    return 1;
  }
  std::ifstream tf(socket + ".token");
  std::string token((std::istreambuf_iterator<char>(tf)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  std::vector<std::string> quav = {QUAV_BIN, "session", "list", "--json"};
  std::vector<std::string> curl = {"curl",
                                   "-sf",
                                   "--unix-socket",
                                   socket,
                                   "-H",
                                   "Authorization: Bearer " + token,
                                   "http://quav/session/v1/sessions"};
  for (int i = 0; i < 5; ++i) {
    if (RunOnce(quav, &env) < 0 || RunOnce(curl, &env) < 0) {
      std::fprintf(stderr, "cli_host_bench: a listing failed\n");
      Stop(host);
      return 1;
    }
  }
  std::vector<double> quav_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    double q = RunOnce(quav, &env);
    double c = RunOnce(curl, &env);
    if (q < 0 || c < 0) {
      std::fprintf(stderr, "cli_host_bench: a listing failed\n");
      Stop(host);
      return 1;
    }
    quav_ms.push_back(q);
    curl_ms.push_back(c);
  }
  Stop(host);
  std::system(("rm -rf '" + dir + "'").c_str());

  double c = Median(curl_ms), q = Median(quav_ms);
  std::printf("%-34s %10s %8s\n", "program", "median ms", "ratio");
  std::printf("%-34s %10.3f\n", "host start to first answer", Median(start_ms));
  std::printf("%-34s %10.3f %8.2f\n", "curl --unix-socket (sessions)", c, 1.0);
  std::printf("%-34s %10.3f %8.2f\n", "quav session list", q, q / c);
  std::printf("%s: quav session list within twice curl\n", q <= 2 * c ? "yes" : "no");
  return 0;
}
