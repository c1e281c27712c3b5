// The turn mark of a session whose folder is a repository of 50,000 committed files in 500
// folders, 200 of them changed: what starts beside every turn (the session read, the work place,
// the commit of the folder's state through a private index and its reference).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "bench/git_rig.h"
#include "bench/repo_service_rig.h"
#include "bench/session_rig.h"

namespace quav::session::service {

// The service's turn mark, reached as the conversation starts it.
class KeepPeer {
 public:
  static void MarkTurn(Service& s, const std::string& id) { s.workspace().markTurn(id); }
};

namespace {

using bench::Git;
using bench::WriteFile;

constexpr int kFiles = 50'000;
constexpr int kChanged = 200;
constexpr char kSession[] = "se_00000000000000000000000000000001";

struct Fixture : bench::RepoService {
  Fixture() : RepoService("turn_mark_bench") {
    bench::CommittedFiles(repo, kFiles);
    bench::ChangeFiles(repo, kFiles, kChanged);
    settings.Set("worktree_timeout", 5 * base::kMinute);
    Start(kSession, Options{});
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_TurnMark(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string ref = std::string("refs/quav/turns/") + kSession;
  for (auto _ : state) {
    state.PauseTiming();
    Git(f.repo, "update-ref -d " + ref);
    state.ResumeTiming();
    KeepPeer::MarkTurn(*f.service, kSession);
    state.PauseTiming();
    // The mark holds the 200 changes and nothing else.
    const std::string count = bench::GitLine(f.repo, "diff --name-only HEAD " + ref + " | wc -l");
    FILE* p = ::popen(count.c_str(), "r");
    int n = -1;
    if (p != nullptr) {
      if (std::fscanf(p, "%d", &n) != 1) n = -1;
      ::pclose(p);
    }
    state.ResumeTiming();
    if (n != kChanged) {
      state.SkipWithError(fmt::format("the mark holds {} changes", n).c_str());
      break;
    }
  }
}
BENCHMARK(BM_TurnMark)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
