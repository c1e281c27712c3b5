#include "app/module/session/dal/attachment.h"

#include <gtest/gtest.h>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

class AttachmentFolderTest : public testing::SessionStoreTest {};

TEST_F(AttachmentFolderTest, KeptOnceUntilForgotten) {
  bool kept = true;
  Read([&](store::Tx& tx) { kept = AttachmentFolderKept(tx, "s1"); });
  EXPECT_FALSE(kept);
  Write([&](store::Tx& tx) {
    KeepAttachmentFolder(tx, "s1");
    KeepAttachmentFolder(tx, "s1");  // a second store in the same folder
    KeepAttachmentFolder(tx, "s2");
  });
  Read([&](store::Tx& tx) {
    EXPECT_TRUE(AttachmentFolderKept(tx, "s1"));
    EXPECT_TRUE(AttachmentFolderKept(tx, "s2"));
    EXPECT_FALSE(AttachmentFolderKept(tx, "S1"));
  });
  Write([&](store::Tx& tx) {
    ForgetAttachmentFolder(tx, "s1");
    ForgetAttachmentFolder(tx, "never");
  });
  Read([&](store::Tx& tx) {
    EXPECT_FALSE(AttachmentFolderKept(tx, "s1"));
    EXPECT_TRUE(AttachmentFolderKept(tx, "s2"));
  });
}

}  // namespace
}  // namespace quav::session::dal
