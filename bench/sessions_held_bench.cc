// What a session create and an echo turn cost as the sessions a person keeps grow, through whole
// hosts: `quav serve` in a home of its own with an echo agent over /bin/cat, its store filled
// between the sizes while the host is stopped (each session held with a stopped run and one
// ended turn of two messages, as a session that ran once leaves them).
//
//   sessions_held_bench [ROUNDS [QUAV...]]     (default 3 rounds; SIZES=1,10,100,1000,3000)
//
// At each size, for every host in turn, ROUNDS times:
// - an echo turn in a session whose run has answered once: the host's processor time (its own
//   threads, read through its CPU clock) from the message's send until the reply is stored and
//   200 ms more;
// - a create of a session of the echo agent: its wall time, from the request to the answer, and
//   the host's processor time for it (until 200 ms after the answer).
// Prints each host's medians by size and the shape: the figure at the largest size over the one
// at the smallest (the aim, within 1.5 times for both). Each further QUAV program (another build)
// gets a host of its own, measured in the same turns; the verdict is the built program's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "bench/held_rig.h"
#include "bench/process_rig.h"
#include "bench/serve_rig.h"
#include "bench/socket_rig.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using quav::bench::Median;
namespace benchrig = quav::benchrig;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) { throw std::runtime_error(why); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How long after a turn or a create the host's processor time is still counted: the work the
// write set off in the background (the work board, the statuses) belongs to it.
constexpr auto kSettle = std::chrono::milliseconds(200);

std::vector<int> Sizes() {
  std::vector<int> out;
  const char* s = std::getenv("SIZES");
  std::string text = s != nullptr && *s != '\0' ? s : "1,10,100,1000,3000";
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const int n = std::atoi(text.substr(at, comma - at).c_str());
    if (n <= 0 || (!out.empty() && n <= out.back())) Die("SIZES: sizes rising from 1 or more");
    out.push_back(n);
    at = comma + 1;
  }
  if (out.empty()) Die("SIZES: no size");
  return out;
}

// One `quav serve` in a folder of its own, stopped and started again as its store is filled.
class Host : public benchrig::ServedHost {
 public:
  explicit Host(std::string quav) : ServedHost(std::move(quav)) {
    const std::string conf = dir_ + "/conf";
    json harnesses = {{"echo", {{"adapter", "echo"}, {"command", json::array({"/bin/cat"})}}}};
    std::ofstream(conf + "/entrypoint.json", std::ios::binary)
        << json{{"session", {{"harnesses", harnesses}}}}.dump(2) << "\n";
    Start();
    Call("POST", "/agent/v1/agents",
         json{{"write_meta", {{"command_id", "agent"}}},
              {"name", "looper"},
              {"harness", "echo"},
              {"workdir", dir_ + "/home/work"}});
    echo_ = Create();
    held_ = 1;
  }
  int held() const { return held_; }

  // Fills the store up to n sessions with the host stopped, then starts it again and has the
  // echo session's new run answer once, so that neither the start nor the run's first turn
  // weighs on what is measured.
  void GrowTo(int n) {
    if (n > held_) {
      Stop();
      Fill(n - held_);
      held_ = n;
      Start();
    }
    Cursors();
    Turn();
  }

  // The host's processor time for one echo turn, in milliseconds.
  double TurnCpu() {
    const double before = CpuMs();
    Turn();
    std::this_thread::sleep_for(kSettle);
    return CpuMs() - before;
  }

  // A create's wall time and the host's processor time for it, in milliseconds.
  std::pair<double, double> CreateCost() {
    const double before = CpuMs();
    const auto t0 = Clock::now();
    Create();
    const double wall = Ms(Clock::now() - t0);
    std::this_thread::sleep_for(kSettle);
    ++held_;
    return {wall, CpuMs() - before};
  }

 private:
  std::string Create() {
    const std::string id =
        Call("POST", "/session/v1/sessions",
             json{{"write_meta", {{"command_id", "create-" + std::to_string(++commands_)}}},
                  {"agent_name", "looper"}})["session"]
            .value("id", "");
    if (id.empty()) Die("no session made");
    return id;
  }

