// What the MCP server's tests share: a scripted host that holds the sessions, board entries,
// account copies, messages, people, projects and organization settings a test gives it, and
// answers the reads of them as the host and the account server would; a conn on it; and the
// session profile's tools called as the server calls them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/testing/scripted_host.h"
#include "app/ui/mcp/tool.h"
#include "app/ui/mcp/wire.h"
#include "base/context.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::mcp::testing {

using client::testing::Canned;
using client::testing::Envelope;
using client::testing::Logged;
using client::testing::ScriptedHost;

// npos + 1 wraps round to 0, so a path with no slash comes back whole. /v1/sessions/se_1 gives
// se_1, and a path that ends in a slash gives an empty string.
inline std::string LastSegment(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// The path's segment after the one named.
inline std::string SegmentAfter(const std::string& path, const std::string& name) {
  // The name must stand between two slashes, so sessions is not found in /my-sessions/x, nor where
  // it ends the path.
  size_t at = path.find("/" + name + "/");
  if (at == std::string::npos) return "";
  // Steps over the name and both its slashes. In /a/sessions/se_1/messages the match is at 2, so
  // the segment starts at 2 + 8 + 2 = 12 and runs to the slash at 16: se_1. With no further slash
  // the count is larger than what is left, and substr takes the rest.
  at += name.size() + 2;
  return path.substr(at, path.find('/', at) - at);
}

// Every value of the query's name, in order.
inline std::vector<std::string> QueryValues(const std::string& query, const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0;
  // After the last pair at is one past the size, which ends the loop. When at equals the size,
  // substr is still legal and gives an empty pair, so an empty query or a trailing & adds nothing.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    // The = is part of the test, so ids does not match ids_after=x. A value is returned as it
    // stands in the query; nothing is percent-decoded here.
    if (pair.starts_with(name + "=")) out.push_back(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return out;
}
// The last value wins when a name is repeated: limit=5&limit=9 gives 9. nullopt means that the
// name is absent, while limit= gives an empty string.
inline std::optional<std::string> QueryValue(const std::string& query, const std::string& name) {
  std::vector<std::string> all = QueryValues(query, name);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Fills the rest with fixed values, so a test names only what it checks. An empty subject leaves
// SubjectID unset, while ProjectID is assigned even when empty.
inline api::Session SessionRec(std::string id, std::string project = "", std::string subject = "",
                               std::string title = "") {
  api::Session s;
  s.ID = std::move(id);
  s.ProjectID = std::move(project);
  // Reads s.ID because id has been moved from by now. se_1 with no title becomes "about se_1".
  s.Title = title.empty() ? "about " + s.ID : std::move(title);
  s.Harness = "echo";
  s.State = api::SessionState::ACTIVE;
  s.DeviceID = "dv_1";
  s.Version = "1";
  s.CreatedAt = "2026-01-01T00:00:00.000Z";
  s.UpdatedAt = "2026-01-01T00:00:00.000Z";
  if (!subject.empty()) s.SubjectID = std::move(subject);
  return s;
}

// Unlike SessionRec, this assigns an empty subject, owner or agent as it comes. Rig::Meta files
// the entry under its Session, so that must be the id the test will ask for.
inline api::SessionMeta MetaRec(std::string session, std::string project, std::string subject = "",
                                std::string owner = "", std::string agent = "") {
  api::SessionMeta m;
  m.Session = std::move(session);
  m.Device = "dv_1";
  m.Owner = std::move(owner);
  m.Agent = std::move(agent);
  m.Project = std::move(project);
  m.Subject = std::move(subject);
  m.WorkStatus = api::WorkStatus::TODO;
  m.Labels = std::vector<std::string>{};
  m.Version = "v1";
  m.CreatedAt = "2026-01-01T00:00:00.000Z";
  m.UpdatedAt = "2026-01-01T00:00:00.000Z";
  m.CanOperate = true;
  return m;
}

// The ID is derived from seq, 7 giving ms_7, so two messages with the same seq share an ID, even
// across sessions.
inline std::shared_ptr<api::Message> MessageRec(
    int64_t seq, std::string text, api::MessageAuthor author = api::MessageAuthor::AGENT) {
  auto m = std::make_shared<api::Message>();
  m->ID = "ms_" + std::to_string(seq);
  m->Seq = seq;
  m->Author = author;
  m->Text = std::move(text);
  m->Final = true;
  m->RuntimeID = "rt_1";
  m->CreatedAt = "2026-01-01T00:00:00.000Z";
  m->UpdatedAt = "2026-01-01T00:00:00.000Z";
  return m;
}

// Echoes the command_id of the request's write_meta, so the receipt matches the write it answers;
// without a command_id the field is empty. The Rig scripts only reads, so a test of a write
// scripts that answer on host itself.
inline std::shared_ptr<api::Receipt> ReceiptOf(const std::string& body) {
  auto r = std::make_shared<api::Receipt>();
  Json j = ReadTree(body, false);
  r->CommandID = j["write_meta"].value("command_id", "");
  r->Outcome = api::WriteOutcome::APPLIED;
  r->RecordedAt = "2026-01-01T00:00:00.000Z";
  return r;
}

inline Canned Missing(const std::string& what) {
  return {404, Envelope(api::Code::NOT_FOUND, "no " + what, "id")};
}

// A scripted host that answers from what the test put in it. Its state is guarded by one lock;
// the scripts read it on the requests' threads.
class Rig {
  // First, so that the host, which reads them, stops before they go.
  std::mutex mu_;  // guards the maps below
  // Keyed by session id. Local replaces an entry whole, and Status changes one in place.
  std::map<std::string, api::GetSessionResult> local_;
  std::map<std::string, api::SessionMeta> metas_;
  // Kept apart from local_, so one session id can be held here, there, in both or in neither.
  std::map<std::string, api::GetSessionCopyResult> copies_;
  // Keyed by session id and read for local sessions and copies alike. MessagesAnswer relies on
  // each list being in rising Seq order and does not sort.
  std::map<std::string, std::vector<std::shared_ptr<api::Message>>> messages_;
  std::map<std::string, std::string> people_;
  std::map<std::string, std::string> projects_;
  std::map<std::string, bool> orgs_;

 public:
  // The scripts capture this, so the rig has to stay where it was built; the mutex member already
  // rules out copying and moving it. The session becomes the conn's, and an empty one gives a conn
  // that is in no session.
  explicit Rig(std::string session = "se_self") {
    c.Client = std::make_shared<client::Client>(host.NewClient());
    c.session = std::move(session);
    // The answer is built from the maps at each request, so what a test changes between two calls
    // shows in the next one.
    host.On("session GetSession", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      auto it = local_.find(LastSegment(l.path));
      if (it == local_.end()) return Missing("session");
      return Canned{200, api::ToJSON(it->second)};
    });
    host.On("sessions GetSessionMeta", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      auto it = metas_.find(LastSegment(l.path));
      if (it == metas_.end()) return Missing("board entry");
      api::GetSessionMetaResult r;
      r.Meta = std::make_shared<api::SessionMeta>(it->second);
      return Canned{200, api::ToJSON(r)};
    });
    host.On("sessions GetSessionCopy", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      auto it = copies_.find(LastSegment(l.path));
      if (it == copies_.end()) return Missing("copy");
      return Canned{200, api::ToJSON(it->second)};
    });
    // Takes no lock here, because MessagesAnswer locks mu_ itself and a std::mutex must not be
    // locked twice by one thread. The id stands inside the path, so it is found by the segment
    // before it.
    host.On("session ListMessages", [this](const Logged& l) {
      return Canned{200, MessagesAnswer(SegmentAfter(l.path, "sessions"), l.query, false)};
    });
    host.On("sessions ListSessionCopyMessages", [this](const Logged& l) {
      return Canned{200, MessagesAnswer(SegmentAfter(l.path, "copies"), l.query, true)};
    });
    host.On("identity ListPeople", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      api::ListPeopleResult r;
      // Engages the optional list, so that when nobody matches the answer holds an empty list and
      // not an unset field.
      r.Items.emplace();
      // People come back in the order of the ids asked for. An unknown id is skipped without an
      // error, and an id given twice is answered twice.
      for (const std::string& id : QueryValues(l.query, "ids")) {
        auto it = people_.find(id);
        if (it == people_.end()) continue;
        auto p = std::make_shared<api::Person>();
        p->ID = id;
        p->Username = it->second;
        r.Items->push_back(p);
      }
      return Canned{200, api::ToJSON(r)};
    });
    host.On("project GetProject", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      auto it = projects_.find(LastSegment(l.path));
      if (it == projects_.end()) return Missing("project");
      api::GetProjectResult r;
      r.Project = std::make_shared<api::Project>();
      r.Project->ID = it->first;
      r.Project->Name = "project " + it->first;
      r.Project->Repos = std::vector<std::shared_ptr<api::ProjectRepo>>{};
      r.Project->Version = "1";
      r.Project->CreatedBy = "ac_x";
      r.Project->CreatedAt = r.Project->UpdatedAt = "2026-01-01T00:00:00.000Z";
      if (!it->second.empty()) r.Project->Org = it->second;
      return Canned{200, api::ToJSON(r)};
    });
    host.On("memory ListOrgSettings", [this](const Logged& l) {
      std::lock_guard lock(mu_);
      const std::string org = SegmentAfter(l.path, "orgs");
      auto it = orgs_.find(org);
      if (it == orgs_.end()) return Missing("organization");
      api::ListOrgSettingsResult r;
      r.Items.emplace();
      auto f = std::make_shared<api::SettingField>();
      f->Name = "memory.off";
      // The setting's value is text, not a boolean: Org("or_1", true) is answered as memory.off
      // with the string "true".
      f->Value = it->second ? "true" : "false";
      f->Options = std::vector<std::string>{};
      r.Items->push_back(f);
      return Canned{200, api::ToJSON(r)};
    });
  }

  // A session this host holds, with its status.
  void Local(api::Session s, api::SessionStatus status = api::SessionStatus::IDLE) {
    std::lock_guard lock(mu_);
    api::GetSessionResult r;
    r.Summary = std::make_shared<api::SessionSummary>();
    r.Summary->Status = status;
    // Copied before s is moved from on the next line, since the map key is still needed after
    // that.
    const std::string id = s.ID;
    r.Summary->Session = std::make_shared<api::Session>(std::move(s));
    local_[id] = std::move(r);
  }
  void Status(const std::string& id, api::SessionStatus status) {
    std::lock_guard lock(mu_);
    // at throws std::out_of_range for a session that Local never added, where operator[] would
    // make an entry with a null Summary.
    local_.at(id).Summary->Status = status;
  }
  // A board entry.
  void Meta(api::SessionMeta m) {
    std::lock_guard lock(mu_);
    // std::move is only a cast; the move itself happens in the assignment, after m.Session has
    // been read as the key.
    metas_[m.Session] = std::move(m);
  }
  // The account copy of another device's session.
  void Copy(api::Session s, std::optional<api::SessionStatus> status = std::nullopt,
            bool needs = false) {
    std::lock_guard lock(mu_);
    api::GetSessionCopyResult r;
    r.Device = "dv_other";
    r.Level = api::SessionCopyLevel::READ;
    // Without a status the answer's Status stays null and needs has no effect.
    if (status) {
      r.Status = std::make_shared<api::SessionStatusNow>();
      r.Status->Session = s.ID;
      r.Status->Status = *status;
      r.Status->NeedsYou = needs;
    }
    const std::string id = s.ID;
    r.Session = std::make_shared<api::Session>(std::move(s));
    copies_[id] = std::move(r);
  }
  // A session's messages, in seq order.
  void Messages(const std::string& id, std::vector<std::shared_ptr<api::Message>> messages) {
    std::lock_guard lock(mu_);
    messages_[id] = std::move(messages);
  }
  void Add(const std::string& id, std::shared_ptr<api::Message> m) {
    std::lock_guard lock(mu_);
    // Appends without sorting, so m's Seq must be above those already there. A session with no
    // list yet gets one.
    messages_[id].push_back(std::move(m));
  }
  void Person(const std::string& id, const std::string& username) {
    std::lock_guard lock(mu_);
    people_[id] = username;
  }
  // A project and its organization (empty for a personal one).
  void Project(const std::string& id, const std::string& org = "") {
    std::lock_guard lock(mu_);
    projects_[id] = org;
  }
  // An organization and whether it keeps itself out of memory.
  void Org(const std::string& id, bool memory_off) {
    std::lock_guard lock(mu_);
    orgs_[id] = memory_off;
  }

  // The tool of that name of the rig's profile, as the server runs it on the conn.
  Json Call(const std::string& tool, const Json& args = Json::object(),
            const base::Context& ctx = base::Context().WithTimeout(std::chrono::seconds(30))) {
    // The tools are built anew for each call, so a test may change profile between calls. What a
    // tool throws passes through to the caller.
    for (const Tool& t : Tools(profile)) {
      if (t.Name == tool) return t.call(ctx, c, Args(args));
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with a null
    // Json. Through Refusal a misspelt tool name therefore gives an empty string as well as the
    // recorded failure.
    ADD_FAILURE() << "no tool " << tool;
    return Json();
  }
  // The failure's text the agent reads, or empty when the call succeeded.
  std::string Refusal(const std::string& tool, const Json& args = Json::object()) {
    try {
      Call(tool, args);
    } catch (const std::exception& e) {
      return errText(e);
    }
    return "";
  }
  // The operations the host was asked for, in order.
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const Logged& l : host.Requests()) out.push_back(l.op);
    return out;
  }

  ScriptedHost host;
  // Public, so that a test can set its fields, such as secretary, before a Call.
  conn c;
  // The profile whose tools Call runs.
  std::string profile = "session";

 private:
  // Pages one session's messages in either of two ways: with latest=true the newest ones, below
  // before when that is given, and otherwise the oldest ones above after. Both pages run in rising
  // Seq order.
  std::string MessagesAnswer(const std::string& id, const std::string& query, bool copy) {
    std::lock_guard lock(mu_);
    // operator[] makes an empty list for an unknown id, so such a session is answered with an
    // empty page, not with a 404.
    const auto& all = messages_[id];
    const int64_t limit = std::stoll(QueryValue(query, "limit").value_or("200"));
    const bool latest = QueryValue(query, "latest").value_or("") == "true";
    const int64_t after = std::stoll(QueryValue(query, "after").value_or("0"));
    const std::optional<std::string> before = QueryValue(query, "before");
    std::vector<std::shared_ptr<api::Message>> page;
    bool more = false;
    if (latest) {
      std::vector<std::shared_ptr<api::Message>> below;
      for (const auto& m : all) {
        if (!before || m->Seq < std::stoll(*before)) below.push_back(m);
      }
      // With seqs 1 to 5, before=5 and limit=3, below holds 1 to 4, from is 4 - 3 = 1 and the page
      // is 2, 3, 4 with more true. The size test keeps the unsigned subtraction from wrapping.
      const size_t from = below.size() > static_cast<size_t>(limit) ? below.size() - limit : 0;
      page.assign(below.begin() + static_cast<std::ptrdiff_t>(from), below.end());
      more = from > 0;
    } else {
      for (const auto& m : all) {
        if (m->Seq <= after) continue;
        // Tested before the push, so more is set only when a further message exists: limit=2 over
        // two messages leaves it false, over three makes it true.
        if (page.size() == static_cast<size_t>(limit)) {
          more = true;
          break;
        }
        page.push_back(m);
      }
    }
    if (copy) {
      api::ListSessionCopyMessagesResult r;
      r.Items = page;
      r.More = more;
      return api::ToJSON(r);
    }
    api::ListMessagesResult r;
    r.Items = page;
    // Next is the last Seq held for the session, not the last on the page: seqs 1 to 5 with
    // limit=2 give messages 1 and 2 and a Next of 5. Only the copy's answer carries more.
    r.Next = all.empty() ? 0 : all.back()->Seq;
    return api::ToJSON(r);
  }
};

}  // namespace quav::mcp::testing
