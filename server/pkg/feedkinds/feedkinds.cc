/*
 * Reads the table of sources and their kinds from the built-in kinds.json, checks it, and answers
 * lookups in it for the rest of the process. Parse decodes the whole document before checking it;
 * Loaded does this once, on first use, and a bad table stops the program. Lookups of unknown names
 * give empty entries and no failure. Keys and ParentOf do not touch the table: they apply a rule
 * or a Kind taken from it to one key and body.
 */
#include "server/pkg/feedkinds/feedkinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "server/pkg/feedkinds/kinds_files.h"

namespace quav::feedkinds {
namespace {

using Json = nlohmann::ordered_json;

// Keep in step with the branches of Keys: a rule listed here without a branch there would pass
// Check and then move nothing.
constexpr std::array<std::string_view, 5> kRules = {"key", "parent", "key+parent", "last", "whole"};

// The member's value, or nullptr when it is absent or null (both read as empty).
const Json* Member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returns its own argument by reference. The loops over items() depend on this: they walk nodes
// inside the parsed document, where a returned copy would be gone before the first step.
const Json& ObjectAt(const Json& v, const std::string& where) {
  if (!v.is_object()) throw base::Error(fmt::format("{} is not an object", where));
  return v;
}

std::string TextAt(const Json& v, const std::string& where) {
  if (!v.is_string()) throw base::Error(fmt::format("{} is not a text", where));
  return v.get<std::string>();
}

std::vector<std::string> Names(const Json& object, const char* name, const std::string& where) {
  std::vector<std::string> out;
  const Json* v = Member(object, name);
  if (!v) return out;
  const std::string at = where + " " + name;
  if (!v->is_array()) throw base::Error(fmt::format("{} is not a list", at));
  // Only the list as a whole may be null; a null element is not a text and is refused.
  for (const Json& e : *v) out.push_back(TextAt(e, at));
  return out;
}

// Pairs each mark group with its rule, in the document's order. The names are taken as they come
// here; Check judges them later.
MarkRules Rules(const Json& object, const char* name, const std::string& where) {
  MarkRules out;
  const Json* v = Member(object, name);
  if (!v) return out;
  const std::string at = where + " " + name;
  for (const auto& [group, rule] : ObjectAt(*v, at).items()) {
    out.emplace_back(group, TextAt(rule, at + " " + group));
  }
  return out;
}

Kind KindFrom(const Json& v, const std::string& where) {
  Kind k;
  // A kind written as null is still a known kind, with every field empty. Check needs its entry
  // when another kind cascades to it.
  if (v.is_null()) return k;
  ObjectAt(v, where);
  k.Marks = Rules(v, "marks", where);
  k.PageMarks = Rules(v, "pageMarks", where);
  if (const Json* p = Member(v, "parent")) k.Parent = TextAt(*p, where + " parent");
  k.Cascade = Names(v, "cascade", where);
  if (const Json* n = Member(v, "newer")) k.Newer = TextAt(*n, where + " newer");
  return k;
}

Sources Decode(std::string_view document) {
  Json doc;
  try {
    doc = Json::parse(document);
  } catch (const Json::exception& e) {
    // Turns the library's exception into base::Error, so that Parse reports bad JSON and a bad
    // table in the same way.
    throw base::Error(e.what());
  }
  Sources out;
  if (doc.is_null()) return out;
  for (const auto& [name, value] : ObjectAt(doc, "the table").items()) {
    // Made before the null test, so that a source written as null is in the table with nothing
    // set.
    Source& s = out[name];
    if (value.is_null()) continue;
    ObjectAt(value, name);
    s.Reset = Names(value, "reset", name);
    s.Frame = Names(value, "frame", name);
    if (const Json* kinds = Member(value, "kinds")) {
      for (const auto& [kind, k] : ObjectAt(*kinds, name + " kinds").items()) {
        s.Kinds[kind] = KindFrom(k, name + " " + kind);
      }
    }
  }
  return out;
}

bool IsRule(std::string_view rule) {
  return std::find(kRules.begin(), kRules.end(), rule) != kRules.end();
}

// Runs on the finished table because a cascade may name a kind that stands later in the document.
void Check(const Sources& table) {
  for (const auto& [name, source] : table) {
    for (const auto* groups : {&source.Reset, &source.Frame}) {
      for (const auto& g : *groups) {
        if (!IsMarkGroup(g)) throw base::Error(fmt::format("{}: no mark {}", name, base::Quote(g)));
      }
    }
    for (const auto& [kind_name, kind] : source.Kinds) {
      for (const auto* rules : {&kind.Marks, &kind.PageMarks}) {
        for (const auto& [group, rule] : *rules) {
          if (!IsMarkGroup(group) || !IsRule(rule)) {
            throw base::Error(fmt::format("{} {}: mark {} moved {}", name, kind_name,
                                          base::Quote(group), base::Quote(rule)));
          }
          // Without a parent, "parent" would give no key at all and "key+parent" just the key, so
          // such a rule is refused at load.
          if (kind.Parent.empty() && (rule == "parent" || rule == "key+parent")) {
            throw base::Error(
                fmt::format("{} {}: moves {} by a parent it has none of", name, kind_name, group));
          }
        }
      }
      for (const auto& c : kind.Cascade) {
        // A cascade stays within its source and may not name the kind itself.
        if (c == kind_name || source.Kinds.find(c) == source.Kinds.end()) {
          throw base::Error(fmt::format("{} {}: cascades to {}, no other kind of it", name,
                                        kind_name, base::Quote(c)));
        }
      }
    }
  }
}

[[noreturn]] void Stop(std::string_view why) {
  base::Fatal(std::string("feedkinds: kinds.json: ").append(why));
}

const Sources& Loaded() {
  static const Sources* table = [] {
    const auto& files = embedded::Files();
    auto it = files.find("kinds.json");
    if (it == files.end()) Stop("not built into the program");
    // Never deleted, so references from Table, SourceOf and KindOf stay valid even while statics
    // are destroyed at exit. The initialisation of a local static runs once, also when several
    // threads arrive together.
    return new Sources(ParseOrStop(it->second));
  }();
  return *table;
}

}  // namespace

bool IsMarkGroup(std::string_view name) {
  return std::find(kMarkGroups.begin(), kMarkGroups.end(), name) != kMarkGroups.end();
}

Sources Parse(std::string_view document) {
  Sources table = Decode(document);
  Check(table);
  return table;
}

Sources ParseOrStop(std::string_view document) {
  try {
    return Parse(document);
  } catch (const std::exception& e) {
    // Stop does not return, so no value is needed after it. Its message names kinds.json whatever
    // document was passed.
    Stop(e.what());
  }
}

// Called early, this makes a bad table stop the program then and not at the first lookup.
void Load() { Loaded(); }

const Sources& Table() { return Loaded(); }

// The result points into the caller's table, or to a shared empty Source when the name is unknown,
// so the table must outlive it.
const Source& SourceIn(const Sources& table, std::string_view source) {
  static const Source none;
  auto it = table.find(source);
  return it == table.end() ? none : it->second;
}

const Kind& KindIn(const Sources& table, std::string_view source, std::string_view kind) {
  static const Kind none;
  // An unknown source comes back with no kinds, so the one search below covers both misses.
  const Source& s = SourceIn(table, source);
  auto it = s.Kinds.find(kind);
  return it == s.Kinds.end() ? none : it->second;
}

const Source& SourceOf(std::string_view source) { return SourceIn(Loaded(), source); }

const Kind& KindOf(std::string_view source, std::string_view kind) {
  return KindIn(Loaded(), source, kind);
}

// For key "a/b" and parent "a", "key" gives "a/b", "parent" gives "a", "key+parent" gives both and
// "last" gives "b". Empty keys are left out and a parent equal to the key is not repeated, so the
// list may be empty, as for "last" with "a/". An unknown rule gives no keys and leaves whole
// unset.
Moved Keys(std::string_view rule, std::string_view key, std::string_view parent) {
  Moved m;
  if (rule == "whole") {
    m.whole = true;
  } else if (rule == "key") {
    if (!key.empty()) m.keys.emplace_back(key);
  } else if (rule == "parent") {
    if (!parent.empty()) m.keys.emplace_back(parent);
  } else if (rule == "key+parent") {
    if (!key.empty()) m.keys.emplace_back(key);
    if (!parent.empty() && parent != key) m.keys.emplace_back(parent);
  } else if (rule == "last") {
    const size_t slash = key.rfind('/');
    std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
    if (!last.empty()) m.keys.emplace_back(last);
  }
  return m;
}

std::string ParentOf(const Kind& kind, std::string_view key, std::string_view body) {
  if (kind.Parent.empty()) return "";
  // "prefix" is a reserved word here, not a body member: "a/b/c" has the parent "a/b", and a key
  // without a slash has none.
  if (kind.Parent == "prefix") {
    const size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? "" : std::string(key.substr(0, slash));
  }
  // The whole body must be one JSON object; the member's last occurrence counts.
  std::string parent;
  try {
    base::json::Reader r(body);
    if (r.Next() != base::json::Token::kBeginObject) return "";
    while (r.Next() == base::json::Token::kString) {
      const bool wanted = r.Str() == kind.Parent;
      if (!wanted) {
        // Steps over the whole value, so a member of the wanted name inside a nested object is not
        // taken.
        r.SkipValue();
        continue;
      }
      if (r.Peek() == base::json::Token::kString) {
        r.Next();
        parent = r.Str();
      } else {
        // A later occurrence that is not a text undoes an earlier one: {"p":"a","p":5} gives no
        // parent for "p".
        parent.clear();
        r.SkipValue();
      }
    }
    // The body is judged as a whole: with anything after the object, a parent already found is
    // dropped. A syntax error further on has the same effect and does not reach the caller.
    if (r.Next() != base::json::Token::kEnd) return "";
  } catch (const base::json::SyntaxError&) {
    return "";
  }
  return parent;
}

}  // namespace quav::feedkinds
