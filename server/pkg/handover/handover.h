// Hand-over rules: what of what arrives for the person goes to their secretary ("hand") and what
// stays theirs ("keep"). An ordered rule list, held as JSON text in the account's settings, is
// read before the per-kind choices; the first rule that matches an arrival decides. No state.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_json.h"

namespace quav::handover {

inline constexpr size_t kMaxRules = 50;
inline constexpr size_t kMaxValues = 50;
// Each value, counted in characters before trimming.
inline constexpr size_t kMaxValueChars = 200;

inline constexpr char kHand[] = "hand";
inline constexpr char kKeep[] = "keep";

// The arrival kinds, in the order refusals list them.
inline constexpr const char* kKinds[] = {"direct", "mention", "finished", "card"};

// What is decided: fields are empty when unknown.
struct Arrival {
  std::string Kind;  // direct, mention, finished or card
  std::string From;
  std::string Org;
  std::string Project;
  std::string Agent;
  std::string Text;
};

struct Rule {
  std::vector<std::string> Kinds;
  std::vector<std::string> From;
  std::vector<std::string> Org;
  std::vector<std::string> Project;
  std::vector<std::string> Agent;
  std::vector<std::string> Words;
  std::string Then;

  // Whether the rule applies to the arrival: every list it names holds the arrival's value
  // (kinds exactly, names ignoring case), and every word occurs in its text in any case.
  bool Matches(const Arrival& a) const;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"kinds", &Rule::Kinds, base::record_json::kOmitEmpty},
      base::record_json::Member{"from", &Rule::From, base::record_json::kOmitEmpty},
      base::record_json::Member{"org", &Rule::Org, base::record_json::kOmitEmpty},
      base::record_json::Member{"project", &Rule::Project, base::record_json::kOmitEmpty},
      base::record_json::Member{"agent", &Rule::Agent, base::record_json::kOmitEmpty},
      base::record_json::Member{"words", &Rule::Words, base::record_json::kOmitEmpty},
      base::record_json::Member{"then", &Rule::Then}};
};

// Per arrival kind, that kind's choice: hand or keep.
using Choices = std::map<std::string, std::string, std::less<>>;

// The refusal of a rule list. Kind is one of not_a_list, too_many, not_one_of, too_many_values,
// bad_value, matches_everything; Field is "rules" or "rules[i].key".
struct Error {
  std::string Kind;
  std::string Field;
  std::string Message;
  std::string Value;    // not_one_of: the refused value
  std::string Allowed;  // not_one_of: the allowed values joined by ", "
  std::string Cause;    // not_a_list: the JSON reader's message
  size_t Max = 0;       // too_many, too_many_values, bad_value
  size_t N = 0;         // too_many: the count found

  // Field, ": " and Message.
  std::string Text() const;
};

struct Parsed {
  std::vector<Rule> Rules;
  std::optional<Error> Err;
};

// Reads the first JSON value of the text as a rule list, refusing unknown keys; what follows it
// is not examined. Empty or blank text and null are no rules. A list that reads is returned with
// Check's verdict on it, so a caller that ignores the refusal still has the rules as written.
Parsed ParseRules(std::string_view text);

// The first fault of the list, or none.
std::optional<Error> Check(const std::vector<Rule>& rules);

// The list as compact JSON, empty lists left out; no rules is the empty text.
std::string FormatRules(const std::vector<Rule>& rules);

// The first matching rule's then; with none, the choice of the arrival's kind when it is exactly
// hand, else keep.
std::string Decide(const Choices& choices, const std::vector<Rule>& rules, const Arrival& a);

namespace internal {

// Whether one of the values, trimmed, equals the text by simple case folding.
bool AnyFold(const std::vector<std::string>& values, std::string_view text);

}  // namespace internal

}  // namespace quav::handover
