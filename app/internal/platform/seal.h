// Sealing small secrets at rest so that only the same user can open them again: a secret box
// (XSalsa20-Poly1305) under a per-user key kept in a file of mode 0600 in the user's config area.
// A sealed text is the 24-byte nonce followed by the box; a box that was changed, or sealed under
// another key, does not open.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::platform {

// The sealed bytes do not open with this user's key: changed, cut short, or sealed elsewhere.
inline constexpr base::Sentinel ErrNotSealedHere{
    "seal: the data was not sealed with this user's key or was changed"};

// The folder of the key file: $XDG_CONFIG_HOME/quav when that is an absolute path, else
// $HOME/.config/quav. Throws base::Error when neither can be found.
std::string DefaultSealKeyDir();

class Sealer {
 public:
  // key_dir: the folder of the key file; empty means DefaultSealKeyDir(). Nothing is read or
  // made until the first Seal or Open.
  explicit Sealer(std::string key_dir = "");

  // The plain bytes sealed. Makes the key (and its folder, 0700) when there is none yet; two
  // processes making it at once end with the same key.
  std::string Seal(std::string_view plain) const;
  // The plain bytes again. Throws ErrNotSealedHere for bytes that do not open, and the key's
  // failure when there is no usable key (a missing key is not made here: nothing sealed with it
  // could exist).
  std::string Open(std::string_view sealed) const;

  // The key file's path.
  std::string KeyPath() const;

 private:
  std::string key_dir_;
};

}  // namespace quav::platform
