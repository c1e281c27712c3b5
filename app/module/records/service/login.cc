// Login following: whose the copy is, the check inside every transaction that applies server
// data, the reaction to a login change, and the device link's feed.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/people.h"
#include "app/module/records/service/login_part.h"
#include "app/port/records.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::records::service {

using store::Tx;

bool LoginFollow::OwnerMark::is(const port::Login& login) {
  std::lock_guard lock(mu_);
  return server_ == login.Server && account_ == login.AccountID;
}

void LoginFollow::OwnerMark::set(std::string server, std::string account) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  account_ = std::move(account);
}

port::Login LoginFollow::signedIn() {
  port::Login login = opt_.Login->CurrentLogin();
  if (!owner_.is(login)) {
    try {
      st_.Commit([&](Tx& tx) { Copy::takeCopies(tx, login); });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    owner_.set(login.Server, login.AccountID);
    counts_.moved();
  }
  return login;
}

void LoginFollow::loginIn(Tx& tx, std::string_view token) {
  std::optional<port::Login> login;
  try {
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
    // Signed out: whatever this was for is no longer this host's.
  }
  if (!login || login->Token != token) throw base::Error(ErrLoginChanged);
  Copy::takeCopies(tx, *login);
}

void LoginFollow::followLogin(const base::Context& ctx) {
  std::shared_ptr<const base::Signal> changed = opt_.Login->LoginChanged();
  for (;;) {
    base::AwaitFirst(ctx, {changed});
    if (ctx.Cancelled()) return;
    // Taken before the change is handled, so that one coming meanwhile is not missed.
    changed = opt_.Login->LoginChanged();
    held_.unread().drop();
    held_.orgs().drop();
    try {
      st_.Commit([&](Tx& tx) { dal::MarkPeopleStale(tx, ""); });
    } catch (const std::exception&) {
      // The people are marked stale again at the next change; the marks below still move.
    }
    marks_.move(Whole("people"));
    sync_.nudgeSync();
    ops_.moved();
  }
}

// The device link's reports on the "devices" feed and on member presence.
class LoginFollow::Feed : public port::LinkFeed {
 public:
  explicit Feed(LoginFollow& login) : login_(login) {}

  void LinkConnected(bool connected) override {
    login_.link_up_.store(connected);
    if (connected) login_.held_.presence().drop();
    login_.held_.orgs().dropWhere(isPresence);
    login_.ownDevicesMoved(true);
    login_.marks_.move(Whole("presence"));
  }
  std::string LinkCursor(std::string_view server) override {
    return std::to_string(login_.copy_.cursor(server, "devices"));
  }
  void LinkFrame(std::string_view server, std::string_view token,
                 const api::FeedFrame& frame) override {
    login_.copy_.applyFrame(server, token, "devices", frame);
    // The secretary's marks: a reset may have moved every device and presence, a device record
    // the device list alone; other records (presence, control, deliveries) neither.
    if (frame.GetReset()) {
      login_.ownDevicesMoved(true);
    } else if (frame.Records) {
      for (const auto& rec : *frame.Records) {
        if (rec && rec->Kind == "device") {
          login_.ownDevicesMoved(false);
          break;
        }
      }
    }
  }
  void LinkLive(std::string_view server, std::string_view token, bool live, bool ended,
                std::string_view reason) override {
    login_.sync_.linkLive(server, token, live, ended, reason);
  }
  // A member's pushed presence is put into the held presence of each organisation; one that
  // names nobody may have moved any of them.
  void LinkPresence(std::string_view server, std::string_view token,
                    const api::MemberPresence* p) override {
    login_.ownPresenceMoved(p);
    if (p && !p->AccountID.empty()) {
      login_.held_.orgs().patch(ownerKey(server, token), isPresence, presenceSaid(*p));
    } else {
      login_.held_.orgs().dropWhere(isPresence);
    }
  }
  void LinkPresenceMoved() override {
    login_.held_.presence().drop();
    login_.marks_.move(Whole("presence"));
  }

 private:
  LoginFollow& login_;
};

LoginFollow::LoginFollow(store::Store& st, const Options& opt, Copy& copy, Listings& listings,
                         Syncer& sync, RecordCounts& counts, HeldAnswers& held, Marks& marks,
                         OpsWake& ops)
    : st_(st),
      opt_(opt),
      copy_(copy),
      listings_(listings),
      sync_(sync),
      counts_(counts),
      held_(held),
      marks_(marks),
      ops_(ops),
      link_feed_(std::make_unique<Feed>(*this)) {}

LoginFollow::~LoginFollow() = default;

}  // namespace quav::records::service
