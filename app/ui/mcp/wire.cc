/*
 * Turns the bytes of a file descriptor into lines, lines into JSON-RPC messages, and JSON trees
 * back into text. LineReader hands out views into its one buffer, each good only until the next
 * call of Next; ReadMessage makes a Message of such a line, and CutMessage saves the id from the
 * head of a line that was too long. Bad input comes back as a Message carrying an error code,
 * while ReadTree throws instead. Parsing walks the reader's tokens in loops, so deep nesting in
 * the text can't exhaust the stack; Write does recurse, over the tree it is given.
 */
#include "app/ui/mcp/wire.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/float.h"
#include "base/json.h"
#include "base/wait.h"

namespace quav::mcp {
namespace {

using base::json::Token;

std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Which member of an object a name stands for when several could: the exact name over any other,
// a later exact one over an earlier; else the first in byte order of those equal but for ASCII
// case, a later one of the same name over an earlier.
bool Better(std::string_view wanted, const std::optional<std::string>& held,
            std::string_view name) {
  // Asked for each member in turn, with the caller storing the name whenever the answer is true.
  // For "id", a held "ID" beats a later "Id", since 'D' sorts before 'd'; an "id" then beats "ID",
  // and no other spelling wins after that.
  if (name == wanted) return true;
  if (!base::EqualFoldAscii(name, wanted)) return false;
  if (!held) return true;
  if (*held == wanted) return false;
  return name <= *held;
}

// Takes one whole value from the reader, whose next token begins it, and writes it again.
void CopyValue(base::json::Reader& r, base::json::Writer& w) {
  int depth = 0;
  do {
    switch (r.Next()) {
      case Token::kBeginObject:
        w.BeginObject();
        ++depth;
        break;
      case Token::kEndObject:
        w.EndObject();
        --depth;
        break;
      case Token::kBeginArray:
        w.BeginArray();
        ++depth;
        break;
      case Token::kEndArray:
        w.EndArray();
        --depth;
        break;
      case Token::kString:
        if (r.IsKey()) {
          w.Key(r.Str());
        } else {
          w.String(r.Str());
        }
        break;
      case Token::kNumber:
        // The number is copied as text, not through a double, so a long id goes back with the
        // digits it came with.
        w.NumberText(r.NumberText());
        break;
      case Token::kTrue:
        w.Bool(true);
        break;
      case Token::kFalse:
        w.Bool(false);
        break;
      case Token::kNull:
        w.Null();
        break;
      case Token::kEnd:
        throw base::json::SyntaxError("unexpected end of JSON input", r.Offset());
    }
  } while (depth > 0);
}

// A reader bounded in depth by its text alone: the trees read from it are bounded below.
constexpr int kUnbounded = std::numeric_limits<int>::max();

// With as_double even 3 becomes a floating-point value. Otherwise an int64 is tried first and a
// double takes what does not fit one, such as 1.5. Nothing comes back when the double can't hold
// it either, as with 1e999.
std::optional<Json> NumberOf(std::string_view text, bool as_double) {
  if (!as_double) {
    if (std::optional<int64_t> n = base::json::ParseInt64(text)) return Json(*n);
  }
  if (std::optional<double> d = base::json::ParseDouble(text)) return Json(*d);
  return std::nullopt;
}

// A number's text as a refusal shows it: its first 32 bytes at most.
std::string Shown(std::string_view text) {
  if (text.size() <= 32) return std::string(text);
  return std::string(text.substr(0, 32)) + "...";
}

// One whole value from the reader, whose next token begins it, as a tree; no recursion. What no
// tree of it may hold, a number out of a double's range or nesting deeper than kDefaultMaxDepth
// from the text's top, throws SyntaxError; or, given `fault`, is read past and left out of the
// tree, and the first such reason is kept there.
Json TreeOf(base::json::Reader& r, bool as_double, std::string* fault = nullptr) {
  Json root;
  // Pointers into root, outermost container first. They stay valid because only the innermost
  // container grows: a parent gets no new member until its open child has been popped.
  std::vector<Json*> open;
  // One key is enough for all levels, since place uses it for the value right after it, before a
  // nested object can overwrite it.
  std::string key;
  int past = 0;  // levels open inside a container read past
  auto fail = [&](std::string reason) {
    if (fault == nullptr) throw base::json::SyntaxError(std::move(reason), r.Offset());
    if (fault->empty()) *fault = std::move(reason);
  };
  auto place = [&](Json v) -> Json* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open.back();
    // A repeated key replaces the value stored earlier, so the last one counts.
    if (top.is_object()) return &(top[key] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  };
  auto begin = [&](Json v) {
    // The depth is the reader's, counted from the top of the text: for params the message's own
    // object is already one level.
    if (r.Depth() > base::json::kDefaultMaxDepth) {
      fail("nested deeper than " + std::to_string(base::json::kDefaultMaxDepth) + " levels");
      past = 1;
      return;
    }
    open.push_back(place(std::move(v)));
  };
  do {
    const Token t = r.Next();
    // Inside a container read past, only brackets count: its numbers are not parsed and nothing is
    // placed. At the bracket that brings past back to 0, building goes on in the container around
    // it.
    if (past > 0) {
      if (t == Token::kBeginObject || t == Token::kBeginArray) ++past;
      if (t == Token::kEndObject || t == Token::kEndArray) --past;
      if (t == Token::kEnd)
        throw base::json::SyntaxError("unexpected end of JSON input", r.Offset());
      continue;
    }
    switch (t) {
      case Token::kBeginObject:
        begin(Json::object());
        break;
      case Token::kBeginArray:
        begin(Json::array());
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        open.pop_back();
        break;
      case Token::kString:
        if (r.IsKey()) {
          key = r.Str();
        } else {
          place(Json(r.Str()));
        }
        break;
      case Token::kNumber:
        if (std::optional<Json> n = NumberOf(r.NumberText(), as_double)) {
          place(std::move(*n));
        } else {
          fail("number " + Shown(r.NumberText()) + " is out of range");
          // Reached only when a fault is being kept. The null holds the number's place, so later
          // array items keep their index.
          place(Json(nullptr));
        }
        break;
      case Token::kTrue:
        place(Json(true));
        break;
      case Token::kFalse:
        place(Json(false));
        break;
      case Token::kNull:
        place(Json(nullptr));
        break;
      case Token::kEnd:
        throw base::json::SyntaxError("unexpected end of JSON input", r.Offset());
    }
  } while (!open.empty() || past > 0);
  // The loop's test on past matters when the value's very first container is too deep: open is
  // empty then, yet its tokens must still be consumed.
  return root;
}

// Whether the reader's next token begins an id JSON-RPC allows.
bool IdNext(base::json::Reader& r) {
  // Only peeks, so the caller can still read the id with IdOf or skip it.
  const Token t = r.Peek();
  return t == Token::kString || t == Token::kNumber || t == Token::kNull;
}

// The id's JSON as the server writes it again; the reader's next token is the id.
std::string IdOf(base::json::Reader& r) {
  std::string id;
  base::json::Writer w(id);
  // Strings keep their quotes and null becomes the text null, so the result is ready to be put
  // into a reply as it is.
  CopyValue(r, w);
  return id;
}

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth), ' ');
}

