// The records that the program's free-form JSON values are read into where their shape is known:
// a tool call's input, a part of a control response. The value is the tree the text parses into
// (so what is JSON, and which of a repeated name counts, is the tree's to say), and its members
// are picked by their exact names, as members.h picks them; members nobody declares are passed
// over. Members are marked kLenient, so that one absent, null or of another kind reads as its zero
// value, as the readings of members.h give it.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/json.h"
#include "base/record_json.h"

namespace quav::session::harness::claude {

// The program's lines are read within base::json's default depth, and so is every value of them.
inline constexpr base::record_json::ReadOptions kObjectRead{
    .skip_unknown = true, .max_depth = base::json::kDefaultMaxDepth};

// The record a tree reads as; none when it is not an object.
template <class T>
std::optional<T> ReadObject(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  try {
    return base::record_json::Decode<T>(rpcjson::Encode(v), kObjectRead);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quav::session::harness::claude
