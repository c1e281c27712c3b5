// The skill group. In the session profile a skill is in reach when it is the session's Subject's
// or its Project's own; any other is answered as missing. A deletion cannot be undone, so the
// approval hold files it for the person before it is sent.
#include "app/ui/mcp/skills.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::mcp {
namespace {

// One listing reads this many skills, and no further page.
constexpr int32_t kSkillPage = 200;

// Where a session works. The subject is empty for a session that works in a Project alone, so
// callers test it before relying on it. As default-made, with both ids empty, it matches no skill
// in skillInReach.
struct skillPlace {
  std::string project;
  std::string subject;
};

// Fills the place in up to three reads, each made only while an id is still empty: the session's
// summary, then its meta, then the Subject for its Project. A session whose summary names just
// sj_1 has its meta asked next; if that is not found, GetSubject on sj_1 supplies the Project.
skillPlace skillPlaceOf(const base::Context& ctx, const conn& c) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  skillPlace p;
  const api::GetSessionResult own = c.Client->GetSession(ctx, c.session);
  if (own.Summary && own.Summary->Session) {
    p.project = own.Summary->Session->ProjectID;
    p.subject = own.Summary->Session->GetSubjectID();
  }
  // Must come before the later reads: with neither id known the session counts as a new chat and
  // costs one request, and past this point an empty project implies a subject to look up.
  if (p.project.empty() && p.subject.empty()) throw base::Error(std::string(kNewChat));
  if (p.project.empty() || p.subject.empty()) {
    try {
      const api::GetSessionMetaResult m = c.Client->GetSessionMeta(ctx, c.session);
      if (m.Meta) {
        // The meta fills gaps only, so an id the summary gave is kept even if the meta names
        // another.
        if (p.project.empty()) p.project = m.Meta->Project;
        if (p.subject.empty()) p.subject = m.Meta->Subject;
      }
    } catch (const std::exception& e) {
      // A session without meta is normal and keeps what the summary gave. Other failures go on to
      // the caller, since swallowing them would make an unread Subject look like a session that
      // has none.
      if (!notFound(e)) throw;
    }
  }
  if (p.project.empty()) {
    const api::GetSubjectResult s = c.Client->GetSubject(ctx, p.subject);
    if (s.Subject) p.project = s.Subject->Project;
  }
  return p;
}

// The fields shared by listings, reads and write answers. Content is left out here so that a
// listing stays short; readSkill adds it.
Json skillItem(const api::Skill& s) {
  // The subject is tested first because a Subject's skill may carry its Project's id too: one with
  // pr_1 and sj_1 is level "subject", one with pr_1 alone "project", one with neither "personal".
  Json v = {{"id", s.ID},
            {"name", s.Name},
            {"description", s.Description},
            {"level", !s.SubjectID.empty()   ? "subject"
                      : !s.ProjectID.empty() ? "project"
                                             : "personal"},
            {"can_manage", s.CanManage},
            {"version", s.Version},
            {"updated_at", s.UpdatedAt}};
  if (!s.ProjectID.empty()) v["project_id"] = s.ProjectID;
  if (!s.SubjectID.empty()) v["subject_id"] = s.SubjectID;
  return v;
}

// True when the service answered a repeated command from its earlier outcome; an answer without a
// receipt counts as not replayed.
bool replayed(const std::shared_ptr<api::Receipt>& r) {
  return r && r->Outcome == api::WriteOutcome::REPLAYED;
}

// The answer of both createSkill and editSkill. The replayed key appears only when true, so its
// absence means the write was applied by this call.
Json skillWritten(const api::SkillResult& r) {
  if (!r.Skill) throw base::Error("the project service answered no skill");
  Json v = skillItem(*r.Skill);
  if (replayed(r.Receipt)) v["replayed"] = true;
  return v;
}

// One level's skills, exactly: a Project's listing holds none of its Subjects'.
Json placeSkills(const base::Context& ctx, const conn& c, const std::string& project,
                 const std::string& subject, bool* more) {
  // Ids left empty stay unset in the request, and with both unset it asks for the personal level.
  // The out flag is assigned on each call, so a caller may reuse one variable without clearing it.
  api::ListSkillsRequest req;
  req.Limit = kSkillPage;
  if (!project.empty()) req.ProjectID = project;
  if (!subject.empty()) req.SubjectID = subject;
  const api::ListSkillsResult r = c.Client->ListSkills(ctx, req);
  Json rows = Json::array();
  for (const auto& s : r.GetItems()) {
    // Null entries are skipped, so the rows can be fewer than the service sent; whether more exist
    // is read from the page's cursor and not from the count.
    if (s) rows.push_back(skillItem(*s));
  }
  *more = r.Page && !r.Page->GetNextCursor().empty();
  return rows;
}

