// The HTTP side of serving an account route: binding a request record from the request as read,
// writing answers, and the stored answers of replayed writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/module/records/service/readpath.h"
#include "base/http.h"

namespace quav::records::service {

// The route's request record, bound from the request's path (escapes kept) and query and the
// body as read; throws the binder's typed refusal.
Rec opRequest(const base::http::Request& r, const routes::Op& op,
              const std::optional<std::string>& body);
// A result as a JSON answer with status 200.
void respond(base::http::ResponseWriter& w, const Rec& result);
// A body as it is, with the status and Content-Type application/json. A failure to write is
// ignored: the client has gone.
void raw(base::http::ResponseWriter& w, int status, std::string_view body);
// A stored answer as the answer of a replayed write: its receipt, when it has one, says
// REPLAYED. Throws when the body or its receipt is no JSON object.
std::string replayedAnswer(std::string_view stored);
// The command id at write_meta.command_id of a JSON body; "" when there is none or the body does
// not read.
std::string commandID(std::string_view body);
// The command id of a request without a body: its query's command_id; "" when it has none.
std::string queryCommandID(std::string_view raw_query);

}  // namespace quav::records::service
