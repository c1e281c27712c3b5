// This session's own tools: where it stands (context), the other sessions of its Subject, its
// board entry's moves and labels, and the result of the workflow step it works on.
#include "server/api/model/session.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/tool.h"
#include "base/ascii.h"
#include "server/api/model/flow.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"

namespace quav::mcp {
namespace {

// Subject sessions read a page at a time, and listed at most.
constexpr int32_t kSubjectPage = 100;
// Counts the sessions listed after the state filter, not those read from the host.
constexpr size_t kSubjectMost = 200;

using Names = std::map<std::string, std::string>;

// An id without a known name gives an empty text, so a raw account id never reaches the answer
// through here.
std::string NameIn(const Names& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

// The owner's user name, ":" and the Agent when both are known, else the Agent alone.
std::string AgentOf(const std::string& owner, const std::string& agent) {
  // For example, "ann" and "helper" give "ann:helper". With no owner name the result is "helper",
  // and with no Agent it is empty whatever the owner.
  if (agent.empty()) return "";
  return owner.empty() ? agent : owner + ":" + agent;
}

void RequireSession(const conn& c) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
}

// The reference points into r, or to the shared empty session when the host gave none. Keep r
// alive for as long as the result is used.
const api::Session& SessionOf(const api::GetSessionResult& r) {
  static const api::Session kNone;
  return r.Summary && r.Summary->Session ? *r.Summary->Session : kNone;
}

// Gathers the context in steps: the session's record, then its board entry, Project and Subject.
// The first read must succeed. A failure in a later one costs only its own part of the answer.
Json sessionContext(const base::Context& ctx, const conn& c, const Args&) {
  RequireSession(c);
  // Outside any try, so an error here fails the whole call.
  const api::GetSessionResult got = c.Client->GetSession(ctx, c.session);
  const api::Session& s = SessionOf(got);
  Json out = {{"session", {{"id", s.ID}, {"title", s.Title}, {"harness", s.Harness}}}};
  if (!s.GetWorkdir().empty()) out["workdir"] = s.GetWorkdir();
  if (!s.GetAgentName().empty()) out["agent"] = s.GetAgentName();
  std::string project = s.ProjectID;
  std::string subject = s.GetSubjectID();
  // With neither a Project nor a Subject on its record the session is a new chat, and the board
  // entry is not asked for.
  if (project.empty() && subject.empty()) {
    out["new_chat"] = true;
    return out;
  }
  // Says in words which parts could not be read, so that a missing part is not taken for an absent
  // one.
  std::vector<std::string> notes;
  try {
    const api::GetSessionMetaResult got_meta = c.Client->GetSessionMeta(ctx, c.session);
    if (got_meta.Meta) {
      const api::SessionMeta& m = *got_meta.Meta;
      // One lookup serves both people. It comes before the fields are written, so if it throws,
      // the catch below leaves none of the board's facts in the answer.
      const Names names = c.Client->Usernames(ctx, {m.Owner, m.AssignedBy});
      const std::string owner = NameIn(names, m.Owner);
      out["owner"] = owner;
      out["assigner"] = NameIn(names, m.AssignedBy);
      // Replaces the plain Agent name set from the session's record with the form that carries the
      // owner.
      if (!m.Agent.empty()) out["agent"] = AgentOf(owner, m.Agent);
      out["work_status"] = lower(m.WorkStatus);
      out["labels"] = m.GetLabels();
      // The session's own record wins. The board entry fills in just what that left empty, which
      // then decides the reads below.
      if (project.empty()) project = m.Project;
      if (subject.empty()) subject = m.Subject;
    }
  } catch (const std::exception& e) {
    // A board entry that does not exist is a normal state and gets no note; other errors do.
    if (!notFound(e)) notes.push_back("its board entry could not be read: " + errText(e));
  }
  if (!project.empty()) {
    // The id goes in before the read, so the answer still names the Project when its details
    // cannot be had.
    Json p = {{"id", project}};
    try {
      const api::GetProjectResult got_project = c.Client->GetProject(ctx, project);
      if (got_project.Project) {
        p["name"] = got_project.Project->Name;
        if (!got_project.Project->GetOrg().empty()) {
          p["organization"] = got_project.Project->GetOrg();
        } else {
          // A Project with no organization is marked personal. When the read fails neither member
          // is set.
          p["personal"] = true;
        }
      }
    } catch (const std::exception& e) {
      if (!notFound(e)) notes.push_back("its Project could not be read: " + errText(e));
    }
    out["project"] = std::move(p);
  }
  if (!subject.empty()) {
    Json j = {{"id", subject}};
    try {
      const api::GetSubjectResult got_subject = c.Client->GetSubject(ctx, subject);
      if (got_subject.Subject) {
        const api::Subject& sj = *got_subject.Subject;
        j["title"] = sj.Title;
        j["state"] = lower(sj.State);
        if (!sj.GetDescription().empty()) j["description"] = sj.GetDescription();
      }
    } catch (const std::exception& e) {
      if (!notFound(e)) notes.push_back("its Subject could not be read: " + errText(e));
    }
    out["subject"] = std::move(j);
  }
  if (!notes.empty()) out["notes"] = notes;
  return out;
}

// The Subject of the calling session's own record.
std::string subjectOf(const base::Context& ctx, const conn& c) {
  // The temporary result lives until the end of this statement, and the id is copied out of it
  // before then.
  const std::string subject = SessionOf(c.Client->GetSession(ctx, c.session)).GetSubjectID();
  if (subject.empty()) throw base::Error("this session is in no Subject: it is a new chat");
  return subject;
}

// Cancelled counts as done, so the "active" and "done" filters split the sessions with no overlap
// and no gap.
bool Done(api::WorkStatus w) {
  return w == api::WorkStatus::DONE || w == api::WorkStatus::CANCELLED;
}

// Reads the Subject's sessions page by page, filters them here and stops at kSubjectMost. The
// state is checked before anything is asked of the host.
Json subjectSessions(const base::Context& ctx, const conn& c, const Args& args) {
  const std::string state = args.str("state");
  if (!state.empty() && state != "active" && state != "done") {
    throw base::Error("state must be active or done");
  }
  RequireSession(c);
  const std::string subject = subjectOf(ctx, c);
  Json sessions = Json::array();
  bool cut = false;
  std::string cursor;
  bool first = true;
  // The cursor is empty both before the first page and after the last one, so the first flag is
  // what tells the two apart.
  while (!cut && (first || !cursor.empty())) {
    first = false;
    api::ListSubjectSessionsRequest req;
    req.ID = subject;
    req.Limit = kSubjectPage;
    if (!cursor.empty()) req.Cursor = cursor;
    const api::ListSubjectSessionsResult page = c.Client->ListSubjectSessions(ctx, req);
    std::vector<std::string> people;
    for (const auto& item : page.GetItems()) {
      if (item && item->Meta) {
        people.push_back(item->Meta->Owner);
        people.push_back(item->Meta->AssignedBy);
      }
    }
    // One name lookup per page, with owners and assigners together, in place of one per session.
    const Names names = c.Client->Usernames(ctx, people);
    for (const auto& item : page.GetItems()) {
      if (!item || !item->Meta) continue;
      const api::SessionMeta& m = *item->Meta;
      // Filtered before the count below, so skipped sessions do not use up the limit.
      if (state == "active" && Done(m.WorkStatus)) continue;
      if (state == "done" && !Done(m.WorkStatus)) continue;
      // Set only when a further match turns up. With exactly 200 matches the list is complete and
      // "more" stays out; the 201st sets cut, which ends the outer loop too, even if a cursor
      // remains.
      if (sessions.size() >= kSubjectMost) {
        cut = true;
        break;
      }
      const std::string owner = NameIn(names, m.Owner);
      Json e = {{"session", m.Session},
                {"agent", AgentOf(owner, m.Agent)},
                {"owner", owner},
                {"assigner", NameIn(names, m.AssignedBy)},
                {"work_status", lower(m.WorkStatus)},
                {"labels", m.GetLabels()}};
      if (item->Shown) {
        e["title"] = item->Shown->Title;
        e["state"] = lower(item->Shown->State);
        if (item->Shown->Status) e["status"] = lower(*item->Shown->Status);
      }
      if (m.Session == c.session) e["this"] = true;
      sessions.push_back(std::move(e));
    }
    cursor = page.Page ? page.Page->GetNextCursor() : std::string();
  }
  Json out = {{"subject", subject}, {"sessions", std::move(sessions)}};
  if (cut) out["more"] = fmt::format("only the newest {} are listed", kSubjectMost);
  return out;
}

// Changes the status, the labels or both. The write names the version it was based on, so a change
// made by someone else in between shows as a conflict and is not overwritten.
Json setWorkStatus(const base::Context& ctx, const conn& c, const Args& args) {
  RequireSession(c);
  const std::vector<std::string> add = args.strs("labels_add");
  const std::vector<std::string> remove = args.strs("labels_remove");
  std::optional<api::WorkStatus> status;
  if (const std::string s = args.str("status"); !s.empty()) {
    try {
      // The words are matched in capitals, so "in_progress" is looked up as "IN_PROGRESS". An
      // unknown word throws, which leaves status unset for the check below to report.
      status = api::WorkStatusFromString(base::AsciiUpper(s));
    } catch (const base::Error&) {
    }
    // Refuses the enum's UNSPECIFIED value as well, though it parses as a name.
    if (!status || *status == api::WorkStatus::UNSPECIFIED) {
      throw base::Error("status must be todo, in_progress, in_review, done or cancelled");
    }
  }
  if (!status && add.empty() && remove.empty()) {
    throw base::Error("say a status, or labels to add or take away");
  }
  // Both attempts share this stem and add their number, "-0" and "-1", so the second write is a
  // command of its own.
  const std::string base_id = commandID("mcp-");
  // Reads the entry anew on each pass, because a retry needs the current version. There are at
  // most two passes: the second either returns or throws.
  for (int attempt = 0;; ++attempt) {
    api::GetSessionMetaResult got;
    try {
      got = c.Client->GetSessionMeta(ctx, c.session);
    } catch (const std::exception& e) {
      if (notFound(e)) throw base::Error("this session is in no Subject: it is a new chat");
      throw;
    }
    api::UpdateSessionMetaRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    req.WriteMeta->CommandID = fmt::format("{}-{}", base_id, attempt);
    req.ID = c.session;
    req.ExpectedVersion = got.Meta ? got.Meta->Version : std::string();
    // Just what the caller gave is set on the request, so a change of labels alone names no
    // status.
    if (status) req.WorkStatus = *status;
    if (!add.empty()) req.Labels = add;
    if (!remove.empty()) req.Unlabels = remove;
    try {
      const api::UpdateSessionMetaResult done = c.Client->UpdateSessionMeta(ctx, req);
      Json out = Json::object();
      if (done.Meta) {
        out = {{"session", done.Meta->Session},
               {"work_status", lower(done.Meta->WorkStatus)},
               {"labels", done.Meta->GetLabels()}};
      }
      return out;
    } catch (const std::exception& e) {
      // Only a version conflict on the first write is tried again. A second conflict, or another
      // error, goes to the caller.
      if (attempt == 0 && isCode(e, api::Code::VERSION_CONFLICT)) continue;
      throw;
    }
  }
}

// Submits the step's result in one write, without a retry. "done" must carry output, while
// "blocked" may come without a text.
Json report(const base::Context& ctx, const conn& c, const Args& args) {
  RequireSession(c);
  const std::string state = args.str("state");
  if (state != "done" && state != "blocked") throw base::Error("state must be done or blocked");
  api::SubmitFlowOutputRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = commandID("mcp-");
  req.SessionID = c.session;
  req.State = state;
  if (state == "done") {
    const Json* output = args.get("output");
    if (output != nullptr && output->is_object()) {
      // Output given as an object is turned into JSON text here, and output given as a string is
      // passed on as it is, with no check that it parses. A missing output or another type is
      // refused.
      req.OutputJSON = ToJSON(*output, false);
    } else if (output != nullptr && output->is_string()) {
      req.OutputJSON = output->get<std::string>();
    } else {
      throw base::Error("with done, output is one object of the step's fields");
    }
  } else if (const std::string text = args.str("text"); !text.empty()) {
    req.Text = text;
  }
  const api::SubmitFlowOutputResult done = c.Client->SubmitFlowOutput(ctx, req);
  return Json{
      {"run", done.Run}, {"step", done.Node}, {"try", done.Attempt}, {"state", lower(done.State)}};
}

}  // namespace

std::vector<Tool> sessionTools(std::string_view) {
  Json set_props = {
      {"status", Prop("string", "todo, in_progress, in_review, done or cancelled.")},
      {"labels_add", Prop("array", "Each 1 to 50 characters.")},
      {"labels_remove", Prop("array", "")},
  };
  // Both label arrays hold strings; the item type is added to the finished properties.
  set_props["labels_add"]["items"] = {{"type", "string"}};
  set_props["labels_remove"]["items"] = {{"type", "string"}};
  // The two reading tools are marked Unasked. The two that write, set_work_status and report, are
  // not.
  return {
      Tool{.Name = "context",
           .Group = "context",
           .Description = "This session's place as quav holds it now: the session, its folder, "
                          "Agent, owner and who handed it over, Project, Subject, work status "
                          "and labels.",
           .Schema = Schema(Json::object()),
           .Unasked = true,
           .call = sessionContext},
      Tool{.Name = "subject_sessions",
           .Group = "subject",
           .Description = "Lists this session's Subject's sessions its owner may read, newest "
                          "first.",
           .Schema = Schema({{"state", Prop("string",
                                            "active or done (done or cancelled); "
                                            "default both.")}}),
           .Unasked = true,
           .call = subjectSessions},
      Tool{.Name = "set_work_status",
           .Group = "subject",
           .Description = "Moves this session on its Project's board, and adds or takes away "
                          "its labels.",
           .Schema = Schema(std::move(set_props)),
           .Unasked = false,
           .call = setWorkStatus},
      Tool{.Name = "report",
           .Group = "subject",
           .Description = "Hands back the result of the workflow step this session works on, "
                          "when its prompt asks for one: done with the output fields it names, "
                          "or blocked with why.",
           .Schema = Schema({{"state", Prop("string", "done or blocked.")},
                             {"output", Prop("object",
                                             "With done: each field the prompt names, "
                                             "of its type.")},
                             {"text", Prop("string", "With blocked: why.")}},
                            {"state"}),
           .Unasked = false,
           .call = report},
  };
}

}  // namespace quav::mcp
