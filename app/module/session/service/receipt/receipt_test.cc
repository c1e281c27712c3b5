#include "app/module/session/service/receipt/receipt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::receipt {
namespace {

using api::ShutdownSessionRequest;
using api::ShutdownSessionResult;
using Fn = std::function<ShutdownSessionResult(store::Tx&)>;

ShutdownSessionRequest Request(const std::string& command_id, const std::string& id) {
  ShutdownSessionRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = command_id;
  req.ID = id;
  return req;
}

// The typed error fn throws; a failure of another type fails the test.
fail::Error Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a typed error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no failure";
  throw std::logic_error("no failure");
}

// The JSON of a first answer as its replay gives it: its receipt marked REPLAYED.
std::string Replayed(ShutdownSessionResult r) {
  if (r.Receipt) {
    r.Receipt = std::make_shared<api::Receipt>(*r.Receipt);
    r.Receipt->Outcome = api::WriteOutcome::REPLAYED;
  }
  return api::ToJSON(r);
}

void ExpectReused(const fail::Error& e) {
  EXPECT_EQ(e.Code(), api::Code::COMMAND_REUSED);
  EXPECT_EQ(e.Key(), "common.command_id_was_already_used");
  EXPECT_EQ(e.Message(), "command id was already used with a different request");
  EXPECT_EQ(e.Field(), "write_meta.command_id");
}

// A real store in a temporary folder, and a service scope whose waits count on a fake clock, so
// that a test sees a second copy of a command arrive at its wait.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenAll(); }

  void OpenAll() {
    store::Options o;
    o.Dir = tmp_.path() + "/owner";
    o.BusyTimeout = base::kSecond * 5;
    o.ReceiptRetention = base::kHour * 24;
    o.SkipSync = true;
    st_ = store::Open(o);
    commands_ = std::make_unique<Commands>(st_.get(), &scope_);
  }
  void Reopen() {
    commands_.reset();
    st_->Close();
    st_.reset();
    OpenAll();
  }

  // The callback of a shutdown: counts its runs and answers with the run's number.
  Fn Counting() {
    return [this](store::Tx&) {
      ShutdownSessionResult r;
      r.ShutdownCount = ++runs_;
      r.Receipt = hostcontract::Receipt("c1", std::nullopt, base::RealTime().Now());
      return r;
    };
  }
  // As Counting, but the run says it began and then waits for go_ before it answers.
  Fn Blocking() {
    return [this, count = Counting()](store::Tx& tx) {
      ShutdownSessionResult r = count(tx);
      entered_.Notify();
      go_.Wait();
      return r;
    };
  }

  // Commands::Written with its answer in r: whether it was a replay.
  bool Write(const std::string& command_id, const std::string& payload, ShutdownSessionResult& r,
             const Fn& fn) {
    bool replayed = false;
    r = commands_->Written<ShutdownSessionResult>(command_id, payload, fn, &replayed);
    return replayed;
  }
  // A Write on a thread of its own; its answer (or failure) comes out of get().
  struct Answer {
    bool replayed = false;
    ShutdownSessionResult result;
  };
  std::future<Answer> WriteAsync(const std::string& command_id, const std::string& payload, Fn fn) {
    return std::async(std::launch::async, [=, this] {
      Answer a;
      a.replayed = Write(command_id, payload, a.result, fn);
      return a;
    });
  }

  base::TempDir tmp_{"receipt_test"};
  std::stop_source stop_;
  base::FakeTime scope_clock_{base::Time{}};
  // A deadline far off on the fake clock arms it, so that each waiting copy counts as a sleeper.
  const base::Context scope_ =
      base::Context(stop_.get_token()).On(scope_clock_).WithTimeout(base::kHour);
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Commands> commands_;
  std::atomic<int> runs_{0};
  base::Signal entered_;
  base::Signal go_;
};

TEST(PayloadTest, Bytes) {
  ShutdownSessionRequest req = Request("c1", "se_1");
  const std::string inner = R"({"write_meta":{"command_id":"c1"},"id":"se_1"})";
  ASSERT_EQ(api::ToJSON(req), inner);

  EXPECT_EQ(OperationOf<ShutdownSessionRequest>(), "*data.ShutdownSessionRequest");
  EXPECT_EQ(PayloadOf(req),
            R"({"Operation":"*data.ShutdownSessionRequest","Request":)" + inner + "}");
  EXPECT_EQ(PayloadOf(Named{"session.QueueMessage", inner}),
            R"({"Operation":"session.QueueMessage","Request":)" + inner + "}");
  EXPECT_EQ(Payload("a\"b", "null"), R"({"Operation":"a\"b","Request":null})");
}

