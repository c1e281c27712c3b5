// JSON as the codex program writes and reads it: the shared JSON-RPC rules of rpcjson.
#pragma once

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

namespace quav::session::harness::codex {

using rpcjson::Encode;
using rpcjson::Json;
using rpcjson::kMaxDepth;
using rpcjson::List;
using rpcjson::Parse;
using rpcjson::Text;

}  // namespace quav::session::harness::codex
