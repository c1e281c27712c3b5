// The flow group and its runs. The account's flow service parses, checks and applies everything;
// these tools check their arguments, keep a session's agent to its Project's flows and its
// Subject's runs, and answer compactly.
#include "app/ui/mcp/flows.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/keptout.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/codec.h"
#include "server/api/model/flow.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::mcp {
namespace {

// flow_runs in a session reads at most this many pages looking for a run of its Subject.
constexpr int kRunPages = 10;

// Begins with a space because asked puts it after a finished sentence. The descriptions of
// edit_flow and schedule_flow spell the same sentence out inside pick, so a change of wording here
// has to be made there too.
constexpr std::string_view kAsked = " Only when the person asks you to.";

// Makes an unset field and an empty one compare alike. scheduleFlow relies on it: a flow without a
// default Subject reads as "", which never equals a session's Subject, since flowPlace refuses an
// empty one.
std::string fieldText(const std::optional<std::string>& v) { return v.value_or(""); }

// Leaves the key out for an unset and for an empty value alike, so a key in the answer always has
// text behind it.
void SetIf(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) out[key] = *v;
}

// Answers an array in every case, so no findings is [] and not a missing key. Each entry has its
// message; node and field are there only when the finding names them.
Json findingsOf(const std::vector<std::shared_ptr<api::FlowFinding>>& findings) {
  Json out = Json::array();
  for (const auto& f : findings) {
    if (!f) continue;
    Json e = {{"message", f->Message}};
    SetIf(e, "node", f->Node);
    SetIf(e, "field", f->Field);
    out.push_back(std::move(e));
  }
  return out;
}

// A flow without a draft counts as 0 nodes instead of failing.
size_t nodeCount(const api::Flow& f) { return f.Draft ? f.Draft->GetNodes().size() : 0; }

// The common head of the flow answers: readFlow adds to it, and edit, publish, archive and
// schedule return it through briefOf. The latest and schedule keys exist only when the flow has
// them, so a missing latest tells the reader that the service named no published version.
Json flowBrief(const api::Flow& f) {
  Json v = {{"flow", f.ID},
            {"name", f.Name},
            {"title", f.Title},
            {"state", lower(f.State)},
            {"version", f.Version},
            {"nodes", nodeCount(f)},
            {"findings", findingsOf(f.GetFindings())}};
  SetIf(v, "default_subject", f.DefaultSubject);
  if (f.Latest) {
    v["latest"] = {{"number", f.Latest->Number},
                   {"published_by", f.Latest->PublishedBy},
                   {"published_at", f.Latest->PublishedAt}};
  }
  if (const api::FlowSchedule* s = f.Schedule.get()) {
    // An unset or empty zone is shown as UTC, so the reader knows how to take the cron. With cron
    // 0 9 * * 1-5 and no zone, the answer says UTC: nine in the morning there, Monday to Friday.
    Json sched = {{"cron", s->Cron}, {"zone", s->Zone && !s->Zone->empty() ? *s->Zone : "UTC"}};
    // The schedule keeps its inputs as JSON text; flowJSON turns them into a tree so that they
    // nest in the answer instead of showing as a quoted string.
    if (s->InputsJSON && !s->InputsJSON->empty()) sched["inputs"] = flowJSON(*s->InputsJSON);
    SetIf(sched, "next_at", s->NextAt);
    SetIf(sched, "last_at", s->LastAt);
    SetIf(sched, "last_run", s->LastRun);
    SetIf(sched, "last_reason", s->LastReason);
    v["schedule"] = std::move(sched);
  }
  SetIf(v, "archived_at", f.ArchivedAt);
  return v;
}

// Keeps a missing flow from being dereferenced. The callers come here after their write has
// returned, so this error does not mean that nothing was changed.
Json briefOf(const std::shared_ptr<api::Flow>& f) {
  if (!f) throw base::Error("the flow service answered no flow");
  return flowBrief(*f);
}

// One wording for a flow that does not exist and for one outside the session's Project, so an
// agent cannot learn from the error that an id is in use elsewhere. noRun does the same for runs
// and Subjects.
client::Error noFlow(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "", "no flow " + id);
}
client::Error noRun(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "", "no run " + id);
}

// Reads a flow and, when place is given, holds it to that Project. A null place means no such
// limit, and the service's own errors then pass unchanged. The writing tools call it for its throw
// alone, before they send anything.
api::Flow flowIn(const base::Context& ctx, const conn& c, const flowScope* place,
                 const std::string& id) {
  api::GetFlowResult got;
  try {
    got = c.Client->GetFlow(ctx, id);
  } catch (const std::exception& e) {
    // In a session the service's own not-found error is replaced, because its text could differ
    // from noFlow's and so tell an absent flow from a foreign one. Other errors are thrown on as
    // they came, with their type kept.
    if (place != nullptr && isCode(e, api::Code::NOT_FOUND)) throw noFlow(id);
    throw;
  }
  if (!got.Flow) throw noFlow(id);
  // GetFlow is asked by id alone, so the Project can be compared only once the flow has been read.
  if (place != nullptr && got.Flow->Project != place->project) throw noFlow(id);
  return *got.Flow;
}