// The depth is that of v itself: members stand one level deeper and the closing bracket returns to
// it. Indented, {"a":[1]} takes five lines that begin with 0, 1, 2, 1 and 0 spaces.
void Write(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Returns early so that an empty object stays {} when indented, with no line break between
      // its braces.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, depth + 1);
        base::json::AppendString(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, depth + 1);
        Write(out, item, indent, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      base::json::AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Kept apart from the signed case because a value above the int64 maximum would come out
    // negative there.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no text for these. Only NaN differs from itself, and the bounds are the largest
      // finite double, so only the infinities lie beyond them.
      if (d != d) throw base::Error("json: unsupported value: NaN");
      if (d > 1.7976931348623157e308) throw base::Error("json: unsupported value: +Inf");
      if (d < -1.7976931348623157e308) throw base::Error("json: unsupported value: -Inf");
      out += base::FormatFloatJSON(d);
      return;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
  }
}

}  // namespace

// The buffer may grow to one byte more than the longest line, which tells a full line from a
// longer one: with most 4, "abcd" and its line feed fit in 5 bytes, while "abcde" fills them
// without one. The buffer's size is computed from most_, so most_ must stay declared before buf_.
LineReader::LineReader(int fd, size_t most, size_t first)
    : fd_(fd),
      most_(std::max<size_t>(most, 1)),
      buf_(std::clamp<size_t>(first, 1, most_ + 1), '\0') {}

