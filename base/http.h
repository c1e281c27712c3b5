// The HTTP handler abstraction shared by everything in the program that speaks HTTP: a request, the
// writer of its response, and the handler that turns one into the other. The server that speaks
// the protocol adapts its own types to these; nothing here knows a network or an HTTP library.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace quav::base::http {

// Whether c is one of HTTP's token characters (RFC 9110's tchar): a letter, a digit or one of
// "!#$%&'*+-.^_`|~". Methods, header names and cookie names are tokens.
bool IsTokenChar(char c);
// Whether s is a token: not empty, and of token characters only.
bool IsToken(std::string_view s);

// A header name in its canonical form: its first letter and each one after a "-" in upper case,
// every other letter in lower ("x-api-key" is "X-Api-Key"). None for a name that is no token,
// which no request can carry.
std::optional<std::string> CanonicalHeader(std::string_view name);

// Header fields in the order added. Names compare without regard to ASCII case; a name may
// carry several values.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name, or empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  // Every field as added: names as first written, values in order.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether a decoded value can stand as one segment of a request path: neither "." nor "..",
// and holding no "/" and no NUL. A path carries no other value as one segment: a dot segment
// reads as a step between folders, a "/" as two segments, and a NUL cuts the value short where it
// becomes a C string or a file name.
bool IsPathSegment(std::string_view value);

// A request path read as the segments that route it and bind its path values.
struct PathSegments {
  // Every segment in order, percent-decoded; one whose escapes do not decode stays as sent.
  std::vector<std::string> values;
  // The index of the first segment that is none: a bad escape, or a value that IsPathSegment
  // refuses; npos when every one is.
  size_t bad = std::string::npos;

  bool ok() const { return bad == std::string::npos; }
};

// The one reading of a request path that the gateway, the router and the binder share, so that
// the operation chosen is the one whose values are bound: the escaped path split at every "/" as
// sent, each segment then percent-decoded once ("a%2Fb" is the one segment "a/b", which is then
// bad; "%252F" reads "%2F"). Dot segments are not resolved but marked bad. Empty segments ("//")
// are dropped but a last one, which stands for a trailing slash ("/a//b/" reads "a", "b", "";
// "/" reads ""). A path that is not absolute ("*", or empty) has no segments.
PathSegments SplitPath(std::string_view escaped_path);

// The path of a request target as sent, its escapes kept: without its query, and for an absolute
// URL without its scheme and authority ("http://host/a%20b?q" gives "/a%20b", "http://host" and
// "mailto:x" give none). "*" and a target that is not one give themselves without the query.
std::string_view EscapedPath(std::string_view target);

struct Request {
  std::string method;
  // The request target as it came: an absolute path with an optional query, or a URL.
  std::string target;
  // The target's path, percent-decoded, and its query as it came (without the "?"). The path is
  // for messages: what routes and binds a request is Segments().
  std::string path;
  std::string raw_query;
  Header header;
  std::string body;
  // Cancelled when the client goes away or the server closes.
  Context context;

  // The path parameter of that name, set by the router that chose the handler; empty when the
  // pattern has none of that name.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The segments of the target's path: SplitPath(EscapedPath(target)).
  PathSegments Segments() const;
  // The same, split once for each target and kept: the gateway, then the module's router, read
  // the segments of one request.
  const PathSegments& Segments();

  // A request for the method and target, with path and raw_query filled by ParseTarget; throws
  // base::Error when the target is none.
  static Request Make(std::string method, std::string target, std::string body = {});

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  // The segments split last, and the escaped path they were split from.
  std::string split_from_;
  std::optional<PathSegments> split_;
};

// Splits a request target into its percent-decoded path and raw query. The target is an
// absolute path ("/a/b?x=1"), "*", or an absolute URL ("http://host/a?x=1", whose host is
// dropped; a URL without a path gives an empty one). Fails (false) for an empty target, a
// relative one, a control character, or a "%" not followed by two hexadecimal digits in the
// path.
bool ParseTarget(std::string_view target, std::string* path, std::string* raw_query);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after WriteHeader are not sent.
  virtual Header& Headers() = 0;
  // Sends the status line and the headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes, after WriteHeader(200) when no status was sent yet. Throws base::Error
  // when the connection is gone.
  virtual void Write(std::string_view bytes) = 0;
  // Sends what is buffered now (event streams, long answers).
  virtual void Flush() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A plain function as a Handler.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// Answers with the status and the text as a plain-text body (the text and a newline).
void WriteError(ResponseWriter& w, std::string_view text, int status);

// A ResponseWriter that keeps what is written, for tests.
class RecordingWriter : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void Flush() override { ++flushes_; }

  // The status sent, 0 while none is.
  int status() const { return status_; }
  // The header fields as they were when the status was sent.
  const Header& sent_headers() const { return sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  Header headers_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace quav::base::http
