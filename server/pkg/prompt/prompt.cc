#include "server/pkg/prompt/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/prompt/match.h"
#include "server/pkg/prompt/tree.h"

namespace quav::prompt {

struct Set::Impl {
  std::string name;  // the first file's template: failures for unknown names name the set by it
  internal::Trees trees;
};

namespace {

// A pattern in messages: between backquotes when it can be, else as a quoted literal.
std::string ShowPattern(std::string_view pattern) {
  bool raw = base::ValidUTF8(pattern);
  for (char c : pattern) {
    auto b = static_cast<unsigned char>(c);
    if (c == '`' || (b < 0x20 && c != '\t') || b == 0x7F) raw = false;
  }
  if (pattern.find("\xEF\xBB\xBF") != std::string_view::npos) raw = false;
  return raw ? fmt::format("`{}`", pattern) : base::Quote(pattern);
}

// Paths in the order of a walk of the tree: element by element, each folder's names sorted.
bool PathLess(std::string_view a, std::string_view b) {
  for (;;) {
    size_t ia = a.find('/');
    size_t ib = b.find('/');
    std::string_view ea = a.substr(0, ia);
    std::string_view eb = b.substr(0, ib);
    if (ea != eb) return ea < eb;
    if (ia == std::string_view::npos || ib == std::string_view::npos)
      return ia == std::string_view::npos && ib != std::string_view::npos;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

}  // namespace

Set Set::Parse(const Files& files, std::string_view pattern) {
  std::vector<const Files::value_type*> matched;
  try {
    MatchPath(pattern, "");  // a malformed pattern fails even when no file is tried
    for (const auto& file : files)
      if (MatchPath(pattern, file.first)) matched.push_back(&file);
  } catch (const ParseError&) {
    throw;
  } catch (const base::Error& e) {
    throw ParseError(e.text());
  }
  if (matched.empty()) {
    throw ParseError(fmt::format("template: pattern matches no files: {}", ShowPattern(pattern)));
  }
  std::sort(matched.begin(), matched.end(),
            [](auto* a, auto* b) { return PathLess(a->first, b->first); });
  auto impl = std::make_shared<Impl>();
  impl->name = base::BasePath(matched.front()->first);
  for (const auto* file : matched) {
    internal::Trees trees = internal::ParseFile(base::BasePath(file->first), file->second);
    for (auto& [name, tree] : trees) {
      auto it = impl->trees.find(name);
      // A definition with nothing but white space does not replace an earlier one.
      if (it != impl->trees.end() && internal::IsEmptyTree(tree->root)) continue;
      impl->trees[name] = std::move(tree);
    }
  }
  return Set(std::move(impl));
}

void Set::Execute(std::string_view name, const Value& data, std::string& out) const {
  internal::Execute(impl_->trees, impl_->name, name, data, out);
}

std::string Set::Text(std::string_view name, const Value& data) const {
  std::string out;
  try {
    Execute(name, data, out);
  } catch (const ExecError&) {
    // Not reported: what was written before the failure is the answer.
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Set Must(const Files& files, std::string_view pattern) {
  try {
    return Set::Parse(files, pattern);
  } catch (const base::Error& e) {
    base::Fatal(e.text());
  }
}

}  // namespace quav::prompt
