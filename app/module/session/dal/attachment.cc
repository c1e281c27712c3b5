/*
 * Keeps one mark per session for its attachment folder, set by an insert, tested by looking for
 * the row and cleared by a delete.
 */
#include "app/module/session/dal/attachment.h"

#include "app/internal/store/store.h"

namespace quav::session::dal {

void KeepAttachmentFolder(store::Tx& tx, std::string_view session_id) {
  // The conflict clause lets a session be marked again without an error.
  tx.Exec("INSERT INTO session_attachment_folder (session_id) VALUES (?) ON CONFLICT DO NOTHING",
          session_id);
}

bool AttachmentFolderKept(store::Tx& tx, std::string_view session_id) {
  bool kept = false;
  tx.Query("SELECT 1 FROM session_attachment_folder WHERE session_id = ?", {session_id},
           [&](const store::Row&) { kept = true; });
  return kept;
}

void ForgetAttachmentFolder(store::Tx& tx, std::string_view session_id) {
  tx.Exec("DELETE FROM session_attachment_folder WHERE session_id = ?", session_id);
}

}  // namespace quav::session::dal
