// Personal projects and their GitHub repositories: listed by name key, created, changed,
// archived, deleted while they have no subject, and bound to repositories typed as owner/name.
#include <re2/re2.h>

#include <algorithm>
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
#include "base/ascii.h"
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

// Built once, on the first call, and shared by later ones. A hyphen must stand between two letters
// or digits, so "-wren", "wren-" and "wr--en" all fail.
const re2::RE2& OwnerPattern() {
  static const re2::RE2 re("^[A-Za-z0-9](-?[A-Za-z0-9]){0,38}$");
  return re;
}

// Dots alone satisfy this pattern, which is why ParseRepo turns away "." and ".." by a test of its
// own.
const re2::RE2& NamePattern() {
  static const re2::RE2 re("^[A-Za-z0-9._-]{1,100}$");
  return re;
}

// A refused organization: signed out, this device keeps personal projects only.
void NoOrg(const std::optional<std::string>& org) {
  // A blank organization counts as none: "  " trims to nothing and passes, while "org_1" is
  // refused.
  if (org && !internal::Trimmed(*org).empty()) throw fail::ProjectSignInForOrgProjects("org");
}

std::shared_ptr<api::Project> Packed(model::Personal p) {
  return pack::SharedPersonal(std::move(p));
}

struct RepoText {
  std::string Owner;
  std::string Name;
};

// "owner/name", white space around it ignored; owner and name keep the case typed.
RepoText ParseRepo(std::string_view text) {
  // Trimming touches the two ends alone. A space inside, as in "wren/my site", stays and later
  // fails the name pattern.
  const std::string trimmed = internal::Trimmed(text);
  // Exactly one slash is required: "nothing" has none, and "a/b/c" has a second one past the
  // first. An empty side gets through this test, so "/site" yields the owner "" and is refused by
  // the owner pattern instead.
  const size_t slash = trimmed.find('/');
  if (slash == std::string::npos || trimmed.find('/', slash + 1) != std::string::npos) {
    throw fail::ProjectRepoOwnerNameSuchWren();
  }
  RepoText r{trimmed.substr(0, slash), trimmed.substr(slash + 1)};
  // The owner is judged before the name, so a text wrong in both reports its owner.
  if (!re2::RE2::FullMatch(r.Owner, OwnerPattern())) {
    throw fail::ProjectGithubOwnerMalformed(r.Owner);
  }
  if (r.Name == "." || r.Name == ".." || !re2::RE2::FullMatch(r.Name, NamePattern())) {
    throw fail::ProjectRepositoryNameMalformed(r.Name);
  }
  return r;
}

// Folding ASCII letters is enough for a parsed text, since both patterns admit nothing outside
// ASCII. "Orchard/Site" therefore matches a stored "orchard/site".
bool SameRepo(const model::Repo& r, const RepoText& t) {
  return base::EqualFoldAscii(r.Owner, t.Owner) && base::EqualFoldAscii(r.Name, t.Name);
}

// By lower-case owner, then lower-case name, comparing bytes.
void SortRepos(std::vector<model::Repo>& repos) {
  // The keys are lowered copies, so stored spelling is untouched. Without lowering, "Zed" would
  // sort ahead of "apple", because capitals have smaller byte values.
  std::stable_sort(repos.begin(), repos.end(), [](const model::Repo& a, const model::Repo& b) {
    const std::string ao = base::AsciiLower(a.Owner), bo = base::AsciiLower(b.Owner);
    if (ao != bo) return ao < bo;
    return base::AsciiLower(a.Name) < base::AsciiLower(b.Name);
  });
}

// For a listing, no state and UNSPECIFIED both mean active. UpdateProject does not go through
// here, because there UNSPECIFIED is an error and not a default.
model::State ListedState(const std::optional<api::ProjectState>& state) {
  if (!state || *state == api::ProjectState::UNSPECIFIED) return model::State::kActive;
  if (*state == api::ProjectState::ACTIVE) return model::State::kActive;
  if (*state == api::ProjectState::ARCHIVED) return model::State::kArchived;
  throw fail::ProjectStateActiveArchived();
}

}  // namespace

// ---- shared by the project operations ----

model::Personal Service::personal(const std::string& id, std::string_view field) {
  // The form of the id is tested before the store is read, so a malformed id and an unknown one
  // give different errors. Both name the request field passed in.
  hostcontract::CheckID(field, id);
  std::optional<model::Personal> p;
  st_->Read([&](store::Tx& tx) { p = dal::Personal(tx, id); });
  if (!p) throw fail::ProjectNoProject(id, field);
  return *p;
}

// Reads the project inside the caller's own transaction, so the version compared here belongs to
// the very row the caller goes on to change. Without an expected version the comparison is
// skipped.
model::Personal Service::lockedPersonal(store::Tx& tx, const std::string& id,
                                        const std::optional<uint64_t>& expected) {
  std::optional<model::Personal> p = dal::Personal(tx, id);
  if (!p) throw fail::ProjectNoProject(id, "id");
  // The error carries the stored version: expecting 1 when the row stands at 2 reports 2.
  if (expected && *expected != p->Version) {
    throw fail::ProjectVersionChanged(static_cast<int64_t>(p->Version));
  }
  return *p;
}

