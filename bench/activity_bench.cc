// The activity view of a session whose folder is a repository of 50,000 committed files, 200 of
// them changed and 100 more untracked: the whole read (store read, the git part, the subagents
// and tasks parts) as a session page asks for it.
//
// The same view of sessions that have had 1, 5,000, 20,000 and 40,000 ended turns of two
// messages each, in a folder of a small repository (BM_ActivityViewByTurns): each size a store
// and a service of its own, the four taken in turns inside one run. The counters are each size's
// median view (ms_) and the calling thread's processor time in it (cpu_, the store read without
// the git part's processes), and the shape of each, 40,000 turns over one; goal: the view within
// 1.5 times.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/import.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "bench/git_rig.h"
#include "bench/process_rig.h"
#include "bench/repo_service_rig.h"
#include "bench/session_rig.h"
#include "server/api/model/session.h"

namespace quav::session::service {
namespace {

using bench::WriteFile;

constexpr int kFiles = 50'000;
constexpr int kChanged = 200;
constexpr int kUntracked = 100;
constexpr char kSession[] = "se_00000000000000000000000000000001";

struct Fixture : bench::RepoService {
  Fixture() : RepoService("activity_bench") {
    bench::CommittedFiles(repo, kFiles);
    bench::ChangeFiles(repo, kFiles, kChanged);
    for (int i = 0; i < kUntracked; ++i) {
      WriteFile(fmt::format("{}/new{:03}.txt", repo, i), "a\nb\n");
    }
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    settings.Set("activity_timeout", 10 * base::kSecond);
    Start(kSession, Options{});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ActivityView(benchmark::State& state) {
  Fixture& f = Shared();
  api::GetSessionRequest req;
  req.ID = kSession;
  req.Activity = true;
  for (auto _ : state) {
    api::GetSessionResult r = f.service->sessions().Get(req);
    const api::GitActivity& git = *r.Activity->Git;
    if (git.State != api::SessionActivityState::AVAILABLE || git.Files != kChanged + kUntracked) {
      state.SkipWithError(
          fmt::format("the view read {} files ({})", git.Files, git.Reason.value_or("no reason"))
              .c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ActivityView)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session in a repository of 20 files whose one exited run had n ended turns, each a person's
// message, the agent's answer and what the turn used, written as an import writes past turns.
struct TurnsFixture : bench::RepoService {
  explicit TurnsFixture(int n) : RepoService("activity_turns_bench") {
    bench::CommittedFiles(repo, 20);
    adapters.Register("echo", std::make_shared<harness::echo::Adapter>());
    settings.Set("activity_timeout", 10 * base::kSecond);
    Start(kSession, Options{});
    store->Commit([&](store::Tx& tx) {
      const base::Time start = base::FromUnixMilli(1'797'501'600'000);
      model::Runtime rt;
      rt.ID = "rt_00000000000000000000000000000001";
      rt.SessionID = kSession;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      rt.StartedAt = rt.ObservedAt = start;
      rt.ExitedAt = start + base::kHour;
      rt.ExitCode = 0;
      dal::InsertRuntime(tx, rt);
      model::Session s = *dal::GetSession(tx, kSession);
      s.Generation = 1;
      s.RuntimeID = rt.ID;
      dal::UpdateSession(tx, s);
      std::vector<model::Turn> turns;
      std::vector<model::Message> messages;
      turns.reserve(n);
      messages.reserve(2 * static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const base::Time at = start + i * base::kSecond;
        model::Turn t;
        t.ID = fmt::format("tu_{:032x}", i);
        t.SessionID = kSession;
        t.RuntimeID = rt.ID;
        t.ExtID = fmt::format("t{}", i);
        t.State = model::TurnState::kEnded;
        t.OpenedAt = at;
        t.EndedAt = at + base::kMillisecond * 500;
        t.Seq = 3 * int64_t{i} + 3;
        t.EndReason = model::EndReason::kCompleted;
        t.Usage = model::Usage{1200, 3000, 200, 150, 40, false};
        for (int m = 0; m < 2; ++m) {
          model::Message msg;
          msg.ID = fmt::format("ms_{:031x}{}", i, m);
          msg.SessionID = kSession;
          msg.RuntimeID = rt.ID;
          msg.ExtID = fmt::format("m{}-{}", i, m);
          msg.TurnID = t.ID;
          msg.Author = m == 0 ? model::Author::kPerson : model::Author::kAgent;
          msg.Text = m == 0 ? "please look at the build" : "the build passes now";
          msg.Final = true;
          msg.CreatedAt = msg.UpdatedAt = at;
          msg.Seq = 3 * int64_t{i} + 1 + m;
          messages.push_back(std::move(msg));
        }
        turns.push_back(std::move(t));
      }
      dal::AppendImported(tx, kSession, turns, messages);
    });
  }
};

// The calling thread's processor time in milliseconds: the view's store read and its making,
// apart from the git and subagent parts, which run on the service's threads while it waits.
double ThreadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_ActivityViewByTurns(benchmark::State& state) {
  static const std::vector<int> sizes = {1, 5'000, 20'000, 40'000};
  static std::vector<std::unique_ptr<TurnsFixture>> sessions;
  if (sessions.empty()) {
    for (int n : sizes) sessions.push_back(std::make_unique<TurnsFixture>(n));
  }
  api::GetSessionRequest req;
  req.ID = kSession;
  req.Activity = true;
  std::vector<std::vector<double>> ms(sizes.size()), cpu(sizes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const double c0 = ThreadMs();
      const auto t0 = std::chrono::steady_clock::now();
      api::GetSessionResult r = sessions[i]->service->sessions().Get(req);
      ms[i].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      cpu[i].push_back(ThreadMs() - c0);
      const auto& usage = r.Activity->Usage;
      if (!usage || usage->Turns != sizes[i]) {
        state.SkipWithError(
            fmt::format("the view counted {} turns of {}", usage ? usage->Turns : -1, sizes[i])
                .c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    state.counters[fmt::format("ms_{}", sizes[i])] = bench::Median(ms[i]);
    state.counters[fmt::format("cpu_{}", sizes[i])] = bench::Median(cpu[i]);
  }
  const double shape = bench::Median(ms.back()) / bench::Median(ms.front());
  state.counters["shape"] = shape;
  state.counters["cpu_shape"] = bench::Median(cpu.back()) / bench::Median(cpu.front());
  state.counters["goal_met"] = shape <= 1.5;
}
BENCHMARK(BM_ActivityViewByTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
