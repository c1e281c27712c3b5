// Which device of the account hosts its secretary: the readings of the account's secretary
// settings, the answers drawn from them, the account's devices, the hosting device's report,
// carrying this host's settings to the account once, retiring this host's conversation once
// another device hosts it, and the claims of the hosting by compare-and-set.
#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/state.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/port/module_settings.h"
#include "app/port/server.h"
#include "base/duration.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

// A cached reading or device list younger than this answers without a new read; at exactly 15
// seconds it is already stale.
constexpr base::Duration kFresh = 15 * base::kSecond;
constexpr char kSettingsCarried[] = "settings-carried:";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Rethrows to get the type back, so the exception must not be null. A fail::Error gives its
// Message() rather than what().
std::string TextOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const fail::Error& err) {
    return err.Message();
  } catch (const std::exception& err) {
    return err.what();
  }
  return "unknown failure";
}

}  // namespace

// Makes at most four readings (tries 0 to 3). If the fourth is overtaken too, the caller still
// gets its values, but the shared cache was not changed by it.
Hosting::Reading Hosting::accountSettings(bool now) {
  // Claims are paced seconds apart: a reading overtaken by one is made again a few times at most.
  for (int tries = 0;; ++tries) {
    bool overtaken = false;
    Reading r = readSettings(now, overtaken);
    if (!overtaken || tries == 3) return r;
  }
}

// Makes one reading without holding the lock during the call, then lets noteHost decide whether it
// may replace the cache. A failure comes back in Error, not as an exception.
Hosting::Reading Hosting::readSettings(bool now, bool& overtaken) {
  Reading r;
  if (opt_.Records == nullptr) return r;
  uint64_t seq = 0;
  uint64_t claims = 0;
  {
    std::lock_guard lock(hosting_.mu);
    // Both numbers are taken before the read begins: seq orders overlapping readings by their
    // start, and claims shows later whether a claim was written meanwhile.
    seq = ++hosting_.begun;
    claims = hosting_.claimsTaken;
  }
  port::AccountListing listed;
  std::exception_ptr err;
  try {
    listed = now ? opt_.Records->AccountSettingsNow() : opt_.Records->AccountSettings();
  } catch (...) {
    err = std::current_exception();
  }
  {
    std::lock_guard lock(hosting_.mu);
    hosting_.tried = true;
    // A failure takes its place in the order as well. If reading 5 fails while reading 4 is still
    // under way, noted becomes 5 and the late answer of 4 is dropped. A success leaves noted to
    // noteHost, which would otherwise refuse it as already noted.
    if (seq > hosting_.noted) {
      hosting_.unread.clear();
      if (err) {
        hosting_.unread = TextOf(err);
        hosting_.noted = seq;
      }
    }
  }
  if (err) {
    // The cached host, values and time stay as they were, so callers go on with the last good
    // reading.
    r.Error = TextOf(err);
    return r;
  }
  // Signed out, Present stays false and Host empty; noting that clears the cached values, which is
  // how others tell it from an account that names no host.
  if (!listed.SignedIn) {
    noteHost(r, seq, claims, overtaken);
    return r;
  }
  r.SignedIn = true;
  r.Present = true;
  for (const auto& f : listed.Items) {
    if (f == nullptr) continue;
    // The bare prefix "secretary." is 10 characters long and is left out; a name needs at least
    // one more.
    if ((StartsWith(f->Name, "secretary.") && f->Name.size() > 10) ||
        StartsWith(f->Name, "voice.")) {
      r.All[f->Name] = f->Value;
      // Every name in All gets an entry in Set, false for a default. noteHost and carrySettings
      // depend on this to tell a chosen value from an unset one.
      r.Set[f->Name] = f->Source != "default";
    }
    if (f->Name == kInboxHost) r.Host = f->Value;
  }
  noteHost(r, seq, claims, overtaken);
  return r;
}

