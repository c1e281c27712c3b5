// The plugin service's costs beside what they must do at least: Admit of a running plugin's
// request (its p99 as a counter) beside the route table's match of the same request; the listing
// of 50 installed plugins beside reading their 50 manifests; and Close with plugins that ignore
// the stop, each waited out on a clock the benchmark moves, for 1, 2 and 5 of them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dbschema/plugin/steps.h"
#include "app/internal/store/store.h"
#include "app/module/plugin/service/service.h"
#include "app/port/server.h"
#include "app/port/testing/signed_in.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "server/api/model/common.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::service {
namespace {

// A process that runs until it is killed, ignoring the stop.
class Stubborn : public Proc {
 public:
  // No real process stands behind this class, so the number is a constant shared by every
  // instance.
  int Pid() override { return 1; }
  std::shared_ptr<base::Queue<std::string>> Lines() override { return lines_; }
  // Nothing in this class pushes to this queue, and Stop does nothing, so a stop request never
  // leads to an exit being reported here.
  std::shared_ptr<base::Queue<std::string>> Exited() override { return exited_; }
  void Stop() override {}

 private:
  std::shared_ptr<base::Queue<std::string>> lines_ = std::make_shared<base::Queue<std::string>>();
  std::shared_ptr<base::Queue<std::string>> exited_ = std::make_shared<base::Queue<std::string>>(1);
};

// This is a fmt format string: doubled braces come out as single ones, and the lone pair after
// "name" takes the plugin's name, such as p007. A brace added to the JSON must be doubled too. The
// two required grants cover the session operations that Requests builds.
constexpr char kManifest[] = R"({{"name":"{}","version":"1.0","command":["./run"],
  "grants":[{{"op":"session.SendMessage"}},{{"op":"session.ListSessions"}},
  {{"op":"memory.ListMemories","optional":true}}],
  "settings":[{{"name":"token","kind":"text","secret":true}},{{"name":"mode","kind":"enum",
  "choices":["a","b"],"default_value":"a"}}]}})";

// The service holds plain pointers to the store, login and clock, which are declared before it and
// so outlive it.
struct Fixture {
  base::TempDir dir{"plugin_bench"};
  base::FakeTime clock{base::FromUnixMilli(1'700'000'000'000)};
  port::testing::FakeSignedIn login{port::Login{.AccountID = "ac_1"}};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Service> service;
  // Atomic because StartAll polls it without taking mu, while the Start callback raises it.
  std::atomic<int> started{0};
  std::vector<std::string> tokens;
  std::mutex mu;

  explicit Fixture(int n) {
    store::Options so;
    so.Dir = dir.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    st = store::Open(so);
    st->Migrate(dbschema::plugin::kService, dbschema::plugin::Steps());
    Options o;
    o.DataDir = dir.path() + "/owner";
    o.Login = &login;
    // The service's waits run on this fake clock, which stands still until CloseMovingTheClock
    // advances it.
    o.Now = &clock;
    o.Start = [this](const std::vector<std::string>&, const std::string&,
                     const std::map<std::string, std::string>&, const std::string& token) {
      std::lock_guard lock(mu);
      // The token is stored before the count goes up, so once StartAll has seen n starts, n tokens
      // are in place. BM_Admit relies on this when it takes the first one.
      tokens.push_back(token);
      ++started;
      return std::make_shared<Stubborn>();
    };
    service = std::make_unique<Service>(st.get(), std::move(o));
    // Names are padded to three digits, p000 to p049 for 50 plugins, and BM_Manifests50 builds the
    // same names to find the installed folders. The manifest must be on disk before InstallPlugin
    // is given its folder.
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("p{:03d}", i);
      const std::string src = dir.path() + "/src/" + name;
      base::MakeDirs(src, 0755);
      base::WriteFileAtomic(src + "/plugin.json", fmt::format(kManifest, name), 0644);
      api::InstallPluginRequest req;
      req.WriteMeta = std::make_shared<api::WriteMeta>();
      // The command ID is built from the plugin's name, so no two installs in a fixture share one.
      req.WriteMeta->CommandID = "install-" + name;
      req.Path = src;
      service->InstallPlugin(base::Context(), req);
    }
  }
  // Returns once the Start callback has run n times. n must not be more than the plugins
  // installed, or the wait never ends.
  void StartAll(int n) {
    service->Start();
    while (started.load() < n) std::this_thread::yield();
  }
  // Close, moving the clock past each stop's wait as it begins.
  void CloseMovingTheClock() {
    std::atomic<bool> done{false};
    // Close blocks this thread on the fake clock, so a second thread has to move the time.
    std::thread mover([&] {
      while (!done.load()) {
        // The clock moves only while someone sleeps on it, because time added before a wait begins
        // would not shorten that wait.
        if (clock.Sleepers() > 0) clock.Advance(base::kSecond * 10);
        std::this_thread::yield();
      }
    });
    service->Close();
    // Set only after Close returns, so that the mover serves every wait, and before the join,
    // which would otherwise never finish.
    done = true;
    mover.join();
  }
};

