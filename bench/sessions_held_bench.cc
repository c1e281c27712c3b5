// What a session create, an echo turn and a host start cost as the sessions a person keeps grow,
// and what an echo turn costs as the turns of its run grow, through whole hosts: `quav serve` in a
// home of its own with an echo agent over /bin/cat.
//
//   sessions_held_bench [ROUNDS [QUAV...]]
//       (default 3 rounds; PARTS=held,start,turns; SIZES=1,10,100,1000,3000;
//        TURNS=1,1000,2500,5000)
//
// held and start: the host's store is filled between the SIZES while the host is stopped (each
// session held with a stopped run and one ended turn of two messages, as a session that ran once
// leaves them). At each size, for every host in turn, ROUNDS times:
// - held: an echo turn in a session whose run has answered once: the host's processor time (its
//   own threads, read through its CPU clock) from the message's send until the reply is stored
//   and 200 ms more; a create of a session of the echo agent: its wall time, from the request to
//   the answer, and the host's processor time for it (until 200 ms after the answer);
// - start: the host stopped and started again: the wall time from the start of `quav serve` to
//   ready (it said it serves and answered a first call, one page of one session), the host's
//   processor time to ready and to 1.5 s later (what the start set off in the background), and
//   the peak of its resident set (VmHWM) by then.
// turns: one echo session of a fresh host given turns one after another (two messages a turn);
// at each count of TURNS in its run, ROUNDS times: the turn's host processor time as above and
// the git processes the host started for it (counted by a git on the host's PATH that notes each
// run before it runs the real one); then the medians of 15 reads each of the session's summary
// (GET /session/v1/sessions/ID), the same with activity=true, and the latest 50 messages (which
// read no more as the run grows, once it holds 50: the baseline beside them); then, the host
// started again, the first turns of the session's new run.
// Prints each host's medians by size and the shape: the figure at the largest size over the one
// at the smallest. The aims: held, turn and create within 1.5 times; start, its wall time to ready
// within 1.3 times, its processor time to ready within 1.5 times and its peak resident set
// within 5 MiB of the one-session host's; turns, the turn within 1.5 times, each summary within
// 2 times and no git process for a turn in the folder, which is no repository. Each further QUAV
// program (another build) gets a host of its own, measured in the same turns; the verdict is the
// built program's.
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
// How long after ready a start's background work is still counted.
constexpr auto kStartSettle = std::chrono::milliseconds(1500);
// The reads of a summary (or of the latest messages) timed at each count of turns.
constexpr int kReads = 15;

// The numbers of a setting of rising numbers, from 1 or more ("1,10,100").
std::vector<int> Rising(const char* name, const char* fallback) {
  std::vector<int> out;
  const char* s = std::getenv(name);
  std::string text = s != nullptr && *s != '\0' ? s : fallback;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const int n = std::atoi(text.substr(at, comma - at).c_str());
    if (n <= 0 || (!out.empty() && n <= out.back())) {
      Die(std::string(name) + ": numbers rising from 1 or more");
    }
    out.push_back(n);
    at = comma + 1;
  }
  if (out.empty()) Die(std::string(name) + ": no number");
  return out;
}

// Whether PARTS names the part (every part when PARTS is unset).
bool Part(const std::string& part) {
  const char* s = std::getenv("PARTS");
  if (s == nullptr || *s == '\0') return true;
  const std::string parts = std::string(",") + s + ",";
  return parts.find("," + part + ",") != std::string::npos;
}