// Makes the reading the cache unless a later one was noted or a claim moved meanwhile; in both
// those cases it answers from the cache as it stands.
std::pair<std::string, bool> Hosting::noteHost(const Reading& r, uint64_t seq, uint64_t claims,
                                               bool& overtaken) {
  std::string device;
  if (opt_.Records != nullptr && !r.Host.empty()) {
    try {
      // Asked before the lock is taken. If it throws, device stays empty and a named host counts
      // as another device.
      device = opt_.Records->DeviceID();
    } catch (const std::exception&) {
    }
  }
  const bool here = !r.Host.empty() && r.Host == device;
  bool was_away = false;
  {
    std::lock_guard lock(hosting_.mu);
    if (seq <= hosting_.noted) return {hosting_.host, hosting_.here};
    // The reading may show the account as it was before the claim. It is not noted, and
    // accountSettings reads again under a new number.
    if (claims != hosting_.claimsTaken) {
      overtaken = true;
      return {hosting_.host, hosting_.here};
    }
    hosting_.noted = seq;
    // The mark is only looked at here; takeAway is what clears it, so that the move away is still
    // seen after the hosting has come back.
    if (here) was_away = hosting_.away;
    if (!r.Host.empty() && !here) {
      hosting_.away = true;
      // Forgetting the account seeded makes seedDue true again once this device hosts anew.
      hosting_.seeded.clear();
    }
    hosting_.host = r.Host;
    hosting_.here = here;
    hosting_.at = now_->Steady();
    // A named host or a signed-out account ends the claim pause and its backoff. Signed in with no
    // host keeps both, or each reading would let the next claim through at once.
    if (!r.Host.empty() || !r.Present) {
      hosting_.claims.Reset();
      hosting_.claimAt.reset();
      hosting_.claimFailed.clear();
    }
    if (r.Present) {
      // Defaults are left out. With nothing chosen the map is empty but present, and that presence
      // means signed in.
      Values kept;
      for (const auto& [k, v] : r.All) {
        auto it = r.Set.find(k);
        if (it != r.Set.end() && it->second) kept[k] = v;
      }
      hosting_.values = std::move(kept);
    } else {
      hosting_.values.reset();
    }
  }
  // Signalled after the lock is released, so that whoever wakes can read the new state.
  if (here && was_away) signalWake();
  return {r.Host, here};
}

// The other device's ID, or empty both when this device hosts and when no host is known; unnamed
// tells those two apart.
std::string Hosting::elsewhere() {
  if (opt_.Records == nullptr) return "";
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.at && now_->Steady() - *hosting_.at < kFresh) {
      return hosting_.here ? "" : hosting_.host;
    }
  }
  accountSettings(false);  // a failed reading leaves the stale cache to answer
  std::lock_guard lock(hosting_.mu);
  return hosting_.here ? "" : hosting_.host;
}

// Reads the cache alone, so notReady calls elsewhere first to refresh it. Empty means there is
// nothing to explain: hosted here, signed out, or another device named.
std::string Hosting::unnamed() {
  if (opt_.Records == nullptr) return "";
  std::lock_guard lock(hosting_.mu);
  if (hosting_.here) return "";
  if (!hosting_.unread.empty()) {
    return "the account cannot be read now, and no device is known to host its secretary: it "
           "runs here once a read names this device";
  }
  if (hosting_.values && hosting_.host.empty()) {
    if (!hosting_.claimAt) {
      return "the account names no device to host its secretary yet: this device claims it, and "
             "runs it once named";
    }
    // Rounded up to whole seconds: 2.3 seconds left reads as 3, and 0.4 as 1 rather than 0. Once
    // the time has passed, the text speaks of the next round instead.
    const base::Duration left = *hosting_.claimAt - now_->Steady();
    const std::string when =
        left > base::Duration::zero()
            ? "in " + base::FormatDuration(std::chrono::ceil<std::chrono::seconds>(left))
            : "at its next round";
    if (!hosting_.claimFailed.empty()) {
      return "the account names no device to host its secretary yet, and this device's claim "
             "failed (" +
             hosting_.claimFailed + "): it claims again " + when + ", and runs it once named";
    }
    return "the account names no device to host its secretary yet, though this device claimed "
           "it: it claims again " +
           when + ", and runs it once named";
  }
  return "";
}

