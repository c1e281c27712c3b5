// The host's view of the owner folders under its data folder: which owner it serves, the other
// owners kept on this device, and the switch to another owner, which writes what the next start
// reads and then asks the serving host to leave.
//
// Switch calls the restart hook outside its lock. Owner ids are checked before they become paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/owners/owners.h"
#include "app/port/host.h"

namespace quav::daemon {

// An owner kept on this device, as the account status lists it.
struct OwnerOnDevice {
  std::string Owner;
  std::string Server;    // empty when none
  std::string Username;  // empty when none
  int32_t UnsentMessages = 0;
};

class OwnerStores final : public port::OwnerSwitcher {
 public:
  OwnerStores(owners::Layout layout, std::string current, std::string moved_from);

  const owners::Layout& layout() const { return lay_; }
  // The current owner.
  std::string Current() override;
  // The folder the current owner's folder was moved from at this start; empty when none.
  const std::string& MovedFrom() const { return moved_from_; }
  // Every other owner kept on this device, by owner id; folders whose who.json does not read or
  // names no valid owner are left out.
  std::vector<OwnerOnDevice> Kept();
  // Those owners as the account status lists them.
  std::vector<api::OwnerOnDevice> Others() override;
  // Removes another owner's folder; false when it has none. The owner owner.json names is
  // refused.
  bool Remove(const std::string& owner) override;
  // The device id the owner has here, and true; a new one (stored nowhere) and false when the
  // owner has no folder.
  std::pair<std::string, bool> Device(const std::string& owner) override;
  // Hands the current folder to the account of `who`, which becomes current at once; the folder
  // takes the new owner's name at the next start.
  void Claim(const owners::Who& who) override;
  // Makes `owner` the owner of the next start and asks the serving host to leave. `who` must be
  // of `owner`; a kept owner keeps its device id (another one is refused) and unsent count and
  // takes the server, account id and user name of `who`. `unsent` is saved for the owner left.
  // Does not change Current: the host serves its owner until it leaves.
  void Switch(const std::string& owner, const owners::Who& who,
              const std::optional<owners::Pending>& pending, int64_t unsent) override;
  // The function that asks the serving host to leave for another owner's store.
  void SetRestart(std::function<void()> restart);

 private:
  owners::Layout lay_;
  std::string moved_from_;
  std::mutex mu_;  // guards cur_ and restart_; Claim holds it across its files
  std::string cur_;
  std::function<void()> restart_;
};

// Chooses the owner folder of a start under the data folder: the current owner, its folder
// tidied and opened (a device id minted when it has none). `layout` gives all but the Root,
// which is `data_dir`. Throws the failure unchanged.
std::pair<std::unique_ptr<OwnerStores>, owners::Who> OpenOwner(const std::string& data_dir,
                                                               owners::Layout layout = {});

// Takes up the sign-in an owner switch left pending for the current owner: handed to `adopt`
// (the account link's), then the pending record cleared. Without `adopt` the record stays for a
// start that has an account link; a failure of `adopt` is thrown and the record stays.
void TakePending(OwnerStores& owners, const std::function<void(const owners::Pending&)>& adopt);

}  // namespace quav::daemon
