// Keystroke-to-output latency of a terminal: one byte typed into /bin/cat on a pseudo terminal
// (raw mode, so cat answers each byte at once), timed until cat's copy reaches the output
// callback through the reader thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/module/terminal/pty/process.h"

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

}  // namespace

BENCHMARK_MAIN();
