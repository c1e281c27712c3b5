// The peer tools against a scripted host: the reach rule, list_sessions and read_session.
#include "app/ui/mcp/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"

namespace quav::mcp {
namespace {

using testing::Canned;
using ::testing::ElementsAre;
using testing::Logged;
using testing::MessageRec;
using testing::MetaRec;
using testing::QueryValue;
using testing::Rig;
using testing::SessionRec;

const std::string kOwner = "ac_" + std::string(32, '1');

// A person's message of the calling session that points at sessions.
std::shared_ptr<api::Message> Pointing(int64_t seq,
                                       std::vector<std::pair<std::string, std::string>> refs) {
  // Built as a person's message, with the reference list created even when refs is empty.
  auto m = MessageRec(seq, "look at these", api::MessageAuthor::PERSON);
  m->SessionRefs.emplace();
  for (auto& [id, title] : refs) {
    auto r = std::make_shared<api::SessionRef>();
    r->ID = id;
    r->Title = title;
    m->SessionRefs->push_back(r);
  }
  return m;
}

TEST(ListSessionsTest, InAProjectTheProjectsBoard) {
  Rig rig;
  rig.Local(SessionRec("se_self", "pr_1"));
  rig.Person(kOwner, "ann");
  // se_b is named twice, to show which title wins, and se_z is not among the sessions the board
  // returns, to show that it is still listed under referenced.
  rig.Messages("se_self", {Pointing(1, {{"se_b", "old title"}, {"se_z", "elsewhere"}}),
                           Pointing(2, {{"se_b", "new title"}})});
  // The expectations inside the handler check what the tool sends: the Project from the calling
  // session's record, and the limit and cursor passed through unchanged.
  rig.host.On("sessions ListSessionMeta", [](const Logged& l) {
    EXPECT_EQ(QueryValue(l.query, "project"), "pr_1");
    EXPECT_EQ(QueryValue(l.query, "limit"), "2");
    EXPECT_EQ(QueryValue(l.query, "cursor"), "c1");
    api::ListSessionMetaResult r;
    r.Items.emplace();
    for (const char* id : {"se_self", "se_b"}) {
      auto item = std::make_shared<api::SubjectSession>();
      api::SessionMeta m = MetaRec(id, "pr_1", "sj_1", kOwner, "dev");
      // Both sessions may be operated, so the false may_message of se_self below can come only
      // from its being the calling session.
      m.CanOperate = true;
      item->Meta = std::make_shared<api::SessionMeta>(m);
      item->Shown = std::make_shared<api::SessionShown>();
      item->Shown->Title = std::string("title of ") + id;
      item->Shown->State = api::SessionState::ACTIVE;
      item->Shown->Status = api::SessionStatus::IDLE;
      r.Items->push_back(item);
    }
    r.Page = std::make_shared<api::PageInfo>();
    r.Page->NextCursor = "c2";
    return Canned{200, api::ToJSON(r)};
  });
  Json got = rig.Call("list_sessions", {{"limit", 2}, {"cursor", "c1"}});
  EXPECT_EQ(got["project"], "pr_1");
  EXPECT_EQ(got["next"], "c2");
  ASSERT_EQ(got["sessions"].size(), 2u);
  // Compares the whole object, so an unexpected key fails as well; se_self is not pointed at and
  // must carry no referenced mark.
  EXPECT_EQ(got["sessions"][0], (Json{{"session", "se_self"},
                                      {"subject", "sj_1"},
                                      {"agent", "ann:dev"},
                                      {"owner", "ann"},
                                      {"work_status", "todo"},
                                      {"may_message", false},
                                      {"title", "title of se_self"},
                                      {"status", "idle"},
                                      {"this", true}}));
  EXPECT_EQ(got["sessions"][1]["may_message"], true);
  EXPECT_EQ(got["sessions"][1]["referenced"], true);
  EXPECT_EQ(got["referenced"], Json::array({{{"session", "se_b"}, {"title", "new title"}},
                                            {{"session", "se_z"}, {"title", "elsewhere"}}}))
      << "sorted by id, the newest title, those not listed too";
  // One above the largest limit, refused with the range in the text.
  EXPECT_EQ(rig.Refusal("list_sessions", {{"limit", 201}}),
            "limit must be a whole number, 1 to 200");
}

TEST(ListSessionsTest, InNoProjectThisDevicesSessions) {
  Rig rig;
  // With no Project in the record and no metadata set up for se_self, place comes back empty and
  // the device listing is used.
  rig.Local(SessionRec("se_self"));
  rig.Project("pr_off", "org_off");
  rig.Org("org_off", true);
  rig.host.On("session ListSessions", [](const Logged& l) {
    EXPECT_EQ(l.query, "limit=100") << "the limit alone, the cursor ignored";
    api::ListSessionsResult r;
    r.Items.emplace();
    // pr_off appears twice to show that its verdict is reused, and pr_gone is not registered with
    // the rig, so reading it fails.
    for (auto [id, project] : {std::pair{"se_self", ""}, std::pair{"se_a", "pr_off"},
                               std::pair{"se_b", "pr_off"}, std::pair{"se_c", "pr_gone"}}) {
      auto s = std::make_shared<api::SessionSummary>();
      s->Session = std::make_shared<api::Session>(SessionRec(id, project));
      s->Status = api::SessionStatus::WORKING;
      r.Items->push_back(s);
    }
    r.Page = std::make_shared<api::PageInfo>();
    return Canned{200, api::ToJSON(r)};
  });
  Json got = rig.Call("list_sessions", {{"cursor", "ignored"}});
  EXPECT_EQ(got["new_chat"], true);
  EXPECT_FALSE(got.contains("next"));
  EXPECT_FALSE(got.contains("referenced"));
  EXPECT_EQ(got["sessions"][0], (Json{{"session", "se_self"},
                                      {"title", "about se_self"},
                                      {"status", "working"},
                                      {"may_message", false},
                                      {"this", true}}));
  // The session's real title would be "about se_a"; the neutral name shows that it was replaced.
  EXPECT_EQ(got["sessions"][1]["title"], "session se_a of organization org_off");
  EXPECT_EQ(got["sessions"][1]["project"], "pr_off");
  EXPECT_EQ(got["sessions"][1]["may_message"], true);
  EXPECT_TRUE(got["sessions"][1].contains("kept_out_of_memory"));
  EXPECT_EQ(got["sessions"][3]["title"], "session se_c of an organization")
      << "a project that cannot be read is kept out as unknown";
  // Three of the four sessions have a Project, but only two Projects are distinct, hence two
  // requests.
  EXPECT_EQ(rig.host.RequestsOf("project GetProject").size(), 2u) << "each project asked once";
}

// Sets the calling session in pr_1 and four targets around it: one held here and one copied, in
// its own Project and in another. Each test adds the messages that point at them.
class ReadSessionTest : public ::testing::Test {
 protected:
  ReadSessionTest() {
    rig_.Local(SessionRec("se_self", "pr_1"));
    rig_.Local(SessionRec("se_same", "pr_1"));
    rig_.Meta(MetaRec("se_same", "pr_1"));
    rig_.Copy(SessionRec("se_far", "pr_1"));
    rig_.Meta(MetaRec("se_far", "pr_1"));
    rig_.Local(SessionRec("se_other", "pr_2"));
    rig_.Meta(MetaRec("se_other", "pr_2"));
    // Has no metadata, unlike se_other, so the place rule refuses it by the not-found path rather
    // than by a differing Project.
    rig_.Copy(SessionRec("se_otherfar", "pr_2"));
    rig_.Project("pr_1");
    // pr_2 must be readable: a Project that cannot be read counts as kept out of memory, and the
    // pointed-at reads would then be refused by that rule instead.
    rig_.Project("pr_2");
  }
  Rig rig_;
};

TEST_F(ReadSessionTest, TheReachRule) {
  rig_.Messages("se_far", {MessageRec(4, "from far")});
  Json far = rig_.Call("read_session", {{"session_id", "se_far"}});
  EXPECT_EQ(far["copy"], "read from the server's copy of another device's session");
  EXPECT_EQ(far["messages"][0]["text"], "from far");
  EXPECT_FALSE(rig_.Call("read_session", {{"session_id", "se_same"}}).contains("copy"));

  // The same target is tried before and after the calling session's messages point at it, so the
  // reference alone accounts for the change.
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_other"}}),
            "no session se_other of this session's Project its owner may read");
  rig_.Messages("se_self",
                {Pointing(1, {{"se_other", "x"}, {"se_otherfar", "y"}, {"se_hidden", "z"}})});
  // An empty refusal means that the call succeeded.
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_other"}}), "");
  EXPECT_EQ(rig_.Call("read_session", {{"session_id", "se_otherfar"}})["copy"],
            "read from the server's copy of another device's session");
  // se_hidden is neither held here nor copied: the reference gets it past the place rule, and the
  // copy lookup then fails with its own message.
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_hidden"}}),
            "session se_hidden was pointed at, but this session's owner may not read it");

