// libFuzzer target of the TOML writer, which writes documents read from a person's files: any
// text that toml++ reads (its nesting bounded first, as every reader of ours bounds it) is
// written as a document that reads back as the same tree and writes again as the same text,
// and as one tight inline table that reads back as the same tree too; either may instead nest
// values past what toml++ reads (readBack).
#include <toml++/toml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "plydoc/parse.h"
#include "plydoc/toml_text.h"

namespace {

// Equality of trees with NaN equal to NaN and the sign of a zero told apart.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* f = a.as_floating_point()) {
    const double x = f->get();
    const double y = b.as_floating_point()->get();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (const auto* t = a.as_table()) {
    const toml::table& u = *b.as_table();
    if (t->size() != u.size()) return false;
    for (auto i = t->begin(), j = u.begin(); i != t->end(); ++i, ++j) {
      if (i->first.str() != j->first.str() || !same(i->second, j->second)) return false;
    }
    return true;
  }
  if (const auto* v = a.as_array()) {
    const toml::array& w = *b.as_array();
    if (v->size() != w.size()) return false;
    for (size_t i = 0; i < v->size(); ++i) {
      if (!same((*v)[i], w[i])) return false;
    }
    return true;
  }
  switch (a.type()) {
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

// The tree of a written text; none when it nests values deeper than toml++ reads
// (TOML_MAX_NESTED_VALUES, 256), which a text can when a source's dotted keys inside inline
// tables become nested inline tables, or when a whole document is written as one inline table.
std::optional<toml::table> readBack(const std::string& text, std::string_view what) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (e.description().find("exceeded maximum nested value depth") != std::string_view::npos) {
      return std::nullopt;
    }
    quav::base::FuzzFail(std::string(what) + " does not read: " + std::string(e.description()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (plydoc::tomlNestingBound(text) > 2 * plydoc::kMaxDepth) return 0;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return 0;
  }
  const std::string written = plydoc::writeTOML(doc);
  if (const std::optional<toml::table> back = readBack(written, "the written document")) {
    quav::base::FuzzCheck(same(doc, *back), "the written document reads as another tree");
    quav::base::FuzzCheck(plydoc::writeTOML(*back) == written,
                          "the document read back does not write as the same text");
  }

  const std::string tight = "v = " + plydoc::tomlText(doc, plydoc::InlineTables::kTight) + "\n";
  if (const std::optional<toml::table> back = readBack(tight, "the inline table")) {
    const toml::table* v = (*back)["v"].as_table();
    quav::base::FuzzCheck(v != nullptr && same(doc, *v), "the inline table reads as another tree");
  }
  return 0;
}
