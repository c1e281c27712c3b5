// Owner folders: which owner is current, where each owner's folder lies, which device id this
// device has within each owner, and which sign-in waits to be taken up after an owner switch.
// An owner is the account signed in on this device, or "local" while nobody is.
//
// The data root holds owner.json (the current owner) and owners/, one folder per owner. The
// owner of a folder is always the owner named by its who.json, never its name: after a Claim a
// folder keeps its old name until Tidy renames it, and a folder whose plain name was taken bears
// the owner id followed by ".2", ".3" and so on.
//
// Every owner id that is given from outside and would become part of a path is checked first;
// an id that is not "local" or "a-" and 16 hexadecimal digits is refused with
// "owners: \"<id>\" is not an owner".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record_json.h"

namespace quav::owners {

// A data root without owner.json that still holds the former product's database.
inline constexpr base::Sentinel ErrBeforeOwnerStores{
    "owners: the data directory is from before owner stores"};

// The who.json of an owner folder.
struct Who {
  std::string Owner{};
  std::string Server{};
  std::string AccountID{};
  std::string Username{};
  std::string DeviceID{};      // this device's id within that owner
  int64_t UnsentMessages = 0;  // not yet uploaded when the host last left it

  // who.json, indented by two spaces.
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"owner", &Who::Owner},
      base::record_json::Member{"server", &Who::Server, base::record_json::kOmitEmpty},
      base::record_json::Member{"account_id", &Who::AccountID, base::record_json::kOmitEmpty},
      base::record_json::Member{"username", &Who::Username, base::record_json::kOmitEmpty},
      base::record_json::Member{"device_id", &Who::DeviceID},
      base::record_json::Member{"unsent_messages", &Who::UnsentMessages},
  };
};

// A completed sign-in of another owner, kept in pending.json for the next start.
struct Pending {
  std::string Server{};
  std::string Username{};
  std::string AccountID{};
  std::string DisplayName{};
  std::string Email{};
  int64_t Pronouns = 0;
  std::string Token{};    // callers see it plain. Never log or show it.
  int64_t ExpiresAt = 0;  // epoch milliseconds

  // pending.json, compact. The token is sealed at rest: in the file it is the base64 text of
  // the sealed bytes, which Layout puts there and takes out.
  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"server", &Pending::Server},
      base::record_json::Member{"username", &Pending::Username},
      base::record_json::Member{"account_id", &Pending::AccountID},
      base::record_json::Member{"display_name", &Pending::DisplayName,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"email", &Pending::Email, base::record_json::kOmitEmpty},
      base::record_json::Member{"pronouns", &Pending::Pronouns, base::record_json::kOmitEmpty},
      base::record_json::Member{"token", &Pending::Token},
      base::record_json::Member{"expires_at", &Pending::ExpiresAt},
  };
};

// A folder that Tidy moved to the owner's name.
struct Moved {
  std::string Owner{};
  std::string From{};
  std::string To{};
};

// The owner id of an account: "a-" and the first 8 bytes, in lowercase hexadecimal, of the
// SHA-256 of the server address without trailing slashes, a line feed and the account id.
std::string ID(std::string_view server, std::string_view account_id);

// "local", or "a-" followed by exactly 16 hexadecimal digits of either case.
bool Valid(std::string_view owner);

// The file-system model of the data root. It holds no other state and reads the disk afresh at
// every call; the host process serialises its own calls that change the current owner.
struct Layout {
  std::string Root;  // the data root (host.data_dir)
  // The folder of the key that seals pending tokens; empty for the user's config area
  // (platform::DefaultSealKeyDir).
  std::string SealKeyDir{};

  // The current owner: "local" for a data root without owner.json. Fails wrapping
  // ErrBeforeOwnerStores when owner.json is missing but qel.db is there, and with
  // "owners: <path> is not an owner file" for an unreadable or invalid one.
  std::string Current() const;
  void SetCurrent(std::string_view owner) const;

  // The path of the owner's folder, existing or to be made; creates nothing.
  std::string Dir(std::string_view owner) const;
  bool Exists(std::string_view owner) const;

  // The owner's Who, making its folder and who.json with a new device id (one call of
  // new_device_id) when it has none. Of two processes opening one new owner at once one writes
  // who.json and both answer with that file.
  owners::Who Open(std::string_view owner, const std::function<std::string()>& new_device_id) const;
  // The owner's Who; none when no folder of the owner is found.
  std::optional<owners::Who> Who(std::string_view owner) const;
  void SetWho(const owners::Who& who) const;

  // Hands the folder of `from` (in practice "local") to the owner of `who`, keeping its content
  // and device id, and makes that owner current. The folder keeps its name until Tidy.
  void Claim(std::string_view from, owners::Who who) const;
  // Gives the owner's folder its plain name when that name is free.
  std::vector<Moved> Tidy(std::string_view owner) const;

  // The path of owners/ and the names of the folders in it, in name order.
  std::pair<std::string, std::vector<std::string>> Stores() const;
  // The Who of every folder with a readable who.json of a valid owner, sorted by owner id.
  std::vector<owners::Who> All() const;

  void SetPending(std::string_view owner, const owners::Pending& pending) const;
  std::optional<owners::Pending> Pending(std::string_view owner) const;
  void ClearPending(std::string_view owner) const;

  // Removes another owner's folder and everything in it; the current owner is refused, and an
  // owner without a folder is no failure.
  void Remove(std::string_view owner) const;
};

}  // namespace quav::owners
