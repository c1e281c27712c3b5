#include "app/ui/mcp/wire.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A line and its LF.
constexpr size_t kMaxBuffer = kMaxLine + 1;

std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Which member of an object a name stands for when several could: the exact name over any other,
// a later exact one over an earlier; else the first in byte order of those equal but for ASCII
// case, a later one of the same name over an earlier.
bool Better(std::string_view wanted, const std::optional<std::string>& held,
            std::string_view name) {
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

Json NumberOf(base::json::Reader& r, bool as_double) {
  std::string_view text = r.NumberText();
  if (!as_double) {
    if (std::optional<int64_t> n = base::json::ParseInt64(text)) return Json(*n);
  }
  if (std::optional<double> d = base::json::ParseDouble(text)) return Json(*d);
  throw base::json::SyntaxError("number " + std::string(text) + " is out of range", r.Offset());
}

// One whole value from the reader, whose next token begins it, as a tree; no recursion.
Json TreeOf(base::json::Reader& r, bool as_double) {
  Json root;
  std::vector<Json*> open;
  std::string key;
  auto place = [&](Json v) -> Json* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open.back();
    if (top.is_object()) return &(top[key] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  };
  do {
    switch (r.Next()) {
      case Token::kBeginObject:
        open.push_back(place(Json::object()));
        break;
      case Token::kBeginArray:
        open.push_back(place(Json::array()));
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
        place(NumberOf(r, as_double));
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
  } while (!open.empty());
  return root;
}

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth), ' ');
}

void Write(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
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
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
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

LineReader::LineReader(int fd) : fd_(fd), buf_(kFirstBuffer, '\0') {}

std::optional<std::string_view> LineReader::Next(const base::Context& ctx) {
  for (;;) {
    const char* from = buf_.data() + start_;
    if (const void* lf = std::memchr(from + scanned_, '\n', end_ - start_ - scanned_)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - from);
      if (len > kMaxLine) throw base::Error(ErrLineTooLong);
      std::string_view line(from, len);
      start_ += len + 1;
      scanned_ = 0;
      return WithoutCR(line);
    }
    scanned_ = end_ - start_;
    if (scanned_ > kMaxLine) throw base::Error(ErrLineTooLong);
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      std::string_view line(from, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      return WithoutCR(line);
    }
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    }
    if (int rc = base::AwaitFd(fd_, POLLIN, ctx); rc != 0) {
      if (rc == ECANCELED || rc == ETIMEDOUT) throw base::ContextError(ctx);
      throw base::ErrnoError("poll", rc);
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw base::ErrnoError("read", errno);
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

std::optional<Message> ReadMessage(std::string_view line) {
  try {
    base::json::Reader r(line);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    Message m;
    std::optional<std::string> id_name, method_name, params_name;
    bool method_bad = false;
    while (r.Next() != Token::kEndObject) {
      const std::string name = r.Str();
      if (Better("id", id_name, name)) {
        id_name = name;
        m.has_id = true;
        m.id.clear();
        base::json::Writer w(m.id);
        CopyValue(r, w);
      } else if (Better("method", method_name, name)) {
        method_name = name;
        m.method.clear();
        method_bad = false;
        switch (r.Peek()) {
          case Token::kString:
            r.Next();
            m.method = r.Str();
            break;
          case Token::kNull:
            r.Next();
            break;
          default:
            method_bad = true;
            r.SkipValue();
        }
      } else if (Better("params", params_name, name)) {
        params_name = name;
        m.params = TreeOf(r, true);
      } else {
        r.SkipValue();
      }
    }
    if (r.Next() != Token::kEnd || method_bad) return std::nullopt;
    return m;
  } catch (const base::json::SyntaxError&) {
    return std::nullopt;
  }
}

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
  if (r.Next() != Token::kEnd) {
    throw base::json::SyntaxError("invalid character after top-level value", r.Offset());
  }
  return tree;
}

void WriteJSON(std::string& out, const Json& value, bool indent) { Write(out, value, indent, 0); }

std::string ToJSON(const Json& value, bool indent) {
  std::string out;
  WriteJSON(out, value, indent);
  return out;
}

}  // namespace quav::mcp
