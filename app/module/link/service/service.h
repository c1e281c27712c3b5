// The link service: this host's login to one account server, kept as the one row of link_login
// in the owner's store, and what is built on it: sign-in with a second factor, the device link
// to the server and its state, the hand-over of work done signed out, owner switches, sign-out
// and device revokes.
//
// The login row is never cached: every operation reads it. A login is in force while the row
// exists, is not marked rejected and has not expired. Writes that carry a command id go through
// one receipt path under "link"; token rejections that the account-server client reports while
// such a write runs are held and handled after it, so that the write never waits on itself and
// a rejection of the token a sign-in just replaced matches nothing.
//
// Other modules reach the service through the link's faces (service::Faces, app/port/link.h),
// deliveries by kind (port::Deliveries), and the calls named below.
//
// Locks: conns_.mu (the device-feed workers and the feed), link_.mu (the link's state, control,
// text, handled deliveries and handlers), held_.mu, pending_.mu and the marks' own; when conns_.mu
// and link_.mu are both held, link_.mu was taken first. personal_.hand is held for one whole
// hand-over attempt, outside every other lock. No lock is held across a store transaction, a call
// of the account server, the feed or a delivery handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/owners/owners.h"
#include "app/port/host.h"
#include "app/port/link.h"
#include "app/port/project.h"
#include "app/port/records.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/time.h"

namespace quav::api {
struct AccountStatus;
struct DeviceCheck;
struct FeedFrame;
struct DeliveryFrame;
struct GetAccountStatusResult;
struct ImportPersonalWorkRequest;
struct OwnerOnDevice;
struct ReconnectDeviceRequest;
struct ReconnectDeviceResult;
struct RemoveOwnerDataRequest;
struct RemoveOwnerDataResult;
struct ReportUpdateRequest;
struct RevokeAccountDeviceRequest;
struct RevokeAccountDeviceResult;
struct SendEmailCodeRequest;
struct SendEmailCodeResult;
struct SendPasswordResetCodeResult;
struct SendResetCodeRequest;
struct SendSignInCodeResult;
struct SendSignInFactorCodeRequest;
struct SessionMeta;
struct SignInRequest;
struct SignInResult;
struct SignOutRequest;
struct SignOutResult;
struct StartSecondFactorResult;
struct StartSignInFactorRequest;
struct SwitchCost;
struct UpdateProfileRequest;
struct UpdateProfileResult;
struct CreateLoginSessionResult;
enum class LinkState : int64_t;
}  // namespace quav::api

namespace quav::store {
class Store;
class Tx;
}  // namespace quav::store

namespace quav::workboard {
class Board;
}  // namespace quav::workboard

namespace quav::link::service {

// The store module name of the link's receipts.
inline constexpr char kReceipts[] = "link";

// What the host gives the service. Zero or absent fields take the defaults said.
struct Options {
  port::Server* Server = nullptr;  // the account server; required
  // The personal work kept signed out (the project module); none: counts are 0 and nothing is
  // handed over.
  port::PersonalHandover* Personal = nullptr;
  // The owner stores on this device, and those that can also hand the current store over and
  // switch the host (port::OwnerSwitcher); none: the owner reads as "local".
  port::DeviceOwners* Owners = nullptr;
  workboard::Board* Board = nullptr;      // none: no sessions, cost or uploads
  std::string AccountServer;              // link.server
  bool AllowHTTPServer = false;           // link.allow_http_server
  std::function<std::string()> Hostname;  // the device name's fallback; gethostname(2)
  base::TimeSource* Now = nullptr;        // the system clock
  base::Duration Timeout{};               // each call of the account server; 30 s
  base::Duration HandoverSettle{};        // link.handover_settle; 3 s
  bool Link = false;                      // keep the device link
  bool Upload = false;                    // uploads of session content are on (status)
  std::optional<base::log::Logger> Log;   // the process's default logger
};

// The upload epoch of a text: a decimal integer, else 0.
int64_t EpochOf(std::string_view text);

// The address the text names, checked and normalised: trimmed, http or https with a host and no
// user information, query or fragment, without trailing "/". A plain http host off this machine
// is refused unless allow_http.
std::string ServerURL(std::string_view text, bool allow_http);

// A signal with room for one: a give while one is pending is absorbed by it.
class Wake {
 public:
  void Give();
  // The signal a waiter waits on; once it fired, Take resets it.
  std::shared_ptr<const base::Signal> Pending();
  // Whether a give was pending; it is taken.
  bool Take();

