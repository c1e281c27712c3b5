// The TOML parser: toml++ reads the text once a light scan has bounded its nesting; its tree is
// then normalised, dates and times becoming their text.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/float.h"
#include "plydoc/error.h"
#include "plydoc/parse.h"
#include "plydoc/parse_internal.h"
#include "plydoc/toml_text.h"

namespace plydoc {

using internal::causeOf;
using internal::isDigit;
using internal::tooDeep;

// A light scan of keys, headers and brackets. The reader recurses over the tree it built, so a
// text that nests far too deeply must not reach it. Each header segment counts twice (it may
// name an array of tables and a table in it).
int tomlNestingBound(std::string_view s) {
  struct Open {
    bool inline_table;
    bool in_key;     // reading a member's key (inline tables only)
    int key_levels;  // tables that the member's dotted key opened
  };
  std::vector<Open> open;
  int cur = 1;  // the root table
  int best = cur;
  bool top_in_key = true;
  int top_key_levels = 0;
  bool line_blank = true;  // nothing but blanks since the line began
  bool in_header = false;
  int dots = 0;
  const size_t n = s.size();
  size_t i = 0;
  auto skipString = [&](char q) {
    bool triple = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
      char c = s[i];
      if (q == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (!triple && c == '\n') return;
      if (c == q) {
        if (!triple) {
          ++i;
          return;
        }
        if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
          i += 3;
          return;
        }
      }
      ++i;
    }
  };
  while (i < n) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      line_blank = false;
      skipString(c);
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      line_blank = true;
      if (open.empty()) {
        cur -= top_key_levels;
        top_key_levels = 0;
        top_in_key = true;
        in_header = false;
        dots = 0;
      }
      ++i;
      continue;
    }
    bool was_blank = line_blank;
    if (c != ' ' && c != '\t' && c != '\r') line_blank = false;
    bool* in_key =
        open.empty() ? &top_in_key : (open.back().inline_table ? &open.back().in_key : nullptr);
    if (in_header) {
      if (c == '.') {
        ++dots;
      } else if (c == ']') {
        in_header = false;
        cur = 1 + 2 * (dots + 1);
        best = std::max(best, cur);
        top_in_key = false;  // the rest of the line holds nothing that nests
      }
    } else if (open.empty() && top_in_key && was_blank && c == '[') {
      in_header = true;
      dots = 0;
      if (i + 1 < n && s[i + 1] == '[') ++i;
    } else if (in_key != nullptr && *in_key) {
      if (c == '.') {
        ++dots;
      } else if (c == '=') {
        *in_key = false;
        cur += dots;
        best = std::max(best, cur);
        (open.empty() ? top_key_levels : open.back().key_levels) = dots;
        dots = 0;
      } else if (c == '}' && !open.empty()) {  // an empty inline table, or a trailing comma
        cur -= open.back().key_levels + 1;
        open.pop_back();
      }
    } else if (c == '[' || c == '{') {
      cur += 1;
      best = std::max(best, cur);
      open.push_back({c == '{', c == '{', 0});
      dots = 0;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      cur -= open.back().key_levels + 1;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().inline_table) {
      cur -= open.back().key_levels;
      open.back().key_levels = 0;
      open.back().in_key = true;
      dots = 0;
    }
    ++i;
  }
  return best;
}

namespace {

std::string trimFraction(std::string text) {
  size_t point = text.find('.');
  if (point == std::string::npos) return text;
  size_t end = point + 1;
  while (end < text.size() && isDigit(text[end])) ++end;
  size_t last = end;
  while (last > point + 1 && text[last - 1] == '0') --last;
  if (last == point + 1) last = point;  // no digits left: the point goes too
  return text.substr(0, last) + text.substr(end);
}

class TOMLNormalizer {
 public:
  explicit TOMLNormalizer(std::string_view path) : path_(path) {}

  Value node(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table: {
        Nest nest(*this);
        Object o;
        o.reserve(n.as_table()->size());
        for (auto&& [key, member] : *n.as_table()) o.emplace(std::string(key.str()), node(member));
        return Value(std::move(o));
      }
      case toml::node_type::array: {
        Nest nest(*this);
        Array a;
        const toml::array& arr = *n.as_array();
        a.reserve(arr.size());
        for (const toml::node& item : arr) a.push_back(node(item));
        return Value(std::move(a));
      }
      case toml::node_type::string:
        return Value(n.as_string()->get());
      case toml::node_type::boolean:
        return Value(n.as_boolean()->get());
      case toml::node_type::integer:
        return Value(n.as_integer()->get());
      case toml::node_type::floating_point: {
        double f = n.as_floating_point()->get();
        if (!std::isfinite(f)) {
          throw errorf(E_PARSE, "{}: {} has no JSON-equivalent form", path_,
                       quav::base::FormatFloatG(f));
        }
        return Value(f);
      }
      case toml::node_type::date:
        return Value(tomlDate(n.as_date()->get()));
      case toml::node_type::time:
        return Value(tomlTime(n.as_time()->get()));
      case toml::node_type::date_time:
        return Value(tomlDateTime(n.as_date_time()->get()));
      case toml::node_type::none:
        break;
    }
    return Value();
  }

 private:
  class Nest {
   public:
    explicit Nest(TOMLNormalizer& t) : t_(t) {
      if (++t_.depth_ > kMaxDepth) tooDeep(t_.path_);
    }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    ~Nest() { --t_.depth_; }

   private:
    TOMLNormalizer& t_;
  };

  std::string_view path_;
  int depth_ = 0;
};

}  // namespace

std::string tomlDate(const toml::date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

std::string tomlTime(const toml::time& t) {
  return trimFraction(
      fmt::format("{:02d}:{:02d}:{:02d}.{:09d}", t.hour, t.minute, t.second, t.nanosecond));
}

std::string tomlDateTime(const toml::date_time& dt) {
  std::string text = tomlDate(dt.date) + "T" + tomlTime(dt.time);
  if (dt.offset) {
    int minutes = dt.offset->minutes;
    if (minutes == 0) {
      text += 'Z';
    } else {
      int m = std::abs(minutes);
      text += fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  return text;
}

Value parseTOML(std::string_view path, std::string_view bytes) {
  // A bound above twice the limit means a true depth above it; below, the normaliser finds the
  // exact depth on a tree that the reader can still walk.
  if (tomlNestingBound(bytes) > 2 * kMaxDepth) tooDeep(path);
  toml::table table;
  try {
    table = toml::parse(bytes, path);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    throw wrapf(
        E_PARSE,
        causeOf(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column)),
        "{}: invalid TOML", path);
  }
  return TOMLNormalizer(path).node(table);
}

}  // namespace plydoc
