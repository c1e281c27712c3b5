// What a session's opening instructions are told of it by the records: its place in words, read
// from the copy when the copy is the signed-in account's, from the personal owner's projects
// while nobody is signed in, and the skills a hosted agent enables.
#include <string>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/memories.h"
#include "app/module/records/service/memories_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/people_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/utf8.h"
#include "server/api/model/codec.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::records::service {

namespace {

// The personal owner's answer through its signed-out reader of the route; none when it has no
// such reader or the record is not there.
template <class Req, class Res>
std::shared_ptr<Res> personal(const OpFns& readers, const std::string& key, std::string id) {
  // Req and Res have to be the types of the route named by key, since the reader works on untyped
  // pointers. An empty id is answered as not there without running the reader.
  auto it = readers.find(key);
  if (it == readers.end() || id.empty()) return nullptr;
  Req req;
  req.ID = std::move(id);
  try {
    // The cast is unchecked, so a Res of another route would be misread rather than refused. req
    // lives on this stack frame and is lent for the call.
    return std::static_pointer_cast<Res>(it->second(Req::kDescription, &req));
  } catch (const std::exception&) {
    // A reader that throws counts as a record that is not there, so one failed lookup leaves the
    // rest of the place intact.
    return nullptr;
  }
}

// Reads one record of the copy by server, source, kind and key and decodes it as R; null when the
// key is empty, the row is missing or the body does not decode. Store failures are not caught by
// the read itself, which is why PlaceText wraps its calls in safe.
template <class R>
std::shared_ptr<R> copied(store::Store& st, const std::string& server, std::string_view source,
                          std::string_view kind, const std::string& key) {
  if (key.empty()) return nullptr;
  std::optional<std::string> body;
  // The body is taken out of the transaction and decoded after it ends, so the store is not held
  // during the parse.
  st.Read([&](store::Tx& tx) { body = dal::Body(tx, {server, source, kind, key}); });
  if (!body) return nullptr;
  try {
    return std::make_shared<R>(api::FromJSON<R>(*body));
  } catch (const base::Error&) {
    return nullptr;
  }
}

// The failure of a skill answer that lacks what a session needs of it.
base::Error incompleteSkill() {
  return base::Error(port::ErrNoAnswer, std::string(port::ErrNoAnswer.text) +
                                            ": GetSkill returned an incomplete skill");
}

}  // namespace

// With no Owners set there is nothing to switch between, and the personal owner counts as current.
bool Memories::homeOwner() { return opt_.Owners == nullptr || opt_.Owners->Current() == "local"; }