// The counterpart of flowIn for runs, with a narrower limit: the Subject, not the Project. A run
// of a flow in the session's own Project is still answered with noRun when it runs in another
// Subject.
api::FlowRun runIn(const base::Context& ctx, const conn& c, const flowScope* place,
                   const std::string& id) {
  api::GetFlowRunResult got;
  try {
    got = c.Client->GetFlowRun(ctx, id);
  } catch (const std::exception& e) {
    if (place != nullptr && isCode(e, api::Code::NOT_FOUND)) throw noRun(id);
    throw;
  }
  if (!got.Run) throw noRun(id);
  if (place != nullptr && got.Run->Subject != place->subject) throw noRun(id);
  return *got.Run;
}

// The place of the session variant, none in the other.
std::optional<flowScope> placeFor(const base::Context& ctx, const conn& c, bool session) {
  // flowPlace must not be called outside a session, since it throws when there is no Subject to
  // find.
  if (!session) return std::nullopt;
  return flowPlace(ctx, c);
}
// The pointer goes into the caller's optional and is good only while that lives, so the callers
// keep their place in a local until they return.
const flowScope* Ptr(const std::optional<flowScope>& p) { return p ? &*p : nullptr; }

// Registered for the session profile only, so it asks for the place without testing a flag. The
// answer is the service's own listing, not flowBrief's form, with shape taken out of each item.
Json listFlows(const base::Context& ctx, const conn& c, const Args&) {
  const flowScope place = flowPlace(ctx, c);
  api::ListFlowsRequest req;
  req.Project = place.project;
  req.Limit = 100;
  Json out = ReadTree(api::ToJSON(c.Client->ListFlows(ctx, req)), false);
  // A listing without an items array goes out as it is.
  if (auto items = out.find("items"); items != out.end() && items->is_array()) {
    for (Json& item : *items) item.erase("shape");
  }
  return out;
}

// Starts from flowBrief, adds what only a single read shows, then asks for the flow file in a
// second call. The place is worked out first, so a session's agent never reaches the export of a
// flow outside its Project.
Json readFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  const api::Flow f = flowIn(ctx, c, Ptr(place), id);
  Json v = flowBrief(f);
  v["project"] = f.Project;
  v["can_edit"] = f.CanEdit;
  v["created_by"] = f.CreatedBy;
  v["updated_at"] = f.UpdatedAt;
  SetIf(v, "description", f.Description);
  Json nodes = Json::array();
  if (f.Draft) {
    for (const auto& n : f.Draft->GetNodes()) {
      if (!n) continue;
      Json e = {{"id", n->ID}, {"kind", lower(n->Kind)}};
      SetIf(e, "title", n->Title);
      // Left out for a node that waits for nothing, such as the start.
      if (!n->GetAfter().empty()) e["after"] = n->GetAfter();
      SetIf(e, "agent", n->Agent);
      nodes.push_back(std::move(e));
    }
  }
  // Replaces the number that flowBrief put under the same key. In this answer nodes is a list,
  // while in the other flow answers it is a count.
  v["nodes"] = std::move(nodes);
  // The export is a call of its own and may fail after the flow was read. Its error then goes into
  // text_unread and the rest of the answer survives. The right side of the assignment is evaluated
  // first, so a throw leaves no empty text key behind: the answer has either text or text_unread.
  try {
    api::ExportFlowRequest req;
    req.ID = id;
    v["text"] = c.Client->ExportFlow(ctx, req).Text;
  } catch (const std::exception& e) {
    v["text_unread"] = errText(e);
  }
  return v;
}

// Builds the request from the arguments that are given and not empty, so an empty title or text
// means no change, not a cleared field. The arguments are checked before the flow is read, and in
// a session the flow is read before it is changed.
Json editFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  api::UpdateFlowRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  if (std::string v = args.str("expected_version"); !v.empty()) req.ExpectedVersion = v;
  if (std::string v = args.str("text"); !v.empty()) req.Text = v;
  if (std::string v = args.str("title"); !v.empty()) req.Title = v;
  if (std::string subject = args.str("subject"); !subject.empty()) {
    // The place exists only in a session, so elsewhere any Subject is passed on for the service to
    // judge. In a session whose Subject is sj_a, subject sj_a passes and sj_b is refused here.
    if (place && subject != place->subject) {
      throw base::Error("subject: a session's agent makes only its own Subject a flow's default");
    }
    req.DefaultSubject = subject;
  }
  // The session variant does not offer clear_subject, and it is not read there either. A session's
  // call with nothing but clear_subject set therefore ends at the check for what changes.
  if (!session) {
    const Json* clear = args.get("clear_subject");
    if (clear != nullptr && clear->is_boolean() && clear->get<bool>()) {
      // Both together would ask to set and to clear the same field in one request.
      if (req.DefaultSubject) throw base::Error("give subject or clear_subject, not both");
      req.Clear = std::vector<std::string>{"default_subject"};
    }
  }
  // expected_version and command_id alone are no change, so they do not count here.
  if (!req.Text && !req.Title && !req.DefaultSubject && !req.Clear) {
    throw base::Error("say what changes: text, title or subject");
  }
  // UpdateFlow goes by the id, and nothing in the request names the session's Project. This read
  // is what keeps the edit inside it, so it has to stay ahead of the write.
  if (place) flowIn(ctx, c, Ptr(place), id);
  return briefOf(c.Client->UpdateFlow(ctx, req).Flow);
}

