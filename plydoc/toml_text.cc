// The TOML writer. toml++'s own leaves some keys bare (one holding a tab or a quote, say) that
// then do not read again, so the text is made here; the date and time spellings are the
// parser's (parse_toml.cc), which normalises a tree's values to them.
#include "plydoc/toml_text.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/float.h"
#include "base/utf8.h"

namespace plydoc {
namespace {

namespace base = quav::base;

// The array when every element of it is a table (and it has one): it is written as [[header]]
// sections, so that what headers built is not written back nested inline, past the depth of
// nested values a reader takes.
const toml::array* tableArray(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (a == nullptr || a->empty()) return nullptr;
  for (const toml::node& item : *a) {
    if (!item.is_table()) return nullptr;
  }
  return a;
}

bool isSection(const toml::node& n) { return n.is_table() || tableArray(n) != nullptr; }

// The table's own values, then each sub-table under its header and each array of tables as its
// sections, in key order.
void appendTable(std::string& out, const toml::table& t, const std::string& path) {
  std::vector<std::pair<std::string, const toml::node*>> sections;
  for (auto&& [k, v] : t) {
    if (isSection(v)) {
      std::string header = path;
      if (!header.empty()) header += '.';
      appendTOMLKey(header, k.str());
      sections.emplace_back(std::move(header), &v);
      continue;
    }
    appendTOMLKey(out, k.str());
    out += " = ";
    appendTOMLValue(out, v);
    out += '\n';
  }
  for (const auto& [header, node] : sections) {
    if (const toml::table* sub = node->as_table()) {
      // A table that holds only sections needs no header of its own: theirs make it.
      bool values = sub->empty();
      for (auto&& [k, v] : *sub) values = values || !isSection(v);
      if (values) {
        if (!out.empty()) out += '\n';
        out += '[' + header + "]\n";
      }
      appendTable(out, *sub, header);
      continue;
    }
    for (const toml::node& item : *node->as_array()) {
      if (!out.empty()) out += '\n';
      out += "[[" + header + "]]\n";
      appendTable(out, *item.as_table(), header);
    }
  }
}

}  // namespace

bool tomlBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void appendTOMLString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    const std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    const char32_t c = r.value;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'<':
        out += "\\u003c";
        break;
      case U'>':
        out += "\\u003e";
        break;
      case U'&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c == base::kRuneError && r.size == 1) {
          base::AppendRune(out, c);  // an invalid byte
        } else {
          out += raw;
        }
    }
  }
  out += '"';
}

std::string tomlString(std::string_view s) {
  std::string out;
  appendTOMLString(out, s);
  return out;
}

void appendTOMLKey(std::string& out, std::string_view key) {
  if (tomlBareKey(key)) {
    out += key;
  } else {
    appendTOMLString(out, key);
  }
}

std::string tomlKey(std::string_view key) {
  std::string out;
  appendTOMLKey(out, key);
  return out;
}

std::string tomlFloat(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string text = base::FormatFloatG(f);
  // TOML reads a number without a point or an exponent as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void appendTOMLValue(std::string& out, const toml::node& n, InlineTables tables) {
  switch (n.type()) {
    case toml::node_type::string:
      appendTOMLString(out, n.as_string()->get());
      return;
    case toml::node_type::integer:
      out += std::to_string(n.as_integer()->get());
      return;
    case toml::node_type::floating_point:
      out += tomlFloat(n.as_floating_point()->get());
      return;
    case toml::node_type::boolean:
      out += n.as_boolean()->get() ? "true" : "false";
      return;
    case toml::node_type::date:
      out += tomlDate(n.as_date()->get());
      return;
    case toml::node_type::time:
      out += tomlTime(n.as_time()->get());
      return;
    case toml::node_type::date_time:
      out += tomlDateTime(n.as_date_time()->get());
      return;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const toml::node& item : *n.as_array()) {
        if (!first) out += ", ";
        first = false;
        appendTOMLValue(out, item, tables);
      }
      out += ']';
      return;
    }
    case toml::node_type::table: {
      const toml::table& t = *n.as_table();
      if (t.empty()) {
        out += "{}";
        return;
      }
      const bool spaced = tables == InlineTables::kSpaced;
      out += spaced ? "{ " : "{";
      bool first = true;
      for (auto&& [k, v] : t) {  // toml++ keeps a table's keys in byte order
        if (!first) out += ", ";
        first = false;
        appendTOMLKey(out, k.str());
        out += " = ";
        appendTOMLValue(out, v, tables);
      }
      out += spaced ? " }" : "}";
      return;
    }
    case toml::node_type::none:
      return;
  }
}

std::string tomlText(const toml::node& value, InlineTables tables) {
  std::string out;
  appendTOMLValue(out, value, tables);
  return out;
}

std::string writeTOML(const toml::table& doc) {
  std::string out;
  appendTable(out, doc, "");
  return out;
}

}  // namespace plydoc
