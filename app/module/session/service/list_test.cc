/*
 * Checks how sessions are listed and read through the service: paging, filters, refusals and the
 * summary of a running session. Most tests write rows straight into the store with Put, call
 * NewCrud, and then query svc_. The last test instead creates and starts its session through the
 * fixture's helpers, since it needs a live run. Put and Id give predictable times and ids, so
 * expected listings can be written out by hand. All follows the cursors and joins the pages into
 * one list.
 */
#include <set>

#include "app/module/session/service/service_testing.h"
#include "base/base64.h"

namespace quav::session::service {
namespace {

// Sessions inserted straight into the store, all made in the same millisecond unless told.
class ListTest : public CrudTest {
 protected:
  // Fills in a whole row in one commit without going through the service's create call, which lets
  // a test choose fields such as the state, the creation time and the automation.
  void Put(const std::string& id, model::State state = model::State::kActive,
           std::string agent = "mia", std::string subject = "", std::string purpose = "",
           std::string workdir = "", int64_t created_ms = 1'800'000'000'000,
           std::string automation = "") {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.Title = id;
      s.Harness = "echo";
      s.State = state;
      s.Version = 1;
      s.CreatedAt = base::FromUnixMilli(created_ms);
      s.UpdatedAt = s.CreatedAt;
      s.AgentName = std::move(agent);
      s.SubjectID = std::move(subject);
      s.Purpose = std::move(purpose);
      s.Automation = std::move(automation);
      // An empty workdir means the fixture's agent directory, so a test names a directory only
      // when it filters by one.
      s.Workdir = workdir.empty() ? agent_dir_ : workdir;
      dal::InsertSession(tx, s);
    });
  }
  // Pads the number with zeros to 32 characters, so that ids sort as text in the order of their
  // numbers: 2 comes before 10. The paging test relies on this order for ties. An int prints as at
  // most 11 characters, so the subtraction cannot wrap.
  static std::string Id(int i) {
    std::string n = std::to_string(i);
    return "se_" + std::string(32 - n.size(), '0') + n;
  }
  // Every id of the listing, page by page.
  std::vector<std::string> All(api::ListSessionsRequest req, int* pages = nullptr) {
    std::vector<std::string> ids;
    int n = 0;
    for (;;) {
      api::ListSessionsResult r = svc_->sessions().List(req);
      ++n;
      EXPECT_TRUE(r.Page && r.Items);
      // ASSERT_TRUE would need a function returning void, so a missing list is recorded by the
      // EXPECT above and the loop is left by hand before the dereference.
      if (!r.Items) break;
      for (const auto& item : *r.Items) ids.push_back(item->Session->ID);
      if (!r.Page || !r.Page->NextCursor) break;
      // Nothing but the cursor changes between pages, because a cursor is refused under another
      // filter.
      req.Cursor = r.Page->NextCursor;
      // Bounds the walk, so that a cursor which never runs out ends in a failed comparison and not
      // in a hang.
      if (n > 1000) break;
    }
    if (pages) *pages = n;
    return ids;
  }
};

// Seven sessions share one millisecond and a page holds two, so page ends fall between equal
// times. A cursor that kept just the time would skip or repeat sessions there.
TEST_F(ListTest, PagesThroughEqualCreationTimesOnce) {
  for (int i = 1; i <= 7; ++i) Put(Id(i));
  Put(Id(8), model::State::kActive, "mia", "", "", "", 1'800'000'000'001);  // newest
  Put(Id(9), model::State::kActive, "mia", "", "", "", 1'799'999'999'999);  // oldest
  NewCrud();
  api::ListSessionsRequest req;
  req.Limit = 2;
  int pages = 0;
  std::vector<std::string> ids = All(req, &pages);
  // Newest first, with equal times in ascending id order. The pages are 8 1, 2 3, 4 5, 6 7 and 9,
  // which makes five.
  std::vector<std::string> want = {Id(8), Id(1), Id(2), Id(3), Id(4), Id(5), Id(6), Id(7), Id(9)};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(pages, 5);
  // A page that ends exactly at the last session has no next cursor.
  req.Limit = 9;
  api::ListSessionsResult whole = svc_->sessions().List(req);
  EXPECT_EQ(whole.Items->size(), 9u);
  EXPECT_FALSE(whole.Page->NextCursor);
}

