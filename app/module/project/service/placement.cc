// Where sessions made in subjects belong (their metas, placed once for life), the create
// operations the records module records while signed out and the session module moves through
// their states, and the count and hand-over of everything kept signed out.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/pack/pack.h"
#include "app/module/project/service/internal.h"
#include "app/module/project/service/service.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {

namespace {

using internal::Limit;

// Cuts a time to whole milliseconds, the unit in which the session cursor carries CreatedAt.
base::Time Milli(base::Time t) { return base::FromUnixMilli(base::UnixMilli(t)); }

}  // namespace

// The one rule for new work in a subject, shared by Placeable, PlaceSession and RecordOp. It
// answers by throwing, and it reads the project in the caller's transaction, so subject and
// project are judged as of the same moment. A project that is missing is treated as an archived
// one.
void Service::placeable(store::Tx& tx, const model::Subject& subject) {
  std::optional<model::Personal> p = dal::Personal(tx, subject.ProjectID);
  // The project's test comes first.
  if (!p || p->State == model::State::kArchived) throw fail::ProjectArchivedNothingNew();
  if (subject.State != model::SubjectState::kOpen) throw fail::ProjectSubjectNotOpenReopenFirst();
}

std::string Service::Placeable(const std::string& subject_id) {
  // Tested before the read, so a malformed id and an unknown subject give different errors.
  if (!internal::HexID(subject_id, "sj_")) throw fail::ProjectSubjectIdMalformed();
  std::string project;
  st_->Read([&](store::Tx& tx) {
    std::optional<model::Subject> s = dal::Subject(tx, subject_id);
    if (!s) throw fail::ProjectNoPlaceableSubject(subject_id);
    // Throws out of the read when nothing new may be placed, so the id returned below belongs to a
    // project that accepts work.
    placeable(tx, *s);
    project = s->ProjectID;
  });
  return project;
}

void Service::PlaceSession(const api::SessionMeta& meta) {
  writable();
  st_->Commit([&](store::Tx& tx) {
    // A session is placed once, for life.
    if (dal::Meta(tx, meta.Session)) return;
    // Only a session without a meta gets this far. A repeat ends quietly above, even if its
    // subject has been closed or its project archived since.
    std::optional<model::Subject> s = dal::Subject(tx, meta.Subject);
    if (!s) throw fail::ProjectNoSubjectToPlaceIn(meta.Subject);
    placeable(tx, *s);
    // One time serves as both CreatedAt and UpdatedAt: the meta's own when it has one, otherwise
    // that of this write.
    const base::Time created =
        meta.CreatedAt.empty() ? stamp() : Milli(hostcontract::ParseTimestamp(meta.CreatedAt));
    // The project is taken from the stored subject, so whatever project the caller's meta names
    // has no effect.
    dal::InsertMeta(tx, model::SessionMeta{.SessionID = meta.Session,
                                           .DeviceID = device_,
                                           .AgentName = meta.Agent,
                                           .ProjectID = s->ProjectID,
                                           .SubjectID = s->ID,
                                           .WorkStatus = 2,
                                           .Version = 1,
                                           .CreatedAt = created,
                                           .UpdatedAt = created});
  });
}

Looked Service::LocalOp(const std::string& op_id) {
  std::optional<model::SessionOp> op;
  st_->Read([&](store::Tx& tx) { op = dal::Op(tx, op_id); });
  // An unknown id is an ordinary answer here and not an error: the caller gets an empty Looked.
  if (!op) return {};
  return Looked{.Op = std::make_shared<api::SessionOp>(pack::SessionOp(device_, *op)),
                .Fingerprint = op->Fingerprint,
                .Found = true};
}

