#include "app/module/session/dal/workdir.h"

#include <algorithm>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/session_query.h"

namespace quav::session::dal {
namespace {

using Folders = std::vector<std::pair<std::string, std::string>>;  // (id, workdir)

Folders SessionFolders(store::Tx& tx) {
  Folders out;
  tx.Query("SELECT id, workdir FROM session_session WHERE workdir <> '' ORDER BY id", {},
           [&](const store::Row& row) { out.emplace_back(row.Text(0), row.Text(1)); });
  return out;
}

// The sessions whose folder begins with the prefix (which ends in a separator), by id: read
// through the folders' index, from the prefix up to the text that follows every one beginning
// with it (the prefix with its last byte one higher), not through every session.
Folders FoldersUnder(store::Tx& tx, const std::string& prefix) {
  std::string past = prefix;
  past.back() = static_cast<char>(past.back() + 1);
  Folders out;
  tx.Query(internal::kFoldersWithin, {prefix, past},
           [&](const store::Row& row) { out.emplace_back(row.Text(0), row.Text(1)); });
  std::sort(out.begin(), out.end());
  return out;
}

int64_t Rewrite(store::Tx& tx, const Folders& moves) {
  int64_t n = 0;
  for (const auto& [id, workdir] : moves) {
    tx.Exec("UPDATE session_session SET workdir = ?, version = version + 1 WHERE id = ?", workdir,
            id);
    ++n;
  }
  return n;
}

}  // namespace

int64_t MoveWorkdirs(store::Tx& tx, std::string_view from, std::string_view to, char separator) {
  Folders moves;
  for (const auto& [id, workdir] : SessionFolders(tx)) {
    std::string_view dir = workdir;
    if (!dir.starts_with(from)) continue;
    std::string_view rest = dir.substr(from.size());
    // "C:\ab" is not under "C:\a".
    if (!rest.empty() && rest.front() != separator) continue;
    moves.emplace_back(id, std::string(to) + std::string(rest));
  }
  return Rewrite(tx, moves);
}

int64_t StrayWorkdirs(store::Tx& tx, std::string_view root, const std::vector<std::string>& keep,
                      std::string_view home, char separator) {
  const std::string prefix = std::string(root) + separator;
  Folders moves;
  for (const auto& [id, workdir] : FoldersUnder(tx, prefix)) {
    std::string_view dir = workdir;
    if (!dir.starts_with(prefix)) continue;
    std::string_view rest = dir.substr(prefix.size());
    const size_t cut = rest.find(separator);
    std::string_view first = rest.substr(0, cut);
    std::string_view below = cut == std::string_view::npos ? "" : rest.substr(cut + 1);
    if (first.empty() || std::find(keep.begin(), keep.end(), first) != keep.end()) continue;
    std::string moved(home);
    if (!below.empty()) moved += separator + std::string(below);
    if (moved == workdir) continue;
    moves.emplace_back(id, std::move(moved));
  }
  return Rewrite(tx, moves);
}

}  // namespace quav::session::dal
