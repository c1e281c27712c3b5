// People named in the answers of the raw calls: the account ids in an answer, and the mentions
// "<@" + id + ">" inside its texts, become the people's user names by the host client's rules
// (app/pkg/client/people.h), asked of the host in one lookup per answer; an id that cannot be
// named reads "someone". The walk goes through the JSON tree: a member's texts go under its name,
// an array's elements under the name of the member that holds the array.
#pragma once

#include <string_view>

#include "app/pkg/client/people.h"
#include "app/ui/mcp/tool.h"
#include "base/context.h"

namespace quav::mcp {

// Names the people of the answer in place and gives it back. Never fails: a failed lookup leaves
// names out. An answer without any account id asks nothing.
Json namePeople(const base::Context& ctx, const conn& c, Json answer);

// Replaces, in place, each account id the rules reach under `key` in the value with what the
// function gives for it; nothing given leaves it as it was.
void walkPeople(Json& value, std::string_view key, const client::NameOf& replace);

}  // namespace quav::mcp
