// What the link service's tests share: a store of its own with the link's steps on a fake clock,
// a way into the service's login row and receipt path, and the reason key of a refusal.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/dbschema/link/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/link/service/service.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"

namespace quav::link::service {

// The service's insides, for its tests.
class ServiceTestPeer {
 public:
  static void Put(Service& s, const Service::login& row) {
    s.st_->Commit([&](store::Tx& tx) { Service::put(tx, row); });
  }
  static void PutIn(store::Tx& tx, const Service::login& row) { Service::put(tx, row); }
  static std::optional<Service::login> Get(Service& s) { return s.read(); }
  // A receipted write whose answer is the text given, the change run inside it.
  static std::pair<std::string, bool> Write(Service& s, std::string_view command_id,
                                            const std::string& payload,
                                            const std::function<void(store::Tx&)>& change,
                                            const std::string& answer = "{}") {
    return s.writeRaw(command_id, payload, [&](store::Tx& tx) {
      change(tx);
      return answer;
    });
  }
  static void ForgetUploads(Service& s) {
    s.st_->Commit([](store::Tx& tx) { Service::forgetUploads(tx); });
  }
  static int64_t Epoch(Service& s) {
    int64_t e = 0;
    s.st_->Read([&](store::Tx& tx) { e = Service::uploadEpoch(tx); });
    return e;
  }
  static void Rejected(Service& s, std::string_view token, std::string_view message) {
    s.tokenRejected(token, message);
  }
  static size_t PendingSignIns(Service& s) { return s.pending_.size(); }
  static void OweHandover(Service& s) { s.oweHandover(); }
  static void HandOver(Service& s, const base::Context& ctx) { s.handOver(ctx); }
  static std::string Fact(Service& s, const std::string& key) {
    std::string v = "<none>";
    s.st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT value FROM link_fact WHERE key = ?", {key},
               [&](const store::Row& r) { v = r.Text(0); });
    });
    return v;
  }
  static void PutPending(Service& s, const std::string& id, base::Time now, std::string base,
                         base::Time until) {
    s.pending_.put(id, now, std::move(base), "acc", until);
  }
  static bool HasPending(Service& s, const std::string& id, std::string_view base, base::Time now) {
    return s.pending_.get(id, base, now).has_value();
  }
};

namespace testing {

// n projects, each with a description of that many bytes.
inline api::ImportPersonalWorkRequest Projects(int n, size_t bytes) {
  api::ImportPersonalWorkRequest w;
  w.Projects = std::vector<std::shared_ptr<api::Project>>{};
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<api::Project>();
    p->ID = "prj_" + std::to_string(i);
    p->Description = std::string(bytes, 'x');
    w.Projects->push_back(p);
  }
  return w;
}

inline std::shared_ptr<api::WriteMeta> CommandMeta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

inline api::SignInRequest SignInReq(std::string command_id, std::string email = "ann@example.com") {
  api::SignInRequest r;
  r.WriteMeta = CommandMeta(std::move(command_id));
  r.Email = std::move(email);
  r.Password = "pw";
  return r;
}

inline const base::Time kStart = base::FromUnixMilli(1'800'000'000'000);

// The reason key of the typed error fn throws; "<none>" when it returns, "<untyped: text>" for
// another failure.
inline std::string ReasonOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Key();
  } catch (const std::exception& e) {
    if (const auto* typed = base::As<fail::Error>(e)) return typed->Key();
    return std::string("<untyped: ") + e.what() + ">";
  }
  return "<none>";
}

// The message of the typed error fn throws, empty when none.
inline std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (const auto* typed = base::As<fail::Error>(e)) return typed->Message();
    return e.what();
  }
  return "";
}

// The code of the typed error fn throws; UNSPECIFIED when it throws none.
inline api::Code CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (const auto* typed = base::As<fail::Error>(e)) return typed->Code();
  }
  return api::Code::UNSPECIFIED;
}

// A login in force until an hour after kStart.
inline Service::login Row(std::string token = "tok-1", std::string account = "acc_1") {
  Service::login l;
  l.Server = "http://127.0.0.1:9";
  l.Username = "ann";
  l.AccountID = std::move(account);
  l.Token = std::move(token);
  l.DisplayName = "Ann";
  l.ExpiresAt = kStart + base::kHour;
  l.Registered = true;
  return l;
}

class StoreFixture : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kStart);
    st_ = OpenStore();
    st_->Migrate(dbschema::link::kService, dbschema::link::Steps());
  }
  void TearDown() override {
    if (st_) st_->Close();
  }
  std::unique_ptr<store::Store> st_;
};

// A store, the scripted account server holding the account of Ann (ann@example.com, password
// "pw"), and the real client to reach it.
class AccountFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    accounts_.Add({.id = "acc_1",
                   .email = "ann@example.com",
                   .password = "pw",
                   .username = "ann",
                   .display_name = "Ann",
                   .mail = "ann@example.com"});
  }
  // A service of the store on the fake clock, reaching the server through the client, with
  // link.server naming it.
  std::unique_ptr<Service> Make(Options o = {}) {
    o.Server = &client_;
    o.Now = &clock_;
    o.AccountServer = server_.Url();
    return Service::New(st_.get(), std::move(o));
  }
  server::testing::AccountServer server_;
  server::testing::Accounts accounts_{server_};
  server::Client client_;
};

}  // namespace testing
}  // namespace quav::link::service
