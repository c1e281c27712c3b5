// The hosted-agent tables' reads and writes, each inside the caller's transaction: reads within
// the store's Read, writes within Commit or a receipted Write. No state, no locks, no retries: a
// failing statement's error is thrown as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/agent/model/model.h"

namespace quav::store {
class Tx;
}

namespace quav::agent::dal {

// The agent of that name with its scope (org, project, subject order); none when missing. A row
// whose skill_ids do not decode throws the decoding error.
std::optional<model::Agent> Get(store::Tx& tx, std::string_view name);
// Every agent in byte order of name, each with its scope.
std::vector<model::Agent> List(store::Tx& tx);
// Inserts or rewrites the agent (its first created_at kept) and replaces its scope; an empty
// FolderTrust is written "trust", absent skills "[]". The mode is written as given.
void Put(store::Tx& tx, const model::Agent& a);
// Deletes the agent and its scope rows; a missing name is no failure.
void Delete(store::Tx& tx, std::string_view name);

struct Choice {
  std::string Model, Effort, Mode;
};
std::optional<Choice> Choices(store::Tx& tx, std::string_view name);
std::optional<std::string> ProfileOf(store::Tx& tx, std::string_view name);
std::optional<std::string> TrustOf(store::Tx& tx, std::string_view name);
void SetFolderTrust(store::Tx& tx, std::string_view name, std::string_view trust);
// Description and instructions; two empty texts for a missing name.
std::pair<std::string, std::string> Text(store::Tx& tx, std::string_view name);
// The distinct non-empty folders, sorted.
std::vector<std::string> Workdirs(store::Tx& tx);
// Every agent's offer problem, empty ones included.
std::map<std::string, std::string> Problems(store::Tx& tx);
// Clears every offer problem, then sets each of the map's.
void SetProblems(store::Tx& tx, const std::map<std::string, std::string>& problems);
std::optional<std::string> Fact(store::Tx& tx, std::string_view key);
// The fact upsert.
void SetFact(store::Tx& tx, std::string_view key, std::string_view value);
// The pending renames with an id above `after`, in id order, at most `limit`.
std::vector<workboard::AgentRename> Renames(store::Tx& tx, int64_t after, int64_t limit);
// Records a pending rename.
void AddRename(store::Tx& tx, std::string_view old_name, std::string_view new_name,
               int64_t created_at);
// Drops a pending rename; an id of no row is no failure.
void DeleteRename(store::Tx& tx, int64_t id);
// Whether the name is the old or the new name of any pending rename.
bool RenameReserved(store::Tx& tx, std::string_view name);

}  // namespace quav::agent::dal