// Returns the next line without its line end, or nothing at the end of input. cut_ speaks of the
// line just returned only. When Fill throws, the bytes read so far and the scan position stay, so
// a later call goes on with the same line.
std::optional<std::string_view> LineReader::Next(const base::Context& ctx) {
  cut_ = false;
  for (;;) {
    if (skipping_) {
      const void* lf = std::memchr(buf_.data() + start_, '\n', end_ - start_);
      if (lf == nullptr) {
        // Everything buffered belongs to the line being dropped, so the whole buffer is freed for
        // the next read.
        start_ = end_ = 0;
        if (eof_) {
          skipping_ = false;
          return std::nullopt;
        }
        Fill(ctx);
        continue;
      }
      start_ = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
      skipping_ = false;
    }
    const char* from = buf_.data() + start_;
    // The search starts behind the bytes already looked at, so a long line that arrives in many
    // pieces is not searched from its start each time.
    if (const void* lf = std::memchr(from + scanned_, '\n', end_ - start_ - scanned_)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - from);
      start_ += len + 1;
      scanned_ = 0;
      if (len > most_) {
        cut_ = true;
        return std::string_view(from, most_);
      }
      return WithoutCR(std::string_view(from, len));
    }
    scanned_ = end_ - start_;
    // A carriage return counts here: with most 4, "abcd\r" reaches 5 bytes before its line feed is
    // read and is cut.
    if (scanned_ > most_) {
      // The buffer is full of one line: hand its head out and read past the rest.
      cut_ = true;
      skipping_ = true;
      start_ = end_;
      scanned_ = 0;
      return std::string_view(from, most_);
    }
    if (eof_) {
      // A last line without a line feed is still handed out; the call after it finds nothing left
      // and ends.
      if (start_ == end_) return std::nullopt;
      std::string_view line(from, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      return WithoutCR(line);
    }
    if (end_ == buf_.size()) {
      // Moving the unread bytes to the front comes before growing, as it often makes room enough.
      // It also overwrites lines handed out earlier.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // At this point the line has at most most_ bytes, so a full buffer is still below its cap
      // and really grows: with most 4, a full 3 becomes min(6, 5) = 5.
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, most_ + 1));
    }
    Fill(ctx);
  }
}

void LineReader::Fill(const base::Context& ctx) {
  // Waits before reading so that the end of the context can break off a read on which no input
  // arrives.
  if (int rc = base::AwaitFd(fd_, POLLIN, ctx); rc != 0) {
    if (rc == ECANCELED || rc == ETIMEDOUT) throw base::ContextError(ctx);
    throw base::ErrnoError("poll", rc);
  }
  // Needs at least one free byte, which Next provides: a read of zero bytes returns 0 and would
  // pass for the end of input.
  ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
  if (n < 0) {
    // No bytes and no error: Next's loop simply comes back here.
    if (errno == EINTR || errno == EAGAIN) return;
    throw base::ErrnoError("read", errno);
  }
  if (n == 0) {
    eof_ = true;
  } else {
    end_ += static_cast<size_t>(n);
  }
}

