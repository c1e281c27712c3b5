// The records copy beside the bare work it stands on:
// - a frame of 500 chat messages applied to a copy of 100,000 rows, beside bare upserts of the
//   same rows and their search rows in one transaction;
// - a keyset page of 50 from the middle of a list of 20,000, beside the bare indexed SELECT of
//   the same rows (a repeat writes nothing: the WAL does not grow);
// - 200 waiting long polls woken by one move of the marks, beside a bare broadcast of one
//   signal to 200 waiters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "bench/records_rig.h"
#include "server/api/model/account.h"
#include "server/api/model/feed.h"

namespace {

using quav::records::service::Listings;
using quav::records::service::Service;
using quav::store::Tx;
namespace api = quav::api;
namespace base = quav::base;

constexpr char kServer[] = "https://account.test";
using quav::records::service::bench::kToken;
constexpr int kCopyRows = 100'000;
constexpr int kFrameRecords = 500;
constexpr int kListRows = 20'000;
constexpr int kPageLimit = 50;
constexpr int kWaiters = 200;

// A store with the copy's tables and a service over it.
struct Copy {
  base::TempDir dir{"records_copy_bench"};
  std::unique_ptr<quav::store::Store> st;
  quav::records::service::bench::SignedIn login{kServer};
  std::unique_ptr<Service> svc;

  explicit Copy(base::TimeSource* clock = nullptr, quav::workboard::Board* board = nullptr) {
    st = quav::records::service::bench::OpenStore(dir.path());
    quav::records::service::Options n;
    n.Login = &login;
    n.Sync = true;
    n.Now = clock;
    n.Board = board;
    svc = std::make_unique<Service>(*st, std::move(n));
  }
};

std::string MessageText(int64_t chat, int64_t seq) {
  return fmt::format("message {} of chat {}: the upload retried too soon", seq, chat);
}

std::string MessageBody(int64_t chat, int64_t seq) {
  return fmt::format(
      R"({{"id":"m_{}_{}","seq":{},"author":"acc_{}","at":"2026-01-02T03:04:05.678Z","body":"{}"}})",
      chat, seq, seq, seq % 7, MessageText(chat, seq));
}

// 500 new messages: ten chats, fifty each, from the given sequence number on.
api::FeedFrame MessageFrame(int64_t from) {
  api::FeedFrame f;
  f.Records.emplace();
  for (int i = 0; i < kFrameRecords; ++i) {
    const int chat = i % 10;
    const int64_t seq = from + i;
    auto r = std::make_shared<api::FeedRecord>();
    r->Seq = seq;
    r->Kind = "message";
    r->Key = fmt::format("c{}/{}", chat, seq);
    r->Body = MessageBody(chat, seq);
    f.Records->push_back(std::move(r));
  }
  f.Upto = from + kFrameRecords;
  return f;
}

// Fills the copy with 100,000 messages of 200 chats by frames, as a feed would.
void Fill(Copy& c) {
  for (int64_t from = 1; from <= kCopyRows; from += kFrameRecords) {
    c.svc->copy().applyFrame(kServer, kToken, "chat", MessageFrame(from));
  }
}

void BM_CopyFrameOf500(benchmark::State& state) {
  Copy c;
  Fill(c);
  int64_t from = kCopyRows + 1;
  for (auto _ : state) {
    state.PauseTiming();
    const api::FeedFrame f = MessageFrame(from);
    from += kFrameRecords;
    state.ResumeTiming();
    c.svc->copy().applyFrame(kServer, kToken, "chat", f);
  }
  state.SetItemsProcessed(state.iterations() * kFrameRecords);
}

// The rows the copy writes for the same records, by hand: the row and its search row, no
// decoding, no merge rule, no marks.
void BM_BareUpsertOf500(benchmark::State& state) {
  Copy c;
  Fill(c);
  int64_t from = kCopyRows + 1;
  for (auto _ : state) {
    state.PauseTiming();
    const api::FeedFrame f = MessageFrame(from);
    std::vector<std::string> parents, texts;
    for (const auto& r : *f.Records) {
      parents.push_back(r->Key.substr(0, r->Key.find('/')));
      texts.push_back(MessageText(std::stoll(parents.back().substr(1)), r->Seq));
    }
    from += kFrameRecords;
    state.ResumeTiming();
    c.st->Commit([&](Tx& tx) {
      for (size_t i = 0; i < f.Records->size(); ++i) {
        const auto& r = (*f.Records)[i];
        const std::string& parent = parents[i];
        const std::string& text = texts[i];
        int64_t rowid = 0;
        tx.Query(
            "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
            "text_sha, touched_at) VALUES (?, 'chat', ?, ?, ?, ?, ?, ?, 'x', 1) ON CONFLICT "
            "(server, source, kind, key) DO UPDATE SET body = excluded.body RETURNING rowid",
            {kServer, r->Kind, r->Key, parent, r->Seq, quav::store::Binary{*r->Body}, r->Seq},
            [&](const quav::store::Row& row) { rowid = row.Int64(0); });
        tx.Exec("INSERT INTO records_search (rowid, title, text) VALUES (?, '', ?)", rowid, text);
      }
      tx.Exec(
          "INSERT INTO records_feed (server, source, seq, synced_at) VALUES (?, 'chat', ?, 1) ON "
          "CONFLICT (server, source) DO UPDATE SET seq = excluded.seq",
          kServer, *f.Upto);
    });
  }
  state.SetItemsProcessed(state.iterations() * kFrameRecords);
}

// A list of 20,000 inbox items, all stamped now, so that reads have nothing to stamp.
struct Listed {
  Copy c;
  quav::records::service::At middle;
  Listed() {
    c.st->Commit([&](Tx& tx) {
      for (int i = 0; i < kListRows; ++i) {
        const std::string stamp =
            base::FormatRFC3339Milli(base::FromUnixMilli(1'767'225'600'000 + int64_t{i} * 1000));
        quav::records::service::Copy::putRecord(
            tx, kServer, "chat", "inbox", fmt::format("i{:05}", i),
            fmt::format(R"({{"id":"i{:05}","title":"item {}","state":1,"updated_at":"{}"}})", i, i,
                        stamp),
            i, c.svc->sweep().nowMs());
      }
    });
    middle = {0, "i10000"};
    c.st->Read([&](Tx& tx) {
      tx.Query("SELECT sort FROM records_record WHERE key = 'i10000'", {},
               [&](const quav::store::Row& r) { middle.sort = r.Int64(0); });
    });
  }
  uintmax_t Wal() {
    std::error_code ec;
    return std::filesystem::file_size(c.st->Path() + "-wal", ec);
  }
};

void BM_CopyPageOf50(benchmark::State& state) {
  Listed l;
  const auto at = Listings::atCursor(l.middle.cursor());
  const uintmax_t wal = l.Wal();
  for (auto _ : state) {
    auto p = l.c.svc->listings().page(kServer, "chat", "inbox", "", {}, at, kPageLimit);
    if (p.bodies.size() != kPageLimit) state.SkipWithError("a short page");
    benchmark::DoNotOptimize(p);
  }
  state.counters["wal_growth"] = static_cast<double>(l.Wal() - wal);
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePageOf50(benchmark::State& state) {
  Listed l;
  for (auto _ : state) {
    std::vector<std::string> bodies;
    l.c.st->Read([&](Tx& tx) {
      tx.Query(
          "SELECT sort, key, body FROM records_record WHERE server = ? AND source = ? AND "
          "kind = ? AND parent = ? AND (sort, key) < (?, ?) ORDER BY sort DESC, key DESC "
          "LIMIT ?",
          {kServer, "chat", "inbox", "", l.middle.sort, l.middle.key, kPageLimit + 1},
          [&](const quav::store::Row& r) { bodies.push_back(r.Bytes(2)); });
    });
    benchmark::DoNotOptimize(bodies);
  }
  state.SetItemsProcessed(state.iterations());
}

// 200 threads, each waiting on what wait() gives it once told to start; the time from the
// wake to the last one's return is what is measured.
template <class Wait, class Wake>
void WakeWaiters(benchmark::State& state, base::FakeTime& clock, Wait wait, Wake wake) {
  for (auto _ : state) {
    state.PauseTiming();
    std::latch done(kWaiters);
    std::vector<std::jthread> threads;
    threads.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&] {
        wait();
        done.count_down();
      });
    }
    clock.AwaitSleepers(kWaiters);
    state.ResumeTiming();
    wake();
    done.wait();
    state.PauseTiming();
    threads.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWaiters);
}

