// The sessions whose attachment folder this owner made (session_attachment_folder). Attachment
// folders lie in the data folder that all owners of the device share, named by session id
// alone; a folder is this owner's to remove only when its session is named here. Runs inside
// the caller's transaction.
#pragma once

#include <string_view>

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// Records that this owner made (or is about to make) the session's attachment folder; a
// session already recorded stays as it is.
void KeepAttachmentFolder(store::Tx& tx, std::string_view session_id);
// Whether this owner made the session's attachment folder.
bool AttachmentFolderKept(store::Tx& tx, std::string_view session_id);
// Forgets the session's attachment folder, once it is removed.
void ForgetAttachmentFolder(store::Tx& tx, std::string_view session_id);

}  // namespace quav::session::dal
