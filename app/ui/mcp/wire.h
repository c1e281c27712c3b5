// The MCP server's wire: lines read from a descriptor, the request messages in them, JSON trees of
// outside text and the JSON the server writes.
//
// JSON is read with the program's strict reader (invalid UTF-8 read as U+FFFD, 1000 levels at
// most) into nlohmann trees, built without recursion; member names of a message and of its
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

// A line longer than kMaxLine.
inline constexpr base::Sentinel ErrLineTooLong{"mcp: an input line is longer than 8 MiB"};

// Lines of a descriptor, one at a time. The buffer starts at kFirstBuffer and grows only as far
// as a line needs, up to kMaxLine and its line end.
class LineReader {
 public:
  explicit LineReader(int fd);
  // The next line without its LF (and without a CR right before it, or at the very end of the
  // input), valid until the next call; nothing once the input has ended. Waits for input under
  // the context. Throws the context's failure once it ends, ErrLineTooLong, or the read's failure
  // (base::ErrnoError "read: ...").
  std::optional<std::string_view> Next(const base::Context& ctx);
  // The buffer's size now.
  size_t capacity() const { return buf_.size(); }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;    // the first byte of the next line
  size_t end_ = 0;      // the end of what was read
  size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool eof_ = false;
};

// A request message as the server reads it.
struct Message {
  bool has_id = false;
  std::string id;  // the id's JSON, written again as the server writes JSON
  std::string method;
  Json params;  // null when absent
};

// The message of a line; nothing when the line is no JSON object of the request's shape (not
// JSON, not an object, or a method that is neither a string nor null).
std::optional<Message> ReadMessage(std::string_view line);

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
