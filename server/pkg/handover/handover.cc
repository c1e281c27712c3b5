/*
 * Reads, checks and writes hand-over rule lists, and decides arrivals by them. ParseRules decodes
 * the JSON and passes the result to Check; both report a refusal as a returned Error. Decide
 * lowers the arrival's text once, walks the rules in order and falls back to the choice for the
 * arrival's kind. Names are compared whole by case folding, words by searching the lowered text.
 */
#include "server/pkg/handover/handover.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <exception>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quav::handover {
namespace {

namespace rj = base::record_json;

// A rule list nests four deep (list, rule, value list, value); a deeper text is malformed, so a
// hostile text cannot make the reader recurse far.
constexpr int kMaxDepth = 8;

// Simple folding maps one code point to one, which lets FoldEqual walk two strings in step. Σ, σ
// and final ς all fold to σ, but ß does not equal "ss".
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); }

bool FoldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune x = base::DecodeRune(a);
    base::Rune y = base::DecodeRune(b);
    if (x.value != y.value && Fold(x.value) != Fold(y.value)) return false;
    // Each side advances by its own size, since letters that fold alike may differ in bytes: the
    // Kelvin sign takes three, the "k" it folds to takes one.
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  // Both must be used up, or "ali" would equal "alice".
  return a.empty() && b.empty();
}

// Lowers each code point by itself, without regard to its neighbours. The reserved size is only an
// estimate, as a lowered letter may take a different number of bytes.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    s.remove_prefix(r.size);
  }
  return out;
}

// The index counts from zero: FieldOf(1, "kinds") is "rules[1].kinds".
std::string FieldOf(size_t i, std::string_view key) { return fmt::format("rules[{}].{}", i, key); }

// The allowed text is only for display; Check tests the values itself, so the two must be changed
// together.
Error NotOneOf(size_t i, std::string_view key, const std::string& value, std::string_view allowed) {
  Error e;
  e.Kind = "not_one_of";
  e.Field = FieldOf(i, key);
  e.Value = value;
  e.Allowed = std::string(allowed);
  e.Message = fmt::format("{} is not one of {}", base::Quote(value), allowed);
  return e;
}

// The text must already be lowered. Words are found as substrings, so "prod" occurs in
// "production". No words is true; a blank word would trim to nothing and be found in any text,
// which Check rules out.
bool AllWords(const std::vector<std::string>& words, const std::string& lowered_text) {
  for (const auto& w : words) {
    if (lowered_text.find(Lower(base::TrimUnicodeSpace(w))) == std::string::npos) return false;
  }
  return true;
}

// An empty list sets no condition. Within a list one equal value is enough, but all the named
// lists must agree: from [a, b] with org [x] means (a or b) and x.
bool Matches(const Rule& r, const Arrival& a, const std::string& lowered_text) {
  if (!r.Kinds.empty() && std::find(r.Kinds.begin(), r.Kinds.end(), a.Kind) == r.Kinds.end()) {
    return false;
  }
  if (!r.From.empty() && !internal::AnyFold(r.From, a.From)) return false;
  if (!r.Org.empty() && !internal::AnyFold(r.Org, a.Org)) return false;
  if (!r.Project.empty() && !internal::AnyFold(r.Project, a.Project)) return false;
  if (!r.Agent.empty() && !internal::AnyFold(r.Agent, a.Agent)) return false;
  return AllWords(r.Words, lowered_text);
}

}  // namespace

std::string Error::Text() const { return Field + ": " + Message; }

bool internal::AnyFold(const std::vector<std::string>& values, std::string_view text) {
  // An unknown field of the arrival matches no value.
  if (text.empty()) return false;
  for (const auto& v : values) {
    if (FoldEqual(base::TrimUnicodeSpace(v), text)) return true;
  }
  return false;
}

// The qualified name is needed: inside the class, plain Matches would find this member.
bool Rule::Matches(const Arrival& a) const { return handover::Matches(*this, a, Lower(a.Text)); }

