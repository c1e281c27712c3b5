// The sessions tool: its refusals, this host's listing as asked of the host, the everywhere
// listing merged, sorted and paged over the device tree, names read once, and the rows of a kept
// session in the secretary profile.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::QueryValue;
using testing::Rig;
using testing::SessionRec;

// Without a project the session is a new chat. The caller gets a shared record and can set further
// fields on it before handing it to a listing.
std::shared_ptr<api::Session> At(std::string id, std::string updated, std::string project = "") {
  auto s = std::make_shared<api::Session>(SessionRec(std::move(id), std::move(project)));
  s->UpdatedAt = std::move(updated);
  return s;
}

class SessionsTest : public ::testing::Test {
 protected:
  // The tool runs here as the person and outside a session, since it needs no calling session. The
  // last test switches the rig to the secretary.
  SessionsTest() {
    rig_.profile = "person";
    rig_.c.session.clear();
  }

  // For short rows: a detailed row of this host's listing has the id inside its session record and
  // no session_id of its own.
  std::vector<std::string> Ids(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& row : answer["sessions"]) out.push_back(row["session_id"]);
    return out;
  }

  Rig rig_;
};

TEST_F(SessionsTest, RefusesBadArgumentsBeforeReading) {
  // Each pair is the arguments and the exact refusal. A fraction and a numeric string are refused
  // as limits as well as numbers out of range, and the state word is matched by case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"limit", 0}}, "limit must be an integer from 1 to 100"},
      {{{"limit", 101}}, "limit must be an integer from 1 to 100"},
      {{{"limit", 2.5}}, "limit must be an integer from 1 to 100"},
      {{{"limit", "30"}}, "limit must be an integer from 1 to 100"},
      {{{"state", "Archived"}}, "state must be active or archived"},
      {{{"everywhere", true}, {"folder", "/w"}},
       "folder is this host's alone: leave everywhere out to list by folder"},
      {{{"everywhere", true}, {"cursor", "t"}}, "cursor is not one sessions gave with everywhere"},
      {{{"everywhere", true}, {"cursor", "t-1"}},
       "cursor is not one sessions gave with everywhere"},
      {{{"everywhere", true}, {"cursor", "x20"}},
       "cursor is not one sessions gave with everywhere"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(rig_.Refusal("sessions", args), want) << args.dump();
  }
  // The whole log must be empty, which holds the tool to checking its arguments before it asks the
  // host for anything.
  EXPECT_TRUE(rig_.host.Requests().empty());
}

