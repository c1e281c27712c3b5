// What a permission request would do, shown to the person; the generic JSON values the
// permission routines read and write.
#include "app/module/session/harness/claude/detail.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/routines.h"
#include "base/json.h"

namespace quav::session::harness::claude {
namespace {

using Kind = Value::Kind;

// Nesting the values are read to; deeper inputs are not JSON to us.
constexpr int kMaxDepth = 512;
// The bytes of a written file shown.
constexpr size_t kHeadBytes = 2000;

// The caller has already taken t, the value's first token, because the array loop must read a
// token to tell an element from the closing bracket. On return the reader stands just past the
// value. Syntax errors pass up through the recursion to ParseValue, which turns them into no
// value.
Value ReadAt(base::json::Reader& r, base::json::Token t) {
  using base::json::Token;
  Value v;
  switch (t) {
    case Token::kBeginObject:
      v.kind = Kind::kObject;
      for (;;) {
        Token k = r.Next();
        if (k == Token::kEndObject) break;
        // The key is copied out before the recursion moves the reader on.
        std::string key = r.Str();
        Value member = ReadAt(r, r.Next());
        // Assigning rather than emplacing lets the last of a repeated key win: {"a":1,"a":2} gives
        // a = 2.
        v.members.insert_or_assign(std::move(key), std::move(member));
      }
      break;
    case Token::kBeginArray:
      v.kind = Kind::kArray;
      for (;;) {
        Token e = r.Next();
        if (e == Token::kEndArray) break;
        v.items.push_back(ReadAt(r, e));
      }
      break;
    case Token::kString:
      v.kind = Kind::kString;
      v.text = r.Str();
      break;
    case Token::kNumber:
      v.kind = Kind::kNumber;
      // The source text is kept instead of a converted number, so 1.0 is not rewritten as 1 and
      // long digits lose no precision.
      v.text = std::string(r.NumberText());
      break;
    case Token::kTrue:
    case Token::kFalse:
      v.kind = Kind::kBool;
      v.flag = t == Token::kTrue;
      break;
    // A null needs no work, since v starts out as kNull.
    default:
      break;
  }
  return v;
}

// The inverse of ReadAt. Walking the map yields sorted keys, so {"b":1,"a":2} and {"a":2,"b":1}
// are written alike.
void WriteTo(base::json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      w.Null();
      break;
    case Kind::kBool:
      w.Bool(v.flag);
      break;
    case Kind::kNumber:
      w.NumberText(v.text);
      break;
    case Kind::kString:
      w.String(v.text);
      break;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.items) WriteTo(w, e);
      w.EndArray();
      break;
    case Kind::kObject:
      w.BeginObject();
      for (const auto& [k, m] : v.members) {
        w.Key(k);
        WriteTo(w, m);
      }
      w.EndObject();
      break;
  }
}

// A string member, empty when absent or of another kind.
std::string TextOf(const Value& o, const std::string& key) {
  const Value* v = o.find(key);
  return v && v->is(Kind::kString) ? v->text : std::string();
}

}  // namespace

const Value* Value::find(const std::string& key) const {
  // The result points into members, so it holds only while this value lives unchanged.
  if (kind != Kind::kObject) return nullptr;
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::optional<Value> ParseValue(std::string_view text) {
  if (text.empty()) return Value{};
  try {
    base::json::Reader r(text, kMaxDepth);
    Value v = ReadAt(r, r.Next());
    // Anything after the first value refuses the whole text, as in "1 2".
    if (r.Next() != base::json::Token::kEnd) return std::nullopt;
    return v;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

std::string WriteValue(const Value& v) {
  std::string out;
  base::json::Writer w(out);
  WriteTo(w, v);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Only one break is dropped: "a\n" gives one line, "a\n\n" gives "a" and an empty line, and "\n"
  // alone gives one empty line.
  if (text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string unified(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return {};
  std::string out = "--- " + path + "\n+++ " + path + "\n";
  for (const auto& [old_text, new_text] : pairs) {
    std::vector<std::string> was = lines(old_text);
    std::vector<std::string> is = lines(new_text);
    // The line numbers count within each pair's own texts, not within the file, whose content is
    // not read here. Replacing "a\nb" with "c" gives "@@ -1,2 +1,1 @@", then two removed lines and
    // one added.
    out += fmt::format("@@ -1,{} +1,{} @@\n", was.size(), is.size());
    for (const std::string& l : was) out += "-" + l + "\n";
    for (const std::string& l : is) out += "+" + l + "\n";
  }
  return out;
}

std::string head(std::string_view text) {
  if (text.size() <= kHeadBytes) return std::string(text);
  std::string_view kept = text.substr(0, kHeadBytes);
  size_t nl = kept.rfind('\n');
  // A last break at offset 1990 keeps 1991 bytes, the break included. A break at offset 0 is not
  // used, as it would leave nothing but an empty line.
  if (nl != std::string_view::npos && nl > 0) kept = kept.substr(0, nl + 1);
  // Without a usable break the cut may fall inside a multi-byte character, hence ValidPart. The
  // ellipsis and its line break are added after the limit is applied.
  return ValidPart(kept) + "…\n";
}

harness::RequestDetail requestDetail(const std::string& folder, const ControlRequest& r) {
  harness::RequestDetail d;
  d.Tool = r.ToolName;
  d.Reason = r.DecisionReason;
  d.BlockedPath = r.BlockedPath;
  d.Subagent = r.AgentID;

  std::optional<Value> parsed = ParseValue(r.Input);
  // Input that does not parse or is not an object becomes a null value, on which every TextOf
  // below gives an empty string, so the request still gets its common fields.
  const Value in = parsed && parsed->is(Kind::kObject) ? std::move(*parsed) : Value{};
  std::string p = TextOf(in, "file_path");
  if (p.empty()) p = TextOf(in, "notebook_path");
  if (!p.empty()) d.Paths = {p};

  const std::string& tool = r.ToolName;
  if (tool == "Bash") {
    d.Command = TextOf(in, "command");
    d.Dir = TextOf(in, "cwd");
    if (d.Dir.empty()) d.Dir = folder;
    if (d.Reason.empty()) d.Reason = r.Description;
  } else if (tool == "Edit") {
    d.Diff = unified(p, {{TextOf(in, "old_string"), TextOf(in, "new_string")}});
  } else if (tool == "MultiEdit") {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const Value* edits = in.find("edits"); edits && edits->is(Kind::kArray)) {
      for (const Value& e : edits->items) {
        // Elements that are not objects are passed over; a missing string counts as empty, so an
        // edit without old_string shows only added lines.
        if (!e.is(Kind::kObject)) continue;
        pairs.emplace_back(TextOf(e, "old_string"), TextOf(e, "new_string"));
      }
    }
    d.Diff = unified(p, pairs);
  } else if (tool == "Write") {
    // The start of the new content is shown as it is, without diff markers; the file's path is in
    // Paths.
    d.Diff = head(TextOf(in, "content"));
  } else if (tool == "ExitPlanMode") {
    d.Plan = TextOf(in, "plan");
    d.PlanFile = TextOf(in, "planFilePath");
    d.Review = r.RequiresUserInteraction;
  }
  return d;
}

}  // namespace quav::session::harness::claude
