// JSON as the JSON-RPC agent programs (codex, dsh, kimi) write and read it. Their lines are read
// tolerantly: member names match without regard to ASCII case, members nobody asks for are
// ignored, a member of the wrong shape reads as absent, and invalid UTF-8 in a string reads as
// U+FFFD. What goes to a program is written compactly, object members in byte order of their
// names, with "<", ">", "&", U+2028 and U+2029 written as \u escapes and invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quav::session::harness::rpcjson {

using Json = nlohmann::json;

// How deep a value read from a program may nest; deeper text does not read.
inline constexpr int kMaxDepth = 256;

// The value of a text; none for text that is not one JSON value, or nests deeper than kMaxDepth.
// Numbers become integers when they are integers within int64 (or uint64), else doubles.
std::optional<Json> Parse(std::string_view text);

// The compact encoding described above. Throws base::Error for a NaN or infinite number.
std::string Encode(const Json& v);

// The member of an object under a name matched without regard to ASCII case (an exact match
// first); nullptr when `v` is not an object or has no such member. A JSON null member is
// returned as it is.
const Json* Member(const Json& v, std::string_view name);

// The lenient readings of members.h with names matched as these programs' lines are read: the
// zero value when the member is absent, null or of another shape.
std::string Text(const Json& v, std::string_view name);
// An integer, or a finite double truncated toward zero and held within int64.
int64_t Int(const Json& v, std::string_view name);
bool Flag(const Json& v, std::string_view name);
// The member when it is an object (or a list); nullptr otherwise.
const Json* Object(const Json& v, std::string_view name);
const Json* List(const Json& v, std::string_view name);
// The member when it is a number.
std::optional<int64_t> OptInt(const Json& v, std::string_view name);

}  // namespace quav::session::harness::rpcjson
