#include "server/pkg/adaptivecard/adaptivecard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>

#include "base/json.h"
#include "base/utf8.h"

namespace quav::adaptivecard {
namespace {

using nlohmann::json;
namespace wire = base::json;

// Cards come from other people's messages: a nesting deeper than the JSON reader allows is passed
// over rather than walked, so that no card can exhaust the stack.
constexpr int kMaxDepth = wire::kDefaultMaxDepth;

// One value whose first token is `t`, as a tree. Numbers follow the wire's reading of an
// untyped number; one beyond the double range makes the whole text unreadable.
json Build(wire::Reader& r, wire::Token t) {
  switch (t) {
    case wire::Token::kBeginObject: {
      json obj = json::object();
      while (r.Next() != wire::Token::kEndObject) {
        std::string key = r.Str();
        // A repeated member replaces the earlier one.
        obj[key] = Build(r, r.Next());
      }
      return obj;
    }
    case wire::Token::kBeginArray: {
      json arr = json::array();
      for (wire::Token e = r.Next(); e != wire::Token::kEndArray; e = r.Next()) {
        arr.push_back(Build(r, e));
      }
      return arr;
    }
    case wire::Token::kString:
      return r.Str();
    case wire::Token::kNumber: {
      if (std::optional<int64_t> i = wire::ParseInt64(r.NumberText())) return *i;
      if (std::optional<double> d = wire::ParseDouble(r.NumberText())) return *d;
      throw base::Error("number out of range");
    }
    case wire::Token::kTrue:
      return true;
    case wire::Token::kFalse:
      return false;
    default:
      return nullptr;
  }
}

// The card object of a JSON text, or nothing when the text is not one. Read with the program's
// own reader, so that invalid UTF-8 becomes U+FFFD as it does everywhere on the wire.
std::optional<json> DecodeCard(std::string_view text) {
  try {
    wire::Reader r(text);
    wire::Token t = r.Next();
    if (t != wire::Token::kBeginObject) return std::nullopt;
    json card = Build(r, t);
    if (r.Next() != wire::Token::kEnd) return std::nullopt;
    return card;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The member's value when it is text, else "".
std::string_view TextField(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The member's value when it is a list, else nothing.
const json::array_t& ListField(const json& obj, std::string_view key) {
  static const json::array_t kNone;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return kNone;
  return it->get_ref<const json::array_t&>();
}

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Joins the parts that are not blank; "" when none is left.
std::string JoinNonBlank(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const std::string& p : parts) {
    if (Blank(p)) continue;
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

void AddLine(std::vector<std::string>& lines, std::string line) {
  if (!Blank(line)) lines.push_back(std::move(line));
}

void Lines(const json& v, int depth, std::vector<std::string>& lines);

// A column's or a cell's lines as one text.
std::string Flat(const json& v, int depth) {
  std::vector<std::string> lines;
  Lines(v, depth, lines);
  return fmt::format("{}", fmt::join(lines, " "));
}

void Lines(const json& v, int depth, std::vector<std::string>& lines) {
  if (!v.is_object() || depth > kMaxDepth) return;
  std::string_view type = TextField(v, "type");
  if (type == "TextBlock") {
    AddLine(lines, std::string(TextField(v, "text")));
  } else if (type == "RichTextBlock") {
    std::string line;
    for (const json& in : ListField(v, "inlines")) {
      if (in.is_object()) {
        line += TextField(in, "text");
      } else if (in.is_string()) {
        line += in.get_ref<const std::string&>();
      }
    }
    AddLine(lines, std::move(line));
  } else if (type == "FactSet") {
    for (const json& fact : ListField(v, "facts")) {
      if (!fact.is_object()) continue;
      AddLine(lines, JoinNonBlank({std::string(TextField(fact, "title")),
                                   std::string(TextField(fact, "value"))},
                                  ": "));
    }
  } else if (type == "ColumnSet") {
    std::vector<std::string> columns;
    for (const json& col : ListField(v, "columns")) columns.push_back(Flat(col, depth + 1));
    AddLine(lines, JoinNonBlank(columns, " "));
  } else if (type == "Table") {
    for (const json& row : ListField(v, "rows")) {
      if (!row.is_object()) continue;
      const json::array_t& cells = ListField(row, "cells");
      std::vector<std::string> texts;
      for (const json& cell : cells) texts.push_back(Flat(cell, depth + 2));
      AddLine(lines, JoinNonBlank(texts, cells.size() == 2 ? ": " : " | "));
    }
  } else {
    for (std::string_view list : {"body", "items", "actions"}) {
      for (const json& e : ListField(v, list)) Lines(e, depth + 1, lines);
    }
    if (type == "Action.ShowCard") {
      if (auto it = v.find("card"); it != v.end()) Lines(*it, depth + 1, lines);
    }
  }
}

// The members walked before all others, and those walked after them; each in byte order.
constexpr std::array<std::string_view, 6> kFirst = {"body",    "cells", "columns",
                                                    "inlines", "items", "rows"};
constexpr std::array<std::string_view, 3> kLast = {"actions", "card", "selectAction"};

bool In(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class Walker {
 public:
  Controls Take() { return std::move(found_); }

  void Walk(const json& v, int depth) {
    if (depth > kMaxDepth) return;
    if (v.is_array()) {
      for (const json& e : v) Walk(e, depth + 1);
      return;
    }
    if (!v.is_object()) return;
    std::string_view type = TextField(v, "type");
    std::string_view id = TextField(v, "id");
    if (type == "Action.Submit" || type == "Action.Execute") {
      std::string_view key = id.empty() ? TextField(v, "title") : id;
      if (!key.empty() && actions_.emplace(key).second) {
        found_.actions.push_back(Action{std::string(key), std::string(TextField(v, "title")),
                                        std::string(TextField(v, "verb"))});
      }
    }
    if (type.starts_with("Input.") && type != "Input.Choice" && !id.empty() &&
        inputs_.emplace(id).second) {
      Input in{std::string(id), std::string(TextField(v, "label")), std::string(type), {}};
      for (const json& c : ListField(v, "choices")) {
        if (!c.is_object()) continue;
        in.Choices.push_back(
            Choice{std::string(TextField(c, "value")), std::string(TextField(c, "title"))});
      }
      found_.inputs.push_back(std::move(in));
    }
    // Object members are held in byte order of their names, as kFirst and kLast are: those of
    // kFirst are walked as they are met, those of kLast kept for the end, the others walked
    // between, in a second pass only when there are any.
    const json::object_t& members = v.get_ref<const json::object_t&>();
    std::array<const json*, kLast.size()> last{};
    bool others = false;
    for (const auto& [name, member] : members) {
      if (In(name, kFirst)) {
        Walk(member, depth + 1);
      } else if (auto at = std::find(kLast.begin(), kLast.end(), name); at != kLast.end()) {
        last[static_cast<size_t>(at - kLast.begin())] = &member;
      } else if (name != "data") {
        others = true;
      }
    }
    if (others) {
      for (const auto& [name, member] : members) {
        if (name == "data" || In(name, kFirst) || In(name, kLast)) continue;
        Walk(member, depth + 1);
      }
    }
    for (const json* member : last) {
      if (member != nullptr) Walk(*member, depth + 1);
    }
  }

 private:
  Controls found_;
  std::set<std::string, std::less<>> actions_;  // keys already taken
  std::set<std::string, std::less<>> inputs_;   // ids already taken
};

}  // namespace

Controls Parse(std::string_view card) {
  std::optional<json> obj = DecodeCard(card);
  if (!obj) return {};
  return Read(*obj);
}

Controls Read(const json& card) {
  if (!card.is_object()) return {};
  Walker w;
  w.Walk(card, 0);
  return w.Take();
}

std::string Text(std::string_view card) {
  std::optional<json> obj = DecodeCard(card);
  if (!obj) return {};
  return TextOf(*obj);
}

std::string TextOf(const json& card) {
  std::vector<std::string> lines;
  Lines(card, 0, lines);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quav::adaptivecard
