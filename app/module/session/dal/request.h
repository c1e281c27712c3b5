// Access to the held requests of a session's conversation (session_request): questions,
// permission asks, plans, folder trust asks and approvals, on which a harness waits for the
// person. Every operation runs inside the caller's transaction; writes only inside the store's
// write transaction. Inserts and updates store the Seq of the record they are given, taken by
// the caller from NextSeq just before.
//
// A stored request whose questions or answers do not read fails every read that meets it, a
// list read included; the writers therefore refuse questions without an id or a text and
// answers without a question id, so that no such row is ever written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/module/session/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::session::dal {

// The run's request with that ext id.
std::optional<model::Request> RequestByExt(store::Tx& tx, std::string_view runtime_id,
                                           std::string_view ext_id);
// The session's request with that id.
std::optional<model::Request> Request(store::Tx& tx, std::string_view session_id,
                                      std::string_view id);
// The session's requests in the state (kUnset for every state), newest first, ties by id.
std::vector<model::Request> Requests(store::Tx& tx, std::string_view session_id,
                                     model::RequestState state);
// At most limit of the session's requests changed after the position, in position order.
std::vector<model::Request> RequestsAfter(store::Tx& tx, std::string_view session_id, int64_t after,
                                          int limit);
// The run's open requests other than approvals (which close only by answer or expiry).
std::vector<model::Request> OpenRequestsOf(store::Tx& tx, std::string_view runtime_id);
// The run's open requests other than approvals, each holding only its id, turn, state and run.
std::vector<model::Request> RequestWaits(store::Tx& tx, std::string_view runtime_id);

// Inserts every column. Refuses, before writing, questions without an id or a text, answers
// without a question id, and lists or a detail that cannot be encoded.
void InsertRequest(store::Tx& tx, const model::Request& q);
// Rewrites, by id, what a request may change after its insert: state, answer, resolution time,
// position, answers and closing reason; refuses answers as InsertRequest does.
void UpdateRequest(store::Tx& tx, const model::Request& q);
// Sets or (with none) clears the request's detail.
void UpdateRequestDetail(store::Tx& tx, std::string_view id,
                         const std::optional<model::RequestDetail>& detail);

}  // namespace quav::session::dal
