// The core of the link service: its making, the login row, the receipt path, the signed-in check,
// the account status, the upload epoch and the handling of rejected tokens.
#include "app/module/link/service/service.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/internal.h"
#include "base/error.h"
#include "base/number.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::link::service {

namespace {

// Keeps the host's single login in the row with id 1 and derives from it the status, the port's
// login and the signed-in checks. A login counts only while it exists, has not been rejected and
// has not expired. Changes made under a command id go through writeRaw, which holds back token
// rejections that arrive during the change and applies them once the transaction is over. After a
// committed change the connections and the readers waiting on logins_ are woken, and they read the
// row again. The upload epoch lives beside the row and is read with it in one transaction.
constexpr base::Duration kDefaultTimeout = 30 * base::kSecond;
constexpr base::Duration kDefaultSettle = 3 * base::kSecond;

// The order is a contract: get reads these columns by position, server at 0 to pronouns at 9, and
// put binds its ten values in the same order. A new column must be added in all three places.
constexpr char kLoginColumns[] =
    "server, username, account_id, token, expires_at, registered, display_name, rejected, email, "
    "pronouns";

// The machine's name, for the device name.
std::string SystemHostname() {
  // Zeroed and one byte longer than the length passed on, so the text ends in a NUL even if the
  // name fills the buffer.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw base::ErrnoError("gethostname", errno);
  return buf;
}

}  // namespace

std::string Trimmed(std::string_view text) { return std::string(base::TrimUnicodeSpace(text)); }

// Absent and blank text both become "", so callers need one test for either.
std::string Trimmed(const std::optional<std::string>& text) {
  return text ? Trimmed(std::string_view(*text)) : std::string();
}

// Text that is no decimal number counts as 0: "7" gives 7 and "x" gives 0.
int64_t EpochOf(std::string_view text) { return base::ParseDecimal<int64_t>(text).value_or(0); }

// Several calls before the next Take merge into one wake-up, since the signal simply stays
// notified.
void Wake::Give() {
  std::lock_guard lock(mu_);
  sig_->Notify();
}

// The waiter shares ownership, so its signal stays valid after Take has put a new one in place.
std::shared_ptr<const base::Signal> Wake::Pending() {
  std::lock_guard lock(mu_);
  return sig_;
}

// Test and replacement share one lock, so a concurrent Give is either consumed here or lands on
// the new signal and is seen next time.
bool Wake::Take() {
  std::lock_guard lock(mu_);
  if (!sig_->Notified()) return false;
  sig_ = std::make_shared<base::Signal>();
  return true;
}

// Fetch the signal before reading the state it stands for. A move between the read and the wait
// has then already notified it, and the change is not missed.
std::shared_ptr<const base::Signal> Marks::changed() {
  std::lock_guard lock(mu_);
  if (!next_) next_ = std::make_shared<base::Signal>();
  return next_;
}

// Wakes all holders of the current signal at once and gives later callers a fresh one. Unlike with
// Wake, no reader consumes the notice for the others.
void Marks::move() {
  std::lock_guard lock(mu_);
  if (next_) next_->Notify();
  next_ = std::make_shared<base::Signal>();
}

void Service::heldRejections::begin() {
  std::lock_guard lock(mu_);
  writing_ = true;
}

// True means the rejection is taken care of, also when its token is already listed; the first
// message for a token is the one kept. False means no write is running and the caller must store
// it.
bool Service::heldRejections::hold(std::string_view token, std::string_view message) {
  std::lock_guard lock(mu_);
  if (!writing_) return false;
  for (const rejection& r : told_) {
    if (r.token == token) return true;
  }
  told_.push_back(rejection{std::string(token), std::string(message)});
  return true;
}

