// The session ops and device calls of the session service: one serving pass over 100 and 1,000
// ops the copy gives this device, each recorded already and waiting on an earlier op of its
// session that runs elsewhere (the steady pass of a busy account: linear in the ops); and the
// "session.dir" call on a folder of 5,000 entries, answered as its JSON, beside a bare readdir,
// lstat and sort of the same folder.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service.h"
#include "app/port/testing/session_ops.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/session_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

namespace t = port::testing::ops;

constexpr char kSession[] = "se_00000000000000000000000000000001";
constexpr int kEntries = 5000;

// The test port, its earlier ops looked up by session as a copy's index finds them (the test
// port walks every op).
class BenchOps : public port::testing::FakeSessionOps {
 public:
  void Earlier(const std::string& session, int64_t seq, api::SessionOpState state) {
    earlier_[session][seq] = state;
  }
  std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view, std::string_view session,
                                                    int64_t seq) override {
    std::map<int64_t, api::SessionOpState> out;
    auto it = earlier_.find(std::string(session));
    if (it == earlier_.end()) return out;
    for (const auto& [n, state] : it->second) {
      if (n < seq) out[n] = state;
    }
    return out;
  }

 private:
  std::map<std::string, std::map<int64_t, api::SessionOpState>> earlier_;
};

struct Fixture {
  base::TempDir dir{"session_ops_bench"};
  std::string work;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<launcher::pipes::Launcher> launcher;
  BenchOps ops;
  quav::port::testing::FakeSignedIn login{t::OpsLogin()};
  std::unique_ptr<Service> service;
  int given = 0;  // the ops the copy gives so far

  Fixture() {
    work = dir.path() + "/work";
    base::MakeDirs(work);
    for (int i = 0; i < kEntries; ++i) {
      // One in ten a folder, as a source tree has them.
      const std::string path = fmt::format("{}/{}_{:04}.txt", work, i % 7 ? "File" : "file", i);
      if (i % 10 == 0) {
        base::MakeDirs(path + ".d");
        continue;
      }
      base::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      if (!fd.valid() || ::write(fd.get(), "x", 1) != 1) std::abort();
    }
    store = bench::OpenSessionStore(dir.path());
    bench::AddEchoSession(*store, kSession, work);
    launcher = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
    Options so;
    so.Launcher = launcher.get();
    so.Ops = &ops;
    so.Login = &login;
    service = Service::New(store.get(), std::move(so));
  }

  // The copy gives `n` ops in all: START ops of sessions of their own, each waiting on its
  // session's first op, which runs on another device.
  void Give(int n) {
    for (; given < n; ++given) {
      const std::string session = fmt::format("se_{:032x}", 0x1000 + given);
      api::SessionOp first;
      first.ID = fmt::format("op_{}_1", given);
      first.SessionID = session;
      first.Seq = 1;
      first.Kind = api::SessionOpKind::RENAME;
      first.State = api::SessionOpState::RUNNING;
      first.Device = t::kElsewhere;
      ops.Earlier(session, first.Seq, first.State);
      api::SessionOp op = first;
      op.ID = fmt::format("op_{}_2", given);
      op.Seq = 2;
      op.Kind = api::SessionOpKind::START;
      op.State = api::SessionOpState::ACCEPTED;
      op.Device = "dev_here";
      op.Requester = op.Owner = t::kAccount;
      op.ExpiresAt = "2999-01-01T00:00:00Z";
      ops.Give(op);
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_ServePass(benchmark::State& state) {
  Fixture& f = Shared();
  f.Give(static_cast<int>(state.range(0)));
  base::Context ctx;
  // The first pass records and reports every op; the pass measured is the one after.
  f.service->reports().serveOps(ctx, f.login.login);
  for (auto _ : state) {
    Reports::Served s = f.service->reports().serveOps(ctx, f.login.login);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(fmt::format("{} ops given", state.range(0)));
}
BENCHMARK(BM_ServePass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SessionDir(benchmark::State& state) {
  Fixture& f = Shared();
  api::DeviceDirRequest req;
  req.SessionID = kSession;
  api::DeviceCallFrame frame;
  frame.ID = "call_1";
  frame.Kind = "session.dir";
  frame.Body = api::ToJSON(req);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = f.service->deviceCalls().answerDeviceCall(frame);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.SetLabel(fmt::format("{} entries, {} bytes of JSON", kEntries, bytes));
}
BENCHMARK(BM_SessionDir)->Unit(benchmark::kMillisecond);

// The least any listing does: read the names, look at each, sort them folders first.
void BM_BareReaddirStatSort(benchmark::State& state) {
  Fixture& f = Shared();
  struct Entry {
    std::string name;
    bool dir;
    int64_t size;
  };
  for (auto _ : state) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(f.work.c_str());
    if (d == nullptr) std::abort();
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const bool ok = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      entries.push_back({name, ok && S_ISDIR(st.st_mode), ok ? st.st_size : 0});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.dir != b.dir) return a.dir;
      return a.name < b.name;
    });
    benchmark::DoNotOptimize(entries);
  }
  state.SetLabel(fmt::format("{} entries", kEntries));
}
BENCHMARK(BM_BareReaddirStatSort)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::session::service

BENCHMARK_MAIN();
