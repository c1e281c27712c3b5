// The session module's HTTP handler: the 53 routes of the route table's session service under
// /session/v1/, each binding its request record from the path, the query and the body, calling
// one operation of the session service and answering its result as JSON or its typed error;
// the raw-bytes route answers a file of the session's folder as it is.
//
// The handler decides nothing about sessions: it checks only what it parses itself (body size
// and JSON form, number and flag query values). It keeps no state; the service does its own
// locking.
//
// The routes are mounted in the route table's order on its Mux. A path value wins over the same
// field in the body; an import whose caller went away while it ran is answered nothing. The raw
// file is answered by httpcontent's content server over the open file, its media type told from its
// first bytes. The tests serve the routes over a Unix socket on a real service (handler_testing.h)
// and link the module root for the real profile importer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/module/session/service/service.h"
#include "base/http.h"

namespace quav::routes {
class Mux;
}  // namespace quav::routes

namespace quav::session::handler {

// Body limits: every body route but these reads at most kBodyLimit.
inline constexpr int64_t kBodyLimit = 1 << 20;
// The profile import's preview and import, whose source text travels in the body.
inline constexpr int64_t kProfileImportBodyLimit = 8 << 20;
// An attachment: 16 MiB base64-encoded, plus the rest of the record.
inline constexpr int64_t kAttachBodyLimit = (int64_t{16} << 20) * 4 / 3 + (1 << 20);

// Opens a file of a session's folder for the raw route (session id, path as the query gave it).
using FileOpener =
    std::function<service::SessionFileBytes(const std::string& id, const std::string& path)>;

// The router of the 53 session routes over the service, which must outlive it, each mounted by
// its operation's name in the route table (httpapi::Mounts).
std::shared_ptr<routes::Mux> New(service::Service* svc);
// The same with the raw route's files opened by open_file instead of the service.
std::shared_ptr<routes::Mux> New(service::Service* svc, FileOpener open_file);

// The raw route: the file named by the path's id and the query's path, its headers, then its
// bytes through ServeContent. A failure to open it is answered as the typed error; the file is
// closed when the answer ends.
void ServeFileBytes(base::http::ResponseWriter& w, const base::http::Request& r,
                    const FileOpener& open_file);

// The Content-Disposition value "inline; filename=..." for the file name: as a token when it is
// one, quoted when it is ASCII, in RFC 2231 form (filename*=utf-8''...) otherwise.
std::string InlineDisposition(std::string_view file_name);

}  // namespace quav::session::handler
