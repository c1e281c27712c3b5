// What the secretary service's tests share.
#pragma once

#include <exception>
#include <string>

#include "server/api/fail/fail.h"

namespace quav::secretary::service::testing {

// The reason key of what fn throws, or its text when it is no refusal.
template <class F>
std::string Refusal(F&& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e.Reason()->Key;
  } catch (const std::exception& e) {
    return std::string("not a refusal: ") + e.what();
  }
  return "none";
}

}  // namespace quav::secretary::service::testing