std::optional<Message> ReadMessage(std::string_view line) {
  if (Blank(line)) return std::nullopt;
  Message m;
  // Hands back m with the id read so far, so a refusal can still be matched to its request.
  auto refuse = [&m](int code, std::string message) {
    m.error = code;
    m.message = std::move(message);
    return m;
  };
  try {
    base::json::Reader r(line, kUnbounded);
    if (r.Peek() != Token::kBeginObject) {
      const bool batch = r.Peek() == Token::kBeginArray;
      // The rest of the line is read before refusing, so that broken text counts as a parse error:
      // "[1]" is refused as a batch, "[1," as bad JSON.
      r.SkipValue();
      r.Next();  // throws on trailing bytes
      return refuse(kInvalidRequest, batch ? "invalid request: a batch; one request a line is taken"
                                           : "invalid request: not a JSON object");
    }
    r.Next();
    // These hold the spelling under which each member was taken, for Better to compare with, not
    // the values.
    std::optional<std::string> id_name, method_name, params_name;
    bool id_bad = false, method_bad = false;
    std::string params_bad;
    while (r.Next() != Token::kEndObject) {
      const std::string name = r.Str();
      if (Better("id", id_name, name)) {
        id_name = name;
        id_bad = !IdNext(r);
        if (id_bad) {
          // A lesser spelling may have left its id here: {"ID":1,"id":{}} must end with no id, not
          // with 1.
          m.id.clear();
          r.SkipValue();
        } else {
          m.id = IdOf(r);
        }
      } else if (Better("method", method_name, name)) {
        method_name = name;
        m.method.clear();
        method_bad = false;
        switch (r.Peek()) {
          case Token::kString:
            r.Next();
            m.method = r.Str();
            break;
          // A null method leaves the name empty and is not refused as a wrong type.
          case Token::kNull:
            r.Next();
            break;
          default:
            method_bad = true;
            r.SkipValue();
        }
      } else if (Better("params", params_name, name)) {
        params_name = name;
        params_bad.clear();
        // Faults in the tree are collected instead of thrown, so reading goes on to an id that
        // stands after params. Numbers all become doubles here.
        m.params = TreeOf(r, true, &params_bad);
      } else {
        r.SkipValue();
      }
    }
    r.Next();  // throws on trailing bytes
    // An id of null counts as present. The refusals wait until here because any member may still
    // be replaced by a better spelling, and the id may come last.
    m.has_id = id_name && !id_bad;
    if (id_bad) return refuse(kInvalidRequest, "invalid request: id is no string, number or null");
    if (method_bad) return refuse(kInvalidRequest, "invalid request: method is no string");
    if (!params_bad.empty())
      return refuse(kInvalidRequest, "invalid request: params " + params_bad);
    return m;
  } catch (const base::json::SyntaxError& e) {
    // Starts from a fresh Message, so an id read before the broken spot is not passed on.
    Message parse;
    parse.error = kParseError;
    parse.message = std::string("parse error: ") + e.what();
    return parse;
  }
}

// The head breaks off somewhere, so running into a SyntaxError is the normal way out, and an id
// completed before that is kept. The error is set first because every return carries it.
Message CutMessage(std::string_view head) {
  Message m;
  m.error = kInvalidRequest;
  m.message = "invalid request: the line is longer than " + std::to_string(kMaxLine >> 20) + " MiB";
  try {
    base::json::Reader r(head, kUnbounded);
    if (r.Next() != Token::kBeginObject) return m;
    std::optional<std::string> id_name;
    while (r.Next() != Token::kEndObject) {
      const std::string name = r.Str();
      if (!Better("id", id_name, name)) {
        r.SkipValue();
        continue;
      }
      id_name = name;
      // Cleared before the new value is judged, so that an id under a lesser spelling does not
      // survive when the better one turns out unusable.
      m.has_id = false;
      m.id.clear();
      if (!IdNext(r)) {
        r.SkipValue();
        continue;
      }
      std::string id = IdOf(r);
      // A value that reaches the cut may be the start of a longer one.
      if (r.Offset() >= head.size()) return m;
      // Reading goes on after an id is found, as a better spelling may still follow before the
      // cut.
      m.has_id = true;
      m.id = std::move(id);
    }
  } catch (const base::json::SyntaxError&) {
  }
  return m;
}

// The exact name wins over one that differs in ASCII case. The pointer leads into the object
// given, so it lasts only as long as that object is left unchanged; a value that is no object
// gives null.
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

Json ReadTree(std::string_view text, bool as_double) {
  base::json::Reader r(text);
  Json tree = TreeOf(r, as_double);
  // Exactly one value is taken: "1 2" throws at the second number.
  if (r.Next() != Token::kEnd) {
    throw base::json::SyntaxError("invalid character after top-level value", r.Offset());
  }
  return tree;
}

// Appends to what out already holds. If a number can't be written, the text before it stays there
// when the error is thrown.
void WriteJSON(std::string& out, const Json& value, bool indent) { Write(out, value, indent, 0); }

std::string ToJSON(const Json& value, bool indent) {
  std::string out;
  WriteJSON(out, value, indent);
  return out;
}

}  // namespace quav::mcp
