// Skills kept signed out at one of three levels, the account's, a personal project's or a
// subject's: listed one level at a time by id, created, changed and deleted, with the hosted
// agents of this device that select them.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/pack/pack.h"
#include "app/module/project/service/internal.h"
#include "app/module/project/service/service.h"
#include "app/module/project/service/skill_cursor.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/skill.h"

namespace quav::project::service {

namespace {

using internal::Expected;
using internal::Limit;

// Blankness is judged on a trimmed copy, but the length counts the content as given, so
// surrounding white space uses up the limit. With a limit of 5, "12345" passes and "123456" is
// refused. Both failures throw the same error, so a caller cannot tell blank from too long. The
// limit must not be negative, since the cast would turn it into a huge bound.
void CheckSkillContent(const std::string& content, int64_t limit) {
  if (base::TrimUnicodeSpace(content).empty() ||
      base::RuneCount(content) > static_cast<size_t>(limit)) {
    throw fail::ProjectSkillContentLengthOutOfRange(limit);
  }
}

// The project the level belongs to (empty at the account's level): a subject's project, which a
// project id given beside it must name, or the project given. Neither id takes the id check: an
// unknown one is simply not found.
std::string SkillScope(store::Tx& tx, const std::string& project_id,
                       const std::string& subject_id) {
  // With both ids empty neither check below runs, and the empty result means the account's level.
  std::string project = project_id;
  if (!subject_id.empty()) {
    std::optional<model::Subject> s = dal::Subject(tx, subject_id);
    if (!s) throw fail::ProjectNoSubject(subject_id);
    // A mismatch is possible only when both ids are given; a subject id alone has its project
    // filled in below.
    if (!project_id.empty() && project_id != s->ProjectID) {
      throw fail::ProjectSubjectBelongsAnotherProject();
    }
    project = s->ProjectID;
  }
  // This also checks a project reached through a subject, so the refusal can name project_id
  // although the request gave only a subject id.
  if (!project.empty() && !dal::Personal(tx, project)) {
    throw fail::ProjectNoProject(project, "project_id");
  }
  return project;
}

std::shared_ptr<api::Skill> Packed(const model::Skill& s) {
  return std::make_shared<api::Skill>(pack::Skill(s));
}

// The agent module's face of the agents that select skills, held for one call; none while it is
// not lent.
port::Held<port::SkillAgents> AgentsOf(const Options& o) {
  // An empty hold tests false, so callers need a single if for both cases: no agents configured
  // and none lent.
  return o.Agents != nullptr ? o.Agents->Skills.Hold() : port::Held<port::SkillAgents>();
}

}  // namespace

std::string EncodeSkillCursor(const SkillCursor& c) {
  std::string out;
  base::AppendBase64RawURL(out, base::record_json::Encode(c));
  return out;
}

SkillCursor ReadSkillCursor(std::string_view text, std::string_view project,
                            std::string_view subject) {
  SkillCursor c;
  std::string json;
  bool ok = base::DecodeBase64RawURL(text, json);
  if (ok) {
    // Whatever the JSON decoder throws becomes the one typed refusal below, so a damaged cursor
    // never surfaces as an untyped failure.
    try {
      c = base::record_json::Decode<SkillCursor>(json);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // The ids are compared as they were asked, not as resolved. A cursor from a listing asked by
  // subject alone is therefore refused once the project id is added, though both listings show the
  // same rows. The id's form is checked because it goes to the store as the position to continue
  // from.
  if (!ok || c.Project != project || c.Subject != subject || !internal::HexID(c.ID, "sk_")) {
    throw fail::ProjectCursorNotFromListing();
  }
  return c;
}

api::ListSkillsResult Service::ListSkills(const api::ListSkillsRequest& req) {
  const int32_t limit = Limit(req.Limit);
  const std::string& project_id = req.GetProjectID();
  const std::string& subject_id = req.GetSubjectID();
  // Left with its empty ID when no cursor is sent, which starts the listing at its first skill.
  SkillCursor after;
  if (!req.GetCursor().empty()) after = ReadSkillCursor(req.GetCursor(), project_id, subject_id);
  std::vector<model::Skill> rows;
  st_->Read([&](store::Tx& tx) {
    const std::string project = SkillScope(tx, project_id, subject_id);
    // One row beyond the page is read to learn whether more follow. With a limit of 2 and three
    // skills, three rows come back, two are shown and a cursor is set; the next page reads one row
    // and sets none. A last page that is exactly full gets no cursor either.
    rows = dal::ListSkills(tx, project, subject_id, after.ID, limit + 1);
  });
  api::ListSkillsResult out;
  out.Page = std::make_shared<api::PageInfo>();
  if (rows.size() > static_cast<size_t>(limit)) {
    rows.resize(static_cast<size_t>(limit));
    // The request's own ids go in, not the project SkillScope resolved, because ReadSkillCursor
    // compares them with the next request. The rows must already be cut to the page, so that
    // back() is the last skill shown and not the extra one.
    out.Page->NextCursor =
        EncodeSkillCursor({.Project = project_id, .Subject = subject_id, .ID = rows.back().ID});
  }
  std::vector<std::shared_ptr<api::Skill>> items;
  items.reserve(rows.size());
  for (const model::Skill& s : rows) items.push_back(Packed(s));
  out.Items = std::move(items);
  out.CanManage = true;
  return out;
}

// The lookup goes by id alone: its form is not checked, so a malformed id is answered like an
// unknown one.
api::SkillResult Service::GetSkill(const api::GetSkillRequest& req) {
  std::optional<model::Skill> s;
  st_->Read([&](store::Tx& tx) { s = dal::Skill(tx, req.ID); });
  if (!s) throw fail::ProjectNoSkill(req.ID);
  api::SkillResult out;
  out.Skill = Packed(*s);
  return out;
}

// Name, description and content are checked before the command id, so a request with several
// faults is refused for its fields first. The level is resolved later, inside the write.
api::SkillResult Service::CreateSkill(const api::CreateSkillRequest& req) {
  const std::string name = hostcontract::Text("name", req.Name, kNameMax);
  // A blank description is kept as given.
  CheckDesc(req.Description);
  CheckSkillContent(req.Content, opt_.SkillContentMax);
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  return written<api::SkillResult>(
      "CreateSkill", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        // Resolved in the same transaction as the insert, so the level that was checked is the one
        // the skill is stored under.
        const std::string project = SkillScope(tx, req.GetProjectID(), req.GetSubjectID());
        // Project holds the resolved id, so a skill created with only a subject id still records
        // that subject's project. The name is the one Text returned, while the content keeps its
        // surrounding white space.
        model::Skill s{.ID = mint("sk_"),
                       .Project = project,
                       .Subject = req.GetSubjectID(),
                       .Name = name,
                       .Description = req.GetDescription(),
                       .Content = req.Content,
                       .Version = 1,
                       .CreatedAt = at,
                       .UpdatedAt = at};
        dal::InsertSkill(tx, s);
        api::SkillResult r;
        r.Skill = Packed(s);
        r.Receipt = hostcontract::Receipt(command_id, 1, at);
        return r;
      });
}

api::SkillResult Service::UpdateSkill(const api::UpdateSkillRequest& req) {
  // Presence is what counts, not the value: an empty description is a change that clears the old
  // one, while an expected version alone is not enough.
  if (!req.Name && !req.Description && !req.Content) {
    throw fail::ProjectGiveNameDescriptionContent();
  }
  std::optional<std::string> name;
  if (req.Name) name = hostcontract::Text("name", *req.Name, kNameMax);
  CheckDesc(req.Description);
  if (req.Content) CheckSkillContent(*req.Content, opt_.SkillContentMax);
  const std::optional<uint64_t> expected = Expected(req.ExpectedVersion);
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  return written<api::SkillResult>(
      "UpdateSkill", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        std::optional<model::Skill> found = dal::Skill(tx, req.ID);
        if (!found) throw fail::ProjectNoSkill(req.ID);
        // Without an expected version the update applies to whatever version is stored.
        if (expected && *expected != static_cast<uint64_t>(found->Version)) {
          throw fail::ProjectSkillChangedReload();
        }
        // Only the given fields are replaced on the copy. Project and Subject are not touched, so
        // an update cannot move a skill to another level.
        model::Skill s = *found;
        if (name) s.Name = *name;
        if (req.Description) s.Description = *req.Description;
        if (req.Content) s.Content = *req.Content;
        // Comparing whole records means that resending stored values writes nothing and keeps the
        // version and update time. The caller still gets a receipt, carrying the unchanged
        // version.
        if (s != *found) {
          ++s.Version;
          s.UpdatedAt = at;
          dal::PutSkill(tx, s);
        }
        api::SkillResult r;
        r.Skill = Packed(s);
        r.Receipt = hostcontract::Receipt(command_id, static_cast<uint64_t>(s.Version), at);
        return r;
      });
}

api::DeleteSkillResult Service::DeleteSkill(const api::DeleteSkillRequest& req) {
  const std::optional<uint64_t> expected = Expected(req.ExpectedVersion);
  // The bare command id is checked as the write meta's would be, and refused under its name.
  api::WriteMeta meta;
  meta.CommandID = req.CommandID;
  const std::string command_id = hostcontract::CommandID(&meta);
  // Before the sign-in check and before the skill is looked up.
  std::vector<std::string> selectors;
  if (const port::Held<port::SkillAgents> agents = AgentsOf(opt_)) {
    // A failure to read the selectors leaves here, before anything is written.
    selectors = agents->SkillSelectors(req.ID);
  }
  const auto selecting = static_cast<int64_t>(selectors.size());
  // An absent Unselect counts as false. The refusal carries the number of agents, so the caller
  // can ask for confirmation.
  if (selecting > 0 && !req.Unselect.value_or(false)) {
    throw fail::ProjectSkillSelectedByAgents(selecting);
  }
  // A replayed command is answered without running this function again; otherwise the lookup would
  // refuse the skill as missing.
  api::DeleteSkillResult done = written<api::DeleteSkillResult>(
      "DeleteSkill", command_id, api::ToJSON(req), [&](store::Tx& tx, base::Time at) {
        std::optional<model::Skill> s = dal::Skill(tx, req.ID);
        if (!s) throw fail::ProjectNoSkill(req.ID);
        if (expected && *expected != static_cast<uint64_t>(s->Version)) {
          throw fail::ProjectSkillChangedReload();
        }
        dal::DeleteSkill(tx, s->ID);
        api::DeleteSkillResult r;
        r.Receipt = hostcontract::Receipt(command_id, std::nullopt, at);
        // The count taken before the write, not the number UnselectEverywhere takes off
        // afterwards.
        r.Unselected = static_cast<int32_t>(selecting);
        return r;
      });
  // Fresh or replayed: a replay finds nothing left to take off. A failure here fails the
  // operation although the skill stays deleted.
  if (const port::Held<port::SkillAgents> agents = AgentsOf(opt_)) {
    // Called even when no selector was counted, so an agent that picked the skill in between is
    // covered too.
    agents->UnselectEverywhere(req.ID);
  }
  return done;
}

api::ListSkillUsesResult Service::ListSkillUses(const api::ListSkillUsesRequest& req) {
  api::GetSkillRequest get;
  get.ID = req.ID;
  // Called only for its refusal: without it an unknown skill would look like one that no agent
  // uses.
  GetSkill(get);
  std::vector<std::shared_ptr<api::SkillUse>> uses;
  if (const port::Held<port::SkillAgents> agents = AgentsOf(opt_)) {
    for (const std::string& name : agents->SkillSelectors(req.ID)) {
      auto use = std::make_shared<api::SkillUse>();
      use->Agent = name;
      uses.push_back(std::move(use));
    }
  }
  api::ListSkillUsesResult out;
  out.Agents = std::move(uses);
  // Set to an empty list and not left absent, so that callers find the field present.
  out.Unknown = std::vector<std::shared_ptr<api::SkillUse>>{};
  return out;
}

}  // namespace quav::project::service