Parsed ParseRules(std::string_view text) {
  Parsed out;
  if (base::TrimUnicodeSpace(text).empty()) return out;
  try {
    base::json::Reader r(text, kMaxDepth);
    if (r.Peek() == base::json::Token::kNull) {
      r.Next();
      return out;
    }
    rj::ReadOptions opts;
    opts.max_depth = kMaxDepth;
    opts.root = "rules";
    rj::Read(r, out.Rules, "", opts);
  } catch (const std::exception& e) {
    Error err;
    err.Kind = "not_a_list";
    err.Field = "rules";
    err.Cause = e.what();
    err.Message = "not a list of rules: " + err.Cause;
    // The reader fills out.Rules directly, so a failure midway could leave the rules read before
    // it; a malformed text must not yield part of a list.
    out.Rules.clear();
    out.Err = std::move(err);
    return out;
  }
  out.Err = Check(out.Rules);
  return out;
}

// The order of the checks decides which fault is reported: a rule with a wrong then and no lists
// is refused as not_one_of, not as matches_everything.
std::optional<Error> Check(const std::vector<Rule>& rules) {
  if (rules.size() > kMaxRules) {
    Error e;
    e.Kind = "too_many";
    e.Field = "rules";
    e.Max = kMaxRules;
    e.N = rules.size();
    e.Message = fmt::format("at most {} rules (these are {})", kMaxRules, rules.size());
    return e;
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.Then != kKeep && r.Then != kHand) return NotOneOf(i, "then", r.Then, "keep, hand");
    for (const auto& k : r.Kinds) {
      if (std::none_of(std::begin(kKinds), std::end(kKinds),
                       [&](const char* known) { return k == known; })) {
        return NotOneOf(i, "kinds", k, "direct, mention, finished, card");
      }
    }
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"kinds", &r.Kinds},     {"from", &r.From},   {"org", &r.Org},
        {"project", &r.Project}, {"agent", &r.Agent}, {"words", &r.Words}};
    bool any = false;
    for (const auto& [key, list] : lists) {
      any = any || !list->empty();
      if (list->size() > kMaxValues) {
        Error e;
        e.Kind = "too_many_values";
        e.Field = FieldOf(i, key);
        e.Max = kMaxValues;
        e.Message = fmt::format("at most {} values", kMaxValues);
        return e;
      }
      for (const auto& v : *list) {
        // Characters are counted, not bytes, and before trimming: 200 letters and a space make 201
        // and are refused, although matching would trim the space.
        if (base::TrimUnicodeSpace(v).empty() || base::RuneCount(v) > kMaxValueChars) {
          Error e;
          e.Kind = "bad_value";
          e.Field = FieldOf(i, key);
          e.Max = kMaxValueChars;
          e.Message = fmt::format("each value is 1 to {} characters, not blank", kMaxValueChars);
          return e;
        }
      }
    }
    // Such a rule would match every arrival and hide the rules after it and all the choices.
    if (!any) {
      Error e;
      e.Kind = "matches_everything";
      e.Field = FieldOf(i, "kinds");
      e.Message = "a rule names at least one thing to match";
      return e;
    }
  }
  return std::nullopt;
}

// No rules is written as empty text instead of "[]"; ParseRules reads both as no rules.
std::string FormatRules(const std::vector<Rule>& rules) {
  if (rules.empty()) return "";
  return rj::Encode(rules);
}

std::string Decide(const Choices& choices, const std::vector<Rule>& rules, const Arrival& a) {
  // The text is lowered once per arrival, not once per rule.
  const std::string lowered = Lower(a.Text);
  for (const auto& r : rules) {
    // Then is returned as it stands, so the answer is sure to be hand or keep only for a list that
    // passed Check.
    if (handover::Matches(r, a, lowered)) return r.Then;
  }
  auto it = choices.find(a.Kind);
  return it != choices.end() && it->second == kHand ? kHand : kKeep;
}

}  // namespace quav::handover