// Writes nothing, and so takes no command_id. An empty text counts as none: the saved draft is
// checked, and checked in the answer says which of the two it was.
Json checkFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  // Needed even when a text is given, because the request still names a flow by its id.
  if (place) flowIn(ctx, c, Ptr(place), id);
  api::CheckFlowRequest req;
  req.ID = id;
  const std::string text = args.str("text");
  if (!text.empty()) req.Text = text;
  const api::CheckFlowResult r = c.Client->CheckFlow(ctx, req);
  return {{"flow", id},
          {"checked", text.empty() ? "draft" : "text"},
          {"findings", findingsOf(r.GetFindings())}};
}

// Publishes the saved draft; there is no text argument, so a changed file has to go through
// editFlow first. In a session the Project check comes before the publish.
Json publishFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  api::PublishFlowRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  if (place) flowIn(ctx, c, Ptr(place), id);
  if (std::string v = args.str("expected_version"); !v.empty()) req.ExpectedVersion = v;
  const api::PublishFlowResult r = c.Client->PublishFlow(ctx, req);
  Json v = briefOf(r.Flow);
  // 0 means that the service's answer named no published version.
  v["published"] = r.Published ? r.Published->Number : 0;
  return v;
}

Json archiveFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  // Archiving is the default, so a call with only the flow archives it. Only the JSON boolean
  // false makes it active again.
  bool archived = true;
  if (const Json* a = args.get("archived"); a != nullptr && a->is_boolean()) {
    archived = a->get<bool>();
  }
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  api::ArchiveFlowRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  req.Archived = archived;
  if (place) flowIn(ctx, c, Ptr(place), id);
  return briefOf(c.Client->ArchiveFlow(ctx, req).Flow);
}

// Takes one of two forms: off alone, or a cron with optional zone and inputs. The inputs are read
// first, so malformed ones are refused in either form. Cron and zone are passed on unparsed, for
// the service to judge.
Json scheduleFlow(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("flow");
  const std::string inputs = flowInputs(args);
  api::SetFlowScheduleRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  if (std::string v = args.str("expected_version"); !v.empty()) req.ExpectedVersion = v;
  const Json* off = args.get("off");
  const std::string cron = args.str("cron");
  const std::string zone = args.str("zone");
  // Only the boolean true counts; off given as false is the same as no off, and cron is then
  // required.
  if (off != nullptr && off->is_boolean() && off->get<bool>()) {
    // An empty inputs object counts as given: flowInputs turns it into the text {}, which is not
    // empty, so off together with inputs {} is refused.
    if (!cron.empty() || !zone.empty() || !inputs.empty()) {
      throw base::Error("off takes the schedule away: give no cron, zone or inputs with it");
    }
    req.Off = true;
  } else {
    if (cron.empty()) throw base::Error("cron is required, or off");
    req.Cron = cron;
    if (!inputs.empty()) req.InputsJSON = inputs;
    if (!zone.empty()) req.Zone = zone;
  }
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  // A session has a second limit besides the Project. Scheduled runs start in the flow's default
  // Subject, so without this check an agent could have runs started in a Subject that is not its
  // own. A flow with no default Subject is refused too, as its field reads as "".
  if (place) {
    const api::Flow f = flowIn(ctx, c, Ptr(place), id);
    if (fieldText(f.DefaultSubject) != place->subject) {
      throw base::Error(
          "a session's agent schedules only a flow whose default Subject is its own, where the "
          "schedule's runs start: make it so with edit_flow subject first");
    }
  }
  return briefOf(c.Client->SetFlowSchedule(ctx, req).Flow);
}

// The short form, which steerRun answers with and runFull builds on, so a key changed here changes
// in both.
Json runBrief(const api::FlowRun& r) {
  Json v = {{"run", r.ID},
            {"flow", r.Flow},
            {"title", r.Title},
            {"subject", r.Subject},
            {"state", lower(r.State)}};
  SetIf(v, "reason", r.Reason);
  return v;
}

