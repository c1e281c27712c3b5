/*
 * Applies edits to one JSON document in two phases, and converts edits, plans and receipts to and
 * from JSON. Snapshot::Plan changes an in-memory tree, formats it and loads the whole folder again
 * with the new text in place, recording which documents and variables that load used. Their
 * fingerprints travel in the Plan. Plan::Commit takes the folder lock, computes the fingerprints
 * again from the current files and variables, and writes only when they all match. The JSON
 * readers report malformed input as E_EDIT.
 */
#include "plydoc/plan.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/error.h"
#include "base/float.h"
#include "base/json.h"
#include "base/quote.h"
#include "plydoc/canon.h"
#include "plydoc/error.h"
#include "plydoc/json_text.h"
#include "plydoc/lock.h"
#include "plydoc/parse.h"
#include "plydoc/source.h"

namespace plydoc {

using quav::base::Quote;
namespace json = quav::base::json;

namespace {

// Numbers compare by value (1 equals 1.0); other scalars by kind and value.
bool scalarEqual(const Value& a, const Value& b) {
  if (a.is_number()) {
    if (!b.is_number()) return false;
    double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
    double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
    return x == y;
  }
  // diffInto handles an array or object on the left before it calls this, so only the right side
  // can still be a container here.
  if (b.is_object() || b.is_array() || b.is_number()) return false;
  return a == b;
}

// Appends the pointer of each difference. A key found on one side only is listed by its own
// pointer, without going into its members. {a: 1, b: 2} against {b: 3, c: 4} gives /a, /b and /c.
// Two roots of different kinds give the empty pointer, which stands for the whole tree.
void diffInto(const Value& a, const Value& b, const std::string& pointer,
              std::vector<std::string>& list) {
  if (a.is_object()) {
    if (!b.is_object()) {
      list.push_back(pointer);
      return;
    }
    const Object& x = a.as_object();
    const Object& y = b.as_object();
    auto ix = x.begin();
    auto iy = y.begin();
    while (ix != x.end() || iy != y.end()) {
      // A merge of two sorted sequences: it relies on Object iterating in key order. The smaller
      // key is missing on the other side, and equal keys advance both iterators.
      if (iy == y.end() || (ix != x.end() && ix->first < iy->first)) {
        list.push_back(pointer + "/" + escapePointerToken(ix->first));
        ++ix;
      } else if (ix == x.end() || iy->first < ix->first) {
        list.push_back(pointer + "/" + escapePointerToken(iy->first));
        ++iy;
      } else {
        diffInto(ix->second, iy->second, pointer + "/" + escapePointerToken(ix->first), list);
        ++ix;
        ++iy;
      }
    }
    return;
  }
  if (a.is_array()) {
    // Arrays of different length are reported as a whole, because an insertion near the front
    // would shift all later elements and make a comparison by index meaningless.
    if (!b.is_array() || b.as_array().size() != a.as_array().size()) {
      list.push_back(pointer);
      return;
    }
    for (size_t i = 0; i < a.as_array().size(); ++i) {
      diffInto(a.as_array()[i], b.as_array()[i], pointer + "/" + std::to_string(i), list);
    }
    return;
  }
  // Also covers a scalar that became a container, which scalarEqual reports as unequal.
  if (!scalarEqual(a, b)) list.push_back(pointer);
}

// Expects the value's first token to be consumed already and passed in as t. On return the value's
// last token is consumed, so the loops for arrays and objects can go straight on with Next.
Value ReadValue(json::Reader& r, json::Token t) {
  switch (t) {
    case json::Token::kNull:
      return Value();
    case json::Token::kTrue:
      return Value(true);
    case json::Token::kFalse:
      return Value(false);
    case json::Token::kString:
      return Value(r.Str());
    case json::Token::kNumber: {
      std::string text(r.NumberText());
      try {
        // A failed conversion becomes an E_EDIT error that quotes the number as it was written.
        return numberFromString(text);
      } catch (const std::exception& e) {
        throw errorf(E_EDIT, "number {} has no JSON-equivalent value: {}", Quote(text), e.what());
      }
    }
    case json::Token::kBeginArray: {
      Array out;
      for (json::Token next = r.Next(); next != json::Token::kEndArray; next = r.Next()) {
        out.push_back(ReadValue(r, next));
      }
      return Value(std::move(out));
    }
    case json::Token::kBeginObject: {
      Object out;
      for (json::Token next = r.Next(); next != json::Token::kEndObject; next = r.Next()) {
        // Copied out before the reader moves on to the member's value. If a key occurs twice, the
        // last value wins.
        std::string key = r.Str();
        out.insert_or_assign(std::move(key), ReadValue(r, r.Next()));
      }
      return Value(std::move(out));
    }
    default:
      throw errorf(E_EDIT, "unexpected JSON token in an edit");
  }
}

Edit ReadEditObject(json::Reader& r) {
  if (r.Next() != json::Token::kBeginObject) throw errorf(E_EDIT, "an edit must be a JSON object");
  Edit e;
  for (json::Token t = r.Next(); t != json::Token::kEndObject; t = r.Next()) {
    std::string key = r.Str();
    // Picks the string member that the key fills, so that the four text fields share one type
    // check. Null means that the key is "value" or an unknown one.
    std::string* field = key == "document"  ? &e.Document
                         : key == "op"      ? &e.Op
                         : key == "pointer" ? &e.Pointer
                         : key == "mode"    ? &e.Mode
                                            : nullptr;
    if (field != nullptr) {
      json::Token v = r.Next();
      if (v == json::Token::kString) {
        *field = r.Str();
      } else if (v == json::Token::kNull) {
        // Null counts as the empty string, the same as leaving the member out.
        field->clear();
      } else {
        throw errorf(E_EDIT, "edit member {} must be a string", Quote(key));
      }
    } else if (key == "value") {
      e.Value = ReadValue(r, r.Next());
    } else {
      // Steps over the whole value, nested ones included, so that the next token is again a key or
      // the end of the object.
      r.SkipValue();
    }
  }
  return e;
}

// Translates only the reader's SyntaxError. An E_EDIT error thrown inside f passes through
// unchanged and keeps its more precise message.
template <class F>
auto WithSyntaxWrapped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::SyntaxError&) {
    throw wrapf(E_EDIT, std::current_exception(), "invalid edit JSON");
  }
}