TEST_F(ReceiptTest, SimultaneousCopiesRunOnceAndTheSecondReplays) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  auto first = WriteAsync("c1", payload, Blocking());
  entered_.Wait();
  auto second = WriteAsync("c1", payload, Blocking());
  scope_clock_.AwaitSleepers(1);  // the second copy waits on the first one's claim
  go_.Notify();

  Answer a = first.get();
  Answer b = second.get();
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(a.replayed);
  EXPECT_TRUE(b.replayed);
  EXPECT_EQ(Replayed(a.result), api::ToJSON(b.result)) << "the first one's answer, replayed";
  ASSERT_TRUE(a.result.Receipt);
  EXPECT_EQ(a.result.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(a.result.ShutdownCount, 1);
}

TEST_F(ReceiptTest, ChangedRequestIsRefusedWhileRunningAndOnceStored) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  const std::string changed = PayloadOf(Request("c1", "se_2"));
  auto first = WriteAsync("c1", payload, Blocking());
  entered_.Wait();

  // Refused at once from memory: nothing waits here, the first copy still holds its write.
  ShutdownSessionResult r;
  ExpectReused(Refusal([&] { Write("c1", changed, r, Counting()); }));
  EXPECT_EQ(scope_clock_.Sleepers(), 0);

  go_.Notify();
  Answer a = first.get();
  EXPECT_FALSE(a.replayed);
  EXPECT_EQ(a.result.ShutdownCount, 1);

  // Refused by the stored receipt once the first is done.
  ExpectReused(Refusal([&] { Write("c1", changed, r, Counting()); }));
  ExpectReused(Refusal([&] { commands_->receipts().Lookup("c1", changed); }));
  EXPECT_EQ(runs_, 1);
}

TEST_F(ReceiptTest, ClaimsAreByCommandIdAndReleasedOnce) {
  Commands::Claim a = commands_->Take("c1", "p1");
  // Another command id is not held up by this one.
  Commands::Claim b = commands_->Take("c2", "p1");
  ExpectReused(Refusal([&] { commands_->Take("c1", "p2"); }));

  Commands::Claim moved = std::move(a);
  a.Release();  // NOLINT(bugprone-use-after-move): moved from, it releases nothing
  ExpectReused(Refusal([&] { commands_->Take("c1", "p2"); }));
  moved.Release();
  moved.Release();
  // Released: the id is free for any payload, and a second release of the old claim leaves the
  // new holder's alone.
  Commands::Claim c = commands_->Take("c1", "p2");
  moved.Release();
  ExpectReused(Refusal([&] { commands_->Take("c1", "p3"); }));
}

TEST_F(ReceiptTest, FailedRunLeavesNoReceiptAndARepeatRunsAgain) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  Fn refuse = [this](store::Tx& tx) -> ShutdownSessionResult {
    Blocking()(tx);
    throw fail::SessionHasNotRunYet();
  };
  auto first = WriteAsync("c1", payload, refuse);
  entered_.Wait();
  // A copy that waits on a run that then fails runs the operation itself.
  auto second = WriteAsync("c1", payload, Counting());
  scope_clock_.AwaitSleepers(1);
  go_.Notify();

  EXPECT_EQ(Refusal([&] { first.get(); }).Key(), "session.session_has_not_run_yet");
  Answer b = second.get();
  EXPECT_FALSE(b.replayed);
  EXPECT_EQ(b.result.ShutdownCount, 2);

  // A failure that is no typed error comes out unchanged, and leaves no receipt either.
  const std::string other = PayloadOf(Request("c2", "se_1"));
  ShutdownSessionResult r;
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        Write("c2", other, r,
              [](store::Tx&) -> ShutdownSessionResult { throw base::Error("disk says no"); });
      },
      "disk says no"));
  EXPECT_FALSE(commands_->receipts().Lookup("c2", other));
  EXPECT_FALSE(Write("c2", other, r, Counting()));
  EXPECT_EQ(r.ShutdownCount, 3);
  EXPECT_TRUE(Write("c2", other, r, Counting()));
  EXPECT_EQ(r.ShutdownCount, 3);
  EXPECT_EQ(runs_, 3);
}

