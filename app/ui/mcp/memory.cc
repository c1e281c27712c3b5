// The memory group: recall_memory, note_memory, memory_injections and read_memory, thin fronts for
// the account's memory service. What the account or an organization keeps out of memory the
// service leaves out itself and says so in `narrowed`, so nothing is redacted here.
#include "app/ui/mcp/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "base/utf8.h"
#include "server/api/model/memory.h"

namespace quav::mcp {
namespace {

// memoryInjections calls this before it builds a request, because its list is asked for by session
// id.
void RequireSession(const conn& c) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
}

// The id a ref names: what comes before its first "@" (the version is not used: the current one
// is read), or the ref whole.
std::string RefID(const std::string& ref) {
  // mm_1@3 gives mm_1, and mm_1 gives itself. @3 is refused, because it would leave an empty id to
  // ask for.
  const size_t at = ref.find('@');
  if (at == std::string::npos) return ref;
  if (at == 0) throw base::Error("ref must be an id and a version, mm_...@n");
  return ref.substr(0, at);
}

// A count that may be 0: present, even as null, a whole number from lo to hi, else refused with
// the text.
int64_t Counted(const Args& args, std::string_view name, int64_t lo, int64_t hi,
                const std::string& refusal) {
  const Json* it = args.get(name);
  if (it != nullptr && it->is_number()) {
    // Compared as a double, so 5.0 is accepted as 5 while 5.5 is refused. A string such as "5" is
    // not a number in JSON and never gets this far.
    const double d = it->get<double>();
    // The range is tested before the cast, since converting a double that int64_t cannot hold is
    // undefined. NaN fails the first comparison, as it equals nothing.
    if (d == std::trunc(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) {
      return static_cast<int64_t>(d);
    }
  }
  throw base::Error(refusal);
}

// Leaves the key out when the value is unset or empty, so a reader of the result need not tell
// those two apart.
void SetIf(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) out[key] = *v;
}

// person is fixed when memoryTools builds the tool. It decides where the place to recall from is
// taken: the arguments for a person, the conn's session otherwise.
Json recallMemory(const base::Context& ctx, const conn& c, const Args& args, bool person) {
  api::RecallMemoriesRequest req;
  req.Query = args.need("query");
  // With no limit given the field stays unset and the count is left to the service, so the 10 here
  // is not sent. A given limit is 1 to 50 after bounded, which makes the narrowing cast exact.
  if (args.has("limit")) req.Limit = static_cast<int32_t>(bounded(args, "limit", 10, 50));
  if (std::vector<std::string> refs = args.strs("exclude_refs"); !refs.empty()) {
    req.ExcludeRefs = std::move(refs);
  }
  if (person) {
    const std::string project = args.str("project_id");
    const std::string subject = args.str("subject_id");
    // Only the pair is refused. With neither given, both fields stay unset, which the tool's
    // description presents as personal memory.
    if (!project.empty() && !subject.empty()) {
      throw base::Error("give project_id or subject_id, not both");
    }
    if (!project.empty()) req.ProjectID = project;
    if (!subject.empty()) req.SubjectID = subject;
  } else {
    // project_id and subject_id are not read on this path, so an agent that passes them does not
    // change where its session recalls from.
    req.SessionID = c.session;
    if (c.secretary) req.Secretary = true;
  }
  const api::RecallMemoriesResult r = c.Client->RecallMemories(ctx, req);
  Json items = Json::array();
  for (const auto& item : r.GetItems()) {
    // The entries are pointers, and a null one is dropped before its fields are read.
    if (!item) continue;
    std::string text = item->Section;
    // Drops a first line that only repeats the title, which has its own field. The newline in head
    // makes the whole line count: with the title Build, "Build\nUse make" becomes "Use make",
    // while "Building blocks" is left alone.
    if (const std::string head = item->Title + "\n"; text.starts_with(head)) {
      text.erase(0, head.size());
    }
    Json v = {{"ref", item->Ref}, {"title", item->Title}, {"text", text}, {"score", item->Score}};
    if (item->Scope) v["level"] = lower(*item->Scope);
    SetIf(v, "org_id", item->OrgID);
    SetIf(v, "project_id", item->ProjectID);
    SetIf(v, "subject_id", item->SubjectID);
    SetIf(v, "made_by", item->MadeBy);
    SetIf(v, "updated_at", item->UpdatedAt);
    items.push_back(std::move(v));
  }
  Json out = {{"items", std::move(items)}, {"ranking", lower(r.Ranking)}};
  // Passed on only when the service sets it, so a result without the key means that the service
  // reported nothing left out.
  if (r.Narrowed) out["narrowed"] = lower(*r.Narrowed);
  return out;
}

Json readMemory(const base::Context& ctx, const conn& c, const Args& args, bool person) {
  const std::string ref = args.str("ref");
  const std::string given = args.str("id");
  // Exactly one of the two must be given. The schema marks neither as required, so these checks
  // are what enforces it.
  if (!ref.empty() && !given.empty()) throw base::Error("give ref or id, not both");
  if (ref.empty() && given.empty()) throw base::Error("give ref or id");
  // Only the id is kept from a ref, so the result may carry a newer version than was asked for:
  // mm_1@2 can come back as mm_1@5. An id is used as given and is not cut at an "@".
  const std::string id = ref.empty() ? given : RefID(ref);
  int64_t history = 0;
  if (args.has("history")) {
    // Calls Counted directly because 0 is allowed here, and bounded starts at 1. A history of 0
    // acts like none: the second request is not made.
    history = Counted(args, "history", 0, 20, "history must be an integer from 0 to 20");
  }
  api::GetMemoryRequest req;
  req.ID = id;
  // A session reads from its own place, so the service is told which session asks. For a person
  // both fields stay unset.
  if (!person) {
    req.SessionID = c.session;
    if (c.secretary) req.Secretary = true;
  }
  const api::GetMemoryResult got = c.Client->ReadMemory(ctx, req);
  // Checked before the dereference below, since a call that succeeds could still leave this
  // pointer null.
  if (!got.Memory) throw base::Error("the memory service answered no memory");
  const api::Memory& m = *got.Memory;
  Json out = {{"id", m.ID},
              {"ref", m.ID + "@" + m.Version},
              {"title", m.Title},
              {"text", m.Text},
              {"tags", m.GetTags()},
              {"made_by", m.MadeBy},
              {"state", lower(m.State)},
              {"created_at", m.CreatedAt},
              {"updated_at", m.UpdatedAt}};
  if (m.Scope) out["level"] = lower(*m.Scope);
  // Written whenever it is present, false included, so a missing can_edit is not the same as a
  // false one.
  if (m.CanEdit) out["can_edit"] = *m.CanEdit;
  SetIf(out, "org_id", m.OrgID);
  SetIf(out, "project_id", m.ProjectID);
  SetIf(out, "subject_id", m.SubjectID);
  SetIf(out, "source_summary", m.SourceSummary);
  SetIf(out, "learned_in", m.LearnedIn);
  if (history > 0) {
    api::ListMemoryVersionsRequest vreq;
    vreq.ID = id;
    vreq.Limit = static_cast<int32_t>(history);
    // Copied from the first request, so that the versions are read from the same place as the
    // memory itself. A difference here could show a memory with another place's view of its
    // history.
    vreq.SessionID = req.SessionID;
    vreq.Secretary = req.Secretary;
    const api::ListMemoryVersionsResult vs = c.Client->ListMemoryVersions(ctx, vreq);
    Json versions = Json::array();
    for (const auto& v : vs.GetItems()) {
      if (!v) continue;
      Json e = {{"version", v->Version},     {"title", v->Title},    {"text", v->Text},
                {"tags", v->GetTags()},      {"made_by", v->MadeBy}, {"state", lower(v->State)},
                {"created_at", v->CreatedAt}};
      SetIf(e, "source_summary", v->SourceSummary);
      if (v->Scope) e["level"] = lower(*v->Scope);
      versions.push_back(std::move(e));
    }
    out["versions"] = std::move(versions);
    if (vs.Page && !vs.Page->GetNextCursor().empty()) out["next_cursor"] = vs.Page->GetNextCursor();
  }
  return out;
}

// Proposes a note and reports what the service decided. A held or dropped note is a normal result,
// not an error, so the agent has to read outcome to learn whether anything was stored.
Json noteMemory(const base::Context& ctx, const conn& c, const Args& args) {
  api::ProposeMemoryRequest req;
  req.Title = args.need("title");
  req.Text = args.need("text");
  // Built from the arguments, where command_id is what a caller repeats when it retries the same
  // note.
  req.WriteMeta = writeCommand(args);
  req.Tags = args.strs("tags");
  // The ref goes on whole, version included, whereas readMemory cuts its ref down to the id.
  if (std::string corrects = args.str("corrects"); !corrects.empty()) req.Corrects = corrects;
  req.SessionID = c.session;
  if (c.secretary) req.Secretary = true;
  const api::ProposeMemoryResult r = c.Client->ProposeMemory(ctx, req);
  Json out = {{"outcome", lower(r.Outcome)}, {"reason", r.Reason}};
  if (r.ReasonCode) out["reason_code"] = lower(*r.ReasonCode);
  if (r.Scope) out["level"] = lower(*r.Scope);
  SetIf(out, "org_id", r.OrgID);
  SetIf(out, "project_id", r.ProjectID);
  SetIf(out, "subject_id", r.SubjectID);
  // An unset id becomes an empty string, so the single empty test in each case below covers both.
  const std::string memory = r.MemoryID.value_or("");
  const std::string review = r.ReviewID.value_or("");
  // The outcome decides what the memory id is called. It is memory when the note was written or
  // revised one, and target when the note was held or dropped, so the agent does not take that id
  // for a stored note. HELD with mm_1 and rv_1 gives review rv_1 and target mm_1.
  switch (r.Outcome) {
    case api::ProposeMemoryOutcome::WRITTEN:
    case api::ProposeMemoryOutcome::REVISED:
      if (!memory.empty()) out["memory"] = memory;
      break;
    case api::ProposeMemoryOutcome::HELD:
      if (!review.empty()) out["review"] = review;
      if (!memory.empty()) out["target"] = memory;
      break;
    case api::ProposeMemoryOutcome::DROPPED:
      if (!memory.empty()) out["target"] = memory;
      break;
    // An outcome with no case of its own still returns the outcome, reason and scope fields set
    // before the switch, only without ids.
    default:
      break;
  }
  return out;
}

Json memoryInjections(const base::Context& ctx, const conn& c, const Args& args) {
  RequireSession(c);
  api::ListMemoryInjectionsRequest req;
  req.SessionID = c.session;
  // Unlike recallMemory, this sends a limit even when none is given, so the default of 10 is set
  // here.
  req.Limit = static_cast<int32_t>(bounded(args, "limit", 10, 50));
  if (std::string cursor = args.str("cursor"); !cursor.empty()) req.Cursor = cursor;
  const api::ListMemoryInjectionsResult r = c.Client->ListMemoryInjections(ctx, req);
  Json items = Json::array();
  for (const auto& i : r.GetItems()) {
    if (!i) continue;
    // message is a boolean that says whether the injection has an OpID; the OpID itself is not
    // handed out.
    Json v = {{"id", i->InjectionID},       {"state", lower(i->State)},
              {"refs", i->GetRefs()},       {"start", i->Start},
              {"created_at", i->CreatedAt}, {"message", i->OpID.has_value()}};
    if (i->Ranking) v["ranking"] = lower(*i->Ranking);
    items.push_back(std::move(v));
  }
  Json out = {{"items", std::move(items)}};
  // The agent passes this back as cursor to get the next page. The key is left out when the cursor
  // is empty, so its absence marks the last page.
  if (r.Page && !r.Page->GetNextCursor().empty()) out["next_cursor"] = r.Page->GetNextCursor();
  return out;
}

// Starts with a space because RecallDescription joins it straight on to a head that ends in a full
// stop.
constexpr std::string_view kMadeBy =
    " Each item's made_by says who wrote it: person, import, proposal@1 (an agent's note), "
    "learning@2 or consolidate@2 (learned by quav, maybe never reviewed). It matches words: use "
    "words the memory would contain; a synonym or another language may not find it.";

// A profile other than person or secretary gets the session's text. The wording describes the
// places that recallMemory asks for, so a change to how it picks them needs a change here too.
std::string RecallDescription(std::string_view profile) {
  std::string head;
  if (profile == "person") {
    head =
        "Searches the person's memory for what matches a question: personal; with project_id, "
        "that Project's and its organization's (a personal Project's, with personal memory); "
        "with subject_id, what a session of that Subject recalls (not both; there is no "
        "session, so nothing comes with your tasks).";
  } else if (profile == "secretary") {
    head =
        "Searches what the secretary's session recalls, as a new chat's, for what matches a "
        "question, beyond what came with the task: the person's own memory and that of every "
        "organization they belong to. narrowed says when the account keeps organizations' "
        "memory out (shared_off), or an organization keeps its own out (org_off).";
  } else {
    head =
        "Searches what this session's place recalls for what matches a question, beyond what "
        "came with the task: in a Subject of an organization's Project, that organization's "
        "memory, never the owner's personal memory; of a personal Project and in a new chat, "
        "the owner's own memory and that of every organization they belong to. narrowed says "
        "when the account keeps organizations' memory out (shared_off), or an organization "
        "keeps its own out (org_off: in its Subjects nothing is recalled, and a note is "
        "dropped).";
  }
  return head + std::string(kMadeBy);
}

}  // namespace