// The holder is looked up in the caller's transaction, together with the write that depends on it.
// CreateProject passes an empty own_id, so whoever holds the name is a clash; UpdateProject passes
// the project's id, so its own row is not.
void Service::unusedName(store::Tx& tx, const std::string& name, std::string_view own_id) {
  const std::string holder = dal::PersonalNamed(tx, name);
  if (!holder.empty() && holder != own_id) throw fail::ProjectNameTaken(name);
}

// ---- the operations ----

api::ListProjectsResult Service::ListProjects(const api::ListProjectsRequest& req) {
  NoOrg(req.Org);
  const model::State state = ListedState(req.State);
  const int32_t limit = Limit(req.Limit);
  // Without a cursor this keeps its default value, and the listing starts at the first row.
  cursor::Project after;
  if (!req.GetCursor().empty()) {
    try {
      // A cursor that cannot be read becomes the project module's own error; exceptions of other
      // types pass through unchanged.
      after = cursor::ReadProject(req.GetCursor());
    } catch (const base::Error&) {
      throw fail::ProjectCursorBad(cursor::ErrCursor.text);
    }
  }
  // The page's rows are packed as they are read.
  std::vector<std::shared_ptr<api::Project>> items;
  bool more = false;
  st_->Read([&](store::Tx& tx) {
    // Starting from an empty list means that running this callback again could not double the
    // rows.
    items.clear();
    items.reserve(static_cast<size_t>(limit));
    more = dal::EachPersonal(tx, state, after.Name, after.ID, limit, [&](model::Personal&& p) {
      items.push_back(pack::SharedPersonal(std::move(p)));
    });
  });
  api::ListProjectsResult out;
  out.Page = std::make_shared<api::PageInfo>();
  // A further page implies that this one has rows, so back() is valid; Limit refuses 0. The cursor
  // must be built before the items are moved into the result below.
  if (more) {
    // The cursor holds the name key and not the name shown: a page ending in "Bravo" continues
    // after "bravo" and that project's id. The id goes with the key as the second half of the
    // position.
    out.Page->NextCursor =
        cursor::Project{.Name = model::NameKey(items.back()->Name), .ID = items.back()->ID}
            .String();
  }
  out.Items = std::move(items);
  return out;
}

api::GetProjectResult Service::GetProject(const api::GetProjectRequest& req) {
  api::GetProjectResult out;
  out.Project = Packed(personal(req.ID, "id"));
  return out;
}

// Checks the request first, then hands the change to written, which runs it in a transaction. A
// repeated command id with the same request gets the first answer back, and a different request
// under that id is refused.
api::CreateProjectResult Service::CreateProject(const api::CreateProjectRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  // The organization is judged before the name, so a request wrong in both reports the
  // organization.
  NoOrg(req.Org);
  const std::string name = hostcontract::Text("name", req.Name, kNameMax);
  const std::optional<std::string> description = internal::Description(req.Description);
  return written<api::CreateProjectResult>(
      "CreateProject", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // Check and insert share one transaction, so no other write can take the name between
        // them.
        unusedName(tx, name, "");
        model::Personal p{.ID = mint("pr_"),
                          .Name = name,
                          .Description = description,
                          .State = model::State::kActive,
                          .Version = 1,
                          .CreatedAt = at,
                          .UpdatedAt = at};
        dal::InsertPersonal(tx, p);
        api::CreateProjectResult r;
        // Packed receives a copy here, which leaves p whole for the receipt's version.
        r.Project = Packed(p);
        r.Receipt = hostcontract::Receipt(command_id, p.Version, at);
        return r;
      });
}

api::UpdateProjectResult Service::UpdateProject(const api::UpdateProjectRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  if (!req.Name && !req.Description && !req.State) {
    throw fail::ProjectNothingChangeGiveNameDescription();
  }
  std::optional<std::string> name;
  if (req.Name) name = hostcontract::Text("name", *req.Name, kNameMax);
  const std::optional<std::string> description = internal::Description(req.Description);
  std::optional<model::State> state;
  if (req.State) {
    if (*req.State == api::ProjectState::ACTIVE) {
      state = model::State::kActive;
    } else if (*req.State == api::ProjectState::ARCHIVED) {
      state = model::State::kArchived;
    } else {
      // UNSPECIFIED lands here too: a change has to name the state it wants.
      throw fail::ProjectStateActiveArchived();
    }
  }
  const std::optional<uint64_t> expected = Expected(req.ExpectedVersion);
  return written<api::UpdateProjectResult>(
      "UpdateProject", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // The texts and the state were checked above, so a malformed request fails before this
        // read.
        model::Personal p = lockedPersonal(tx, req.ID, expected);
        bool changed = false;
        // An exact comparison, so going from "orchard" to "Orchard" counts as a change although
        // both share one name key.
        if (name && *name != p.Name) {
          // This project's own key is no clash: a change of case alone is allowed.
          unusedName(tx, *name, p.ID);
          p.Name = *name;
          changed = true;
        }
        // The request's field is tested as well, because description is empty both when the field
        // is absent and when it is blank. Absent leaves the text alone; "   " clears it.
        if (req.Description && description != p.Description) {
          p.Description = description;
          changed = true;
        }
        // Archiving an archived project again does not enter this block, so its first archive time
        // stays.
        if (state && *state != p.State) {
          p.State = *state;
          // Clearing first covers both directions: a reactivated project ends without an archive
          // time, an archived one gets the time of this write.
          p.ArchivedAt.reset();
          if (*state == model::State::kArchived) p.ArchivedAt = at;
          changed = true;
        }
        // A request that repeats the present values writes no row and keeps Version and UpdatedAt,
        // yet it still gets a receipt with the current version.
        if (changed) {
          ++p.Version;
          p.UpdatedAt = at;
          dal::PutPersonal(tx, p);
        }
        api::UpdateProjectResult r;
        r.Project = Packed(p);
        r.Receipt = hostcontract::Receipt(command_id, p.Version, at);
        return r;
      });
}

