// JSON as the codex program writes and reads it: the shared JSON-RPC rules of rpcjson.
#pragma once

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

namespace quav::session::harness::codex {

using rpcjson::AsInt;
using rpcjson::Encode;
using rpcjson::Flag;
using rpcjson::Has;
using rpcjson::Int;
using rpcjson::Json;
using rpcjson::kMaxDepth;
using rpcjson::List;
using rpcjson::Member;
using rpcjson::Object;
using rpcjson::OptInt;
using rpcjson::OptText;
using rpcjson::Parse;
using rpcjson::Text;

}  // namespace quav::session::harness::codex
