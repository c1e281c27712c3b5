#include "app/ui/mcp/person_names.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "base/ascii.h"

namespace quav::mcp {
namespace {

constexpr std::string_view kAccount = "ac_";
constexpr size_t kIdSize = 3 + 32;

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An account id at the start of s: "ac_" and 32 lowercase hex digits.
bool AccountAt(std::string_view s) {
  return s.size() >= kIdSize && s.starts_with(kAccount) && LowerHex(s.substr(3, 32));
}

// The whole string is an account id, alone or followed by ":" and a rest without a line feed.
bool WholeAccount(std::string_view s) {
  if (!AccountAt(s)) return false;
  std::string_view rest = s.substr(kIdSize);
  return rest.empty() || (rest[0] == ':' && rest.find('\n') == std::string_view::npos);
}

bool IdKey(std::string_view key) {
  std::string k = base::AsciiLower(key);
  return k.ends_with("id") || k.ends_with("ids");
}

void WalkString(std::string& s, std::string_view key, const Replace& replace) {
  if (IdKey(key)) {
    // A bare id stays an id; one with a qualifier of its own is named.
    if (!WholeAccount(s) || s.size() < kIdSize + 2) return;
  }
  if (WholeAccount(s)) {
    if (std::optional<std::string> name = replace(s.substr(0, kIdSize))) {
      s = *name + s.substr(kIdSize);
    }
    return;
  }
  if (s.find("<@ac_") == std::string::npos) return;
  std::string out;
  size_t at = 0;
  for (size_t pos = s.find("<@ac_"); pos != std::string::npos; pos = s.find("<@ac_", pos)) {
    std::string_view candidate = std::string_view(s).substr(pos + 2);
    if (!AccountAt(candidate) || candidate.size() <= kIdSize || candidate[kIdSize] != '>') {
      ++pos;
      continue;
    }
    std::optional<std::string> name = replace(std::string(candidate.substr(0, kIdSize)));
    const size_t end = pos + 2 + kIdSize + 1;
    if (name) {
      out.append(s, at, pos - at);
      out += "@" + *name;
      at = end;
    }
    pos = end;
  }
  if (at == 0) return;
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

}  // namespace

void walkPeople(Json& value, std::string_view key, const Replace& replace) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      walkPeople(it.value(), it.key(), replace);
  } else if (value.is_array()) {
    for (Json& item : value) walkPeople(item, key, replace);
  } else if (value.is_string()) {
    WalkString(value.get_ref<std::string&>(), key, replace);
  }
}

Json namePeople(const base::Context& ctx, const conn& c, Json answer) {
  if (answer.is_null() || c.Client == nullptr) return answer;
  std::vector<std::string> ids;
  walkPeople(answer, "", [&](const std::string& id) -> std::optional<std::string> {
    ids.push_back(id);
    return std::nullopt;
  });
  if (ids.empty()) return answer;
  const std::map<std::string, std::string> names = c.Client->Usernames(ctx, ids);
  walkPeople(answer, "", [&](const std::string& id) -> std::optional<std::string> {
    auto it = names.find(id);
    return it == names.end() ? std::string("someone") : it->second;
  });
  return answer;
}

}  // namespace quav::mcp
