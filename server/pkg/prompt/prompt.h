// Prompt templates: the texts the host writes into harness conversations are template files
// compiled into the program, parsed once at start into a Set and rendered by name with data.
//
// The template language is a subset of the familiar `{{ }}` action language:
//   - text outside actions is copied as it stands; `{{- ` trims all white space (space, tab,
//     CR, LF) before the action and ` -}}` all white space after it; `{{/* ... */}}` writes
//     nothing;
//   - `{{define "name"}}...{{end}}` names a template of the set (definitions are global to the
//     set); `{{template "name" value}}` runs one with that value as `.`;
//   - `.`, `.Field`, `.A.B`, `$`, `$x`, `$x.Field`, `(pipeline)` and `(pipeline).Field`;
//     literals "text", `raw text`, numbers, true and false; `a | f b` passes a's value as f's
//     last argument;
//   - `{{if}}`, `{{else if}}`, `{{else}}`, `{{with}}` (with `else`), `{{range}}` over lists and
//     maps (keys in byte order; `$x :=` binds the element, `$i, $x :=` also the index or key;
//     `else` when there is nothing), `{{end}}`, and `{{$x := value}}`;
//   - the functions quote (a %q literal), join (a list of texts and a separator), eq (true when
//     the first argument equals any other), not, and and (the first false argument, else the
//     last; later arguments are not evaluated).
// A value is false when it is false, zero, empty text, an empty list or map, null or absent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/pkg/prompt/value.h"

namespace quav::prompt {

// A file tree: slash-separated path ("prompts/batch.tmpl") to the file's contents.
using Files = std::map<std::string, std::string, std::less<>>;

// A template that does not parse, or a file pattern that is malformed or matches nothing:
// "template: batch.tmpl:12: unexpected EOF", "template: pattern matches no files: `x/*.tmpl`".
class ParseError : public base::Error {
 public:
  using base::Error::Error;
};

// A failure while executing: "template: batch.tmpl:3:9: executing \"card\" at <.Ref>: ...", or
// "template: no template \"x\" associated with template \"batch.tmpl\"".
class ExecError : public base::Error {
 public:
  using base::Error::Error;
};

// One parsed set of templates: for every file that matched the pattern, a template named by the
// file's base name ("instructions.tmpl") and each template the file defines ("kept org"). Files
// are parsed in path order; a definition in a later file replaces one of the same name from an
// earlier file unless its body is only white space. Immutable: any number of threads may render
// from one set at once.
class Set {
 public:
  // Parses every file of `files` whose whole path matches `pattern` ('*' and '?' stay within one
  // path element, as in "prompts/*.tmpl"). Throws ParseError.
  static Set Parse(const Files& files, std::string_view pattern);

  // Executes template `name` with `data` as its starting value and answers the output, less one
  // trailing line feed when it ends with one. A failure while executing (an unknown name
  // included) is not reported: the answer is what was written before it.
  std::string Text(std::string_view name, const Value& data = Value()) const;

  // Executes template `name` with `data`, appending to `out` as it goes. Throws ExecError, and
  // then `out` holds what was written before the failure.
  void Execute(std::string_view name, const Value& data, std::string& out) const;

 private:
  struct Impl;
  explicit Set(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Set::Parse for the program's own embedded files: a failure there is a fault of the build, so
// it stops the program with the parser's message (base::Fatal).
Set Must(const Files& files, std::string_view pattern);

}  // namespace quav::prompt
