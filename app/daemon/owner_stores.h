// The host's view of the owner folders under its data folder: which owner it serves, the other
// owners kept on this device, and the switch to another owner, which writes what the next start
// reads and then asks the serving host to leave.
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

namespace quav::daemon {

// An owner kept on this device, as the account status lists it.
struct OwnerOnDevice {
  std::string Owner;
  std::string Server;    // empty when none
  std::string Username;  // empty when none
  int32_t UnsentMessages = 0;
};

class OwnerStores {
 public:
  OwnerStores(owners::Layout layout, std::string current, std::string moved_from);

  const owners::Layout& layout() const { return lay_; }
  // The current owner.
  std::string Current();
  // The folder the current owner's folder was moved from at this start; empty when none.
  const std::string& MovedFrom() const { return moved_from_; }
  // Every other owner kept on this device, by owner id.
  std::vector<OwnerOnDevice> Others();
  // Removes another owner's folder; false when it has none.
  bool Remove(const std::string& owner);
  // The device id the owner has here, and true; a new one (stored nowhere) and false when the
  // owner has no folder.
  std::pair<std::string, bool> Device(const std::string& owner);
  // Hands the current folder to the account of `who`, which becomes current at once.
  void Claim(const owners::Who& who);
  // Makes `owner` the owner of the next start and asks the serving host to leave.
  void Switch(const std::string& owner, const owners::Who& who,
              const std::optional<owners::Pending>& pending, int64_t unsent);
  // The function that asks the serving host to leave for another owner's store.
  void SetRestart(std::function<void()> restart);

 private:
  owners::Layout lay_;
  std::string moved_from_;
  std::mutex mu_;  // guards cur_ and restart_
  std::string cur_;
  std::function<void()> restart_;
};

// Chooses the owner folder of a start under the data folder: the current owner, its folder
// tidied and opened (a device id minted when it has none). Throws the failure unchanged.
std::pair<std::unique_ptr<OwnerStores>, owners::Who> OpenOwner(const std::string& data_dir,
                                                               owners::Layout layout = {});

// Takes up the sign-in an owner switch left pending for the current owner: handed to `adopt`
// (the account link's), then the pending record cleared. Without `adopt` the record stays for a
// start that has an account link.
void TakePending(OwnerStores& owners, const std::function<void(const owners::Pending&)>& adopt);

}  // namespace quav::daemon