std::vector<base::http::Request> Requests() {
  std::vector<base::http::Request> out;
  for (const auto& [service, op] :
       std::vector<std::pair<std::string, std::string>>{{"session", "SendMessage"},
                                                        {"session", "ListSessions"},
                                                        {"plugin", "GetPluginSelf"},
                                                        {"plugin", "ReportPluginStatus"}}) {
    const routes::Op& o = routes::HostOp(service, op);
    // Method and path come from the route table, with each path parameter filled in as "s1", so
    // the requests follow the routes if those change.
    out.push_back(
        base::http::Request::Make(o.Method.str(), o.AtPath([](std::string_view) { return "s1"; })));
  }
  return out;
}

void BM_Admit(benchmark::State& state) {
  static Fixture f(1);
  // The library may call this function several times while it settles the iteration count. The
  // static makes the one fixture start its plugin only once.
  static bool up = [] {
    f.StartAll(1);
    return true;
  }();
  benchmark::DoNotOptimize(up);
  const std::vector<base::http::Request> reqs = Requests();
  const std::string token = f.tokens.at(0);
  std::vector<int64_t> ns;
  // Room for 1,048,576 samples is taken up front, so no push in the loop reallocates. Later
  // samples are dropped, and the p99 then describes the first ones.
  ns.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The index cycles through the four requests, 0, 1, 2, 3 and back to 0, so the figure is a mix
    // of them.
    auto who = f.service->Admit(token, reqs[i++ % reqs.size()]);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(who);
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  // With 1000 samples this picks index 990 of the sorted list. The index is below the size for any
  // list that is not empty.
  if (!ns.empty()) state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
}
BENCHMARK(BM_Admit);

// The route table's match of the same requests, which Admit makes once and adds its checks to.
void BM_RouteMatch(benchmark::State& state) {
  // The matcher is built once outside the loop, so only the match itself is timed.
  const routes::Matcher m = routes::NewMatcher({routes::HostServices, routes::ServerServices});
  const std::vector<base::http::Request> reqs = Requests();
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const base::http::Request& r = reqs[i++ % reqs.size()];
    const auto t0 = std::chrono::steady_clock::now();
    const routes::Op* op = m.Match(r.method, r.target);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(op);
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
}
BENCHMARK(BM_RouteMatch);

// The plugins are installed but never started, and the static fixture keeps the 50 installs out of
// the timing.
void BM_List50(benchmark::State& state) {
  static Fixture f(50);
  for (auto _ : state) {
    api::ListPluginsResult r = f.service->ListPlugins({});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_List50)->Unit(benchmark::kMicrosecond);

// The least a listing does: each installed plugin's manifest read and checked.
void BM_Manifests50(benchmark::State& state) {
  // Reads the installed copies under owner/plugins, not the sources they were installed from.
  static Fixture f(50);
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      benchmark::DoNotOptimize(
          ReadManifest(fmt::format("{}/owner/plugins/p{:03d}", f.dir.path(), i), nullptr));
    }
  }
}
BENCHMARK(BM_Manifests50)->Unit(benchmark::kMicrosecond);

// A closed service cannot serve the next round, so each iteration builds and starts a fresh
// fixture. Building and destroying it happen with the timer paused, leaving only Close in the
// figure.
void BM_CloseIgnoringStop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>(n);
    f->StartAll(n);
    state.ResumeTiming();
    f->CloseMovingTheClock();
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  // Gives the library the n of this run, which it needs to fit a linear cost over 1, 2 and 5
  // plugins.
  state.SetComplexityN(n);
}
// The count is fixed because the untimed setup is much of the work: left to choose by timed work
// alone, the library could run far more rounds.
BENCHMARK(BM_CloseIgnoringStop)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace quav::plugin::service

BENCHMARK_MAIN();
