/*
 * Looks up one member of a parsed JSON object and reads it as a plain C++ value. The readers go
 * through Find, which returns a pointer into the caller's tree, so what Find, Object, List and
 * Elements hand back lasts only as long as that tree stays unchanged. Kinds are tested before get,
 * so a mismatch gives a fallback and not a library exception.
 */
#include "app/module/session/harness/internal/rpcjson/members.h"

#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/number.h"

namespace quav::session::harness::members {
namespace {

// NaN and the infinities read as 0; SaturatedWhole sees finite values alone.
int64_t Truncated(double d) { return std::isfinite(d) ? base::SaturatedWhole(d) : 0; }

std::string AsText(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

const Json* Find(const Json& v, std::string_view name, Names names) {
  if (!v.is_object()) return nullptr;
  const Json::object_t& members = v.get_ref<const Json::object_t&>();
  // A line's objects have a few members each, and are looked into on every line: a look at
  // each name's size is cheaper there than the tree's comparisons.
  constexpr size_t kFew = 8;
  if (members.size() <= kFew) {
    for (const auto& [key, value] : members) {
      if (key.size() == name.size() && std::string_view(key) == name) return &value;
    }
  } else if (auto exact = members.find(name); exact != members.end()) {
    return &exact->second;
  }
  if (names == Names::kExact) return nullptr;
  // The object is a std::map, so this walk runs in byte order: "THREADID" is met before
  // "ThreadId", since 'H' sorts before 'h'.
  for (const auto& [key, value] : members) {
    if (base::EqualFoldAscii(key, name)) return &value;
  }
  return nullptr;
}

int64_t AsInt(const Json& v) {
  // is_number_integer is true of unsigned values too; without the second test 18446744073709551615
  // would come out as -1.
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

std::string Text(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  return m ? AsText(*m) : std::string();
}

int64_t Int(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  return m ? AsInt(*m) : 0;
}

bool Flag(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  return m && m->is_boolean() && m->get<bool>();
}

const Json* Object(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  return m && m->is_object() ? m : nullptr;
}

const Json* List(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  return m && m->is_array() ? m : nullptr;
}

const Json::array_t& Elements(const Json& v, std::string_view name, Names names) {
  // A static, because the returned reference must outlive the call.
  static const Json::array_t none;
  const Json* m = List(v, name, names);
  return m ? m->get_ref<const Json::array_t&>() : none;
}

std::optional<int64_t> OptInt(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  // Tested before AsInt, which would turn a string into 0 and hide that there is no number.
  if (!m || !m->is_number()) return std::nullopt;
  return AsInt(*m);
}

std::optional<std::string> TextOrNone(const Json& v, std::string_view name, Names names) {
  const Json* m = Find(v, name, names);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace quav::session::harness::members