// With a work board (as on a host) each waiter also waits on the board's agents signal.
void BM_WaitAccount200Woken(benchmark::State& state) {
  base::FakeTime clock(base::Now());
  quav::workboard::Board board;
  Copy c(&clock, state.range(0) ? &board : nullptr);
  std::atomic<int64_t> moves{0};
  WakeWaiters(
      state, clock,
      [&] {
        api::WaitAccountRequest req;
        req.WaitMs = 30000;
        req.Held = fmt::format("chats={}", moves.load());
        auto r = c.svc->WaitAccount(base::Context(), req);
        if (!r.Moved) std::abort();
      },
      [&] {
        ++moves;
        c.svc->marks().move(quav::records::service::Keyed("chats", {"c1"}));
      });
}

void BM_BareBroadcast200(benchmark::State& state) {
  base::FakeTime clock(base::Now());
  std::shared_ptr<base::Signal> signal = std::make_shared<base::Signal>();
  std::mutex mu;  // guards signal
  WakeWaiters(
      state, clock,
      [&] {
        std::shared_ptr<base::Signal> s;
        {
          std::lock_guard lock(mu);
          s = signal;
        }
        const base::Context ctx = base::Context().On(clock).WithTimeout(std::chrono::seconds(30));
        if (!s->Wait(ctx)) std::abort();
      },
      [&] {
        std::lock_guard lock(mu);
        signal->Notify();
        signal = std::make_shared<base::Signal>();
      });
}

BENCHMARK(BM_CopyFrameOf500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUpsertOf500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPageOf50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePageOf50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaitAccount200Woken)
    ->ArgName("board")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareBroadcast200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
