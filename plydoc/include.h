// Includes ("@file:" strings replaced by the documents they name) and origins (which document
// authors an effective value, and through which directives).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plydoc/env.h"
#include "plydoc/source.h"
#include "plydoc/value.h"

namespace quav::base::json {
class Writer;
}

namespace plydoc {

// A document that includes deeper than this many files is refused.
inline constexpr size_t kMaxIncludeFiles = 100;

// The position of the include resolver in the documents being read. A step is taken for every
// value of every document, so positions are cheap: the pointers are kept as a chain of tokens
// and spelled out only where a directive or a refusal needs them.
struct walk {
  std::string_view doc;  // absolute path of the document being walked
  std::string_view dir;  // its folder; relative include paths are taken from it
  // Shared with the positions above it; they outlive every step below.
  const std::vector<std::string>* files;  // the include path: entrypoint first
  const std::vector<Reference>* chain;    // directives crossed, outermost first
  const walk* parent = nullptr;           // one level up in the same document; none at its root
  std::string_view token;                 // the (unescaped) token that led here from the parent
  const walk* directive = nullptr;  // at an included document's root: the directive's position
  int depth = 0;                    // the number of tokens of eff

  walk step(std::string_view token) const;
  // The pointer of the current value inside doc.
  std::string src() const;
  // The pointer of the current value in the effective tree.
  std::string eff() const;
};

// The absolute, cleaned path that an "@file:" string names, relative paths taken from dir.
std::string includeTarget(std::string_view text, std::string_view dir);

// The answer of Inspect.
struct Origin {
  std::string Effective;
  std::string Document;
  std::string Pointer;
  Value Authored;  // as written: before interpolation, include directives still strings
  std::vector<Reference> Chain;
  std::vector<Variable> Variables;
  bool Writable = false;
};

void ToJSON(quav::base::json::Writer& w, const Origin& o);
std::string ToJSON(const Origin& o);

}  // namespace plydoc