  // Gives the calling session a record without a Project, which changes the refusal's wording. The
  // target must be one that no message names, or the pointed-at route would answer instead.
  rig_.Local(SessionRec("se_self"));
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_unpointed"}}),
            "this session is in no Project: it reaches only this device's own sessions");
  // A blank id counts as missing.
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", " "}}), "session_id is required");
  // With no session id the call is refused before any target is looked at, even for se_same, which
  // was readable above.
  rig_.c.session.clear();
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_same"}}),
            "this tool runs only inside a quav session");
}

TEST_F(ReadSessionTest, MessagesAreCutAt8000CodePointsAndPagedByCursor) {
  std::string long_text;
  // Each of these characters takes two bytes in UTF-8, so 8001 of them are 16002 bytes and the cut
  // text must be 16000 bytes. A cut by bytes would give a different size.
  for (int i = 0; i < 8001; ++i) long_text += "\u00e9";
  // The first text sits exactly on the limit and the second one past it, to pin both sides of the
  // boundary.
  std::vector<std::shared_ptr<api::Message>> all = {
      MessageRec(1, std::string(8000, 'x')), MessageRec(2, long_text), MessageRec(3, "third")};
  all[2]->Final = false;
  all[2]->FromAgent = "helper";
  all[2]->HostKind = "note";
  rig_.Messages("se_same", all);

  // Without after, the latest two of three come back, seqs 2 and 3. The page is full, so more is
  // true.
  Json latest = rig_.Call("read_session", {{"session_id", "se_same"}, {"limit", 2}});
  ASSERT_EQ(latest["messages"].size(), 2u);
  EXPECT_EQ(latest["messages"][0]["seq"], 2);
  EXPECT_EQ(latest["messages"][0]["cut"], "cut at 8000 of 8001 characters");
  EXPECT_EQ(latest["messages"][0]["text"].get<std::string>().size(), 16000u);
  EXPECT_EQ(latest["messages"][1], (Json{{"seq", 3},
                                         {"id", "ms_3"},
                                         {"author", "agent"},
                                         {"at", "2026-01-01T00:00:00.000Z"},
                                         {"text", "third"},
                                         {"from_agent", "helper"},
                                         {"host_kind", "note"},
                                         {"writing", true}}));
  EXPECT_EQ(latest["cursor"], 3);
  EXPECT_EQ(latest["more"], true);

  // Zero and null both give the three messages under the default limit of 10, and a page of 3 is
  // short, so more is false.
  for (const Json& after : {Json(0), Json(nullptr)}) {
    Json first = rig_.Call("read_session", {{"session_id", "se_same"}, {"after", after}});
    ASSERT_EQ(first["messages"].size(), 3u) << after;
    EXPECT_FALSE(first["messages"][0].contains("cut")) << "8000 exactly is whole";
    EXPECT_EQ(first["more"], false);
  }
  Json rest = rig_.Call("read_session", {{"session_id", "se_same"}, {"after", 2}});
  EXPECT_EQ(rest["messages"].size(), 1u);
  EXPECT_EQ(rest["cursor"], 3);
  // A fraction, a negative number and a number sent as a string are all refused; the upper bound
  // in the text is kLargestSeq.
  for (const Json& bad : {Json(2.5), Json(-1), Json("1")}) {
    EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_same"}, {"after", bad}}),
              "after must be a whole number, 0 to 9007199254740992");
  }
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_same"}, {"limit", 21}}),
            "limit must be a whole number, 1 to 20");
}