// The first reason that applies wins. The local choices come first, since they need no reading of
// the account; nullopt means nothing stands in the way.
std::optional<StateNow> Hosting::notReady(const Choices& c) {
  if (!c.Enabled) return StateNow{api::SecretaryState::OFF, ""};
  if (c.Harness.empty()) return StateNow{api::SecretaryState::UNAVAILABLE, c.Unavailable};
  if (std::string other = elsewhere(); !other.empty()) {
    return StateNow{api::SecretaryState::ELSEWHERE,
                    "the account's secretary runs on " + hostLabel(other)};
  }
  if (std::string why = unnamed(); !why.empty())
    return StateNow{api::SecretaryState::CLAIMING, why};
  return std::nullopt;
}

// Reads and clears the mark under one lock, so one move away is handed to a single caller.
bool Hosting::takeAway() {
  std::lock_guard lock(hosting_.mu);
  return std::exchange(hosting_.away, false);
}

Values Hosting::accountValues() {
  if (opt_.Records == nullptr) return {};
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.at && now_->Steady() - *hosting_.at < kFresh) {
      return hosting_.values.value_or(Values{});
    }
  }
  // Called with the lock released, as the reading takes it itself. If it fails, the values of the
  // last good reading are given.
  accountSettings(false);
  return accountValuesRead();
}

Values Hosting::accountValuesRead() {
  std::lock_guard lock(hosting_.mu);
  return hosting_.values.value_or(Values{});
}

std::string Hosting::modeUnread() {
  if (opt_.Records == nullptr) return "";
  std::lock_guard lock(hosting_.mu);
  // Asked before the failure text, because unread is also empty when no reading has been tried.
  if (!hosting_.tried) {
    return "the account's secretary settings, secretary.mode among them, have not been read on "
           "this host yet: open the secretary, which reads them";
  }
  if (!hosting_.unread.empty()) {
    return "the account's secretary settings, secretary.mode among them, cannot be read from the "
           "server now: open the secretary again once the server answers";
  }
  return "";
}

// Drops the freshness and keeps the contents: the next question reads again, and if that fails the
// old host and devices can still answer. The three locks are held one after another, not nested.
void Hosting::forgetHost() {
  {
    std::lock_guard lock(hosting_.mu);
    hosting_.at.reset();
  }
  {
    std::lock_guard lock(devs_.mu);
    devs_.at.reset();
  }
  std::lock_guard lock(reached_.mu);
  reached_.ok = false;
}

// Asks the records' copy, then the recent cache, then the server. The bool says whether the list
// is current; when false the last fetched one comes along, good for a name but not as proof that a
// device is gone.
std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> Hosting::devices() {
  if (opt_.Records != nullptr) {
    auto copied = opt_.Records->AccountDevices();
    if (copied.second) return copied;
  }
  {
    std::lock_guard lock(devs_.mu);
    if (devs_.at && now_->Steady() - *devs_.at < kFresh) return {devs_.all, true};
  }
  const std::optional<port::Login> l = login();
  if (opt_.Server != nullptr && l && l->Registered) {
    try {
      const base::Context ctx = bounded(10 * base::kSecond);
      const std::shared_ptr<api::ListDevicesResult> got =
          opt_.Server->ListDevices(ctx, l->Server, l->Token, api::ListDevicesRequest{});
      std::map<std::string, std::shared_ptr<api::Device>> all;
      for (const auto& d : got->GetItems()) {
        if (d) all[d->ID] = d;
      }
      std::lock_guard lock(devs_.mu);
      devs_.all = all;
      devs_.at = now_->Steady();
      return {std::move(all), true};
    } catch (const std::exception&) {
    }
  }
  std::lock_guard lock(devs_.mu);
  return {devs_.all, false};
}

