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

std::optional<std::string> UploadEpoch(store::Tx& tx) {
  std::optional<std::string> out;
  tx.Query("SELECT value FROM session_fact WHERE key = 'upload_epoch'", {},
           [&](const store::Row& row) { out = row.Text(0); });
  return out;
}

void StartUploadEpoch(store::Tx& tx, std::string_view epoch) {
  tx.Exec("DELETE FROM session_upload WHERE NOT (kind = 'session' AND hash = '')");
  tx.Exec(
      "INSERT INTO session_fact (key, value) VALUES ('upload_epoch', ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      epoch);
}

}  // namespace quav::session::dal
