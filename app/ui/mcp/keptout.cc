/*
 * Decides whether what a session or flow run says may reach the secretary, and cuts JSON answers
 * down where it may not. A keptReader leads from a session to its project and from there to a
 * keptVerdict, whose texts then stand in for what is withheld. A lookup that fails gives kept and
 * unknown together, so an error withholds content instead of showing it. refuseKept and the
 * redactions that take a conn do nothing outside the secretary profile; redactRun has no such
 * check and strips under whatever verdict it is handed.
 */
#include "app/ui/mcp/keptout.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/composite.h"
#include "server/api/model/device_data.h"
#include "server/api/model/flow.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

// What survives of a kept-out session object, beside its title.
constexpr std::array<std::string_view, 13> kSessionKeys = {
    "id",      "project_id", "subject_id", "harness",     "state",     "device_id", "agent_name",
    "purpose", "created_at", "updated_at", "archived_at", "opened_at", "version"};

// Gives "" alike for a non-object, an absent key and a value that is no string. Callers pass the
// result on as an id, and the reader answers an empty id with not kept, without asking the host.
std::string TextAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Does nothing on a non-object or an absent key, which lets redactRun pass nested values without
// checking them first.
void Erase(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  if (auto it = object.find(key); it != object.end()) object.erase(it);
}

}  // namespace

std::string keptVerdict::name(std::string_view session) const {
  if (org.empty()) return fmt::format("session {} of an organization", session);
  return fmt::format("session {} of organization {}", session, org);
}

Json keptVerdict::note() const {
  Json n = {{"why", unknown ? "whether its organization keeps itself out of memory could not be "
                              "read: nothing it says is given to you"
                            : "its organization keeps itself out of memory (memory.off): nothing "
                              "it says is given to you"}};
  if (!org.empty()) n["org"] = org;
  return n;
}

client::Error keptVerdict::refusal(std::string_view session) const {
  std::string message =
      unknown ? fmt::format(
                    "whether the organization of session {} keeps itself out of memory "
                    "could not be read, so you do not read it now",
                    session)
              : fmt::format(
                    "{} keeps itself out of memory (memory.off): you do not read it; tell "
                    "the person to read it themselves",
                    name(session));
  return hostError(api::Code::FAILED_PRECONDITION, "session_id", std::move(message));
}

keptVerdict keptReader::project(const base::Context& ctx, const std::string& id) {
  if (id.empty() || !on_) return {};
  if (auto it = projects_.find(id); it != projects_.end()) return it->second;
  client::KeptOut k = c_.Client->ProjectKeptOutOfMemory(ctx, id);
  // A failure sets kept as well as unknown, so callers that test only kept still withhold. The
  // organization is carried over even then.
  keptVerdict v{
      .kept = k.kept_out || k.failure != nullptr, .unknown = k.failure != nullptr, .org = k.org};
  // Failed verdicts are remembered too: this reader does not ask again, and only a new reader sees
  // a host that has recovered.
  projects_.emplace(id, v);
  return v;
}

keptVerdict keptReader::org(const base::Context& ctx, const std::string& id) {
  if (id.empty() || !on_) return {};
  if (auto it = orgs_.find(id); it != orgs_.end()) return it->second;
  // The id is set before the call that may throw, so an unknown verdict still names its
  // organization.
  keptVerdict v{.org = id};
  try {
    v.kept = c_.Client->OrgKeptOutOfMemory(ctx, id);
  } catch (const std::exception&) {
    v.kept = v.unknown = true;
  }
  orgs_.emplace(id, v);
  return v;
}

// Only the project's verdict is remembered; the session itself is looked up again on each call. A
// session found nowhere, or one without a project, leaves the project empty and so comes out as
// not kept, while a lookup that throws comes out as kept and unknown.
keptVerdict keptReader::session(const base::Context& ctx, const std::string& id) {
  if (id.empty() || !on_) return {};
  sessionPlace place;
  try {
    place = sessionProject(ctx, c_, id);
  } catch (const std::exception&) {
    return {.kept = true, .unknown = true};
  }
  return project(ctx, place.project);
}

// The reader holds a reference to c, so c must outlive it.
keptReader newKeptReader(const conn& c) { return keptReader(c, c.secretary); }

sessionPlace sessionProject(const base::Context& ctx, const conn& c, const std::string& id) {
  std::exception_ptr first;
  try {
    api::GetSessionResult r = c.Client->GetSession(ctx, id);
    sessionPlace p{.found = true};
    // A record without a project still returns found true with an empty project, which keeps it
    // apart from a session that does not exist.
    if (r.Summary && r.Summary->Session) p.project = r.Summary->Session->ProjectID;
    return p;
  } catch (const std::exception&) {
    first = std::current_exception();
  }
  try {
    api::GetSessionCopyResult r = c.Client->GetSessionCopy(ctx, id);
    sessionPlace p{.found = true};
    if (r.Session) p.project = r.Session->ProjectID;
    return p;
  } catch (const std::exception& second) {
    // The host's own failure goes first unless it was a plain not found, because the session may
    // then exist although the copy is missing. For example, INTERNAL from GetSession and NOT_FOUND
    // from GetSessionCopy throws the INTERNAL one; only not found from both returns found false.
    const bool first_missing =
        base::WithFailure(first, [](const std::exception& e) { return notFound(e); });
    if (!first_missing) std::rethrow_exception(first);
    if (notFound(second)) return {};
    throw;
  }
}

