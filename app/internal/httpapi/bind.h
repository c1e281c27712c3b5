// Binding the request record of a route-table operation from a request's path, query and body,
// for the handlers that serve operations they know only through the table.
//
//   std::shared_ptr<void> req = httpapi::OpRequest(r, op);   // a record of *op.request_type
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/internal/httpapi/httpapi.h"
#include "base/http.h"
#include "server/api/model/record.h"

namespace quav::routes {
struct Op;
}  // namespace quav::routes

namespace quav::httpapi {

// A new request record of the operation, filled in this order: the body as JSON (not for GET;
// an empty body is none), then for GET and DELETE the query values, then the path parameters
// (the pattern's ":name" segments, taken from the path's segments as the router reads them,
// base::http::SplitPath; only when the path has as many segments as the pattern). So a path
// value overrides a query value, and both override the body. Only top-level fields are bound
// from the query and the path. Throws the typed errors "host.request_body_not_valid_json",
// "host.not_path_segment" (naming the parameter, or for a segment elsewhere the segment quoted)
// for a path with a segment that is none, "host.query_value_bad", "host.must_valid_utf_8" for a
// text of the body that is not UTF-8 (RefuseBadUTF8), "host.must_not_hold_nul" for a text of the
// record that holds a NUL (RefuseNul), and when a required record-typed field other than a
// top-level write_meta is left absent the field's own refusal where the route table names one
// (routes::RequiredRefusals), else "host.field_required". An absent write_meta is the
// operation's to refuse (hostcontract::CommandID takes it absent), in the order of its own checks:
// some come before the command id.
//
// `path` is the path as sent, its escapes kept (a leading "/" may be left out).
std::shared_ptr<void> OpRequest(std::string_view path, const Values& query, std::string_view body,
                                const routes::Op& op);
// The same for a served request: its Segments(), its query and its body.
std::shared_ptr<void> OpRequest(const base::http::Request& r, const routes::Op& op);

// Sets the top-level fields of rec (of type desc) whose wire names the values hold; throws
// "host.query_value_bad" for the first value that does not fit its field.
void SetFields(const api::model::RecordDesc& desc, void* rec, const Values& values);

// Sets the fields of rec (of type desc) that the operation's path names by its ":name" segments
// to the values the router matched for them (Request::PathValue), over what rec held: a route's
// path binds as its row in the table writes it, and wins over the body. A parameter without a
// value (a request the router did not match) sets nothing; throws "host.query_value_bad" for a
// value that does not fit its field.
void SetPathFields(const base::http::Request& r, const routes::Op& op,
                   const api::model::RecordDesc& desc, void* rec);
template <class R>
void SetPathFields(const base::http::Request& r, const routes::Op& op, R* rec) {
  SetPathFields(r, op, R::kDescription, rec);
}

// Throws INVALID_ARGUMENT "host.must_not_hold_nul" for the first text of rec (of type desc) that
// holds a NUL character: a string field, a string of a list or map, a map's key, in nested records
// too. The refusal names the field by its wire names, through the records it stands in
// ("items.path"); a list or a map by its own field. No request has a use for a NUL, and a path
// that the system cuts short at one names another file than the one the record keeps. Binary
// fields are bytes and may hold any.
void RefuseNul(const api::model::RecordDesc& desc, const void* rec);

// routes::CheckRequired, but an absent top-level write_meta is left to the operation, which
// refuses it in the order of its own checks, some of which come before the command id, and under
// its own key where it has one.
void CheckRequiredButWriteMeta(const api::model::RecordDesc& desc, const void* rec);

// Throws INVALID_ARGUMENT "host.must_valid_utf_8" for the first text of the JSON value that body
// begins with, read as a record of type desc, whose bytes are not UTF-8: the field named by its
// wire names as RefuseNul names it ("items.path"; a list or a map by its own field, a member the
// record does not know by its own name). A member's name that is not UTF-8 names the record that
// holds it, and at the top "host.request_body_not_valid_json". The reader takes each such byte
// as U+FFFD: kept, that is another text than the one sent, and for a folder another folder. Only
// the first value is looked at, as the decoders read only it; a body that does not read as JSON
// throws nothing here.
void RefuseBadUTF8(const api::model::RecordDesc& desc, std::string_view body);

}  // namespace quav::httpapi