TEST_F(ListTest, FiltersAndStates) {
  const std::string other = root_ + "/other";
  base::MakeDirs(other);
  // The first session is the plain one; the others differ from it in the fields that the cases and
  // the two special listings select by.
  Put(Id(1));
  Put(Id(2), model::State::kActive, "bo");
  Put(Id(3), model::State::kActive, "mia", "sj_1");
  Put(Id(4), model::State::kArchived);
  Put(Id(5), model::State::kActive, "", "", "secretary");
  Put(Id(6), model::State::kActive, "mia", "", "", other);
  Put(Id(7), model::State::kActive, "mia", "", "", "", 1'800'000'000'000, "au_1");
  Put(Id(8), model::State::kActive, "mia", "", "worker", "", 1'800'000'000'000, "au_2");
  NewCrud();
  struct Case {
    std::string name;
    std::function<void(api::ListSessionsRequest&)> edit;
    std::set<std::string> ids;
  };
  // Each edit starts from a default request. The archived session 4, the secretary's 5 and the
  // automated 7 and 8 stay out of the default listing, and a new chat also leaves out 3, which has
  // a subject. A directory that does not exist gives an empty listing, not an error.
  std::vector<Case> cases = {
      {"active, the person's", [](auto&) {}, {Id(1), Id(2), Id(3), Id(6)}},
      {"state 0",
       [](auto& r) { r.State = api::SessionState::UNSPECIFIED; },
       {Id(1), Id(2), Id(3), Id(6)}},
      {"archived", [](auto& r) { r.State = api::SessionState::ARCHIVED; }, {Id(4)}},
      {"agent", [](auto& r) { r.AgentName = "bo"; }, {Id(2)}},
      {"subject", [](auto& r) { r.SubjectID = "sj_1"; }, {Id(3)}},
      {"new chat", [](auto& r) { r.NewChat = true; }, {Id(1), Id(2), Id(6)}},
      {"workdir, cleaned", [&](auto& r) { r.Workdir = other + "/./"; }, {Id(6)}},
      {"workdir that is nowhere", [&](auto& r) { r.Workdir = root_ + "/nowhere"; }, {}},
  };
  for (const Case& c : cases) {
    api::ListSessionsRequest req;
    c.edit(req);
    api::ListSessionsResult r = svc_->sessions().List(req);
    // Sets compare membership alone; order is checked by the paging test.
    std::set<std::string> got;
    for (const auto& item : *r.Items) got.insert(item->Session->ID);
    EXPECT_EQ(got, c.ids) << c.name;
    ASSERT_TRUE(r.Page) << c.name;
  }
  api::ListSessionsResult own =
      svc_->sessions().ListPurpose("secretary", api::ListSessionsRequest{});
  ASSERT_TRUE(own.Items);
  // Stops the test before the indexing below if the list is empty.
  ASSERT_EQ(own.Items->size(), 1u);
  EXPECT_EQ((*own.Items)[0]->Session->ID, Id(5));
  // A session that was never started still has a full summary: idle, with no shutdowns.
  EXPECT_EQ((*own.Items)[0]->Status, api::SessionStatus::IDLE);
  EXPECT_EQ((*own.Items)[0]->ShutdownCount, 0);
  EXPECT_FALSE((*own.Items)[0]->PlaceOpen);

  std::set<std::string> automated;
  // The result is named so that it outlives the loop over its Items.
  const api::ListSessionsResult made = svc_->sessions().ListAutomated(api::ListSessionsRequest{});
  for (const auto& item : *made.Items) {
    automated.insert(item->Session->ID);
  }
  EXPECT_EQ(automated, (std::set<std::string>{Id(7), Id(8)}))
      << "whatever their purpose, and never in the person's own listing";
}

