// What the resident host holds once a person's work is done: `quav serve` in a home of its own,
// signed out, its harness table naming the echo adapter over /bin/cat. Each round, for every
// host: its resident set and threads at rest with no session, then the same after ten echo
// sessions each ran a turn to its end and had their runs stopped (every runtime EXITED). Beside
// it, another host of the same program whose store holds 3,000 sessions (filled while it was
// stopped, as sessions_held_bench fills it): its resident set at rest, and again a minute after
// a client walked the whole session listing, 100 a page.
//
//   host_memory_bench [ROUNDS [QUAV...]]     (default 3 rounds)
//
// At rest means the host's store has closed what the work opened and given back what it freed,
// and the threads whose tasks ended have ended: the store does so once a round of
// store::kIdleRound has passed with nothing read or written, a waiting thread after
// base::Tasks::kKeepFor, so after the event (the host serving, the last run EXITED) the bench
// leaves it alone for two and a half rounds before it reads /proc. Each further QUAV program
// (another build) gets a host of its own in the same rounds, its sessions run in turn with the
// others'; the verdict is the built program's: at rest with no session within 20 MiB, within 5
// MiB of that after the sessions, and within 5 MiB of its own rest a minute after the listing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/tasks.h"
#include "bench/held_rig.h"
#include "bench/process_rig.h"
#include "bench/serve_rig.h"
#include "bench/socket_rig.h"

namespace {

using json = nlohmann::json;
using quav::bench::Median;
namespace benchrig = quav::benchrig;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10;
// The sessions the listing host holds, and how long after its walk it is read.
constexpr int kListed = 3000;
constexpr auto kAfterWalk = std::chrono::seconds(60);
// Two rounds and a half: the round of the last read or write ends, the next passes idle.
const auto kSettle =
    std::chrono::duration_cast<std::chrono::milliseconds>(quav::store::kIdleRound * 5 / 2);
static_assert(quav::base::Tasks::kKeepFor < quav::store::kIdleRound * 5 / 2);

[[noreturn]] void Die(const std::string& why) { throw std::runtime_error(why); }

// What /proc tells of a process's memory, in KiB, and its threads.
struct Figures {
  double rss = 0, anon = 0, file = 0, threads = 0;
};

Figures Read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Figures f;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key, double* to) {
      if (line.starts_with(key)) *to = std::atof(line.c_str() + std::strlen(key));
    };
    value("VmRSS:", &f.rss);
    value("RssAnon:", &f.anon);
    value("RssFile:", &f.file);
    value("Threads:", &f.threads);
  }
  if (f.rss == 0) Die("no memory figures of the host " + std::to_string(pid));
  return f;
}

// One `quav serve` in a folder of its own, and the calls made to it.
class Host : public benchrig::ServedHost {
 public:
  explicit Host(std::string quav) : ServedHost(std::move(quav)) {
    const std::string conf = dir_ + "/conf";
    json harnesses = {{"echo", {{"adapter", "echo"}, {"command", json::array({"/bin/cat"})}}}};
    std::ofstream(conf + "/entrypoint.json")
        << json{{"host", {{"daemon_grace", "1h"}}}, {"session", {{"harnesses", harnesses}}}}.dump(2)
        << "\n";
    Start(true);
  }