TEST_F(ReceiptTest, RepeatAfterReopeningTheStoreReplays) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  ShutdownSessionResult first;
  ASSERT_FALSE(Write("c1", payload, first, Counting()));

  Reopen();
  ShutdownSessionResult again;
  EXPECT_TRUE(Write("c1", payload, again, Counting()));
  EXPECT_EQ(api::ToJSON(again), Replayed(first));
  EXPECT_EQ(runs_, 1);
}

TEST_F(ReceiptTest, NamedAndPlainRequestsDoNotReplayEachOther) {
  ShutdownSessionRequest req = Request("c1", "se_1");
  const std::string plain = PayloadOf(req);
  const std::string named = PayloadOf(Named{"session.SendHeldMessage", api::ToJSON(req)});
  ASSERT_NE(plain, named);

  ShutdownSessionResult r;
  ASSERT_FALSE(Write("c1", plain, r, Counting()));
  ExpectReused(Refusal([&] { Write("c1", named, r, Counting()); }));
  ASSERT_FALSE(Write("c2", named, r, Counting()));
  ExpectReused(Refusal([&] { Write("c2", plain, r, Counting()); }));
  EXPECT_TRUE(Write("c2", named, r, Counting()));
  EXPECT_EQ(runs_, 2);
}

TEST_F(ReceiptTest, StepsUnderTheirOwnServiceNamesKeepReceiptsOfTheirOwn) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  auto open = [&](bool want_replay) {
    Commands::Claim claim = commands_->Take("c1", payload);
    ShutdownSessionResult start, end;
    bool replayed = !want_replay;
    start = commands_->receipts()
                .Under("sessionopenstart")
                .Written<ShutdownSessionResult>("c1", payload, Counting(), &replayed);
    EXPECT_EQ(replayed, want_replay);
    replayed = !want_replay;
    end =
        commands_->receipts().Written<ShutdownSessionResult>("c1", payload, Counting(), &replayed);
    EXPECT_EQ(replayed, want_replay);
    EXPECT_EQ(start.ShutdownCount, 1);
    EXPECT_EQ(end.ShutdownCount, 2);
  };
  open(false);
  auto start = commands_->receipts().Under("sessionopenstart").Lookup("c1", payload);
  auto end = commands_->receipts().Lookup("c1", payload);
  ASSERT_TRUE(start && end);
  EXPECT_NE(start->Body, end->Body);

  open(true);  // a retry replays every step
  EXPECT_EQ(runs_, 2);
}

TEST_F(ReceiptTest, StoppingTheServiceEndsAWaitingCopy) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  auto first = WriteAsync("c1", payload, Blocking());
  entered_.Wait();
  auto second = WriteAsync("c1", payload, Counting());
  scope_clock_.AwaitSleepers(1);
  stop_.request_stop();

  fail::Error e = Refusal([&] { second.get(); });
  EXPECT_EQ(e.Code(), api::Code::UNAVAILABLE);
  EXPECT_EQ(e.Key(), "session.launcher_cannot_reached");
  EXPECT_EQ(e.Message(), "the launcher cannot be reached: context canceled");

  go_.Notify();
  EXPECT_FALSE(first.get().replayed);
  EXPECT_EQ(runs_, 1);
}

// Receipts written by the store itself that the session service must refuse or cannot read.
TEST_F(ReceiptTest, StoredReceiptsThatCannotBeReplayed) {
  const std::string payload = PayloadOf(Request("c1", "se_1"));
  ShutdownSessionResult r;

  st_->Reserve("session", "c1", payload, [](store::Tx&) { return std::string("intent"); });
  fail::Error reserved = Refusal([&] { Write("c1", payload, r, Counting()); });
  EXPECT_EQ(reserved.Code(), api::Code::FAILED_PRECONDITION);
  EXPECT_EQ(reserved.Key(), "common.original_operation_may_have_applied");

  const std::string garbled = R"({"receipt":"not a record"})";
  st_->Write("session", "c2", payload, [&](store::Tx&) { return garbled; });
  std::string decoder;
  try {
    api::FromJSON<ShutdownSessionResult>(garbled);
    ADD_FAILURE() << "the garbled result decodes";
  } catch (const std::exception& e) {
    decoder = e.what();
  }
  r.ShutdownCount = 42;
  std::exception_ptr got = base::Thrown([&] { Write("c2", payload, r, Counting()); });
  ASSERT_TRUE(got);
  EXPECT_EQ(base::TextOf(got), "session: stored result unreadable: " + decoder);
  EXPECT_EQ(r.ShutdownCount, 42);  // the caller's record is left as it was
  EXPECT_EQ(runs_, 0);
}

}  // namespace
}  // namespace quav::session::receipt
