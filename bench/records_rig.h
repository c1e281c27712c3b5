// What the records benchmarks stand on: an account signed in for good, a store holding the copy's
// tables, a service over them (on the scripted account server where the benchmark calls one) and
// a wait for a source of the copy to go live.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/dbschema/records/steps.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "app/port/testing/signed_in.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::records::service::bench {

inline constexpr char kToken[] = "tok_bench";

// One account signed in on one server; the login's signals never fire.
class SignedIn : public port::testing::FakeSignedIn {
 public:
  explicit SignedIn(std::string server, std::string account = "acc_bench")
      : FakeSignedIn(port::Login{
            .Server = std::move(server), .Token = kToken, .AccountID = std::move(account)}) {}
};

// A store in dir with the copy's tables.
inline std::unique_ptr<store::Store> OpenStore(const std::string& dir) {
  store::Options o;
  o.Dir = dir;
  o.BusyTimeout = std::chrono::seconds(5);
  o.ReceiptRetention = std::chrono::hours(24);
  auto st = store::Open(o);
  st->Migrate(dbschema::records::kService, dbschema::records::Steps());
  return st;
}

// Waits, woken by each move of the sync, until the copy of source on server is live; false when
// it is not within the time given.
inline bool AwaitLive(Service& svc, const std::string& server, std::string_view source,
                      std::chrono::seconds within) {
  const base::Context ctx = base::Context().WithTimeout(within);
  for (;;) {
    auto moved = svc.sync().SyncChanged();
    if (svc.sync().sourceLive(server, kToken, source)) return true;
    if (!moved->Wait(ctx)) return false;
  }
}

// A service over a store of its own, signed in, its calls going to the scripted account server.
struct AccountRig {
  server::testing::AccountServer account;
  server::Client client;
  base::TempDir dir;
  std::unique_ptr<store::Store> st;
  SignedIn login{account.Url()};
  std::unique_ptr<Service> svc;

  explicit AccountRig(const char* name, bool resident = false)
      : dir(name), st(OpenStore(dir.path())) {
    Options n;
    n.Server = &client;
    n.Login = &login;
    n.Sync = true;
    n.Resident = resident;
    svc = Service::New(*st, std::move(n));
    svc->login().signedIn();
  }
};

}  // namespace quav::records::service::bench
