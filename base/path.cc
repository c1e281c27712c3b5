/*
 * Cleans, joins, splits and relates slash-separated paths. Apart from AbsPath, which may need the
 * working directory, the functions work on the text alone and never look at the file system, so
 * links are not resolved. CleanPath is the base of the others that build paths: the joins end in
 * it, and RelPath cleans both sides first so that it can compare them element by element.
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quav::base {
namespace {

// The working directory: $PWD when it names the same folder as "." (it keeps the links the user
// went through), else what the system answers.
std::optional<std::string> WorkingDir() {
  // Device and inode together identify a folder, so they show whether $PWD, which may be stale,
  // still names this one.
  struct stat dot;
  if (::stat(".", &dot) != 0) return std::nullopt;
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named;
    if (::stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small; it doubles from 256 until the path fits. Any
    // other error ends the search.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

// Reads path once, element by element, and builds the result in out. "a/../../b" goes from "a" to
// empty, then to "..", then to "../b"; "/a/../../b" gives "/b", since ".." at the root is dropped.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) may not be backtracked over: the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Past this test a '.' at r has a byte after it, so the next test may read path[r + 1].
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element along with the slash before it: "a/b" becomes "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A ".." that was kept cannot be undone by the next one, so the limit moves past it and
        // "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      // The slash is written before an element, not after, so the result has no trailing slash
      // unless it is the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(path.data() + r, end - r);
      r = end;
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty a with a slash would turn the relative "b" into "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::optional<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::optional<std::string> wd = WorkingDir();
  if (!wd) return std::nullopt;
  return JoinPath(*wd, path);
}

// Drops the elements both paths share, then writes one ".." for each base element left and adds
// the rest of the target: from "/a/b" to "/a/c/d" is "../c/d". Gives nothing when just one path is
// rooted.
std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  // The loop below ends only at a difference, so equal paths must be dealt with before it.
  if (targ == base) return ".";
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::nullopt;
  // Move base[b0, bi) and targ[t0, ti) to the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back from a ".." would need the name of the folder it left, which the text does not
  // hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: go up past each before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/" and not an empty text, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // Only a path made up of slashes is empty by now.
  if (path.empty()) return "/";
  return std::string(path);
}

// Searches back from the end and stops at a slash: "x.tar.gz" gives ".gz", "a.b/c" gives nothing,
// and ".profile" is all extension.
std::string ExtPath(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// The slash stays with the first part, so the two parts put together are the path again: "a/b"
// gives "a/" and "b".
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  size_t at = path.rfind('/');
  size_t cut = at == std::string_view::npos ? 0 : at + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

}  // namespace quav::base
