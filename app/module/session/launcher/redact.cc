#include "app/module/session/launcher/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/ascii.h"

namespace quav::session::launcher {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

struct Patterns {
  RE2 address{R"re([A-Za-z][A-Za-z0-9+.\-]*://([^\s/@"'\\]+)@)re"};
  RE2 scheme{R"re((?i)\b(?:bearer|basic)\s+([A-Za-z0-9._~+/=\-]+))re"};
  RE2 named{R"re((?i)([a-z0-9_.\-]*(?:token|key|secret|passw|credential|auth)[a-z0-9_.\-]*))re"
            R"re(\\?["']?\s*[:=]\**\s*\\?["']?([^\s"'\\,;&{}\[\]]+))re"};
  RE2 flag{
      R"re((?i)(?:^|[\s"'(=])(--?[a-z0-9_\-]*(?:token|key|secret|passw|credential|auth)[a-z0-9_\-]*))re"
      R"re(\s+([^\s"'\\\[\]\-][^\s"'\\]*))re"};
  // Model-provider secret keys, GitHub tokens (classic kinds and fine-grained) and AWS access
  // key ids, case as published.
  RE2 published{R"re(\b(?:sk-[A-Za-z0-9_\-]{16,}|(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}|)re"
                R"re(github_pat_[A-Za-z0-9_]{20,}|(?:AKIA|ASIA)[A-Z0-9]{16})\b)re"};
  RE2 word{"([A-Z]+[a-z]*|[a-z]+|[0-9]+)"};
  RE2 credential_word{
      "^[a-z]*(?:token|key|secret|passw(?:or)?[dt]|credentials?|auth|authorization)$"};
};

// Compiled once, on first use; a pattern that does not compile is a fault of this file.
const Patterns& P() {
  static const Patterns* p = [] {
    auto* made = new Patterns;
    for (const RE2* re : {&made->address, &made->scheme, &made->named, &made->flag,
                          &made->published, &made->word, &made->credential_word}) {
      if (!re->ok()) std::abort();
    }
    return made;
  }();
  return *p;
}

// Replaces group `group` of every match, left to right, without overlaps.
std::string ReplaceGroup(std::string text, const RE2& re, int group) {
  // Most text holds nothing to replace: then it is handed back without a copy.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                nullptr, 0)) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  std::vector<re2::StringPiece> m(group + 1);
  size_t pos = 0;     // where the search goes on
  size_t copied = 0;  // text[0, copied) is in out
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, m.data(), group + 1)) {
    size_t end = m[0].data() - text.data() + m[0].size();
    size_t g_begin = m[group].data() - text.data();
    out.append(text, copied, g_begin - copied);
    out.append(kRedacted);
    copied = g_begin + m[group].size();
    pos = m[0].empty() ? end + 1 : end;
  }
  out.append(text, std::min(copied, text.size()));
  return out;
}

// The named-value rule: the value of a credential name is replaced; the value of any other name
// is searched again with the same pattern, so that a pair nested in it is still caught.
std::string RedactNamed(std::string_view text, const RE2& re, int name_group) {
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                nullptr, 0)) {
    return std::string(text);
  }
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(n);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, m.data(), n)) {
    const re2::StringPiece& value = m[n - 1];
    size_t v_begin = value.data() - text.data();
    out.append(text.substr(copied, v_begin - copied));
    std::string_view name(m[name_group].data(), m[name_group].size());
    std::string_view val(value.data(), value.size());
    if (CredentialName(name)) {
      out.append(kRedacted);
    } else {
      out.append(RedactNamed(val, re, name_group));
    }
    copied = v_begin + value.size();
    size_t end = m[0].data() - text.data() + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

// Replaces every occurrence of what in text, building into spare; the two buffers trade places,
// so a list of secrets costs two allocations, not one a secret found.
void ReplaceAll(std::string& text, std::string_view what, std::string& spare) {
  size_t at = what.empty() ? std::string::npos : text.find(what);
  if (at == std::string::npos) return;
  spare.clear();
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(what, from)) {
    spare.append(text, from, at - from);
    spare.append(kRedacted);
    from = at + what.size();
  }
  spare.append(text, from, std::string::npos);
  text.swap(spare);
}

// Whether the name holds one of the stems of a secret's name, in any case: an environment's
// every name is looked at for each start, so this is a plain search, not a pattern.
bool HasSecretStem(std::string_view name) {
  static constexpr std::string_view kStems[] = {"token", "key",        "secret",
                                                "passw", "credential", "auth"};
  const std::string lower = base::AsciiLower(name);
  for (std::string_view stem : kStems) {
    if (lower.find(stem) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool CredentialName(std::string_view name) {
  const Patterns& p = P();
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece word;
  while (RE2::FindAndConsume(&input, p.word, &word)) {
    std::string lower = base::AsciiLower(std::string_view(word.data(), word.size()));
    if (RE2::PartialMatch(lower, p.credential_word)) return true;
  }
  return false;
}

std::vector<std::string> SecretValues(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
    if (value.size() < 8) continue;
    if (!HasSecretStem(name)) continue;
    if (!seen.insert(value).second) continue;
    out.emplace_back(value);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  const Patterns& p = P();
  std::string s(text);
  std::string spare;
  for (const std::string& secret : secrets) ReplaceAll(s, secret, spare);
  s = ReplaceGroup(std::move(s), p.address, 1);
  s = ReplaceGroup(std::move(s), p.scheme, 1);
  s = RedactNamed(s, p.named, 1);
  s = RedactNamed(s, p.flag, 1);
  return ReplaceGroup(std::move(s), p.published, 0);
}

}  // namespace quav::session::launcher