api::DeleteProjectResult Service::DeleteProject(const api::DeleteProjectRequest& req) {
  hostcontract::CheckID("command_id", req.CommandID);
  hostcontract::CheckID("id", req.ID);
  const std::optional<uint64_t> expected = Expected(req.ExpectedVersion);
  return written<api::DeleteProjectResult>(
      "DeleteProject", req.CommandID, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // The version is compared before subjects are counted, so a stale request learns of the
        // version first.
        const model::Personal p = lockedPersonal(tx, req.ID, expected);
        // Subjects of other states count too: a single archived one is enough to block deletion.
        const int64_t subjects = dal::CountSubjects(tx, p.ID);
        if (subjects == 1) throw fail::ProjectHasSubjectArchiveInstead();
        if (subjects > 1) throw fail::ProjectHasSubjectsArchiveInstead(subjects);
        dal::DeletePersonal(tx, p.ID);
        api::DeleteProjectResult r;
        // No version goes into the receipt, since no project is left to have one.
        r.Receipt = hostcontract::Receipt(req.CommandID, std::nullopt, at);
        return r;
      });
}

api::BindProjectRepoResult Service::BindProjectRepo(const api::BindProjectRepoRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const RepoText repo = ParseRepo(req.Repo);
  // An unset, zero or negative option falls back to the default limit.
  const int64_t max = opt_.ReposMax > 0 ? opt_.ReposMax : kReposMaxDefault;
  return written<api::BindProjectRepoResult>(
      "BindProjectRepo", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // Binding takes no expected version, so it applies to whatever version is stored.
        model::Personal p = lockedPersonal(tx, req.ID, std::nullopt);
        if (p.State == model::State::kArchived) throw fail::ProjectArchivedUnarchiveToEdit();
        // Duplicates are looked for before the limit is tested, so rebinding on a full project
        // says "already bound" and not "too many". The error shows the stored spelling.
        for (const model::Repo& r : p.Repos) {
          if (SameRepo(r, repo)) throw fail::ProjectBoundProjectAlready(r.Full());
        }
        // Tested before the new one is added: with a limit of 20, a project holding 19 gains one
        // and a project holding 20 is refused.
        if (static_cast<int64_t>(p.Repos.size()) >= max) {
          throw fail::ProjectTooManyRepositories(max);
        }
        p.Repos.push_back(model::Repo{
            .Owner = repo.Owner, .Name = repo.Name, .AddedBy = pack::kLocal, .AddedAt = at});
        // The order is fixed at write time, so readers get the list sorted without sorting it
        // themselves.
        SortRepos(p.Repos);
        ++p.Version;
        p.UpdatedAt = at;
        dal::PutPersonal(tx, p);
        api::BindProjectRepoResult r;
        r.Project = Packed(p);
        r.Receipt = hostcontract::Receipt(command_id, p.Version, at);
        return r;
      });
}

api::UnbindProjectRepoResult Service::UnbindProjectRepo(const api::UnbindProjectRepoRequest& req) {
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  hostcontract::CheckID("id", req.ID);
  const RepoText repo = ParseRepo(req.Repo);
  return written<api::UnbindProjectRepoResult>(
      "UnbindProjectRepo", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // An archived project may be unbound from.
        model::Personal p = lockedPersonal(tx, req.ID, std::nullopt);
        auto it = std::find_if(p.Repos.begin(), p.Repos.end(),
                               [&](const model::Repo& r) { return SameRepo(r, repo); });
        // Unlike the error for a duplicate, this one repeats owner and name as typed, for there is
        // no stored spelling to show.
        if (it == p.Repos.end()) throw fail::ProjectNotBoundProject(repo.Owner, repo.Name);
        // Erasing keeps the order of the rest, so no new sort is needed.
        p.Repos.erase(it);
        ++p.Version;
        p.UpdatedAt = at;
        dal::PutPersonal(tx, p);
        api::UnbindProjectRepoResult r;
        r.Project = Packed(p);
        r.Receipt = hostcontract::Receipt(command_id, p.Version, at);
        return r;
      });
}

}  // namespace quav::project::service
