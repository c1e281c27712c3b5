// The module: its schema migrated, its routes, nothing running before Start, and Close, which
// returns only once both of its loops have.
#include "app/module/link/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "app/dbschema/link/steps.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/server_testing.h"
#include "base/signal.h"
#include "server/api/routes/routes.h"

namespace quav::link {
namespace {

class LinkModuleTest : public service::testing::StoreFixture {};

TEST_F(LinkModuleTest, TheLoopsRunFromStartAndCloseWaitsForBoth) {
  port::testing::NotServedServer server;
  service::Options o;
  o.Server = &server;
  o.Now = &clock_;
  o.Link = true;
  std::shared_ptr<Module> m = New(st_.get(), o);
  EXPECT_EQ(Meta(*st_, "schema:link"), "2");
  ASSERT_TRUE(m->Handler);
  EXPECT_FALSE(m->task.Running()) << "nothing runs before Start";
  m->Start();
  ASSERT_TRUE(m->task.Running());
  // The hand-over loop's first attempt and the link loop's reconcile both run, then wait.
  m->Close();
  EXPECT_FALSE(m->task.Running());
  m->Close();
}

// A devices feed that, once the worker is told to end, holds its stream until the test lets it
// go: a loop that is slow to return.
class HeldFeed : public port::testing::NotServedServer {
 public:
  void StreamFeed(const base::Context& ctx, std::string_view, std::string_view, std::string_view,
                  int64_t, std::string_view, std::string_view, const port::FrameFn&) override {
    streaming.Notify();
    base::Signal never;
    never.Wait(ctx);
    ended.Notify();
    release.Wait(base::Context());
    returned = true;
    throw base::ContextError(ctx);
  }
  base::Signal streaming, ended, release;
  std::atomic<bool> returned{false};
};

TEST_F(LinkModuleTest, CloseWaitsForALoopThatIsSlowToReturn) {
  HeldFeed server;
  service::Options o;
  o.Server = &server;
  o.Now = &clock_;
  o.Link = true;
  // Signed in before the module starts, so that its link loop streams at once.
  service::ServiceTestPeer::Put(*service::Service::New(st_.get(), o), service::testing::Row());
  std::shared_ptr<Module> m = New(st_.get(), o);
  m->Start();
  const base::Context wait = base::Context().WithTimeout(30 * base::kSecond);
  ASSERT_TRUE(server.streaming.Wait(wait));
  std::atomic<bool> returned_before_close{false};
  std::thread closer([&] {
    m->Close();
    returned_before_close = server.returned.load();
  });
  ASSERT_TRUE(server.ended.Wait(wait)) << "Close told the loops to end";
  server.release.Notify();
  closer.join();
  EXPECT_TRUE(returned_before_close) << "Close returned while the link loop still ran";
}

}  // namespace
}  // namespace quav::link
