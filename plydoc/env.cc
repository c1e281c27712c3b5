/*
 * Reads NAME=value files into one variable table and substitutes the values into the strings of a
 * configuration tree. Loading takes the folder's env files in sorted order and refuses a name
 * defined twice, whether in one file or across two. Interpolation asks the table for a name,
 * process variables before file ones, and falls back to the reference's default. A lookup records
 * the name and may return a view into a buffer the table owns, so the value is copied out before
 * the next lookup. A string that is a single reference from end to end may turn into a null,
 * boolean or number.
 */
#include "plydoc/env.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "plydoc/error.h"
#include "plydoc/json_text.h"
#include "plydoc/parse.h"
#include "plydoc/source.h"

namespace plydoc {

using quav::base::Quote;

namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// The end of the bare name that starts at `pos`.
size_t NameEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && IsNameChar(s[pos])) ++pos;
  return pos;
}

// ^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?$
bool IsJSONNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero stands alone: for "01" the index stops at 1 of 2 and the final comparison
  // refuses the text.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    digits();
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs at least one digit after it, so "1." is no number.
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The parts of a braced reference: views into the text that holds it.
struct braced {
  std::string_view name;
  std::string_view def;
  // Tells "${A:-}", whose default is the empty string, from "${A}", which has none; `def` is empty
  // in both.
  bool hasDefault = false;
};

// `body` is the text between the braces; `s` is the whole string and serves only the error
// messages.
braced parseBraced(std::string_view body, std::string_view s) {
  if (body.empty()) throw errorf(E_SUBSTITUTION, "empty {} in {}", Quote("${}"), Quote(s));
  braced b;
  // The first colon splits the body, so "UNSET:-a:b-c" gives the name UNSET and the default
  // "a:b-c".
  size_t colon = body.find(':');
  if (colon != std::string_view::npos) {
    if (colon + 1 >= body.size() || body[colon + 1] != '-') {
      throw errorf(E_SUBSTITUTION, "reserved modifier in {} (only {} is defined)",
                   Quote(fmt::format("${{{}}}", body)), Quote(":-"));
    }
    b.name = body.substr(0, colon);
    b.def = body.substr(colon + 2);
    b.hasDefault = true;
  } else {
    b.name = body;
  }
  // Checked for both forms: it catches "${:-x}" with its empty name, and "${A?}", where the
  // operator has no colon and so stays part of the name.
  if (!isVariableName(b.name)) {
    throw errorf(E_SUBSTITUTION, "invalid variable name {} in {}", Quote(b.name), Quote(s));
  }
  return b;
}

// Appends the reference's value to `out`.
void appendReference(std::string& out, vars& table, std::string_view name, std::string_view def,
                     bool hasDefault, std::string_view s) {
  // A variable set to the empty string counts as found, so "${EMPTY:-d}" yields "" and not "d".
  // The view is appended at once, before another lookup can replace the text behind it.
  if (auto v = table.lookup(name)) {
    out += *v;
  } else if (hasDefault) {
    out += def;
  } else {
    throw errorf(E_MISSING_VAR, "variable {} is not set (referenced in {})", Quote(name), Quote(s));
  }
}

}  // namespace

// The map moves into the returned function, which therefore depends on nothing the caller keeps.
envSource mapEnv(envMap m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

capturedEnv::capturedEnv(const envMap& vars) {
  size_t bytes = 0;
  // The exact total is summed first, so the appends below fit into the room reserved and do not
  // move the text.
  for (const auto& [name, value] : vars) bytes += name.size() + value.size();
  reserve(bytes, vars.size());
  for (const auto& [name, value] : vars) add(name, value);
}

void capturedEnv::reserve(size_t bytes, size_t entries) {
  text_.reserve(bytes);
  entries_.reserve(entries);
}

void capturedEnv::add(std::string_view name, std::string_view value) {
  // Offsets are taken before the append, while the size of the text is still where the name will
  // start. With 4 bytes held, adding B with "x=y" gives name 4, size 1 and value 5, size 3.
  // Offsets, unlike pointers, survive growth and moves of the text.
  entry e{text_.size(), name.size(), text_.size() + name.size(), value.size()};
  text_.append(name).append(value);
  entries_.push_back(e);
}

std::optional<std::string_view> capturedEnv::find(std::string_view name) const {
  // A load asks for a few names; a search from the end finds the entry that counts.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->nameSize == name.size() &&
        std::string_view(text_).substr(it->name, it->nameSize) == name) {
      return std::string_view(text_).substr(it->value, it->valueSize);
    }
  }
  return std::nullopt;
}

