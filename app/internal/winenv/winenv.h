// The user's command path: how an install makes its `quav` command reachable.
//
// On Windows the install's `bin` folder goes on the user's own search path, a list of folders
// separated by ";" kept in the user's environment, and older entries of the same install come
// off it. The list operations below are pure and work on any system; EditPath applies an edit
// through a PathStore, the small interface behind which the platform keeps that value.
//
//   winenv::Edited e = winenv::CommandPath(current, R"(C:\Users\ada\AppData\Local\quav)");
//   winenv::EditPath(store, [&](const std::string& p) { return winenv::CommandPath(p, root); });
//
// On Linux the install's command is a symbolic link, by default ~/.local/bin/quav, that
// LinkCommand makes or points anew, never touching a file there that is not such a link.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::winenv {

// A command path after an edit, and whether the edit changed it.
struct Edited {
  std::string path;
  bool changed = false;
  bool operator==(const Edited&) const = default;
};

// Whether two entries name the same folder: equal under Unicode case folding once surrounding
// white space and then every trailing "\" and "/" are taken off.
bool SamePath(std::string_view a, std::string_view b);

// The path with the folder added at its end, unless an entry already names it (then the path
// is answered as given). Trailing ";" are dropped before the addition; an empty path becomes
// the folder alone.
Edited PathWith(std::string_view path, std::string_view folder);

// The path without every non-empty entry that names the folder; the other entries, empty ones
// included, keep their order. With nothing removed the path is answered exactly as given.
Edited PathWithout(std::string_view path, std::string_view folder);

// The path for an install at root: root itself and root\resources\bin taken off, root\bin
// added. Changed when any of the three steps changed it.
Edited CommandPath(std::string_view path, std::string_view root);

// How the command path's value is kept.
enum class ValueType {
  kMissing,       // no value: it reads as the empty text
  kText,          // plain text, written back as such
  kExpandedText,  // text whose %NAME% references the system expands when it reads it
};

// A stored command path.
struct StoredPath {
  std::string text;
  ValueType type = ValueType::kMissing;
};

// Where the user's command path lives. Every failure is thrown; a missing value is no failure
// but ValueType::kMissing.
class PathStore {
 public:
  virtual ~PathStore() = default;
  virtual StoredPath Read() = 0;
  // Writes the text as the value of that type (never kMissing); nothing in it is expanded.
  virtual void Write(const std::string& text, ValueType type) = 0;
  // Tells the running programs that the environment changed.
  virtual void Announce() = 0;
};

// Current command path in; the new one and whether it changed out.
using PathEdit = std::function<Edited(const std::string& path)>;

// Reads the command path, applies the edit and, when it changed something, writes the new text
// back (as plain text when it was plain text, else as expanded text, so a missing value is made
// as expanded text) and announces the change. The store's read and write failures and the
// edit's are thrown unchanged; a failed announcement is not reported: the value is written, and
// programs started later see it.
void EditPath(PathStore& store, const PathEdit& edit);

// Something is at the command link's place that is not this install's link; it is left alone.
inline constexpr base::Sentinel ErrNotOurLink{"not quav's command link"};

// The command link's usual place under a home folder: HOME/.local/bin/quav.
std::string CommandLinkPath(std::string_view home);

// Points the symbolic link at `link` to `target`, both absolute, making the link's folder
// (mode 0755) when it is missing. A link already there is replaced, in one rename, when it is
// the install's own: a symbolic link whose target lies inside `root`. Anything else there (a
// file, a folder, a link elsewhere) is refused with ErrNotOurLink and left as it is. Answers
// whether it made or changed the link (false: it already pointed at target). Throws
// base::Error for a relative path and base::ErrnoError for a failure of the file system.
bool LinkCommand(const std::string& link, const std::string& target, const std::string& root);

}  // namespace quav::winenv
