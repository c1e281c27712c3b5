// The memory editing group: memories listed, created, changed, forgotten, restored and promoted,
// and held reviews listed and decided. In the session profile every tool is bound to the calling
// session's place, read afresh on each call, and answers a memory or review outside it exactly as
// a missing one; elsewhere the tools work on the person's memory at every level they see.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/memory.h"
#include "base/ascii.h"
#include "server/api/model/memory.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::mcp {
namespace {

// A memory's text is answered up to this many code points.
constexpr size_t kTextMost = 8000;
// Finding a review reads pages of this many, and no more than this in all.
constexpr int32_t kReviewPage = 100;
// The total is tested before each page is asked for, so with full pages the tenth brings the count
// from 900 to 1000 and the search ends there.
constexpr size_t kReviewMost = 1000;

// Built here and thrown by the caller. target uses it for a missing memory and for one outside the
// session's place alike, so the answer does not give away that a memory exists elsewhere.
client::Error notHere(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "",
                   fmt::format("memory {} is not one of this session's Subject or Project", id));
}

// The review counterpart of notHere. It also answers an id that findReview did not meet before its
// limit, so it does not prove that the review is missing.
client::Error reviewNotHere(const std::string& id) {
  return hostError(api::Code::NOT_FOUND, "",
                   fmt::format("review {} is not one of this session's Subject or Project", id));
}

// An absent value and an empty one both leave the key out, so a reader of the JSON need not tell
// null, "" and missing apart.
void SetIf(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) out[key] = *v;
}

// The ref joins id and version in the form memoryID takes apart again: id mm_7 at version 3 gives
// mm_7@3. Optional fields are added only when they have a value.
Json memoryView(const api::Memory& m) {
  bool cut = false;
  Json v = {{"id", m.ID},
            {"ref", m.ID + "@" + m.Version},
            {"version", m.Version},
            {"title", m.Title},
            {"tags", m.GetTags()},
            {"state", lower(m.State)},
            {"made_by", m.MadeBy},
            {"updated_at", m.UpdatedAt},
            {"text", cutText(m.Text, kTextMost, &cut)}};
  // The flag appears only on a shortened text: 8000 code points are answered whole and without it,
  // 8001 lose the last one and carry it. A caller seeing it must not take the text for the
  // complete memory.
  if (cut) v["text_cut"] = true;
  if (m.Scope) v["level"] = lower(*m.Scope);
  if (m.CanEdit) v["can_edit"] = *m.CanEdit;
  SetIf(v, "org_id", m.OrgID);
  SetIf(v, "project_id", m.ProjectID);
  SetIf(v, "subject_id", m.SubjectID);
  return v;
}

// The write calls hand back a pointer that may be null; this turns null into an error before
// memoryView dereferences it. The check runs after the call has returned, so this error does not
// mean that nothing was written.
Json memoryAnswer(const std::shared_ptr<api::Memory>& m) {
  if (!m) throw base::Error("the memory service answered no memory");
  return memoryView(*m);
}

Json reviewView(const api::Review& r) {
  Json v = {{"id", r.ID}, {"run", r.RunID}, {"state", lower(r.State)}, {"created_at", r.CreatedAt}};
  // The candidate, its target and its content may each be absent, and each is tested before use.
  // Target and content are independent: a review may show either, both or neither.
  if (const api::ReviewCandidate* cand = r.Candidate.get()) {
    v["relation"] = cand->Relation;
    v["reason"] = cand->Reason;
    if (cand->Target) {
      v["target"] = {{"id", cand->Target->ID},
                     {"version", cand->Target->Version},
                     {"made_by", cand->Target->MadeBy}};
    }
    if (const api::ReviewContent* ct = cand->Content.get()) {
      Json content = {{"title", ct->Title}, {"text", ct->Text}, {"tags", ct->GetTags()}};
      if (ct->Scope) content["level"] = lower(*ct->Scope);
      SetIf(content, "org_id", ct->OrgID);
      SetIf(content, "project_id", ct->ProjectID);
      SetIf(content, "subject_id", ct->SubjectID);
      v["content"] = std::move(content);
    }
  } else {
    // Without a candidate both keys are still set, to empty strings, so relation and reason can be
    // read from a review without testing for them.
    v["relation"] = "";
    v["reason"] = "";
  }
  if (r.Evidence)
    v["evidence"] = {{"outcome", r.Evidence->Outcome}, {"reason", r.Evidence->Reason}};
  if (r.Decision) v["decision"] = lower(*r.Decision);
  SetIf(v, "decided_at", r.DecidedAt);
  return v;
}

