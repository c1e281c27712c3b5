// What the adapters' benchmarks share: an in-process channel that hands a run's read task the
// program's lines as fast as it takes them, and the benchmarks of the transcript readers, each
// over a file of the adapter's own kind.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "base/context.h"

namespace quav::bench {

// The program's output as one buffered stream of lines. Made with its lines, the stream is
// closed once everything is in it. Made with answers, it stays open until the run ends, and the
// n-th line the adapter sends is answered with answers[n] (a request with its reply, the input of
// a turn with the turn's lines), as the program answers: nothing is ever read before the line it
// answers was sent. What the adapter sends is dropped.
class BufferedChannel : public session::harness::LineChannel {
 public:
  explicit BufferedChannel(std::vector<std::string> lines)
      : out_(std::make_shared<session::harness::Stream<std::string>>(lines.size() + 1)) {
    for (std::string& l : lines) out_->Send(std::move(l));
    out_->Close();
  }
  explicit BufferedChannel(std::vector<std::vector<std::string>> answers)
      : out_(std::make_shared<session::harness::Stream<std::string>>(Count(answers) + 1)),
        answers_(std::move(answers)) {}
  session::harness::Receiver<std::string> Lines(const base::Context&) override {
    return session::harness::Receiver<std::string>(out_);
  }
  void Send(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu_);
    if (sent_ >= answers_.size()) return;
    for (std::string& l : answers_[sent_]) out_->Send(std::move(l));
    ++sent_;
  }

 private:
  static size_t Count(const std::vector<std::vector<std::string>>& answers) {
    size_t n = 0;
    for (const std::vector<std::string>& a : answers) n += a.size();
    return n;
  }

  std::shared_ptr<session::harness::Stream<std::string>> out_;
  std::mutex mu_;  // guards answers_ and sent_
  std::vector<std::vector<std::string>> answers_;
  size_t sent_ = 0;  // the lines the adapter has sent
};

// A streamed reply beside the same reply in one message, both run in every iteration so that
// their ratio comes from one run of the benchmark on a shared machine. The iteration's time is
// the streamed reply's (the benchmark uses manual time); "one_message_ms" is the one message's
// mean and "ratio" the streamed reply's time over it. `prepare`, untimed, runs before each pair.
template <typename P, typename S, typename O>
void AgainstOneMessage(benchmark::State& state, P prepare, S streamed, O one) {
  using Clock = std::chrono::steady_clock;
  double stream_s = 0, one_s = 0;
  for (auto _ : state) {
    prepare();
    const auto t0 = Clock::now();
    streamed();
    const auto t1 = Clock::now();
    one();
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    stream_s += s;
    one_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_message_ms"] = one_s / n * 1000;
  state.counters["ratio"] = one_s > 0 ? stream_s / one_s : 0;
}
template <typename S, typename O>
void AgainstOneMessage(benchmark::State& state, S streamed, O one) {
  AgainstOneMessage(
      state, [] {}, std::move(streamed), std::move(one));
}

// The transcript benchmarks take an adapter A and a file F of its kind, which has `dir` (its
// history root, a base::TempDir), `rel` (the file below it), path(), size(), Spec() (the
// ActivitySpec of its conversation) and Append(n), which appends n turns and gives their bytes.

// A history read of the whole file.
template <typename A, typename F>
void ReadHistory(benchmark::State& state, F& file) {
  A adapter;
  size_t turns = 0;
  for (auto _ : state) {
    session::harness::History h = adapter.ReadHistory(file.dir.path(), file.rel);
    turns = h.Turns.size();
    benchmark::DoNotOptimize(h);
  }
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["MiB"] = static_cast<double>(file.size()) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * file.size());
}

// The sub-agents of the whole file, folded afresh each iteration: the file is put back under a
// new inode first, so the cached state no longer applies.
template <typename A, typename F>
void SubagentsFirstFold(benchmark::State& state, F& file) {
  A adapter;
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(file.path(), file.path() + ".copy",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(file.path() + ".copy", file.path());
    state.ResumeTiming();
    rows = adapter.Subagents({}, file.Spec()).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * file.size());
}

// The sub-agents asked again after each append of two turns: the bytes processed are the
// appended ones, which are all a later look should cost.
template <typename A, typename F>
void SubagentsAfterAppend(benchmark::State& state, F& file) {
  A adapter;
  adapter.Subagents({}, file.Spec());
  int64_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    appended += file.Append(2);
    state.ResumeTiming();
    benchmark::DoNotOptimize(adapter.Subagents({}, file.Spec()));
  }
  state.SetBytesProcessed(appended);
}

}  // namespace quav::bench