// A git that notes each of its runs in $HOME/.git-runs before it runs the real one, first on this
// process's PATH, so that every host started after it counts its git processes.
void CountGitRuns(const std::string& dir) {
  std::string real;
  const char* path = std::getenv("PATH");
  std::string paths = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= paths.size() && real.empty();) {
    size_t colon = paths.find(':', at);
    if (colon == std::string::npos) colon = paths.size();
    const std::string candidate = paths.substr(at, colon - at) + "/git";
    if (colon > at && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
    at = colon + 1;
  }
  if (real.empty()) Die("no git on PATH");
  quav::base::MakeDirs(dir, 0700);
  const std::string wrapper = dir + "/git";
  std::ofstream(wrapper, std::ios::binary)
      << "#!/bin/sh\necho \"$PWD: $*\" >> \"$HOME/.git-runs\"\nexec " << benchrig::ShellQuoted(real)
      << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  ::setenv("PATH", (dir + ":" + paths).c_str(), 1);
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
  int turns() const { return turns_; }

  // Fills the store up to n sessions with the host stopped, then starts it again.
  void GrowTo(int n) {
    if (n <= held_) return;
    Stop();
    Fill(n - held_);
    held_ = n;
    Start();
  }

  // Has the echo session's run answer once, so that neither the start nor the run's first turn
  // weighs on what is measured.
  void Warm() {
    Cursors();
    Turn();
  }

  // Turns until the echo session's run has answered n turns since the host started.
  void TurnsTo(int n) {
    while (turns_ < n) Turn();
  }

  // The host's processor time for one echo turn, in milliseconds, and the git processes it
  // started for the turn.
  std::pair<double, int> TurnCpu() {
    const int runs = GitRuns();
    const double before = CpuMs();
    Turn();
    std::this_thread::sleep_for(kSettle);
    return {CpuMs() - before, GitRuns() - runs};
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

  struct StartFigures {
    double wall = 0;      // ms from the start of `quav serve` to ready
    double cpu = 0;       // the host's processor ms to ready
    double settled = 0;   // the same 1.5 s later
    double peak_mib = 0;  // VmHWM 1.5 s after ready
  };
  // The host stopped and started again, to ready and 1.5 s past it.
  StartFigures Restart() {
    Stop();
    StartFigures f;
    const auto t0 = Clock::now();
    Start();
    Call("GET", "/session/v1/sessions?limit=1");
    f.wall = Ms(Clock::now() - t0);
    f.cpu = CpuMs();
    std::this_thread::sleep_for(kStartSettle);
    f.settled = CpuMs();
    f.peak_mib = PeakMiB();
    turns_ = 0;
    return f;
  }

  // The medians of kReads reads of the echo session's summary, of it with activity=true and of
  // its latest 50 messages, each in milliseconds of wall time.
  struct Reads {
    double summary = 0, activity = 0, latest = 0;
  };
  Reads ReadCost() {
    auto timed = [&](const std::string& target) {
      std::vector<double> ms;
      for (int i = 0; i < kReads; ++i) {
        const auto t0 = Clock::now();
        Call("GET", target);
        ms.push_back(Ms(Clock::now() - t0));
      }
      return Median(ms);
    };
    const std::string at = "/session/v1/sessions/" + echo_;
    return {timed(at), timed(at + "?activity=true"), timed(at + "/messages?latest=true&limit=50")};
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
      if (settled && replied) {
        ++turns_;
        return;
      }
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

  // The git processes started with this host's home so far.
  int GitRuns() const {
    std::ifstream in(dir_ + "/home/.git-runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // The peak of the host's resident set (VmHWM), in MiB.
  double PeakMiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    Die("no VmHWM of the host");
  }

  // n more sessions of the echo agent, each with a stopped run and an ended turn of a message
  // and its answer.
  void Fill(int n) {
    benchrig::FillHeld(benchrig::StoreDirIn(dir_ + "/data"), "looper", dir_ + "/home/work", held_,
                       n);
  }

  std::string echo_;
  int held_ = 0;
  int turns_ = 0;  // the echo session's turns since the host started
  int commands_ = 0;
  int64_t statuses_ = 0;  // the statuses' cursor
  int64_t seen_ = 0;      // the echo session's messages' cursor
};

struct Figures {
  std::vector<double> turn, create, createCpu;
  std::vector<double> startWall, startCpu, startSettled, startPeak;
};

struct TurnFigures {
  std::vector<double> turn, git, summary, activity, latest;
};

// The median of the figure at the last size over the one at the first.
double Shape(const std::vector<double>& lo, const std::vector<double>& hi) {
  return Median(hi) / Median(lo);
}

// held and start: every host grown through the sizes. False when the built program's figures
// are not within the aims.
bool HeldAndStart(int rounds, const std::vector<std::string>& programs) {
  const bool held = Part("held"), start = Part("start");
  const std::vector<int> sizes = Rising("SIZES", "1,10,100,1000,3000");
  std::vector<std::unique_ptr<Host>> hosts;
  for (const std::string& p : programs) hosts.push_back(std::make_unique<Host>(p));

  // figures[host][size]
  std::vector<std::vector<Figures>> figures(hosts.size(), std::vector<Figures>(sizes.size()));
  for (size_t z = 0; z < sizes.size(); ++z) {
    for (auto& h : hosts) h->GrowTo(sizes[z]);
    for (int r = 0; r < rounds && start; ++r) {
      for (size_t i = 0; i < hosts.size(); ++i) {
        Figures& f = figures[i][z];
        const Host::StartFigures s = hosts[i]->Restart();
        f.startWall.push_back(s.wall);
        f.startCpu.push_back(s.cpu);
        f.startSettled.push_back(s.settled);
        f.startPeak.push_back(s.peak_mib);
      }
    }
    for (auto& h : hosts) h->Warm();
    for (int r = 0; r < rounds && held; ++r) {
      for (size_t i = 0; i < hosts.size(); ++i) {
        Figures& f = figures[i][z];
        f.turn.push_back(hosts[i]->TurnCpu().first);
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
    const Figures& lo = figures[i].front();
    const Figures& hi = figures[i].back();
    if (held) {
      std::printf("  %9s %16s %14s %16s\n", "sessions", "turn host CPU ms", "create wall ms",
                  "create host CPU ms");
      for (size_t z = 0; z < sizes.size(); ++z) {
        const Figures& f = figures[i][z];
        std::printf("  %9d %16.2f %14.2f %16.2f\n", sizes[z], Median(f.turn), Median(f.create),
                    Median(f.createCpu));
      }
      const double turn = Shape(lo.turn, hi.turn);
      const double create = Shape(lo.create, hi.create);
      std::printf("  %d over %d sessions: turn %.2f, create %.2f (its host CPU %.2f); aim 1.5\n",
                  sizes.back(), sizes.front(), turn, create, Shape(lo.createCpu, hi.createCpu));
      if (i == 0) ok = ok && turn <= 1.5 && create <= 1.5;
    }
    if (start) {
      std::printf("  %9s %14s %18s %22s %13s\n", "sessions", "start wall ms", "host CPU ms ready",
                  "host CPU ms 1.5 s on", "peak RSS MiB");
      for (size_t z = 0; z < sizes.size(); ++z) {
        const Figures& f = figures[i][z];
        std::printf("  %9d %14.2f %18.2f %22.2f %13.2f\n", sizes[z], Median(f.startWall),
                    Median(f.startCpu), Median(f.startSettled), Median(f.startPeak));
      }
      const double wall = Shape(lo.startWall, hi.startWall);
      const double cpu = Shape(lo.startCpu, hi.startCpu);
      const double peak = Median(hi.startPeak) - Median(lo.startPeak);
      std::printf(
          "  %d over %d sessions: start wall %.2f (aim 1.3), host CPU to ready %.2f (aim 1.5), "
          "1.5 s on %.2f, peak RSS %+.2f MiB (aim 5)\n",
          sizes.back(), sizes.front(), wall, cpu, Shape(lo.startSettled, hi.startSettled), peak);
      if (i == 0) ok = ok && wall <= 1.3 && cpu <= 1.5 && peak <= 5;
    }
  }
  return ok;
}

// turns: every host's echo session through the counts of turns. False when the built program's
// figures are not within the aims.
bool Turns(int rounds, const std::vector<std::string>& programs) {
  const std::vector<int> counts = Rising("TURNS", "1,1000,2500,5000");
  std::vector<std::unique_ptr<Host>> hosts;
  for (const std::string& p : programs) {
    hosts.push_back(std::make_unique<Host>(p));
    hosts.back()->Warm();
  }
  // figures[host][count]
  std::vector<std::vector<TurnFigures>> figures(hosts.size(),
                                                std::vector<TurnFigures>(counts.size()));
  for (size_t c = 0; c < counts.size(); ++c) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      hosts[i]->TurnsTo(counts[c]);
      TurnFigures& f = figures[i][c];
      for (int r = 0; r < rounds; ++r) {
        auto [cpu, git] = hosts[i]->TurnCpu();
        f.turn.push_back(cpu);
        f.git.push_back(git);
      }
      const Host::Reads reads = hosts[i]->ReadCost();
      f.summary.push_back(reads.summary);
      f.activity.push_back(reads.activity);
      f.latest.push_back(reads.latest);
    }
    std::fprintf(stderr, "sessions_held_bench: %d turns measured\n", counts[c]);
  }
  // The first turns of the run that follows a restart, in the session that kept the history.
  std::vector<std::vector<double>> restarted(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    hosts[i]->Restart();
    hosts[i]->Warm();
    for (int r = 0; r < rounds; ++r) restarted[i].push_back(hosts[i]->TurnCpu().first);
  }
  bool ok = true;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::printf("%s\n", hosts[i]->quav().c_str());
    std::printf("  %7s %16s %13s %11s %12s %16s\n", "turns", "turn host CPU ms", "git a turn",
                "summary ms", "activity ms", "latest 50 ms");
    for (size_t c = 0; c < counts.size(); ++c) {
      const TurnFigures& f = figures[i][c];
      std::printf("  %7d %16.2f %13.1f %11.3f %12.3f %16.3f\n", counts[c], Median(f.turn),
                  Median(f.git), Median(f.summary), Median(f.activity), Median(f.latest));
    }
    std::printf("  after a restart, the new run's first turns: %.2f ms of host CPU (%.2f times)\n",
                Median(restarted[i]), Shape(figures[i].front().turn, restarted[i]));
    const TurnFigures& lo = figures[i].front();
    const TurnFigures& hi = figures[i].back();
    const double turn = Shape(lo.turn, hi.turn);
    const double summary = Shape(lo.summary, hi.summary);
    const double activity = Shape(lo.activity, hi.activity);
    const double git = Median(hi.git);
    std::printf(
        "  %d over %d turns: turn %.2f (aim 1.5), summary %.2f and with activity %.2f (aim 2), "
        "latest 50 %.2f; git a turn %.1f (aim 0)\n",
        counts.back(), counts.front(), turn, summary, activity, Shape(lo.latest, hi.latest), git);
    if (i == 0) ok = turn <= 1.5 && summary <= 2 && activity <= 2 && git == 0;
  }
  return ok;
}

}  // namespace

int Run(int argc, char** argv) {
  const int rounds = benchrig::Rounds(argc, argv, 3);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> programs = benchrig::Programs(argc, argv, QUAV_BIN);
  const std::string bin = benchrig::TempDir();
  CountGitRuns(bin);
  bool ok = true;
  if (Part("held") || Part("start")) ok = HeldAndStart(rounds, programs) && ok;
  if (Part("turns")) ok = Turns(rounds, programs) && ok;
  std::filesystem::remove_all(bin);
  std::printf("%s\n", ok ? "within the aims" : "NOT within the aims");
  return 0;
}

int main(int argc, char** argv) {
  return quav::benchrig::Main("sessions_held_bench", Run, argc, argv);
}
