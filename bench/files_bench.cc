// Session files through the session service: the file-name search as a person types a query of
// one to five letters, one search per keystroke, over a working folder of 100,000 files (with
// the default entries budget and with the largest), and a stat of 1,000 paths of a git
// repository's folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "app/module/session/settings.h"
#include "app/port/testing/module_settings.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

constexpr char kSession[] = "se_00000000000000000000000000000001";
constexpr char kQuery[] = "maint";
// 100 packages of 10 modules of 100 files.
constexpr int kPackages = 100, kModules = 10, kFiles = 100;
const char* const kWords[] = {"main",  "domain", "model",   "render", "maintain",
                              "alarm", "index",  "mapping", "timer",  "util"};

struct Fixture {
  base::TempDir dir{"files_bench"};
  std::string work;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  int64_t budget = 20000;
  // Read live by the service, as a host's are.
  port::testing::FakeModuleSettings settings{session::Settings()};
  std::unique_ptr<Service> service;
  std::vector<std::string> paths;

  Fixture() {
    work = dir.path() + "/work";
    for (int p = 0; p < kPackages; ++p) {
      for (int m = 0; m < kModules; ++m) {
        const std::string folder = fmt::format("{}/pkg{}/mod{}", work, p, m);
        base::MakeDirs(folder);
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = fmt::format("{}_{}.cc", kWords[(p + m + f) % 10], f);
          base::Fd fd(::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
          if (!fd.valid() || ::write(fd.get(), "x", 1) != 1) std::abort();
          if (paths.size() < 1000 && f % 7 == 0) {
            paths.push_back(fmt::format("pkg{}/mod{}/{}", p, m, f % 2 ? name : "gone.cc"));
          }
        }
      }
    }
    if (std::system(("git -C " + work + " init -q >/dev/null 2>&1").c_str()) != 0) std::abort();
    store = bench::OpenSessionStore(dir.path());
    bench::AddEchoSession(*store, kSession, work);
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    settings.Set("file_search_entries",
                 port::testing::FakeModuleSettings::Read([this] { return budget; }));
    settings.Set("preview_paths", int64_t{1000});
    so.Settings = &settings;
    service = Service::New(store.get(), std::move(so));
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// One search per keystroke of the first `letters` letters of the query.
void BM_SearchKeystroke(benchmark::State& state) {
  Fixture& f = Shared();
  f.budget = state.range(1);
  api::BrowseSessionDeviceDirRequest req;
  req.ID = kSession;
  req.Query = std::string(kQuery, static_cast<size_t>(state.range(0)));
  size_t found = 0;
  bool truncated = false;
  for (auto _ : state) {
    api::BrowseSessionDeviceDirResult r =
        f.service->files().SearchSessionFiles(base::Context(), req);
    found = r.Dir->GetEntries().size();
    truncated = r.Dir->Truncated;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("query \"{}\": {} answered{}", *req.Query, found,
                             truncated ? ", truncated" : ""));
}
BENCHMARK(BM_SearchKeystroke)
    ->ArgsProduct({{1, 2, 3, 4, 5}, {20000, 100000}})
    ->ArgNames({"letters", "budget"})
    ->Unit(benchmark::kMillisecond);

void BM_Stat1000(benchmark::State& state) {
  Fixture& f = Shared();
  api::StatSessionFilesRequest req;
  req.ID = kSession;
  req.Paths = f.paths;
  for (auto _ : state) {
    api::StatSessionFilesResult r = f.service->files().StatSessionFiles(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(fmt::format("{} paths", f.paths.size()));
}
BENCHMARK(BM_Stat1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
