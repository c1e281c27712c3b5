#include "app/module/session/dal/rename.h"

#include "app/internal/store/store.h"
#include "base/error.h"

namespace quav::session::dal {

std::vector<std::string> RenameAgentBatch(store::Tx& tx, std::string_view old_name,
                                          std::string_view new_name, base::Time at) {
  // '' is every session that runs as no agent, not an agent to rename.
  if (old_name.empty()) throw base::Error("rename agent: the old name is empty");
  std::vector<std::string> ids;
  // The sessions would keep the old name and come back in every batch.
  if (old_name == new_name) return ids;
  tx.Query(
      "SELECT id FROM session_session WHERE agent_name = ? ORDER BY created_at DESC, id LIMIT 100",
      {old_name}, [&](const store::Row& row) { ids.push_back(row.Text(0)); });
  const int64_t ms = base::UnixMilli(at);
  for (const std::string& id : ids) {
    tx.Exec(
        "UPDATE session_session SET agent_name = ?, version = version + 1, updated_at = ? "
        "WHERE id = ? AND agent_name = ?",
        new_name, ms, id, old_name);
  }
  return ids;
}

}  // namespace quav::session::dal