 private:
  std::mutex mu_;  // guards sig_
  std::shared_ptr<base::Signal> sig_ = std::make_shared<base::Signal>();
};

// A change signal: each move fires the current signal and puts a new one in its place. A reader
// takes the signal before it reads the state it watches, so no change is missed between the read
// and the wait.
class Marks {
 public:
  std::shared_ptr<const base::Signal> changed();
  void move();

 private:
  std::mutex mu_;  // guards next_
  std::shared_ptr<base::Signal> next_;
};

class Service : public port::Deliveries {
 public:
  // Builds the service; nothing is read from the store here.
  static std::unique_ptr<Service> New(store::Store* st, Options opt);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- the login and the small queries ----
  // The login in force, with the upload epoch and whether the link is cut off; refused while
  // signed out, expired or rejected.
  port::Login CurrentLogin();
  // The same login, none where CurrentLogin refuses; a store failure is thrown.
  std::optional<port::Login> LoginInForce();
  // Closed at the next login change.
  std::shared_ptr<const base::Signal> LoginChanged();
  // Closed at the next transition of the device link into CONNECTED.
  std::shared_ptr<const base::Signal> LinkConnected();
  // The account id of the login in force, else empty.
  std::string SignedInAccount();
  // The username and pronouns of the login in force, else empty and 0.
  std::pair<std::string, int64_t> SignedInPronouns();
  // The store's device id.
  std::string DeviceID() const;
  // The account server revoked this device: the login is marked rejected.
  void RevokedHere();

  // ---- the device link ----
  // The run loop of the device-feed workers; returns when ctx ends (at once without Link).
  void RunLink(const base::Context& ctx);
  // Sets the receiver of the devices feed (none: frames are dropped); restarts a running devices
  // worker onto it and returns once the worker that used the old one has ended, so that a feed
  // may go once another (or none) was set in its place.
  void FollowLink(port::LinkFeed* feed);
  // port::Deliveries: the handler of one delivery kind; a later one replaces it.
  void Subscribe(const std::string& kind, Handler handler) override;
  // Closed at the next change of the link state.
  std::shared_ptr<const base::Signal> LinkChanged();
  // The newest release serial the devices feed announced; 0 before any.
  int64_t ReleaseSerial() const;
  // Closed when a newer release serial arrives.
  std::shared_ptr<const base::Signal> ReleaseChanged();
  // Sends this device's update report; the login must be in force and registered.
  void ReportUpdate(const base::Context& ctx, const api::ReportUpdateRequest& req);
  // Sends this device's startup check results.
  void ReportDeviceChecks(const base::Context& ctx, const std::vector<api::DeviceCheck>& checks);

  // ---- the routes ----
  api::GetAccountStatusResult GetStatus();
  api::SignInResult SignIn(const base::Context& ctx, const api::SignInRequest& req);
  api::SendEmailCodeResult SendEmailCode(const base::Context& ctx,
                                         const api::SendEmailCodeRequest& req);
  api::SendPasswordResetCodeResult SendResetCode(const base::Context& ctx,
                                                 const api::SendResetCodeRequest& req);
  api::StartSecondFactorResult StartSignInFactor(const base::Context& ctx,
                                                 const api::StartSignInFactorRequest& req);
  api::SendSignInCodeResult SendSignInFactorCode(const base::Context& ctx,
                                                 const api::SendSignInFactorCodeRequest& req);
  api::UpdateProfileResult UpdateProfile(const base::Context& ctx,
                                         const api::UpdateProfileRequest& req);
  api::SignOutResult SignOut(const base::Context& ctx, const api::SignOutRequest& req);
  api::RemoveOwnerDataResult RemoveOwnerData(const api::RemoveOwnerDataRequest& req);
  api::RevokeAccountDeviceResult RevokeDevice(const base::Context& ctx,
                                              const api::RevokeAccountDeviceRequest& req);
  api::ReconnectDeviceResult ReconnectDevice(const base::Context& ctx,
                                             const api::ReconnectDeviceRequest& req);

