// The program's settings documents as the adapter reads them: raw JSON members (numbers as
// written), the model variables the model list and the profile import work out, and the pure
// steps of both, so that tests and the fuzz target call them directly.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/capability.h"
#include "base/error.h"

namespace quav::session::harness::claude {

// Settings files, uploaded settings texts and extra CA files are read up to this much.
inline constexpr int64_t kSettingsLimit = 1 << 20;

// A settings, profile or CA file's bytes, at most kSettingsLimit of them. Anything but a regular
// file is refused before it is opened for reading, so a named pipe never makes a reader wait.
// Throws base::ErrnoError (ENOENT for a missing file) or base::Error.
std::string readSettingsFile(const std::string& path);

// The members of text's first JSON value when it is an object, each value kept as its own JSON
// text; a later member of a name replaces an earlier one. None for anything else. With whole,
// the text must hold nothing but white space after that value; without it, the rest is not read.
std::optional<JSONValues> jsonMembers(std::string_view text, bool whole);
// The decoded text of a JSON string value; none for any other JSON.
std::optional<std::string> jsonText(std::string_view raw);
// A JSON string of the text.
std::string jsonString(std::string_view text);
// An object of the members (values written as they are).
std::string jsonObject(const JSONValues& members);

// The variables whose values the model list works out, in their order.
extern const std::array<std::string_view, 21> modelVariables;

// Whether the text, trimmed and in lower case, is "1", "true", "yes" or "on".
bool truthy(std::string_view text);

// The part of a settings document the model list reads.
struct modelSettings {
  JSONValues Env;  // raw values; only JSON texts count
  std::string Model;
  std::string APIKeyHelper;
};

// A whole settings document (one JSON object; null members read as absent). None when the
// bytes are not such a document, "null" included, or a member read here has another type.
std::optional<modelSettings> decodeModelSettings(std::string_view bytes);

using harness::ProfileRefusal;

// The one profile a decoded settings document can make.
ProfileCandidate claudeCandidate(const JSONValues& doc);
// A short label of an address's host name: its first part, or empty for an address of digits,
// dots and colons only, one without a host, or none at all.
std::string hostLabel(std::string_view address);

// A map's keys in increasing byte order.
template <typename V>
std::vector<std::string> sortedKeys(const std::map<std::string, V>& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

}  // namespace quav::session::harness::claude
