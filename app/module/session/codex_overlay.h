// How a Codex profile reaches a run: codex reads neither the profile's config.toml nor its
// auth.json, so each configuration value becomes a command-line override and the API key an
// environment variable. Also the approval keys no profile may set, and the TOML spelling of a
// configuration written as a JSON object. Every function here is pure; failures are plain
// base::Error sentences that callers put their own description in front of.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/overlay.h"

namespace quav::base::json {
class Reader;
}

namespace quav::session {

// The keys that say who approves what a harness does, in the order they are checked.
const std::vector<std::string_view>& ApprovalKeys();

// Whether the key (trimmed, any case) is an approval key or lies under one ("permissions.allow").
bool Forbidden(std::string_view key);

// The API key that an auth.json (member name to its JSON text) gives: trimmed, possibly empty.
// Throws for a ChatGPT sign-in, a key that is not a text, or any member a run is not given.
std::string CodexKey(const std::map<std::string, std::string>& auth);

// The TOML lines of a configuration given as the JSON text of an object, one "key = value" a
// line in sorted order of the top-level keys, null members left out. Numbers keep the text they
// were written with.
std::string DottedTOML(std::string_view raw_object);

// One key part as TOML spells it: bare when made only of ASCII letters, digits, '_' and '-',
// else a quoted string.
std::string TomlKey(std::string_view part);

// The TOML spelling of one JSON value given as its text (an object becomes an inline table).
// Throws "null has no TOML value" for a null anywhere in it.
std::string TomlOfJSON(std::string_view raw_value);

// The keys of a map in ascending byte order.
template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The codex overrides and environment of a profile named `name` whose config.toml text, auth.json
// members (name to JSON text) and env are given. Throws the overlay's sentence.
Overlay CodexOverlay(std::string_view config, const std::map<std::string, std::string>& auth,
                     const std::map<std::string, std::string>& env, std::string_view name);

// The base address of the public API that a profile's own model provider points at when its
// config sets no openai_base_url.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";

namespace internal {
// The next value of the reader as compact JSON, numbers kept as written.
std::string RawValue(base::json::Reader& r);
}  // namespace internal

}  // namespace quav::session
