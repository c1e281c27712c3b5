// The lenient readings of a parsed JSON value's members, the one set that every adapter reads its
// programs' values with: a member that is absent, null or of another shape reads as the zero
// value of what is asked for, so one odd member never makes a value unreadable. Names match
// exactly, or, as the JSON-RPC programs' lines are read (rpcjson.h), without regard to ASCII case
// when no name matches exactly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quav::session::harness::members {

using Json = nlohmann::json;

// How a member's name is matched.
enum class Names : uint8_t {
  kExact,
  // The exact name first, else the first name in byte order that matches it without regard to
  // ASCII case.
  kFoldAscii,
};

// The member of an object under `name`; nullptr when `v` is not an object or has no such
// member. A JSON null member is returned as it is.
const Json* Find(const Json& v, std::string_view name, Names names = Names::kExact);

// The reading of a value itself as an integer (a finite double cut toward zero; held within
// int64).
int64_t AsInt(const Json& v);

// The readings of one member.
std::string Text(const Json& v, std::string_view name, Names names = Names::kExact);
int64_t Int(const Json& v, std::string_view name, Names names = Names::kExact);
bool Flag(const Json& v, std::string_view name, Names names = Names::kExact);
// The member when it is an object (or a list); nullptr otherwise.
const Json* Object(const Json& v, std::string_view name, Names names = Names::kExact);
const Json* List(const Json& v, std::string_view name, Names names = Names::kExact);
// The elements of a list member; none when it is not a list.
const Json::array_t& Elements(const Json& v, std::string_view name, Names names = Names::kExact);
// The member when it is a number.
std::optional<int64_t> OptInt(const Json& v, std::string_view name, Names names = Names::kExact);
// The member as a text, empty when it is absent or null; none when it is of another kind.
std::optional<std::string> TextOrNone(const Json& v, std::string_view name,
                                      Names names = Names::kExact);

}  // namespace quav::session::harness::members
