// The module over a store: migrated, nothing run or written before Start, its routes, its
// background task from Start until Close.
#include "app/module/memory/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service_testing.h"
#include "base/http.h"

namespace quav::memory {
namespace {

using ::testing::IsEmpty;

// The fixture's store is migrated already; New migrates it again, which changes nothing.
using ModuleTest = service::testing::ServiceTest;

TEST_F(ModuleTest, TheRegisterIsEmptiedAtStartNotWhenBuilt) {
  // A resident host that uploads no messages keeps no register: its start empties it.
  service::Options o = Opts();
  o.UploadMessages = false;
  st_->Commit([&](store::Tx& tx) { dal::OpenLive(tx, "ac_1", "1", "q", "1", "se_1", NowMs()); });
  std::shared_ptr<Module> m = New(st_.get(), o);
  EXPECT_EQ(Rows().size(), 1u) << "built, the module has written nothing";
  EXPECT_FALSE(m->task.Running());
  m->Start();
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_TRUE(m->task.Running());
  m->Close();
}

TEST_F(ModuleTest, ReportsOnAWakeFollowsTheLoginAndEndsAtClose) {
  std::shared_ptr<Module> m = New(st_.get(), Opts());
  ASSERT_TRUE(m->Handler);
  m->Start();
  ReadyPast("p", "tu_p");
  st_->Commit([&](store::Tx& tx) { dal::OpenLive(tx, "ac_1", "1", "q", "1", "se_1", NowMs()); });
  m->Service->ReportSoon();
  ASSERT_TRUE(memory_.AwaitReports(ctx_, 1));

  login_.SignOut();
  ASSERT_TRUE(login_.Settle());
  EXPECT_THAT(Rows(), IsEmpty());

  m->Close();
  m->Close();
  EXPECT_FALSE(m->task.Running());
  // The follow task has ended with the rest.
  const int reads = login_.Reads();
  login_.SignIn(account_.Url());
  EXPECT_EQ(login_.Reads(), reads) << "no follow task reads the login any more";
}

TEST_F(ModuleTest, TheHandlerServesTheIntakeRoutes) {
  std::shared_ptr<Module> m = New(st_.get(), Opts());
  httpapi::Server server(m->Handler);
  const std::string socket = tmp_.path() + "/api.sock";
  server.ListenUnix(socket);
  httpapi::testing::Response r =
      httpapi::testing::Client::Unix(socket).Do("GET", "/intake/v1/status");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"signed_in\":true"), std::string::npos) << r.body;
  server.Close();
  m->Close();
}

TEST_F(ModuleTest, AHostNotResidentRunsNoTask) {
  service::Options o = Opts();
  o.Resident = false;
  std::shared_ptr<Module> m = New(st_.get(), o);
  m->Start();
  m->task.Wait();  // returned at once
  m->Close();
}

}  // namespace
}  // namespace quav::memory
