/*
 * Replaces include strings in a parsed tree by the documents they name, and traces an effective
 * pointer back to the document that wrote its value. Loading recurses between resolveIncludes and
 * resolveIncludeString, changing the tree in place and interpolating the other strings on the way.
 * The positions live on the call stack and point at one another, so a caller's position must
 * outlive the recursion below it. Inspect crosses the same directives in the recorded documents,
 * and both directions take paths from includeTarget, so they agree on which document a directive
 * names.
 */
#include "plydoc/include.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "plydoc/canon.h"
#include "plydoc/error.h"
#include "plydoc/json_text.h"
#include "plydoc/parse.h"
#include "plydoc/snapshot.h"

namespace plydoc {

using quav::base::Quote;

namespace {

constexpr std::string_view kIncludePrefix = "@file:";

// The target's extension is one of the three document formats, exactly.
bool HasDocumentExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  return ext == ".json" || ext == ".yaml" || ext == ".yml" || ext == ".toml";
}

// Files a and b with target a give "a -> b -> a".
std::string JoinedPath(const std::vector<std::string>& files, const std::string& target) {
  std::string out;
  for (const auto& f : files) {
    out += f;
    out += " -> ";
  }
  return out + target;
}

}  // namespace

// The result points at this position and views t, so both must outlive it. Only a document's root
// carries directive; positions below reach it through RootOf.
walk walk::step(std::string_view t) const {
  return walk{doc, dir, files, chain, this, t, nullptr, depth + 1};
}

namespace {
// Appends the tokens from the document's root down to w.
void AppendSrc(std::string& out, const walk* w) {
  // The root adds nothing, so a document's root has the empty pointer.
  if (w == nullptr || w->parent == nullptr) return;
  AppendSrc(out, w->parent);
  out.push_back('/');
  out.append(escapePointerToken(w->token));
}
const walk* RootOf(const walk* w) {
  while (w->parent != nullptr) w = w->parent;
  return w;
}
}  // namespace

std::string walk::src() const {
  std::string out;
  AppendSrc(out, this);
  return out;
}

// With a directive at /a/b and the value at /c in the included document, src is "/c" and eff is
// "/a/b/c". Nested includes add their prefixes through the directive's own eff.
std::string walk::eff() const {
  const walk* root = RootOf(this);
  std::string out = root->directive != nullptr ? root->directive->eff() : std::string();
  AppendSrc(out, this);
  return out;
}

std::string includeTarget(std::string_view text, std::string_view dir) {
  if (quav::base::IsAbsPath(text)) return quav::base::CleanPath(text);
  // Joined paths come back clean; only two empty ones join to an empty path, which cleans to ".".
  std::string joined = quav::base::JoinPath(dir, text);
  return joined.empty() ? quav::base::CleanPath(joined) : joined;
}

void loader::resolveIncludes(Value& value, const walk& w) {
  // Each document is bounded on its own; includes nested inside one another could still stack
  // their depths into an effective tree deep enough to overflow the stack when walked.
  if ((value.is_object() || value.is_array()) && w.depth >= kMaxDepth) {
    throw errorf(E_PARSE, "{}: nesting deeper than {} levels", w.doc, kMaxDepth);
  }
  switch (value.kind()) {
    case Kind::kObject:
      for (auto& [k, member] : value.as_object()) resolveIncludes(member, w.step(k));
      return;
    case Kind::kArray: {
      Array& items = value.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        // Named, because the step only views it and the recursion below still reads it.
        std::string index = std::to_string(i);
        resolveIncludes(items[i], w.step(index));
      }
      return;
    }
    case Kind::kString: {
      const std::string& text = value.as_string();
      if (!text.empty() && text[0] == '@') {
        if (!text.starts_with("@@")) {
          // An included document comes back resolved and interpolated.
          value = resolveIncludeString(text, w);
          return;
        }
        value = Value(text.substr(1));  // a literal leading @
      }
      // Works on value, since text refers to the string that the assignment above replaces. So
      // "@@a" is interpolated as "@a".
      interpolateHere(value);
      return;
    }
    default:
      return;
  }
}

// Keeps the first failure instead of throwing it, so the walk still reaches the remaining includes
// and their failures. Strings after that failure stay uninterpolated.
void loader::interpolateHere(Value& value) {
  if (interpolating_ == nullptr || uninterpolated_) return;
  if (value.as_string().find('$') == std::string::npos) return;
  try {
    value = interpolateString(value.as_string(), *interpolating_);
  } catch (...) {
    uninterpolated_ = std::current_exception();
  }
}

