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

// The position of the include resolver in the documents being read.
struct walk {
  std::string doc;  // absolute path of the document being walked
  std::string dir;  // its folder; relative include paths are taken from it
  std::string src;  // pointer of the current value inside doc
  std::string eff;  // pointer of the current value in the effective tree
  // Shared with the positions above it; they outlive every step below.
  const std::vector<std::string>* files;  // the include path: entrypoint first
  const std::vector<Reference>* chain;    // directives crossed, outermost first

  walk step(std::string_view token) const;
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
