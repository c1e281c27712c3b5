// The feed kinds table: the fixed description of every feed source the account server streams
// and of each record kind a source sends. For a record the copy applies it says which change-mark
// groups move and by which keys, how the record's parent (the list it belongs to) is found, which
// kinds of the same source go with it when it is removed, and which merge rule decides between
// the stored and the arriving version.
//
// The table is kinds.json, compiled into the program. Load reads and checks it once at start
// (the serve command calls it before it composes the host) and stops the program when it fails;
// afterwards it is read-only and shared by every task without a lock.
//
//   feedkinds::Load();
//   const feedkinds::Kind& k = feedkinds::KindOf("chat", "message");
//   std::string parent = feedkinds::ParentOf(k, key, body);
//   for (const auto& [group, rule] : k.Marks) feedkinds::Keys(rule, key, parent) ...
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quav::feedkinds {

// The twelve change-mark groups, in their order. Every group the table names is one of them.
inline constexpr std::array<std::string_view, 12> kMarkGroups = {
    "chats",    "inbox",  "orgs",   "agents", "presence", "tree",
    "projects", "copies", "memory", "flows",  "settings", "people"};

// Whether the name is one of kMarkGroups.
bool IsMarkGroup(std::string_view name);

// A mark group and the rule by which a record's moved keys are taken ("key", "parent",
// "key+parent", "last", "whole"), in the document's order.
using MarkRules = std::vector<std::pair<std::string, std::string>>;

// One record kind of a source. Every member may be absent: an absent one is empty.
struct Kind {
  MarkRules Marks;      // moved by applying one record of the kind
  MarkRules PageMarks;  // moved by a page of the kind's records (the copy does not move them)
  // Empty: no parent; "prefix": the key up to its last "/"; any other text: the top-level member
  // of the record's JSON body that holds the parent.
  std::string Parent;
  std::vector<std::string> Cascade;  // kinds whose records go with a removed record of this kind
  std::string Newer;                 // the merge rule's name; empty: the arriving record wins
};

struct Source {
  std::vector<std::string> Reset;  // groups a reset frame moves whole
  std::vector<std::string> Frame;  // groups every frame moves whole
  std::map<std::string, Kind, std::less<>> Kinds;
};

using Sources = std::map<std::string, Source, std::less<>>;

// Decodes a table document and checks it. Throws base::Error with the decoder's or the check's
// own text ("chat: no mark \"chatz\"", "chat chat: cascades to \"x\", no other kind of it").
Sources Parse(std::string_view document);

// Loads the shipped table, once; a table that fails stops the program with
// "feedkinds: kinds.json: " and the failure's text. `quav serve` calls it at start; every
// lookup below loads it first all the same.
void Load();
// Parse of a document Load would take in place of the shipped one: a failure stops the program
// as a shipped table's would.
Sources ParseOrStop(std::string_view document);
// The shipped table.
const Sources& Table();

// The source of that name; an empty Source for one the table lacks.
const Source& SourceOf(std::string_view source);
// The kind of that source; an empty Kind for one its source does not list.
const Kind& KindOf(std::string_view source, std::string_view kind);
// The same two lookups in a given table.
const Source& SourceIn(const Sources& table, std::string_view source);
const Kind& KindIn(const Sources& table, std::string_view source, std::string_view kind);

// What a rule moves: the whole group, or these keys (possibly none).
struct Moved {
  bool whole = false;
  std::vector<std::string> keys;
};

// The keys a rule takes from a record's key and parent:
//   "key"         [key], none for an empty key
//   "parent"      [parent], none for an empty parent
//   "key+parent"  the key and then the parent, each when not empty, the parent only when it
//                 differs from the key
//   "last"        [the part of the key after its last "/"] (the whole key without one), none
//                 when that part is empty
//   "whole"       the whole group
//   anything else none.
Moved Keys(std::string_view rule, std::string_view key, std::string_view parent);

// The record's parent by the kind's rule: empty for no rule; the key up to its last "/" for
// "prefix" (empty without one); otherwise the string value of the body's top-level member of
// that name, empty when the body is no JSON object, lacks the member or holds no string there.
std::string ParentOf(const Kind& kind, std::string_view key, std::string_view body);

}  // namespace quav::feedkinds
