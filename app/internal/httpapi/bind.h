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
// (the pattern's ":name" segments, percent-decoded; only when the path has as many segments as
// the pattern). So a path value overrides a query value, and both override the body. Only
// top-level fields are bound from the query and the path. Throws the typed errors
// "host.request_body_not_valid_json", "host.not_path_segment", "host.query_value_bad", and
// when a required record-typed field is left absent the field's own refusal where the route
// table names one (routes::RequiredRefusals), else "host.field_required".
//
// `path` is the path as sent, its escapes kept (so that an escaped "/" stays inside its segment).
std::shared_ptr<void> OpRequest(std::string_view path, const Values& query, std::string_view body,
                                const routes::Op& op);
// The same for a served request: its target's path as sent, its query and its body.
std::shared_ptr<void> OpRequest(const base::http::Request& r, const routes::Op& op);

// Sets the top-level fields of rec (of type desc) whose wire names the values hold; throws
// "host.query_value_bad" for the first value that does not fit its field.
void SetFields(const api::model::RecordDesc& desc, void* rec, const Values& values);

// The path of a request target as sent: without its query, and for an absolute URL without its
// scheme and host.
std::string_view EscapedPath(std::string_view target);

}  // namespace quav::httpapi
