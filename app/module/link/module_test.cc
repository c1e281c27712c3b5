// The module: its schema migrated, its routes, and Close, which returns only once both of its
// loops have.
#include "app/module/link/module.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/dbschema/link/steps.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/server_testing.h"
#include "server/api/routes/routes.h"

namespace quav::link {
namespace {

class LinkModuleTest : public service::testing::StoreFixture {};

TEST_F(LinkModuleTest, CloseWaitsForBothLoops) {
  port::testing::NotServedServer server;
  service::Options o;
  o.Server = &server;
  o.Now = &clock_;
  o.Link = true;
  std::shared_ptr<Module> m = New(st_.get(), o);
  EXPECT_EQ(Meta(*st_, "schema:link"), "2");
  ASSERT_TRUE(m->Handler);
  // The hand-over loop's first attempt and the link loop's reconcile both run, then wait.
  m->Close();
  EXPECT_FALSE(m->done.joinable());
  m->Close();
}

}  // namespace
}  // namespace quav::link
