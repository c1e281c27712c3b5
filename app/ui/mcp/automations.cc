// The automation group: work the account server does on a cron schedule, an Agent started on a
// prompt or a flow run. In a session the tools reach only the automations of its Subject, any
// other answered as missing, and make them only there.
#include "app/ui/mcp/automations.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/flows.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/automation.h"
#include "server/api/model/flow.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::mcp {
namespace {

// A listing reads pages of this many; a session looks at no more than kSessionCap summaries (each
// read again for its Subject), the secretary lists no more than kSecretaryCap.
constexpr int32_t kListPage = 100;
constexpr size_t kSessionCap = 100;
// Both caps count summaries over all the states listed, not per state or page.
constexpr size_t kSecretaryCap = 200;
// The flow check reads at most this many pages of a Project's flows.
constexpr int kFlowPages = 5;

// Where a session works. The subject is never empty once automationPlace has returned it; the
// project can be, and then automationFlowOf finds no flow.
struct autoPlace {
  std::string project;
  std::string subject;
};

autoPlace automationPlace(const base::Context& ctx, const conn& c) {
  const memPlace at = sessionPlaceOf(ctx, c);
  autoPlace p{.project = at.project, .subject = at.subject};
  // A session without a Subject stops here, before any request about automations goes out. Later
  // comparisons rely on this: an empty Subject would match automations that have no target.
  if (p.subject.empty()) throw base::Error(std::string(kNewChat));
  return p;
}

void SetIf(Json& out, const char* key, const std::optional<std::string>& v) {
  // A missing and an empty value both leave the key out, so a reader of the JSON need only test
  // whether the key is there.
  if (v && !v->empty()) out[key] = *v;
}

// The Subject an automation works in; empty for one with no target.
std::string subjectOf(const api::Automation& a) {
  if (a.Prompt) return a.Prompt->Subject;
  if (a.Flow) return a.Flow->Subject;
  // In a session this empty answer never equals the place's Subject, so an automation without a
  // target is treated as missing there.
  return "";
}

// The full view, given by read_automation and, through viewOf, by each write. The target's keys
// depend on the kind: agent, subject, prompt and worktree for a prompt, flow, subject and perhaps
// inputs for a flow. With neither there is no target key at all.
Json automationOut(const api::Automation& a) {
  Json v = {{"id", a.ID},
            {"title", a.Title},
            {"kind", lower(a.Kind)},
            {"state", lower(a.State)},
            {"version", a.Version},
            {"created_at", a.CreatedAt},
            {"updated_at", a.UpdatedAt}};
  SetIf(v, "description", a.Description);
  SetIf(v, "archived_at", a.ArchivedAt);
  if (a.Prompt) {
    // An unset worktree is shown as true, the default the tool's schema names, so the reader sees
    // the setting that applies.
    v["target"] = {{"agent", a.Prompt->Agent},
                   {"subject", a.Prompt->Subject},
                   {"prompt", a.Prompt->Prompt},
                   {"worktree", a.Prompt->Worktree.value_or(true)}};
  } else if (a.Flow) {
    Json t = {{"flow", a.Flow->Flow}, {"subject", a.Flow->Subject}};
    if (a.Flow->InputsJSON) t["inputs"] = flowJSON(*a.Flow->InputsJSON);
    v["target"] = std::move(t);
  }
  if (const api::AutomationSchedule* s = a.Schedule.get()) {
    // The zone is always shown: unset or empty reads "UTC", so the cron fields are never left
    // without the zone they count in.
    Json sched = {{"cron", s->Cron}, {"zone", s->Zone && !s->Zone->empty() ? *s->Zone : "UTC"}};
    SetIf(sched, "next_at", s->NextAt);
    SetIf(sched, "last_at", s->LastAt);
    SetIf(sched, "last_reason", s->LastReason);
    v["schedule"] = std::move(sched);
  }
  return v;
}

Json viewOf(const std::shared_ptr<api::Automation>& a) {
  // The writes hand over the record from the service's answer unchecked; this test turns a null
  // one into an error before it is dereferenced.
  if (!a) throw base::Error("the automation service answered no automation");
  return automationOut(*a);
}

client::Error noAutomation(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "id", "no automation " + id);
}

