// The account this device's link is signed in to, as the sessions name the person who writes
// through the API.
#pragma once

#include <string>

namespace quav::port {

class SignedAccount {
 public:
  virtual ~SignedAccount() = default;
  // The id of the account whose login this device holds; empty when signed out, when the login
  // was refused or has expired, or when it cannot be read.
  virtual std::string SignedInAccount() = 0;
};

}  // namespace quav::port
