// Login following: whose the copy is, the check inside every transaction that applies server
// data, the reaction to a login change, the device link's feed, and the receipted local writes.
#include <thread>

#include "app/internal/contract/contract.h"
#include "app/module/records/service/service.h"
#include "app/module/records/service/sync.h"
#include "app/port/modules.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::records::service {

using store::Tx;

bool Service::OwnerMark::is(const port::Login& login) {
  std::lock_guard lock(mu_);
  return server_ == login.Server && account_ == login.AccountID;
}

void Service::OwnerMark::set(std::string server, std::string account) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  account_ = std::move(account);
}

port::Login Service::signedIn() {
  port::Login login = opt_.Login->CurrentLogin();
  if (!owner_.is(login)) {
    try {
      st_.Commit([&](Tx& tx) { takeCopies(tx, login); });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    owner_.set(login.Server, login.AccountID);
    syncMoved();
  }
  return login;
}

void Service::loginIn(Tx& tx, std::string_view token) {
  std::optional<port::Login> login;
  try {
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
    // Signed out: whatever this was for is no longer this host's.
  }
  if (!login || login->Token != token) throw base::Error(ErrLoginChanged);
  takeCopies(tx, *login);
}

void Service::Run(const base::Context& ctx) {
  std::jthread sweep([&] { RunCacheSweep(ctx); });
  std::jthread sync([&] { RunSync(ctx); });
  followLogin(ctx);
}

void Service::followLogin(const base::Context& ctx) {
  std::shared_ptr<const base::Signal> changed = opt_.Login->LoginChanged();
  for (;;) {
    base::AwaitFirst(ctx, {changed});
    if (ctx.Cancelled()) return;
    // Taken before the change is handled, so that one coming meanwhile is not missed.
    changed = opt_.Login->LoginChanged();
    unread_.drop();
    orgs_.drop();
    try {
      st_.Commit([&](Tx& tx) { markPeopleStale(tx, ""); });
    } catch (const std::exception&) {
      // The people are marked stale again at the next change; the marks below still move.
    }
    marks_.move(Whole("people"));
    nudgeSync();
    ops_.moved();
  }
}

bool Service::writeReceipt(std::string_view command_id, std::string payload, std::string& stored,
                           const std::function<std::string(Tx&)>& action) {
  try {
    store::Result r = st_.Write("records", command_id, payload, action);
    stored = std::move(r.Body);
    return r.Replayed;
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
}

bool Service::peekReceipt(std::string_view command_id, std::string payload, std::string& stored) {
  std::optional<store::Result> r;
  try {
    r = st_.Lookup("records", command_id, payload);
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  if (!r) return false;
  stored = std::move(r->Body);
  return true;
}

void Service::throwUnreadable(std::exception_ptr cause) {
  throw base::Error("records: stored result unreadable: " + base::TextOf(cause), cause);
}

// The device link's reports on the "devices" feed and on member presence.
class Service::Feed : public port::LinkFeed {
 public:
  explicit Feed(Service& svc) : svc_(svc) {}

  void LinkConnected(bool connected) override {
    svc_.link_up_.store(connected);
    if (connected) svc_.pres_.drop();
    svc_.orgs_.dropWhere(isPresence);
    svc_.marks_.move(Whole("presence"));
  }
  std::string LinkCursor(std::string_view server) override {
    return std::to_string(svc_.cursor(server, "devices"));
  }
  void LinkFrame(std::string_view server, std::string_view token,
                 const api::FeedFrame& frame) override {
    svc_.applyFrame(server, token, "devices", frame);
  }
  void LinkLive(std::string_view server, std::string_view token, bool live, bool ended,
                std::string_view reason) override {
    svc_.sync_->linkLive(server, token, live, ended, reason);
  }
  // A member's pushed presence is put into the held presence of each organisation; one that
  // names nobody may have moved any of them.
  void LinkPresence(std::string_view server, std::string_view token,
                    const api::MemberPresence* p) override {
    if (p && !p->AccountID.empty()) {
      svc_.orgs_.patch(ownerKey(server, token), isPresence, presenceSaid(*p));
    } else {
      svc_.orgs_.dropWhere(isPresence);
    }
  }
  void LinkPresenceMoved() override {
    svc_.pres_.drop();
    svc_.marks_.move(Whole("presence"));
  }

 private:
  Service& svc_;
};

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
  if (o.SearchMax <= 0) o.SearchMax = 50;
  return o;
}

}  // namespace

Service::Service(store::Store& st, Options opt)
    : st_(st),
      opt_(serving(WithDefaults(std::move(opt)))),
      clock_(opt_.Now ? *opt_.Now : base::RealTime()),
      link_feed_(std::make_unique<Feed>(*this)),
      sync_(std::make_unique<Syncer>(*this, opt_.Sync)) {
  feedkinds::Load();
}

Service::~Service() { unfollow(); }

}  // namespace quav::records::service