// The automation the id names, in the session variant only one of its Subject. The secretary's
// writes read nothing first (read false).
std::optional<api::Automation> automationInPlace(const base::Context& ctx, const conn& c,
                                                 const std::string& id, bool secretary, bool read) {
  // Nothing is requested and nothing returned here, so a caller may use the result only when it
  // passed read as true. The writes and automation_runs ignore it and call for the exception
  // alone.
  if (secretary && !read) return std::nullopt;
  std::optional<autoPlace> place;
  // The place is settled before the read, so a session without a Subject fails without asking for
  // the automation.
  if (!secretary) place = automationPlace(ctx, c);
  const api::GetAutomationResult got = c.Client->GetAutomation(ctx, id);
  if (!got.Automation) throw noAutomation(id);
  // An automation of another Subject gets the same error as an answer without a record; the
  // session is not told that it exists elsewhere.
  if (place && subjectOf(*got.Automation) != place->subject) throw noAutomation(id);
  return *got.Automation;
}

// Whether the flow is one of the Project's, among its first 500.
void automationFlowOf(const base::Context& ctx, const conn& c, const autoPlace& place,
                      const std::string& flow) {
  // A plain return means the flow was found. The error is built once because two ways lead to it:
  // a place without a Project, and a search that ends without the id.
  const client::Error missing =
      hostError(api::Code::NOT_FOUND, "flow", "no flow " + flow + " in this session's Project");
  if (place.project.empty()) throw missing;
  api::ListFlowsRequest req;
  req.Project = place.project;
  req.Limit = kListPage;
  // Five pages of 100 bound the work of one check. An empty cursor ends it sooner; a flow past the
  // last page read counts as missing.
  for (int page = 0; page < kFlowPages; ++page) {
    const api::ListFlowsResult r = c.Client->ListFlows(ctx, req);
    for (const auto& f : r.GetItems()) {
      if (f && f->ID == flow) return;
    }
    const std::string next = r.Page ? r.Page->GetNextCursor() : std::string();
    if (next.empty()) break;
    req.Cursor = next;
  }
  throw missing;
}

// The target check of a session's writes: its own Subject, and a flow of its Project.
std::string automationTarget(const base::Context& ctx, const conn& c, const Args& args) {
  const autoPlace place = automationPlace(ctx, c);
  // Naming the session's own Subject is allowed and changes nothing; any other is refused before
  // the flow is looked up.
  if (const std::string subject = args.str("subject");
      !subject.empty() && subject != place.subject) {
    throw base::Error(fmt::format(
        "a session's agent makes automations only in its own Subject, {}: name it or none",
        place.subject));
  }
  // The flow is checked whenever it is named, also when the automation is of the prompt kind.
  if (const std::string flow = args.str("flow"); !flow.empty()) {
    automationFlowOf(ctx, c, place, flow);
  }
  // The session's Subject comes back even when the arguments named none. createAutomation relies
  // on this to fill it in.
  return place.subject;
}

std::optional<bool> Flag(const Args& args, std::string_view name) {
  const Json* v = args.get(name);
  // A value of another type, such as the text "true", counts as not given. The three outcomes let
  // an edit tell false from absent: worktree false is sent as a change, a missing one is not.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> NonEmpty(std::string s) {
  // An empty argument is treated as one not given, so its field stays unset in the request. Thus
  // no empty title or cron is ever sent, and editAutomation needs its own path for emptying the
  // description.
  if (s.empty()) return std::nullopt;
  return s;
}

