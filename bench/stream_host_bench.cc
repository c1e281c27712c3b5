// The real road of a reply and of a start, through whole hosts: `quav serve` in a home of its
// own, with a configuration folder of several documents (an entrypoint, a JSON, a YAML and a TOML
// include, an env file), its harness table naming the claude adapter over a stand-in of the
// program (claude_stand_in) and the echo adapter over /bin/cat.
//
//   stream_host_bench [ROUNDS [QUAV...]]     (default 5 rounds)
//
// A QUAV may be a script that runs the program under a profiler. With STREAM_MARKS set to a file,
// each measured reply's start and end are appended to it (on the steady clock in seconds, with the
// host's process id), each with every thread of the host then: its processor time and voluntary
// switches so far.
//
// Each round, for every host in turn:
// - a 50,000-character reply streamed in 2,000 deltas 2 ms apart, as a model streams, and the
//   same text in one message, each in a new session after a short first turn: the host's
//   processor time for the reply (its own threads, read through its CPU clock, from the
//   message's send until the reply is stored and 300 ms more);
//   the aim, the streamed reply within 3 times the one message and under 100 us a delta;
// - a start of the echo session to READY, beside a bare spawn of /bin/cat and one line there and
//   back through the pipes launcher in this process: the aim, within 1.5 times. Where a start's
//   time goes between the host's threads: bench/start_trace.py, over a scheduler trace of the
//   bench's cores.
// Prints the medians of every host. Each further QUAV program (another build) gets a host of its
// own, measured in the same turns; the verdict is the built program's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/launcher/pipes/pipes.h"
#include "base/build_tree_testing.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"
#include "bench/process_rig.h"
#include "bench/serve_rig.h"
#include "bench/socket_rig.h"

namespace {

using json = nlohmann::json;
using quav::bench::Median;
namespace benchrig = quav::benchrig;
namespace pipes = quav::session::launcher::pipes;
using Clock = std::chrono::steady_clock;

constexpr int kChars = 50000;
// The reply's deltas and their pace; STREAM_DELTAS and STREAM_PACE_US set others (a slower pace
// for a host run under a profiler, say).
int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}
const int kDeltas = Env("STREAM_DELTAS", 2000);
const int kPaceUs = Env("STREAM_PACE_US", 2000);

