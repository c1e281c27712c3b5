// The hand-over of the work done signed out, past its batches: the session metas the server
// does not hold after the settle time are sent once more, and those it still lacks then fail the
// hand-over with their count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/testing/project.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::link::service {
namespace {

using testing::MessageOf;

class HandoverTest : public testing::AccountFixture {};

TEST_F(HandoverTest, MetasTheServerDoesNotHoldAreSentAgainThenCounted) {
  port::testing::FakePersonalHandover work;
  Options o;
  o.Personal = &work;
  // A pause of 1 ms after each look: two looks a round.
  o.HandoverSettle = base::kMillisecond;
  auto s = Make(o);
  s->SignIn(base::Context(), testing::SignInReq("in-1"));
  struct Case {
    const char* session;
    int reads;        // the server's looks that find nothing before it holds the meta
    const char* err;  // the hand-over's failure; empty: it succeeds
  };
  // The failed hand-over stays owed, so the one that succeeds comes second.
  const Case cases[] = {
      {"ses_never", 10,
       "the server does not hold 1 of the 1 session metas handed to the account yet"},
      {"ses_soon", 3, ""},
  };
  for (const Case& c : cases) {
    auto meta = std::make_shared<api::SessionMeta>();
    meta->Session = c.session;
    work.work = api::ImportPersonalWorkRequest{};
    work.work.Sessions = std::vector<std::shared_ptr<api::SessionMeta>>{meta};
    accounts_.HoldMetasAfter(c.reads);
    const size_t before = accounts_.Imports().size();
    ServiceTestPeer::OweHandover(*s);
    std::thread pauses([&] {
      // One pause in the first round, one after the metas were sent again.
      for (int i = 0; i < 2; ++i) {
        clock_.AwaitDeadline(clock_.Steady() + base::kMillisecond);
        clock_.Advance(base::kMillisecond);
      }
    });
    const std::string err = MessageOf([&] { ServiceTestPeer::HandOver(*s, base::Context()); });
    pauses.join();
    EXPECT_EQ(err, c.err) << c.session;
    std::vector<api::ImportPersonalWorkRequest> got = accounts_.Imports();
    ASSERT_EQ(got.size(), before + 2) << c.session << ": the batch, then the metas again";
    const api::ImportPersonalWorkRequest& again = got.back();
    ASSERT_EQ(again.GetSessions().size(), 1u);
    EXPECT_EQ(again.GetSessions()[0]->Session, c.session);
    EXPECT_TRUE(again.GetProjects().empty()) << "only the metas go again";
    EXPECT_NE(again.WriteMeta->CommandID, got[before].WriteMeta->CommandID)
        << "under a command id of its own";
    EXPECT_EQ(ServiceTestPeer::Fact(*s, "personal_handed") != "<none>", err.empty()) << c.session;
  }
}

}  // namespace
}  // namespace quav::link::service