void refuseKept(const base::Context& ctx, const conn& c, const std::string& session) {
  if (!c.secretary) return;
  keptReader reader(c, true);
  keptVerdict v = reader.session(ctx, session);
  if (v.kept) throw v.refusal(session);
}

bool redactHolder(const base::Context& ctx, keptReader& reader, Json& holder,
                  const std::vector<std::string>& keep) {
  if (!holder.is_object()) return false;
  auto s = holder.find("session");
  if (s == holder.end() || !s->is_object()) return false;
  // The verdict goes by the project_id inside the object, so no session is looked up, and an
  // object without one is left as it is.
  const keptVerdict v = reader.project(ctx, TextAt(*s, "project_id"));
  if (!v.kept) return false;
  // Built in full before the loop below, which erases the old session object that s points into.
  Json session = {{"title", v.name(TextAt(*s, "id"))}};
  for (std::string_view key : kSessionKeys) {
    if (auto it = s->find(key); it != s->end()) session[std::string(key)] = *it;
  }
  for (auto it = holder.begin(); it != holder.end();) {
    // The old session object goes as well unless keep names it; the new one is put in after the
    // loop.
    bool kept_key = false;
    for (const std::string& k : keep) kept_key = kept_key || it.key() == k;
    it = kept_key ? std::next(it) : holder.erase(it);
  }
  holder["session"] = std::move(session);
  holder["kept_out_of_memory"] = v.note();
  return true;
}

void redactMoved(const base::Context& ctx, const conn& c, Json& answer) {
  if (!c.secretary || !answer.is_object()) return;
  keptReader reader(c, true);
  redactHolder(ctx, reader, answer, {"receipt"});
}

void redactWaiting(const base::Context& ctx, const conn& c, Json& answer) {
  if (!c.secretary || !answer.is_object()) return;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return;
  // One reader serves the whole list, so items of the same project cost one question to the host.
  keptReader reader(c, true);
  for (Json& item : *items) {
    if (!item.is_object()) continue;
    auto summary = item.find("session");
    if (summary == item.end() || !summary->is_object()) continue;
    // The holder here is the item's summary, which has the session object under its own "session"
    // key: item.session.session. Items that are not kept out stay untouched.
    if (!redactHolder(ctx, reader, *summary, {"status", "unread"})) continue;
    auto requests = item.find("requests");
    // Counted before the list is emptied: two requests become an empty array and requests_open 2.
    // A missing or non-array value counts as 0.
    const size_t open = requests != item.end() && requests->is_array() ? requests->size() : 0;
    item["requests"] = Json::array();
    item["requests_open"] = open;
    Erase(item, "last_reply");
  }
}

void redactInbox(const base::Context& ctx, const conn& c, Json& answer) {
  if (!c.secretary || !answer.is_object()) return;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return;
  keptReader reader(c, true);
  for (Json& item : *items) {
    // An inbox item carries the session's id as text, not an object, so the project has to be
    // looked up through the reader.
    const std::string session = TextAt(item, "session");
    if (session.empty()) continue;
    const keptVerdict v = reader.session(ctx, session);
    if (!v.kept) continue;
    item["title"] = v.name(session);
    item["kept_out_of_memory"] = v.note();
  }
}

// The verdict only supplies the note; callers must look at kept themselves before calling.
void redactRun(const keptVerdict& verdict, Json& run) {
  if (!run.is_object()) return;
  for (std::string_view key : {"inputs", "outputs", "reason", "title"}) Erase(run, key);
  if (auto outer = run.find("outer"); outer != run.end()) Erase(*outer, "title");
  if (auto nodes = run.find("nodes"); nodes != run.end() && nodes->is_array()) {
    for (Json& node : *nodes) {
      if (!node.is_object()) continue;
      Erase(node, "reason");
      auto tries = node.find("tries");
      // A node without tries, or a try without runs, is passed over, and the rest of the run is
      // still stripped.
      if (tries == node.end() || !tries->is_array()) continue;
      for (Json& attempt : *tries) {
        if (!attempt.is_object()) continue;
        for (std::string_view key : {"output", "reason", "ask"}) Erase(attempt, key);
        auto runs = attempt.find("runs");
        if (runs == attempt.end() || !runs->is_array()) continue;
        for (Json& inner : *runs) {
          for (std::string_view key : {"title", "reason", "item"}) Erase(inner, key);
        }
      }
    }
  }
  run["kept_out_of_memory"] = verdict.note();
}

keptVerdict runsKept(const base::Context& ctx, const conn& c, const std::string& flow,
                     const std::string& subject) {
  keptReader reader = newKeptReader(c);
  try {
    // The flow decides when both ids are given; the subject is asked only when the flow is empty.
    // An answer without its record gives an empty id and thus not kept.
    if (!flow.empty()) {
      api::GetFlowResult r = c.Client->GetFlow(ctx, flow);
      return reader.project(ctx, r.Flow ? r.Flow->Project : std::string());
    }
    api::GetSubjectResult r = c.Client->GetSubject(ctx, subject);
    return reader.org(ctx, r.Subject ? r.Subject->GetOrg() : std::string());
  } catch (const std::exception&) {
    return {.kept = true, .unknown = true};
  }
}

}  // namespace quav::mcp
