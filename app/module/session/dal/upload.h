// The upload marks of sessions: how far their messages, requests and turns were sent to the
// account server. Runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The marks of kinds "session", "msgseq", "reqseq" and "turnseq" of those sessions: session id
// -> kind -> hash.
std::map<std::string, std::map<std::string, std::string>> UploadMarks(
    store::Tx& tx, const std::vector<std::string>& ids);
// A session as an upload pass sees it: its row, where its streams end and its marks.
struct UploadRow {
  model::Session Session;
  // The last positions of its messages, held requests and turns; 0 where it has none.
  int64_t MessagesHead = 0;
  int64_t RequestsHead = 0;
  int64_t TurnsHead = 0;
  // Its marks of kinds "session", "msgseq", "reqseq" and "turnseq"; none where it has none.
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Messages;
  std::optional<std::string> Requests;
  std::optional<std::string> Turns;
};

// The sessions the upload sends, in no order: the person's own, those of `purpose` (the host's
// own) and the automations', active and archived. Returns the ids, in order, of the sessions
// with a "session" mark that are not among them.
std::vector<std::string> EachUploadRow(store::Tx& tx, const std::string& purpose,
                                       const std::function<void(const UploadRow&)>& fn);

// Writes (or replaces) one mark.
void SetUploadMark(store::Tx& tx, std::string_view kind, std::string_view id,
                   std::string_view hash);

// The upload epoch the marks were made under; none before the first upload.
std::optional<std::string> UploadEpoch(store::Tx& tx);
// Starts a new epoch: every mark goes except pending session removals (kind "session" with an
// empty hash), and the epoch is stored.
void StartUploadEpoch(store::Tx& tx, std::string_view epoch);

}  // namespace quav::session::dal