void WriteRevisions(json::Writer& w, const std::map<std::string, std::string>& revisions) {
  w.BeginObject();
  for (const auto& [k, v] : revisions) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

Value normalizeValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kFloat:
      // JSON has no notation for infinities and NaN. The recursion below applies the check at
      // every depth, so one such number anywhere refuses the whole value.
      if (!std::isfinite(v.as_float())) {
        throw errorf(E_EDIT, "number {} has no JSON-equivalent form",
                     quav::base::FormatFloatG(v.as_float()));
      }
      return v;
    case Kind::kArray: {
      Array out;
      out.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) out.push_back(normalizeValue(item));
      return Value(std::move(out));
    }
    case Kind::kObject: {
      Object out;
      for (const auto& [k, member] : v.as_object()) out.emplace(k, normalizeValue(member));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

Value escapeLiteral(const Value& v) {
  switch (v.kind()) {
    case Kind::kString: {
      std::string out;
      for (char c : v.as_string()) {
        out.push_back(c);
        if (c == '$') out.push_back('$');
      }
      // Only a leading "@" is doubled, while "$" is doubled wherever it stands: "@a$b" becomes
      // "@@a$$b".
      if (!out.empty() && out[0] == '@') out.insert(out.begin(), '@');
      return Value(std::move(out));
    }
    case Kind::kArray: {
      Array out;
      out.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) out.push_back(escapeLiteral(item));
      return Value(std::move(out));
    }
    case Kind::kObject: {
      Object out;
      // Only member values are escaped; the keys stay as they are.
      for (const auto& [k, member] : v.as_object()) out.emplace(k, escapeLiteral(member));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

std::vector<std::string> affectedPointers(const Value& before, const Value& after) {
  std::vector<std::string> list;
  diffInto(before, after, "", list);
  // The walk yields array elements by index, but the result is ordered as text, where "/10" comes
  // before "/2".
  std::sort(list.begin(), list.end());
  return list;
}

// Builds one line per name and fingerprints the text. With A set to 1 and B unset the text is
// "=A=1" and "-B", each ended by a newline. The different first characters keep a variable set to
// nothing apart from one that is not set. The order of names counts, so both phases must use the
// same list.
std::string variablesRevision(const std::vector<std::string>& names, vars& table) {
  std::string text;
  for (const auto& name : names) {
    if (auto v = table.lookup(name)) {
      text.append("=").append(name).append("=").append(*v).append("\n");
    } else {
      text += "-" + name + "\n";
    }
  }
  return revisionOf(text);
}

quav::base::Duration lockTimeoutOf(const CommitOptions& options) {
  return options.LockTimeout > quav::base::Duration::zero() ? options.LockTimeout
                                                            : kDefaultLockTimeout;
}

::plydoc::Plan Snapshot::Plan(const std::vector<Edit>& edits) const {
  // Must come first, since the next line reads edits[0].
  if (edits.empty()) throw errorf(E_EDIT, "a plan needs at least one edit");
  const std::string& key = edits[0].Document;
  for (const auto& e : edits) {
    if (e.Document != key) {
      throw errorf(E_UNSUPPORTED_EDIT,
                   "edits name both {} and {}; a plan edits exactly one document", Quote(key),
                   Quote(e.Document));
    }
  }
  auto doc_it = Documents.find(key);
  if (doc_it == Documents.end()) {
    throw errorf(E_EDIT, "no document {} in the snapshot of {}", Quote(key), Quote(Dir));
  }
  const Document& doc = doc_it->second;
  if (!doc.Writable) {
    throw errorf(E_UNSUPPORTED_EDIT, "document {} is {}; only JSON documents are writable",
                 Quote(key), doc.Format);
  }
  const docRecord& authored = byPath_.at(doc.Path);

  // Edits are applied in order to this local tree, so a later pointer sees the result of earlier
  // edits. An exception on the way leaves the snapshot as it was.
  Value tree = authored.parsed();
  for (size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    if (e.Op == "set") {
      Value v;
      try {
        v = normalizeValue(e.Value);
      } catch (...) {
        // Adds the position of the edit, counted from 0, to an error that would otherwise not say
        // which edit was at fault.
        throw wrapf(E_EDIT, std::current_exception(), "edit {}", i);
      }
      // A literal is escaped so that its "$" and leading "@" stand for themselves. An expression
      // is stored as given, which is why only a string makes sense there.
      if (e.Mode.empty() || e.Mode == "literal") {
        v = escapeLiteral(v);
      } else if (e.Mode == "expression") {
        if (!v.is_string())
          throw errorf(E_EDIT, "edit {}: expression mode requires a string value", i);
      } else {
        throw errorf(E_EDIT, "edit {}: unknown mode {}", i, Quote(e.Mode));
      }
      setAt(tree, e.Pointer, std::move(v));
    } else if (e.Op == "remove") {
      // Value and Mode are not looked at for this operation.
      removeAt(tree, e.Pointer);
    } else {
      throw errorf(E_EDIT, "edit {}: unknown op {} (want {} or {})", i, Quote(e.Op), Quote("set"),
                   Quote("remove"));
    }
  }

  std::string after = formatJSON(tree);
  recorder rec;
  // Puts the edited text in place of the file for the load below, so the candidate is computed
  // before anything is written.
  auto src = source({{doc.Path, after}});
  loader load(*src, captured_, &rec);
  Value candidate;
  try {
    candidate = load.loadTree(Dir);
  } catch (...) {
    asError(std::current_exception());
  }

  ::plydoc::Plan p;
  p.Document = key;
  p.Before = authored.data;
  p.After = std::move(after);
  // Compares effective trees, not the two texts of the document, so the pointers refer to the
  // folder's tree. It has to run before candidate is moved into the plan on the next line.
  p.Affected = affectedPointers(Tree, candidate);
  p.Candidate = std::move(candidate);
  p.Grafts = doc.Grafts;
  p.dir_ = Dir;
  p.path_ = doc.Path;
  p.live_ = live_;
  // Covers the documents that the candidate load read, which need not be the same set that the
  // snapshot read.
  for (const auto& path : rec.order) {
    std::string k = documentKey(Dir, path);
    // For the edited document this is the fingerprint of the new text, which is not on disk yet.
    // The assignment after the loop replaces it; otherwise Commit would find the unchanged file
    // stale.
    p.Revisions[k] = revisionOf(rec.docs.at(path).data);
    p.paths_[k] = path;
  }
  // Commit requires the file on disk still to be the text the edits were applied to.
  p.Revisions[key] = doc.Revision;
  // Set here as well, so that Commit finds a path for the edited document even if the candidate
  // load did not read it.
  p.paths_[key] = doc.Path;
  vars& table = load.table();
  p.Variables.assign(table.used.begin(), table.used.end());
  p.VariablesRevision = variablesRevision(p.Variables, table);
  return p;
}

Receipt Plan::Commit(const CommitOptions& options) const {
  // Held until the function returns, so that the checks and the write happen under one lock.
  HeldLock lock = acquireLock(dir_, lockTimeoutOf(options),
                              options.Clock != nullptr ? *options.Clock : quav::base::RealTime());
  envMap files;
  envMap origin;
  for (const auto& [key, expected] : Revisions) {
    const std::string& path = paths_.at(key);
    std::string bytes;
    try {
      // A file that has disappeared or cannot be read makes the plan stale, just like one with
      // other contents.
      bytes = readDocumentFile(path);
    } catch (...) {
      throw wrapf(E_STALE_PLAN, std::current_exception(), "document {} can no longer be read",
                  Quote(key));
    }
    std::string now = revisionOf(bytes);
    if (now != expected) {
      throw errorf(E_STALE_PLAN,
                   "document {} changed since the plan was made ({}, plan expected {})", Quote(key),
                   now, expected);
    }
    // The variables are rebuilt from the bytes just checked, not from a second read, so both
    // checks look at the same contents.
    if (key.ends_with(".env")) {
      std::vector<envPair> pairs;
      try {
        pairs = parseEnvFile(path, bytes);
      } catch (...) {
        throw wrapf(E_STALE_PLAN, std::current_exception(), "document {}", Quote(key));
      }
      for (auto& pair : pairs) {
        // Must precede the next line, which moves pair.name away.
        origin.insert_or_assign(pair.name, path);
        files.insert_or_assign(std::move(pair.name), std::move(pair.value));
      }
    }
  }
  vars table{std::move(files), std::move(origin), live_, {}};
  // Looks up only the names that the candidate used. A change to any other variable in the
  // environment does not make the plan stale.
  if (variablesRevision(Variables, table) != VariablesRevision) {
    throw errorf(E_STALE_PLAN,
                 "a variable the candidate depends on changed since the plan was made ([{}])",
                 fmt::join(Variables, " "));
  }
  // Reached only when every file and variable matched, so a stale plan leaves the document
  // untouched.
  atomicWrite(path_, After);
  Receipt r{Document, revisionOf(After), Revisions};
  // The copied map still has the fingerprint from before the write for this document. With the new
  // one in place, the receipt describes the files as they are after the commit.
  r.Revisions[Document] = r.Revision;
  return r;
}

// Stops after the edit's closing brace and does not look at what follows, so the caller can go on
// reading from the same reader.
Edit ReadEdit(json::Reader& r) {
  return WithSyntaxWrapped([&] { return ReadEditObject(r); });
}

Edit EditFromJSON(std::string_view text) {
  return WithSyntaxWrapped([&] {
    json::Reader r(text);
    Edit e = ReadEditObject(r);
    r.Next();  // the end of input, or a SyntaxError for trailing text
    return e;
  });
}

std::vector<Edit> EditsFromJSON(std::string_view text) {
  return WithSyntaxWrapped([&] {
    json::Reader r(text);
    // An empty array is accepted here and gives an empty list, which Snapshot::Plan then refuses.
    if (r.Next() != json::Token::kBeginArray) {
      throw errorf(E_EDIT, "a list of edits must be a JSON array");
    }
    std::vector<Edit> edits;
    while (r.Peek() != json::Token::kEndArray) edits.push_back(ReadEditObject(r));
    // The loop only peeked at the closing bracket, because ReadEditObject consumes the opening
    // token of each edit itself. This call takes the bracket, and the next one expects the end of
    // input, as in EditFromJSON.
    r.Next();
    r.Next();
    return edits;
  });
}

void ToJSON(json::Writer& w, const Edit& e) {
  w.BeginObject();
  w.Key("document");
  w.String(e.Document);
  w.Key("op");
  w.String(e.Op);
  w.Key("pointer");
  w.String(e.Pointer);
  w.Key("value");
  ToJSON(w, e.Value);
  // Left out when empty. Reading it back gives an empty Mode again, so nothing is lost.
  if (!e.Mode.empty()) {
    w.Key("mode");
    w.String(e.Mode);
  }
  w.EndObject();
}

// Writes the public members only. The folder, the paths and the variable source are not included,
// so the JSON describes a plan but does not hold all that Commit needs.
void ToJSON(json::Writer& w, const Plan& p) {
  w.BeginObject();
  w.Key("document");
  w.String(p.Document);
  w.Key("before");
  w.String(p.Before);
  w.Key("after");
  w.String(p.After);
  w.Key("candidate");
  ToJSON(w, p.Candidate);
  w.Key("affected");
  WriteStrings(w, p.Affected);
  w.Key("grafts");
  w.BeginArray();
  for (const auto& g : p.Grafts) ToJSON(w, g);
  w.EndArray();
  w.Key("revisions");
  WriteRevisions(w, p.Revisions);
  w.Key("variables");
  WriteStrings(w, p.Variables);
  w.Key("variables_revision");
  w.String(p.VariablesRevision);
  w.EndObject();
}

void ToJSON(json::Writer& w, const Receipt& r) {
  w.BeginObject();
  w.Key("document");
  w.String(r.Document);
  w.Key("revision");
  w.String(r.Revision);
  w.Key("revisions");
  // The map iterates in key order, so equal receipts give the same text.
  WriteRevisions(w, r.Revisions);
  w.EndObject();
}

std::string ToJSON(const Edit& e) { return JSONText(e); }
std::string ToJSON(const Plan& p) { return JSONText(p); }
std::string ToJSON(const Receipt& r) { return JSONText(r); }

}  // namespace plydoc
