// The secretary's prompt set: every text it types into its own session or a worker's, kept as
// template files compiled into the program (prompts/*.tmpl) and parsed once; the patterns that
// recognise references to objects a worker session owns; and the router's small word tables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "server/pkg/prompt/prompt.h"

namespace quav::secretary::service {

// The set, parsed at its first use; a file that does not parse stops the program. Callers name
// a template and pass its values by the names it reads.
const prompt::Set& Prompts();

// The built-in instructions (instructions.tmpl), rendered once.
const std::string& DefaultInstructions();

// A duration as the templates show it: hours, minutes and seconds with leading zero units left
// out ("2h15m0s", "45m0s").
std::string DurationText(int64_t millis);

// A reference to an object a worker session may own.
struct ObjectRef {
  std::string Kind;    // "topic" or "github"
  std::string Object;  // the canonical ref: chat:<chat>:<n>, gh:<repo id>#<n> or owner/repo#n
  std::string Name;    // what it is shown by; empty for a canonical GitHub ref
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// The text, trimmed, as an object reference: a group topic (chat:<chat>:<n>), a canonical GitHub
// object (gh:<repo id>#<n>), owner/repo#n or a GitHub address of a pull request or an issue, as
// ParseOwned (owned.h) reads it. The first pattern that matches decides, and its number must be a
// positive 64-bit decimal; anything else is none.
std::optional<ObjectRef> ParseObjectRef(std::string_view text);

// The states of a candidate (secretary_candidate.state) and of a passed item
// (secretary_passed.state), by number.
const std::map<int64_t, std::string>& CandidateStates();
const std::map<int64_t, std::string>& PassedStates();

// The object events that end a worker's ownership of the object.
const std::set<std::string, std::less<>>& OwnershipEnders();

}  // namespace quav::secretary::service
