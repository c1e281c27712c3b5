// `quav config get` worded on a terminal against a running host (`quav serve`, started here),
// beside `curl --unix-socket` asking the same route with the host's token, run in turns in the
// same run. The aim: within twice curl.
//
//   cli_config_bench [RUNS]     (default 100 of each)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
using quav::bench::RunOnPty;
using quav::bench::SpawnQuiet;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (runs <= 0) runs = 100;
  char tmpl[] = "/tmp/qcb.XXXXXX";  // short: the socket's path must fit a socket address
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::vector<std::string> env = HomeEnv(dir, {"QUAV_HARNESS_CONNECT=off"});
  pid_t host = SpawnQuiet({QUAV_BIN, "serve"}, &env);
  std::string socket = dir + "/data/quav.sock";
  struct stat st;
  for (int i = 0; i < 3000 && ::stat((socket + ".token").c_str(), &st) != 0; ++i) ::usleep(10000);
  if (host < 0 || ::stat((socket + ".token").c_str(), &st) != 0) {
    std::fprintf(stderr, "cli_config_bench: quav serve did not start in %s\n", dir.c_str());
    return 1;
  }
  std::ifstream tf(socket + ".token");
  std::string token((std::istreambuf_iterator<char>(tf)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  std::vector<std::string> quav = {QUAV_BIN, "config", "get", "host.daemon_grace"};
  std::vector<std::string> curl = {"curl",
                                   "-sf",
                                   "--unix-socket",
                                   socket,
                                   "-H",
                                   "Authorization: Bearer " + token,
                                   "http://quav/host/v1/settings/host.daemon_grace"};
  std::string said;
  if (RunOnPty(quav, env, &said) < 0 || said.find("Values: ") == std::string::npos ||
      RunOnce(curl, &env) < 0) {
    std::fprintf(stderr, "cli_config_bench: the setting was not read: %s\n", said.c_str());
    ::kill(host, SIGINT);
    ::waitpid(host, nullptr, 0);
    return 1;
  }
  for (int i = 0; i < 5; ++i) {
    RunOnPty(quav, env);
    RunOnce(curl, &env);
  }
  std::vector<double> quav_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    double q = RunOnPty(quav, env);
    double c = RunOnce(curl, &env);
    if (q < 0 || c < 0) {
      std::fprintf(stderr, "cli_config_bench: a read failed\n");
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
  std::printf("%-34s %10.3f %8.2f\n", "curl --unix-socket (setting)", c, 1.0);
  std::printf("%-34s %10.3f %8.2f\n", "quav config get on a terminal", q, q / c);
  std::printf("%s: quav config get within twice curl\n", q <= 2 * c ? "yes" : "no");
  return 0;
}