  // ---- owner switches and the hand-over ----
  // Takes up the sign-in an owner switch left pending for this store: the login row from it.
  void Adopt(const owners::Pending& pending);
  // The hand-over loop; returns when ctx ends.
  void RunHandover(const base::Context& ctx);

  // The login row, in memory.
  struct login {
    std::string Server;
    std::string Username;
    std::string AccountID;
    std::string Token;
    std::string DisplayName;
    std::string Email;
    int64_t Pronouns = 0;
    base::Time ExpiresAt{};
    bool Registered = false;
    std::string Rejected;  // empty while the server accepts the login
  };

 private:
  Service(store::Store* st, Options opt);

  struct rejection {
    std::string token;
    std::string message;
  };
  // Token rejections that come in while a receipt transaction of the service runs.
  class heldRejections {
   public:
    void begin();
    // Keeps the rejection while a write runs (the first message of a token wins); false when
    // none runs.
    bool hold(std::string_view token, std::string_view message);
    std::vector<rejection> end();

   private:
    std::mutex mu_;  // guards writing_ and told_
    bool writing_ = false;
    std::vector<rejection> told_;
  };

  // A sign-in answered with a second-factor challenge, kept in memory only.
  struct pendingSignIn {
    std::string base;       // the normalised server that issued the challenge
    std::string accountID;  // the account of that answer
    base::Time until{};     // the challenge's expiry
  };
  class pendingSignIns {
   public:
    void put(const std::string& id, base::Time now, std::string base, std::string account,
             base::Time until);
    std::optional<pendingSignIn> get(const std::string& id, std::string_view base, base::Time now);
    void drop(const std::string& id);
    size_t size();

   private:
    std::mutex mu_;  // guards map_
    std::map<std::string, pendingSignIn> map_;
  };

  // A worker that follows the devices feed for one login.
  struct worker {
    std::string server;
    std::string token;
    std::unique_ptr<base::CancelScope> scope;
    std::shared_ptr<base::Signal> done;  // notified once the worker wholly ended
  };
  struct connsState {
    std::mutex mu;  // guards workers and feed
    std::map<std::string, std::shared_ptr<worker>> workers;
    port::LinkFeed* feed = nullptr;
    Wake wake;  // asks the run loop to reconcile now
  };
  struct linkerState {
    std::mutex mu;  // guards state, control, lastErr, handled and consumers
    api::LinkState state{};
    std::string control = "none";
    std::string lastErr;
    std::map<std::string, base::Time> handled;
    std::map<std::string, Handler> consumers;
    // Ends a worker's wait early: the server may take the device again. Login changes need no
    // wake: a waiting worker reads the login again at each move of the login mark.
    Wake wake;
    Wake me;  // asks the account task to read the account again
  };
  struct personalHome {
    std::mutex hand;  // held for one whole hand-over attempt
    Wake wake;
    base::Duration settle{};
  };

  // ---- the login row and receipts ----
  static std::optional<login> get(store::Tx& tx);
  static void put(store::Tx& tx, const login& row);
  std::optional<login> read();
  // Runs the change under the command's receipt; the stored answer's JSON and whether it was
  // replayed. Token rejections that come in while its transaction runs are told once it ends.
  std::pair<std::string, bool> writeRaw(std::string_view command_id, const std::string& payload,
                                        const std::function<std::string(store::Tx&)>& change);
  // writeRaw for the request, the change giving the result record to keep (internal.h).
  template <class Res, class Req, class Change>
  Res written(std::string_view command_id, const Req& req, Change&& change);
  login signedIn();
  api::AccountStatus status(const std::optional<login>& row);
  static int64_t uploadEpoch(store::Tx& tx);
  static void forgetUploads(store::Tx& tx);
  void tokenRejected(std::string_view token, std::string_view message);
  void loginEnded();
  base::Time now() const { return clock_->Now(); }
  base::Context callContext(const base::Context& ctx) const;
  std::string hostname() const;
  // Ends a token on its server; its answer and failure are ignored.
  void endToken(const base::Context& ctx, const std::string& server, const std::string& token);