// True takes a current list in which the device is missing or not ACTIVE. An unreadable list gives
// false, so an outage does not start a take-over.
bool Hosting::hostGone(const std::string& id) {
  if (id.empty()) return false;
  auto [all, known] = devices();
  if (!known) return false;
  auto it = all.find(id);
  return it == all.end() || it->second == nullptr || it->second->State != api::DeviceState::ACTIVE;
}

// An old list may still supply the name, but "no longer one of your devices" is said only from a
// current one. A blank name falls through to the general wording.
std::string Hosting::hostLabel(const std::string& id) {
  auto [all, known] = devices();
  auto it = all.find(id);
  if (it != all.end() && it->second != nullptr) {
    std::string name(base::TrimUnicodeSpace(it->second->Name));
    if (!name.empty()) return name;
  } else if (known) {
    return "a device that is no longer one of your devices";
  }
  return "another of your devices";
}

// Fills the host fields from the server. Without a registered login, or when the call fails, the
// fields are left as the caller had them.
void Hosting::reached(api::Secretary& into) {
  const std::optional<port::Login> l = login();
  if (opt_.Server == nullptr || !l || !l->Registered) return;
  {
    std::lock_guard lock(reached_.mu);
    if (reached_.ok && reached_.account == l->AccountID) {
      into.HostSession = reached_.session;
      into.HostOnline = reached_.online;
      into.HostHolds = reached_.holds;
      into.HostState = reached_.state;
      return;
    }
  }
  std::shared_ptr<api::GetAccountSecretaryResult> got;
  try {
    const base::Context ctx = bounded(10 * base::kSecond);
    got = opt_.Server->GetAccountSecretary(ctx, l->Server, l->Token,
                                           api::GetAccountSecretaryRequest{});
  } catch (const std::exception&) {
    return;
  }
  if (!got) return;
  into.HostSession = got->Session;
  into.HostOnline = got->Online;
  into.HostHolds = got->Holds;
  into.HostState = got->State;
  // Without the copy's marks to tell when it changed, the answer is not reused.
  std::lock_guard lock(reached_.mu);
  reached_.ok = false;
  reached_.account = l->AccountID;
  reached_.session = got->Session;
  reached_.online = got->Online;
  reached_.holds = got->Holds;
  reached_.state = got->State;
}

// Empty covers both a host without a session and a server that could not be asked.
std::string Hosting::hostedConversation() {
  api::Secretary s;
  reached(s);
  return s.HostSession.value_or("");
}

// Looks at memory alone. Where a needed part is absent there is nothing to carry, so it answers
// true; without a registered login it answers false.
bool Hosting::carried() {
  if (opt_.Settings == nullptr || opt_.Records == nullptr || opt_.Link == nullptr ||
      opt_.Store == nullptr) {
    return true;
  }
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || l->AccountID.empty()) return false;
  std::lock_guard lock(hosting_.mu);
  return hosting_.carried == l->AccountID;
}

// Carries once per account: the fact in the store outlasts a restart, and the mark in memory
// spares later calls the store. Each early return leaves both unset, so a later call tries again.
void Hosting::carrySettings() {
  if (opt_.Settings == nullptr || opt_.Records == nullptr || opt_.Link == nullptr ||
      opt_.Store == nullptr) {
    return;
  }
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || l->AccountID.empty()) return;
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.carried == l->AccountID) return;
  }
  const std::string fact = kSettingsCarried + l->AccountID;
  try {
    bool carried_before = false;
    opt_.Store->Read([&](store::Tx& tx) { carried_before = dal::HasState(tx, fact); });
    if (!carried_before) {
      const auto hostedElsewhere = [&](const Reading& r) {
        // A host known to be gone does not count as hosting elsewhere, so its settings do not
        // block the carrying.
        return !r.Host.empty() && r.Host != opt_.Records->DeviceID() && !hostGone(r.Host);
      };
      Reading r = accountSettings(false);
      if (!r.Error.empty() || !r.SignedIn || hostedElsewhere(r)) return;
      // The first reading can rule the work out; this one, made now, is what the writes are
      // decided on.
      r = accountSettings(true);
      if (!r.Error.empty() || !r.SignedIn || hostedElsewhere(r)) return;
      for (const auto& [name, value] : opt_.Settings->NotDefault()) {
        // Skips a name the account does not list and a value already chosen there: this host's
        // value fills a default and does not replace a choice.
        if (r.All.find(name) == r.All.end() || r.Set[name]) continue;
        try {
          opt_.Records->SetAccountSetting(name, value);
        } catch (const std::exception& e) {
          opt_.Log.Warn("secretary: could not carry a setting to the account",
                        {{"setting", name}, {"error", std::string(e.what())}});
          // Stops before the fact is written, so the next call goes over the settings again.
          return;
        }
      }
      // Written after the last setting, so that a carrying broken off halfway is not taken for
      // done.
      opt_.Store->Commit(
          [&](store::Tx& tx) { dal::PutState(tx, fact, base::FormatRFC3339(now_->Now())); });
      moveMark();
      forgetHost();
    }
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(hosting_.mu);
  // Reached also when the store already held the fact, as after a restart.
  hosting_.carried = l->AccountID;
}

