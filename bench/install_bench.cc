// Installing a 50 MB release from a release index in a folder: fresh, and as an update from the
// release before it by content patches, beside `cp -r` of the same tree. The tree is a
// desktop-app package: its binary (a script that says its version) and ten files of 5 MB that
// compress badly; the next release changes a few bytes of each. The index is not signed (the
// install order's keyless path), so the figures are the install's own work.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/put.h"
#include "app/internal/release/tree.h"
#include "base/file.h"
#include "base/random.h"
#include "base/record_json.h"

namespace quav::release {
namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "linux-amd64-desktop-app";
constexpr int kFiles = 10;
constexpr size_t kFileBytes = 5 << 20;

void Write(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  base::WriteFileAtomic(path, data, static_cast<mode_t>(mode));
}

struct Fixture {
  std::string dir = (fs::temp_directory_path() / ("install_bench." + base::RandomHex(6))).string();
  std::string index = dir + "/index";
  std::string v1 = dir + "/v1.0.0", v2 = dir + "/v1.1.0";

  void Tree(const std::string& top, const std::string& version, std::vector<std::string>& data) {
    Write(top + "/resources/bin/quav", "#!/bin/sh\necho \"quav " + version + "\"\n",
          fs::perms(0755));
    Write(top + "/resources/app.asar", "app");
    for (int i = 0; i < kFiles; ++i) {
      Write(top + "/resources/data/part" + std::to_string(i), data[i]);
    }
  }

  void Publish(const std::string& version, const std::string& top, const std::string& from) {
    Manifest m;
    m.Format = 1;
    m.Version = version;
    ManifestPackage p;
    p.File = "quav-" + version + "-linux-amd64-desktop.tar.gz";
    p.Top = "quav-desktop";
    p.Entries = TreeOf(top);
    p.Tree = TreeID(p.Entries);
    for (const TreeEntry& e : p.Entries) {
      if (e.Type != "file") continue;
      std::string content = base::ReadFile(top + "/" + e.Path);
      std::string object(ZSTD_compressBound(content.size()), '\0');
      object.resize(ZSTD_compress(object.data(), object.size(), content.data(), content.size(), 3));
      Write(index + "/" + ObjectName(e.SHA256), object);
      m.Objects[e.SHA256] = static_cast<int64_t>(object.size());
    }
    if (!from.empty()) {
      std::vector<TreeEntry> base = TreeOf(from);
      for (size_t i = 0; i < p.Entries.size(); ++i) {
        const TreeEntry& e = p.Entries[i];
        const TreeEntry& b = base[i];
        if (e.Type != "file" || b.SHA256 == e.SHA256) continue;
        std::string patch = MakePatch(from + "/" + b.Path, top + "/" + e.Path, b.SHA256, e.SHA256);
        Write(index + "/" + PatchName(b.SHA256, e.SHA256), patch);
        m.Patches.push_back({b.SHA256, e.SHA256, static_cast<int64_t>(patch.size())});
      }
      m.From = {"v1.0.0"};
    }
    m.Packages[kPackage] = p;
    Write(index + "/" + version + "/manifest.json", base::record_json::Encode(m));
    Channels c;
    c.Format = 1;
    c.Serial = 1;
    c.ByName["stable"] = Channel{version, "", 100, false, ""};
    Write(index + "/channels-" + version + ".json", ChannelsJSON(c));
  }

  Fixture() {
    std::vector<std::string> data;
    for (int i = 0; i < kFiles; ++i) data.push_back(base::RandomBytes(kFileBytes));
    Tree(v1, "v1.0.0", data);
    for (std::string& d : data) {
      for (size_t at = 0; at < d.size(); at += d.size() / 7) d[at] ^= 0x5a;
    }
    Tree(v2, "v1.1.0", data);
    Publish("v1.0.0", v1, "");
    Publish("v1.1.0", v2, v1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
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