  // ---- sign-in ----
  std::string chooseServer(const std::optional<std::string>& named);
  std::string factorServer(const std::optional<std::string>& named);
  struct ownerDecision;
  ownerDecision decideOwner(const api::SignInRequest& req, const std::string& base,
                            const std::string& account_id);

  // ---- the device link ----
  void wakeConns() { conns_.wake.Give(); }
  void wakeLink() { link_.wake.Give(); }
  bool cutOff();
  void reconcileConns(const base::Context& ctx);
  void stopConns(const std::function<bool(const worker&)>& keep);
  port::LinkFeed& linkFeed();
  void workLink(const base::Context& ctx, const std::shared_ptr<worker>& w);
  void linkFrame(const worker& w, const login& at, const api::FeedFrame& frame);
  void linkRecords(const api::FeedFrame& frame, const login& at);
  void linkDelivery(const api::DeliveryFrame& d, const login& at);
  bool seen(const std::string& key);
  void setLink(api::LinkState state, std::string text);
  // The login in force when it is the worker's (its server and token), else none.
  std::optional<login> ownLogin(const worker& w);
  // A worker's wait after an attempt that acted on `seen`: until the delay (none: no end of its
  // own), the link's wake, a login change that gives the worker another login to act on than
  // `seen` (its own in force or not, registered or not), or the end of ctx.
  void waitLink(const base::Context& ctx, const worker& w, const std::optional<login>& seen,
                std::optional<base::Duration> delay);
  void followAccount(const base::Context& ctx, const worker& w);
  void readAccount(const base::Context& ctx, const worker& w);
  void linkStatus(api::AccountStatus& s);
  void uploadStatus(api::AccountStatus& s);
  api::LinkState linkState();

  // ---- the hand-over ----
  void handOver(const base::Context& ctx);
  void wakeHandover() { personal_.wake.Give(); }
  void oweHandover();
  void owesNoHandover();
  std::string handoverOwed();
  std::string handoverFailed();
  std::pair<int64_t, int64_t> personalCounts();
  int64_t personalSkillCount();
  void sendHandover(const base::Context& ctx, std::string id,
                    const std::vector<api::ImportPersonalWorkRequest>& batches, const login& at);
  std::vector<std::shared_ptr<api::SessionMeta>> unheld(
      const base::Context& ctx, const std::vector<std::shared_ptr<api::SessionMeta>>& metas,
      const login& at);
  std::vector<std::shared_ptr<api::SessionMeta>> metasMissing(
      const base::Context& ctx, const std::vector<std::shared_ptr<api::SessionMeta>>& metas,
      const login& at);

  // ---- owners ----
  port::OwnerSwitcher* switcher();
  std::string currentOwner();
  struct localCounts {
    int64_t projects = 0, subjects = 0, sessions = 0, skills = 0;
  };
  localCounts localWork();
  api::SwitchCost switchCost();
  void mayLeave(std::optional<bool> switch_owner);
  bool claims(const api::SignInRequest& req, bool known);
  api::SignInResult switchTo(std::string_view command_id, const api::SignInRequest& req,
                             const std::string& owner, const std::string& device,
                             const std::string& base, const api::CreateLoginSessionResult& answer);

  friend class ServiceTestPeer;

  store::Store* st_;
  Options opt_;
  base::TimeSource* clock_;
  base::log::Logger log_;
  Marks logins_;
  connsState conns_;
  linkerState link_;
  heldRejections held_;
  Marks connects_;
  Marks states_;
  Marks releases_;
  std::atomic<int64_t> release_{0};
  personalHome personal_;
  pendingSignIns pending_;
  // Last, so that it goes first: the log-outs of replaced tokens use everything above.
  base::Tasks tasks_;
};

// The wording of the numbers of projects, subjects and sessions: "2 projects, 0 subjects and
// 1 session".
std::string localWorkCounts(int64_t projects, int64_t subjects, int64_t sessions);

// The work cut into batches of at most 200 items and 512 KiB of their JSON, in the order
// projects, subjects, session metas, skills; no batch for no items.
std::vector<api::ImportPersonalWorkRequest> handoverBatches(
    const api::ImportPersonalWorkRequest& work);

}  // namespace quav::link::service