// The id that id or ref names.
std::string memoryID(const Args& args) {
  // Exactly one of the two must be given; an empty string counts as not given. An id is returned
  // as it stands, without looking for an @ in it.
  const std::string ref = args.str("ref");
  const std::string id = args.str("id");
  if (!ref.empty() && !id.empty()) throw base::Error("give id or ref, not both");
  if (ref.empty() && id.empty()) throw base::Error("give id or ref");
  if (ref.empty()) return id;
  // mm_7@3 gives mm_7, and a ref with no @ is taken as a bare id. The part after the @ is dropped
  // here: the version sent with a write is chosen by expected, not by the ref.
  const size_t at = ref.find('@');
  if (at == std::string::npos) return ref;
  if (at == 0) throw base::Error("ref must be an id and a version, mm_...@n");
  return ref.substr(0, at);
}

// The level argument among the variant's names.
std::optional<api::MemoryScope> scopeArg(const Args& args, bool session) {
  const std::string level = base::AsciiLower(args.str("level"));
  // No level is not an error: each caller decides what it means. In a session, listing then covers
  // Subject and Project and creating takes the Subject; elsewhere the request's level is left
  // unset.
  if (level.empty()) return std::nullopt;
  // The session variant has no personal or org, so asking for either in a session is refused here,
  // with "level must be subject or project", before a request is made.
  const std::vector<std::string> names =
      session ? std::vector<std::string>{"subject", "project"}
              : std::vector<std::string>{"personal", "org", "project", "subject"};
  for (const std::string& n : names) {
    if (n == level) return api::MemoryScopeFromString(base::AsciiUpper(level));
  }
  throw base::Error(fmt::format("level must be {}", orList(names)));
}

// The memory meant, read now; in the session variant inside the place.
struct meant {
  api::Memory memory;
  memPlace place;
};

// Shared by the tools that change an existing memory. The arguments are checked first, then the
// place is resolved, then the memory is read, so a bad id costs no call and a new chat is refused
// before any memory is looked up.
meant target(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string id = memoryID(args);
  meant out;
  if (session) out.place = memPlaceOf(ctx, c);
  api::GetMemoryResult got;
  try {
    got = c.Client->GetMemory(ctx, id);
  } catch (const std::exception& e) {
    // Only the session variant rewords the server's NOT_FOUND, to match the refusal of a memory
    // outside the place. Other failures, and NOT_FOUND on the account, are rethrown unchanged so
    // their code survives.
    if (session && isCode(e, api::Code::NOT_FOUND)) throw notHere(id);
    throw;
  }
  if (!got.Memory) throw notHere(id);
  // This is the check that keeps a session within its place. The workers rely on it and do not
  // repeat it, so a new tool that changes a memory by id must go through target too.
  if (session && !out.place.holdsMemory(*got.Memory)) throw notHere(id);
  out.memory = *got.Memory;
  return out;
}

// With no expected_version, the version target has just read is sent, which can speak only for the
// short gap between that read and the write. A caller that wants its own earlier read to count
// must give the version it saw. Nothing is compared here.
std::string expected(const Args& args, const api::Memory& m) {
  std::string v = args.str("expected_version");
  return v.empty() ? m.Version : v;
}

// Whether reviews lie in the place; each correction's target is read once a call.
class reviewPlacer {
 public:
  // The context and the connection are kept by reference, so a placer must not outlive the call
  // that made it. The place is kept by value and stays the same for the placer's whole life.
  reviewPlacer(const base::Context& ctx, const conn& c, memPlace place)
      : ctx_(ctx), c_(c), place_(std::move(place)) {}

