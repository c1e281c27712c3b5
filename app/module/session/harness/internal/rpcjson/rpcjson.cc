#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"

namespace quav::session::harness::rpcjson {
namespace {

using base::json::Reader;
using base::json::Token;

Json Number(std::string_view lexeme) {
  if (std::optional<int64_t> i = base::json::ParseInt64(lexeme)) return Json(*i);
  if (lexeme.find_first_of(".eE-") == std::string_view::npos) {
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
        out.push_back(Value(r, n));
      }
      return out;
    }
    case Token::kBeginObject: {
      Json out = Json::object();
      for (Token n = r.Next(); n != Token::kEndObject; n = r.Next()) {
        std::string key = r.Str();
        out[std::move(key)] = Value(r, r.Next());
      }
      return out;
    }
    default:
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
    case Json::value_t::binary:
      w.Null();
      return;
  }
}

int64_t Truncated(double d) {
  if (!std::isfinite(d)) return 0;
  double t = std::trunc(d);
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (t >= kTop) return std::numeric_limits<int64_t>::max();
  if (t < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

std::optional<Json> Parse(std::string_view text) {
  try {
    Reader r(text, kMaxDepth);
    Json v = Value(r, r.Next());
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

const Json* Member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto exact = v.find(name);
  if (exact != v.end()) return &*exact;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string AsText(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t AsInt(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return Truncated(v.get<double>());
  return 0;
}

std::string Text(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m ? AsText(*m) : std::string();
}

int64_t Int(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m ? AsInt(*m) : 0;
}

double Float(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

bool Flag(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m && m->is_boolean() && m->get<bool>();
}

const Json* Object(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m && m->is_object() ? m : nullptr;
}

const Json* List(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m && m->is_array() ? m : nullptr;
}

bool Has(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  return m && !m->is_null();
}

std::optional<std::string> OptText(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<int64_t> OptInt(const Json& v, std::string_view name) {
  const Json* m = Member(v, name);
  if (!m || !m->is_number()) return std::nullopt;
  return AsInt(*m);
}

}  // namespace quav::session::harness::rpcjson