TEST_F(SessionsTest, ThisHostsListingAsksAsGivenAndNamesEachPlaceOnce) {
  rig_.host.On("session ListSessions", [](const Logged&) {
    api::ListSessionsResult r;
    r.Items.emplace();
    for (const char* id : {"se_a", "se_b"}) {
      auto sum = std::make_shared<api::SessionSummary>();
      // Both sessions share a Project that cannot be read, which lets the count below show that a
      // failed read is remembered too.
      sum->Session = At(id, "2026-01-02T00:00:00.000Z", "pr_gone");
      // Later than the update time, so last_active must come from the opening time.
      sum->Session->OpenedAt = "2026-01-03T00:00:00.000Z";
      sum->Session->AgentName = "dev";
      sum->Status = api::SessionStatus::WORKING;
      sum->Unread = std::string(id) == "se_a";
      r.Items->push_back(sum);
    }
    r.Page = std::make_shared<api::PageInfo>();
    r.Page->NextCursor = "c2";
    return Canned{200, api::ToJSON(r)};
  });
  rig_.host.Refuse("project GetProject", api::Code::UNAVAILABLE, "down");
  // The state's spaces are trimmed away; new_chat is a string, which does not count as true and so
  // must not be sent.
  Json answer = rig_.Call("sessions", {{"state", " archived "},
                                       {"agent", "dev"},
                                       {"new_chat", "true"},
                                       {"everywhere", false},
                                       {"cursor", "c1"}});
  const std::vector<Logged> sent = rig_.host.Requests();
  ASSERT_EQ(sent[0].op, "session ListSessions");
  EXPECT_EQ(QueryValue(sent[0].query, "limit"), "30");
  EXPECT_EQ(QueryValue(sent[0].query, "state"), "3");
  EXPECT_EQ(QueryValue(sent[0].query, "agent_name"), "dev");
  EXPECT_EQ(QueryValue(sent[0].query, "cursor"), "c1");
  EXPECT_FALSE(QueryValue(sent[0].query, "new_chat")) << "only a JSON true counts";
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const Logged& l) { return l.op == "project GetProject"; }),
            1)
      << "a Project that cannot be read is read once";
  EXPECT_THAT(Ids(answer), ElementsAre("se_a", "se_b"));
  EXPECT_EQ(answer["next_cursor"], "c2");
  const Json& row = answer["sessions"][0];
  EXPECT_EQ(row["project"], "pr_gone");
  EXPECT_EQ(row["last_active"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(row["status"], "working");
  EXPECT_EQ(row["agent"], "dev");
  EXPECT_EQ(row["unread"], true);
  EXPECT_FALSE(answer["sessions"][1].contains("unread"));
}

// Three devices, 45 sessions that stay beside four that are left out; pages of 20.
TEST_F(SessionsTest, EverywherePagesTheMergedDevicesNewestFirstTiesByID) {
  api::ListTreeResult tree;
  tree.Devices.emplace();
  std::vector<std::string> want;
  for (int d = 0; d < 3; ++d) {
    auto dev = std::make_shared<api::TreeDevice>();
    dev->Device = std::make_shared<api::Device>();
    dev->Device->Name = "device " + std::to_string(d);
    dev->Device->Online = d != 2;
    dev->Sessions.emplace();
    dev->Statuses.emplace();
    for (int i = 0; i < 15; ++i) {
      // Pairs of the same time across devices 0 and 1, so ties are ordered by id.
      const std::string id = "se_" + std::to_string(d) + "_" + std::to_string(10 + i);
      // Devices 0 and 1 both use the 16th to the 30th, device 2 the 1st to the 15th. So se_0_24
      // and se_1_24 share the 30th, and the days of device 2 lie behind the others.
      const std::string t = fmt::format("2026-01-{:02}T00:00:00.000Z", d == 2 ? 1 + i : 16 + i);
      dev->Sessions->push_back(At(id, t));
    }
    // All three devices carry this status, but se_2_10 is on device 2 alone; the other two find no
    // session for it, since statuses are matched within a device. It lifts the session from the
    // oldest, on the 1st, to the newest.
    auto late = std::make_shared<api::SessionStatusNow>();
    late->Session = "se_2_10";
    late->Status = api::SessionStatus::NEEDS_YOU;
    late->LastActivity = "2026-02-01T00:00:00.000Z";
    dev->Statuses->push_back(late);
    // Dated after all the sessions that stay, so it would show at the top if the purpose filter
    // missed it. The archived one below does the same for the state filter.
    auto purpose = At("se_sec" + std::to_string(d), "2026-03-01T00:00:00.000Z");
    purpose->Purpose = "secretary";
    dev->Sessions->push_back(purpose);
    tree.Devices->push_back(dev);
  }
  auto archived = At("se_old", "2026-03-01T00:00:00.000Z");
  archived->State = api::SessionState::ARCHIVED;
  (*tree.Devices)[0]->Sessions->push_back(archived);
  // The same tree is answered for each page, so the offsets in the cursors mean the same rows
  // throughout.
  rig_.host.Answer("devices ListTree", api::ToJSON(tree));

  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  Json cursor = nullptr;
  std::vector<Json> cursors;
  // Three pages are expected; the fourth turn is room for one too many, and the bound stops a
  // cursor that does not end from looping for good.
  for (int page = 0; page < 4; ++page) {
    Json args = {{"everywhere", true}, {"limit", 20}};
    if (!cursor.is_null()) args["cursor"] = cursor;
    Json answer = rig_.Call("sessions", args);
    for (const std::string& id : Ids(answer)) seen.push_back(id);
    sizes.push_back(answer["sessions"].size());
    cursor = answer.contains("next_cursor") ? answer["next_cursor"] : Json();
    cursors.push_back(cursor);
    if (page == 0) {
      const Json& first = answer["sessions"][0];
      EXPECT_EQ(first["session_id"], "se_2_10") << "its device reported a later activity";
      EXPECT_EQ(first["status"], "needs_you");
      EXPECT_EQ(first["device"], "device 2");
      EXPECT_EQ(first["device_online"], false);
      EXPECT_FALSE(first.contains("unread"));
      EXPECT_EQ(answer["sessions"][1]["status"], "idle");
      // Device 1's session of the same time sorts before device 0's.
      EXPECT_EQ(answer["sessions"][1]["session_id"], "se_1_24");
      EXPECT_EQ(answer["sessions"][2]["session_id"], "se_0_24");
    }
    if (cursor.is_null()) break;
  }
  EXPECT_THAT(sizes, ElementsAre(20u, 20u, 5u));
  EXPECT_THAT(cursors, ElementsAre(Json("t20"), Json("t40"), Json()));
  EXPECT_EQ(seen.size(), 45u);
  // The set drops repeats, so 45 here with 45 above means no session was shown on two pages.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 45u);
  // An offset past the end gives an empty page, not a refusal.
  EXPECT_TRUE(rig_.Call("sessions", {{"everywhere", true}, {"cursor", "t99"}})["sessions"].empty());
  EXPECT_THAT(Ids(rig_.Call("sessions", {{"everywhere", true}, {"state", "archived"}})),
              ElementsAre("se_old"));
}

// pr_k's organization keeps itself out of memory: the secretary's rows of its sessions are
// redacted, the person's are not.
TEST_F(SessionsTest, KeptRowsAreRedactedForTheSecretaryAlone) {
  // The chain the verdict follows: the session's Project pr_k belongs to org_k, and org_k is the
  // one marked as kept out.
  rig_.Project("pr_k", "org_k");
  rig_.Org("org_k", true);
  auto s = At("se_k", "2026-01-02T00:00:00.000Z", "pr_k");
  s->Title = "secret plans";
  s->SubjectID = "sj_k";
  s->Workdir = "/work/k";
  s->AgentName = "dev";
  rig_.host.On("session ListSessions", [s](const Logged&) {
    api::ListSessionsResult r;
    r.Items.emplace();
    auto sum = std::make_shared<api::SessionSummary>();
    sum->Session = s;
    sum->Status = api::SessionStatus::IDLE;
    sum->Unread = true;
    // A run and an unread mark are set so that the detail check below has something to find
    // missing.
    sum->Runtime = std::make_shared<api::Runtime>();
    sum->Runtime->ID = "rt_1";
    r.Items->push_back(sum);
    r.Page = std::make_shared<api::PageInfo>();
    return Canned{200, api::ToJSON(r)};
  });
  api::ListTreeResult tree;
  tree.Devices.emplace();
  auto dev = std::make_shared<api::TreeDevice>();
  dev->Device = std::make_shared<api::Device>();
  dev->Device->Name = "laptop";
  dev->Sessions = std::vector<std::shared_ptr<api::Session>>{s};
  tree.Devices->push_back(dev);
  rig_.host.Answer("devices ListTree", api::ToJSON(tree));

  // The profile, the secretary flag and the calling session are set on the rig together; the
  // change back further down resets the first two.
  rig_.profile = "secretary";
  rig_.c.secretary = true;
  rig_.c.session = "se_sec";
  const Json row = rig_.Call("sessions")["sessions"][0];
  EXPECT_EQ(row["title"], "session se_k of organization org_k");
  EXPECT_EQ(row["project_id"], "pr_k");
  EXPECT_EQ(row["agent"], "dev");
  EXPECT_EQ(row["unread"], true);
  EXPECT_TRUE(row.contains("kept_out_of_memory"));
  EXPECT_FALSE(row.contains("project"));
  EXPECT_FALSE(row.contains("subject"));

  const Json detail = rig_.Call("sessions", {{"detail", true}})["sessions"][0];
  std::vector<std::string> keys;
  for (auto it = detail.begin(); it != detail.end(); ++it) keys.push_back(it.key());
  // The keys come out sorted, so the list is in alphabetical order, not the order the tool writes
  // them. Being exact, it also proves that runtime and unread are left out.
  EXPECT_THAT(keys, ElementsAre("kept_out_of_memory", "session", "status"));
  std::vector<std::string> record;
  for (auto it = detail["session"].begin(); it != detail["session"].end(); ++it) {
    record.push_back(it.key());
  }
  // A field added to the redacted record fails here until it is listed, which makes each addition
  // a deliberate one.
  EXPECT_THAT(record, ElementsAre("agent_name", "created_at", "device_id", "harness", "id",
                                  "project_id", "state", "subject_id", "title", "updated_at"));

  const Json far = rig_.Call("sessions", {{"everywhere", true}, {"detail", true}})["sessions"][0];
  EXPECT_EQ(far["device"], "laptop");
  EXPECT_EQ(far["session"]["title"], "session se_k of organization org_k");
  EXPECT_FALSE(far["session"].contains("workdir"));

  rig_.profile = "person";
  rig_.c.secretary = false;
  // The same session shown to the person has its own title and the Project's name, so the
  // redaction rests on who asks.
  const Json plain = rig_.Call("sessions")["sessions"][0];
  EXPECT_EQ(plain["title"], "secret plans");
  EXPECT_FALSE(plain.contains("kept_out_of_memory"));
  EXPECT_EQ(plain["project"], "project pr_k");
}

}  // namespace
}  // namespace quav::mcp