  // Sends a message to the echo session and waits, on the statuses' long poll, until its reply
  // is stored and the session's status says its run is back at the prompt.
  void Turn() {
    Call("POST", "/session/v1/sessions/" + echo_ + "/messages",
         json{{"write_meta", {{"command_id", "turn-" + std::to_string(++commands_)}}},
              {"text", "hello " + std::to_string(commands_)}});
    const auto until = Clock::now() + std::chrono::seconds(60);
    bool replied = false;
    for (;;) {
      json page =
          Call("GET", "/session/v1/statuses?after=" + std::to_string(statuses_) + "&wait_ms=5000");
      statuses_ = page.value("next", statuses_);
      bool settled = false;
      for (const json& item : page.value("items", json::array())) {
        const int status = item.value("status", 0);
        if (item.value("id", "") == echo_ && (status == 4 || status == 7)) settled = true;
      }
      if (settled && !replied) replied = Replied();
      if (settled && replied) return;
      if (Clock::now() > until) Die("the echo turn did not end within a minute");
    }
  }

  // Whether the echo session's messages since the last reply hold the agent's final answer; the
  // cursor moves past what was read.
  bool Replied() {
    bool found = false;
    for (;;) {
      json page =
          Call("GET", "/session/v1/sessions/" + echo_ + "/messages?after=" + std::to_string(seen_));
      const json items = page.value("items", json::array());
      for (const json& m : items) {
        if (m.value("author", 0) == 2 && m.value("final", false)) found = true;
      }
      const int64_t next = page.value("next", seen_);
      if (items.empty() || next == seen_) return found;
      seen_ = next;
    }
  }

  // The cursors of the statuses and of the echo session's messages as they stand, read before
  // anything is measured (the first read of the statuses lists every session's).
  void Cursors() {
    statuses_ = Call("GET", "/session/v1/statuses?after=0&wait_ms=0").value("next", int64_t{0});
    Replied();
  }

  // n more sessions of the echo agent, each with a stopped run and an ended turn of a message
  // and its answer.
  void Fill(int n) {
    benchrig::FillHeld(benchrig::StoreDirIn(dir_ + "/data"), "looper", dir_ + "/home/work", held_,
                       n);
  }

  std::string echo_;
  int held_ = 0;
  int commands_ = 0;
  int64_t statuses_ = 0;  // the statuses' cursor
  int64_t seen_ = 0;      // the echo session's messages' cursor
};

struct Figures {
  std::vector<double> turn, create, createCpu;
};

}  // namespace

int Run(int argc, char** argv) {
  const int rounds = benchrig::Rounds(argc, argv, 3);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<int> sizes = Sizes();
  const std::vector<std::string> programs = benchrig::Programs(argc, argv, QUAV_BIN);

  std::vector<std::unique_ptr<Host>> hosts;
  for (const std::string& p : programs) hosts.push_back(std::make_unique<Host>(p));

  // figures[host][size]
  std::vector<std::vector<Figures>> figures(hosts.size(), std::vector<Figures>(sizes.size()));
  for (size_t z = 0; z < sizes.size(); ++z) {
    for (auto& h : hosts) h->GrowTo(sizes[z]);
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < hosts.size(); ++i) {
        Figures& f = figures[i][z];
        f.turn.push_back(hosts[i]->TurnCpu());
        auto [wall, cpu] = hosts[i]->CreateCost();
        f.create.push_back(wall);
        f.createCpu.push_back(cpu);
      }
    }
    std::fprintf(stderr, "sessions_held_bench: %d sessions measured\n", sizes[z]);
  }

  bool ok = true;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::printf("%s\n", hosts[i]->quav().c_str());
    std::printf("  %9s %16s %14s %16s\n", "sessions", "turn host CPU ms", "create wall ms",
                "create host CPU ms");
    for (size_t z = 0; z < sizes.size(); ++z) {
      const Figures& f = figures[i][z];
      std::printf("  %9d %16.2f %14.2f %16.2f\n", sizes[z], Median(f.turn), Median(f.create),
                  Median(f.createCpu));
    }
    const Figures& lo = figures[i].front();
    const Figures& hi = figures[i].back();
    const double turn = Median(hi.turn) / Median(lo.turn);
    const double create = Median(hi.create) / Median(lo.create);
    const double create_cpu = Median(hi.createCpu) / Median(lo.createCpu);
    std::printf("  %d over %d sessions: turn %.2f, create %.2f (its host CPU %.2f); aim 1.5\n",
                sizes.back(), sizes.front(), turn, create, create_cpu);
    if (i == 0) ok = turn <= 1.5 && create <= 1.5;
  }
  std::printf("%s\n", ok ? "within the aims" : "NOT within the aims");
  return 0;
}

int main(int argc, char** argv) {
  return quav::benchrig::Main("sessions_held_bench", Run, argc, argv);
}