// The second value says whether the answer is known; a failed reading gives false for both.
std::pair<bool, bool> Hosting::inboxHostHere() {
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.at && now_->Steady() - *hosting_.at < kFresh) return {hosting_.here, true};
  }
  const Reading r = accountSettings(false);
  if (!r.Error.empty()) return {false, false};
  std::lock_guard lock(hosting_.mu);
  // Taken from the cache rather than from r, which may have been dropped for a later reading.
  return {hosting_.here, true};
}

std::pair<std::string, bool> Hosting::inboxHostNow() {
  const Reading r = accountSettings(true);
  // Callers that are about to claim must not act on a stale host, so a failure is thrown instead
  // of answered from the cache.
  if (!r.Error.empty()) throw base::Error(r.Error);
  std::lock_guard lock(hosting_.mu);
  return {hosting_.host, hosting_.here};
}

std::pair<std::string, bool> Hosting::inboxHost() {
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.at && now_->Steady() - *hosting_.at < kFresh) {
      return {hosting_.host, hosting_.here};
    }
  }
  return inboxHostNow();
}

// Makes no reading and ignores age. nullopt when signed out, not yet read, or no host is named.
std::optional<std::pair<std::string, bool>> Hosting::named() {
  std::lock_guard lock(hosting_.mu);
  if (!hosting_.values || hosting_.host.empty()) return std::nullopt;
  return std::make_pair(hosting_.host, hosting_.here);
}

void Hosting::forgetReached() {
  std::lock_guard lock(reached_.mu);
  reached_.ok = false;
}