// se_far has no messages here. The first read has nothing to raise the cursor from its start of
// -1, so it is lifted to 0; the second keeps the 7 it was given, so a later read does not begin
// again.
TEST_F(ReadSessionTest, ACopysCursorStartsFromTheAfterGiven) {
  EXPECT_EQ(rig_.Call("read_session", {{"session_id", "se_far"}})["cursor"], 0);
  EXPECT_EQ(rig_.Call("read_session", {{"session_id", "se_far"}, {"after", 7}})["cursor"], 7);
}

TEST_F(ReadSessionTest, APeerKeptOutOfMemoryIsReadOnlyFromItsOwnOrganization) {
  // Both Projects now belong to one organization that keeps itself out of memory, so the first
  // read passes by the shared organization and not because the target is open.
  rig_.Project("pr_1", "org_a");
  rig_.Project("pr_2", "org_a");
  rig_.Org("org_a", true);
  rig_.Messages("se_self", {Pointing(1, {{"se_other", "x"}})});
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_other"}}), "")
      << "the same organization's other Project";
  // Passes without the organizations being compared, because the target's Project is the caller's
  // own.
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_same"}}), "") << "its own Project";
  // Only the caller's side changes: pr_1 moves to an organization that does not keep itself out,
  // while se_other and its reference stay as they were. The refusal thus follows from the two
  // organizations differing.
  rig_.Project("pr_1", "org_b");
  rig_.Org("org_b", false);
  EXPECT_EQ(rig_.Refusal("read_session", {{"session_id", "se_other"}}),
            "failed precondition: session se_other of organization org_a keeps itself out of "
            "memory (memory.off): you do not read it; tell the person to read it themselves "
            "(session_id)");
}

