// Receipted local writes: a write's stored result replayed for the same request, and the id's
// reuse refused.
#include <gtest/gtest.h>

#include <functional>

#include "app/module/records/service/receipts_part.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"

namespace quav::records::service {
namespace {

using ReceiptsTest = testing::RecordsTest;

TEST_F(ReceiptsTest, ReceiptedWritesReplayTheirStoredResult) {
  api::WriteMeta req;
  req.CommandID = "cmd-1";
  int ran = 0;
  const std::function<api::Receipt(store::Tx&)> action = [&](store::Tx&) {
    ++ran;
    api::Receipt r;
    r.CommandID = "cmd-1";
    return r;
  };
  api::Receipt got;
  EXPECT_FALSE(svc_->receipts().peek("cmd-1", req, got));
  EXPECT_FALSE(svc_->receipts().write("cmd-1", req, got, action));
  EXPECT_EQ(got.CommandID, "cmd-1");
  api::Receipt again;
  EXPECT_TRUE(svc_->receipts().write("cmd-1", req, again, action));
  EXPECT_EQ(again.CommandID, "cmd-1");
  EXPECT_EQ(ran, 1);
  api::Receipt peeked;
  EXPECT_TRUE(svc_->receipts().peek("cmd-1", req, peeked));
  EXPECT_EQ(peeked.CommandID, "cmd-1");

  api::WriteMeta other;
  other.CommandID = "cmd-2";
  try {
    svc_->receipts().write("cmd-1", other, got, action);
    ADD_FAILURE() << "written";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "common.command_id_was_already_used");
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(svc_->DeviceID(), st_->DeviceID());
}

}  // namespace
}  // namespace quav::records::service
