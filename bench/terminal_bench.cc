// Keystroke-to-output latency of a terminal: one byte typed into /bin/cat on a pseudo terminal
// (raw mode, so cat answers each byte at once), timed until cat's copy reaches the output
// callback through the thread that serves the terminals. And terminals opened and closed as fast
// as the terminal service answers: the memory and threads they leave, at their peak and once
// the closed shells have ended.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/internal/store/store.h"
#include "app/module/terminal/pty/process.h"
#include "app/module/terminal/pty/shells.h"
#include "app/module/terminal/service/service.h"
#include "base/temp_dir.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"

namespace {

using quav::terminal::pty::StartProcess;

void BM_KeystrokeToOutput(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  std::string head;
  auto p = StartProcess(
      {"/bin/sh", "-c", "stty raw -echo; echo ready; exec cat"}, "", {"PATH=/usr/bin:/bin"}, 80, 24,
      std::nullopt,
      [&](std::string_view b) {
        std::lock_guard lock(mu);
        seen += b.size();
        if (head.size() < 64) head.append(b);
        cv.notify_all();
      },
      [](int) {});
  {
    // Once "ready" and its line end are through, every byte seen is cat's.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return head.find("ready\n") != std::string::npos; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    seen = 0;
  }
  size_t want = 0;
  for (auto _ : state) {
    p->Write({}, "x");
    ++want;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= want; });
  }
  p->Terminate(std::chrono::milliseconds(100));
}
BENCHMARK(BM_KeystrokeToOutput)->UseRealTime();

// VmRSS in MiB and Threads of this process.
std::pair<double, int> Status() {
  std::ifstream status("/proc/self/status");
  double rss = 0;
  int threads = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  return {rss, threads};
}

// Open and close pairs of /bin/sh terminals, one after another, with the host's stop grace
// (5 s): every closed shell is still stopping while the next ones open.
void BM_OpenClosePairs(benchmark::State& state) {
  using namespace quav;
  base::TempDir dir{"terminal_bench"};
  store::Options so;
  so.Dir = dir.path() + "/owner";
  so.BusyTimeout = 5 * base::kSecond;
  so.ReceiptRetention = 24 * base::kHour;
  so.SkipSync = true;
  auto st = store::Open(so);
  terminal::pty::Options po;
  po.Shell = "/bin/sh";
  auto shells = std::make_shared<terminal::pty::Shells>(po);
  terminal::service::Options o;
  o.Shells = shells;
  o.Shell = po.Shell;
  o.StartDir = dir.path();
  o.Resident = true;
  auto before = Status();
  double rss_peak = before.first;
  int threads_peak = before.second;
  int64_t n = 0;
  {
    terminal::service::Service s(st.get(), o);
    for (auto _ : state) {
      for (int64_t i = 0; i < state.range(0); ++i, ++n) {
        api::OpenTerminalRequest open;
        open.WriteMeta = std::make_shared<api::WriteMeta>();
        open.WriteMeta->CommandID = fmt::format("open-{}", n);
        api::CloseTerminalRequest close;
        close.WriteMeta = std::make_shared<api::WriteMeta>();
        close.WriteMeta->CommandID = fmt::format("close-{}", n);
        close.ID = s.Open(open).Terminal->ID;
        s.CloseTerminal(close);
        auto now = Status();
        rss_peak = std::max(rss_peak, now.first);
        threads_peak = std::max(threads_peak, now.second);
      }
    }
    // Every shell still stopping is waited for.
    shells->Shutdown(base::Context().WithTimeout(60 * base::kSecond));
  }
  auto settled = Status();
  state.SetItemsProcessed(n);
  state.counters["rss_before_mb"] = before.first;
  state.counters["rss_peak_mb"] = rss_peak;
  state.counters["rss_settled_mb"] = settled.first;
  state.counters["threads_before"] = before.second;
  state.counters["threads_peak"] = threads_peak;
  state.counters["threads_settled"] = settled.second;
}
BENCHMARK(BM_OpenClosePairs)->Arg(200)->Arg(2000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
