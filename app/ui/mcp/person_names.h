// People named in the answers of the raw calls: the account ids ("ac_" and 32 lowercase hex
// digits) in an answer, and the mentions "<@" + id + ">" inside its texts, become the people's
// user names, asked of the host in one lookup per answer; an id that cannot be named reads
// "someone". A member whose name ends in "id" or "ids" (in any case) keeps a bare id, for later
// calls, and is never searched for mentions; an id followed by ":" and more is named there too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/mcp/tool.h"
#include "base/context.h"

namespace quav::mcp {

// Names the people of the answer in place and gives it back. Never fails: a failed lookup leaves
// names out. An answer without any account id asks nothing.
Json namePeople(const base::Context& ctx, const conn& c, Json answer);

// Replaces, in place, each account id the rules reach under `key` in the value with what the
// function gives for it; nothing given leaves it as it was.
using Replace = std::function<std::optional<std::string>(const std::string& id)>;
void walkPeople(Json& value, std::string_view key, const Replace& replace);

}  // namespace quav::mcp
