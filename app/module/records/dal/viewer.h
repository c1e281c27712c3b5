// The viewer copies of followed sessions (the records of the viewer source), each statement
// inside the caller's transaction: a session's kept items (messages, turns, requests) and its
// copy record, written, read and dropped; and the sessions nobody touched for a while, dropped a
// batch at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/records/dal/record.h"

namespace quav::store {
class Tx;
}  // namespace quav::store

namespace quav::records::dal {

// Keeps an item of a session's kind (message, turn or request) under its id; a kept item is
// replaced only by one with a greater seq.
void KeepItem(store::Tx& tx, std::string_view server, std::string_view session,
              std::string_view kind, std::string_view id, int64_t seq, std::string_view body,
              int64_t now_ms);
// The session's items of every kind above a sort: their kind, key and sort.
void ItemsAbove(
    store::Tx& tx, std::string_view server, std::string_view session, int64_t from,
    const std::function<void(std::string_view kind, std::string_view key, int64_t sort)>& fn);
// The bodies of up to `most` of the session's items of one kind above `after` (and below
// `before` when above 0): from the newest down when newest_first, else from the oldest up.
void Items(store::Tx& tx, std::string_view server, std::string_view session, std::string_view kind,
           int64_t after, int64_t before, int64_t most, bool newest_first, const BodyFunc& fn);
// Drops the session's items of every kind.
void DropItems(store::Tx& tx, std::string_view server, std::string_view session);

// The session's copy record: its body, written over, its body replaced (touched now), dropped.
std::optional<std::string> CopyBody(store::Tx& tx, std::string_view server,
                                    std::string_view session);
void PutCopy(store::Tx& tx, std::string_view server, std::string_view session,
             std::string_view body, int64_t now_ms);
void SetCopyBody(store::Tx& tx, std::string_view server, std::string_view session,
                 std::string_view body, int64_t now_ms);
void DropCopyRecord(store::Tx& tx, std::string_view server, std::string_view session);
// The session's copy record and items, as a removed session leaves them.
void DropViewerCopy(store::Tx& tx, std::string_view server, std::string_view session);

// The sessions of any server with an item or copy record touched before the cutoff.
std::vector<std::string> StaleSessions(store::Tx& tx, int64_t cutoff);
// Drops up to `most` rows of the session on any server; the rows dropped.
int64_t DropSessionRows(store::Tx& tx, std::string_view session, int64_t most);

}  // namespace quav::records::dal
