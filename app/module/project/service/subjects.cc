// Subjects of personal projects: listed newest change first, created in active projects,
// changed, closed and archived. A personal subject's only participant and manager is the
// device's owner, so the operations that would add, remove or hand over people, link GitHub or
// delete a subject refuse here, telling the person to sign in or to archive instead.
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
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {

namespace {

using internal::Expected;
using internal::Limit;

// Takes the subject by value so that callers done with theirs can move it in, while those that
// still need it pass a copy.
std::shared_ptr<api::Subject> Packed(model::Subject s) {
  return std::make_shared<api::Subject>(pack::Subject(std::move(s)));
}

// The states a listing covers: open and closed when none is asked (or 0), else the one asked.
std::vector<model::SubjectState> SubjectStates(const std::optional<api::SubjectState>& state) {
  // An absent state and 0 both give open and closed, so archived subjects appear only when asked
  // for. 1 to 3 pick a single state; 4 or -1 is refused before the cast, so the enum never holds
  // an outside value.
  const int64_t n = state ? static_cast<int64_t>(*state) : 0;
  if (n == 0) return {model::SubjectState::kOpen, model::SubjectState::kClosed};
  if (n < 1 || n > 3) throw fail::ProjectStateOpenClosedArchived();
  return {static_cast<model::SubjectState>(n)};
}

}  // namespace

// The lookup shared by operations that do not go through written. It checks the id's form first,
// so a malformed id and an unknown one get different refusals. The copy returned comes from a read
// of its own; CreateSubject and UpdateSubject read what they depend on inside their own
// transaction instead.
model::Subject Service::subject(const std::string& id) {
  hostcontract::CheckID("id", id);
  std::optional<model::Subject> s;
  st_->Read([&](store::Tx& tx) { s = dal::Subject(tx, id); });
  if (!s) throw fail::ProjectNoSubject(id);
  return *s;
}

// State, limit and cursor are checked before the project is looked up, so a bad request is refused
// for them first.
api::ListSubjectsResult Service::ListSubjects(const api::ListSubjectsRequest& req) {
  const std::vector<model::SubjectState> states = SubjectStates(req.State);
  const int32_t limit = Limit(req.Limit);
  // Without a cursor this stays at its defaults, which start the listing at the newest change.
  cursor::Subject after;
  if (!req.GetCursor().empty()) {
    try {
      // The cursor holds just the last row's update time in milliseconds and its id; the caller
      // sends the project and state again with each page.
      after = cursor::ReadSubject(req.GetCursor());
    } catch (const base::Error&) {
      throw fail::ProjectCursorBad(cursor::ErrCursor.text);
    }
  }
  // Archived projects are listed like active ones.
  const model::Personal project = personal(req.Project, "project");
  std::vector<model::Subject> rows;
  st_->Read([&](store::Tx& tx) {
    // The id goes along with the time to tell apart subjects changed in the same millisecond. As
    // in the skill listing, one extra row shows whether another page follows.
    rows = dal::ListSubjects(tx, project.ID, states, after.At, after.ID, limit + 1);
  });
  api::ListSubjectsResult out;
  out.Page = std::make_shared<api::PageInfo>();
  if (rows.size() > static_cast<size_t>(limit)) {
    // The extra row goes first, so the cursor names the last subject shown. The cursor must also
    // be built before the loop below, which moves the rows away and leaves their ids unspecified.
    rows.resize(static_cast<size_t>(limit));
    out.Page->NextCursor =
        cursor::Subject{.At = base::UnixMilli(rows.back().UpdatedAt), .ID = rows.back().ID}
            .String();
  }
  std::vector<std::shared_ptr<api::Subject>> items;
  items.reserve(rows.size());
  for (model::Subject& s : rows) items.push_back(Packed(std::move(s)));
  out.Items = std::move(items);
  return out;
}

api::GetSubjectResult Service::GetSubject(const api::GetSubjectRequest& req) {
  api::GetSubjectResult out;
  out.Subject = Packed(subject(req.ID));
  return out;
}

api::CreateSubjectResult Service::CreateSubject(const api::CreateSubjectRequest& req) {
  // Here the command id is checked before the fields, the reverse of creating a skill, so a
  // request lacking both is refused for its command id.
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("project", req.Project);
  const std::string title = hostcontract::Text("title", req.Title, kTitleMax);
  const std::optional<std::string> description = internal::Description(req.Description);
  return written<api::CreateSubjectResult>(
      "CreateSubject", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // The project is read inside the write's transaction, so the state checked is the one the
        // insert relies on.
        std::optional<model::Personal> p = dal::Personal(tx, req.Project);
        if (!p) throw fail::ProjectNoProject(req.Project, "project");
        if (p->State == model::State::kArchived) {
          throw fail::ProjectArchivedUnarchiveToMakeSubject();
        }
        // The project itself is not changed: neither its version nor its update time.
        model::Subject s{.ID = mint("sj_"),
                         .ProjectID = p->ID,
                         .Title = title,
                         .Description = description,
                         .State = model::SubjectState::kOpen,
                         .Version = 1,
                         .CreatedAt = at,
                         .UpdatedAt = at};
        dal::InsertSubject(tx, s);
        api::CreateSubjectResult r;
        // Copied and not moved, because the version is still read for the receipt.
        r.Subject = Packed(s);
        r.Receipt = hostcontract::Receipt(command_id, s.Version, at);
        return r;
      });
}