  // Ten echo sessions, each through one turn to its end, then every run stopped and EXITED.
  void Sessions() {
    if (!agent_) {
      Quav({"agent", "create", "looper", "--harness", "echo", "--workdir", dir_ + "/home/work"});
      agent_ = true;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = Quav({"session", "create", "looper"})["session"].value("id", "");
      if (id.empty()) Die("no session made");
      int64_t after = Statuses(0, 0).value("next", int64_t{0});
      Call("POST", "/session/v1/sessions/" + id + "/messages",
           json{{"write_meta", {{"command_id", "turn-" + id}}}, {"text", "hello " + id}});
      // READY: the turn has ended and the run waits at its prompt.
      AwaitStatus(id, after, 7);
      ids.push_back(id);
    }
    for (const std::string& id : ids) {
      Call("POST", "/session/v1/sessions/" + id + "/shutdown",
           json{{"write_meta", {{"command_id", "stop-" + id}}}});
    }
    const auto limit = Clock::now() + std::chrono::seconds(60);
    int64_t after = 0;
    for (size_t done = 0; done < ids.size();) {
      json page = Statuses(after, 2000);
      after = page.value("next", after);
      done = 0;
      for (const std::string& id : ids) done += RuntimeState(id) == 3;
      if (Clock::now() > limit) Die("the runs did not end within a minute");
    }
  }

 private:
  // The state of the session's runtime (READY 2, EXITED 3); 0 without one.
  int RuntimeState(const std::string& id) {
    json s = Call("GET", "/session/v1/sessions/" + id).value("summary", json::object());
    return s.contains("runtime") ? s["runtime"].value("state", 0) : 0;
  }

  // Long-polls the statuses from `after` until the session's is `want`.
  void AwaitStatus(const std::string& id, int64_t after, int want) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      json page = Statuses(after, 10000);
      after = page.value("next", after);
      for (const json& item : page.value("items", json::array())) {
        if (item.value("id", "") == id && item.value("status", 0) == want) return;
      }
      if (Clock::now() > until)
        Die("session " + id + " did not come to status " + std::to_string(want));
    }
  }

  bool agent_ = false;
};

// A host whose store holds kListed sessions of the echo agent, filled while it was stopped.
class Lister : public benchrig::ServedHost {
 public:
  explicit Lister(std::string quav) : ServedHost(std::move(quav)) {
    json harnesses = {{"echo", {{"adapter", "echo"}, {"command", json::array({"/bin/cat"})}}}};
    std::ofstream(dir_ + "/conf/entrypoint.json")
        << json{{"host", {{"daemon_grace", "1h"}}}, {"session", {{"harnesses", harnesses}}}}.dump(2)
        << "\n";
    Start(true);
    Quav({"agent", "create", "looper", "--harness", "echo", "--workdir", dir_ + "/home/work"});
    Stop();
    benchrig::FillHeld(benchrig::StoreDirIn(dir_ + "/data"), "looper", dir_ + "/home/work", 0,
                       kListed);
    Start(true);
  }

  // Every session, page after page of 100, as a client lists them all.
  void Walk() {
    std::string cursor;
    size_t seen = 0;
    for (;;) {
      json page = Call("GET", "/session/v1/sessions?limit=100" +
                                  (cursor.empty() ? std::string() : "&cursor=" + cursor));
      seen += page.value("items", json::array()).size();
      cursor = page.value("page", json::object()).value("next_cursor", "");
      if (cursor.empty()) break;
    }
    if (seen < static_cast<size_t>(kListed)) {
      Die("the listing held " + std::to_string(seen) + " sessions");
    }
  }
};

struct Series {
  std::vector<double> idle_rss, idle_anon, idle_file, idle_threads;
  std::vector<double> rss, anon, file, threads;
  std::vector<double> more;                                    // after less at rest, each round
  std::vector<double> listed_idle, listed_after, listed_more;  // the listing host's
};

double MiB(double kib) { return kib / 1024; }

