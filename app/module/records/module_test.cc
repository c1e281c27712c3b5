// The records module over a fresh store: its steps migrated, a handler for every account route
// service but admin, its own routes, and its background task ended by Close.
#include "app/module/records/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/records/service/service_testing.h"
#include "app/port/testing/link.h"
#include "base/http.h"
#include "server/api/routes/routes.h"

namespace quav::records {
namespace {

// Builds the records module over a store opened for each test and checks it from construction to
// Close: the handlers and routes it holds before any start, then what Start and Close do to the
// background task and the device link. SetUp opens the store, and Make joins it with the client
// and a login that is signed out. The link test fills its own options because it also needs a
// link. The module works through plain pointers into the fixture, so each test keeps it as a local
// that ends before the fixture does.
class RecordsModuleTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = store::Open(Opts());
  }
  std::shared_ptr<Module> Make() {
    service::Options o;
    o.Server = &client_;
    o.Login = &login_;
    return New(st_.get(), std::move(o));
  }

  server::testing::AccountServer server_;
  server::Client client_;
  port::testing::FakeSignedIn login_{std::nullopt};
  std::unique_ptr<store::Store> st_;
};

TEST_F(RecordsModuleTest, ElevenAccountServicesInTheTablesOrderAndItsOwnRoutes) {
  std::shared_ptr<Module> m = Make();
  // The copy's tables are there, empty.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM records_record"), 0);
  // The two lists are gathered apart: names in the order of Services, keys in the order in which
  // Handlers iterates.
  std::vector<std::string> names, keys;
  for (const routes::Service* s : m->Services) names.emplace_back(s->Name);
  for (const auto& [name, h] : m->Handlers) {
    keys.push_back(name);
    EXPECT_NE(h, nullptr) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"automation", "chat", "devices", "flow", "identity",
                                             "intercom", "memory", "project", "sessions", "voice",
                                             "webhooks"}));
  // This holds because the eleven names are already in alphabetical order, the order a sorted map
  // gives.
  EXPECT_EQ(keys, names);  // the map's order is the table's here
  ASSERT_NE(m->Handler, nullptr);
  auto own = std::dynamic_pointer_cast<routes::Mux>(m->Handler);
  ASSERT_NE(own, nullptr);
  // The six operations of the table's records service.
  std::vector<std::string> table;
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "records") continue;
    for (const routes::Op& op : s.Ops) table.push_back(op.Pattern());
  }
  EXPECT_THAT(own->Patterns(), ::testing::UnorderedElementsAreArray(table));
  // The check above ignores order; this one pins it, with the longer sync/wait ahead of sync.
  EXPECT_EQ(own->Patterns(),
            (std::vector<std::string>{"GET /records/v1/sync/wait", "GET /records/v1/sync",
                                      "POST /records/v1/sync/now", "GET /records/v1/usage",
                                      "GET /records/v1/search", "GET /records/v1/memory/search"}));
}

TEST_F(RecordsModuleTest, TheBackgroundWorkRunsFromStartToCloseAndASecondCloseReturnsAtOnce) {
  std::shared_ptr<Module> m = Make();
  EXPECT_FALSE(m->task.Running()) << "nothing runs before Start";
  m->Start();
  ASSERT_TRUE(m->task.Running());
  m->Close();
  EXPECT_FALSE(m->task.Running());
  EXPECT_TRUE(m->task.context().Done());
  // Nothing is expected after this call: the test passes by the call returning without a throw.
  m->Close();
}

TEST_F(RecordsModuleTest, TheLinkReportsToTheCopyFromTheHandOverUntilTheModuleCloses) {
  port::testing::FakeDeviceLink link;
  service::Options o;
  o.Server = &client_;
  o.Login = &login_;
  o.Link = &link;
  std::shared_ptr<Module> m = New(st_.get(), std::move(o));
  EXPECT_EQ(link.followed, 0) << "built, the module hands the link nothing";
  // The hand-over is a step of its own before Start, and the count of one below shows that Start
  // does not follow the link again.
  m->FollowLink();
  m->Start();
  EXPECT_EQ(link.followed, 1);
  m->Close();
  EXPECT_EQ(link.left, 1) << "the feed is taken back as the module closes";
}

}  // namespace
}  // namespace quav::records