api::UpdateSubjectResult Service::UpdateSubject(const api::UpdateSubjectRequest& req) {
  // Before every other check, even for an empty value.
  if (req.Github) throw fail::ProjectSignInLinkSubjectGithub();
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  // An expected version alone is no change. This runs before the values are checked, so it looks
  // only at which fields are present.
  if (!req.Title && !req.Description && !req.State) {
    throw fail::ProjectNothingChangeGiveTitleDescription();
  }
  std::optional<std::string> title;
  if (req.Title) title = hostcontract::Text("title", *req.Title, kTitleMax);
  const std::optional<std::string> description = internal::Description(req.Description);
  std::optional<model::SubjectState> state;
  if (req.State) {
    const int64_t n = static_cast<int64_t>(*req.State);
    // Unlike in a listing, 0 is refused here: an update must name a real state.
    if (n < 1 || n > 3) throw fail::ProjectStateOpenClosedArchived();
    state = static_cast<model::SubjectState>(n);
  }
  const std::optional<uint64_t> expected = Expected(req.ExpectedVersion);
  return written<api::UpdateSubjectResult>(
      "UpdateSubject", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        std::optional<model::Subject> found = dal::Subject(tx, req.ID);
        if (!found) throw fail::ProjectNoSubject(req.ID);
        model::Subject s = *found;
        // The refusal carries the stored version, so the caller learns what it is now. With no
        // expected version the update applies to any.
        if (expected && *expected != s.Version) {
          throw fail::ProjectSubjectChangedAtVersionNow(static_cast<int64_t>(s.Version));
        }
        // The owning project's state is not consulted: an archived project's subjects may still
        // be edited.
        bool changed = false;
        if (title && *title != s.Title) {
          s.Title = *title;
          changed = true;
        }
        // Tests the request and not the checked value: a description that was sent replaces the
        // stored one even if Description returned none for it, while one that was not sent leaves
        // it alone.
        if (req.Description && description != s.Description) {
          s.Description = description;
          changed = true;
        }
        // Asking for the state the subject already has is no change, so the original closing or
        // archiving time is kept.
        if (state && *state != s.State) {
          s.State = *state;
          // Both times are cleared before one is set, so at most one is present and it matches the
          // state. A subject closed at 10:00 and archived at 11:00 keeps only the 11:00 archive
          // time; reopened, it has neither.
          s.ClosedAt.reset();
          s.ArchivedAt.reset();
          if (*state == model::SubjectState::kClosed) s.ClosedAt = at;
          if (*state == model::SubjectState::kArchived) s.ArchivedAt = at;
          changed = true;
        }
        // However many fields differ, the version rises once: a new title and state together take
        // version 4 to 5. With no difference nothing is put, and the receipt carries the old
        // version.
        if (changed) {
          ++s.Version;
          s.UpdatedAt = at;
          dal::PutSubject(tx, s);
        }
        api::UpdateSubjectResult r;
        r.Subject = Packed(s);
        r.Receipt = hostcontract::Receipt(command_id, s.Version, at);
        return r;
      });
}

api::TransferSubjectResult Service::TransferSubject(const api::TransferSubjectRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string to = internal::Trimmed(req.To);
  if (to.empty()) throw fail::ProjectTransferToRequired();
  // Looked up before the recipient is judged, so an unknown subject is reported ahead of an
  // unsuitable recipient.
  const model::Subject s = subject(req.ID);
  if (to != pack::kLocal) throw fail::ProjectTakesNoPartSubjectPersonal(to);
  // This operation does not go through written, so it asks for permission to write itself.
  writable();
  // The owner manages it already: nothing changes and nothing is stored, not even a receipt.
  api::TransferSubjectResult out;
  out.Subject = Packed(s);
  // Made afresh on each call from the current version and time, so repeating the command gives a
  // later time and not a replay.
  out.Receipt = hostcontract::Receipt(command_id, s.Version, now());
  return out;
}

api::AddSubjectParticipantsResult Service::AddSubjectParticipants(
    const api::AddSubjectParticipantsRequest& req) {
  // The result is dropped: the call is there to refuse a bad command id. An unknown subject is
  // refused next, and the owner-only answer comes last.
  hostcontract::CommandID(req.WriteMeta.get());
  subject(req.ID);
  throw fail::ProjectPersonalSubjectOwnerOnly();
}

api::RemoveSubjectParticipantResult Service::RemoveSubjectParticipant(
    const api::RemoveSubjectParticipantRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  const std::string member = internal::Trimmed(req.Member);
  if (member.empty()) throw fail::ProjectMemberRequired();
  subject(req.ID);
  // Anyone but the owner takes no part in the subject, so there is nobody to remove; the owner is
  // told to archive instead. Every path ends in a refusal.
  if (member != pack::kLocal) throw fail::ProjectTakesNoPartSubject(member);
  throw fail::ProjectYouManageSubjectArchiveRather();
}

api::LeaveSubjectResult Service::LeaveSubject(const api::LeaveSubjectRequest& req) {
  hostcontract::CommandID(req.WriteMeta.get());
  // Called for its refusal alone, so that a missing subject is reported as such before the answer
  // about leaving.
  subject(req.ID);
  throw fail::ProjectCannotLeaveOwnSubject();
}

api::DeleteSubjectResult Service::DeleteSubject(const api::DeleteSubjectRequest& req) {
  // Only the form of the two ids is checked, and a malformed one is refused before the general
  // answer.
  hostcontract::CheckID("command_id", req.CommandID);
  hostcontract::CheckID("id", req.ID);
  // Without looking the subject up: the same answer whether it exists or not.
  throw fail::ProjectSubjectDeleteSignedOut();
}

}  // namespace quav::project::service