// Works in two passes: first it collects summaries up to the cap, then it makes the rows. In a
// session the second pass reads each automation in full and keeps those of its Subject, so the cap
// limits what is looked at, not what is listed: of 100 summaries perhaps three rows remain.
Json listAutomations(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  const std::string state = args.str("state");
  std::vector<api::AutomationState> states;
  // Archived automations are listed only when asked for by name. An unknown state is refused
  // before any request.
  if (state.empty()) {
    states = {api::AutomationState::ACTIVE, api::AutomationState::PAUSED};
  } else if (state == "active") {
    states = {api::AutomationState::ACTIVE};
  } else if (state == "paused") {
    states = {api::AutomationState::PAUSED};
  } else if (state == "archived") {
    states = {api::AutomationState::ARCHIVED};
  } else {
    throw base::Error("state must be active, paused or archived");
  }
  std::optional<autoPlace> place;
  if (!secretary) place = automationPlace(ctx, c);
  const size_t cap = secretary ? kSecretaryCap : kSessionCap;
  std::vector<std::shared_ptr<api::AutomationSummary>> collected;
  bool more = false;
  // A request carries one state, so each gets its own run of pages. The request is made anew
  // inside the loop, which keeps one state's cursor from reaching the next.
  for (api::AutomationState s : states) {
    api::ListAutomationsRequest req;
    req.State = s;
    req.Limit = kListPage;
    for (;;) {
      const api::ListAutomationsResult page = c.Client->ListAutomations(ctx, req);
      for (const auto& item : page.GetItems()) {
        if (!item) continue;
        // The cap is tested before adding, so more is set only when a further item exists: exactly
        // 100 items in a session give no "more", the 101st sets it.
        if (collected.size() == cap) {
          more = true;
          break;
        }
        collected.push_back(item);
      }
      const std::string next = page.Page ? page.Page->GetNextCursor() : std::string();
      // The break above leaves only the loop over the items; more carries the stop through the
      // page loop here and then through the loop over states.
      if (more || next.empty()) break;
      req.Cursor = next;
    }
    if (more) break;
  }
  Json rows = Json::array();
  for (const auto& sum : collected) {
    Json row = {{"id", sum->ID},
                {"title", sum->Title},
                {"kind", lower(sum->Kind)},
                {"state", lower(sum->State)},
                {"updated_at", sum->UpdatedAt}};
    SetIf(row, "next_at", sum->NextAt);
    SetIf(row, "last_at", sum->LastAt);
    // place is set only in a session. The secretary's rows are made from the summaries alone,
    // without a request for each, and so have no agent or flow key.
    if (place) {
      api::GetAutomationResult got;
      try {
        got = c.Client->GetAutomation(ctx, sum->ID);
      } catch (const std::exception& e) {
        // An automation can go away between the listing and this read; that one is skipped. Any
        // other failure ends the whole listing, since leaving the row out would make the list look
        // complete.
        if (isCode(e, api::Code::NOT_FOUND)) continue;
        throw;
      }
      if (!got.Automation || subjectOf(*got.Automation) != place->subject) continue;
      if (got.Automation->Prompt) {
        row["agent"] = got.Automation->Prompt->Agent;
      } else if (got.Automation->Flow) {
        row["flow"] = got.Automation->Flow->Flow;
      }
    }
    rows.push_back(std::move(row));
  }
  Json out = {{"automations", std::move(rows)}};
  if (place) out["subject"] = place->subject;
  if (more) {
    // Tells the reader that the list was cut. The session's wording differs because its cap
    // applied to the owner's automations before they were sorted by Subject.
    out["more"] =
        secretary ? fmt::format("only the {} last changed are listed", cap)
                  : fmt::format(
                        "only the {} last changed of the owner's automations were looked at", cap);
  }
  return out;
}

Json readAutomation(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  // The dereference holds because read is true: automationInPlace then either returns an
  // automation or throws, for the secretary too.
  return automationOut(*automationInPlace(ctx, c, args.need("id"), secretary, true));
}