// Picks a source for three lookups (session meta, project, subject), then fills the place from
// them in one common sequence. What cannot be found stays empty, and the ids given by the caller
// are kept.
Place Memories::PlaceText(const std::string& session, const std::string& project,
                          const std::string& subject) {
  Place p;
  p.Project = project;
  p.Subject = subject;

  // One of the two branches below has to set all three before they are called, as an empty
  // std::function throws. A null result means not known.
  std::function<std::shared_ptr<api::SessionMeta>(const std::string&)> meta_of;
  std::function<std::shared_ptr<api::Project>(const std::string&)> project_of;
  std::function<std::shared_ptr<api::Subject>(const std::string&)> subject_of;
  std::optional<port::Login> login;
  try {
    // A throw here is taken as signed out, and login stays empty.
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
  }

  if (!login && opt_.Personal != nullptr && homeOwner()) {
    const OpFns& readers = opt_.SignedOut;
    // Holding readers by reference is sound because it refers to the service's options and the
    // lookups do not outlive this call.
    meta_of = [&readers](const std::string& id) {
      auto r = personal<api::GetSessionMetaRequest, api::GetSessionMetaResult>(
          readers, "sessions.GetSessionMeta", id);
      return r ? r->Meta : nullptr;
    };
    project_of = [&readers](const std::string& id) {
      auto r = personal<api::GetProjectRequest, api::GetProjectResult>(readers,
                                                                       "project.GetProject", id);
      return r ? r->Project : nullptr;
    };
    subject_of = [&readers](const std::string& id) {
      auto r = personal<api::GetSubjectRequest, api::GetSubjectResult>(readers,
                                                                       "project.GetSubject", id);
      return r ? r->Subject : nullptr;
    };
  } else {
    // Nobody is signed in and the personal owner is not there to ask, so the place is just the ids
    // given.
    if (!login) return p;
    // Set before the copy is checked, so the username is told even when the copy belongs to
    // another account.
    p.Username = login->Username;
    // Only a copy of this very login is read: the place never hands the copy over.
    bool ours = false;
    // A failed check leaves ours false, so the copy then goes unread.
    try {
      st_.Read([&](store::Tx& tx) { ours = dal::CopyOf(tx, login->Server, login->AccountID); });
    } catch (const std::exception&) {
    }
    if (!ours) return p;
    const std::string server = login->Server;
    // Wraps a lookup so that a store failure reads as not found. The return type is spelled out
    // because return fn(id) and return nullptr would otherwise deduce two different types.
    auto safe = [](auto fn) {
      return [fn](const std::string& id) -> decltype(fn(id)) {
        try {
          return fn(id);
        } catch (const std::exception&) {
          return nullptr;
        }
      };
    };
    meta_of = safe([this, server](const std::string& id) {
      return copied<api::SessionMeta>(st_, server, "session", "meta", id);
    });
    project_of = safe([this, server](const std::string& id) {
      return copied<api::Project>(st_, server, "project", "project", id);
    });
    subject_of = safe([this, server](const std::string& id) {
      return copied<api::Subject>(st_, server, "project", "subject", id);
    });
  }

  // The people table's names; the signed-in person's own from the login.
  auto username = [&](const std::string& account) -> std::string {
    if (account.empty()) return "";
    // The login's own name needs no lookup in the people table. For other accounts, an id that
    // does not have the form of an account id gives an empty name.
    if (login && account == login->AccountID) return login->Username;
    return People::isAccountID(account) ? people_.heldUsername(account) : "";
  };
  // The session comes first because its meta can supply the project and subject looked up next.
  // With project "" and a meta naming "p1", the project read is "p1"; with project "p2" given,
  // "p2" stands.
  if (!session.empty()) {
    if (std::shared_ptr<api::SessionMeta> m = meta_of(session)) {
      p.Owner = username(m->Owner);
      p.AssignedBy = username(m->AssignedBy);
      p.Agent = m->Agent;
      if (p.Project.empty()) p.Project = m->Project;
      if (p.Subject.empty()) p.Subject = m->Subject;
    }
  }
  if (!p.Project.empty()) {
    if (std::shared_ptr<api::Project> pr = project_of(p.Project)) {
      p.ProjectName = pr->Name;
      p.Org = pr->Org.value_or("");
      // Tells a project that was found but has an empty name from one that was not found.
      p.ProjectKnown = true;
    }
  }
  if (!p.Subject.empty()) {
    if (std::shared_ptr<api::Subject> s = subject_of(p.Subject)) {
      p.SubjectTitle = s->Title;
      p.SubjectDescription = s->Description.value_or("");
    }
  }
  return p;
}

// Signed in, the skill is asked of the account server, not read from the copy; signed out, the
// personal owner's reader answers. Unlike PlaceText, it throws when there is no usable skill.
api::Skill Memories::Skill(const base::Context& ctx, const std::string& id) {
  std::optional<port::Login> login;
  try {
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
    auto it = opt_.SignedOut.find("project.GetSkill");
    // Without a reader, or with another owner current, the sign-in failure itself is rethrown, so
    // the caller learns why there is no skill.
    if (it == opt_.SignedOut.end() || !homeOwner()) throw;
    api::GetSkillRequest req;
    req.ID = id;
    auto got = std::static_pointer_cast<api::SkillResult>(
        it->second(api::GetSkillRequest::kDescription, &req));
    if (got == nullptr || got->Skill == nullptr) {
      throw incompleteSkill();
    }
    return *got->Skill;
  }
  api::GetSkillRequest req;
  req.ID = id;
  const std::shared_ptr<api::SkillResult> got =
      opt_.Server->GetSkill(ctx, login->Server, login->Token, req);
  const api::Skill* s = got->Skill.get();
  // The answer has to be for the id asked and carry a version and some text; content of only
  // spaces and newlines trims to empty and is refused.
  if (s == nullptr || s->ID != id || s->Version.empty() ||
      base::TrimUnicodeSpace(s->Content).empty()) {
    throw incompleteSkill();
  }
  return *s;
}

}  // namespace quav::records::service
