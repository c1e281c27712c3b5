// The copy of one of this host's own sessions: a 200-message page of it read through the records
// service's read decision, which pages it from the session store, beside the session service's
// own ListMessages of the same page from the same store. Goal: within 1.2 times.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/dbschema/records/steps.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/service.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/own_sessions.h"
#include "app/module/session/service/service.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "bench/session_rig.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

// Both benchmarks start after 400 and ask for 200, so 1000 stored messages leave 600 beyond the
// start, and a full page never runs into the end of the session.
constexpr int kMessages = 1000;
constexpr int kPage = 200;
constexpr char kSession[] = "se_own";

using records::service::bench::SignedIn;

// Members are destroyed in reverse order, and the order here counts on it: svc goes first, while
// the client, login, reads and store it was given still stand, and session goes before the
// launcher and the store it points to.
struct Rig {
  server::testing::AccountServer account;
  server::Client client;
  base::TempDir dir{"own_copy_bench"};
  std::unique_ptr<store::Store> st;  // the owner's one store, as on a host
  std::unique_ptr<session::launcher::pipes::Launcher> launcher;
  std::unique_ptr<session::service::Service> session;
  std::unique_ptr<session::service::OwnSessions> own;  // as the host's assembly hands it over
  SessionReads reads;
  SignedIn login{account.Url()};
  std::unique_ptr<Service> svc;

  Rig() {
    st = quav::bench::OpenSessionStore(dir.path());
    // The one store carries the records tables as well as the session ones, so both services work
    // over the same database.
    st->Migrate(dbschema::records::kService, dbschema::records::Steps());
    quav::bench::AddEchoSession(*st, kSession, dir.path());
    // The runtime and all 1000 messages go in through one transaction, the runtime first, since
    // each message carries its ID.
    st->Commit([&](store::Tx& tx) {
      session::model::Runtime rt;
      rt.ID = "rt_own";
      rt.SessionID = kSession;
      rt.Generation = 1;
      rt.State = session::model::RuntimeState::kExited;
      session::dal::InsertRuntime(tx, rt);
      const base::Time t0 = base::FromUnixMilli(1'700'000'000'000);
      // Counting from 1 makes Seq run from 1 to 1000. Odd messages are the person's and even ones
      // the agent's, and message 400 is dated 400 seconds after t0.
      for (int i = 1; i <= kMessages; ++i) {
        session::model::Message m;
        m.ID = "ms_" + std::to_string(i);
        m.SessionID = kSession;
        m.RuntimeID = rt.ID;
        m.ExtID = m.ID;
        m.Author = i % 2 == 1 ? session::model::Author::kPerson : session::model::Author::kAgent;
        m.Text = "a message of an ordinary length, about as long as a line of a conversation";
        m.Revision = 1;
        m.Final = true;
        m.CreatedAt = t0 + i * base::kSecond;
        m.UpdatedAt = m.CreatedAt;
        m.Seq = i;
        session::dal::InsertMessage(tx, m);
      }
    });
    launcher =
        std::make_unique<session::launcher::pipes::Launcher>(session::launcher::pipes::Options{});
    session::service::Options so;
    so.Launcher = launcher.get();
    session = session::service::Service::New(st.get(), std::move(so));
    own = std::make_unique<session::service::OwnSessions>(*session);

    Options n;
    n.Server = &client;
    n.Login = &login;
    n.Sync = true;
    // The reads must point at the session service before svc is used, as this is the way the
    // records service gets to the local pages.
    reads.Own = own.get();
    n.Sessions = &reads;
    svc = Service::New(*st, std::move(n));
    svc->login().signedIn();
  }
};

// Built on the first call and kept to the end of the process. Both benchmarks call it before their
// loops, so the seeding is never timed and both read the same rows.
Rig& Shared() {
  static Rig rig;
  return rig;
}

void BM_OwnPage(benchmark::State& state) {
  Rig& rig = Shared();
  api::ListSessionCopyMessagesRequest r;
  r.Session = kSession;
  r.After = 400;
  r.Limit = kPage;
  for (auto _ : state) {
    auto got = readHere(rig.svc->serving(), ops::sessions::ListSessionCopyMessages, r);
    // The null test comes first, so the items are only counted on an answer. A short page would
    // make the comparison with BM_ListMessages meaningless.
    if (got == nullptr || got->GetItems().size() != kPage) state.SkipWithError("not answered");
    benchmark::DoNotOptimize(got);
  }
  // A page fetched from the account server would time something else, so the run counts only if
  // that server saw no such request.
  if (!rig.account.RequestsOf("sessions.ListSessionCopyMessages").empty())
    state.SkipWithError("asked the server");
}
BENCHMARK(BM_OwnPage)->Unit(benchmark::kMicrosecond);

// The baseline, with the same session, start and limit as BM_OwnPage. If this takes 100
// microseconds, the goal allows the other 120.
void BM_ListMessages(benchmark::State& state) {
  Rig& rig = Shared();
  api::ListMessagesRequest r;
  r.ID = kSession;
  r.After = 400;
  r.Limit = kPage;
  for (auto _ : state) {
    api::ListMessagesResult got = rig.session->reads().ListMessages(base::Context(), r);
    if (got.GetItems().size() != kPage) state.SkipWithError("not listed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ListMessages)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::records::service
BENCHMARK_MAIN();