int Run(int argc, char** argv) {
  const int rounds = benchrig::Rounds(argc, argv, 3);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> programs = benchrig::Programs(argc, argv, QUAV_BIN);

  std::vector<Series> series(programs.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<std::unique_ptr<Lister>> listers;
    for (const std::string& p : programs) {
      hosts.push_back(std::make_unique<Host>(p));
      listers.push_back(std::make_unique<Lister>(p));
    }
    std::this_thread::sleep_for(kSettle);
    std::vector<Figures> idle, listed_idle;
    for (auto& h : hosts) idle.push_back(Read(h->pid()));
    // A host that starts with 3,000 sessions reads them all as it starts (about 20 s on two
    // busy cores before its store first rests): its rest is read a settle later.
    std::this_thread::sleep_for(kSettle);
    for (auto& l : listers) listed_idle.push_back(Read(l->pid()));
    for (auto& l : listers) l->Walk();
    const auto walked = Clock::now();
    for (auto& h : hosts) h->Sessions();
    std::this_thread::sleep_for(kSettle);
    for (size_t i = 0; i < hosts.size(); ++i) {
      const Figures after = Read(hosts[i]->pid());
      Series& s = series[i];
      s.idle_rss.push_back(idle[i].rss);
      s.idle_anon.push_back(idle[i].anon);
      s.idle_file.push_back(idle[i].file);
      s.idle_threads.push_back(idle[i].threads);
      s.rss.push_back(after.rss);
      s.anon.push_back(after.anon);
      s.file.push_back(after.file);
      s.threads.push_back(after.threads);
      s.more.push_back(after.rss - idle[i].rss);
      std::printf(
          "round %d %s: at rest %.1f MiB (anon %.1f, file %.1f), %g threads; after %d sessions "
          "%.1f MiB (anon %.1f, file %.1f), %g threads\n",
          r + 1, hosts[i]->quav().c_str(), MiB(idle[i].rss), MiB(idle[i].anon), MiB(idle[i].file),
          idle[i].threads, kSessions, MiB(after.rss), MiB(after.anon), MiB(after.file),
          after.threads);
    }
    std::this_thread::sleep_until(walked + kAfterWalk);
    for (size_t i = 0; i < listers.size(); ++i) {
      const Figures after = Read(listers[i]->pid());
      Series& s = series[i];
      s.listed_idle.push_back(listed_idle[i].rss);
      s.listed_after.push_back(after.rss);
      s.listed_more.push_back(after.rss - listed_idle[i].rss);
      std::printf(
          "round %d %s: %d sessions held, at rest %.1f MiB (anon %.1f); a minute after the whole "
          "listing %.1f MiB (anon %.1f)\n",
          r + 1, listers[i]->quav().c_str(), kListed, MiB(listed_idle[i].rss),
          MiB(listed_idle[i].anon), MiB(after.rss), MiB(after.anon));
    }
  }

  bool ok = true;
  for (size_t i = 0; i < programs.size(); ++i) {
    const Series& s = series[i];
    const double idle = Median(s.idle_rss), after = Median(s.rss), more = Median(s.more);
    std::printf("%s (medians of %d rounds)\n", programs[i].c_str(), rounds);
    std::printf(
        "  at rest with no session: %.1f MiB (anon %.1f, file %.1f), %g threads (aim 20 MiB)\n",
        MiB(idle), MiB(Median(s.idle_anon)), MiB(Median(s.idle_file)), Median(s.idle_threads));
    std::printf(
        "  after %d sessions, at rest: %.1f MiB (anon %.1f, file %.1f), %g threads; %.2f times, "
        "%.1f MiB more (aim 5 MiB)\n",
        kSessions, MiB(after), MiB(Median(s.anon)), MiB(Median(s.file)), Median(s.threads),
        after / idle, MiB(more));
    std::printf(
        "  %d sessions held: at rest %.1f MiB; a minute after the whole listing %.1f MiB, %.1f "
        "MiB more (aim 5 MiB)\n",
        kListed, MiB(Median(s.listed_idle)), MiB(Median(s.listed_after)),
        MiB(Median(s.listed_more)));
    if (i == 0) ok = MiB(idle) <= 20 && MiB(more) <= 5 && MiB(Median(s.listed_more)) <= 5;
  }
  std::printf("%s\n", ok ? "within the aims" : "NOT within the aims");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return quav::benchrig::Main("host_memory_bench", Run, argc, argv);
}
