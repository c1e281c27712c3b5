// The host's own update over a release index in a folder, signed by minisign. `update check`
// (CheckUpdate of the host service: the install found, then the channel file, the release's
// manifest and its notes fetched, their signatures checked and read) beside ReadSigned and the
// format readers of the same three files alone; and `update apply` of a 50 MB release by content
// patches from the installed one (ApplyUpdate: the check, the plan, the patches, the self-test and
// the switch) beside `cp -r` of the release's tree, and beside the same copy with each file synced
// to the disk, as the apply writes its files. The releases are bench/release_rig.h's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/put.h"
#include "app/internal/release/sign.h"
#include "app/internal/store/store.h"
#include "app/module/host/service/service.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "bench/release_rig.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::host::service {
namespace {

namespace fs = std::filesystem;

using benchrig::kFileBytes;
using benchrig::kFiles;
using benchrig::kPackage;
using benchrig::Write;

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw base::Error("failed: " + cmd);
}

struct Fixture : benchrig::ReleaseTrees {
  std::string root = dir + "/root";
  std::string key;

  void Sign(const std::string& file) {
    Sh("minisign -S -s '" + dir + "/key.sec' -m '" + file + "' >/dev/null");
  }

  // A release's manifest signed, and its notes written and signed.
  void Published(const std::string& version) {
    Sign(index + "/" + version + "/manifest.json");
    releasenotes::Notes n;
    n.Format = 1;
    n.Version = version;
    releasenotes::Release r;
    r.Version = version;
    r.Notes = {{.PR = 1, .Type = "fix", .Ships = "client", .ZH = "修好了", .EN = "Fixed"}};
    n.Releases = {r};
    Write(index + "/" + version + "/notes.json", releasenotes::Write(n));
    Sign(index + "/" + version + "/notes.json");
  }

  void Channel(const std::string& version, int64_t serial) {
    release::Channels c;
    c.Format = 1;
    c.Serial = serial;
    c.ByName["stable"] = release::Channel{version, "", 100, false, ""};
    Write(index + "/channels.json", release::ChannelsJSON(c));
    Sign(index + "/channels.json");
  }

  Fixture() : ReleaseTrees("update_bench") {
    Sh("minisign -G -W -p '" + dir + "/key.pub' -s '" + dir + "/key.sec' >/dev/null");
    key = base::ReadFile(dir + "/key.pub");
    Make([this](const std::string& version) { Published(version); });
  }

  // v1.0.0 installed afresh at root by the install order; the path of its binary.
  std::string InstallFirst() {
    fs::remove_all(root);
    Channel("v1.0.0", 1);
    release::Put p;
    p.Fetch = [this](const base::Context& ctx, std::string_view name, int64_t max,
                     const port::FetchProgressFn& progress) {
      return releases::Releases().Fetch(ctx, index, name, max, progress);
    };
    p.Key = release::ParsePublicKey(key);
    p.Channel = "stable";
    p.Package = kPackage;
    p.Root = root;
    p.MaxBytes = int64_t{1} << 30;
    return p.Run({}).Launch();
  }

  // The host service of an install's binary, over a store of its own.
  struct Host {
    std::unique_ptr<store::Store> st;
    std::unique_ptr<Service> s;
  };
  Host Serve(const std::string& exe) {
    const std::string owner = dir + "/owner";
    fs::remove_all(owner);
    fs::create_directories(owner);
    store::Options so;
    so.Dir = owner;
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    Host h;
    h.st = store::Open(so);
    Options o;
    o.Version = "v1.0.0";
    o.DataDir = owner;
    o.Update.URL = index;
    o.Update.Key = key;
    o.Update.Channel = "stable";
    o.Update.Releases = std::make_shared<releases::Releases>();
    o.Update.Exe = exe;
    o.Update.Root = root;
    o.Update.MaxBinary = int64_t{1} << 30;
    o.Update.Auto = "off";
    o.Log = base::log::Logger(base::log::DiscardHandler());
    h.s = std::make_unique<Service>(h.st.get(), std::move(o));
    return h;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_CheckUpdate(benchmark::State& state) {
  Fixture& f = Shared();
  Fixture::Host h = f.Serve(f.InstallFirst());
  f.Channel("v1.1.0", 2);
  for (auto _ : state) {
    api::CheckUpdateResult r = h.s->CheckUpdate({});
    if (!r.Update || !r.Update->Available) state.SkipWithError("no release found");
  }
  h.st->Close();
}
BENCHMARK(BM_CheckUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same three files fetched, their signatures checked and read, and nothing else.
void BM_ReadSignedFiles(benchmark::State& state) {
  Fixture& f = Shared();
  f.Channel("v1.1.0", 2);
  const std::optional<release::PublicKey> key = release::ParsePublicKey(f.key);
  releases::Releases fetcher;
  release::FetchFn fetch = [&](const base::Context& ctx, std::string_view name, int64_t max,
                               const port::FetchProgressFn& progress) {
    return fetcher.Fetch(ctx, f.index, name, max, progress);
  };
  const base::Context ctx;
  for (auto _ : state) {
    release::Channels c =
        release::ReadChannels(release::ReadSigned(ctx, fetch, "channels.json", 1 << 20, key).data);
    release::Manifest m = release::ReadManifest(
        release::ReadSigned(ctx, fetch, "v1.1.0/manifest.json", 16 << 20, key).data);
    releasenotes::Notes n =
        releasenotes::Read(release::ReadSigned(ctx, fetch, "v1.1.0/notes.json", 4 << 20, key).data);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadSignedFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();

api::ApplyUpdateRequest Apply(int n) {
  api::ApplyUpdateRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = "bench-" + std::to_string(n);
  return req;
}

void BM_ApplyUpdateByPatches(benchmark::State& state) {
  Fixture& f = Shared();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture::Host h = f.Serve(f.InstallFirst());
    f.Channel("v1.1.0", 2);
    state.ResumeTiming();
    api::ApplyUpdateResult r = h.s->ApplyUpdate(Apply(++n));
    state.PauseTiming();
    if (r.Installed != "v1.1.0") state.SkipWithError("not switched");
    release::Install in = release::Find(r.Path, "v1.1.0", f.root);
    if (in.Record.Reports.empty() || in.Record.Reports.back().FilesPatched != kFiles) {
      state.SkipWithError("not by patches");
    }
    h.st->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_ApplyUpdateByPatches)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTree(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string copy = f.dir + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (std::system(("cp -r " + f.v2 + " " + copy).c_str()) != 0) state.SkipWithError("cp -r");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy made durable, as the apply's files are: each file synced to the disk.
void BM_CopyTreeSynced(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string copy = f.dir + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (std::system(("cp -r " + f.v2 + " " + copy + " && find " + copy + " -type f -exec sync {} +")
                        .c_str()) != 0) {
      state.SkipWithError("cp -r");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_CopyTreeSynced)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quav::host::service

BENCHMARK_MAIN();