envSource capturedEnv::lookup() const {
  return [this](std::string_view name) -> std::optional<std::string> {
    // The function type returns an owned string, so the view is copied here; calling `find`
    // directly avoids that.
    if (auto v = find(name)) return std::string(*v);
    return std::nullopt;
  };
}

bool isVariableName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  return NameEnd(name, 1) == name.size();
}

std::vector<envPair> parseEnvFile(std::string_view path, std::string_view text) {
  std::vector<envPair> pairs;
  std::map<std::string, int, std::less<>> first_line;
  int line_no = 0;
  size_t pos = 0;
  // The bound is inclusive: "A=1\n" has a last, empty line at position 4, which equals the size.
  // It is skipped as blank, and position 5 then ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Counted before blank lines and comments are skipped, so messages give the line's place in
    // the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = quav::base::TrimUnicodeSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw errorf(E_PARSE, "{}:{}: not a NAME=value line: {}", path, line_no, Quote(line));
    }
    // Only the first '=' splits, so "A=a=b" has the value "a=b". The name is not trimmed: "A = 1"
    // gives "A " and is refused.
    std::string name(line.substr(0, eq));
    if (!isVariableName(name)) {
      throw errorf(E_PARSE, "{}:{}: invalid variable name {}", path, line_no, Quote(name));
    }
    if (auto it = first_line.find(name); it != first_line.end()) {
      throw errorf(E_ENV_CONFLICT, "variable {} defined twice in {} (lines {} and {})", Quote(name),
                   Quote(path), it->second, line_no);
    }
    first_line.emplace(name, line_no);
    std::string_view value = quav::base::TrimUnicodeSpace(line.substr(eq + 1));
    // Quotes come off after the trim, so spaces inside them survive. The size test keeps a lone
    // quote from matching itself: "A='" has the value "'". Nothing inside the quotes is unescaped.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // No process variable can hold one, and the value may be a secret: named, not quoted.
    if (value.find('\0') != std::string_view::npos) {
      throw errorf(E_PARSE, "{}:{}: invalid value of variable {} (it holds a NUL byte)", path,
                   line_no, Quote(name));
    }
    pairs.push_back({std::move(name), std::string(value)});
  }
  return pairs;
}

envFiles loader::loadEnvFiles(const std::string& dir) {
  std::vector<std::string> names;
  try {
    names = source_.envFileNames(dir);
  } catch (...) {
    throw wrapf(E_PARSE, std::current_exception(), "cannot read config directory {}", Quote(dir));
  }
  // Sorting fixes the order of the records and which of two conflicting files is named first,
  // whatever order the source lists them in.
  std::sort(names.begin(), names.end());
  envFiles out;
  for (const auto& name : names) {
    std::string path = pathInFolder(dir, name);
    std::string bytes;
    try {
      bytes = source_.readFile(path);
    } catch (const Error&) {
      // An Error from the source already carries its own code and message, so it passes unchanged;
      // other exceptions are wrapped with the path.
      throw;
    } catch (...) {
      throw wrapf(E_PARSE, std::current_exception(), "cannot read env file {}", Quote(path));
    }
    checkUTF8(path, bytes);
    // Parsed before the record takes the bytes by move. The pairs own their strings, so they stay
    // good afterwards, and a file that fails to parse is not recorded.
    auto pairs = parseEnvFile(path, bytes);
    if (recorder_ != nullptr) {
      recorder_->record(docRecord{path, std::move(bytes), "env", nullptr, {}});
    }
    for (auto& p : pairs) {
      if (auto it = out.origin.find(p.name); it != out.origin.end()) {
        throw errorf(E_ENV_CONFLICT, "variable {} defined in both {} and {}", Quote(p.name),
                     Quote(it->second), Quote(path));
      }
      // The origin copies the name first, because the next line moves it away.
      out.origin.emplace(p.name, path);
      out.files.emplace(std::move(p.name), std::move(p.value));
    }
  }
  return out;
}

std::optional<std::string_view> vars::lookup(std::string_view name) {
  // Most names are looked up again and again: a node is made only for the first time.
  if (auto at = used.lower_bound(name); at == used.end() || *at != name)
    used.emplace_hint(at, name);
  // When `captured` is set, `proc` is not asked at all, even for a name that is absent there; the
  // files come next.
  if (captured != nullptr) {
    if (auto v = captured->find(name)) return v;
  } else if (proc) {
    if (auto v = proc(name)) {
      // The function returns a temporary string, so it is kept in the table for the returned view
      // to refer to.
      held = std::move(*v);
      return std::string_view(held);
    }
  }
  if (auto it = files.find(name); it != files.end()) return std::string_view(it->second);
  return std::nullopt;
}

