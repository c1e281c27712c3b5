/*
 * Answers the fixed lookups by scanning small constant arrays, and holds the compiled form of each
 * text pattern behind an accessor that builds it on demand. The two removers run a pattern over a
 * copy of the text, while member masking uses no pattern: it walks the JSON with two small
 * scanners that step over strings and blanks. The map of seen identities is the only state that
 * changes after it is built; one wait puts an entry in and one rendering takes it out, both under
 * the map's mutex.
 */
#include "app/ui/cli/tables.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/api/model/identity.h"
#include "server/api/model/webhook.h"

namespace quav::cli {
namespace {

// The first row with the key wins. A missing key gives an empty view, so a row with an empty value
// could not be told from no row at all. The views returned point at string literals and stay valid
// for the life of the process.
template <class Table>
std::string_view Lookup(const Table& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return {};
}

template <class Table>
bool Contains(const Table& table, std::string_view name) {
  for (std::string_view n : table) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::string_view shortFlag(std::string_view letter) { return Lookup(kShortFlags, letter); }
std::string_view flagAlias(std::string_view alias) { return Lookup(kFlagAliases, alias); }
std::string_view nounAlias(std::string_view alias) { return Lookup(kNounAliases, alias); }

bool residentOnly(std::string_view op) { return Contains(kResidentOnly, op); }
bool untimed(std::string_view op) { return Contains(kUntimed, op); }

// Nothing means that the table has no say, which is not the same as a limit of zero seconds.
std::optional<base::Duration> longCallLimit(std::string_view op) {
  for (const auto& [name, seconds] : kLongCalls) {
    if (name == op) return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

std::string_view modeSentence(int64_t mode) {
  for (const auto& [number, sentence] : kModeSentences) {
    if (number == mode) return sentence;
  }
  return {};
}

std::string_view permissionWords(std::string_view mode) { return Lookup(kPermissionWords, mode); }

// Each pattern is compiled on its first use (a function's static, made once however many threads
// ask at the same time). The texts are constants of this program: the tests compile them all.
#define QUAV_PATTERN(fn, text)                                                \
  const re2::RE2& fn() {                                                      \
    static const re2::RE2 re(re2::StringPiece((text).data(), (text).size())); \
    return re;                                                                \
  }

QUAV_PATTERN(designNotePattern, kDesignNotePattern)
QUAV_PATTERN(personSentencePattern, kPersonSentencePattern)
QUAV_PATTERN(reasonKeyPattern, kReasonKeyPattern)
QUAV_PATTERN(accountIDPattern, kAccountIDPattern)
QUAV_PATTERN(mentionPattern, kMentionPattern)
QUAV_PATTERN(bindCodePattern, kBindCodePattern)
QUAV_PATTERN(escapePattern, kEscapePattern)
QUAV_PATTERN(pullRequestPattern, kPullRequestPattern)
QUAV_PATTERN(passwordPattern, kPasswordPattern)
QUAV_PATTERN(signedFieldsPattern, kSignedFieldsPattern)

#undef QUAV_PATTERN

std::string removeDesignNotes(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, designNotePattern(), "");
  return out;
}

std::string removeEscapes(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, escapePattern(), "");
  return out;
}

namespace {

// Just past the end of the JSON string that begins at `at`; npos when it does not end.
size_t StringEnd(std::string_view text, size_t at) {
  // The scan starts after the opening quote, and a backslash skips the character behind it. In
  // "a\"b" the quote at index 3 is passed over and the one at index 5 ends the string, giving 6. A
  // backslash as the last character runs off the end and gives npos.
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// May return text.size(), so callers check the range before they read the character there.
size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

}  // namespace

std::string maskMembers(std::string_view json, std::span<const std::string_view> names) {
  auto masked = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    size_t quote = json.find('"', i);
    if (quote == std::string_view::npos) break;
    size_t end = StringEnd(json, quote);
    if (end == std::string_view::npos) break;
    // Copies what stood before the string as well as the string, so i marks the first byte not yet
    // written to out.
    out.append(json.substr(i, end - i));
    i = end;
    size_t colon = SkipBlanks(json, end);
    // Only a string followed by a colon is a name. Any other string has been copied whole and the
    // walk resumes behind it.
    if (colon >= json.size() || json[colon] != ':') continue;
    // Subtracting 2 drops both quotes: "sign" with its quote at 1 ends at 7, so 4 characters from
    // index 2 are compared.
    if (!masked(json.substr(quote + 1, end - quote - 2))) continue;
    size_t value = SkipBlanks(json, colon + 1);
    if (value >= json.size() || json[value] != '"') continue;
    size_t value_end = StringEnd(json, value);
    if (value_end == std::string_view::npos) continue;
    out.append(json.substr(end, value - end));
    out.append("\"***\"");
    // Resuming behind the old value keeps its text out of the output and out of the search for
    // names.
    i = value_end;
  }
  // Copies whatever follows the last string, or the whole text when it holds none.
  out.append(json.substr(i));
  return out;
}

void seenIdentityMap::store(const api::StartExternalAuthResult& started,
                            std::shared_ptr<const api::ExternalIdentity> seen) {
  std::lock_guard lock(mu_);
  // A second store under the same address replaces the first identity.
  seen_[started.AuthorizeURL] = std::move(seen);
}

std::shared_ptr<const api::ExternalIdentity> seenIdentityMap::take(
    const api::StartExternalAuthResult& started) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(started.AuthorizeURL);
  if (it == seen_.end()) return nullptr;
  // Moved out before the erase, which destroys the map's own entry.
  std::shared_ptr<const api::ExternalIdentity> seen = std::move(it->second);
  seen_.erase(it);
  return seen;
}

seenIdentityMap& seenIdentities() {
  static seenIdentityMap map;
  return map;
}

}  // namespace quav::cli
