// The activity view of a session whose folder is a repository of 50,000 committed files, 200 of
// them changed and 100 more untracked: the whole read (store read, the git part, the subagents
// and tasks parts) as a session page asks for it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "bench/git_rig.h"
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
    Options so;
    so.ActivityTimeout = 10 * base::kSecond;
    Start(kSession, std::move(so));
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

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
