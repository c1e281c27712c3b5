// What the document parsers' libFuzzer targets share: the oracle of a tree that parsed. Its
// canonical text parses again, as the same tree (a float with an integral value below 2^53 is
// written as, and reads back as, an integer), and writes as the same text.
#pragma once

#include <cstddef>
#include <string>

#include "base/fuzz_testing.h"
#include "plydoc/canon.h"
#include "plydoc/parse.h"
#include "plydoc/value.h"

namespace plydoc::fuzz {

// Whether `back`, read from the canonical text of `tree`, is the same tree.
inline bool SameWritten(const Value& tree, const Value& back) {
  if (tree.is_float() && back.is_int()) {
    return tree.as_float() == static_cast<double>(back.as_int());
  }
  if (tree.kind() != back.kind()) return false;
  if (tree.is_array()) {
    const Array& a = tree.as_array();
    const Array& b = back.as_array();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameWritten(a[i], b[i])) return false;
    }
    return true;
  }
  if (tree.is_object()) {
    const Object& a = tree.as_object();
    const Object& b = back.as_object();
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !SameWritten(i->second, j->second)) return false;
    }
    return true;
  }
  return tree == back;
}

inline void CheckTree(const Value& tree) {
  std::string once = formatJSON(tree);
  Value back;
  try {
    back = parseJSON("canonical.json", once);
  } catch (const Error& e) {
    quav::base::FuzzFail(std::string("the canonical text does not parse: ") + e.what());
  }
  quav::base::FuzzCheck(SameWritten(tree, back), "the canonical text parses as another tree");
  quav::base::FuzzCheck(formatJSON(back) == once, "the canonical text does not write as itself");
}

}  // namespace plydoc::fuzz
