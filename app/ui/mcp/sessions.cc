// The sessions tool: the person's sessions, newest first, a page at a time: this host's through
// its own list, or every device's as each last uploaded them, merged and paged here. In the
// secretary profile a session of an organization that keeps itself out of memory is redacted.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/keptout.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"

namespace quav::mcp {
namespace {

constexpr int64_t kMostSessions = 100;

template <class R>
Json Record(const R& r) {
  return ReadTree(api::ToJSON(r), false);
}

// The Project names and Subject titles of one call, each read once; the id when none reads.
class placeNames {
 public:
  explicit placeNames(const conn& c) : c_(c) {}

  std::string projectName(const base::Context& ctx, const std::string& id) {
    return Cached(projects_, id, [&] {
      const api::GetProjectResult r = c_.Client->GetProject(ctx, id);
      return r.Project ? r.Project->Name : std::string();
    });
  }
  std::string subjectName(const base::Context& ctx, const std::string& id) {
    return Cached(subjects_, id, [&] {
      const api::GetSubjectResult r = c_.Client->GetSubject(ctx, id);
      return r.Subject ? r.Subject->Title : std::string();
    });
  }

 private:
  // A failed read is stored too, as the id itself. If two rows are in pr_gone and its read throws,
  // the first row stores "pr_gone" and the second takes it from the map without asking again. An
  // empty name counts as unread.
  template <class F>
  static std::string Cached(std::map<std::string, std::string>& cache, const std::string& id,
                            F read) {
    if (auto it = cache.find(id); it != cache.end()) return it->second;
    std::string shown;
    try {
      shown = read();
    } catch (const std::exception&) {
      // A name that cannot be read shows the id; the listing does not fail for it.
    }
    if (shown.empty()) shown = id;
    return cache.emplace(id, shown).first->second;
  }

