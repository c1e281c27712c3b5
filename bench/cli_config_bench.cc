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
using quav::bench::RunOnce;
using quav::bench::RunOnPty;
using quav::bench::SpawnQuiet;
using quav::bench::TimeBesideCurl;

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
  return TimeBesideCurl("cli_config_bench", quav, curl, env, runs, host, dir, "setting",
                        "config get");
}
