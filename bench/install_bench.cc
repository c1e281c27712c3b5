// Installing a 50 MB release from a release index in a folder (bench/release_rig.h): fresh, and as
// an update from the release before it by content patches, beside `cp -r` of the same tree. The
// index is not signed (the install order's keyless path), so the figures are the install's own
// work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/put.h"
#include "base/file.h"
#include "bench/release_rig.h"

namespace quav::release {
namespace {

namespace fs = std::filesystem;

using benchrig::kFileBytes;
using benchrig::kFiles;
using benchrig::kPackage;

struct Fixture : benchrig::ReleaseTrees {
  // Each release's channel file apart, so that an order names the release it installs.
  Fixture() : ReleaseTrees("install_bench") {
    Make([this](const std::string& version) {
      Channels c;
      c.Format = 1;
      c.Serial = 1;
      c.ByName["stable"] = Channel{version, "", 100, false, ""};
      benchrig::Write(index + "/channels-" + version + ".json", ChannelsJSON(c));
    });
  }

  Put Order(const std::string& root, const std::string& version) const {
    Put p;
    std::string idx = index;
    p.Fetch = [idx, version](const base::Context&, std::string_view name, int64_t max,
                             const port::FetchProgressFn&) {
      std::string file =
          name == "channels.json" ? "channels-" + version + ".json" : std::string(name);
      return base::ReadFile(idx + "/" + file, static_cast<size_t>(max));
    };
    p.Channel = "stable";
    p.Package = kPackage;
    p.Root = root;
    p.MaxBytes = int64_t{1} << 30;
    return p;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_InstallFresh(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string root = f.dir + "/root";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
    f.Order(root, "v1.0.0").Run({});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_InstallFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateByPatches(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string root = f.dir + "/root";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    f.Order(root, "v1.0.0").Run({});
    state.ResumeTiming();
    Install in = f.Order(root, "v1.1.0").Run({});
    if (in.Record.Reports.back().FilesPatched != kFiles) state.SkipWithError("not by patches");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_UpdateByPatches)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTree(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string copy = f.dir + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (std::system(("cp -r " + f.v1 + " " + copy).c_str()) != 0) state.SkipWithError("cp -r");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quav::release

BENCHMARK_MAIN();
