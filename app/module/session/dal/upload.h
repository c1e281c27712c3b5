// The upload marks of sessions: how far their messages, requests and turns were sent to the
// account server. Runs inside the caller's transaction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The marks of kinds "session", "msgseq", "reqseq" and "turnseq" of those sessions: session id
// -> kind -> hash.
std::map<std::string, std::map<std::string, std::string>> UploadMarks(
    store::Tx& tx, const std::vector<std::string>& ids);
// Writes (or replaces) one mark.
void SetUploadMark(store::Tx& tx, std::string_view kind, std::string_view id,
                   std::string_view hash);

// The upload epoch the marks were made under; none before the first upload.
std::optional<std::string> UploadEpoch(store::Tx& tx);
// Starts a new epoch: every mark goes except pending session removals (kind "session" with an
// empty hash), and the epoch is stored.
void StartUploadEpoch(store::Tx& tx, std::string_view epoch);

}  // namespace quav::session::dal
