// The contract header: which generation of the API contract a peer speaks. The host's
// account-server caller stamps it on every request and reads it from every answer, refusing a
// server that is too old.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/http.h"

namespace quav::contract {

inline constexpr int64_t kGeneration = 8;
inline constexpr std::string_view kHeader = "Quav-Contract";
// Carries the same value for peers of the former product.
inline constexpr std::string_view kLegacyHeader = "Qel-Contract";

// Sets both headers to this generation, replacing what they held.
void Set(base::http::Header& header);

// The generation the headers announce: that of Quav-Contract, or of Qel-Contract when
// Quav-Contract is absent or empty. 0 when the chosen value is not a decimal number (surrounding
// white space allowed) or is negative; 0 counts as too old, so this never fails.
int64_t Of(const base::http::Header& header);

}  // namespace quav::contract
