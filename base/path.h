// Lexical path helpers with the semantics of slash-separated paths: nothing here touches the
// file system except Abs, which reads the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::base {

// The shortest equivalent path, lexically: repeated slashes become one, "." elements go, ".."
// elements remove the element before them (a ".." at the start of a rooted path is dropped),
// no trailing slash but for the root. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The elements joined with "/", empty elements ignored, then cleaned; all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(const std::vector<std::string_view>& elems);

bool IsAbsPath(std::string_view path);

// The path made absolute against the working directory, then cleaned. Fails (nothing) only when
// the working directory cannot be read.
std::optional<std::string> AbsPath(std::string_view path);

// A relative path that, joined to base, is lexically equal to target; nothing when there is none
// (one is absolute and the other not, or base holds ".." elements that cannot be undone).
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

// All but the last element, cleaned ("." when there is no slash); the root for "/x".
std::string DirPath(std::string_view path);

// The last element after trailing slashes are removed; "." for the empty path, "/" for a root.
std::string BasePath(std::string_view path);

// The text from the last "." of the last element to the end; empty when that element has none.
std::string ExtPath(std::string_view path);

// Splits the path at its last slash into the folder part (with its slash) and the name.
std::pair<std::string, std::string> SplitPath(std::string_view path);

}  // namespace quav::base
