// What the benchmarks that time calls from many threads share: the load and its figures.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quav::benchrig {

struct Figures {
  double per_second = 0;
  double p99_us = 0;
};

// Makes calls from `threads` threads for the duration; every call's time kept.
template <class Fn>
Figures Load(int threads, std::chrono::milliseconds run, const Fn& call) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> times(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      while (!stop.load()) {
        auto s = Clock::now();
        call();
        times[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / secs;
  f.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace quav::benchrig
