// The records service as its parts: each engine part made over the store, the options and the
// clock, given the parts made before it by reference and the service itself for what it needs of
// later ones; each view over the core of what the views share and the views it reaches.
#include "app/module/records/service/service.h"

#include <thread>
#include <utility>

#include "server/api/model/account.h"
#include "server/pkg/feedkinds/feedkinds.h"

namespace quav::records::service {

namespace {

// The options with their defaults in place of what was left zero.
Options WithDefaults(Options o) {
  auto dflt = [](base::Duration& d, base::Duration v) {
    if (d <= base::Duration{}) d = v;
  };
  dflt(o.SyncRefresh, 60 * base::kSecond);
  dflt(o.SyncNowCooldown, 5 * base::kSecond);
  dflt(o.InboxRefresh, 30 * base::kSecond);
  dflt(o.OrgsRefresh, 60 * base::kSecond);
  dflt(o.FeedWait, 5 * base::kSecond);
  dflt(o.Timeout, 30 * base::kSecond);
  dflt(o.FreshWait, 2 * base::kSecond);
  dflt(o.RepoCheckTimeout, 15 * base::kSecond);
  if (o.SearchMax <= 0) o.SearchMax = 50;
  return o;
}

}  // namespace

Service::Service(store::Store& st, Options opt)
    : st_(st),
      opt_(answering(WithDefaults(std::move(opt)))),
      clock_(opt_.Now ? *opt_.Now : base::RealTime()),
      held_(*this, clock_),
      sweep_(st_, opt_, clock_, counts_),
      listings_(st_, opt_, sweep_, counts_, marks_),
      copy_(st_, *this, clock_, counts_, held_, marks_, ops_),
      sync_(st_, opt_, clock_, *this, copy_, listings_, counts_, marks_, ops_),
      login_(st_, opt_, copy_, listings_, sync_, counts_, held_, marks_, ops_),
      receipts_(&st_, "records"),
      hooks_(st_, opt_, copy_, listings_, sync_, login_, held_, marks_, ops_),
      core_{st_,       opt_,  clock_, marks_,    ops_,   held_,   sweep_,
            listings_, sync_, login_, receipts_, hooks_, serving_},
      people_(core_),
      chats_(core_, people_),
      inbox_(core_),
      voice_(core_),
      settings_(core_, voice_),
      session_ops_(core_),
      memories_(core_, people_),
      projects_(core_),
      devices_(core_),
      watched_(st_.DeviceID()),
      viewer_(core_, copies_),
      kept_(core_, viewer_, copies_),
      own_(core_, kept_),
      serving_(st_, opt_, clock_, tables(opt_), login_, sync_, listings_, hooks_),
      copies_(st_.DeviceID(), opt_.Server, opt_.Timeout, clock_, marks_, watched_, viewer_,
              [this] { return signedIn(); }),
      poll_(opt_, clock_, marks_) {
  feedkinds::Load();
  poll_.inboxFrom([this](int64_t since, int64_t upto) { return inbox_.inboxChanges(since, upto); });
  hooks_.opAnswered = [this](std::string_view server, std::string_view token,
                             const std::shared_ptr<api::SessionOp>& op) {
    session_ops_.opThrough(server, token, op);
  };
  poll_.treeChanges = [this](int64_t since, int64_t upto) {
    return devices_.treeChanges(since, upto);
  };
}

// The usage pull stops before any part it reaches goes.
Service::~Service() { memories_.stopUsage(); }

std::unique_ptr<Service> Service::New(store::Store& st, Options opt) {
  auto svc = std::make_unique<Service>(st, std::move(opt));
  svc->serving_.checkReaders();
  return svc;
}

Options Service::answering(Options o) {
  if (o.Server != nullptr) {
    // A server answers only once the service serves, and serving_ is made by then.
    answering_ = AnsweringPort(*o.Server, [this](std::string_view s) { serving_.reached(s); });
    o.Server = answering_.get();
  }
  return o;
}

void Service::Run(const base::Context& ctx) {
  std::jthread sweep([&] { sweep_.RunCacheSweep(ctx); });
  std::jthread sync([&] { sync_.RunSync(ctx); });
  std::jthread copies([&] { copies_.RunCopies(ctx); });
  login_.followLogin(ctx);
}

api::WaitAccountResult Service::WaitAccount(const base::Context& ctx,
                                            const api::WaitAccountRequest& req) {
  return poll_.WaitAccount(ctx, req);
}

api::GetSyncStatusResult Service::GetSyncStatus(const api::GetSyncStatusRequest& req) {
  return sync_.GetSyncStatus(req);
}

api::SyncNowResult Service::SyncNow(const api::SyncNowRequest& req) { return sync_.SyncNow(req); }

bool Service::sourceLive(std::string_view server, std::string_view token, std::string_view source) {
  return sync_.sourceLive(server, token, source);
}

bool Service::linkUp() { return login_.linkUp(); }

void Service::loginIn(store::Tx& tx, std::string_view token) { login_.loginIn(tx, token); }

port::Login Service::signedIn() { return login_.signedIn(); }

void Service::marksFrame(std::string_view server, std::string_view token, std::string_view source,
                         const api::FeedFrame& frame) {
  voice_.marksFrame(server, token, source, frame);
}

std::optional<std::string> Service::voiceAt() { return voice_.voiceAt(); }

void Service::sessionsRemoved(const std::vector<std::string>& sessions, bool reset) {
  viewer_.sessionsRemoved(sessions, reset);
}

}  // namespace quav::records::service
