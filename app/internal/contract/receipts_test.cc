// The modules' receipted writes on a real store: a write runs once per command id and is
// replayed, its kept answer read back as the result record, and the store's refusals come out as
// the API's.
#include "app/internal/contract/receipts.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::hostcontract {
namespace {

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override { st_ = store::Open(store::testing::TestOptions(dir_.path() + "/owner")); }

  // A write that counts its runs and answers a receipt of the command id.
  std::function<api::DeleteAgentResult(store::Tx&)> Deleting(const std::string& id) {
    return [this, id](store::Tx&) {
      ++runs_;
      api::DeleteAgentResult r;
      r.Receipt = Receipt(id, std::nullopt, base::Time{});
      return r;
    };
  }

  base::TempDir dir_{"receipts_test"};
  std::unique_ptr<store::Store> st_;
  int runs_ = 0;
};

TEST(PayloadTest, TheOperationBesideTheRequestAsItIs) {
  EXPECT_EQ(Payload("forget", R"({"id":"dm_1"})"),
            R"({"Operation":"forget","Request":{"id":"dm_1"}})");
  EXPECT_EQ(Payload("a\"b", "null"), R"({"Operation":"a\"b","Request":null})");
}

TEST_F(ReceiptsTest, AWriteRunsOnceAndARepeatIsReplayed) {
  const Receipts receipts(st_.get(), "agent");
  const std::string payload = Payload("delete", R"({"name":"a"})");
  EXPECT_EQ(receipts.Replay<api::DeleteAgentResult>("c1", payload), std::nullopt);
  bool replayed = true;
  api::DeleteAgentResult first =
      receipts.Written<api::DeleteAgentResult>("c1", payload, Deleting("c1"), &replayed);
  EXPECT_FALSE(replayed);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  api::DeleteAgentResult again =
      receipts.Written<api::DeleteAgentResult>("c1", payload, Deleting("c1"), &replayed);
  EXPECT_TRUE(replayed);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  std::optional<api::DeleteAgentResult> seen =
      receipts.Replay<api::DeleteAgentResult>("c1", payload);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(runs_, 1);
  // Another receipt service keeps receipts of its own.
  receipts.Under("agentother").Written<api::DeleteAgentResult>("c1", payload, Deleting("c1"));
  EXPECT_EQ(runs_, 2);
}

TEST_F(ReceiptsTest, TheStoresRefusalsAreTheAPIs) {
  const Receipts receipts(st_.get(), "agent");
  receipts.Write("c1", "one", [](store::Tx&) { return std::string("{}"); });
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* key;
  } cases[] = {
      {"a write of another request",
       [&] { receipts.Write("c1", "two", [](store::Tx&) { return std::string("{}"); }); },
       "common.command_id_was_already_used"},
      {"a lookup of another request", [&] { receipts.Lookup("c1", "two"); },
       "common.command_id_was_already_used"},
      {"a write over a reservation",
       [&] {
         receipts.Reserve("c2", "one", [](store::Tx&) { return std::string("intent"); });
         receipts.Write("c2", "one", [](store::Tx&) { return std::string("{}"); });
       },
       "common.original_operation_may_have_applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr thrown = base::Thrown(c.call);
    const auto* refused = base::As<fail::Error>(thrown);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Key(), c.key);
  }
  // The reservation completes with the intent it kept.
  store::Result done = receipts.CompleteReserved("c2", "one", "intent",
                                                 [](store::Tx&) { return std::string("{}"); });
  EXPECT_FALSE(done.Replayed);
  EXPECT_EQ(done.Body, "{}");
}

TEST_F(ReceiptsTest, AKeptAnswerThatDoesNotReadNamesTheModule) {
  const Receipts receipts(st_.get(), "sessionstart", "session");
  receipts.Write("c1", "p", [](store::Tx&) { return std::string("[1"); });
  EXPECT_TRUE(base::ThrowsText([&] { receipts.Replay<api::DeleteAgentResult>("c1", "p"); },
                               "session: stored result unreadable: "));
  // A failure of the write itself comes out as it is, and keeps nothing.
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        receipts.Write("c3", "p", [](store::Tx&) -> std::string { throw base::Error("no room"); });
      },
      "no room"));
  EXPECT_EQ(receipts.Lookup("c3", "p"), std::nullopt);
}

TEST_F(ReceiptsTest, AnswersNamingTheirOperationKeepItAndRefuseAnothersAnswer) {
  const Receipts receipts(st_.get(), "secretary");
  const Receipts discard = receipts.Naming("secretary_operation", "DiscardHandoverDraftRequest");
  const Receipts rotate = receipts.Naming("secretary_operation", "RotateSecretaryRequest");
  const std::string payload = R"({"write_meta":{"command_id":"c1"}})";  // both encode so
  api::DeleteAgentResult first =
      discard.Written<api::DeleteAgentResult>("c1", payload, Deleting("c1"));
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  // Kept as the answer with the operation as its last member, as earlier hosts kept it.
  const std::optional<store::Result> kept = receipts.Lookup("c1", payload);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Body, api::ToJSON(first).substr(0, api::ToJSON(first).size() - 1) +
                            R"(,"secretary_operation":"DiscardHandoverDraftRequest"})");
  ASSERT_TRUE(discard.Replay<api::DeleteAgentResult>("c1", payload));
  EXPECT_EQ(runs_, 1);

  // Another operation cannot take the id, nor can an answer that names none be this one's.
  receipts.Write("c2", payload, [](store::Tx&) { return std::string("{}"); });
  const std::function<void()> others[] = {
      [&] { rotate.Replay<api::DeleteAgentResult>("c1", payload); },
      [&] { rotate.Written<api::DeleteAgentResult>("c1", payload, Deleting("c1")); },
      [&] { discard.Replay<api::DeleteAgentResult>("c2", payload); },
  };
  for (const auto& other : others) {
    const std::exception_ptr thrown = base::Thrown(other);
    const auto* refused = base::As<fail::Error>(thrown);
    ASSERT_NE(refused, nullptr) << base::TextOf(thrown);
    EXPECT_EQ(refused->Key(), "common.command_id_was_already_used");
  }
  EXPECT_EQ(runs_, 1);
  // A kept answer that is no JSON object does not read.
  receipts.Write("c4", payload, [](store::Tx&) { return std::string("[1]"); });
  EXPECT_TRUE(base::ThrowsText([&] { rotate.Replay<api::OfferAgentsResult>("c4", payload); },
                               "secretary: stored result unreadable: "));
}

}  // namespace
}  // namespace quav::hostcontract