// The skill the id names, read now; in the session variant only one of the place's.
api::Skill skillInReach(const base::Context& ctx, const conn& c, const std::string& id,
                        bool session) {
  skillPlace p;
  // The place is settled before the skill is read, so a call outside a session or from a new chat
  // fails without asking for the skill.
  if (session) p = skillPlaceOf(ctx, c);
  const api::SkillResult got = c.Client->GetSkill(ctx, id);
  if (!got.Skill) throw hostError(api::Code::NOT_FOUND, "id", "no skill " + id);
  const api::Skill& s = *got.Skill;
  if (session) {
    // An empty id must not match an empty id: a personal skill has no SubjectID, and a session in
    // a Project alone has no subject, yet the two do not belong together.
    const bool subjects = !s.SubjectID.empty() && s.SubjectID == p.subject;
    // A Subject's skill is not in reach through its Project. From a session in pr_1 alone, a skill
    // with pr_1 and sj_1 fails the first test, as the place has no subject, and this one, as
    // SubjectID is set.
    const bool projects = s.SubjectID.empty() && !s.ProjectID.empty() && s.ProjectID == p.project;
    // Worded exactly like the missing case above, so the answer does not tell that the skill
    // exists elsewhere.
    if (!subjects && !projects) throw hostError(api::Code::NOT_FOUND, "id", "no skill " + id);
  }
  // Returned by value: the reference points into a result that ends with this function.
  return s;
}

// The person's variant lists a single level, chosen by which id is given, personal if none. The
// session's variant takes no ids and joins up to two listings, the Subject's rows before the
// Project's.
Json listSkills(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  bool more = false;
  if (!session) {
    const std::string project = args.str("project_id");
    const std::string subject = args.str("subject_id");
    if (!project.empty() && !subject.empty()) {
      throw base::Error("give project_id or subject_id, not both");
    }
    // The listing has to be made before the flag is looked at, as placeSkills sets it.
    Json out = {{"skills", placeSkills(ctx, c, project, subject, &more)}};
    if (more) out["more"] = fmt::format("only the first {} are listed", kSkillPage);
    return out;
  }
  const std::string scope = args.str("scope");
  // Checked ahead of skillPlaceOf so that a misspelt scope costs no request.
  if (!scope.empty() && scope != "subject" && scope != "project") {
    throw base::Error("scope must be subject or project");
  }
  const skillPlace p = skillPlaceOf(ctx, c);
  // Refused only when the Subject was asked for by name. With no scope, a session in a Project
  // alone goes on and gets the Project's skills.
  if (scope == "subject" && p.subject.empty()) throw base::Error(std::string(kNewChat));
  // The place is reported whatever the scope, so a listing of the Project alone still names the
  // session's Subject.
  Json out = {{"project", p.project}};
  if (!p.subject.empty()) out["subject"] = p.subject;
  Json rows = Json::array();
  std::vector<std::string> notes;
  // Each level is read and cut on its own, so both together can return up to 400 skills, and each
  // cut needs its own note.
  if (scope != "project" && !p.subject.empty()) {
    for (Json& r : placeSkills(ctx, c, "", p.subject, &more)) rows.push_back(std::move(r));
    if (more) notes.push_back(fmt::format("only the Subject's first {} are listed", kSkillPage));
  }
  if (scope != "subject") {
    for (Json& r : placeSkills(ctx, c, p.project, "", &more)) rows.push_back(std::move(r));
    if (more) notes.push_back(fmt::format("only the Project's first {} are listed", kSkillPage));
  }
  out["skills"] = std::move(rows);
  if (!notes.empty()) out["more"] = fmt::format("{}", fmt::join(notes, "; "));
  return out;
}

// The id is needed before anything is read, and skillInReach supplies the reach check, so content
// is added only for a skill that passed it.
Json readSkill(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const api::Skill s = skillInReach(ctx, c, args.need("id"), session);
  Json v = skillItem(s);
  v["content"] = s.Content;
  v["created_at"] = s.CreatedAt;
  return v;
}