Value loader::resolveIncludeString(std::string text, const walk& w) {
  if (text.empty() || text[0] != '@') return Value(std::move(text));
  if (text.starts_with("@@")) return Value(text.substr(1));
  if (!text.starts_with(kIncludePrefix)) {
    throw errorf(E_SUBSTITUTION, "unknown directive {} (write {} to mean a literal leading @)",
                 Quote(text), Quote("@" + text));
  }
  std::string target = includeTarget(std::string_view(text).substr(kIncludePrefix.size()), w.dir);
  if (!HasDocumentExtension(target)) {
    throw errorf(E_INCLUDE, "unsupported include extension: {}", Quote(text));
  }
  // files holds just the documents open on the way here, so two siblings may include the same
  // document; only a target that is already open makes a cycle.
  for (const auto& f : *w.files) {
    if (f == target)
      throw errorf(E_INCLUDE_CYCLE, "include cycle: {}", JoinedPath(*w.files, target));
  }
  // files counts the entrypoint too: the 100th nested include sees 100 entries and passes, the
  // 101st sees 101 and is refused.
  if (w.files->size() > kMaxIncludeFiles) {
    throw errorf(E_INCLUDE_CYCLE, "include nesting deeper than {} files: {}", kMaxIncludeFiles,
                 JoinedPath(*w.files, target));
  }
  Value parsed;
  try {
    parsed = parseDocument(target);
  } catch (const Error&) {
    // Keeps the code of a failure that already has one; the handler below gives the rest
    // E_INCLUDE.
    throw;
  } catch (...) {
    throw wrapf(E_INCLUDE, std::current_exception(), "cannot read include target {}",
                Quote(target));
  }
  // Copies, so that this target does not show up in the path or chain of the directive's siblings.
  std::vector<std::string> files = *w.files;
  files.push_back(target);
  std::vector<Reference> chain = *w.chain;
  chain.push_back(Reference{std::string(w.doc), w.src()});
  // Recorded before the nested walk, so an outer include's graft precedes those inside it.
  if (recorder_ != nullptr) recorder_->graft(target, Graft{w.eff(), chain});
  std::string target_dir = quav::base::DirPath(target);
  // No parent makes src start afresh in the target, while the directive's position and depth carry
  // on, so eff and the nesting limit span documents.
  walk inner{target, target_dir, &files, &chain, nullptr, {}, &w, w.depth};
  resolveIncludes(parsed, inner);
  return parsed;
}

// cur, value and inner move together: the document, the place in it and that place's pointer. For
// /db/port, where the entrypoint's db includes another document, the chain gets the entrypoint
// with "/db", and the answer is that document with "/port".
Origin Snapshot::Inspect(std::string_view pointer) const {
  std::vector<std::string> tokens = parsePointer(pointer);
  const docRecord* cur = &byPath_.at(entrypointPath());
  const Value* value = &cur->parsed();
  std::string inner;
  std::vector<Reference> chain;

  auto follow_includes = [&] {
    // A loop, because an included document may itself be nothing but a directive.
    while (value->is_string() && value->as_string().starts_with(kIncludePrefix)) {
      std::string target =
          includeTarget(std::string_view(value->as_string()).substr(kIncludePrefix.size()),
                        quav::base::DirPath(cur->path));
      auto it = byPath_.find(target);
      if (it == byPath_.end()) {
        throw errorf(E_PATH, "include {} was not loaded by this snapshot", Quote(target));
      }
      chain.push_back(Reference{keyOf(cur->path), inner});
      cur = &it->second;
      value = &cur->parsed();
      inner.clear();
    }
  };

  for (const auto& token : tokens) {
    follow_includes();
    if (value->is_object()) {
      value = value->Find(token);
      if (value == nullptr) {
        throw errorf(E_PATH, "effective pointer {}: no member {}", Quote(pointer), Quote(token));
      }
    } else if (value->is_array()) {
      auto index = arrayIndex(token);
      if (!index || *index >= value->as_array().size()) {
        throw errorf(E_PATH, "effective pointer {}: array index {} does not exist", Quote(pointer),
                     Quote(token));
      }
      value = &value->as_array()[*index];
    } else {
      throw errorf(E_PATH, "effective pointer {}: cannot descend into a scalar at {}",
                   Quote(pointer), Quote(token));
    }
    inner += "/" + escapePointerToken(token);
  }
  // The pointer may end on a directive; the origin is then the root of the included document, with
  // an empty Pointer.
  follow_includes();

  Origin o;
  o.Effective = std::string(pointer);
  o.Document = keyOf(cur->path);
  o.Pointer = inner;
  o.Authored = *value;
  o.Chain = std::move(chain);
  // A document without an entry in Documents is reported as not writable.
  if (auto it = Documents.find(o.Document); it != Documents.end()) {
    o.Writable = it->second.Writable;
  }
  if (value->is_string()) o.Variables = variablesOf(value->as_string());
  return o;
}

std::vector<Variable> Snapshot::variablesOf(std::string_view text) const {
  std::vector<Variable> out;
  std::vector<reference> refs = scanReferences(text);
  if (refs.empty()) return out;
  // The env files' variables as the load read them from the recorded bytes.
  vars table{envFiles_, envOrigin_, captured_.lookup(), {}, &captured_};
  for (const auto& ref : refs) {
    Variable v{ref.name, "", ""};
    if (auto place = table.where(ref.name)) {
      v.Origin = place->origin;
      if (place->origin == "file") v.File = keyOf(place->file);
    } else {
      // Reached only when no source has the name, so a set variable is never reported as
      // "default", even if the reference has one.
      v.Origin = ref.hasDefault ? "default" : "unset";
    }
    out.push_back(std::move(v));
  }
  return out;
}

void ToJSON(quav::base::json::Writer& w, const Origin& o) {
  w.BeginObject();
  w.Key("effective");
  w.String(o.Effective);
  w.Key("document");
  w.String(o.Document);
  w.Key("pointer");
  w.String(o.Pointer);
  w.Key("authored");
  ToJSON(w, o.Authored);
  w.Key("chain");
  w.BeginArray();
  for (const auto& r : o.Chain) ToJSON(w, r);
  w.EndArray();
  w.Key("variables");
  w.BeginArray();
  for (const auto& v : o.Variables) ToJSON(w, v);
  w.EndArray();
  w.Key("writable");
  w.Bool(o.Writable);
  w.EndObject();
}

// JSONText calls the writer overload above, so both forms give the same keys in the same order.
std::string ToJSON(const Origin& o) { return JSONText(o); }

}  // namespace plydoc
