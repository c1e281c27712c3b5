#include "app/daemon/owner_stores.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "app/internal/store/store.h"
#include "base/error.h"
#include "base/quote.h"
#include "server/api/model/account.h"

namespace quav::daemon {
namespace {

// An owner id from a caller becomes a folder name: refused before anything is read or written,
// in the owners package's own words.
void CheckOwner(std::string_view owner) {
  if (!owners::Valid(owner)) {
    throw base::Error(fmt::format("owners: {} is not an owner", base::Quote(owner)));
  }
}

// A who.json holds any integer; the account status carries 32 bits.
int32_t UnsentOf(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

OwnerStores::OwnerStores(owners::Layout layout, std::string current, std::string moved_from)
    : lay_(std::move(layout)), moved_from_(std::move(moved_from)), cur_(std::move(current)) {}

std::string OwnerStores::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  return cur_;
}

std::vector<OwnerOnDevice> OwnerStores::Kept() {
  const std::string cur = Current();
  std::vector<OwnerOnDevice> others;
  for (const owners::Who& who : lay_.All()) {
    if (who.Owner == cur) continue;
    others.push_back(
        OwnerOnDevice{who.Owner, who.Server, who.Username, UnsentOf(who.UnsentMessages)});
  }
  return others;
}

std::vector<api::OwnerOnDevice> OwnerStores::Others() {
  std::vector<api::OwnerOnDevice> out;
  for (const OwnerOnDevice& o : Kept()) {
    api::OwnerOnDevice& rec = out.emplace_back();
    rec.Owner = o.Owner;
    if (!o.Server.empty()) rec.Server = o.Server;
    if (!o.Username.empty()) rec.Username = o.Username;
    rec.UnsentMessages = o.UnsentMessages;
  }
  return out;
}

bool OwnerStores::Remove(const std::string& owner) {
  CheckOwner(owner);
  if (!lay_.Exists(owner)) return false;
  lay_.Remove(owner);
  return true;
}

std::pair<std::string, bool> OwnerStores::Device(const std::string& owner) {
  CheckOwner(owner);
  if (std::optional<owners::Who> who = lay_.Who(owner)) return {who->DeviceID, true};
  return {store::NewDeviceID(), false};
}

void OwnerStores::Claim(const owners::Who& who) {
  CheckOwner(who.Owner);
  // Held across the files so that no other Claim reads the owner this one is replacing.
  std::lock_guard<std::mutex> lock(mu_);
  lay_.Claim(cur_, who);
  cur_ = who.Owner;
}

void OwnerStores::Switch(const std::string& owner, const owners::Who& who,
                         const std::optional<owners::Pending>& pending, int64_t unsent) {
  CheckOwner(owner);
  // The record is written as the target's: one of another owner would land in that owner's
  // folder while owner.json named a target without one.
  if (who.Owner != owner) {
    throw base::Error(
        fmt::format("daemon: switch to {} given the record of {}", owner, base::Quote(who.Owner)));
  }

  // The count of the owner being left is kept for the owner list; an unreadable record of it
  // must not keep the host on an owner the user is leaving.
  const std::string cur = Current();
  std::optional<owners::Who> left;
  try {
    left = lay_.Who(cur);
  } catch (const std::exception&) {
    left.reset();
  }
  if (left) {
    left->UnsentMessages = unsent;
    lay_.SetWho(*left);
  }

  owners::Who next = who;
  if (std::optional<owners::Who> kept = lay_.Who(owner)) {
    // A device keeps one id per owner: the store of that owner already records this one.
    if (kept->DeviceID != who.DeviceID) {
      throw base::Error(fmt::format("daemon: owner {} has device {}, not {}", owner, kept->DeviceID,
                                    who.DeviceID));
    }
    next = std::move(*kept);
    next.Server = who.Server;
    next.AccountID = who.AccountID;
    next.Username = who.Username;
  }
  lay_.SetWho(next);
  if (pending) lay_.SetPending(owner, *pending);
  lay_.SetCurrent(owner);

  std::function<void()> restart;
  {
    std::lock_guard<std::mutex> lock(mu_);
    restart = restart_;
  }
  if (restart) restart();
}

void OwnerStores::SetRestart(std::function<void()> restart) {
  std::lock_guard<std::mutex> lock(mu_);
  restart_ = std::move(restart);
}

std::pair<std::unique_ptr<OwnerStores>, owners::Who> OpenOwner(const std::string& data_dir,
                                                               owners::Layout layout) {
  layout.Root = data_dir;
  std::string cur = layout.Current();
  std::vector<owners::Moved> moves = layout.Tidy(cur);
  owners::Who who = layout.Open(cur, store::NewDeviceID);
  std::string moved_from = moves.empty() ? std::string() : moves.front().From;
  auto stores =
      std::make_unique<OwnerStores>(std::move(layout), std::move(cur), std::move(moved_from));
  return {std::move(stores), std::move(who)};
}

void TakePending(OwnerStores& owners, const std::function<void(const owners::Pending&)>& adopt) {
  const std::string cur = owners.Current();
  std::optional<owners::Pending> pending = owners.layout().Pending(cur);
  if (!pending) return;
  // Without an account link nothing can take the sign-in up, and clearing the record would throw
  // away a sign-in the user completed: it stays for a start that has one.
  if (!adopt) return;
  // A failed adopt leaves the record, so that the next start tries again.
  adopt(*pending);
  owners.layout().ClearPending(cur);
}

}  // namespace quav::daemon