// Records an op once per id. A repeat with the same fingerprint gets the stored op back, marked as
// replayed; a new id must name a subject that can take work.
Recorded Service::RecordOp(const api::SessionOp& op, const std::string& fingerprint) {
  writable();
  Recorded out;
  st_->Commit([&](store::Tx& tx) {
    // The lookup comes before the subject's checks, so a repeat is answered even after the subject
    // has closed.
    if (std::optional<model::SessionOp> stored = dal::Op(tx, op.ID)) {
      // The fingerprint tells a true repeat from a different request that reuses the id.
      if (stored->Fingerprint != fingerprint) throw fail::ProjectOpIdWasUsedAnother();
      // Packed from the stored row and not from the argument, so a state the op has moved to since
      // then shows in the answer.
      out.Op = std::make_shared<api::SessionOp>(pack::SessionOp(device_, *stored));
      out.Replayed = true;
      return;
    }
    const std::string& subject_id = op.GetSubjectID();
    std::optional<model::Subject> s = dal::Subject(tx, subject_id);
    if (!s) throw fail::ProjectNoSubjectForOp(subject_id);
    placeable(tx, *s);
    // A new row starts as accepted, whatever state the op itself carries. Absent worktree flags
    // are stored as false.
    model::SessionOp row{
        .ID = op.ID,
        .SessionID = op.SessionID,
        .AgentName = op.GetAgent(),
        // The stored subject's, not the op's.
        .ProjectID = s->ProjectID,
        .SubjectID = s->ID,
        .Title = op.Title,
        .Fingerprint = fingerprint,
        .CreatedAt = Milli(hostcontract::ParseTimestamp(op.CreatedAt)),
        .ExpiresAt = Milli(hostcontract::ParseTimestamp(op.ExpiresAt)),
        .State = model::kOpAccepted,
        .ForkOf = op.GetForkOf(),
        .Workdir = op.GetWorkdir(),
        .Worktree = op.Worktree.value_or(false),
        .WorktreeBase = op.GetWorktreeBase(),
        .WorktreeCarry = op.WorktreeCarry.value_or(false),
        .Repo = op.GetRepo(),
    };
    dal::InsertOp(tx, row);
    // Packing the row and not the argument gives the first answer the same source as a later
    // replay, with the times already cut to milliseconds.
    out.Op = std::make_shared<api::SessionOp>(pack::SessionOp(device_, row));
  });
  return out;
}

std::vector<api::SessionOp> Service::OpenOps() {
  std::vector<model::SessionOp> rows;
  // The rows are copied out first and packed after the read has ended.
  st_->Read([&](store::Tx& tx) { rows = dal::OpenOps(tx); });
  std::vector<api::SessionOp> out;
  out.reserve(rows.size());
  for (const model::SessionOp& op : rows) out.push_back(pack::SessionOp(device_, op));
  return out;
}

bool Service::MoveOp(std::string_view op_id, api::SessionOpState state, std::string_view reason) {
  bool moved = false;
  st_->Commit([&](store::Tx& tx) {
    // The state goes to the store as its number, so renumbering SessionOpState would change what
    // existing rows mean. The answer is whether the store moved the op.
    moved = dal::MoveOp(tx, op_id, static_cast<int64_t>(state), reason, stamp());
  });
  return moved;
}

// Removes the session's meta and leaves its op alone. Once the meta is gone, PlaceSession would
// accept the same session id again.
void Service::DropSession(std::string_view session_id) {
  writable();
  st_->Commit([&](store::Tx& tx) { dal::DeleteMeta(tx, session_id); });
}

api::GetSessionMetaResult Service::GetSessionMeta(const api::GetSessionMetaRequest& req) {
  hostcontract::CheckID("id", req.ID);
  std::optional<model::SessionMeta> m;
  st_->Read([&](store::Tx& tx) { m = dal::Meta(tx, req.ID); });
  if (!m) throw fail::ProjectNoSessionSubject(req.ID);
  api::GetSessionMetaResult out;
  out.Meta = std::make_shared<api::SessionMeta>(pack::SessionMeta(*m));
  return out;
}