TEST(OwnMessagesTest, TheScanStopsAt5000InPagesOf500) {
  Rig rig;
  std::vector<std::shared_ptr<api::Message>> many;
  // More than twice what the scan may read, so it must stop at its cap and not at the end of the
  // messages.
  for (int64_t seq = 1; seq <= 12000; ++seq) many.push_back(MessageRec(seq, "m"));
  rig.Messages("se_self", many);
  int64_t seen = 0, newest = 0;
  ownMessages(base::Context(), rig.c, [&](const api::Message& m) {
    // The first message visited must be the newest, which shows the direction of the scan without
    // storing 5000 seqs.
    if (seen++ == 0) newest = m.Seq;
  });
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(newest, 12000);
  std::vector<Logged> pages = rig.host.RequestsOf("session ListMessages");
  ASSERT_EQ(pages.size(), 10u);
  // The first page covers 11501 to 12000, and the second asks for what comes before its oldest
  // seq.
  EXPECT_EQ(QueryValue(pages[1].query, "before"), "11501");
  EXPECT_EQ(QueryValue(pages[0].query, "limit"), "500");

  // Two messages make a short first page, so the scan ends after one request; the order shows
  // newest first within a page.
  Rig few;
  few.Messages("se_self", {MessageRec(1, "a"), MessageRec(2, "b")});
  std::vector<int64_t> order;
  ownMessages(base::Context(), few.c, [&](const api::Message& m) { order.push_back(m.Seq); });
  EXPECT_THAT(order, ElementsAre(2, 1));
  EXPECT_EQ(few.host.RequestsOf("session ListMessages").size(), 1u);
}

}  // namespace
}  // namespace quav::mcp