// Takes the list and clears the flag under one lock, so a rejection is either in the returned list
// or finds no write running and is stored directly.
std::vector<Service::rejection> Service::heldRejections::end() {
  std::lock_guard lock(mu_);
  std::vector<rejection> out = std::move(told_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next write.
  told_.clear();
  writing_ = false;
  return out;
}

std::unique_ptr<Service> Service::New(store::Store* st, Options opt) {
  return std::unique_ptr<Service>(new Service(st, std::move(opt)));
}

// clock_ and log_ are initialised from opt_, not from the moved-from parameter, so opt_ must stay
// declared before them in the class.
Service::Service(store::Store* st, Options opt)
    : st_(st),
      opt_(std::move(opt)),
      clock_(opt_.Now != nullptr ? opt_.Now : &base::RealTime()),
      log_(opt_.Log ? *opt_.Log : base::log::Default()) {
  if (opt_.Server == nullptr) throw base::Error("link: an account server is required");
  // Zero and negative durations both mean unset and get the default.
  if (opt_.Timeout <= base::Duration{0}) opt_.Timeout = kDefaultTimeout;
  if (opt_.HandoverSettle <= base::Duration{0}) opt_.HandoverSettle = kDefaultSettle;
  personal_.settle = opt_.HandoverSettle;
  link_.state = api::LinkState::OFF;
  // Reporting rejections is optional for a server. The callback captures this, which is why the
  // destructor takes it back.
  if (auto* rejections = dynamic_cast<port::TokenRejections*>(opt_.Server)) {
    rejections->OnRejected([this](std::string_view token, std::string_view message) {
      tokenRejected(token, message);
    });
  }
}

Service::~Service() {
  if (auto* rejections = dynamic_cast<port::TokenRejections*>(opt_.Server)) {
    rejections->OnRejected(nullptr);
  }
}

// Each call gets its own deadline, measured on the service's clock, so an injected clock governs
// timeouts too.
base::Context Service::callContext(const base::Context& ctx) const {
  return ctx.On(*clock_).WithTimeout(opt_.Timeout);
}

// A name that cannot be read is answered with "" and does not fail the caller.
std::string Service::hostname() const {
  try {
    std::string name = opt_.Hostname ? opt_.Hostname() : SystemHostname();
    return Trimmed(std::string_view(name));
  } catch (const std::exception&) {
    return "";
  }
}

// Failures stay in here, so SignOut goes on to delete its row even when the server gives no
// answer.
void Service::endToken(const base::Context& ctx, const std::string& server,
                       const std::string& token) {
  try {
    opt_.Server->Logout(callContext(ctx), server, token, api::EndLoginSessionRequest{});
  } catch (const std::exception&) {
    // The token ends with its expiry when the server cannot be told now.
  }
}

// Runs in the caller's transaction, so a following put changes the row that was read. No row gives
// nullopt.
std::optional<Service::login> Service::get(store::Tx& tx) {
  std::optional<login> row;
  tx.Query(fmt::format("SELECT {} FROM link_login WHERE id = 1", kLoginColumns), {},
           [&](const store::Row& r) {
             login l;
             l.Server = r.Text(0);
             l.Username = r.Text(1);
             l.AccountID = r.Text(2);
             l.Token = r.Text(3);
             l.ExpiresAt = base::FromUnixMilli(r.Int64(4));
             l.Registered = r.Int64(5) != 0;
             l.DisplayName = r.Text(6);
             l.Rejected = r.Text(7);
             l.Email = r.Text(8);
             l.Pronouns = r.Int64(9);
             row = std::move(l);
           });
  return row;
}

// Writes all columns, so changing one field means calling get first in the same transaction. The
// fixed id makes a second login replace the first.
void Service::put(store::Tx& tx, const login& l) {
  tx.Exec(fmt::format("INSERT INTO link_login (id, {}) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (id) DO UPDATE SET server = excluded.server, username = "
                      "excluded.username, account_id = excluded.account_id, token = "
                      "excluded.token, expires_at = excluded.expires_at, registered = "
                      "excluded.registered, display_name = excluded.display_name, rejected = "
                      "excluded.rejected, email = excluded.email, pronouns = excluded.pronouns",
                      kLoginColumns),
          l.Server, l.Username, l.AccountID, l.Token, base::UnixMilli(l.ExpiresAt), l.Registered,
          l.DisplayName, l.Rejected, l.Email, l.Pronouns);
}

std::optional<Service::login> Service::read() {
  std::optional<login> row;
  st_->Read([&](store::Tx& tx) { row = get(tx); });
  return row;
}

// Returns the receipt's body and whether it was replayed. Rejections told while change runs are
// collected and applied afterwards, whether the write succeeded or failed.
std::pair<std::string, bool> Service::writeRaw(
    std::string_view command_id, const std::string& payload,
    const std::function<std::string(store::Tx&)>& change) {
  store::Result res;
  std::exception_ptr failure;
  std::vector<rejection> told;
  try {
    res = LinkReceipts(st_).Write(command_id, payload, [&](store::Tx& tx) {
      held_.begin();
      // end must run on both ways out. If writing_ stayed set, later rejections would be held and
      // not reach the row.
      try {
        std::string kept = change(tx);
        told = held_.end();
        return kept;
      } catch (...) {
        told = held_.end();
        throw;
      }
    });
  } catch (...) {
    // Kept instead of passed on at once, so the held rejections are stored before the caller sees
    // the failure. They survive a change that was rolled back.
    failure = std::current_exception();
  }
  // Compared with the row the write left: a rejection of a token it replaced matches nothing.
  for (const rejection& r : told) tokenRejected(r.token, r.message);
  if (failure) std::rethrow_exception(failure);
  return {std::move(res.Body), res.Replayed};
}

namespace {

// The refusals of a login not in force.
void RefuseUnlessInForce(const std::optional<Service::login>& row, base::Time now) {
  // Tested before the expiry, so a login both rejected and expired reports the server's reason.
  if (row && !row->Rejected.empty()) throw fail::LinkServerNoLongerAcceptsHost(row->Rejected);
  // The moment of expiry itself is already too late: a row expiring at 1000 is refused at 1000 and
  // passes at 999.
  if (!row || row->ExpiresAt <= now) throw fail::LinkHostSignedOutRunQuav();
}

// Whether RefuseUnlessInForce lets the row pass.
bool InForce(const std::optional<Service::login>& row, base::Time now) {
  // status, SignedInAccount and SignedInPronouns spell out the same conditions, so a new one has
  // to be added there as well.
  return row && row->Rejected.empty() && row->ExpiresAt > now;
}

// The port's login of a row in force, read with its upload epoch.
port::Login LoginOf(const Service::login& row, int64_t epoch, bool cut_off) {
  port::Login out;
  out.Server = row.Server;
  out.Token = row.Token;
  out.AccountID = row.AccountID;
  out.Username = row.Username;
  out.Registered = row.Registered;
  out.CutOff = cut_off;
  out.Epoch = std::to_string(epoch);
  return out;
}

}  // namespace

Service::login Service::signedIn() {
  std::optional<login> row = read();
  // Throws for a missing row, which is what makes the dereference below valid.
  RefuseUnlessInForce(row, now());
  return *row;
}

// Takes the row as an argument so that a write can pass the one from its own transaction. A
// rejected login shows server, username and reason; a missing or expired one at most the server;
// one in force shows the account.
api::AccountStatus Service::status(const std::optional<login>& row) {
  api::AccountStatus s;
  s.DeviceID = st_->DeviceID();
  s.Owner = kLocal;
  s.OtherOwners = std::vector<std::shared_ptr<api::OwnerOnDevice>>{};
  if (opt_.Owners != nullptr) {
    s.Owner = opt_.Owners->Current();
    try {
      for (const api::OwnerOnDevice& o : opt_.Owners->Others()) {
        s.OtherOwners->push_back(std::make_shared<api::OwnerOnDevice>(o));
      }
    } catch (const std::exception&) {
      // A failure midway could leave part of the list, so the status goes out with none of it.
      s.OtherOwners->clear();
    }
  }
  if (row && !row->Rejected.empty()) {
    s.SignedIn = false;
    s.Server = row->Server;
    s.Username = row->Username;
    s.SignInError = row->Rejected;
    return s;
  }
  if (!row || row->ExpiresAt <= now()) {
    s.SignedIn = false;
    if (!opt_.AccountServer.empty()) s.Server = opt_.AccountServer;
    // Overrides the configured server: after an expiry the status names the one last signed in to.
    if (row) s.Server = row->Server;
    return s;
  }
  s.SignedIn = true;
  s.Server = row->Server;
  s.Username = row->Username;
  s.AccountID = row->AccountID;
  s.ExpiresAt = hostcontract::Timestamp(row->ExpiresAt);
  s.Registered = row->Registered;
  if (!row->DisplayName.empty()) s.DisplayName = row->DisplayName;
  if (!row->Email.empty()) s.Email = row->Email;
  // A stored 0 leaves the member absent.
  if (row->Pronouns != 0) s.Pronouns = static_cast<api::Pronouns>(row->Pronouns);
  return s;
}

// No stored fact counts as 0, so the first forgetUploads writes 1, and a stored "7" becomes "8".
int64_t Service::uploadEpoch(store::Tx& tx) {
  int64_t epoch = 0;
  tx.Query("SELECT value FROM link_fact WHERE key = 'upload_epoch'", {},
           [&](const store::Row& r) { epoch = EpochOf(r.Text(0)); });
  return epoch;
}

// Works in the caller's transaction, so in SignOut the deleted login and the raised epoch are
// committed together or not at all.
void Service::forgetUploads(store::Tx& tx) {
  const int64_t next = uploadEpoch(tx) + 1;
  tx.Exec(
      "INSERT INTO link_fact (key, value) VALUES ('upload_epoch', ?) ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value",
      std::to_string(next));
}

port::Login Service::CurrentLogin() {
  // The row and the epoch in one read: every upload and report asks for the login.
  std::optional<login> row;
  int64_t epoch = 0;
  st_->Read([&](store::Tx& tx) {
    row = get(tx);
    // Without a row the epoch stays 0, but that value is not handed out, as the check below
    // throws.
    if (row) epoch = uploadEpoch(tx);
  });
  RefuseUnlessInForce(row, now());
  return LoginOf(*row, epoch, cutOff());
}

std::optional<port::Login> Service::LoginInForce() {
  // As CurrentLogin, the passes that only ask whether anyone is signed in answered without a
  // thrown refusal.
  std::optional<login> row;
  int64_t epoch = 0;
  st_->Read([&](store::Tx& tx) {
    row = get(tx);
    if (row) epoch = uploadEpoch(tx);
  });
  if (!InForce(row, now())) return std::nullopt;
  return LoginOf(*row, epoch, cutOff());
}

std::shared_ptr<const base::Signal> Service::LoginChanged() { return logins_.changed(); }

// Signed out, expired, rejected and unreadable all give "", and the caller cannot tell them apart.
std::string Service::SignedInAccount() {
  try {
    std::optional<login> row = read();
    if (row && row->Rejected.empty() && row->ExpiresAt > now()) return row->AccountID;
  } catch (const std::exception&) {
  }
  return "";
}

// Answers {"", 0} in the cases where SignedInAccount answers "".
std::pair<std::string, int64_t> Service::SignedInPronouns() {
  try {
    std::optional<login> row = read();
    if (row && row->Rejected.empty() && row->ExpiresAt > now()) {
      return {row->Username, row->Pronouns};
    }
  } catch (const std::exception&) {
  }
  return {"", 0};
}

std::string Service::DeviceID() const { return st_->DeviceID(); }

void Service::RevokedHere() {
  bool changed = false;
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<login> row = get(tx);
      // A row already rejected keeps its first reason, and changed stays false, so nobody is woken
      // a second time.
      if (!row || !row->Rejected.empty()) return;
      row->Registered = false;
      row->Rejected = "this device was revoked";
      put(tx, *row);
      changed = true;
    });
  } catch (const std::exception&) {
    return;
  }
  if (changed) loginEnded();
}

void Service::tokenRejected(std::string_view token, std::string_view message) {
  // Must come first: during a write the commit below would start from within another transaction.
  // writeRaw calls again once that one is over.
  if (held_.hold(token, message)) return;
  bool changed = false;
  try {
    st_->Commit([&](store::Tx& tx) {
      std::optional<login> row = get(tx);
      // A late rejection of a replaced token must not end the new login, so the token has to match
      // the row's.
      if (!row || row->Token != token || !row->Rejected.empty()) return;
      row->Rejected = std::string(message);
      put(tx, *row);
      changed = true;
    });
  } catch (const std::exception&) {
    // A later rejection tries again.
    return;
  }
  if (changed) loginEnded();
}

// Call it after the commit, because those it wakes read the row at once.
void Service::loginEnded() {
  wakeConns();
  logins_.move();
}

}  // namespace quav::link::service
