#include "app/module/session/dal/trust.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "app/internal/store/store.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quav::session::dal {
namespace {

// The length of a Windows volume at the start of the path: "C:" or "\\host\share"; 0 for none.
size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    const size_t host_end = p.find('\\', 2);
    if (host_end == std::string_view::npos || host_end + 1 >= p.size() || p[host_end + 1] == '\\') {
      return 0;
    }
    const size_t share_end = p.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? p.size() : share_end;
  }
  return 0;
}

// The path with every `from` character written as `to`.
std::string Replaced(std::string_view p, char from, char to) {
  std::string out(p);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// A Windows path split into its volume and its rest, separators all '\\'.
std::pair<std::string, std::string> SplitVolume(std::string_view path) {
  std::string p = Replaced(path, '/', '\\');
  const size_t n = VolumeLength(p);
  return {p.substr(0, n), p.substr(n)};
}

// The slash-separated cleaning of the part after the volume, in the style's separator.
std::string CleanRest(std::string_view rest, char separator) {
  if (separator == '/') return base::CleanPath(rest);
  return Replaced(base::CleanPath(Replaced(rest, separator, '/')), '/', separator);
}

std::string Clean(std::string_view path, PathStyle style) {
  if (style.separator == '/') return base::CleanPath(path);
  auto [volume, rest] = SplitVolume(path);
  // A share with nothing after it stays as it is; "C:" alone is the current folder of drive C.
  if (rest.empty() && volume.size() > 2) return volume;
  return volume + CleanRest(rest, style.separator);
}

// The folder above a cleaned path; the path itself at a root or ".".
std::string Parent(const std::string& cleaned, PathStyle style) {
  if (style.separator == '/') return base::DirPath(cleaned);
  const size_t n = VolumeLength(cleaned);
  const std::string volume = cleaned.substr(0, n);
  const std::string rest = cleaned.substr(n);
  if (rest.empty()) return cleaned;
  const size_t cut = rest.rfind('\\');
  if (cut == std::string::npos) return volume + ".";
  return volume + CleanRest(rest.substr(0, cut + 1), '\\');
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::Rune r = base::DecodeRune(s);
    if (r.value == base::kRuneError && r.size == 1) {
      out += s.front();  // an invalid byte stays as it is
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string FolderKey(std::string_view folder, PathStyle style) {
  std::string key = Clean(folder, style);
  return style.fold_case ? Lower(key) : key;
}

std::vector<std::string> Above(std::string_view folder, PathStyle style) {
  std::vector<std::string> out{Clean(folder, style)};
  for (;;) {
    std::string parent = Parent(out.back(), style);
    if (parent == out.back()) return out;
    out.push_back(std::move(parent));
  }
}

std::optional<model::FolderTrust> FolderTrustOf(store::Tx& tx,
                                                const std::vector<std::string>& folders,
                                                std::string_view harness, PathStyle style) {
  if (folders.empty()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const std::string& f : folders) keys.push_back(FolderKey(f, style));
  std::string marks;
  std::vector<store::Arg> args{store::Arg(harness)};
  for (const std::string& k : keys) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(k);
  }
  std::map<std::string, model::FolderTrust> by_key;
  tx.QueryList(
      "SELECT folder, harness, decision, source, decided_at, folder_key FROM "
      "session_folder_trust WHERE harness = ? AND folder_key IN (" +
          marks + ")",
      args, [&](const store::Row& row) {
        model::FolderTrust t;
        t.Folder = row.Text(0);
        t.Harness = row.Text(1);
        t.Decision = static_cast<model::TrustDecision>(row.Int64(2));
        t.Source = static_cast<model::TrustSource>(row.Int64(3));
        t.DecidedAt = base::FromUnixMilli(row.Int64(4));
        by_key.emplace(row.Text(5), std::move(t));
      });
  for (const std::string& k : keys) {
    if (auto it = by_key.find(k); it != by_key.end()) return it->second;
  }
  return std::nullopt;
}

void ForgetAllFolderTrust(store::Tx& tx) { tx.Exec("DELETE FROM session_folder_trust"); }

}  // namespace quav::session::dal