// Adds the element type to the array property, so the schema says that the list holds strings. It
// stands outside the unnamed namespace, as do the helpers below, so other source files can link to
// it.
Json stringsProp(std::string_view description) {
  Json p = Prop("array", description);
  p["items"] = {{"type", "string"}};
  return p;
}

Json commandProp() { return Prop("string", "Reuse on a retry; generated when absent."); }

Json askProp() {
  return Prop("boolean",
              "true only when you ask something: the reader is asked to answer, or their "
              "secretary when their hand-over says so.");
}

Json versionProp() { return Prop("string", "The version you read; refused if it changed."); }

// The default is returned unchecked, so the caller must pass one that fits. A given value goes
// through Counted from 1 up: with most at 50, both 0 and 51 are refused, not clamped, and the text
// names the range.
int64_t bounded(const Args& args, std::string_view name, int64_t def, int64_t most) {
  if (!args.has(name)) return def;
  return Counted(args, name, 1, most,
                 fmt::format("{} must be an integer from 1 to {}", name, most));
}

// One item gives "a", two give "a or b" and three give "a, b or c", with no comma before the or.
std::string orList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  std::string out = items.front();
  for (size_t i = 1; i < items.size(); ++i) {
    out += (i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return out;
}

// Counts code points, not bytes, so a character of several bytes is not split. With most at 2,
// "aé!" keeps "aé", which is 3 bytes, and cut becomes true. A text of exactly most code points is
// returned whole with cut false.
std::string cutText(const std::string& text, size_t most, bool* cut) {
  std::string_view rest(text);
  size_t at = 0;
  size_t runes = 0;
  while (at < text.size() && runes < most) {
    // The minimum of 1 keeps the loop moving should the decoder report a size of 0; without it
    // such a byte would be decoded again until most was reached.
    at += std::max<size_t>(base::DecodeRune(rest.substr(at)).size, 1);
    ++runes;
  }
  *cut = at < text.size();
  return text.substr(0, at);
}

// A person gets recall_memory and read_memory; a session and the secretary also get note_memory
// and memory_injections. A profile of any other name is treated as a session's.
std::vector<Tool> memoryTools(std::string_view profile) {
  const bool person = profile == "person";
  const bool secretary = profile == "secretary";
  Json recall = {
      {"query", Prop("string", "What you want to know, in words.")},
      {"limit", Prop("integer", "1 to 50; default 10.")},
      {"exclude_refs",
       stringsProp(person ? "Refs to leave out."
                          : "Refs (mm_…@n) to leave out. In an attached text a learned "
                            "experience is exp:<id>, not a ref; memory_injections gives its ref.")},
  };
  // recallMemory reads these two arguments only when person is true, so the schema offers them
  // only then. The two conditions have to change together.
  if (person) {
    recall["project_id"] = Prop("string", "Recall this Project's memory; not with subject_id.");
    recall["subject_id"] =
        Prop("string", "Recall as a session of this Subject; not with project_id.");
  }
  std::string read_description =
      person ? "Reads one memory the person's account sees in full; with history, its versions "
               "too, newest first, starting with the current one."
      : secretary
          ? "Reads one memory the secretary's session recalls, as a new chat's, in full (a ref "
            "from recall_memory or memory_injections); with history, its versions too, newest "
            "first, starting with the current one."
          : "Reads one memory this session's place recalls in full (a ref from recall_memory or "
            "memory_injections); with history, its versions too, newest first, starting with the "
            "current one.";
  Tool recall_tool{.Name = "recall_memory",
                   .Group = "memory",
                   .Description = RecallDescription(profile),
                   .Schema = Schema(std::move(recall), {"query"}),
                   .Unasked = true,
                   .call = [person](const base::Context& ctx, const conn& c, const Args& a) {
                     // person is captured by value, since the Tool outlives this function's
                     // locals.
                     return recallMemory(ctx, c, a, person);
                   }};
  Tool read_tool{.Name = "read_memory",
                 .Group = "memory",
                 .Description = std::move(read_description),
                 .Schema = Schema({{"ref", Prop("string",
                                                "The memory's ref (mm_…@n); the current version "
                                                "is read. Or give id.")},
                                   {"id", Prop("string", "The memory's id (mm_…). Or give ref.")},
                                   {"history", Prop("integer",
                                                    "How many versions to read too, 0 to 20; "
                                                    "default none.")}}),
                 .Unasked = true,
                 .call = [person](const base::Context& ctx, const conn& c, const Args& a) {
                   return readMemory(ctx, c, a, person);
                 }};
  // Returns before the two tools that work from the conn's session: noteMemory sends its id as the
  // note's place, and memoryInjections refuses to run without one.
  if (person) return {std::move(recall_tool), std::move(read_tool)};
  // The one tool of the group that writes, and the one with Unasked false. Its schema requires
  // title and text, matching the two need calls in noteMemory.
  Tool note_tool{
      .Name = "note_memory",
      .Group = "memory",
      .Description =
          secretary
              ? "Hands quav something worth keeping for later tasks (a fact, a decision, a "
                "method that worked), into the person's personal memory. The server keeps it as "
                "written, holds it for the person's review, or drops it, and says which. With "
                "corrects it is a correction of that memory, for the person to review."
              : "Hands quav something worth keeping for later tasks (a fact, a decision, a "
                "method that worked): in a Subject, that Subject's memory; in a new chat, the "
                "owner's personal memory. The server keeps it as written, holds it for the "
                "person's review, or drops it, and says which. With corrects it is a correction "
                "of that memory, for the person to review. In an organization's Subject a "
                "correction waits for the organization's Owner and Admins instead.",
      .Schema = Schema({{"title", Prop("string", "One line, at most 200 characters.")},
                        {"text", Prop("string", "What to keep, in full sentences.")},
                        {"tags", stringsProp("Up to 20, each 1 to 50 characters.")},
                        {"command_id", commandProp()},
                        {"corrects", Prop("string",
                                          "The ref (mm_…@n) of a memory you read that "
                                          "this note says is wrong or out of date.")}},
                       {"title", "text"}),
      .Unasked = false,
      .call = noteMemory};
  // The limits in the schema text are only words to the agent; bounded in memoryInjections
  // enforces them, so a new range or default must be changed in both places.
  Tool injections_tool{
      .Name = "memory_injections",
      .Group = "memory",
      .Description =
          "Lists what quav attached to this session's messages, newest first, with "
          "the memory refs (mm_…@n) each holds.",
      .Schema = Schema({{"limit", Prop("integer", "1 to 50; default 10.")},
                        {"cursor", Prop("string", "next_cursor of the last page.")}}),
      .Unasked = true,
      .call = memoryInjections};
  return {std::move(recall_tool), std::move(note_tool), std::move(injections_tool),
          std::move(read_tool)};
}

}  // namespace quav::mcp
