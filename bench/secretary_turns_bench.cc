// The secretary's batch turns, each beside its baseline:
//
// - ComposeBatch of 20 cards of 12,000 characters under the default limits (the first given, cut
//   to fit; the rest left out), beside the bare card template rendered over the same cards and a
//   SHA-256 of the text: the defusing, the counting and the one batch render should keep it
//   within 2 times.
// - One delivery round (gather, compose, the open list, the submit on a zero-latency fake and the
//   acks) with 20 handed entries waiting and 50 to 200 followed sessions: linear at worst in the
//   followed sessions (the open list reads only the first 50).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/service/cards.h"
#include "app/module/secretary/service/prompts.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/session.h"
#include "base/duration.h"
#include "base/sha256.h"
#include "base/temp_dir.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

namespace {

std::vector<Card> Cards() {
  std::vector<Card> out;
  for (int i = 0; i < 20; ++i) {
    Card c;
    c.Kind = "handed";
    c.Ref = "in_" + std::to_string(i);
    c.Version = "1";
    c.Title = "Review the change " + std::to_string(i);
    c.Body = std::string(12000, 'a' + i % 26);
    out.push_back(std::move(c));
  }
  return out;
}

void BM_ComposeBatch(benchmark::State& state) {
  const std::vector<Card> cards = Cards();
  for (auto _ : state) {
    ComposedBatch b = ComposeBatch(cards, {}, "<open>\n</open>");
    benchmark::DoNotOptimize(BatchID("se_1", b));
  }
}
BENCHMARK(BM_ComposeBatch)->Unit(benchmark::kMicrosecond);

void BM_BareCardTemplate(benchmark::State& state) {
  const std::vector<Card> cards = Cards();
  for (auto _ : state) {
    std::string text;
    for (size_t i = 0; i < cards.size(); ++i) {
      text += Prompts().Text("card", prompt::Value(prompt::Value::Map{{"N", int64_t(i + 1)},
                                                                      {"Kind", cards[i].Kind},
                                                                      {"Ref", cards[i].Key()},
                                                                      {"Title", cards[i].Title},
                                                                      {"Body", cards[i].Body}}));
    }
    benchmark::DoNotOptimize(base::Sha256Hex(text));
  }
}
BENCHMARK(BM_BareCardTemplate)->Unit(benchmark::kMicrosecond);

// The secretary's own session at its prompt; every session readable at once.
class Zero : public port::testing::FakePurposeSessions {
 public:
  Zero() {
    own_->Session = std::make_shared<api::Session>();
    own_->Session->ID = "se_own";
    own_->Session->Harness = "echo";
    own_->Session->State = api::SessionState::ACTIVE;
    own_->Runtime = std::make_shared<api::Runtime>();
    own_->Runtime->State = api::RuntimeState::READY;
  }
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int) override { return {own_}; }
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    return own_;
  }
  void SubmitHost(const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string& text) override {
    benchmark::DoNotOptimize(text.size());
  }
  api::ListMessagesResult ListMessages(const api::ListMessagesRequest&) override { return {}; }
  std::shared_ptr<api::SessionSummary> Get(const std::string& sid) override {
    auto s = std::make_shared<api::SessionSummary>();
    s->Session = std::make_shared<api::Session>();
    s->Session->ID = sid;
    s->Session->Title = "Session " + sid;
    return s;
  }

 private:
  std::shared_ptr<api::SessionSummary> own_ = std::make_shared<api::SessionSummary>();
};

void BM_DeliveryRound(benchmark::State& state) {
  base::TempDir tmp{"secretary_turns_bench"};
  store::Options so;
  so.Dir = tmp.path() + "/owner";
  so.BusyTimeout = base::kSecond * 5;
  so.ReceiptRetention = base::kHour * 24;
  std::unique_ptr<store::Store> st = store::Open(so);
  st->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  Zero sessions;
  Options o;
  o.Store = st.get();
  o.Sessions = &sessions;
  o.Dir = tmp.path() + "/secretary";
  o.Choices = [](const Values&) {
    Choices c;
    c.Enabled = true;
    c.Harness = "echo";
    return c;
  };
  Service svc(std::move(o));
  svc.Resident();
  const int64_t followed = state.range(0);
  st->Commit([&](store::Tx& tx) {
    for (int64_t i = 0; i < followed; ++i) {
      tx.Exec(
          "INSERT INTO secretary_followed (session_id, started, status_seen, since) "
          "VALUES (?, 0, 4, ?)",
          "se_" + std::to_string(i), i);
    }
    for (int i = 0; i < 20; ++i) {
      tx.Exec(
          "INSERT INTO secretary_handed (ref, kind, title, state, handed_at) "
          "VALUES (?, 'inbox', 'Review the change', 1, ?)",
          "in_" + std::to_string(i), i);
    }
  });
  for (auto _ : state) {
    svc.deliverOne();
    state.PauseTiming();
    st->Commit([](store::Tx& tx) { tx.Exec("UPDATE secretary_handed SET state = 1"); });
    state.ResumeTiming();
  }
  state.SetComplexityN(followed);
  svc.Close();
}
BENCHMARK(BM_DeliveryRound)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quav::secretary::service

BENCHMARK_MAIN();
