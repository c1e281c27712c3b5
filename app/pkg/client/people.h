// People in answers: the account ids ("ac_" and 32 lowercase hex digits) an answer holds, written
// as the people's user names before the answer is worded for a person or handed to an agent. The
// command line walks its result records and the MCP server its JSON answers; the rules and the
// lookup are these, for both.
//
//   client::Unnamed was = client::NamePeople(
//       [&](const client::TextVisit& visit) { /* visit(text, key) for every text */ },
//       [&](const std::vector<std::string>& ids) { return c.Usernames(ctx, ids); });
//
// The rules, for one text under the member (or map key) `key`:
// - a text that is an id alone, or an id followed by ":" and a rest without a line feed, is named
//   there: "ann", "ann:reviewer";
// - under a key whose name ends in "id" or "ids" (in any case) a bare id, and an id followed by
//   ":" alone, stay ids, for later calls; an id with a qualifier of its own is named, and mentions
//   are not looked for;
// - elsewhere each mention "<@" + id + ">" inside a longer text becomes "@" and the name.
// A person the lookup does not name reads "someone" (kSomeone). Two such people read alike, so
// whoever compares people compares the texts as they were (Unnamed), never the names.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::client {

inline constexpr std::string_view kSomeone = "someone";

// The name of an account id; empty when there is none to give.
using NameOf = std::function<std::string(const std::string& id)>;

// The text under `key` with its people named through name_of; nothing when it stays as it is.
std::optional<std::string> NamedText(std::string_view text, std::string_view key,
                                     const NameOf& name_of);

// Called for every text of an answer with the member name (or map key) that holds it; the text
// may be rewritten in place.
using TextVisit = std::function<void(std::string& text, std::string_view key)>;
// Visits every text of one answer, in the same order each time it is called.
using Texts = std::function<void(const TextVisit& visit)>;

// Rewrites every text that `texts` visits through NamedText.
void NameTexts(const Texts& texts, const NameOf& name_of);

// The user names of the ids; an id it cannot name is left out.
using Lookup = std::function<std::map<std::string, std::string>(const std::vector<std::string>&)>;

// The texts naming changed, by their place, with what each held before.
using Unnamed = std::map<const std::string*, std::string>;

// Names the people of an answer in place: one walk gathers the ids (each once, in the order
// met), one call of lookup asks their names (none when the answer names nobody), a second walk
// writes them, "someone" for those without a name.
Unnamed NamePeople(const Texts& texts, const Lookup& lookup);

}  // namespace quav::client
