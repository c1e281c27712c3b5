// The records service's receipted local writes (under "records"): a write's stored result
// replayed for the same request, and the id's reuse refused.
#include "app/internal/contract/receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/module/records/service/service_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"

namespace quav::records::service {
namespace {

using ReceiptsTest = testing::RecordsTest;

TEST_F(ReceiptsTest, ReceiptedWritesReplayTheirStoredResult) {
  api::WriteMeta req;
  req.CommandID = "cmd-1";
  // Counts the runs of the action. It must stay at 1 to the end, since neither the replay nor the
  // refusal below may run the write again.
  int ran = 0;
  const std::function<api::Receipt(store::Tx&)> action = [&](store::Tx&) {
    ++ran;
    api::Receipt r;
    r.CommandID = "cmd-1";
    return r;
  };
  const hostcontract::Receipts& receipts = svc_->receipts();
  EXPECT_FALSE(receipts.Replay<api::Receipt>("cmd-1", api::ToJSON(req)));
  // Starts as true so that the check after the first write proves Written set it to false.
  bool replayed = true;
  api::Receipt got = receipts.Written<api::Receipt>("cmd-1", api::ToJSON(req), action, &replayed);
  EXPECT_FALSE(replayed);
  EXPECT_EQ(got.CommandID, "cmd-1");
  api::Receipt again = receipts.Written<api::Receipt>("cmd-1", api::ToJSON(req), action, &replayed);
  EXPECT_TRUE(replayed);
  EXPECT_EQ(again.CommandID, "cmd-1");
  EXPECT_EQ(ran, 1);
  std::optional<api::Receipt> peeked = receipts.Replay<api::Receipt>("cmd-1", api::ToJSON(req));
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->CommandID, "cmd-1");

  api::WriteMeta other;
  other.CommandID = "cmd-2";
  try {
    // The payload now names cmd-2 while the command id is still cmd-1, so it differs from the
    // request the receipt was stored for and the write must throw. The failure after it is reached
    // only when no refusal came.
    receipts.Written<api::Receipt>("cmd-1", api::ToJSON(other), action);
    ADD_FAILURE() << "written";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "common.command_id_was_already_used");
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(svc_->DeviceID(), st_->DeviceID());
}

}  // namespace
}  // namespace quav::records::service
