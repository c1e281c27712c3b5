#include "app/module/session/dal/upload.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

std::map<std::string, std::map<std::string, std::string>> UploadMarks(
    store::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const std::string& id : ids) {
    tx.Query(
        "SELECT kind, hash FROM session_upload WHERE id = ? AND kind IN "
        "('session', 'msgseq', 'reqseq', 'turnseq')",
        {id}, [&](const store::Row& row) { out[id][row.Text(0)] = row.Text(1); });
  }
  return out;
}

void SetUploadMark(store::Tx& tx, std::string_view kind, std::string_view id,
                   std::string_view hash) {
  tx.Exec(
      "INSERT INTO session_upload (kind, id, hash) VALUES (?, ?, ?) "
      "ON CONFLICT (kind, id) DO UPDATE SET hash = excluded.hash",
      kind, id, hash);
}

}  // namespace quav::session::dal
