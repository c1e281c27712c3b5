// The MCP server's wire: lines read from a descriptor, the request messages in them, JSON trees of
// outside text and the JSON the server writes.
//
// JSON is read with the program's strict reader (invalid UTF-8 read as U+FFFD, trees 1000 levels
// deep at most) into nlohmann trees, built without recursion; member names of a message and of its
// params are matched as the JSON-RPC programs' are: the exact name first, else the first name
// equal but for ASCII case in byte order. The writer puts the members of every object in
// ascending byte order of their names and writes <, >, &, U+2028 and U+2029 in strings as \u
// escapes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quav::mcp {

using Json = nlohmann::json;

// The most bytes of one input line, its CR included and its LF not.
inline constexpr size_t kMaxLine = size_t{8} << 20;
// The line buffer's first size.
inline constexpr size_t kFirstBuffer = size_t{64} << 10;

// The JSON-RPC error codes of the answers to lines the server does not carry out.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kNoMethod = -32601;

// Lines of a descriptor, one at a time. The buffer starts at the first size and grows only as
// far as a line needs, up to the most and its line end; a longer line is never held whole. The
// bounds other than kMaxLine and kFirstBuffer are for tests.
class LineReader {
 public:
  explicit LineReader(int fd, size_t most = kMaxLine, size_t first = kFirstBuffer);
  // The next line without its LF (and without a CR right before it, or at the very end of the
  // input), valid until the next call; nothing once the input has ended. A line longer than the
  // most comes as its first `most` bytes with cut() true, and the rest of it is read past on the
  // next call. Waits for input under the context. Throws the context's failure once it ends, or
  // the read's failure (base::ErrnoError "read: ...").
  std::optional<std::string_view> Next(const base::Context& ctx);
  // Whether the line Next gave last was cut at the most.
  bool cut() const { return cut_; }
  // The buffer's size now.
  size_t capacity() const { return buf_.size(); }

 private:
  // Reads what the descriptor has into the buffer's room, or notes the input's end.
  void Fill(const base::Context& ctx);

  int fd_;
  size_t most_;
  std::string buf_;
  size_t start_ = 0;    // the first byte of the next line
  size_t end_ = 0;      // the end of what was read
  size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool eof_ = false;
  bool cut_ = false;       // the line given last was cut
  bool skipping_ = false;  // the rest of a cut line comes next, up to its LF
};

// A request message as the server reads it, or the refusal of a line it does not carry out.
struct Message {
  bool has_id = false;
  std::string id;  // the id's JSON (a string, a number or null), written as the server writes JSON
  std::string method;
  Json params;  // null when absent
  // Not zero for a line the server does not carry out: the JSON-RPC error code it answers with,
  // a notification too, with the id when one was read (else null) and the message.
  int error = 0;
  std::string message;
};

// The message of a line; nothing for a blank one (white space only). A line that is not one
// JSON value (trailing bytes too) is refused kParseError without an id; one that is no request
// of this server's, kInvalidRequest: not an object (a batch among them), an id that is neither a
// string, a number nor null (refused without one), a method that is neither a string nor null,
// params with a number no double holds or nested deeper than 1000 levels. Nesting elsewhere in
// the line is bounded by the line alone.
std::optional<Message> ReadMessage(std::string_view line);

// The refusal kInvalidRequest of a line cut at kMaxLine, given its first bytes: with the id of
// the message when those bytes show it whole, else without one.
Message CutMessage(std::string_view head);

// The member of an object named so, matched as message members are; null when there is none or
// the value is not an object.
const Json* Member(const Json& object, std::string_view name);

// The tree of a JSON text. Numbers are doubles when `as_double`, else integers where the text is
// one within 64 bits. Throws base::json::SyntaxError.
Json ReadTree(std::string_view text, bool as_double);

// Appends the value's JSON: compact, or indented by one space a level with each member and item
// on a line of its own. Throws base::Error for a value JSON cannot carry (NaN, infinities).
void WriteJSON(std::string& out, const Json& value, bool indent);
std::string ToJSON(const Json& value, bool indent);

}  // namespace quav::mcp