// Builds a page without titles; ListSubjectSessions adds those afterwards.
api::ListSubjectSessionsResult Service::subjectSessions(
    const api::ListSubjectSessionsRequest& req) {
  const int32_t limit = Limit(req.Limit);
  cursor::SubjectSession after;
  if (!req.GetCursor().empty()) {
    try {
      after = cursor::ReadSubjectSession(req.GetCursor());
    } catch (const base::Error&) {
      throw fail::ProjectCursorBad(cursor::ErrCursor.text);
    }
  }
  // The subject's state does not matter.
  const model::Subject s = subject(req.ID);
  std::vector<model::SessionMeta> rows;
  // One row beyond the limit is asked for, as a sign of a further page. With a limit of 2, three
  // rows back mean there is more, two mean the end.
  st_->Read([&](store::Tx& tx) { rows = dal::ListMetas(tx, s.ID, after.At, after.ID, limit + 1); });
  api::ListSubjectSessionsResult out;
  out.Page = std::make_shared<api::PageInfo>();
  if (rows.size() > static_cast<size_t>(limit)) {
    // The extra row is cut before the cursor is built. A cursor naming it would make the next page
    // start after it, and that session would never be listed.
    rows.resize(static_cast<size_t>(limit));
    out.Page->NextCursor = cursor::SubjectSession{.At = base::UnixMilli(rows.back().CreatedAt),
                                                  .ID = rows.back().SessionID}
                               .String();
  }
  std::vector<std::shared_ptr<api::SubjectSession>> items;
  items.reserve(rows.size());
  // The rows are moved from here, so the cursor had to take its time and id from them earlier.
  for (model::SessionMeta& m : rows) {
    auto item = std::make_shared<api::SubjectSession>();
    item->Meta = std::make_shared<api::SessionMeta>(pack::SessionMeta(std::move(m)));
    items.push_back(std::move(item));
  }
  out.Items = std::move(items);
  return out;
}

api::ListSubjectSessionsResult Service::ListSubjectSessions(
    const api::ListSubjectSessionsRequest& req) {
  api::ListSubjectSessionsResult out = subjectSessions(req);
  // Works on the finished page, so titles are looked up for the rows returned and not for the
  // extra one.
  if (out.Items) titled(*out.Items);
  return out;
}

api::ImportPersonalWorkRequest Service::PersonalWork() {
  std::vector<model::Personal> projects;
  std::vector<model::Subject> subjects;
  std::vector<model::SessionMeta> metas;
  std::vector<model::Skill> skills;
  try {
    // All four lists come from one read, so they agree with one another: a subject's project
    // cannot vanish between two of them.
    st_->Read([&](store::Tx& tx) {
      projects = dal::AllPersonal(tx);
      subjects = dal::AllSubjects(tx);
      metas = dal::AllMetas(tx);
      skills = dal::AllSkills(tx);
    });
  } catch (...) {
    // A failure of whatever type is passed through StoreErr first, and what that yields is thrown.
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  api::ImportPersonalWorkRequest out;
  std::vector<std::shared_ptr<api::Project>> p;
  for (const auto& r : projects) p.push_back(std::make_shared<api::Project>(pack::Personal(r)));
  out.Projects = std::move(p);
  std::vector<std::shared_ptr<api::Subject>> s;
  for (const auto& r : subjects) s.push_back(std::make_shared<api::Subject>(pack::Subject(r)));
  out.Subjects = std::move(s);
  std::vector<std::shared_ptr<api::SessionMeta>> m;
  for (const auto& r : metas) m.push_back(std::make_shared<api::SessionMeta>(pack::SessionMeta(r)));
  out.Sessions = std::move(m);
  // Skills stay unset when there are none, whereas the other three lists are set even when empty.
  if (!skills.empty()) {
    std::vector<std::shared_ptr<api::Skill>> k;
    for (const auto& r : skills) k.push_back(std::make_shared<api::Skill>(pack::Skill(r)));
    out.Skills = std::move(k);
  }
  return out;
}

// Both numbers come from one call in one read, so they describe the same moment. Skills are
// counted apart, by PersonalSkillCount.
std::pair<int64_t, int64_t> Service::PersonalCounts() {
  std::pair<int64_t, int64_t> n;
  st_->Read([&](store::Tx& tx) { n = dal::CountPersonal(tx); });
  return n;
}

int64_t Service::PersonalSkillCount() {
  int64_t n = 0;
  st_->Read([&](store::Tx& tx) { n = dal::CountSkills(tx); });
  return n;
}

}  // namespace quav::project::service
