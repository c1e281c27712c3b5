/*
 * Reads and writes the hosted agents, their scope entries, pending renames and keyed facts as SQL
 * rows. An agent is spread over two tables: one row in agent_hosted and any number in agent_scope,
 * joined by the agent's name. Every function works inside the caller's transaction and none
 * commits, so the caller decides which steps succeed or fail together. Full reads share one column
 * list and one row reader, while the narrow ones select just the columns they return.
 */
#include "app/module/agent/dal/dal.h"

#include <algorithm>

#include "app/internal/store/store.h"
#include "base/record_json.h"

namespace quav::agent::dal {

namespace {

using store::Row;
using store::Tx;

// The fifteen columns of agent_hosted in table order, as scan reads them.
constexpr std::string_view kColumns =
    "name, description, harness, instructions, offer_problem, created_at, updated_at, paused, "
    "effort, model, workdir, mode, profile, folder_trust, skill_ids";

// One agent_hosted row in kColumns order; its scope starts empty.
model::Agent Scan(const Row& r) {
  model::Agent a;
  // Columns are read by position, so a column inserted in the middle of kColumns shifts every
  // index after it.
  a.Name = r.Text(0);
  a.Description = r.Text(1);
  a.Harness = r.Text(2);
  a.Instructions = r.Text(3);
  a.Problem = r.Text(4);
  a.Created = r.Int64(5);
  a.Updated = r.Int64(6);
  // Stored as an integer: Put writes 1 or 0, and anything but 0 reads as paused.
  a.Paused = r.Int64(7) != 0;
  a.Effort = r.Text(8);
  a.Model = r.Text(9);
  a.Workdir = r.Text(10);
  a.Mode = r.Text(11);
  a.Profile = r.Text(12);
  a.FolderTrust = r.Text(13);
  a.SkillIDs = base::record_json::Decode<std::vector<std::string>>(
      r.Text(14), {.strict_text = true, .refuse_null_elements = true, .root = "skill_ids"});
  return a;
}

// The text in rest is appended as it is, so values belong in ? parameters and not in it. The space
// after the table name lets rest start directly with its keyword.
std::string Select(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM agent_hosted ";
  sql += rest;
  return sql;
}

}  // namespace

std::optional<model::Agent> Get(Tx& tx, std::string_view name) {
  std::optional<model::Agent> a;
  tx.Query(Select("WHERE name = ?"), {name}, [&](const Row& r) { a = Scan(r); });
  // Returns before the scope query, whose callback dereferences a; scope rows of a name without an
  // agent row are not looked at.
  if (!a) return std::nullopt;
  tx.Query(
      "SELECT org_id, project_id, subject_id FROM agent_scope WHERE agent = ? ORDER BY org_id, "
      "project_id, subject_id",
      {name}, [&](const Row& r) {
        a->Scope.push_back({.Org = r.Text(0), .Project = r.Text(1), .Subject = r.Text(2)});
      });
  return a;
}

// Loads everything with two queries, however many agents there are, and then hands each scope row
// to its agent in memory.
std::vector<model::Agent> List(Tx& tx) {
  std::vector<model::Agent> agents;
  tx.Query(Select("ORDER BY name"), {}, [&](const Row& r) { agents.push_back(Scan(r)); });
  tx.Query(
      "SELECT agent, org_id, project_id, subject_id FROM agent_scope ORDER BY agent, org_id, "
      "project_id, subject_id",
      {}, [&](const Row& r) {
        const std::string agent = r.Text(0);
        // The binary search needs the agents sorted the way std::string compares, by bytes, so the
        // ORDER BY name above must yield that order.
        auto it = std::lower_bound(
            agents.begin(), agents.end(), agent,
            [](const model::Agent& a, const std::string& name) { return a.Name < name; });
        // lower_bound gives the first name not below the one sought. With agents "ada" and "cy", a
        // scope row for "bo" lands on "cy"; the comparison keeps it from being added there, and
        // the row is skipped.
        if (it == agents.end() || it->Name != agent) return;
        it->Scope.push_back({.Org = r.Text(1), .Project = r.Text(2), .Subject = r.Text(3)});
      });
  return agents;
}

// Saves the agent as a whole, whether it is new or known. On a known name created_at is missing
// from the update list, so the stored creation time stays and a.Created is ignored.
void Put(Tx& tx, const model::Agent& a) {
  const std::string skills = base::record_json::Encode(a.SkillIDs);
  // An empty value is stored as "trust", on an update too, so a later read returns "trust" and not
  // an empty string.
  const std::string trust = a.FolderTrust.empty() ? std::string("trust") : a.FolderTrust;
  tx.Exec(
      "INSERT INTO agent_hosted (name, description, harness, instructions, offer_problem, "
      "created_at, updated_at, paused, effort, model, workdir, mode, profile, folder_trust, "
      "skill_ids) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO "
      "UPDATE SET description = excluded.description, harness = excluded.harness, instructions "
      "= excluded.instructions, offer_problem = excluded.offer_problem, updated_at = "
      "excluded.updated_at, paused = excluded.paused, effort = excluded.effort, model = "
      "excluded.model, workdir = excluded.workdir, mode = excluded.mode, profile = "
      "excluded.profile, folder_trust = excluded.folder_trust, skill_ids = excluded.skill_ids",
      a.Name, a.Description, a.Harness, a.Instructions, a.Problem, a.Created, a.Updated,
      a.Paused ? 1 : 0, a.Effort, a.Model, a.Workdir, a.Mode, a.Profile, trust, skills);
  // The scope is cleared and written anew, so entries no longer in a.Scope disappear. An empty
  // Scope leaves the agent with none.
  tx.Exec("DELETE FROM agent_scope WHERE agent = ?", a.Name);
  for (const auto& e : a.Scope) {
    // A row that conflicts with one already there is skipped, so a repeated entry does not fail
    // the save.
    tx.Exec(
        "INSERT INTO agent_scope (agent, org_id, project_id, subject_id) VALUES (?, ?, ?, ?) ON "
        "CONFLICT DO NOTHING",
        a.Name, e.Org, e.Project, e.Subject);
  }
}

// Removes the agent's rows from both tables. An unknown name deletes nothing and is not reported.
void Delete(Tx& tx, std::string_view name) {
  tx.Exec("DELETE FROM agent_scope WHERE agent = ?", name);
  tx.Exec("DELETE FROM agent_hosted WHERE name = ?", name);
}

// nullopt means that there is no such agent; an agent with nothing chosen gives a Choice of empty
// strings.
std::optional<Choice> Choices(Tx& tx, std::string_view name) {
  std::optional<Choice> c;
  tx.Query("SELECT model, effort, mode FROM agent_hosted WHERE name = ?", {name},
           [&](const Row& r) {
             c = Choice{r.Text(0), r.Text(1), r.Text(2)};
           });
  return c;
}

std::optional<std::string> ProfileOf(Tx& tx, std::string_view name) {
  std::optional<std::string> p;
  tx.Query("SELECT profile FROM agent_hosted WHERE name = ?", {name},
           [&](const Row& r) { p = r.Text(0); });
  return p;
}

std::optional<std::string> TrustOf(Tx& tx, std::string_view name) {
  std::optional<std::string> t;
  tx.Query("SELECT folder_trust FROM agent_hosted WHERE name = ?", {name},
           [&](const Row& r) { t = r.Text(0); });
  return t;
}

// Stores the value as given, without the replacement of an empty one that Put makes, and leaves
// updated_at alone. An unknown name changes no row.
void SetFolderTrust(Tx& tx, std::string_view name, std::string_view trust) {
  tx.Exec("UPDATE agent_hosted SET folder_trust = ? WHERE name = ?", trust, name);
}

// Unlike the optional readers above, this one gives two empty strings for an unknown name, the
// same as for an agent whose texts are both empty.
std::pair<std::string, std::string> Text(Tx& tx, std::string_view name) {
  std::pair<std::string, std::string> t;
  tx.Query("SELECT description, instructions FROM agent_hosted WHERE name = ?", {name},
           [&](const Row& r) {
             t = {r.Text(0), r.Text(1)};
           });
  return t;
}

// Agents that share a directory yield it once, and those without one are left out.
std::vector<std::string> Workdirs(Tx& tx) {
  std::vector<std::string> dirs;
  tx.Query("SELECT DISTINCT workdir FROM agent_hosted WHERE workdir <> '' ORDER BY workdir", {},
           [&](const Row& r) { dirs.push_back(r.Text(0)); });
  return dirs;
}

// Agents without a problem are included with an empty reason, so the keys are the names of all
// hosted agents.
std::map<std::string, std::string> Problems(Tx& tx) {
  std::map<std::string, std::string> problems;
  tx.Query("SELECT name, offer_problem FROM agent_hosted", {},
           [&](const Row& r) { problems[r.Text(0)] = r.Text(1); });
  return problems;
}

// Replaces the problems of all agents, not only of those in the map. With "ada" at "x" and "bo"
// empty, passing {bo: "y"} leaves "ada" empty and "bo" at "y". A name without a row is ignored.
void SetProblems(Tx& tx, const std::map<std::string, std::string>& problems) {
  tx.Exec("UPDATE agent_hosted SET offer_problem = ''");
  for (const auto& [name, reason] : problems) {
    tx.Exec("UPDATE agent_hosted SET offer_problem = ? WHERE name = ?", reason, name);
  }
}

std::optional<std::string> Fact(Tx& tx, std::string_view key) {
  std::optional<std::string> v;
  tx.Query("SELECT value FROM agent_fact WHERE key = ?", {key},
           [&](const Row& r) { v = r.Text(0); });
  return v;
}

void SetFact(Tx& tx, std::string_view key, std::string_view value) {
  tx.Exec(
      "INSERT INTO agent_fact (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = "
      "excluded.value",
      key, value);
}

// Reads one page in id order, starting behind the id in after. With ids 4, 7 and 9, after 4 and
// limit 1 give 7; passing 7 next gives 9, so gaps left by deleted renames do no harm.
std::vector<workboard::AgentRename> Renames(Tx& tx, int64_t after, int64_t limit) {
  std::vector<workboard::AgentRename> renames;
  tx.Query("SELECT id, old_name, new_name FROM agent_rename WHERE id > ? ORDER BY id LIMIT ?",
           {after, limit}, [&](const Row& r) {
             renames.push_back({.ID = r.Int64(0), .OldName = r.Text(1), .NewName = r.Text(2)});
           });
  return renames;
}

void AddRename(Tx& tx, std::string_view old_name, std::string_view new_name, int64_t created_at) {
  tx.Exec("INSERT INTO agent_rename (old_name, new_name, created_at) VALUES (?, ?, ?)", old_name,
          new_name, created_at);
}

void DeleteRename(Tx& tx, int64_t id) { tx.Exec("DELETE FROM agent_rename WHERE id = ?", id); }

// A name is reserved while a rename record mentions it as old or new; deleting the last such
// record frees it. One matching row is enough, hence LIMIT 1.
bool RenameReserved(Tx& tx, std::string_view name) {
  bool reserved = false;
  tx.Query("SELECT id FROM agent_rename WHERE old_name = ? OR new_name = ? LIMIT 1", {name, name},
           [&](const Row&) { reserved = true; });
  return reserved;
}

}  // namespace quav::agent::dal
