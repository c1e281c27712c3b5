#include "app/module/secretary/service/prompts.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

#include "app/module/secretary/service/prompts_files.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::secretary::service {
namespace {

// The number of a reference: plain decimal digits that read as a 64-bit integer above 0, written
// back without leading zeros; none otherwise.
std::optional<std::string> Positive(re2::StringPiece digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return std::to_string(n);
}

struct Patterns {
  RE2 topic{R"(chat:([A-Za-z0-9_]+):([0-9]+))"};
  RE2 canonical{R"(gh:([0-9]{1,20})#([0-9]{1,20}))"};
  RE2 short_form{R"(([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)#([0-9]+))"};
  RE2 address{
      R"(https?://(?:www\.)?github\.com/([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)/(?:pull|issues)/([0-9]+)(?:[/?#].*)?)"};
};

// Compiled at the first use and never destroyed, so that reads during exit still find them.
const Patterns& ThePatterns() {
  static const Patterns* p = [] {
    auto* made = new Patterns();
    for (const RE2* re : {&made->topic, &made->canonical, &made->short_form, &made->address}) {
      if (!re->ok()) base::Fatal("secretary: an object-reference pattern does not compile");
    }
    return made;
  }();
  return *p;
}

std::optional<ObjectRef> GitHub(std::string_view owner, std::string_view repo,
                                std::string_view number) {
  std::optional<std::string> n = Positive(number);
  if (!n) return std::nullopt;
  // owner/repo#n, the names lowered in place (they are ASCII by their pattern).
  std::string name;
  name.reserve(owner.size() + repo.size() + 2 + n->size());
  name.append(owner.data(), owner.size()).append("/").append(repo.data(), repo.size());
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  name.append("#").append(*n);
  ObjectRef ref{"github", name, ""};
  ref.Name = std::move(name);
  return ref;
}

}  // namespace

const prompt::Set& Prompts() {
  static const prompt::Set set = prompt::Must(prompts::EmbeddedFiles(), "prompts/*.tmpl");
  return set;
}

const std::string& DefaultInstructions() {
  static const std::string text = Prompts().Text("instructions.tmpl");
  return text;
}

std::string DurationText(int64_t millis) {
  // Whole seconds: the cards speak of minutes and hours, never of fractions.
  return base::FormatDuration(base::kSecond * (millis / 1000));
}

std::optional<ObjectRef> ParseObjectRef(std::string_view text) {
  const Patterns& p = ThePatterns();
  const std::string_view s = base::TrimUnicodeSpace(text);
  // Captures borrow from the text; only what is kept is copied.
  re2::StringPiece a, b, c;
  // The forms start differently ("chat:", "gh:", a scheme, or none of the three, since the short
  // form holds no ":"), so one match decides each text.
  if (s.starts_with("chat:")) {
    if (!RE2::FullMatch(s, p.topic, &a, &b)) return std::nullopt;
    std::optional<std::string> n = Positive(b);
    if (!n) return std::nullopt;
    std::string object;
    object.reserve(6 + a.size() + n->size());
    object.append("chat:").append(a.data(), a.size()).append(":").append(*n);
    ObjectRef ref{"topic", object, ""};
    ref.Name = std::move(object);
    return ref;
  }
  if (s.starts_with("gh:")) {
    if (!RE2::FullMatch(s, p.canonical, &a, &b)) return std::nullopt;
    std::optional<std::string> id = Positive(a);
    std::optional<std::string> n = Positive(b);
    if (!id || !n) return std::nullopt;
    std::string object;
    object.reserve(4 + id->size() + n->size());
    object.append("gh:").append(*id).append("#").append(*n);
    return ObjectRef{"github", std::move(object), ""};
  }
  if (s.find(':') != std::string_view::npos) {
    if (RE2::FullMatch(s, p.address, &a, &b, &c)) return GitHub(a, b, c);
    return std::nullopt;
  }
  if (RE2::FullMatch(s, p.short_form, &a, &b, &c)) return GitHub(a, b, c);
  return std::nullopt;
}

const std::map<int64_t, std::string>& CandidateStates() {
  static const std::map<int64_t, std::string> states = {
      {1, "waiting"}, {2, "given"}, {3, "over_budget"}, {4, "judged"}};
  return states;
}

const std::map<int64_t, std::string>& PassedStates() {
  static const std::map<int64_t, std::string> states = {
      {1, "waiting"}, {2, "given"}, {3, "not_given"}};
  return states;
}

const std::set<std::string, std::less<>>& OwnershipEnders() {
  static const std::set<std::string, std::less<>> events = {
      "pull_request.closed.merged", "pull_request.closed.unmerged", "issues.closed"};
  return events;
}

}  // namespace quav::secretary::service