// A string argument as given, untrimmed; nothing for another type.
std::optional<std::string> Raw(const Args& args, std::string_view name) {
  // Keeps absent apart from empty, which str does not: editSkill needs the difference to tell a
  // description to be cleared from one left alone.
  const Json* v = args.get(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An empty string is blank too, as the search then finds nothing.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Arguments are checked first, then the level is chosen, and one CreateSkill is sent. In the
// session variant the ids come from the session's place and any given as arguments are not read.
Json createSkill(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::CreateSkillRequest req;
  req.Name = args.need("name");
  const std::optional<std::string> content = Raw(args, "content");
  if (!content || Blank(*content)) throw base::Error("content is required");
  // Sent with its outer whitespace: the blank test only decides whether there is text, so "\n#
  // body\n\n" arrives unchanged.
  req.Content = *content;
  req.WriteMeta = writeCommand(args);
  if (std::string d = args.str("description"); !d.empty()) req.Description = d;
  const std::string scope = args.str("scope");
  if (session) {
    const skillPlace p = skillPlaceOf(ctx, c);
    if (scope.empty() || scope == "subject") {
      // No falling back to the Project: with the default scope, a skill meant for one Subject
      // would otherwise reach a wider place than the caller expected.
      if (p.subject.empty()) throw base::Error(std::string(kNewChat));
      req.ProjectID = p.project;
      req.SubjectID = p.subject;
    } else if (scope == "project") {
      req.ProjectID = p.project;
    } else {
      throw base::Error("scope must be subject or project");
    }
  } else {
    const std::string project = args.str("project_id");
    const std::string subject = args.str("subject_id");
    // Here scope has no default, and an empty one ends in the last branch. Each level also refuses
    // ids that contradict it, so a mistaken call is not quietly created at another level.
    if (scope == "personal") {
      if (!project.empty() || !subject.empty()) {
        throw base::Error("a personal skill names no project_id or subject_id");
      }
    } else if (scope == "project") {
      if (project.empty() || !subject.empty()) {
        throw base::Error("with scope project, give project_id and no subject_id");
      }
      req.ProjectID = project;
    } else if (scope == "subject") {
      if (subject.empty()) throw base::Error("with scope subject, give subject_id");
      req.SubjectID = subject;
      // A project_id given beside the subject_id is passed on unchecked here; whether the two fit
      // is for the service to answer.
      if (!project.empty()) req.ProjectID = project;
    } else {
      throw base::Error("scope must be personal, project or subject");
    }
  }
  return skillWritten(c.Client->CreateSkill(ctx, req));
}

// Sends only the fields given, so those left out stay unset in the request. An empty name counts
// as not given, an empty description as a change, and blank content as an error.
Json editSkill(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::UpdateSkillRequest req;
  req.ID = args.need("id");
  if (std::string name = args.str("name"); !name.empty()) req.Name = name;
  // Raw only tells that a string was given; the value sent is the trimmed one. So "  " becomes ""
  // and clears the description, while a missing argument leaves the field unset.
  if (Raw(args, "description")) req.Description = args.str("description");
  if (std::optional<std::string> content = Raw(args, "content")) {
    if (Blank(*content)) throw base::Error("content cannot be empty: delete_skill deletes a skill");
    req.Content = *content;
  }
  // An expected_version by itself changes nothing and is refused, before the reach check spends
  // any request.
  if (!req.Name && !req.Description && !req.Content) {
    throw base::Error("give a name, description or content");
  }
  if (std::string v = args.str("expected_version"); !v.empty()) req.ExpectedVersion = v;
  // Called for its refusal alone. It must precede the write, since the update request carries just
  // the id and not the session's place.
  if (session) skillInReach(ctx, c, req.ID, true);
  req.WriteMeta = writeCommand(args);
  return skillWritten(c.Client->UpdateSkill(ctx, req));
}

Json deleteSkill(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::DeleteSkillRequest req;
  req.ID = args.need("id");
  // Read before the deletion so that a skill out of reach is refused at once and no approval is
  // filed for it.
  if (session) skillInReach(ctx, c, req.ID, true);
  // This request takes the bare command id, where create and edit take the whole write meta.
  req.CommandID = writeCommand(args)->CommandID;
  if (std::string v = args.str("expected_version"); !v.empty()) req.ExpectedVersion = v;
  // The Agents that select it lose it rather than the deletion being refused.
  req.Unselect = true;
  const api::DeleteSkillResult r = c.Client->DeleteSkill(ctx, req);
  // Reached once the deletion has gone through; under an approval hold DeleteSkill throws instead.
  // An answer without a count gives unselected as 0.
  Json out = {{"id", req.ID}, {"deleted", true}, {"unselected", r.GetUnselected()}};
  if (replayed(r.Receipt)) out["replayed"] = true;
  return out;
}

using Worker = Json (*)(const base::Context&, const conn&, const Args&, bool);

// Fits a worker's four parameters to the three of a ToolFn by fixing the variant. Both captures
// are copies, so the function can outlive this call.
ToolFn Bind(Worker w, bool session) {
  return [w, session](const base::Context& ctx, const conn& c, const Args& a) {
    return w(ctx, c, a, session);
  };
}

Json Str(std::string_view description) { return Prop("string", description); }

}  // namespace

std::vector<Tool> skillTools(std::string_view profile) {
  // Any profile but "session" gets the person's variant, whose workers make no check of place, so
  // this comparison decides whether a tool is confined to the session.
  const bool s = profile == "session";
  const auto pick = [s](const char* session_text, const char* person_text) {
    return std::string(s ? session_text : person_text);
  };
  const Json id = Str("sk_…, from skills.");
  Json list = Json::object();
  Json create = {{"name", Str("1 to 100 characters.")},
                 {"description", Str("What it is for, at most 2000 characters.")},
                 {"content", Str("Its instructions, Markdown.")},
                 {"command_id", commandProp()}};
  // The scope joins the required names only in the person's variant, where createSkill has no
  // default for it.
  std::vector<std::string> create_required = {"name", "content"};
  if (s) {
    list["scope"] = Str("subject or project; default both.");
    create["scope"] = Str("subject (default) or project.");
  } else {
    list["project_id"] = Str("A Project's skills (pr_…); not with subject_id.");
    list["subject_id"] = Str("A Subject's skills (sj_…); not with project_id.");
    create["scope"] = Str("personal, project or subject.");
    create["project_id"] = Str("With project: its id (pr_…).");
    create["subject_id"] = Str("With subject: its id (sj_…).");
    create_required.push_back("scope");
  }
  // Both readers are marked Unasked and the three writers are not. The two built schemas are moved
  // in, each used by one tool, while the id property is copied into three.
  return {
      Tool{.Name = "skills",
           .Group = "skill",
           .Description = pick("Lists this session's Subject's and Project's skills, without "
                               "content (read_skill reads it).",
                               "Lists the person's skills of one place, without content "
                               "(read_skill reads it): personal, or the Project's or Subject's "
                               "named."),
           .Schema = Schema(std::move(list)),
           .Unasked = true,
           .call = Bind(listSkills, s)},
      Tool{.Name = "read_skill",
           .Group = "skill",
           .Description = pick("Reads one skill of this session's Subject or Project in full.",
                               "Reads one skill the person may read in full."),
           .Schema = Schema({{"id", id}}, {"id"}),
           .Unasked = true,
           .call = Bind(readSkill, s)},
      Tool{.Name = "create_skill",
           .Group = "skill",
           .Description = pick("Makes a skill in this session's Subject or Project; only where "
                               "its owner manages it. An Agent applies it once it is selected in "
                               "the Agent's settings.",
                               "Makes a skill for the person: personal, or a Project's or "
                               "Subject's they manage. An Agent applies it once it is selected "
                               "in the Agent's settings."),
           .Schema = Schema(std::move(create), std::move(create_required)),
           .Unasked = false,
           .call = Bind(createSkill, s)},
      Tool{.Name = "edit_skill",
           .Group = "skill",
           .Description = pick("Changes a skill of this session's Subject or Project that its "
                               "owner may change (can_manage).",
                               "Changes a skill the person may change (can_manage)."),
           .Schema = Schema({{"id", id},
                             {"name", Str("The new name.")},
                             {"description", Str("The new description; empty takes it away.")},
                             {"content", Str("The new instructions, whole.")},
                             {"expected_version", versionProp()},
                             {"command_id", commandProp()}},
                            {"id"}),
           .Unasked = false,
           .call = Bind(editSkill, s)},
      Tool{.Name = "delete_skill",
           .Group = "skill",
           .Description = pick("Deletes a skill of this session's Subject or Project that its "
                               "owner may change, for good, once your person approves it in "
                               "their inbox: the card lists the Agents that select it, which it "
                               "is taken off, and their owners are told.",
                               "Deletes a skill the person may change, for good, once they "
                               "approve it in their inbox: the card lists the Agents that select "
                               "it, which it is taken off, and their owners are told."),
           .Schema = Schema(
               {{"id", id}, {"expected_version", versionProp()}, {"command_id", commandProp()}},
               {"id"}),
           .Unasked = false,
           .call = Bind(deleteSkill, s)},
  };
}

}  // namespace quav::mcp