std::optional<vars::place> vars::where(std::string_view name) const {
  if (proc && proc(name)) return place{"process", ""};
  if (auto it = origin.find(name); it != origin.end()) return place{"file", it->second};
  return std::nullopt;
}

Value interpolateString(const std::string& s, vars& table) {
  // Text without a dollar sign is not typed: an authored string "80" stays a string.
  if (s.find('$') == std::string::npos) return Value(s);
  std::string out;
  bool whole_reference = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) throw errorf(E_SUBSTITUTION, "trailing {} in {}", Quote("$"), Quote(s));
    char next = s[i + 1];
    size_t start = i;
    if (next == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (IsNameStart(next)) {
      size_t end = NameEnd(s, i + 1);
      appendReference(out, table, std::string_view(s).substr(i + 1, end - i - 1), {}, false, s);
      i = end;
    } else if (next == '{') {
      // The first closing brace ends the reference, so "${UNSET:-a}b}" is the default "a" followed
      // by the plain text "b}".
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        throw errorf(E_SUBSTITUTION, "unterminated {} in {}", Quote("${"), Quote(s));
      }
      braced b = parseBraced(std::string_view(s).substr(i + 2, close - i - 2), s);
      appendReference(out, table, b.name, b.def, b.hasDefault, s);
      i = close + 1;
    } else {
      throw errorf(E_SUBSTITUTION, "malformed {} reference in {}", Quote("$"), Quote(s));
    }
    // True only when one reference spans the string. In "$PORT$PORT" the first ends at 5 of 10 and
    // the second starts at 5, so the result stays the text "8080".
    if (start == 0 && i == s.size()) whole_reference = true;
  }
  if (whole_reference) {
    if (auto typed = typedScalar(out)) return std::move(*typed);
  }
  return Value(std::move(out));
}

Value interpolate(const Value& v, vars& table) {
  Value out = v;
  interpolateInPlace(out, table);
  return out;
}

void interpolateInPlace(Value& v, vars& table) {
  switch (v.kind()) {
    case Kind::kObject:
      // Only member values are visited; a key such as "$key" stays as written.
      for (auto& [k, member] : v.as_object()) interpolateInPlace(member, table);
      return;
    case Kind::kArray:
      for (auto& item : v.as_array()) interpolateInPlace(item, table);
      return;
    case Kind::kString:
      // The new value is complete before the assignment replaces the string it was read from.
      if (v.as_string().find('$') != std::string::npos) v = interpolateString(v.as_string(), table);
      return;
    default:
      return;
  }
}

std::optional<Value> typedScalar(std::string_view text) {
  if (text == "null") return Value();
  if (text == "true") return Value(true);
  if (text == "false") return Value(false);
  if (!IsJSONNumberText(text)) return std::nullopt;
  try {
    // Text can fit the number grammar and still be refused here, as "1e400" is; it then counts as
    // plain text.
    return numberFromString(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<reference> scanReferences(std::string_view text) {
  std::vector<reference> refs;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '$') {
      // Steps over both signs, so "$$C" does not list C.
      i += 2;
    } else if (IsNameStart(next)) {
      size_t end = NameEnd(text, i + 1);
      refs.push_back({std::string(text.substr(i + 1, end - i - 1)), false});
      i = end;
    } else if (next == '{') {
      size_t close = text.find('}', i + 2);
      // Without a closing brace nothing after this point can be told apart, so the scan ends with
      // what it has.
      if (close == std::string_view::npos) break;
      std::string_view body = text.substr(i + 2, close - i - 2);
      size_t colon = body.find(':');
      if (colon == std::string_view::npos) {
        refs.push_back({std::string(body), false});
      } else {
        // Any colon marks a default, even in "${E:=y}", which interpolation refuses.
        refs.push_back({std::string(body.substr(0, colon)), true});
      }
      i = close + 1;
    } else {
      ++i;
    }
  }
  return refs;
}

void ToJSON(quav::base::json::Writer& w, const Variable& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("origin");
  w.String(v.Origin);
  if (!v.File.empty()) {
    w.Key("file");
    w.String(v.File);
  }
  w.EndObject();
}

std::string ToJSON(const Variable& v) { return JSONText(v); }

}  // namespace plydoc
