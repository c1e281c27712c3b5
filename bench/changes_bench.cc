// The changes view of a session whose folder is a repository of 1,000 or 50,000 committed files
// on a branch one commit past its base, with 200 of them changed and 5,000 untracked files: the
// whole read as the changes sidebar asks for it (the store read, every git run, the private
// index of the new files), without a patch and with one file's patch.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/store/store.h"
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

using bench::Git;
using bench::WriteFile;

constexpr int kPerFolder = bench::kFilesPerFolder;
constexpr int kChanged = 200;
constexpr int kUntracked = 5'000;
constexpr char kSession[] = "se_00000000000000000000000000000001";

struct Fixture : bench::RepoService {
  explicit Fixture(int n) : RepoService("changes_bench"), files(n) {
    bench::CommittedFiles(repo, n);
    // The branch measured from main, which it follows.
    Git(repo, "checkout -q -b feat");
    Git(repo, "branch -q -u main");
    WriteFile(repo + "/d000/f00000.txt", "line one of 0\nline two\nline three\ncommitted\n");
    Git(repo, "commit -qam committed");
    bench::ChangeFiles(repo, n, kChanged);
    for (int i = 0; i < kUntracked; ++i) {
      const std::string folder = fmt::format("{}/new{:02}", repo, i / kPerFolder);
      if (i % kPerFolder == 0) std::filesystem::create_directories(folder);
      WriteFile(fmt::format("{}/n{:04}.txt", folder, i), "a\nb\n");
    }
    settings.Set("activity_timeout", 10 * base::kSecond);
    Start(kSession, Options{});
  }
  int files;
};

Fixture& Shared(int files) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  std::unique_ptr<Fixture>& f = made[files];
  if (!f) f = std::make_unique<Fixture>(files);
  return *f;
}

void Run(benchmark::State& state, const std::optional<std::string>& path) {
  Fixture& f = Shared(static_cast<int>(state.range(0)));
  api::GetSessionChangesRequest req;
  req.ID = kSession;
  req.Path = path;
  // The committed file is the first of the changed ones.
  const size_t want = kChanged + kUntracked;
  for (auto _ : state) {
    api::GetSessionChangesResult r = f.service->workspace().Changes(req);
    const api::SessionChanges& c = *r.Changes;
    if (c.State != api::SessionActivityState::AVAILABLE || c.GetFiles().size() != want ||
        c.Ahead != 1 || (path && c.GetPatch().empty())) {
      state.SkipWithError(fmt::format("the view read {} files, {} ahead ({})", c.GetFiles().size(),
                                      c.Ahead, c.Reason.value_or("no reason"))
                              .c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_ChangesView(benchmark::State& state) { Run(state, std::nullopt); }
// The patch of a changed file halfway through the repository. (The first file of the index is a
// case of its own: git 2.39 walks the whole index once more for each of its folders when the
// file differs from the base, some 1.5 s more at 50,000 files.)
void BM_ChangesViewWithPatch(benchmark::State& state) {
  const int64_t half = state.range(0) / 2;
  Run(state, fmt::format("d{:03}/f{:05}.txt", half / kPerFolder, half));
}

BENCHMARK(BM_ChangesView)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangesViewWithPatch)
    ->Arg(1'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