TEST_F(ListTest, Refusals) {
  Put(Id(1));
  Put(Id(2));
  Put(Id(3));
  NewCrud();
  api::ListSessionsRequest first;
  first.Limit = 1;
  // With three sessions and a limit of one, more remain after the first page, so there is a cursor
  // to dereference.
  const std::string cursor = *svc_->sessions().List(first).Page->NextCursor;
  std::string forged_json = R"({"v":1,"w":"","f":0,"t":0,"i":""})";
  std::string forged;
  // Encoded as proper base64 of proper JSON, so the refusal has to come from what the cursor says
  // and not from decoding it.
  base::AppendBase64RawURL(forged, forged_json);
  struct Case {
    std::string name;
    std::function<void(api::ListSessionsRequest&)> edit;
    std::string key;
  };
  // The limits 0 and 501 lie just outside the accepted range. All three sessions are active and
  // belong to mia, so the agent and state cases would select the same sessions as the cursor's own
  // listing, yet the cursor is still refused: it is tied to the filter asked for, not to the
  // sessions found.
  std::vector<Case> cases = {
      {"limit 0", [](auto& r) { r.Limit = 0; }, "session.limit_must_1_2"},
      {"limit 501", [](auto& r) { r.Limit = 501; }, "session.limit_must_1_2"},
      {"state 2", [](auto& r) { r.State = static_cast<api::SessionState>(2); },
       "session.unknown_state"},
      {"bad agent name", [](auto& r) { r.AgentName = " mia"; }, "session.agent_s_name_1_64"},
      {"bad subject", [](auto& r) { r.SubjectID = "a b"; }, "common.must_1_128_characters_letters"},
      {"relative workdir", [](auto& r) { r.Workdir = "x"; },
       "session.workdir_must_absolute_path_not"},
      {"cursor of another filter",
       [&](auto& r) {
         r.Cursor = cursor;
         r.AgentName = "mia";
       },
       "session.cursor_does_not_belong_listing"},
      {"cursor of another state",
       [&](auto& r) {
         r.Cursor = cursor;
         r.State = api::SessionState::ACTIVE;
       },
       "session.cursor_does_not_belong_listing"},
      {"cursor of another form", [&](auto& r) { r.Cursor = forged; },
       "session.cursor_does_not_belong_listing"},
      {"cursor not base64", [](auto& r) { r.Cursor = "%%%"; },
       "session.cursor_does_not_belong_listing"},
      {"cursor not JSON", [](auto& r) { r.Cursor = "bm90IGpzb24"; },
       "session.cursor_does_not_belong_listing"},
  };
  for (const Case& c : cases) {
    api::ListSessionsRequest req;
    c.edit(req);
    // Compares the error's key, so rewording a message does not break the cases.
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->sessions().List(req); })), c.key) << c.name;
  }
  api::ListSessionsRequest most;
  // The upper bound itself is accepted, and a limit above the number of sessions returns them all.
  most.Limit = 500;
  EXPECT_EQ(svc_->sessions().List(most).Items->size(), 3u);
  // The same cursor with its own listing goes on.
  api::ListSessionsRequest next = first;
  next.Cursor = cursor;
  EXPECT_EQ(svc_->sessions().List(next).Items->size(), 1u);
}

TEST_F(ListTest, PagesOfFiftyWithoutALimit) {
  // One session more than the default page holds, so that the 51st must show up as a next cursor.
  for (int i = 1; i <= 51; ++i) Put(Id(i));
  NewCrud();
  api::ListSessionsResult r = svc_->sessions().List(api::ListSessionsRequest{});
  ASSERT_TRUE(r.Items);
  EXPECT_EQ(r.Items->size(), 50u);
  EXPECT_TRUE(r.Page->NextCursor);
}

TEST_F(ListTest, SummariesCarryTheLiveRun) {
  // Called first here, because the session is made through the service and not put into the store
  // beforehand.
  NewCrud();
  const std::string id = Created("c1");
  const std::string rt = StartReadyOf(id, "s1");
  api::ListSessionsResult r = svc_->sessions().List(api::ListSessionsRequest{});
  ASSERT_TRUE(r.Items);
  ASSERT_EQ(r.Items->size(), 1u);
  ASSERT_TRUE((*r.Items)[0]->Runtime);
  EXPECT_EQ((*r.Items)[0]->Runtime->ID, rt);
  EXPECT_EQ((*r.Items)[0]->Runtime->State, api::RuntimeState::READY);
  EXPECT_EQ((*r.Items)[0]->Runtime->Readiness, api::Readiness::AT_PROMPT);
  // A live run waiting at its prompt counts as idle; the status tells of work, not of whether a
  // process exists.
  EXPECT_EQ((*r.Items)[0]->Status, api::SessionStatus::IDLE);
  api::GetSessionRequest get;
  get.ID = id;
  get.Activity = true;
  api::GetSessionResult one = svc_->sessions().Get(get);
  ASSERT_TRUE(one.Summary && one.Activity);
  // Get must report the same run as the listing did.
  EXPECT_EQ(one.Summary->Runtime->ID, rt);
  EXPECT_EQ(one.Summary->ShutdownCount, 0);
  ASSERT_TRUE(one.Activity->Usage);
  EXPECT_EQ(one.Activity->Usage->Turns, 0);
  // A well-formed id that no session has is reported as missing, while the malformed one below is
  // refused for its form.
  get.ID = Id(99);
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->sessions().Get(get); })), "session.no_session_device");
  get.ID = "a/b";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->sessions().Get(get); })),
            "common.must_1_128_characters_letters");
}

}  // namespace
}  // namespace quav::session::service
