// The secretary's receipted writes over a real store: replays, reused command ids, refusals that
// store nothing, and one command id worked on by one task at a time.
#include "app/module/secretary/service/receipts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/secretary.h"

namespace quav::secretary::service {
namespace {

std::shared_ptr<api::WriteMeta> CommandMeta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

using testing::Refusal;

// Runs the receipted writes over a migrated store. runs_ counts the steps entered inside the store
// transaction and calls_ counts the coordinated functions entered under the id's lock, so a replay
// is recognised by neither counter moving.
class ReceiptsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    // Recorded inserts into secretary_handed, so the schema steps run before a test can write.
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    svc_ = std::make_unique<Service>(Options{.Store = store_.get(), .Now = &clock_});
  }

  // A hand-over as a coordinated write: the row and its answer in one transaction, runs counted.
  api::HandToSecretaryResult Hand(const std::string& id, const std::string& ref) {
    api::HandToSecretaryRequest req;
    req.WriteMeta = CommandMeta(id);
    req.Ref = ref;
    return svc_->writes().coordinatedWrite<api::HandToSecretaryResult>(
        req.WriteMeta, req, [&](const std::string& cid, const Payload& payload) {
          return Recorded<api::HandToSecretaryResult>(cid, payload, ref);
        });
  }
  // The request has the same shape as the one in Hand, so TakeBack("c1", "in_1") encodes to the
  // same JSON as Hand("c1", "in_1") and the operation name alone tells the two apart.
  api::TakeBackResult TakeBack(const std::string& id, const std::string& ref) {
    api::TakeBackRequest req;
    req.WriteMeta = CommandMeta(id);
    req.Ref = ref;
    return svc_->writes().coordinatedWrite<api::TakeBackResult>(
        req.WriteMeta, req, [&](const std::string& cid, const Payload& payload) {
          return Recorded<api::TakeBackResult>(cid, payload, ref);
        });
  }
  template <class R>
  R Recorded(const std::string& id, const Payload& payload, const std::string& ref) {
    // The operation's own function runs with the id held: what it does outside the store
    // (start a session, say) is done once.
    calls_++;
    // The hook runs with the id's lock held but before the store transaction opens, so a test can
    // park a write here without keeping the store busy.
    if (before_) before_();
    return svc_->writes().Written<R>(id, payload, [&](store::Tx& tx) {
      runs_++;
      tx.Exec(
          "INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES (?, "
          "'inbox', 't', 1, 1)",
          ref);
      // Thrown after the insert on purpose: if the transaction did not roll back, the row would
      // still be counted by Rows().
      if (refuse_) throw fail::SecretaryDoesNotHave(ref);
      R r;
      r.Handed = std::make_shared<api::Handed>();
      r.Handed->Ref = ref;
      // The title carries the run number, so an answer that was computed again would read "run 2"
      // where a replayed one still reads "run 1".
      r.Handed->Title = "run " + std::to_string(runs_.load());
      r.Receipt = hostcontract::Receipt(id, std::nullopt, clock_.Now());
      return r;
    });
  }
  int64_t Rows() { return Count(*store_, "SELECT count(*) FROM secretary_handed"); }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Service> svc_;
  // Atomic because two threads go through Hand at once in the test of two copies.
  std::atomic<int> runs_{0};
  std::atomic<int> calls_{0};
  bool refuse_ = false;
  std::function<void()> before_;
};

