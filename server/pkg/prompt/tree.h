// The parsed form of templates, shared by the parser and the executor. Not for other packages.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/prompt/value.h"

namespace quav::prompt::internal {

// Nesting bounds. Deeper nesting fails with a message instead of overflowing the stack: the
// parser and the executor recurse once per level, and a level of parentheses takes over 10 KB
// of stack in a sanitizer build, a level of template calls some 3 KB.
inline constexpr int kMaxParseDepth = 100;  // controls and parentheses inside one another
inline constexpr int kMaxExecDepth = 1000;  // templates calling templates

struct Pipe;

// One word of a command. Positions are byte offsets into the file's text.
struct Operand {
  enum class Kind { kDot, kField, kVariable, kFunction, kChain, kPipe, kString, kNumber, kBool };
  Kind kind = Kind::kDot;
  size_t pos = 0;
  // kField: the field names; kVariable: "$name" and then field names; kChain: the field names
  // selected from `base`; kFunction: the function's name.
  std::vector<std::string> idents;
  std::unique_ptr<Pipe> pipe;     // kPipe: the parenthesised pipeline
  std::unique_ptr<Operand> base;  // kChain
  Value literal;                  // kString, kNumber (int or float), kBool
  std::string text;               // kString, kNumber: as written
};

struct Command {
  size_t pos = 0;
  std::vector<Operand> args;
};

struct Pipe {
  size_t pos = 0;
  std::vector<std::string> decl;  // declared variables, "$x"
  std::vector<Command> cmds;      // joined by '|': each one's value is the next one's last argument
};

struct Node {
  enum class Kind { kText, kAction, kIf, kWith, kRange, kTemplate };
  Kind kind = Kind::kText;
  size_t pos = 0;
  std::string text;            // kText: the text; kTemplate: the called template's name
  std::unique_ptr<Pipe> pipe;  // all but kText; null for a template call without a value
  std::vector<Node> list;
  std::vector<Node> else_list;
};

// One named template.
struct Tree {
  std::string name;
  std::string parse_name;                   // the base name of the file it was written in
  std::shared_ptr<const std::string> text;  // that file's whole text, which positions point into
  std::vector<Node> root;
};

using Trees = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// Parses the text of one file, whose own template is `name`, into its templates (its own and
// each it defines). Throws ParseError.
Trees ParseFile(const std::string& name, std::string text);

// Whether the nodes are only white-space text: such a definition does not replace an earlier one.
bool IsEmptyTree(const std::vector<Node>& nodes);

// The texts of nodes as a template spells them, for failure messages.
std::string String(const Node& n);
std::string String(const Pipe& p);
std::string String(const Operand& o);

// Executes template `name` of the trees with `data`, appending to `out` as it goes; `set_name`
// names the set in the failure for an unknown name. Throws ExecError; what was written stays.
void Execute(const Trees& trees, std::string_view set_name, std::string_view name,
             const Value& data, std::string& out);

}  // namespace quav::prompt::internal