// Nests three levels: nodes, the tries of each node, and the runs inside a try. Null entries are
// skipped on every level. Nodes and tries are always arrays, even when empty, while runs appears
// only on a try that has some.
Json runFull(const api::FlowRun& r) {
  Json v = runBrief(r);
  v["flow_name"] = r.FlowName;
  v["number"] = r.Number;
  v["version"] = r.Version;
  v["starter"] = r.Starter;
  v["inputs"] = r.Inputs.empty() ? Json("") : flowJSON(r.Inputs);
  v["can_command"] = r.CanCommand;
  v["can_cancel"] = r.CanCancel;
  v["created_at"] = r.CreatedAt;
  v["updated_at"] = r.UpdatedAt;
  if (r.Outputs) v["outputs"] = flowJSON(*r.Outputs);
  SetIf(v, "ended_at", r.EndedAt);
  // Shown only when true; unset and false both leave the key out, here as in runRow.
  if (r.Draft.value_or(false)) v["draft"] = true;
  SetIf(v, "step", r.Step);
  if (r.Outer) {
    v["outer"] = {{"run", r.Outer->Run}, {"title", r.Outer->Title}, {"node", r.Outer->Node}};
  }
  Json nodes = Json::array();
  for (const auto& n : r.GetNodes()) {
    if (!n) continue;
    Json node = {{"node", n->Node}, {"state", lower(n->State)}};
    SetIf(node, "port", n->Port);
    SetIf(node, "reason", n->Reason);
    Json tries = Json::array();
    for (const auto& a : n->GetAttempts()) {
      if (!a) continue;
      Json t = {{"try", a->Number}, {"state", lower(a->State)}, {"started_at", a->StartedAt}};
      SetIf(t, "session", a->SessionID);
      if (a->Output && !a->Output->empty()) t["output"] = flowJSON(*a->Output);
      SetIf(t, "reason", a->Reason);
      // The assignee and the ask go out as a pair: a try without an assignee shows neither, and
      // one with an assignee but no ask shows ask as "".
      if (a->Assignee && !a->Assignee->empty()) {
        t["assignee"] = *a->Assignee;
        t["ask"] = fieldText(a->Ask);
      }
      SetIf(t, "ended_at", a->EndedAt);
      if (!a->GetRuns().empty()) {
        Json runs = Json::array();
        for (const auto& inner : a->GetRuns()) {
          if (!inner) continue;
          Json i = {{"run", inner->ID}, {"title", inner->Title}, {"state", lower(inner->State)}};
          // Tests whether the item is there, not what it is, so a zero or empty item is shown as
          // well.
          if (inner->Item) i["item"] = *inner->Item;
          SetIf(i, "reason", inner->Reason);
          runs.push_back(std::move(i));
        }
        t["runs"] = std::move(runs);
      }
      tries.push_back(std::move(t));
    }
    node["tries"] = std::move(tries);
    nodes.push_back(std::move(node));
  }
  v["nodes"] = std::move(nodes);
  return v;
}

// One row of a list, lighter than runFull: it names the sessions but leaves out inputs, outputs
// and the single tries. Here outer is only the id of the outer run, while runFull gives an object
// with its run, title and node.
Json runRow(const api::FlowRunSummary& r) {
  Json v = {{"run", r.ID},
            {"flow", r.Flow},
            {"number", r.Number},
            {"title", r.Title},
            {"subject", r.Subject},
            {"starter", r.Starter},
            {"state", lower(r.State)},
            {"asks_you", r.AsksYou},
            {"updated_at", r.UpdatedAt}};
  if (r.Draft.value_or(false)) v["draft"] = true;
  SetIf(v, "step", r.Step);
  if (r.Outer) v["outer"] = r.Outer->Run;
  Json sessions = Json::array();
  for (const auto& s : r.GetSessions()) {
    if (!s) continue;
    Json e = {{"session", s->SessionID},
              {"node", s->Node},
              {"try", s->Attempt},
              {"state", lower(s->State)}};
    SetIf(e, "path", s->Path);
    sessions.push_back(std::move(e));
  }
  v["sessions"] = std::move(sessions);
  return v;
}

// In the secretary profile, what a kept-out run says is stripped from the answer.
Json keptRun(const base::Context& ctx, const conn& c, const api::FlowRun& r, Json answer) {
  // Outside the secretary profile the answer goes out unchanged and no verdict is looked up.
  if (!c.secretary) return answer;
  keptReader reader(c, true);
  // The verdict is about the run's Project, so it is the same whichever tool asked. The answer was
  // taken by value, so redactRun changes only what is about to be returned.
  const keptVerdict v = reader.project(ctx, r.Project);
  if (v.kept) redactRun(v, answer);
  return answer;
}