TEST_F(ReceiptsTest, ARepeatIsReplayedAndAnotherRequestOrOperationIsRefused) {
  // The mark rises by one for a write that ran and stays for a replay, because Written calls its
  // moved callback only when the receipts report no replay.
  const uint64_t mark = svc_->ChangeMark();
  api::HandToSecretaryResult first = Hand("c1", "in_1");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(first.Handed->Title, "run 1");
  EXPECT_EQ(svc_->ChangeMark(), mark + 1);

  api::HandToSecretaryResult again = Hand("c1", "in_1");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Handed->Title, "run 1");
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(svc_->ChangeMark(), mark + 1) << "a replay changes nothing";

  // Another request under the id; and another operation whose request encodes the same.
  EXPECT_EQ(Refusal([&] { Hand("c1", "in_2"); }), "common.command_id_was_already_used");
  // The JSON matches the kept request here, so the refusal can come only from the operation name
  // stored with the answer.
  EXPECT_EQ(Refusal([&] { TakeBack("c1", "in_1"); }), "common.command_id_was_already_used");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(ReceiptsTest, ADiscardAndARotationCannotShareAnId) {
  api::DiscardHandoverDraftRequest discard;
  discard.WriteMeta = CommandMeta("c2");
  auto done = svc_->writes().coordinatedWrite<api::HandoverDraftResult>(
      discard.WriteMeta, discard, [&](const std::string& id, const Payload& payload) {
        // The step touches no table; its returned result is still kept as the receipt for c2.
        return svc_->writes().Written<api::HandoverDraftResult>(id, payload, [&](store::Tx&) {
          api::HandoverDraftResult r;
          r.Receipt = hostcontract::Receipt(id, std::nullopt, clock_.Now());
          return r;
        });
      });
  EXPECT_EQ(done.Receipt->Outcome, api::WriteOutcome::APPLIED);

  api::RotateSecretaryRequest rotate;
  rotate.WriteMeta = CommandMeta("c2");
  // Without equal encodings the refusal below could come from the request text, and the test would
  // say nothing about the operation name.
  ASSERT_EQ(api::ToJSON(rotate), api::ToJSON(discard)) << "the two requests encode alike";
  bool worked = false;
  EXPECT_EQ(Refusal([&] {
              svc_->writes().composeWith<api::RotateSecretaryResult>(
                  "c2", Payload::Of(rotate), [&] {
                    worked = true;
                    // composeWith looks for a kept answer before it calls the work, so a reused id
                    // must be refused without getting here.
                    return Work<api::RotateSecretaryResult>{};
                  });
            }),
            "common.command_id_was_already_used");
  EXPECT_FALSE(worked);
}

TEST_F(ReceiptsTest, AReplayedOpenAnswersAsItFirstDid) {
  api::OpenSecretaryRequest open;
  open.WriteMeta = CommandMeta("c3");
  // Each call brings a state of its own: the second asks for OFF, so READY in its answer shows
  // that the result came from the receipt and not from the work.
  auto run = [&](api::SecretaryState state, int& worked) {
    return svc_->writes().composite<api::OpenSecretaryResult>("c3", "open", open, [&] {
      ++worked;
      api::OpenSecretaryResult r;
      r.Secretary = std::make_shared<api::Secretary>();
      r.Secretary->State = state;
      r.Receipt = hostcontract::Receipt("c3", std::nullopt, clock_.Now());
      return r;
    });
  };
  int worked = 0;
  api::OpenSecretaryResult first = run(api::SecretaryState::READY, worked);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  api::OpenSecretaryResult again = run(api::SecretaryState::OFF, worked);
  EXPECT_EQ(worked, 1);
  EXPECT_EQ(again.Secretary->State, api::SecretaryState::READY);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);

  // A request record under another operation's name cannot take the id either.
  EXPECT_EQ(Refusal([&] {
              // Payload::Of names the operation by the record type, while the kept answer is under
              // "open"; the JSON differs too, since the composite payload wraps the request.
              svc_->writes().composeWith<api::OpenSecretaryResult>(
                  "c3", Payload::Of(open), [] { return Work<api::OpenSecretaryResult>{}; });
            }),
            "common.command_id_was_already_used");
  EXPECT_THROW(Payload::Composite("close", open), base::Error);
}

