/*
 * Turns one JSON text into an nlohmann value and back, and reads members out of such values. Parse
 * pulls tokens from a base Reader through the recursive Value, which hands number text to Number;
 * Encode sends a value through the recursive Write into a base Writer. A failure inside the parse
 * travels as an exception up to Parse, which turns it into an empty result. The member functions
 * at the end hold no logic: each passes the same name rule to its namesake in members.h.
 */
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/members.h"
#include "base/json.h"

namespace quav::session::harness::rpcjson {
namespace {

using base::json::Reader;
using base::json::Token;

// Tries the narrowest exact form first: "-7" becomes an int64, "18446744073709551615" misses int64
// and becomes a uint64, and "1.9" falls through to a double. An integer beyond uint64 also ends as
// a double, with its low digits rounded.
Json Number(std::string_view lexeme) {
  if (std::optional<int64_t> i = base::json::ParseInt64(lexeme)) return Json(*i);
  // A minus sign is kept out because strtoull accepts one and wraps the result, so a large
  // negative integer would come back as a large positive one.
  if (lexeme.find_first_of(".eE-") == std::string_view::npos) {
    // strtoull needs a terminated string, which a view into the text is not.
    std::string s(lexeme);
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return Json(static_cast<uint64_t>(u));
  }
  if (std::optional<double> d = base::json::ParseDouble(lexeme)) return Json(*d);
  return Json();  // beyond the double range: read as absent
}

// The value whose first token is `t`, already taken.
Json Value(Reader& r, Token t) {
  switch (t) {
    case Token::kString:
      return Json(r.Str());
    case Token::kNumber:
      return Number(r.NumberText());
    case Token::kTrue:
      return Json(true);
    case Token::kFalse:
      return Json(false);
    case Token::kNull:
      return Json();
    case Token::kBeginArray: {
      Json out = Json::array();
      for (Token n = r.Next(); n != Token::kEndArray; n = r.Next()) {
        // Each nested array or object is one more call here, so the depth limit Parse gives the
        // Reader also bounds the stack.
        out.push_back(Value(r, n));
      }
      return out;
    }
    case Token::kBeginObject: {
      Json out = Json::object();
      for (Token n = r.Next(); n != Token::kEndObject; n = r.Next()) {
        std::string key = r.Str();
        // The value is read before the slot is made, and a repeated name overwrites the earlier
        // value.
        out[std::move(key)] = Value(r, r.Next());
      }
      return out;
    }
    default:
      // Reached by a token that cannot begin a value, such as the end of the text.
      throw base::Error("unexpected JSON token");
  }
}

void Write(base::json::Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      w.Null();
      return;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      w.BeginArray();
      for (const Json& e : v) Write(w, e);
      w.EndArray();
      return;
    case Json::value_t::object:
      // nlohmann keeps members in a std::map, so they come in byte order of their names.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      return;
    // Binary has no JSON form, so it is written as null, like a discarded value.
    case Json::value_t::binary:
      w.Null();
      return;
  }
}

}  // namespace

std::optional<Json> Parse(std::string_view text) {
  try {
    Reader r(text, kMaxDepth);
    Json v = Value(r, r.Next());
    // One more token is taken to prove that nothing follows the value: "{} {}" is refused here.
    if (r.Next() != Token::kEnd) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Encode(const Json& v) {
  std::string out;
  base::json::Writer w(out);
  Write(w, v);
  return out;
}

// The readings of members.h, under these programs' rule for names.
constexpr members::Names kNames = members::Names::kFoldAscii;

const Json* Member(const Json& v, std::string_view name) { return members::Find(v, name, kNames); }
std::string Text(const Json& v, std::string_view name) { return members::Text(v, name, kNames); }
int64_t Int(const Json& v, std::string_view name) { return members::Int(v, name, kNames); }
bool Flag(const Json& v, std::string_view name) { return members::Flag(v, name, kNames); }
const Json* Object(const Json& v, std::string_view name) {
  return members::Object(v, name, kNames);
}
const Json* List(const Json& v, std::string_view name) { return members::List(v, name, kNames); }
std::optional<int64_t> OptInt(const Json& v, std::string_view name) {
  return members::OptInt(v, name, kNames);
}

}  // namespace quav::session::harness::rpcjson