// Chooses between two listings. With flow it reads that flow's runs, which in a session are then
// cut down to its Subject. Without flow it reads a Subject's runs: the session's own, or the one
// named in the arguments. Outside a session exactly one of flow and subject must be given.
Json flowRuns(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  // The limit is the size of a page as the service reads it, before rows of other Subjects are
  // dropped. A session can therefore get fewer rows than it asked for, or none, together with a
  // next_cursor.
  const int32_t limit = static_cast<int32_t>(bounded(args, "limit", 20, 100));
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  const std::string flow = args.str("flow");
  const std::string cursor = args.str("cursor");
  // A subject argument is dropped in a session, so it can neither widen the listing nor clash with
  // flow.
  const std::string subject = session ? std::string() : args.str("subject");
  api::ListFlowRunsResult page;
  if (!flow.empty()) {
    if (!subject.empty()) throw base::Error("give flow or subject, not both");
    // Refuses a flow outside the session's Project before any of its runs are read.
    if (place) flowIn(ctx, c, Ptr(place), flow);
    api::ListFlowRunsRequest req;
    req.ID = flow;
    req.Limit = limit;
    if (!cursor.empty()) req.Cursor = cursor;
    // A flow's page may hold only runs of other Subjects, which would leave a session an empty
    // answer while its own run waits further on. So it reads on until a page has one. If pages 1
    // and 2 have none and page 3 has one, the answer is page 3's rows and cursor. Overwriting page
    // loses nothing, since the pages passed over held no run of this Subject.
    for (int read = 1;; ++read) {
      page = c.Client->ListFlowRuns(ctx, req);
      // Outside a session the first page is the answer. In a session the count starts at 1 and is
      // tested after the read, so there are at most ten calls: up to 200 runs at the default limit
      // of 20, or 1000 at 100. After the tenth the rows may be empty, and next_cursor lets the
      // caller go on from there.
      if (!place || read == kRunPages) break;
      bool found = false;
      for (const auto& r : page.GetItems()) found = found || (r && r->Subject == place->subject);
      const std::string next = page.Page ? page.Page->GetNextCursor() : std::string();
      // An empty cursor marks the last page; asking again with it would not lead any further.
      if (found || next.empty()) break;
      req.Cursor = next;
    }
  } else {
    api::ListSubjectFlowRunsRequest req;
    if (place) {
      req.Subject = place->subject;
    } else {
      // There is no wider listing to fall back on, so a call that names neither is refused.
      if (subject.empty()) throw base::Error("give flow or subject");
      req.Subject = subject;
    }
    req.Limit = limit;
    if (!cursor.empty()) req.Cursor = cursor;
    page = c.Client->ListSubjectFlowRuns(ctx, req);
  }
  Json rows = Json::array();
  for (const auto& r : page.GetItems()) {
    // Drops the other Subjects' runs that came with a flow's page. This has to happen before the
    // rows are built, as it is all that keeps them from a session's agent.
    if (!r || (place && r->Subject != place->subject)) continue;
    rows.push_back(runRow(*r));
  }
  // One verdict serves the whole list, because the rows share the one flow or Subject that was
  // asked for. It is not looked up when there are no rows to change. Kept-out rows stay in the
  // list with their ids and states, but lose the title and carry the verdict's note.
  if (c.secretary && !rows.empty()) {
    const keptVerdict v = runsKept(ctx, c, flow, subject);
    if (v.kept) {
      for (Json& row : rows) {
        row.erase("title");
        row["kept_out_of_memory"] = v.note();
      }
    }
  }
  Json out = {{"runs", std::move(rows)}};
  // Present only when there is more to read, so a caller can page until the key is missing.
  if (page.Page && !page.Page->GetNextCursor().empty()) {
    out["next_cursor"] = page.Page->GetNextCursor();
  }
  return out;
}

// The Subject check sits in runIn, so a session's agent gets the same error for a foreign run as
// for a missing one. The full answer then passes through keptRun like those of the steering tools.
Json flowRun(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = args.need("run");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  const api::FlowRun r = runIn(ctx, c, Ptr(place), id);
  return keptRun(ctx, c, r, runFull(r));
}

// Chosen when the tool is made, never by an argument, so each steering tool can do only its own
// action.
enum class steer { pause, retry, cancel };

// The shared body of the pause, retry and cancel tools, whose requests differ in type but are
// filled alike. It reads the arguments, checks the run, sends one request and answers in the short
// form.
Json steerRun(const base::Context& ctx, const conn& c, const Args& args, bool session, steer how) {
  const std::string id = args.need("run");
  const std::optional<flowScope> place = placeFor(ctx, c, session);
  // Moved into a request below. Only one case runs per call, so it is moved once and must not be
  // used after the switch.
  std::shared_ptr<api::WriteMeta> meta = writeCommand(args);
  // Must come before the switch: the requests name the run by id alone, so this is where a session
  // is held to its own Subject.
  if (place) runIn(ctx, c, Ptr(place), id);
  std::shared_ptr<api::FlowRun> run;
  switch (how) {
    case steer::pause: {
      api::PauseFlowRunRequest req;
      req.WriteMeta = std::move(meta);
      req.ID = id;
      // Only the boolean true turns the pause into a resume; false or anything else leaves the
      // field unset, and the run is paused.
      if (const Json* r = args.get("resume"); r != nullptr && r->is_boolean() && r->get<bool>()) {
        req.Resume = true;
      }
      run = c.Client->PauseFlowRun(ctx, req).Run;
      break;
    }
    case steer::retry: {
      api::RetryFlowRunRequest req;
      req.WriteMeta = std::move(meta);
      req.ID = id;
      run = c.Client->RetryFlowRun(ctx, req).Run;
      break;
    }
    case steer::cancel: {
      api::CancelFlowRunRequest req;
      req.WriteMeta = std::move(meta);
      req.ID = id;
      run = c.Client->CancelFlowRun(ctx, req).Run;
      break;
    }
  }
  // Reached after the request was sent, so the action may have taken effect even though no run
  // came back.
  if (!run) throw base::Error("the flow service answered no run");
  return keptRun(ctx, c, *run, runBrief(*run));
}

using Worker = Json (*)(const base::Context&, const conn&, const Args&, bool);

// Turns a worker that needs the session flag into a plain tool function. The flag is fixed when
// the tools are listed, so no argument of a call can lift a session's limits. Both values are
// captured by copy because the function outlives flowTools.
ToolFn Bind(Worker w, bool session) {
  return [w, session](const base::Context& ctx, const conn& c, const Args& a) {
    return w(ctx, c, a, session);
  };
}

Json Str(std::string_view d) { return Prop("string", d); }

