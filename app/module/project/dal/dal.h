// The project tables' reads and writes, each inside the caller's transaction: reads within the
// store's Read, writes within Commit or a receipted Write. No state, no locks, no retries, no
// typed refusals: a failing statement's error (a constraint's included) is thrown as it is, and a
// missing row is never a failure (single reads answer none; puts and deletes change nothing).
//
// Listings page by key sets and stop at their limit; the caller asks one row more than it
// answers to know whether another page follows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/project/model/model.h"
#include "base/time.h"

namespace quav::store {
class Row;
class Tx;
}  // namespace quav::store

namespace quav::project::dal {

// ---- personal projects ----
std::optional<model::Personal> Personal(store::Tx& tx, std::string_view id);
// The id of the project whose name key is NameKey(name); empty when there is none.
std::string PersonalNamed(store::Tx& tx, std::string_view name);
// name_key is NameKey(Name); an absent description or archive time is NULL.
void InsertPersonal(store::Tx& tx, const model::Personal& p);
// Rewrites every column but the id (the name key recomputed, created_at included).
void PutPersonal(store::Tx& tx, const model::Personal& p);
// The projects of the state after (key, id) in (name key, id) order, at most limit; the first
// page passes two empty texts.
std::vector<model::Personal> ListPersonal(store::Tx& tx, model::State state,
                                          std::string_view after_key, std::string_view after_id,
                                          int64_t limit);
// The same projects in the same order, each handed to fn as it is read; true when more follow
// the limit. The record is the same one each time, every field set anew: fn may move the record
// or its fields out.
bool EachPersonal(store::Tx& tx, model::State state, std::string_view after_key,
                  std::string_view after_id, int64_t limit,
                  const std::function<void(model::Personal&&)>& fn);
// Deletes the project; its own skills go with it.
void DeletePersonal(store::Tx& tx, std::string_view id);
// Every project, by id.
std::vector<model::Personal> AllPersonal(store::Tx& tx);
// The number of projects and of subjects, every state counted, in one statement.
std::pair<int64_t, int64_t> CountPersonal(store::Tx& tx);

// ---- subjects ----
std::optional<model::Subject> Subject(store::Tx& tx, std::string_view id);
void InsertSubject(store::Tx& tx, const model::Subject& s);
// Rewrites every column but the id (project_id and created_at included).
void PutSubject(store::Tx& tx, const model::Subject& s);
// The project's subjects, every state counted.
int64_t CountSubjects(store::Tx& tx, std::string_view project_id);
// The project's subjects of the states (none for an empty list), newest change first (update
// time, then id, both descending); with a non-empty after id only those strictly before
// (after_time, after_id) in that order; at most limit.
std::vector<model::Subject> ListSubjects(store::Tx& tx, std::string_view project_id,
                                         const std::vector<model::SubjectState>& states,
                                         int64_t after_time, std::string_view after_id,
                                         int64_t limit);
// Every subject, by id.
std::vector<model::Subject> AllSubjects(store::Tx& tx);

// ---- session metas ----
std::optional<model::SessionMeta> Meta(store::Tx& tx, std::string_view session_id);
// Inserts the meta with visibility 4; false, writing nothing, when the session has one already.
bool InsertMeta(store::Tx& tx, const model::SessionMeta& m);
// The subject's metas newest first (creation time, then session id, both descending); with a
// non-empty after session id only those strictly before (after_time, after_session); at most
// limit.
std::vector<model::SessionMeta> ListMetas(store::Tx& tx, std::string_view subject_id,
                                          int64_t after_time, std::string_view after_session,
                                          int64_t limit);
// A meta's row as a listing meets it, before any record is made of it: the columns a listing
// orders and filters by, borrowed from the row (valid only inside the callback that got it), and
// the whole record on demand.
class MetaRow {
 public:
  explicit MetaRow(const store::Row& r) : r_(r) {}
  std::string_view SessionID() const;
  std::string_view AgentName() const;
  int64_t WorkStatus() const;
  // Unix milliseconds.
  int64_t CreatedAt() const;
  int64_t UpdatedAt() const;
  std::vector<std::string> Labels() const;
  // Every field of m set from the row, in the room m's texts have.
  void Read(model::SessionMeta& m) const;

 private:
  const store::Row& r_;
};
// ListMetas without the list: fn meets each row in that order; the number of rows met.
int64_t EachMeta(store::Tx& tx, std::string_view subject_id, int64_t after_time,
                 std::string_view after_session, int64_t limit,
                 const std::function<void(const MetaRow&)>& fn);
void DeleteMeta(store::Tx& tx, std::string_view session_id);
// Every meta of the agent `from` takes `to`, its version + 1 and the update time `at`.
void RenameAgentMetas(store::Tx& tx, std::string_view from, std::string_view to, base::Time at);
// Every meta, by session id.
std::vector<model::SessionMeta> AllMetas(store::Tx& tx);

// ---- create operations ----
std::optional<model::SessionOp> Op(store::Tx& tx, std::string_view op_id);
// Inserts all eighteen columns: state 0 written as ACCEPTED, updated_at as 0.
void InsertOp(store::Tx& tx, const model::SessionOp& op);
// Sets the state, the reason and the update time of an op whose stored state is below
// SUCCEEDED; whether a row changed.
bool MoveOp(store::Tx& tx, std::string_view op_id, int64_t state, std::string_view reason,
            base::Time at);
// The ops below SUCCEEDED, oldest first (creation time, then op id).
std::vector<model::SessionOp> OpenOps(store::Tx& tx);
// Every op below SUCCEEDED of the agent `from` takes `to`.
void RenameAgentOps(store::Tx& tx, std::string_view from, std::string_view to);

// ---- skills ----
std::optional<model::Skill> Skill(store::Tx& tx, std::string_view id);
// The skills of exactly that scope (an empty id standing for none) with an id above after_id, by
// id, at most limit.
std::vector<model::Skill> ListSkills(store::Tx& tx, std::string_view project_id,
                                     std::string_view subject_id, std::string_view after_id,
                                     int64_t limit);
// An empty project or subject is written as NULL.
void InsertSkill(store::Tx& tx, const model::Skill& s);
// Rewrites the name, description, content, version and update time; the scope and the creation
// time stay as stored.
void PutSkill(store::Tx& tx, const model::Skill& s);
void DeleteSkill(store::Tx& tx, std::string_view id);
// Every skill, by id.
std::vector<model::Skill> AllSkills(store::Tx& tx);
int64_t CountSkills(store::Tx& tx);

// ---- the JSON columns ----
// The repos column: owner, name, added_by and added_at (RFC 3339 in UTC with the fraction the
// time has, trailing zeros dropped).
std::string ReposJSON(const std::vector<model::Repo>& repos);
// A column that does not read as such a list gives no repositories.
std::vector<model::Repo> ReposOf(std::string_view json);
std::string LabelsJSON(const std::vector<std::string>& labels);
// A column that does not read as a list of texts gives no labels.
std::vector<std::string> LabelsOf(std::string_view json);

namespace internal {
// ReposOf by the JSON reader alone, which ReposOf leaves out for the plain texts ReposJSON
// writes. Exposed for the fuzz target that holds the two to one answer.
std::vector<model::Repo> ReposRead(std::string_view json);
}  // namespace internal

}  // namespace quav::project::dal