Json createAutomation(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  api::CreateAutomationRequest req;
  // The required arguments and the kind are checked first, so a malformed call fails before the
  // target check sends a request.
  req.Title = args.need("title");
  req.Cron = args.need("cron");
  const std::string kind = args.str("kind");
  if (kind == "prompt") {
    req.Kind = api::AutomationKind::PROMPT;
  } else if (kind == "flow") {
    req.Kind = api::AutomationKind::FLOW;
  } else {
    throw base::Error("kind must be prompt or flow");
  }
  // The secretary's Subject goes to the service as given. A session's is always its own, filled in
  // when not named.
  const std::string subject = secretary ? args.str("subject") : automationTarget(ctx, c, args);
  req.WriteMeta = writeCommand(args);
  req.Description = NonEmpty(args.str("description"));
  req.Zone = NonEmpty(args.str("zone"));
  req.Subject = NonEmpty(subject);
  // Only the fields of the chosen kind are sent: a prompt given along with kind "flow" is left out
  // without an error.
  if (req.Kind == api::AutomationKind::PROMPT) {
    req.Agent = NonEmpty(args.str("agent"));
    req.Prompt = NonEmpty(args.str("prompt"));
    req.Worktree = Flag(args, "worktree");
  } else {
    req.Flow = NonEmpty(args.str("flow"));
    req.InputsJSON = NonEmpty(flowInputs(args));
  }
  return viewOf(c.Client->CreateAutomation(ctx, req).Automation);
}

Json editAutomation(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  const std::string id = args.need("id");
  // Called for its exception: a session stops here when the automation is not of its Subject. For
  // the secretary it does nothing and the service decides about the id.
  automationInPlace(ctx, c, id, secretary, false);
  api::UpdateAutomationRequest req;
  req.ID = id;
  if (secretary) {
    req.Subject = NonEmpty(args.str("subject"));
  } else if (!args.str("subject").empty() || !args.str("flow").empty()) {
    // The check runs when either field is named, but the Subject is sent only if it was named
    // itself. Otherwise naming just a flow would also send a Subject nobody asked to change.
    const std::string subject = automationTarget(ctx, c, args);
    if (!args.str("subject").empty()) req.Subject = subject;
  }
  req.Title = NonEmpty(args.str("title"));
  req.Cron = NonEmpty(args.str("cron"));
  req.Zone = NonEmpty(args.str("zone"));
  req.Agent = NonEmpty(args.str("agent"));
  req.Prompt = NonEmpty(args.str("prompt"));
  req.Flow = NonEmpty(args.str("flow"));
  req.ExpectedVersion = NonEmpty(args.str("expected_version"));
  // The one field an edit can empty. Absent, or not a string, leaves it as it is; a text replaces
  // it; "" goes out as a Clear of "description", because an unset field in the request would mean
  // no change.
  if (const Json* d = args.get("description"); d != nullptr && d->is_string()) {
    if (std::string text = args.str("description"); !text.empty()) {
      req.Description = text;
    } else {
      req.Clear = std::vector<std::string>{"description"};
    }
  }
  req.Worktree = Flag(args, "worktree");
  req.InputsJSON = NonEmpty(flowInputs(args));
  // An edit needs at least one change. Clear counts as one, so emptying the description alone is
  // accepted; expected_version and command_id do not, as they change nothing themselves.
  if (!req.Title && !req.Description && !req.Clear && !req.Cron && !req.Zone && !req.Agent &&
      !req.Subject && !req.Prompt && !req.Worktree && !req.Flow && !req.InputsJSON) {
    throw base::Error("say what to change: title, description, cron, zone, or its target's fields");
  }
  req.WriteMeta = writeCommand(args);
  return viewOf(c.Client->UpdateAutomation(ctx, req).Automation);
}

Json pauseAutomation(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  const std::string id = args.need("id");
  // For a session this read must come before the request below, which carries only the id and no
  // Subject.
  automationInPlace(ctx, c, id, secretary, false);
  api::PauseAutomationRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  // Resume is set only for a true argument. An absent or false one leaves it unset and the call
  // pauses.
  if (Flag(args, "resume").value_or(false)) req.Resume = true;
  return viewOf(c.Client->PauseAutomation(ctx, req).Automation);
}