// Text for the model that writes the file; nothing here parses by it. The flow service decides
// what is valid, so a change to the format there has to be carried over by hand. draft_flow and
// flowFileProp share it, which keeps the two descriptions the same.
constexpr std::string_view kFlowFile =
    "The flow file, YAML: flow (its name), title, inputs (name: type), nodes. Each node has an id "
    "([a-z][a-z0-9_]*), a kind and after (the ids it waits for; node.port after an if's true or "
    "false, a human's approved, rejected or timeout). Kinds: start (one; its inputs are the "
    "run's), agent (agent: an Agent's name, or owner:name for another's; prompt, a template; "
    "output: name: type, what it hands back; wait: how long a try may work, a duration from 1m "
    "to 168h such as 30m or 4h, default the server's), human (ask; assignee, a participant, "
    "default the starter; fields: name: type; wait: how long the assignee has to decide, a "
    "duration from 1m to 168h, default the server's; past it the run goes on by timeout when a "
    "node is after it, else fails; timeout hands back no fields), if (when: a comparison such as "
    "review.ok == true), template (outputs: name: template), model (prompt, a template; output: "
    "name: type; the server's model answers it, no Agent), flow (flow: another flow's name in "
    "the Project; inputs: each of its inputs: template; output: name: type, what it reads of its "
    "outputs), loop (over: one string[] value such as {{plan.items}}; flow and inputs as a flow "
    "node's, which may read {{each.item}} and {{each.index}}; output: name: string, each a "
    "string[] of the items'), end (result done or failed; outputs: name: template). Types: "
    "string, number, boolean, string[], object. Templates name {{inputs.X}} or {{node.output}} "
    "of a node before it.";

}  // namespace

// Finds the Subject and Project that limit a session's agent. Without a Subject it throws. A
// Project that the session's place does not name is looked up through the Subject, at the cost of
// one more call. If that finds no Subject, the Project stays empty, and draftFlow then refuses
// with its own error.
flowScope flowPlace(const base::Context& ctx, const conn& c) {
  const memPlace at = sessionPlaceOf(ctx, c);
  flowScope p{.project = at.project, .subject = at.subject};
  if (p.subject.empty()) throw base::Error(std::string(kNewChat));
  if (p.project.empty()) {
    const api::GetSubjectResult s = c.Client->GetSubject(ctx, p.subject);
    if (s.Subject) p.project = s.Subject->Project;
  }
  return p;
}

// Has three outcomes: "" when inputs is missing, JSON text when it is an object or the text of
// one, and an error for the rest. An empty object gives {} and so counts as given.
std::string flowInputs(const Args& args) {
  const Json* v = args.get("inputs");
  if (v == nullptr) return "";
  if (v->is_object()) return ToJSON(*v, false);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // Accepts an object sent as a string, going only by its first character after white space; the
    // text is returned untouched and parsed elsewhere. So a string with two spaces and then
    // {"a":1} passes, while [1] and an empty string are refused.
    const size_t at = s.find_first_not_of(" \t\r\n");
    if (at != std::string::npos && s[at] == '{') return s;
  }
  throw base::Error("inputs is one object of the flow's start inputs");
}

// Text that is not JSON goes out as a plain string, so one odd output or input does not make the
// whole answer fail.
Json flowJSON(const std::string& text) {
  try {
    return ReadTree(text, false);
  } catch (const std::exception&) {
    return text;
  }
}

// A null place means the caller is not held to a session, and project and subject come from the
// arguments. With a place both come from it, and arguments of those names are ignored. Every check
// is made before the one call that writes.
Json draftFlow(const base::Context& ctx, const conn& c, const Args& args, const flowScope* place) {
  api::CreateFlowRequest req;
  req.Project = place != nullptr ? place->project : args.str("project");
  if (req.Project.empty()) throw base::Error("project is required");
  req.Name = args.need("name");
  req.Text = args.need("text");
  req.WriteMeta = writeCommand(args);
  const std::string subject = place != nullptr ? place->subject : args.str("subject");
  // Without a session the default Subject is optional: the flow is made without one, and runFlow
  // then needs a subject named.
  if (!subject.empty()) req.DefaultSubject = subject;
  const api::CreateFlowResult r = c.Client->CreateFlow(ctx, req);
  if (!r.Flow) throw base::Error("the flow service answered no flow");
  // A new flow is only a draft, so published is always false here. Findings do not stop the draft
  // from being made; they are returned for the caller to mend before publishing.
  return {{"flow", r.Flow->ID},
          {"name", r.Flow->Name},
          {"title", r.Flow->Title},
          {"nodes", nodeCount(*r.Flow)},
          {"findings", findingsOf(r.Flow->GetFindings())},
          {"published", false}};
}

// In a session the run starts in the session's Subject, whatever the flow's default is. Elsewhere
// the order is the subject given, then the flow's default, then an error.
Json runFlow(const base::Context& ctx, const conn& c, const Args& args, const flowScope* place) {
  const std::string id = args.need("flow");
  const std::string inputs = flowInputs(args);
  api::StartFlowRunRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  if (place != nullptr) {
    // Called for its throw only: it keeps the agent from starting a flow of another Project.
    flowIn(ctx, c, place, id);
    req.Subject = place->subject;
  } else {
    req.Subject = args.str("subject");
    if (req.Subject.empty()) {
      // The extra read is made only when no subject was given. With subject sj_a the run is
      // started in a single call; without it the flow is read first and its default Subject used.
      const api::GetFlowResult f = c.Client->GetFlow(ctx, id);
      req.Subject = f.Flow ? fieldText(f.Flow->DefaultSubject) : std::string();
      if (req.Subject.empty()) {
        throw base::Error("the flow has no default Subject: name one (subject, from subjects)");
      }
    }
  }
  if (!inputs.empty()) req.InputsJSON = inputs;
  const api::StartFlowRunResult r = c.Client->StartFlowRun(ctx, req);
  if (!r.Run) throw base::Error("the flow service answered no run");
  return {{"run", r.Run->ID},
          {"title", r.Run->Title},
          {"subject", r.Run->Subject},
          {"state", lower(r.Run->State)}};
}

