#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/store/testutil.h"
#include "base/log.h"
#include "base/queue.h"

namespace quav::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// Hands every record to the test through a queue.
class Recorder : public base::log::Handler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::log::Record& r) override { records.Push(r); }
  base::Queue<base::log::Record> records;
};

std::string AttrText(const base::log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
  }
  return "<none>";
}

TEST_F(StoreTest, AFailedSweepIsLoggedOncePerFailure) {
  // The store's own logger when one is given, else the process default.
  for (bool injected : {true, false}) {
    SCOPED_TRACE(injected ? "injected" : "process default");
    auto recorder = std::make_shared<Recorder>();
    const base::log::Logger before = base::log::Default();
    Options o = Opts();
    o.Dir = dir_ + (injected ? "/injected" : "/default");
    if (injected) {
      o.Log = base::log::Logger(recorder);
    } else {
      base::log::SetDefault(base::log::Logger(recorder));
    }
    auto s = Open(o);
    // Without its table every sweep fails, and not fatally.
    s->Commit([](Tx& tx) { tx.Exec("ALTER TABLE receipt RENAME TO receipt_away"); });

    const base::Context within = base::Context().WithTimeout(20s);
    for (int round = 0; round < 2; ++round) {
      clock_.AwaitSleepers(1);
      clock_.Advance(SweepPeriod(o.ReceiptRetention));
      std::optional<base::log::Record> r = recorder->records.Pop(within);
      ASSERT_TRUE(r) << "round " << round << ": no record";
      EXPECT_EQ(r->level, base::log::kError);
      EXPECT_EQ(r->msg, "store: receipt sweep failed");
      EXPECT_EQ(AttrText(*r, "path"), s->Path());
      EXPECT_NE(AttrText(*r, "err").find("no such table: receipt"), std::string::npos)
          << AttrText(*r, "err");
    }
    s->Close();  // joins the sweeper: whatever it logged is in the queue
    EXPECT_FALSE(recorder->records.TryPop()) << "more than one record for a failure";
    base::log::SetDefault(before);
  }
}

}  // namespace
}  // namespace quav::store
