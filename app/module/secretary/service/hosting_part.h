// Which device of the account hosts its secretary: the readings of the account's secretary
// settings and what they answer (the device named, whether it is this one, the account's values,
// why none runs here yet), the account's devices, the hosting device's report of its
// conversation, carrying this host's settings to the account once, and the claims of the hosting
// by compare-and-set, paused after one that left no device named. The service owns one, which
// reaches the service through its core (core.h) and needs no other part.
//
// Lock order: each cache below has a lock of its own, a leaf held only to copy fields; the
// account's port, the account server and the store are called with none of them held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/internal/backoff/backoff.h"
#include "app/module/secretary/service/core.h"
#include "base/clock.h"
#include "base/duration.h"

namespace quav::api {
struct Device;
struct Secretary;
struct SecretaryHolds;
}  // namespace quav::api

namespace quav::secretary::service {

class Hosting : private Part {
 public:
  explicit Hosting(Core& core) : Part(core) {}
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  // One reading of the account's settings.
  struct Reading {
    std::string Host;
    bool SignedIn = false;
    bool Present = false;  // values/set were read (signed in, no error)
    Values All;            // every listed secretary.* and voice.* value
    std::map<std::string, bool> Set;
    std::string Error;  // the reading failed: its text
  };
  // Reads the settings (now: from the account server, else as the copy holds them) and notes
  // what they name.
  Reading accountSettings(bool now);

  // The device hosting the account's secretary when it is another; empty when it is this one or
  // none is named. A reading older than 15 s is made again.
  std::string elsewhere();
  // Why the secretary does not run here although no other device hosts it; empty when it may.
  std::string unnamed();
  // The state under the choices when it is short of ready (off, unavailable, elsewhere or
  // claiming, with why); none when the secretary may run here.
  std::optional<StateNow> notReady(const Choices& c);
  // Whether another device was named since the last call: once.
  bool takeAway();
  // The account's values that it set itself: from a reading younger than 15 s, else a new one;
  // accountValuesRead only as last read.
  Values accountValues();
  Values accountValuesRead();
  // Why the account's secretary.mode cannot be known; empty when it can.
  std::string modeUnread();
  // The next question reads afresh: the hosting, the devices and the hosting device's report.
  void forgetHost();
  void forgetReached();

  // Whether the device is no longer an active one of the account's, as far as that is known.
  bool hostGone(const std::string& id);
  // A device's name for the person.
  std::string hostLabel(const std::string& id);
  // What the hosting device reported of its secretary, into the record shown.
  void reached(api::Secretary& into);
  // The conversation the hosting device reported; empty when it cannot be read.
  std::string hostedConversation();
  // The device the account names and whether it is this one, while a reading found the person
  // signed in and one named.
  std::optional<std::pair<std::string, bool>> named();

  // Whether this device hosts the account's secretary, and whether that is known.
  std::pair<bool, bool> inboxHostHere();
  // The device named and whether it is this one: from a reading younger than 15 s, else from
  // the account server; throws when it cannot be read.
  std::pair<std::string, bool> inboxHost();

  // Whether this host's settings were carried to the signed-in account; carrySettings carries
  // them once per account, unless another device hosts its secretary.
  bool carried();
  void carrySettings();

  // Each claims unless the pause after an earlier claim runs (asked: a request's claim, at once),
  // and tells whether its claim failed otherwise than by a refused compare.
  bool claimInbox(bool asked = false);
  bool claimUnchosen();
  // Takes the hosting over from a device no longer the account's.
  bool takeOverHost();
  // How long the pause before the next claim still runs; zero when none does.
  base::Duration claimIn();
  // When the next claim may go, once the last one failed; none otherwise.
  std::optional<base::Instant> claimFailedUntil();

  // The holds: reported while this device hosts for the account whose holds it took over;
  // seedDue until the take-over for the account is done, which seeded marks.
  bool holdsReported();
  bool seedDue(const std::string& account);
  void seeded(const std::string& account);

 private:
  // One reading; overtaken when a claim was taken while it ran (it may predate the claim).
  Reading readSettings(bool now, bool& overtaken);
  std::pair<std::string, bool> noteHost(const Reading& r, uint64_t seq, uint64_t claims,
                                        bool& overtaken);
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> devices();
  std::pair<std::string, bool> inboxHostNow();
  bool claim(const std::string& expected);

  struct HostCache {
    std::mutex mu;  // a leaf lock: guards every field below
    std::string host;
    bool here = false;
    std::optional<Values> values;  // none: the last reading was signed out
    std::optional<base::Instant> at;
    std::string carried;
    bool away = false;
    bool tried = false;
    std::string unread;  // the last reading failed while signed in: its text
    std::string seeded;  // the account whose holds this device took over since it became host
    // The pause after a claim that left no device named, until a reading names one or finds the
    // person signed out: when the next claim may go, and the last claim's failure (empty when the
    // server took or refused it).
    backoff::Backoff claims{10 * base::kSecond, 10 * base::kMinute};
    std::optional<base::Instant> claimAt;
    std::string claimFailed;
    // Readings run on several tasks at once: each is numbered as it begins, and one that began
    // before the reading last noted is not noted over it; one that ran while a claim was taken
    // is made again.
    uint64_t begun = 0;
    uint64_t noted = 0;
    uint64_t claimsTaken = 0;
  };
  struct Reached {
    std::mutex mu;  // a leaf lock: guards every field below
    bool ok = false;
    std::string account;
    std::optional<std::string> session, state;
    bool online = false;
    std::shared_ptr<api::SecretaryHolds> holds;
  };
  struct DeviceCache {
    std::mutex mu;  // a leaf lock: guards all and at
    std::map<std::string, std::shared_ptr<api::Device>> all;
    std::optional<base::Instant> at;
  };
  HostCache hosting_;
  Reached reached_;
  DeviceCache devs_;
};

}  // namespace quav::secretary::service