Json archiveAutomation(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  const std::string id = args.need("id");
  automationInPlace(ctx, c, id, secretary, false);
  api::ArchiveAutomationRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = id;
  // The flag is always sent. Without the argument the call archives; only an explicit false brings
  // the automation back.
  req.Archived = Flag(args, "archived").value_or(true);
  return viewOf(c.Client->ArchiveAutomation(ctx, req).Automation);
}

Json automationRuns(const base::Context& ctx, const conn& c, const Args& args, bool secretary) {
  const int32_t limit = static_cast<int32_t>(bounded(args, "limit", 20, 50));
  const std::string id = args.need("id");
  // Firings are read by id alone, so a session's right to them is checked on the automation first.
  // An id of another Subject throws before any firing is read.
  automationInPlace(ctx, c, id, secretary, false);
  api::ListAutomationRunsRequest req;
  req.ID = id;
  req.Limit = limit;
  req.Cursor = NonEmpty(args.str("cursor"));
  const api::ListAutomationRunsResult r = c.Client->ListAutomationRuns(ctx, req);
  Json runs = Json::array();
  for (const auto& run : r.GetItems()) {
    if (!run) continue;
    Json row = {{"id", run->ID},
                {"state", lower(run->State)},
                {"due_at", run->DueAt},
                {"fired_at", run->FiredAt}};
    // These keys appear only when they have a value: a firing that made a Session has "session",
    // one that made a flow run has "run", and "reason" is there when the service gave one.
    SetIf(row, "session", run->SessionID);
    SetIf(row, "run", run->Run);
    SetIf(row, "reason", run->Reason);
    runs.push_back(std::move(row));
  }
  Json out = {{"automation", id}, {"runs", std::move(runs)}};
  // The key is there only while pages remain. The caller passes its value back as cursor; when it
  // is missing the listing is complete.
  if (r.Page && !r.Page->GetNextCursor().empty()) out["next_cursor"] = r.Page->GetNextCursor();
  return out;
}

using Worker = Json (*)(const base::Context&, const conn&, const Args&, bool);

ToolFn Bind(Worker w, bool secretary) {
  // Both captures are copies, a function pointer and a bool, so the tool can outlive the call that
  // made it. The variant is thereby fixed when the tool is made; no argument of a later call can
  // change it.
  return [w, secretary](const base::Context& ctx, const conn& c, const Args& a) {
    return w(ctx, c, a, secretary);
  };
}

Json Str(std::string_view d) { return Prop("string", d); }

}  // namespace