// A failure ends the run; the hosts started are stopped on the way out.
[[noreturn]] void Die(const std::string& why) { throw std::runtime_error(why); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One `quav serve` in a folder of its own, and the calls made to it.
class Host : public benchrig::ServedHost {
 public:
  Host(std::string quav, const std::string& stand_in) : ServedHost(std::move(quav)) {
    const std::string conf = dir_ + "/conf";
    done_ = dir_ + "/turns-done";
    Write(conf + "/entrypoint.json",
          R"({"host": "@file:host.yaml", "session": "@file:session.json", )"
          R"("terminal": "@file:terminal.toml"})");
    Write(conf + "/host.yaml", "daemon_grace: 1h\n");
    Write(conf + "/terminal.toml", "shell = \"/bin/sh\"\n");
    Write(conf + "/quav.env", "LINGER=10m\n");
    json harnesses = {{"claude",
                       {{"adapter", "claude"},
                        {"command", json::array({stand_in})},
                        {"env", {{"STAND_IN_DONE", done_}}}}},
                      {"echo", {{"adapter", "echo"}, {"command", json::array({"/bin/cat"})}}}};
    Write(conf + "/session.json",
          json{{"linger", "${LINGER}"}, {"harnesses", harnesses}}.dump(2) + "\n");
    Start();
  }

  // The agents and sessions the turns and starts go to.
  void Prepare() {
    Quav({"agent", "create", "helper", "--harness", "claude", "--workdir", dir_ + "/home/work"});
    Quav({"agent", "create", "looper", "--harness", "echo", "--workdir", dir_ + "/home/work"});
    echo_ = Quav({"session", "create", "looper"})["session"].value("id", "");
    if (echo_.empty()) Die("no session made");
  }

  // The host's processor time for one reply of the stand-in, in a session of its own whose run
  // has answered one short message first (so that neither the run's start nor the replies of
  // earlier rounds weigh on it); the session is archived after.
  double Reply(bool streamed) {
    claude_ = Quav({"session", "create", "helper"})["session"].value("id", "");
    if (claude_.empty()) Die("no session made");
    cursor_ = 0;
    Turn("quav-reply one 20 1 0", 20);
    const double before = CpuMs();
    Mark(streamed ? "streamed-begin" : "one-begin");
    Turn(streamed ? "quav-reply streamed " + std::to_string(kChars) + " " +
                        std::to_string(kDeltas) + " " + std::to_string(kPaceUs)
                  : "quav-reply one " + std::to_string(kChars) + " 1 0",
         kChars);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double ms = CpuMs() - before;
    Mark(streamed ? "streamed-end" : "one-end");
    Call("POST", "/session/v1/sessions/" + claude_ + "/archive",
         json{{"write_meta", {{"command_id", "archive-" + claude_}}}});
    return ms;
  }

  // Sends the text to the claude session and waits until the store holds its reply of `chars`.
  void Turn(const std::string& text, size_t chars) {
    const int n = ++turns_;
    Call("POST", "/session/v1/sessions/" + claude_ + "/messages",
         json{{"write_meta", {{"command_id", "turn-" + std::to_string(n)}}}, {"text", text}});
    // The program wrote the turn's last line; then the host stores the reply.
    while (TurnsDone() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!Replied(chars)) {
      if (Clock::now() > until) Die("the reply was not stored within a minute");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The wall time of a start of the echo session until its run is READY, in milliseconds; the
  // run is shut down again after.
  double StartToReady() {
    const int n = ++starts_;
    int64_t after = Statuses(0, 0).value("next", int64_t{0});
    const auto t0 = Clock::now();
    Call("POST", "/session/v1/sessions/" + echo_ + "/start",
         json{{"write_meta", {{"command_id", "start-" + std::to_string(n)}}}});
    // A run at its prompt with no message yet shows as IDLE, as the session did before the
    // start, and a move of the last stop may come late: each move is checked against the run.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    do {
      after = AwaitStatus(after, {4, 7});
      if (Clock::now() > limit) Die("the echo run is not READY: " + Session().dump());
    } while (RuntimeState() != 2);
    const double ms = Ms(Clock::now() - t0);
    Call("POST", "/session/v1/sessions/" + echo_ + "/shutdown",
         json{{"write_meta", {{"command_id", "stop-" + std::to_string(n)}}}});
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (RuntimeState() == 2 || RuntimeState() == 1) {
      if (Clock::now() > until) Die("the echo run did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ms;
  }

 private:
  void Mark(const char* what) const {
    static const char* marks = std::getenv("STREAM_MARKS");
    if (marks == nullptr) return;
    char line[160];
    std::snprintf(line, sizeof line, "%.4f %d %s\n",
                  std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
                  static_cast<int>(pid_), what);
    std::string out = line;
    // Each thread of the host then: its id, processor time (ns) and voluntary switches.
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream sched(t.path() / "schedstat"), status(t.path() / "status");
      long long run = 0, vol = 0;
      sched >> run;
      for (std::string l; std::getline(status, l);) {
        if (l.starts_with("voluntary_ctxt_switches:")) vol = std::atoll(l.c_str() + 24);
      }
      std::snprintf(line, sizeof line, "  %s %lld %lld\n", t.path().filename().c_str(), run, vol);
      out += line;
    }
    std::ofstream(marks, std::ios::app) << out;
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  json Session() { return Call("GET", "/session/v1/sessions/" + echo_); }
  // The state of the echo session's runtime (STARTING 1, READY 2, EXITED 3); 0 without one.
  int RuntimeState() {
    json s = Session().value("summary", json::object());
    return s.contains("runtime") ? s["runtime"].value("state", 0) : 0;
  }

  // Long-polls the statuses until the echo session's moves to one of `want`; the cursor after it.
  int64_t AwaitStatus(int64_t after, std::initializer_list<int> want) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      json page = Statuses(after, 10000);
      after = page.value("next", after);
      for (const json& item : page.value("items", json::array())) {
        if (item.value("id", "") != echo_) continue;
        for (int w : want) {
          if (item.value("status", 0) == w) return after;
        }
      }
      if (Clock::now() > until) Die("the echo session's status did not move");
    }
  }

  int TurnsDone() const {
    std::ifstream in(done_);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  // Whether the claude session's messages since the last reply hold its final reply of `chars`.
  bool Replied(size_t chars) {
    json page = Call(
        "GET", "/session/v1/sessions/" + claude_ + "/messages?after=" + std::to_string(cursor_));
    bool found = false;
    for (const json& m : page.value("items", json::array())) {
      if (m.value("author", 0) == 2 && m.value("final", false) &&
          m.value("text", "").size() == chars) {
        found = true;
      }
    }
    if (found) cursor_ = page.value("next", cursor_);
    return found;
  }

  std::string done_;
  std::string claude_, echo_;
  int turns_ = 0, starts_ = 0;
  int64_t cursor_ = 0;
};

// A bare spawn of /bin/cat through the pipes launcher and one line there and back, in ms.
double BareSpawnAndHandshake(pipes::Launcher& l, int n) {
  auto within = [] { return quav::base::Context().WithTimeout(10 * quav::base::kSecond); };
  quav::session::launcher::StartSpec spec;
  spec.RuntimeID = "rt_" + std::to_string(n);
  spec.Harness = "cat";
  const auto t0 = Clock::now();
  l.Start({}, spec);
  auto lines = l.Lines({}, spec.RuntimeID);
  l.Send(within(), spec.RuntimeID, "{\"kind\":\"hello\"}");
  if (!lines->Pop(within())) Die("no answer from cat");
  const double ms = Ms(Clock::now() - t0);
  l.StopWithin({}, spec.RuntimeID, quav::base::kSecond);
  auto events = l.Events({}, spec.RuntimeID);
  while (events->Pop(within())) {
  }
  l.Forget(spec.RuntimeID);
  return ms;
}

struct Figures {
  std::vector<double> streamed, one, ready;
};

}  // namespace

int Run(int argc, char** argv) {
  const int rounds = benchrig::Rounds(argc, argv, 5);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> programs = benchrig::Programs(argc, argv, QUAV_BIN);

  std::vector<std::unique_ptr<Host>> hosts;
  for (const std::string& p : programs) {
    hosts.push_back(std::make_unique<Host>(p, CLAUDE_STAND_IN));
    hosts.back()->Prepare();
  }
  pipes::Options lo;
  lo.Harnesses["cat"] = pipes::Harness{{"/bin/cat"}, {}, {}, nullptr};
  pipes::Launcher launcher(std::move(lo));

  // One turn and one start of each first, so that the programs and the stores are warm.
  for (auto& h : hosts) {
    h->Reply(false);
    h->StartToReady();
  }
  BareSpawnAndHandshake(launcher, 0);

  std::vector<Figures> figures(hosts.size());
  std::vector<double> bare;
  int spawned = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < hosts.size(); ++i) {
      figures[i].streamed.push_back(hosts[i]->Reply(true));
      figures[i].one.push_back(hosts[i]->Reply(false));
    }
    for (int k = 0; k < 5; ++k) {
      for (size_t i = 0; i < hosts.size(); ++i) {
        figures[i].ready.push_back(hosts[i]->StartToReady());
      }
      bare.push_back(BareSpawnAndHandshake(launcher, ++spawned));
    }
  }
  launcher.Shutdown(quav::base::Context().WithTimeout(10 * quav::base::kSecond));

  const double bare_ms = Median(bare);
  bool ok = true;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Figures& f = figures[i];
    const double s = Median(f.streamed), o = Median(f.one), ready = Median(f.ready);
    const double per_delta_us = s * 1000 / kDeltas;
    std::printf("%s\n", hosts[i]->quav().c_str());
    std::printf(
        "  streamed reply (%d chars, %d deltas %d us apart): host CPU %.1f ms, %.1f us a "
        "delta\n",
        kChars, kDeltas, kPaceUs, s, per_delta_us);
    std::printf("  the same text in one message: host CPU %.1f ms; streamed / one %.2f (aim 3)\n",
                o, s / o);
    std::printf(
        "  start to READY %.2f ms beside a bare spawn and handshake %.2f ms: %.2f (aim "
        "1.5)\n",
        ready, bare_ms, ready / bare_ms);
    if (i == 0) ok = s / o <= 3 && per_delta_us < 100 && ready / bare_ms <= 1.5;
  }
  std::printf("%s\n", ok ? "within the aims" : "NOT within the aims");
  return 0;
}

int main(int argc, char** argv) {
  return quav::benchrig::Main("stream_host_bench", Run, argc, argv);
}
