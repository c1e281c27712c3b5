#include "app/pkg/client/people.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace quav::client {
namespace {

constexpr std::string_view kAccount = "ac_";
constexpr std::string_view kMention = "<@ac_";
constexpr size_t kIDSize = kAccount.size() + 32;

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An account id at the start of s.
bool AccountAt(std::string_view s) {
  return s.size() >= kIDSize && s.starts_with(kAccount) &&
         LowerHex(s.substr(kAccount.size(), kIDSize - kAccount.size()));
}

// The whole text is an account id, alone or followed by ":" and a rest without a line feed.
bool WholeAccount(std::string_view s) {
  if (!AccountAt(s)) return false;
  std::string_view rest = s.substr(kIDSize);
  return rest.empty() || (rest[0] == ':' && rest.find('\n') == std::string_view::npos);
}

bool IDKey(std::string_view key) {
  std::string k = base::AsciiLower(key);
  return k.ends_with("id") || k.ends_with("ids");
}

// The mentions of the text named; nothing when none of them has a name.
std::optional<std::string> NamedMentions(std::string_view s, const NameOf& name_of) {
  std::string out;
  size_t at = 0;
  for (size_t pos = s.find(kMention); pos != std::string_view::npos; pos = s.find(kMention, pos)) {
    std::string_view candidate = s.substr(pos + 2);
    if (!AccountAt(candidate) || candidate.size() <= kIDSize || candidate[kIDSize] != '>') {
      ++pos;
      continue;
    }
    const size_t end = pos + 2 + kIDSize + 1;
    std::string name = name_of(std::string(candidate.substr(0, kIDSize)));
    if (!name.empty()) {
      out.append(s.substr(at, pos - at));
      out += '@';
      out += name;
      at = end;
    }
    pos = end;
  }
  if (at == 0) return std::nullopt;
  out.append(s.substr(at));
  return out;
}

}  // namespace

std::optional<std::string> NamedText(std::string_view text, std::string_view key,
                                     const NameOf& name_of) {
  // Most texts name nobody: neither an id nor a mention can be in them.
  const bool mentions = text.find(kMention) != std::string_view::npos;
  if (!text.starts_with(kAccount) && !mentions) return std::nullopt;
  const bool whole = WholeAccount(text);
  if (IDKey(key)) {
    // A bare id stays an id; one with a qualifier of its own is named.
    if (!whole || text.size() < kIDSize + 2) return std::nullopt;
  }
  if (whole) {
    std::string name = name_of(std::string(text.substr(0, kIDSize)));
    if (name.empty()) return std::nullopt;
    name += text.substr(kIDSize);
    return name;
  }
  if (!mentions) return std::nullopt;
  return NamedMentions(text, name_of);
}

void NameTexts(const Texts& texts, const NameOf& name_of) {
  texts([&](std::string& text, std::string_view key) {
    if (std::optional<std::string> named = NamedText(text, key, name_of)) {
      text = std::move(*named);
    }
  });
}

Unnamed NamePeople(const Texts& texts, const Lookup& lookup) {
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  NameTexts(texts, [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
    return std::string();
  });
  Unnamed was;
  if (ids.empty()) return was;
  const std::map<std::string, std::string> names = lookup(ids);
  const NameOf name_of = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() || it->second.empty() ? std::string(kSomeone) : it->second;
  };
  texts([&](std::string& text, std::string_view key) {
    if (std::optional<std::string> named = NamedText(text, key, name_of)) {
      was.try_emplace(&text, std::move(text));
      text = std::move(*named);
    }
  });
  return was;
}

}  // namespace quav::client
