// The command path's list operations and its edit through a store.
#include "app/internal/winenv/winenv.h"

#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quav::winenv {
namespace {

constexpr char kSeparator = ';';

// The entry as it is compared: without surrounding white space, then without trailing
// separators of folders.
std::string_view Bare(std::string_view entry) {
  // White space that stands before a trailing separator stays, because only the outer ends are
  // trimmed. An entry of nothing but separators, such as "\", ends up empty and so equals an empty
  // entry.
  entry = base::TrimUnicodeSpace(entry);
  while (!entry.empty() && (entry.back() == '\\' || entry.back() == '/')) entry.remove_suffix(1);
  return entry;
}

// Equal under simple case folding; a byte that is not UTF-8 equals only itself.
bool FoldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune x = base::DecodeRune(a);
    base::Rune y = base::DecodeRune(b);
    // The size tells a broken byte from a genuine U+FFFD in the text, which decodes to the same
    // value but takes three bytes.
    bool bad_x = x.value == base::kRuneError && x.size == 1;
    bool bad_y = y.value == base::kRuneError && y.size == 1;
    if (bad_x || bad_y) {
      if (!(bad_x && bad_y && a[0] == b[0])) return false;
    } else if (x.value != y.value &&
               u_foldCase(static_cast<UChar32>(x.value), U_FOLD_CASE_DEFAULT) !=
                   u_foldCase(static_cast<UChar32>(y.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  // Text left on one side means one entry is only the beginning of the other: "C:\Tools" against
  // "C:\Tool" leaves "s".
  return a.empty() && b.empty();
}

// Splits at each separator and keeps empty entries, so "" gives one empty entry and "A;" gives "A"
// and "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Entries(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = path.find(kSeparator);
    out.push_back(path.substr(0, at));
    if (at == std::string_view::npos) return out;
    path.remove_prefix(at + 1);
  }
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b) { return FoldEqual(Bare(a), Bare(b)); }

Edited PathWith(std::string_view path, std::string_view folder) {
  for (std::string_view entry : Entries(path)) {
    if (SamePath(entry, folder)) return {std::string(path), false};
  }
  while (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
  if (path.empty()) return {std::string(folder), true};
  std::string out(path);
  out += kSeparator;
  out += folder;
  return {std::move(out), true};
}

Edited PathWithout(std::string_view path, std::string_view folder) {
  std::string out;
  bool removed = false;
  // Kept apart from out.empty(), since a leading empty entry leaves out empty yet still needs its
  // separator: ";A;C:\x;" without C:\x must become ";A;", not "A;".
  bool first = true;
  for (std::string_view entry : Entries(path)) {
    // Without the first test, a folder that strips down to nothing, such as "\", would take the
    // empty entries off too.
    if (!entry.empty() && SamePath(entry, folder)) {
      removed = true;
      continue;
    }
    if (!first) out += kSeparator;
    out += entry;
    first = false;
  }
  if (!removed) return {std::string(path), false};
  return {std::move(out), true};
}

// Each step works on the result of the one before. The removals come first, so an empty entry they
// leave at the end is dropped by the addition: "A;;" followed by root becomes "A;" and then "A;"
// with the bin folder.
Edited CommandPath(std::string_view path, std::string_view root) {
  std::string r(root);
  Edited a = PathWithout(path, r);
  Edited b = PathWithout(a.path, r + "\\resources\\bin");
  Edited c = PathWith(b.path, r + "\\bin");
  return {std::move(c.path), a.changed || b.changed || c.changed};
}

void EditPath(PathStore& store, const PathEdit& edit) {
  StoredPath now = store.Read();
  Edited next = edit(now.text);
  if (!next.changed) return;
  store.Write(next.path,
              now.type == ValueType::kText ? ValueType::kText : ValueType::kExpandedText);
  // The new value is already stored here, so letting the exception out would report a finished
  // edit as failed.
  try {
    store.Announce();
  } catch (...) {
    // Programs started from now on read the new value; the running ones keep theirs.
  }
}

}  // namespace quav::winenv
