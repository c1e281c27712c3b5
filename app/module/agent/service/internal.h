// What the service's own files share: the id forms, the stored answers of the write path, and
// the route calls of the account server (servercall's).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "app/internal/servercall/servercall.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/model/codec.h"

namespace quav::agent::service::internal {

// Whether s is the prefix followed by exactly 32 lowercase hexadecimal digits.
inline bool HexID(std::string_view s, std::string_view prefix) {
  if (s.size() != prefix.size() + 32 || s.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The answer the write path stored, fresh or replayed; one that does not read fails.
template <class R>
R Stored(std::string_view answer) {
  try {
    return api::FromJSON<R>(answer);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("agent: stored result unreadable: {}", e.what()),
                      std::current_exception());
  }
}

using servercall::Do;
using servercall::Op;

}  // namespace quav::agent::service::internal