  bool here(const api::Review& r) {
    const api::ReviewCandidate* cand = r.Candidate.get();
    if (cand == nullptr) return false;
    // A correction is judged by the memory it would change, not by the place its content names,
    // since that memory is what a decision touches. One with no target id, or whose target is
    // gone, counts as outside.
    if (cand->Relation == "correction") {
      if (!cand->Target || cand->Target->ID.empty()) return false;
      const api::Memory* m = read(cand->Target->ID);
      return m != nullptr && place_.holdsMemory(*m);
    }
    if (!cand->Content) return false;
    // Other relations are judged by where the proposed content would be written. A candidate
    // without content names no place and was refused above.
    return place_.holds(cand->Content->GetSubjectID(), cand->Content->Scope,
                        cand->Content->ProjectID);
  }

 private:
  // Returns null for a memory that does not exist. The pointer leads into the map, whose entries
  // do not move when others are added, so it holds as long as the placer does.
  const api::Memory* read(const std::string& id) {
    auto it = read_.find(id);
    if (it == read_.end()) {
      std::optional<api::Memory> m;
      try {
        api::GetMemoryResult got = c_.Client->GetMemory(ctx_, id);
        if (got.Memory) m = *got.Memory;
      } catch (const std::exception& e) {
        // A missing target is remembered as an empty entry, so further reviews of the same target
        // ask nothing again. Other errors leave the function before anything is stored and end the
        // whole call.
        if (!isCode(e, api::Code::NOT_FOUND)) throw;
      }
      it = read_.emplace(id, std::move(m)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  const base::Context& ctx_;
  const conn& c_;
  memPlace place_;
  std::map<std::string, std::optional<api::Memory>> read_;
};

// Refuses unless the review of that id is an open review of the place, among the first 1000.
void findReview(const base::Context& ctx, const conn& c, const std::string& id) {
  // The place is resolved once, before the first page, so a new chat is refused without reading
  // reviews. The placer is asked only about the review whose id matches, so at most one target
  // memory is read.
  reviewPlacer placer(ctx, c, memPlaceOf(ctx, c));
  std::string cursor;
  size_t seen = 0;
  while (seen < kReviewMost) {
    api::ListMemoryReviewsRequest req;
    req.Limit = kReviewPage;
    if (!cursor.empty()) req.Cursor = cursor;
    const api::ListMemoryReviewsResult page = c.Client->ListMemoryReviews(ctx, req);
    const auto& items = page.GetItems();
    if (items.empty()) break;
    for (const auto& r : items) {
      if (!r) continue;
      // The first match settles it: inside the place the function returns, outside it the refusal
      // is the same as for an id not found, and no further pages are read.
      if (r->ID == id) {
        if (placer.here(*r)) return;
        throw reviewNotHere(id);
      }
    }
    // Null items count as well, so the total follows what the server sent. An empty page has
    // already ended the loop, which means each round moves closer to the limit.
    seen += items.size();
    // An answer without page details is taken as the last one. Without this the empty cursor would
    // ask for the first page again.
    cursor = page.Page ? page.Page->GetNextCursor() : std::string();
    if (cursor.empty()) break;
  }
  throw reviewNotHere(id);
}

Json listMemories(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::ListMemoriesRequest req;
  req.Limit = static_cast<int32_t>(bounded(args, "limit", 20, 100));
  const std::string state = base::AsciiLower(args.str("state"));
  // active and no state both leave the request's State unset, so the server's own default applies;
  // another word is refused rather than ignored.
  if (state == "forgotten") {
    req.State = api::MemoryState::FORGOTTEN;
  } else if (!state.empty() && state != "active") {
    throw base::Error("state must be active or forgotten");
  }
  if (std::string cursor = args.str("cursor"); !cursor.empty()) req.Cursor = cursor;
  const std::optional<api::MemoryScope> level = scopeArg(args, session);
  memPlace place;
  if (session) {
    place = memPlaceOf(ctx, c);
    req.SessionID = c.session;
    if (!level) {
      // The Project is asked for as a whole and the filter below narrows it. In Project P, Subject
      // S, a memory of S and one of P itself are kept, while one of P's other Subject T is
      // dropped.
      req.ProjectID = place.project;
    } else if (*level == api::MemoryScope::SUBJECT) {
      if (place.subject.empty()) throw base::Error(std::string(kNewChat));
      req.SubjectID = place.subject;
      req.Scope = api::MemoryScope::SUBJECT;
    } else {
      req.ProjectID = place.project;
      req.Scope = api::MemoryScope::PROJECT;
    }
  } else {
    if (level) req.Scope = *level;
    // Each name is paired with the address of its request field, and a field is written only when
    // the argument is not empty, so an unused filter stays unset instead of being sent as "".
    for (auto [name, field] :
         {std::pair{"org_id", &req.OrgID}, std::pair{"project_id", &req.ProjectID},
          std::pair{"subject_id", &req.SubjectID}}) {
      if (std::string v = args.str(name); !v.empty()) *field = v;
    }
  }
  const api::ListMemoriesResult r = c.Client->ListMemories(ctx, req);
  Json items = Json::array();
  for (const auto& m : r.GetItems()) {
    // Filtering comes after the page is cut, so a session may get fewer items than its limit, even
    // none, while next_cursor is still set. The end of the list is a missing next_cursor, not a
    // short page.
    if (!m || (session && !place.holdsMemory(*m))) continue;
    items.push_back(memoryView(*m));
  }
  Json out = {{"items", std::move(items)}};
  if (r.Page && !r.Page->GetNextCursor().empty()) out["next_cursor"] = r.Page->GetNextCursor();
  return out;
}

Json createMemory(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::CreateMemoryRequest req;
  req.Title = args.need("title");
  req.Text = args.need("text");
  req.Tags = args.strs("tags");
  const std::optional<api::MemoryScope> level = scopeArg(args, session);
  if (session) {
    const memPlace place = memPlaceOf(ctx, c);
    // An absent level does not equal PROJECT, so it falls to the branch below and the memory goes
    // to the Subject. A session that has a Project but no Subject must therefore name level
    // project.
    if (level == api::MemoryScope::PROJECT) {
      req.Scope = api::MemoryScope::PROJECT;
      req.ProjectID = place.project;
    } else {
      if (place.subject.empty()) throw base::Error(std::string(kNewChat));
      req.Scope = api::MemoryScope::SUBJECT;
      req.SubjectID = place.subject;
    }
  } else {
    // On the account an absent level is passed on as absent, with whatever ids were given; nothing
    // here checks that level and ids fit together.
    if (level) req.Scope = *level;
    for (auto [name, field] :
         {std::pair{"org_id", &req.OrgID}, std::pair{"project_id", &req.ProjectID},
          std::pair{"subject_id", &req.SubjectID}}) {
      if (std::string v = args.str(name); !v.empty()) *field = v;
    }
  }
  req.WriteMeta = writeCommand(args);
  return memoryAnswer(c.Client->CreateMemory(ctx, req).Memory);
}

Json editMemory(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  const std::string title = args.str("title");
  const std::string text = args.str("text");
  // An empty title or text means "not given", so neither can be blanked. Tags are tested by
  // presence instead, because an empty list is a real change: it removes them all.
  if (title.empty() && text.empty() && !args.has("tags")) {
    throw base::Error("give a title, text or tags to change");
  }
  const meant m = target(ctx, c, args, session);
  api::CorrectMemoryRequest req;
  req.ID = m.memory.ID;
  req.ExpectedVersion = expected(args, m.memory);
  // The request carries a whole memory, so whatever was not given is filled in from the one just
  // read. With title A and text B stored, giving only title C sends C and B. The text comes from
  // the full memory, not from the shortened view.
  req.Title = title.empty() ? m.memory.Title : title;
  req.Text = text.empty() ? m.memory.Text : text;
  req.Tags = args.has("tags") ? args.strs("tags") : m.memory.GetTags();
  req.WriteMeta = writeCommand(args);
  return memoryAnswer(c.Client->CorrectMemory(ctx, req).Memory);
}

// One worker serves both tools, with restore choosing the request. That fifth parameter does not
// fit the Worker type, which is why the two tools use their own lambdas instead of Bind.
Json forgetMemory(const base::Context& ctx, const conn& c, const Args& args, bool session,
                  bool restore) {
  const meant m = target(ctx, c, args, session);
  std::shared_ptr<api::WriteMeta> meta = writeCommand(args);
  if (restore) {
    api::RestoreMemoryRequest req;
    req.WriteMeta = std::move(meta);
    req.ID = m.memory.ID;
    req.ExpectedVersion = expected(args, m.memory);
    return memoryAnswer(c.Client->RestoreMemory(ctx, req).Memory);
  }
  api::ForgetMemoryRequest req;
  req.WriteMeta = std::move(meta);
  req.ID = m.memory.ID;
  req.ExpectedVersion = expected(args, m.memory);
  return memoryAnswer(c.Client->ForgetMemory(ctx, req).Memory);
}

Json promoteMemory(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  // Called for its checks alone, so a missing or doubled id is reported before a wrong to. target
  // works the id out again.
  memoryID(args);
  std::optional<api::MemoryScope> to;
  if (!session) {
    const std::string word = base::AsciiLower(args.str("to"));
    if (word == "org") {
      to = api::MemoryScope::ORG;
    } else if (word == "project") {
      to = api::MemoryScope::PROJECT;
    } else if (!word.empty()) {
      throw base::Error("to must be project or org");
    }
  }
  const meant m = target(ctx, c, args, session);
  if (session) {
    // target lets through the Subject's memories and the Project's own. The second kind has no
    // Subject id and is stopped here, since a session may promote only as far as its Project.
    if (m.memory.GetSubjectID().empty() || m.memory.GetSubjectID() != m.place.subject) {
      throw base::Error(
          "only a memory of this session's Subject is promoted, to its Project; this one is its "
          "Project's already");
    }
    to = api::MemoryScope::PROJECT;
  } else if (!to) {
    // With no to given, the memory moves one step: subject to project, project to org. A personal
    // or org memory, or one without a level, has no step and is refused.
    const api::MemoryScope level = m.memory.Scope.value_or(api::MemoryScope::UNSPECIFIED);
    if (level == api::MemoryScope::PROJECT) {
      to = api::MemoryScope::ORG;
    } else if (level == api::MemoryScope::SUBJECT) {
      to = api::MemoryScope::PROJECT;
    } else {
      throw base::Error(
          fmt::format("a {} memory has no level above it to promote to", lower(level)));
    }
  }
  api::PromoteMemoryRequest req;
  req.WriteMeta = writeCommand(args);
  req.ID = m.memory.ID;
  req.ExpectedVersion = expected(args, m.memory);
  req.To = *to;
  return memoryAnswer(c.Client->PromoteMemory(ctx, req).Memory);
}

Json memoryReviews(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::ListMemoryReviewsRequest req;
  req.Limit = static_cast<int32_t>(bounded(args, "limit", 20, 50));
  const std::string state = base::AsciiLower(args.str("state"));
  if (state == "decided") {
    req.State = api::ReviewState::DECIDED;
  } else if (!state.empty() && state != "open") {
    throw base::Error("state must be open or decided");
  }
  if (std::string cursor = args.str("cursor"); !cursor.empty()) req.Cursor = cursor;
  std::optional<reviewPlacer> placer;
  // Only a session gets a placer; on the account it stays empty and the page is answered
  // unfiltered. One placer serves the whole page, so several corrections of one memory cost a
  // single read.
  if (session) placer.emplace(ctx, c, memPlaceOf(ctx, c));
  const api::ListMemoryReviewsResult r = c.Client->ListMemoryReviews(ctx, req);
  Json items = Json::array();
  for (const auto& review : r.GetItems()) {
    if (!review || (placer && !placer->here(*review))) continue;
    items.push_back(reviewView(*review));
  }
  Json out = {{"items", std::move(items)}};
  if (r.Page && !r.Page->GetNextCursor().empty()) out["next_cursor"] = r.Page->GetNextCursor();
  return out;
}

Json decideMemoryReview(const base::Context& ctx, const conn& c, const Args& args, bool session) {
  api::DecideMemoryReviewRequest req;
  req.ID = args.need("id");
  const std::string decision = base::AsciiLower(args.str("decision"));
  if (decision == "approve") {
    req.Decision = api::ReviewDecision::APPROVE;
  } else if (decision == "reject") {
    req.Decision = api::ReviewDecision::REJECT;
  } else if (decision == "edit") {
    req.Decision = api::ReviewDecision::EDIT;
  } else {
    throw base::Error("decision must be approve, reject or edit");
  }
  // Unlike edit_memory, nothing is filled in from what was proposed: title and text must both be
  // given. Empty tags are left unset in the request, so here they do not ask for the tags to be
  // cleared.
  if (req.Decision == api::ReviewDecision::EDIT) {
    const std::string title = args.str("title");
    const std::string text = args.str("text");
    if (title.empty() || text.empty()) throw base::Error("edit needs the title and text to write");
    req.Title = title;
    req.Text = text;
    if (std::vector<std::string> tags = args.strs("tags"); !tags.empty()) req.Tags = tags;
  } else {
    // The check is by presence, so even an empty title is refused with approve or reject. That way
    // text meant for an edit is not silently lost under another decision.
    for (const char* key : {"title", "text", "tags"}) {
      if (args.has(key)) throw base::Error(fmt::format("{} goes with edit only", key));
    }
  }
  // The request itself carries no place, so a session must find the review within its own before
  // deciding. This has to stay ahead of DecideMemoryReview: afterwards the decision would already
  // be made.
  if (session) findReview(ctx, c, req.ID);
  req.WriteMeta = writeCommand(args);
  const api::DecideMemoryReviewResult r = c.Client->DecideMemoryReview(ctx, req);
  // Started as an object so that an answer with neither review nor memory is still {}. The memory
  // key appears only when the server returned one.
  Json out = Json::object();
  if (r.Review) {
    out["id"] = r.Review->ID;
    out["state"] = lower(r.Review->State);
    if (r.Review->Decision) out["decision"] = lower(*r.Review->Decision);
  }
  if (r.Memory) out["memory"] = memoryView(*r.Memory);
  return out;
}

using Worker = Json (*)(const base::Context&, const conn&, const Args&, bool);

// The flag is captured when the tools are built, so the variant is fixed by the profile and no
// argument of a call can change it.
ToolFn Bind(Worker w, bool session) {
  return [w, session](const base::Context& ctx, const conn& c, const Args& a) {
    return w(ctx, c, a, session);
  };
}

}  // namespace

bool memPlace::holds(const std::string& subject_id, const std::optional<api::MemoryScope>& level,
                     const std::optional<std::string>& project_id) const {
  // A subject id decides alone, whatever the level and project say. In Project P, Subject S, a
  // memory of Subject T is outside even when its project is P.
  if (!subject_id.empty()) return !subject.empty() && subject == subject_id;
  // Without a subject id only Project memory can match, and a missing level is read as that.
  // Personal and org levels fall through to false, as does a subject level with no id.
  if (!level || *level == api::MemoryScope::PROJECT) {
    // The test for an empty place matters: without it a session with no known Project would match
    // a thing whose project id is an empty string.
    return project_id.has_value() && !project.empty() && *project_id == project;
  }
  return false;
}

bool memPlace::holdsMemory(const api::Memory& m) const {
  return holds(m.GetSubjectID(), m.Scope, m.ProjectID);
}

memPlace sessionPlaceOf(const base::Context& ctx, const conn& c) {
  if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
  memPlace p;
  const api::GetSessionResult own = c.Client->GetSession(ctx, c.session);
  if (own.Summary && own.Summary->Session) {
    p.project = own.Summary->Session->ProjectID;
    p.subject = own.Summary->Session->GetSubjectID();
  }
  // The board entry costs a second call, so it is read only when something is missing. It fills
  // the gaps and does not replace what the session itself said.
  if (p.project.empty() || p.subject.empty()) {
    try {
      const api::GetSessionMetaResult m = c.Client->GetSessionMeta(ctx, c.session);
      if (m.Meta) {
        if (p.project.empty()) p.project = m.Meta->Project;
        if (p.subject.empty()) p.subject = m.Meta->Subject;
      }
    } catch (const std::exception& e) {
      // A session without a board entry is normal and leaves the gaps empty. Other failures are
      // passed on, since going on would take an unreachable server for a session without a place.
      if (!notFound(e)) throw;
    }
  }
  return p;
}

memPlace memPlaceOf(const base::Context& ctx, const conn& c) {
  memPlace p = sessionPlaceOf(ctx, c);
  // Looking up the Subject's Project lets a session that knows only its Subject reach Project
  // memory as well. A failure of this call is not caught.
  if (p.project.empty() && !p.subject.empty()) {
    const api::GetSubjectResult s = c.Client->GetSubject(ctx, p.subject);
    if (s.Subject) p.project = s.Subject->Project;
  }
  // Tested last, once all sources have been tried. Either part alone is enough, so callers that
  // need the Subject must still test for it, as listing and creating do.
  if (p.project.empty() && p.subject.empty()) throw base::Error(std::string(kNewChat));
  return p;
}

std::vector<Tool> memoryEditTools(std::string_view profile) {
  // Only the exact word session binds the tools to a place; another profile gets the account
  // variant, so a new profile meant to be confined must be added here.
  const bool s = profile == "session";
  const auto pick = [s](const char* session_text, const char* account_text) {
    return std::string(s ? session_text : account_text);
  };
  const Json id = Prop("string", "The memory's id (mm_…), or give ref.");
  const Json ref = Prop("string", "The memory's ref (mm_…@n), or give id.");
  const Json version = versionProp();
  Json list = {
      {"state", Prop("string", "active (default) or forgotten.")},
      {"limit", Prop("integer", "1 to 100; default 20.")},
      {"cursor", Prop("string", "next_cursor of the last page.")},
      {"level", Prop("string", pick("subject or project; default both.",
                                    "personal, org, project or subject."))},
  };
  Json create = {
      {"title", Prop("string", "One line, at most 200 characters.")},
      {"text", Prop("string", "What to keep, in full sentences.")},
      {"tags", stringsProp("Up to 20, each 1 to 50 characters.")},
      {"command_id", commandProp()},
      {"level", Prop("string", pick("subject (default) or project.",
                                    "personal, org, project or subject; default: the level of "
                                    "the id given, else personal."))},
  };
  // The place arguments are offered only on the account. In a session the workers do not read them
  // either, so sending one has no effect there.
  if (!s) {
    list["org_id"] =
        Prop("string", "One organization's memory, its Projects' and Subjects' included.");
    list["project_id"] = Prop("string", "One Project's memory, its Subjects' included.");
    list["subject_id"] = Prop("string", "One Subject's memory.");
    create["org_id"] = Prop("string", "The organization of an org memory.");
    create["project_id"] = Prop("string", "The Project of a project memory.");
    create["subject_id"] = Prop("string", "The Subject of a subject memory.");
  }
  // The arguments shared by the tools that change one existing memory. edit and promote copy it
  // before adding their own; forget and restore use it as it is.
  const Json one = {
      {"id", id}, {"ref", ref}, {"expected_version", version}, {"command_id", commandProp()}};
  Json edit = one;
  edit["title"] = Prop("string", "The new title.");
  edit["text"] = Prop("string", "The new text.");
  edit["tags"] = stringsProp("The new tags, replacing them.");
  Json promote = one;
  if (!s) promote["to"] = Prop("string", "project or org; default the level above.");
  // Unasked is true for the two listing tools and false for the six that write; a tool added here
  // should follow the same split.
  return {
      Tool{.Name = "list_memories",
           .Group = "memory_edit",
           .Description = pick("Lists this session's Subject's and Project's memory, newest "
                               "first, each text cut at 8000 characters.",
                               "Lists the person's memory at every level they see, every Project "
                               "and Subject of their organizations included, or the level or "
                               "place named, newest first, each text cut at 8000 characters."),
           .Schema = Schema(std::move(list)),
           .Unasked = true,
           .call = Bind(listMemories, s)},
      Tool{.Name = "create_memory",
           .Group = "memory_edit",
           .Description = pick("Creates a memory in this session's Subject, or its Project with "
                               "level project; their sessions recall it.",
                               "Creates a memory in the person's memory: personal, or an "
                               "organization's, Project's or Subject's they may write."),
           .Schema = Schema(std::move(create), {"title", "text"}),
           .Unasked = false,
           .call = Bind(createMemory, s)},
      Tool{.Name = "edit_memory",
           .Group = "memory_edit",
           .Description = pick("Writes a new version of a memory of this Subject or Project with "
                               "what you give; the rest is kept.",
                               "Writes a new version of one of the person's memories they may "
                               "edit (can_edit) with what you give; the rest is kept."),
           .Schema = Schema(std::move(edit)),
           .Unasked = false,
           .call = Bind(editMemory, s)},
      Tool{.Name = "forget_memory",
           .Group = "memory_edit",
           .Description = pick("Forgets a memory of this Subject or Project: kept, but no longer "
                               "recalled until restore_memory.",
                               "Forgets one of the person's memories they may edit: kept, but no "
                               "longer recalled until restore_memory."),
           .Schema = Schema(one),
           .Unasked = false,
           .call = [s](const base::Context& ctx, const conn& c,
                       const Args& a) { return forgetMemory(ctx, c, a, s, false); }},
      Tool{.Name = "restore_memory",
           .Group = "memory_edit",
           .Description = pick("Restores a forgotten memory of this Subject or Project.",
                               "Restores a forgotten memory of the person's."),
           .Schema = Schema(one),
           .Unasked = false,
           .call = [s](const base::Context& ctx, const conn& c,
                       const Args& a) { return forgetMemory(ctx, c, a, s, true); }},
      Tool{.Name = "promote_memory",
           .Group = "memory_edit",
           .Description = pick("Moves a memory of this Subject up to its Project, so its other "
                               "Subjects recall it.",
                               "Moves one of the person's memories a level up: a Subject's to its "
                               "Project, an organization Project's to the organization (Owner "
                               "and Admins only); never a personal one."),
           .Schema = Schema(std::move(promote)),
           .Unasked = false,
           .call = Bind(promoteMemory, s)},
      Tool{.Name = "memory_reviews",
           .Group = "memory_edit",
           .Description = pick("Lists the held memory reviews of this Subject and Project, newest "
                               "first: what learning or a note proposed, why, and what approving "
                               "it writes.",
                               "Lists the person's held memory reviews, newest first: what "
                               "learning or a note proposed, why, and what approving it writes."),
           .Schema = Schema({{"state", Prop("string", "open (default) or decided.")},
                             {"limit", Prop("integer", "1 to 50; default 20.")},
                             {"cursor", Prop("string", "next_cursor of the last page.")}}),
           .Unasked = true,
           .call = Bind(memoryReviews, s)},
      Tool{.Name = "decide_memory_review",
           .Group = "memory_edit",
           .Description = pick("Decides a held memory review of this Subject or Project once: "
                               "approve writes what it proposes, reject writes nothing, edit "
                               "writes your title, text and tags instead, as the person's own.",
                               "Decides one of the person's held memory reviews once: approve "
                               "writes what it proposes, reject writes nothing, edit writes your "
                               "title, text and tags instead, as the person's own."),
           .Schema = Schema({{"id", Prop("string", "The review's id (rv_…), from memory_reviews.")},
                             {"decision", Prop("string", "approve, reject or edit.")},
                             {"title", Prop("string", "With edit: the title.")},
                             {"text", Prop("string", "With edit: the text.")},
                             {"tags", stringsProp("With edit: the tags.")},
                             {"command_id", commandProp()}},
                            {"id", "decision"}),
           .Unasked = false,
           .call = Bind(decideMemoryReview, s)},
  };
}

}  // namespace quav::mcp
