#include "app/module/agent/module.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/agent/service/service_testing.h"
#include "base/context.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"

namespace quav::agent {
namespace {

using service::testing::FakeAccountServer;
using service::testing::kAwaitLimit;

class ModuleTest : public service::testing::ServiceTest {
 protected:
  // Options of a resident host over the fakes.
  service::Options Serving(FakeAccountServer* server, port::testing::FakeSignedIn* login) {
    service::Options o = Opts();
    o.Serve = true;
    o.Server = server;
    o.Login = login;
    return o;
  }
  // Waits until the loop has looked at the sign-in at least once.
  static bool Looked(port::testing::FakeSignedIn& login) { return login.AwaitReads(1); }
};

// Built, the module runs nothing and has written nothing: the older offered rows become agents
// and the loop looks at the sign-in only from Start.
TEST_F(ModuleTest, NothingRunsBeforeStart) {
  auto server = std::make_unique<FakeAccountServer>();
  auto login = std::make_unique<port::testing::FakeSignedIn>();
  service::Options o = Serving(server.get(), login.get());
  o.Offered = {{"old", service::Offered{.Project = work_, .Harness = "echo", .Description = ""}}};
  std::shared_ptr<Module> m = New(st_.get(), std::move(o));
  EXPECT_FALSE(m->task.Running());
  EXPECT_EQ(login->Reads(), 0);
  EXPECT_TRUE(m->Service->ListHostedAgents(api::ListHostedAgentsRequest{}).Items->empty());
  m->Start();
  ASSERT_TRUE(Looked(*login));
  EXPECT_EQ(m->Service->ListHostedAgents(api::ListHostedAgentsRequest{}).Items->size(), 1u);
  m->Close();
}

// Close returns once the loop has: the fakes it calls are destroyed right after, which a loop
// still running would find freed (the sanitizer's report).
TEST_F(ModuleTest, CloseEndsTheOfferLoop) {
  auto server = std::make_unique<FakeAccountServer>();
  auto login = std::make_unique<port::testing::FakeSignedIn>();
  std::shared_ptr<Module> m = New(st_.get(), Serving(server.get(), login.get()));
  ASSERT_NE(m->Handler, nullptr);
  m->Start();

  api::CreateAgentRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>(api::WriteMeta{.CommandID = "c1"});
  req.Name = "a";
  req.Harness = "echo";
  req.Workdir = work_;
  m->Service->CreateAgent(base::Context(), req);
  ASSERT_TRUE(server->AwaitOffers(1)) << "the loop never offered the new agent";

  m->Close();
  login.reset();
  server.reset();
  m->Close();  // a second close changes nothing
  // The service still answers locally after its loop has ended.
  EXPECT_EQ(m->Service->ListHostedAgents(api::ListHostedAgentsRequest{}).Items->size(), 1u);
}

TEST_F(ModuleTest, CloseWhileWaitingForASignIn) {
  auto server = std::make_unique<FakeAccountServer>();
  auto login = std::make_unique<port::testing::FakeSignedIn>();
  login->signedIn = false;
  std::shared_ptr<Module> m = New(st_.get(), Serving(server.get(), login.get()));
  m->Start();
  ASSERT_TRUE(Looked(*login));
  m->Close();
  login.reset();
  server.reset();
  EXPECT_EQ(m->Service->version(), 0);
}

TEST_F(ModuleTest, CloseOfAHostThatDoesNotServe) {
  {
    // The loop returns at once; Close still waits for it.
    std::shared_ptr<Module> m = New(st_.get(), Opts());
    m->Start();
    m->Close();
    m->Close();
  }
  {
    // Dropped without Close: the module closes itself rather than wait on a loop forever.
    auto server = std::make_unique<FakeAccountServer>();
    auto login = std::make_unique<port::testing::FakeSignedIn>();
    std::shared_ptr<Module> m = New(st_.get(), Serving(server.get(), login.get()));
    m->Start();
    ASSERT_TRUE(Looked(*login));
    m.reset();
  }
}

TEST_F(ModuleTest, AFailingMigrationBuildsNothing) {
  store::Options so;
  so.Dir = tmp_.path() + "/other";
  so.BusyTimeout = base::kSecond * 5;
  so.ReceiptRetention = base::kHour * 24;
  so.SkipSync = true;
  so.Now = &clock_;
  std::unique_ptr<store::Store> other = store::Open(so);
  // A first step of another text under the module's name: the recorded checksum differs.
  other->Migrate("agent", {"CREATE TABLE agent_other (x INTEGER);"});
  EXPECT_ANY_THROW(New(other.get(), Opts()));
}

}  // namespace
}  // namespace quav::agent
