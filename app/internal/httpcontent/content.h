// The content server of the program's HTTP answers: conditional requests, one byte range and HEAD
// over an open file (streamed in bounded pieces, never the whole file in memory) or over bytes
// held in memory. The session's raw-file route and the workbench's bundle files answer through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/time.h"

namespace quav::httpcontent {

// The pieces the file is read and written in.
inline constexpr size_t kPieceBytes = 64 << 10;

// An open file to serve: read with pread from offset 0, so its position does not matter.
struct Content {
  int fd = -1;
  int64_t size = 0;
  base::Time mod_time{};  // the epoch (zero) when unknown
};

// Serves the file's bytes for a GET or HEAD with the Content-Type and other headers the caller
// set already: Last-Modified, then the preconditions (If-Match and If-Unmodified-Since: 412;
// If-None-Match and If-Modified-Since: 304 for GET and HEAD, the file having no entity tag, so
// that only "*" matches one), then Accept-Ranges "bytes", Content-Length and one Range (206 with
// Content-Range; If-Range honoured by date only; a range that starts past the end or does not
// parse: 416 with "bytes */<size>"). A request of several ranges gets the whole file (200). No
// body for HEAD. Throws base::Error once the answer has started and cannot go on (the
// connection gone, the request's context ended, the file cut short), so that the server ends
// the connection and the client sees a cut answer.
void ServeContent(base::http::ResponseWriter& w, const base::http::Request& r, const Content& c);

// The same over bytes in memory, which must stay unchanged until it returns.
void ServeBytes(base::http::ResponseWriter& w, const base::http::Request& r, std::string_view bytes,
                base::Time mod_time = {});

// One byte range of a file: length bytes from start.
struct Range {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeRead { kOk, kInvalid, kNoOverlap };

// The byte ranges of a Range header over a file of the size; ranges past the end are dropped.
// kInvalid for a header that does not parse, kNoOverlap when every range lay past the end; an
// empty list with kOk for a header of no ranges at all. Inner to ServeContent; declared here for
// the fuzz target.
RangeRead ParseRanges(std::string_view s, int64_t size, std::vector<Range>* out);

// "Mon, 02 Jan 2006 15:04:05 GMT", the time in whole seconds.
std::string FormatHTTPDate(base::Time t);
// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime); none for anything
// else.
std::optional<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace quav::httpcontent