// The session profile gets 14 tools and every other profile 11: flows, draft_flow and run_flow
// exist only in a session. Unasked is true on the tools that only read and false on all that
// write, and a new tool here has to keep to that.
std::vector<Tool> flowTools(std::string_view profile) {
  const bool s = profile == "session";
  const auto pick = [s](std::string_view session_text, std::string_view other) {
    return std::string(s ? session_text : other);
  };
  // Adds the reminder outside a session only; a session's text stays as given.
  const auto asked = [s](std::string_view text) {
    return s ? std::string(text) : std::string(text) + std::string(kAsked);
  };
  const Json flow = Str("fl_…, from flows.");
  const Json run = Str("fr_…, from flow_runs or run_flow.");
  Json edit = {{"flow", flow},
               {"text", Str("The whole draft as a flow file (read_flow's text, changed; the "
                            "format is draft_flow's); flow: stays its name.")},
               {"title", Str("1 to 200 characters.")},
               {"subject", Str(pick("This session's Subject's id, to make it the default.",
                                    "Its default Subject (sj_…), where it runs and its schedule "
                                    "starts runs."))},
               {"expected_version", versionProp()},
               {"command_id", commandProp()}};
  // Added outside a session only, in step with editFlow, which does not read it in one.
  if (!s) edit["clear_subject"] = Prop("boolean", "Take its default Subject away.");
  Json runs = {{"flow", Str(pick("Only this flow's runs (fl_…).",
                                 "One flow's runs (fl_…); not with subject."))},
               {"limit", Prop("integer", "1 to 100; default 20.")},
               {"cursor", Str("next_cursor of the last page.")}};
  // Offered outside a session only, since flowRuns ignores a subject in one.
  if (!s) runs["subject"] = Str("The runs in a Subject (sj_…); not with flow.");
  Json inputs = Prop("object", "The runs' inputs, by name.");
  // Builds one steering tool, with the words about the Subject put between first and last. In a
  // session the pause reads "Pauses a running flow run in this session's Subject (no new step
  // starts)"; elsewhere those words fall away and kAsked follows at the end.
  const auto steerTool = [&](const char* name, std::string_view first, std::string_view last,
                             steer how) {
    Json props = {{"run", run}, {"command_id", commandProp()}};
    if (how == steer::pause) props["resume"] = Prop("boolean", "Run a paused run on instead.");
    return Tool{.Name = name,
                .Group = "flow",
                .Description = asked(std::string(first) + (s ? " in this session's Subject" : "") +
                                     std::string(last)),
                .Schema = Schema(std::move(props), {"run"}),
                .Unasked = false,
                .call = [s, how](const base::Context& ctx, const conn& c, const Args& a) {
                  return steerRun(ctx, c, a, s, how);
                }};
  };
  std::vector<Tool> out;
  if (s) {
    out.push_back(Tool{.Name = "flows",
                       .Group = "flow",
                       .Description = "Lists this session's Project's active flows; latest is the "
                                      "newest published version (none: never published, it "
                                      "cannot run).",
                       .Schema = Schema(Json::object()),
                       .Unasked = true,
                       .call = listFlows});
  }
  out.push_back(Tool{.Name = "read_flow",
                     .Group = "flow",
                     .Description = pick("Reads one flow of this session's Project, its draft as a "
                                         "flow file (text, which edit_flow takes back) and what "
                                         "the check finds in it.",
                                         "Reads one flow of the person's, its draft as a flow "
                                         "file (text, which edit_flow takes back) and what the "
                                         "check finds in it."),
                     .Schema = Schema({{"flow", flow}}, {"flow"}),
                     .Unasked = true,
                     .call = Bind(readFlow, s)});
  if (s) {
    out.push_back(Tool{
        .Name = "draft_flow",
        .Group = "flow",
        .Description = "Makes a new flow in this session's Project from a flow file, as a draft "
                       "that runs once published (publish_flow); its default Subject is this "
                       "one. Answers what the check finds.",
        .Schema = Schema({{"name", Str("As the file's flow: 1 to 60 of a-z, 0-9, - and _, from a "
                                       "letter; unique in the Project.")},
                          {"text", Str(kFlowFile)},
                          {"command_id", commandProp()}},
                         {"name", "text"}),
        .Unasked = false,
        .call = [](const base::Context& ctx, const conn& c, const Args& a) {
          // The place is worked out on each call, not when the tools are listed, as there is no
          // connection to ask until then. It is a local, so the pointer given to draftFlow holds
          // for the whole call.
          const flowScope place = flowPlace(ctx, c);
          return draftFlow(ctx, c, a, &place);
        }});
  }
  out.push_back(Tool{.Name = "edit_flow",
                     .Group = "flow",
                     .Description = pick("Changes a flow's draft (text), title, or makes this "
                                         "Subject its default; runs keep their version until "
                                         "publish_flow. Answers what the check finds.",
                                         "Changes a flow's draft (text), title or default "
                                         "Subject; runs keep their version until publish_flow. "
                                         "Answers what the check finds. Only when the person "
                                         "asks you to."),
                     .Schema = Schema(std::move(edit), {"flow"}),
                     .Unasked = false,
                     .call = Bind(editFlow, s)});
  out.push_back(
      Tool{.Name = "check_flow",
           .Group = "flow",
           .Description = "Checks a flow file, or a flow's saved draft, as publish_flow "
                          "would, writing nothing; no findings means it may be "
                          "published.",
           .Schema = Schema(
               {{"flow", flow}, {"text", Str("A flow file; default the saved draft.")}}, {"flow"}),
           .Unasked = true,
           .call = Bind(checkFlow, s)});
  out.push_back(
      Tool{.Name = "publish_flow",
           .Group = "flow",
           .Description = asked("Publishes a flow's saved draft as its next version, "
                                "which runs and its schedule start from then on; "
                                "refused while the check finds something."),
           .Schema = Schema(
               {{"flow", flow}, {"expected_version", versionProp()}, {"command_id", commandProp()}},
               {"flow"}),
           .Unasked = false,
           .call = Bind(publishFlow, s)});
  out.push_back(
      Tool{.Name = "archive_flow",
           .Group = "flow",
           .Description = asked("Archives a flow (nothing runs it, nor its schedule), or "
                                "with archived false makes it active again."),
           .Schema = Schema({{"flow", flow},
                             {"archived", Prop("boolean", "false makes it active again.")},
                             {"command_id", commandProp()}},
                            {"flow"}),
           .Unasked = false,
           .call = Bind(archiveFlow, s)});
  out.push_back(Tool{
      .Name = "schedule_flow",
      .Group = "flow",
      .Description = pick("Sets the cron schedule on which a flow runs by itself, its newest "
                          "version in this Subject, for its creator; off takes it away. Only a "
                          "flow whose default Subject is this one (edit_flow subject).",
                          "Sets the cron schedule on which a flow runs by itself, its newest "
                          "version in its default Subject, for its creator; off takes it away. "
                          "Only when the person asks you to."),
      .Schema = Schema({{"flow", flow},
                        {"cron", Str("Five cron fields, such as 0 9 * * 1-5.")},
                        {"zone", Str("IANA time zone, such as Asia/Shanghai; default UTC.")},
                        {"inputs", inputs},
                        {"off", Prop("boolean", "Take the schedule away.")},
                        {"expected_version", versionProp()},
                        {"command_id", commandProp()}},
                       {"flow"}),
      .Unasked = false,
      .call = Bind(scheduleFlow, s)});
  // Starting a run is offered only where a Subject is at hand to start it in.
  if (s) {
    out.push_back(Tool{
        .Name = "run_flow",
        .Group = "flow",
        .Description = "Starts a published flow of this Project in this Subject for its owner: "
                       "each step gives an Agent a new Session here. Refused, saying which step, "
                       "when one of its Agents cannot take one.",
        .Schema = Schema({{"flow", flow},
                          {"inputs", Prop("object", "Its inputs, by name.")},
                          {"command_id", commandProp()}},
                         {"flow"}),
        .Unasked = false,
        .call = [](const base::Context& ctx, const conn& c, const Args& a) {
          const flowScope place = flowPlace(ctx, c);
          return runFlow(ctx, c, a, &place);
        }});
  }
  out.push_back(Tool{.Name = "flow_runs",
                     .Group = "flow",
                     .Description = pick("Lists the flow runs in this Subject, newest first, or "
                                         "one flow's; asks_you marks one whose human step waits "
                                         "for this session's owner.",
                                         "Lists flow runs, newest first: a flow's, or those in a "
                                         "Subject the person takes part in; asks_you marks one "
                                         "whose human step waits for them."),
                     .Schema = Schema(std::move(runs)),
                     .Unasked = true,
                     .call = Bind(flowRuns, s)});
  out.push_back(Tool{.Name = "flow_run",
                     .Group = "flow",
                     .Description = "Reads one flow run: its state, inputs and outputs, and each "
                                    "step's tries, each with its Session, output and why it "
                                    "failed.",
                     .Schema = Schema({{"run", run}}, {"run"}),
                     .Unasked = true,
                     .call = Bind(flowRun, s)});
  out.push_back(steerTool("pause_flow_run", "Pauses a running flow run",
                          " (no new step starts), or with resume runs it on; its starter and the "
                          "flow's editors may.",
                          steer::pause));
  out.push_back(steerTool("retry_flow_run", "Runs a failed flow run",
                          " again from its failed steps; its starter and the flow's editors may.",
                          steer::retry));
  out.push_back(steerTool("cancel_flow_run", "Cancels a running flow run",
                          ", its working steps stopped; its starter and the flow's editors may.",
                          steer::cancel));
  return out;
}

// Hands the description of draft_flow's text to code outside this file, which cannot reach
// kFlowFile itself.
Json flowFileProp() { return Prop("string", kFlowFile); }

}  // namespace quav::mcp
