// The reader bounds what reaches toml++; the writer is ours because toml++'s own leaves some keys
// bare (one holding a tab or a quote, say) that then do not read again.
#include "app/module/session/harness/codex/tomldoc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "base/utf8.h"
#include "plydoc/parse.h"
#include "plydoc/toml_text.h"

namespace quav::session::harness::codex {
namespace {

// A basic string: quotes, backslashes and control characters escaped, invalid UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    const std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    const char32_t c = r.value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\b': out += "\\b"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\f': out += "\\f"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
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

void appendKey(std::string& out, std::string_view key) {
  if (bareKey(key)) {
    out += key;
  } else {
    appendString(out, key);
  }
}

void appendValue(std::string& out, const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      appendString(out, n.as_string()->get());
      return;
    case toml::node_type::integer:
      out += std::to_string(n.as_integer()->get());
      return;
    case toml::node_type::floating_point:
      out += *tomlValue(Json(n.as_floating_point()->get()));
      return;
    case toml::node_type::boolean:
      out += n.as_boolean()->get() ? "true" : "false";
      return;
    case toml::node_type::date:
      out += plydoc::tomlDate(n.as_date()->get());
      return;
    case toml::node_type::time:
      out += plydoc::tomlTime(n.as_time()->get());
      return;
    case toml::node_type::date_time:
      out += plydoc::tomlDateTime(n.as_date_time()->get());
      return;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const toml::node& item : *n.as_array()) {
        if (!first) out += ", ";
        first = false;
        appendValue(out, item);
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
      out += "{ ";
      bool first = true;
      for (auto&& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        appendKey(out, k.str());
        out += " = ";
        appendValue(out, v);
      }
      out += " }";
      return;
    }
    case toml::node_type::none:
      return;
  }
}

// The table's own values, then each sub-table under its header. A table that holds only tables
// needs no header of its own: theirs make it.
void appendTable(std::string& out, const toml::table& t, const std::string& path) {
  std::vector<std::pair<std::string, const toml::table*>> tables;
  for (auto&& [k, v] : t) {
    if (const toml::table* sub = v.as_table()) {
      std::string header = path;
      if (!header.empty()) header += '.';
      appendKey(header, k.str());
      tables.emplace_back(std::move(header), sub);
      continue;
    }
    appendKey(out, k.str());
    out += " = ";
    appendValue(out, v);
    out += '\n';
  }
  for (const auto& [header, sub] : tables) {
    bool values = sub->empty();
    for (auto&& [k, v] : *sub) values = values || !v.is_table();
    if (values) {
      if (!out.empty()) out += '\n';
      out += '[' + header + "]\n";
    }
    appendTable(out, *sub, header);
  }
}

}  // namespace

std::optional<toml::table> readTOML(std::string_view text, int64_t* line) {
  if (line != nullptr) *line = 0;
  if (plydoc::tomlNestingBound(text) > 2 * plydoc::kMaxDepth) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (line != nullptr) *line = static_cast<int64_t>(e.source().begin.line);
    return std::nullopt;
  }
}

std::string writeTOML(const toml::table& doc) {
  std::string out;
  appendTable(out, doc, "");
  return out;
}

std::string tomlText(const toml::node& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace quav::session::harness::codex