bool Hosting::claimInbox(bool asked) {
  if (opt_.Records == nullptr) return false;
  // A claim that was asked for does not wait out the pause.
  if (!asked && claimIn() > base::Duration::zero()) return false;
  try {
    auto [host, here] = inboxHostNow();
    if (!host.empty()) return false;
    // An empty host also comes from a signed-out account, so the sign-in is checked separately.
    if (!opt_.Records->AccountSettings().SignedIn) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Expects no host: a device named since the reading makes the compare-and-set fail instead of
  // being overwritten.
  return claim("");
}

// Uses a fresh cache to rule a claim out, so the forced reading in claimInbox is made only when
// the account is signed in and seems to name no host.
bool Hosting::claimUnchosen() {
  if (opt_.Records == nullptr) return false;
  std::string host;
  bool signed_in = false;
  bool fresh = false;
  {
    std::lock_guard lock(hosting_.mu);
    if (hosting_.at && now_->Steady() - *hosting_.at < kFresh) {
      fresh = true;
      host = hosting_.host;
      signed_in = hosting_.values.has_value();
    }
  }
  if (!fresh) {
    const Reading r = accountSettings(false);
    if (!r.Error.empty()) return false;
    host = r.Host;
    signed_in = r.SignedIn;
  }
  return signed_in && host.empty() && claimInbox();
}

// Takes the hosting from a device that is gone. The cache is checked first, then host and device
// are checked again on a reading made now, as another device may have taken over meanwhile.
bool Hosting::takeOverHost() {
  if (opt_.Records == nullptr) return false;
  const std::string gone = elsewhere();
  if (gone.empty() || !choices().Enabled || !hostGone(gone)) return false;
  if (claimIn() > base::Duration::zero()) return false;
  std::string host;
  bool here = false;
  try {
    std::tie(host, here) = inboxHostNow();
  } catch (const std::exception&) {
    return false;
  }
  if (host.empty() || here || !hostGone(host)) return false;
  opt_.Log.Info(
      "secretary: the account's hosting device is no longer one of its devices; this device "
      "takes the secretary over",
      {{"was", host}});
  // The gone device's ID is the expected value, so if two devices try, the later write no longer
  // matches.
  return claim(host);
}

bool Hosting::claim(const std::string& expected) {
  {
    // Until a reading names a device, the next claim waits: a server that refuses every claim, or
    // takes it and still names none, is not asked again at every round. The pause starts before
    // the write, so that a reading naming a device meanwhile ends it.
    std::lock_guard lock(hosting_.mu);
    hosting_.claimAt = now_->Steady() + hosting_.claims.Next();
    hosting_.claimFailed.clear();
    // A reading that runs while the claim is written is made again (and again after it).
    ++hosting_.claimsTaken;
  }
  std::string failed;
  try {
    opt_.Records->ClaimAccountSetting(kInboxHost, opt_.Records->DeviceID(), expected);
  } catch (const fail::Error& e) {
    // A refused precondition means the account no longer holds the expected value. It is not kept
    // as a failure; the host is forgotten and read again.
    if (e.Code() != api::Code::FAILED_PRECONDITION) failed = TextOf(std::current_exception());
  } catch (const std::exception&) {
    failed = TextOf(std::current_exception());
  }
  if (failed.empty()) {
    {
      // A reading that ran meanwhile may not name this device yet.
      std::lock_guard lock(hosting_.mu);
      // Say the count was 6: it became 7 before the write, a reading begun during the write
      // carries 7, and now it is 8, so noteHost finds them unequal and has it made again.
      ++hosting_.claimsTaken;
    }
    forgetHost();
  } else {
    std::lock_guard lock(hosting_.mu);
    // A reading that named a device during the write has already reset claimAt; the failure text
    // then belongs to no pause and is dropped.
    if (hosting_.claimAt) hosting_.claimFailed = failed;
  }
  moveMark();
  return !failed.empty();
}

base::Duration Hosting::claimIn() {
  std::lock_guard lock(hosting_.mu);
  if (!hosting_.claimAt) return base::Duration::zero();
  // Not below zero: a pause that ended 3 seconds ago gives 0, as does having no pause.
  return std::max(base::Duration::zero(), *hosting_.claimAt - now_->Steady());
}

std::optional<base::Instant> Hosting::claimFailedUntil() {
  std::lock_guard lock(hosting_.mu);
  if (hosting_.claimFailed.empty()) return std::nullopt;
  // Set whenever claimFailed is: the text is stored only beside a pause, and noteHost clears the
  // two together.
  return hosting_.claimAt;
}

bool Hosting::holdsReported() {
  if (opt_.Link == nullptr || opt_.Store == nullptr) return false;
  const std::optional<port::Login> l = login();
  if (!l || !l->Registered || l->AccountID.empty()) return false;
  std::lock_guard lock(hosting_.mu);
  // A move away not yet handled by takeAway holds this back, even if the device hosts again.
  return hosting_.here && !hosting_.away && hosting_.seeded == l->AccountID;
}

// Due while this device hosts and the last account seeded is another or none; seeded ends it until
// the hosting leaves this device.
bool Hosting::seedDue(const std::string& account) {
  std::lock_guard lock(hosting_.mu);
  return hosting_.seeded != account && hosting_.here;
}

void Hosting::seeded(const std::string& account) {
  std::lock_guard lock(hosting_.mu);
  hosting_.seeded = account;
}

}  // namespace quav::secretary::service