TEST_F(ReceiptsTest, ARefusedWriteStoresNothingAndARetryRunsAgain) {
  refuse_ = true;
  EXPECT_EQ(Refusal([&] { Hand("c4", "in_1"); }), "secretary.secretary_does_not_have");
  EXPECT_EQ(Rows(), 0) << "the write's transaction rolled back";
  EXPECT_FALSE(store_->Lookup(kReceipts, "c4", "{}").has_value());
  refuse_ = false;
  EXPECT_EQ(Hand("c4", "in_1").Receipt->Outcome, api::WriteOutcome::APPLIED);
  // The refused attempt counts as a run as well, since runs_ is raised before the throw: one
  // refused and one applied make 2.
  EXPECT_EQ(runs_, 2);

  // A composite work that fails stores nothing either.
  api::OpenSecretaryRequest open;
  open.WriteMeta = CommandMeta("c5");
  int worked = 0;
  auto work = [&]() -> api::OpenSecretaryResult {
    // Only the first call fails, so the second use of c5 has to reach the work again instead of
    // finding a receipt.
    if (++worked == 1) throw fail::SecretaryNotReady("starting");
    api::OpenSecretaryResult r;
    r.Receipt = hostcontract::Receipt("c5", std::nullopt, clock_.Now());
    return r;
  };
  EXPECT_EQ(Refusal([&] {
              svc_->writes().composite<api::OpenSecretaryResult>("c5", "open", open, work);
            }),
            "secretary.secretary_not_ready");
  const api::OpenSecretaryResult done =
      svc_->writes().composite<api::OpenSecretaryResult>("c5", "open", open, work);
  EXPECT_EQ(worked, 2);
  EXPECT_EQ(done.Receipt->Outcome, api::WriteOutcome::APPLIED);
}

TEST_F(ReceiptsTest, AnUnreadableStoredAnswerIsSaidSo) {
  api::HandToSecretaryRequest req;
  req.WriteMeta = CommandMeta("c6");
  req.Ref = "in_1";
  const Payload payload = Payload::Of(req);
  // Stored directly under the id with the matching request and operation name, so both comparisons
  // pass and the failure is left to the decoding, where "handed" is a number instead of an object.
  store_->Write(kReceipts, "c6", payload.JSON, [](store::Tx&) {
    return std::string(R"({"handed":7,"secretary_operation":"HandToSecretaryRequest"})");
  });
  // Read back alone, or as the repeat of a coordinated write: the same failure either way.
  const std::function<void()> reads[] = {
      [&] { svc_->writes().Replay<api::HandToSecretaryResult>("c6", payload); },
      [&] { Hand("c6", "in_1"); },
  };
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << "an unreadable answer was read";
    } catch (const std::exception& e) {
      // rfind with position 0 gives 0 only when the message begins with this prefix; what follows
      // the prefix is left open.
      EXPECT_EQ(std::string(e.what()).rfind("secretary: stored result unreadable: ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(ReceiptsTest, TwoCopiesOfOneWriteAtOnceRunItsBodyOnce) {
  // The first copy opens entered once it is inside its body and then waits on go, which keeps the
  // id's lock held for as long as the test needs.
  std::latch entered(1), go(1);
  before_ = [&] {
    entered.count_down();
    go.wait();
  };
  auto first = std::async(std::launch::async, [&] { return Hand("c7", "in_1"); });
  // The second copy starts only after the first is known to hold the lock, so which of them
  // applies and which replays is settled.
  entered.wait();
  auto second = std::async(std::launch::async, [&] { return Hand("c7", "in_1"); });
  // The second copy found no receipt and waits behind the first one's lock.
  ASSERT_TRUE(svc_->writes().attempts().AwaitUsers("c7", 2));
  go.count_down();
  api::HandToSecretaryResult a = first.get(), b = second.get();
  EXPECT_EQ(calls_, 1) << "the second copy found the first one's answer after the lock";
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(a.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(b.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(b.Handed->Title, a.Handed->Title);
  EXPECT_EQ(svc_->writes().attempts().Entries(), 0u) << "the last user freed the id's entry";
}

// Works on the locks alone, without a store: copies of one id queue up, another id does not wait,
// and an id's entry goes away with its last user.
TEST(CommandAttemptsTest, IdsWaitOnlyForTheirOwnCopies) {
  CommandAttempts attempts;
  CommandAttempts::Held a = attempts.Take("x");
  // Another id is taken at once while x is held.
  CommandAttempts::Held b = attempts.Take("y");
  EXPECT_EQ(attempts.Entries(), 2u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    CommandAttempts::Held again = attempts.Take("x");
    got = true;
  });
  ASSERT_TRUE(attempts.AwaitUsers("x", 2));
  // AwaitUsers has already seen the waiter counted for x, so got is still false because the waiter
  // is blocked and not because it has yet to start.
  EXPECT_FALSE(got);
  a.Release();
  waiter.join();
  EXPECT_TRUE(got);
  b.Release();
  b.Release();  // once only
  EXPECT_EQ(attempts.Entries(), 0u);
}

}  // namespace
}  // namespace quav::secretary::service
