// Login following and the device link feed (login.cc, notlive.cc). The copy belongs to one
// account on one server: signedIn hands it over when another signs in (the copy owner mark keeps
// whose it was last handed to, in memory), and loginIn checks inside every transaction that
// applies server data that its login is still the current one. followLogin reacts to each login
// change: the held inbox counts and organisations go, the people go stale, the syncer is nudged
// and the op watchers woken. The device link reports the "devices" feed and member presence to
// linkFeed, which applies the frames to the copy, tells the syncer the feed's state, and patches or
// drops the held presence. presence and notLive answer whose secretary is offline. The link's
// reports and devices frames also raise the secretary's marks (presence.cc), by which the held
// account secretary is named.
//
// Locks: the owner mark's mutex and the secretary marks' (sec_mu_), leaves; the link's connection
// is an atomic. None is held across a store transaction or a call into another part.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/counts.h"
#include "app/module/records/service/held_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/opswake.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/sync_part.h"
#include "base/context.h"

namespace quav::api {
struct AccountListOrgsResult;
struct GetAccountSecretaryResult;
struct ListPresenceRequest;
struct ListPresenceResult;
struct MemberPresence;
}  // namespace quav::api

namespace quav::port {
class LinkFeed;
struct Login;
}  // namespace quav::port

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::records::service {

class LoginFollow {
 public:
  LoginFollow(store::Store& st, const Options& opt, Copy& copy, Listings& listings, Syncer& sync,
              RecordCounts& counts, HeldAnswers& held, Marks& marks, OpsWake& ops);
  ~LoginFollow();
  LoginFollow(const LoginFollow&) = delete;
  LoginFollow& operator=(const LoginFollow&) = delete;

  // The current login, the copy handed to its account first; CurrentLogin's failure while
  // signed out.
  port::Login signedIn();
  // Inside a transaction that applies server data: ErrLoginChanged unless the current login
  // still has that token; the copy is then its account's.
  void loginIn(store::Tx& tx, std::string_view token);
  // Follows the login's changes until the context ends.
  void followLogin(const base::Context& ctx);
  // The feed the device link reports to.
  port::LinkFeed& linkFeed() { return *link_feed_; }
  bool linkUp() const { return link_up_.load(); }

  // The presence of the account's members by account id, as held for the current login.
  std::map<std::string, api::MemberPresence> presence();
  // Those of the ids, in their order, whose secretary is offline or off.
  std::vector<std::string> notLive(const std::vector<std::string>& ids);

  // ---- The secretary's marks, the organisations and their members' presence (presence.cc) ----
  // Two counters that only rise while the host runs: the signed-in account's presence changes and
  // its device list's. They carry no login: callers compare two readings.
  struct SecretaryMarks {
    uint64_t presence = 0;
    uint64_t devices = 0;
  };
  // Raises presence for a report of the signed-in account's own presence, or one that names
  // nobody (none).
  void ownPresenceMoved(const api::MemberPresence* p);
  // Raises devices, and presence too when asked.
  void ownDevicesMoved(bool presence);
  // Both counters, read together.
  SecretaryMarks secretaryMarks();
  // The account's secretary as the server says, held while the devices feed is live and none of
  // the secretary's marks nor the settings mark moved; failures mapped, never held.
  api::GetAccountSecretaryResult accountSecretary(const port::Login& login);
  // The account's organisations, held for OrgsRefresh; and one organisation's member presence,
  // held for OrgsRefresh while the link is up, the chat feed live and the copy knows the
  // organisation. Signed out: the login's failure.
  api::AccountListOrgsResult ListOrgs();
  api::ListPresenceResult ListPresence(const api::ListPresenceRequest& req);

 private:
  class Feed;
  // The server and account id the copy was last handed to, in memory.
  class OwnerMark {
   public:
    bool is(const port::Login& login);
    void set(std::string server, std::string account);

   private:
    std::mutex mu_;  // guards server_ and account_
    std::string server_;
    std::string account_;
  };

  store::Store& st_;
  const Options& opt_;
  Copy& copy_;
  Listings& listings_;
  Syncer& sync_;
  RecordCounts& counts_;
  HeldAnswers& held_;
  Marks& marks_;
  OpsWake& ops_;
  OwnerMark owner_;
  std::atomic<bool> link_up_{false};
  std::mutex sec_mu_;  // guards sec_, a leaf
  SecretaryMarks sec_;
  std::unique_ptr<port::LinkFeed> link_feed_;  // a Feed
};

}  // namespace quav::records::service
