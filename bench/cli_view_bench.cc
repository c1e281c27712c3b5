// `quav session view` worded on a terminal against a running host (`quav serve`, started here,
// with a session of an echo agent), beside `curl --unix-socket` asking the same route with the
// host's token, run in turns in the same run. The aim: within twice curl.
//
//   cli_view_bench [RUNS]     (default 100 of each)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
using quav::bench::RunOnce;
using quav::bench::RunOnPty;
using quav::bench::SpawnQuiet;
using quav::bench::TimeBesideCurl;

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The value of "id" in the first "session" object of a JSON answer.
std::string SessionID(const std::string& json) {
  size_t at = json.find("\"id\": \"se_");
  if (at == std::string::npos) return "";
  at += 7;
  return json.substr(at, json.find('"', at) - at);
}

// A command's JSON, read from a pipe.
std::string Output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::string cmd;
  for (const std::string& e : env) {
    if (e.starts_with("HOME=") || e.starts_with("QUAV_")) cmd += "'" + e + "' ";
  }
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  std::string out;
  FILE* p = ::popen(("env " + cmd + "2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  if (runs <= 0) runs = 100;
  char tmpl[] = "/tmp/qvb.XXXXXX";  // short: the socket's path must fit a socket address
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::system(("mkdir -p '" + dir + "/conf' '" + dir + "/demo'").c_str());
  {
    std::ofstream conf(dir + "/conf/entrypoint.json");
    conf << R"({"session": {"harnesses": {"echo": {"adapter": "echo", "command": ["cat"]}}}})";
  }
  std::vector<std::string> env = HomeEnv(dir, {"QUAV_HARNESS_CONNECT=off"});
  pid_t host = SpawnQuiet({QUAV_BIN, "serve"}, &env);
  std::string socket = dir + "/data/quav.sock";
  for (int i = 0; i < 3000 && !Exists(socket + ".token"); ++i) ::usleep(10000);
  if (host < 0 || !Exists(socket + ".token")) {
    std::fprintf(stderr, "cli_view_bench: quav serve did not start in %s\n", dir.c_str());
    return 1;
  }
  Output({QUAV_BIN, "agent", "create", "demo", "--harness", "echo", "--workdir", dir + "/demo",
          "--json"},
         env);
  std::string id =
      SessionID(Output({QUAV_BIN, "session", "create", "demo", "--title", "Bench", "--json"}, env));
  std::ifstream tf(socket + ".token");
  std::string token((std::istreambuf_iterator<char>(tf)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  std::vector<std::string> quav = {QUAV_BIN, "session", "view", id};
  std::vector<std::string> curl = {"curl",
                                   "-sf",
                                   "--unix-socket",
                                   socket,
                                   "-H",
                                   "Authorization: Bearer " + token,
                                   "http://quav/session/v1/sessions/" + id};
  std::string said;
  if (id.empty() || RunOnPty(quav, env, &said) < 0 ||
      said.find("summary.session.title:") == std::string::npos || RunOnce(curl, &env) < 0) {
    std::fprintf(stderr, "cli_view_bench: the view failed: %s\n", said.c_str());
    ::kill(host, SIGINT);
    ::waitpid(host, nullptr, 0);
    return 1;
  }
  return TimeBesideCurl("cli_view_bench", quav, curl, env, runs, host, dir, "session",
                        "session view");
}