  const conn& c_;
  std::map<std::string, std::string> projects_;
  std::map<std::string, std::string> subjects_;
};

// The common ground of the two listings: each fills this from its own records and sessionRow makes
// the row from it, so both give short rows of the same form.
struct rowFacts {
  std::string title;
  api::SessionState state{};
  api::SessionStatus status{};
  std::string agent;
  std::string project;
  std::string subject;
  std::vector<std::string> times;  // not empty
};

Json sessionRow(const base::Context& ctx, placeNames& names, const keptVerdict& verdict,
                const std::string& id, const rowFacts& f) {
  // An unknown verdict is treated as kept, so the real title is shown only when the verdict is
  // neither.
  const bool kept = verdict.kept || verdict.unknown;
  // Times are compared as text, which gives time order as long as they share one format; an empty
  // time sorts lowest and loses to a real one.
  Json row = {{"session_id", id},
              {"title", kept ? verdict.name(id) : f.title},
              {"state", lower(f.state)},
              {"status", lower(f.status)},
              {"last_active", *std::max_element(f.times.begin(), f.times.end())}};
  if (!f.agent.empty()) row["agent"] = f.agent;
  // Returns before the name lookups, so a kept row has the bare Project id, no Project name and no
  // mention of the Subject. The Agent's name, added above, does stay.
  if (kept) {
    row["project_id"] = f.project;
    row["kept_out_of_memory"] = verdict.note();
    return row;
  }
  if (!f.project.empty()) row["project"] = names.projectName(ctx, f.project);
  if (!f.subject.empty()) row["subject"] = names.subjectName(ctx, f.subject);
  return row;
}

// The fields are listed one by one, so a field added to Session stays out of a redacted record
// until it is added here too. Workdir is one that is left out, and the title is the one the
// verdict makes.
Json keptRecord(const api::Session& s, const keptVerdict& verdict) {
  return {{"id", s.ID},
          {"title", verdict.name(s.ID)},
          {"project_id", s.ProjectID},
          {"subject_id", s.GetSubjectID()},
          {"harness", s.Harness},
          {"state", lower(s.State)},
          {"device_id", s.DeviceID},
          {"agent_name", s.GetAgentName()},
          {"created_at", s.CreatedAt},
          {"updated_at", s.UpdatedAt}};
}

bool Flag(const Args& args, std::string_view name) {
  // Just a JSON true counts. A missing argument, the string "true" and the number 1 read as false
  // without an error.
  const Json* j = args.get(name);
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

// The offset an everywhere cursor holds: "t" and a decimal number.
size_t EverywhereOffset(const std::string& cursor) {
  // No cursor means the first page. The return must also come first because the pointer below
  // starts one character past the beginning.
  if (cursor.empty()) return 0;
  size_t offset = 0;
  const char* begin = cursor.data() + 1;
  const char* end = cursor.data() + cursor.size();
  auto [at, ec] = std::from_chars(begin, end, offset);
  // The whole rest must be digits that fit: "t20" gives 20, while "t", "t-1", "x20" and "t20x" are
  // refused, as is a number too big for size_t, which from_chars reports in ec.
  if (cursor[0] != 't' || begin == end || ec != std::errc() || at != end) {
    throw base::Error("cursor is not one sessions gave with everywhere");
  }
  return offset;
}

// The pointers reach into the tree that everySession holds, so a value of this type must not
// outlive it. A session without a reported status keeps IDLE.
struct one {
  const api::Session* se = nullptr;
  const api::Device* device = nullptr;
  api::SessionStatus status = api::SessionStatus::IDLE;
  std::string last;
};

Json everySession(const base::Context& ctx, const conn& c, const Args& args, int64_t limit,
                  bool archived) {
  // The cursor is read before the tree is asked for, so a bad one is refused without a request. It
  // is a position in the list that this call builds and sorts anew.
  const size_t offset = EverywhereOffset(args.str("cursor"));
  const std::string agent = args.str("agent");
  const std::string subject = args.str("subject");
  const bool new_chat = Flag(args, "new_chat");
  const bool detail = Flag(args, "detail");
  const api::ListTreeResult tree = c.Client->ListTree(ctx);
  static const api::Device kNoDevice;
  std::vector<one> all;
  // The loop runs over a temporary copy of the list, but the copied shared pointers lead to the
  // same devices, which tree still owns after the loop. That is what keeps the raw pointers in all
  // valid.
  for (const auto& d :
       tree.Devices ? *tree.Devices : std::vector<std::shared_ptr<api::TreeDevice>>{}) {
    if (!d) continue;
    std::map<std::string, const api::SessionStatusNow*> statuses;
    if (d->Statuses) {
      for (const auto& st : *d->Statuses) {
        if (st) statuses.emplace(st->Session, st.get());
      }
    }
    if (!d->Sessions) continue;
    for (const auto& s : *d->Sessions) {
      if (!s || !s->GetPurpose().empty()) continue;
      if ((s->State == api::SessionState::ARCHIVED) != archived) continue;
      if (!agent.empty() && s->GetAgentName() != agent) continue;
      if (!subject.empty() && s->GetSubjectID() != subject) continue;
      if (new_chat && !s->ProjectID.empty()) continue;
      one o{.se = s.get(), .device = d->Device ? d->Device.get() : &kNoDevice};
      o.last = std::max(s->UpdatedAt, s->GetOpenedAt());
      if (auto it = statuses.find(s->ID); it != statuses.end()) {
        o.status = it->second->Status;
        // A reported activity can move a session up but not down, since the later of the two times
        // wins.
        o.last = std::max(o.last, it->second->GetLastActivity());
      }
      all.push_back(std::move(o));
    }
  }
  // Newest first: the time leads in the joined text, so the id decides just when the times are
  // equal, as long as they have one length. At the same time se_1_24 comes before se_0_24.
  std::stable_sort(all.begin(), all.end(), [](const one& a, const one& b) {
    return a.last + a.se->ID > b.last + b.se->ID;
  });
  keptReader kept(c, c.secretary);
  placeNames names(c);
  Json rows = Json::array();
  const size_t from = std::min(offset, all.size());
  // Both ends are cut to the list's size: with 45 sessions, offset 40 and limit 20 give rows 40 to
  // 44, and offset 99 gives none.
  const size_t to = std::min(offset + static_cast<size_t>(limit), all.size());
  for (size_t i = from; i < to; ++i) {
    const one& o = all[i];
    const api::Session& s = *o.se;
    // Verdicts and names are looked up for the rows of this page alone, after sorting and cutting.
    const keptVerdict verdict = kept.project(ctx, s.ProjectID);
    Json row = sessionRow(ctx, names, verdict, s.ID,
                          {.title = s.Title,
                           .state = s.State,
                           .status = o.status,
                           .agent = s.GetAgentName(),
                           .project = s.ProjectID,
                           .subject = s.GetSubjectID(),
                           .times = {o.last}});
    row["device"] = o.device->Name;
    row["device_online"] = o.device->Online;
    // Here detail adds the record to the short row; this host's listing below gives the record in
    // place of it.
    if (detail) {
      row["session"] = verdict.kept || verdict.unknown ? keptRecord(s, verdict) : Record(s);
    }
    rows.push_back(std::move(row));
  }
  Json out = {{"sessions", std::move(rows)}};
  // With 45 sessions and limit 20, offset 20 finds 40 < 45 and gives "t40"; at offset 40, 60 is
  // past the end and the missing cursor marks the last page.
  if (offset + static_cast<size_t>(limit) < all.size()) {
    out["next_cursor"] = fmt::format("t{}", offset + static_cast<size_t>(limit));
  }
  return out;
}

Json paged(Json rows, const std::shared_ptr<api::PageInfo>& page) {
  Json out = {{"sessions", std::move(rows)}};
  if (page && !page->GetNextCursor().empty()) out["next_cursor"] = page->GetNextCursor();
  return out;
}

// Arguments are checked before the first request, in the order limit, state, then folder against
// everywhere. The person's profile is served by this function as well; c.secretary goes to
// keptReader, whose verdict decides what is redacted.
Json secretarySessions(const base::Context& ctx, const conn& c, const Args& args) {
  const int64_t limit = bounded(args, "limit", 30, kMostSessions);
  const std::string state = args.str("state");
  if (!state.empty() && state != "active" && state != "archived") {
    throw base::Error("state must be active or archived");
  }
  const bool archived = state == "archived";
  const std::string folder = args.str("folder");
  if (Flag(args, "everywhere")) {
    if (!folder.empty()) {
      throw base::Error("folder is this host's alone: leave everywhere out to list by folder");
    }
    return everySession(ctx, c, args, limit, archived);
  }
  api::ListSessionsRequest req;
  req.Limit = static_cast<int32_t>(limit);
  // An empty argument becomes an absent field, so the host is not asked to match an empty string.
  const auto given = [](std::string s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  req.Cursor = given(args.str("cursor"));
  req.AgentName = given(args.str("agent"));
  req.Workdir = given(folder);
  req.SubjectID = given(args.str("subject"));
  if (Flag(args, "new_chat")) req.NewChat = true;
  if (archived) req.State = api::SessionState::ARCHIVED;
  const api::ListSessionsResult got = c.Client->ListSessions(ctx, req);
  const bool detail = Flag(args, "detail");
  keptReader kept(c, c.secretary);
  placeNames names(c);
  Json rows = Json::array();
  for (const auto& sum :
       got.Items ? *got.Items : std::vector<std::shared_ptr<api::SessionSummary>>{}) {
    if (!sum || !sum->Session) continue;
    const api::Session& s = *sum->Session;
    const keptVerdict verdict = kept.project(ctx, s.ProjectID);
    const bool is_kept = verdict.kept || verdict.unknown;
    Json row;
    if (detail && is_kept) {
      row = {{"session", keptRecord(s, verdict)},
             {"status", lower(sum->Status)},
             {"kept_out_of_memory", verdict.note()}};
    } else if (detail) {
      row = {{"session", Record(s)},
             {"status", lower(sum->Status)},
             {"runtime", sum->Runtime ? Record(*sum->Runtime) : Json()}};
      if (sum->Unread) row["unread"] = true;
    } else {
      rowFacts f{.title = s.Title,
                 .state = s.State,
                 .status = sum->Status,
                 .agent = s.GetAgentName(),
                 .project = s.ProjectID,
                 .subject = s.GetSubjectID(),
                 .times = {s.UpdatedAt, s.GetOpenedAt()}};
      // A run's start and end count as activity, so a session can be dated later than its record's
      // last update.
      if (sum->Runtime) {
        f.times.push_back(sum->Runtime->StartedAt);
        f.times.push_back(sum->Runtime->GetExitedAt());
      }
      row = sessionRow(ctx, names, verdict, s.ID, f);
      if (sum->Unread) row["unread"] = true;
    }
    rows.push_back(std::move(row));
  }
  return paged(std::move(rows), got.Page);
}

}  // namespace

Tool sessionsTool() {
  const auto str = [](std::string_view d) { return Prop("string", d); };
  const auto flag = [](std::string_view d) { return Prop("boolean", d); };
  // The schema tells the caller what to send, but the checks are made in the handler: the bounds
  // and default of limit and the state words stand in both places and have to agree.
  return Tool{
      .Name = "sessions",
      .Group = "read",
      .Description =
          "Lists the person's sessions, the newest first, a page at a time: this host's, or with "
          "everywhere those on every device of theirs; each a short row (title, state, status, "
          "unread, last active, Agent, Project, Subject, device) unless detail.",
      .Schema = Schema({
          {"agent", str("Only the sessions of this Agent, by name; absent: every one's.")},
          {"folder", str("This host's only: the sessions in this folder, an absolute path; "
                         "absent: every folder's.")},
          {"subject", str("Only the sessions in this Subject (sj_…).")},
          {"new_chat", flag("Only chats in no Project.")},
          {"state", str("active (default) or archived.")},
          {"everywhere",
           flag("The person's sessions on every device of theirs, as each device last uploaded "
                "them: each names its device and whether it is online; unread is this host's "
                "alone.")},
          {"detail", flag("Each session's whole record (its folder, run, goal, pull request) "
                          "instead of a short row.")},
          {"limit", Prop("integer", "1 to 100; default 30.")},
          {"cursor", str("next_cursor of the last page.")},
      }),
      .Unasked = false,
      .call = secretarySessions};
}

}  // namespace quav::mcp