std::vector<Tool> automationTools(std::string_view profile) {
  // Any profile but "secretary", an unknown one included, gets the session variant, which is held
  // to one Subject.
  const bool sec = profile == "secretary";
  const auto pick = [sec](std::string_view session_text, std::string_view secretary_text) {
    return std::string(sec ? secretary_text : session_text);
  };
  const Json id = Str("au_…, from automations.");
  // The target's fields, the same in create and edit.
  const auto target = [&](Json props) {
    props["subject"] = Str(pick("This session's Subject, the only one it may name (default).",
                                "The Subject (sj_…) its Sessions or runs are made in."));
    props["agent"] = Str(pick("prompt: the Agent, by name or owner:name.",
                              "prompt: the Agent, by name (from agents) or owner:name."));
    props["flow"] = Str(pick("flow: fl_… of this Project; its newest published version runs.",
                             "flow: fl_…, from flows; its newest published version runs."));
    props["inputs"] = Prop("object", "flow: its inputs, by name.");
    props["prompt"] = Str("prompt: the Session's first message, at most 20000 characters.");
    props["worktree"] =
        Prop("boolean", "prompt: in a new worktree of the Agent's folder; default true.");
    props["cron"] =
        Str("Five cron fields, such as 0 9 * * 1-5; due times at least 5 minutes apart.");
    props["zone"] = Str("IANA time zone, such as Asia/Shanghai; default UTC.");
    props["command_id"] = commandProp();
    return props;
  };
  // Unasked is true for the three tools that only read and false for the four that write; a new
  // tool needs the same choice. The names under required in a schema match what its worker takes
  // with args.need, apart from kind, which createAutomation checks itself.
  return {
      Tool{.Name = "automations",
           .Group = "automation",
           .Description = pick("Lists this Subject's automations, active and paused unless state "
                               "says otherwise. An automation is work quav's server does on a "
                               "cron schedule: an Agent started on a prompt, or a flow run.",
                               "Lists the person's automations, active and paused unless state "
                               "says otherwise. An automation is work quav's server does on a "
                               "cron schedule: an Agent started on a prompt, or a flow run."),
           .Schema = Schema({{"state", Str("active, paused or archived.")}}),
           .Unasked = true,
           .call = Bind(listAutomations, sec)},
      Tool{.Name = "read_automation",
           .Group = "automation",
           .Description = pick("Reads one automation of this Subject: its target, schedule, next "
                               "and last firing, state and version.",
                               "Reads one of the person's automations: its target, schedule, "
                               "next and last firing, state and version."),
           .Schema = Schema({{"id", id}}, {"id"}),
           .Unasked = true,
           .call = Bind(readAutomation, sec)},
      Tool{.Name = "create_automation",
           .Group = "automation",
           .Description = pick("Makes an automation in this Subject, as this session's owner's, "
                               "active at once.",
                               "Makes an automation for the person, active at once, in a Subject "
                               "they take part in."),
           .Schema = Schema(target({{"kind", Str("prompt or flow.")},
                                    {"title", Str("Its name.")},
                                    {"description", Str("What it is for, a line or two.")}}),
                            {"kind", "title", "cron"}),
           .Unasked = false,
           .call = Bind(createAutomation, sec)},
      Tool{.Name = "edit_automation",
           .Group = "automation",
           .Description = pick("Changes an automation of this Subject; what is not given stays.",
                               "Changes one of the person's automations; what is not given "
                               "stays."),
           .Schema =
               Schema(target({{"id", id},
                              {"title", Str("Its new title.")},
                              {"description", Str("The new description; empty takes it away.")},
                              {"expected_version", versionProp()}}),
                      {"id"}),
           .Unasked = false,
           .call = Bind(editAutomation, sec)},
      Tool{.Name = "pause_automation",
           .Group = "automation",
           .Description = pick("Pauses an automation of this Subject, or with resume runs it on "
                               "from the next due time.",
                               "Pauses one of the person's automations, or with resume runs it "
                               "on from the next due time."),
           .Schema = Schema({{"id", id},
                             {"resume", Prop("boolean", "Run it on.")},
                             {"command_id", commandProp()}},
                            {"id"}),
           .Unasked = false,
           .call = Bind(pauseAutomation, sec)},
      Tool{.Name = "archive_automation",
           .Group = "automation",
           .Description = pick("Archives an automation of this Subject (kept, never fires), or "
                               "with archived false makes it active again.",
                               "Archives one of the person's automations (kept, never fires), "
                               "or with archived false makes it active again."),
           .Schema = Schema({{"id", id},
                             {"archived", Prop("boolean", "false makes it active again.")},
                             {"command_id", commandProp()}},
                            {"id"}),
           .Unasked = false,
           .call = Bind(archiveAutomation, sec)},
      Tool{.Name = "automation_runs",
           .Group = "automation",
           .Description = pick("Lists an automation's firings, latest first: the Session or run "
                               "each made, or why none.",
                               "Lists one of the person's automation's firings, latest first: "
                               "the Session or run each made, or why none."),
           .Schema = Schema({{"id", id},
                             {"limit", Prop("integer", "1 to 50; default 20.")},
                             {"cursor", Str("next_cursor of the last page.")}},
                            {"id"}),
           .Unasked = true,
           .call = Bind(automationRuns, sec)},
  };
}

}  // namespace quav::mcp
