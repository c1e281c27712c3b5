// Session metas and the work board from the copy: the board's order, cursors and filters, the
// sessions of a subject, and what a person sees of each session (this host's board, the copied
// sessions, the server's live statuses in batches).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {
namespace {

using server::testing::AccountServer;
using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyOf;

// Feeds projects, subjects and session metas into the local copy as sync frames, then reads them
// back through the copied routes and compares the order, filters, paging and refusals. The
// fixture's Put helpers share one rising sequence number, and Board and Read return an empty
// optional where the copy leaves the answer to the server. The later tests hand session items to
// sessionsShown, which fills in each item's Shown from the board this host publishes, the copied
// sessions and, when asked for live statuses, the fake server. A project has to be in the copy
// before the board answers at all, so most tests begin with Placed.
struct MetaRow {
  // The tests fill this with designated initialisers, which C++ accepts only in declaration order,
  // so moving a field breaks their calls.
  std::string id;
  std::string subject = "sj_a";
  int work = 1;
  // PutMeta turns this into a time on 1 January without wrapping the hours, so it has to stay
  // below 86400.
  int created = 0;  // seconds into 2026
  std::string owner = "acc_1";
  std::string device = "dev_far";
  std::string labels = "[]";
  // Raw JSON spliced in just before the closing brace, so it must start with a comma, as in
  // ,"automation":"au_1".
  std::string extra;
};

// Signs in as acc_1 against a fake account server and gives the service a board that the tests
// publish to directly.
class BoardTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // The login is in place before the service is made and told of the sign-in. Read and Put
    // repeat the same account, token and server address, so a change here has to be made there
    // too.
    login_.Set(testing::Login("acc_1", "tok_1", server_.Url()));
    // The options take addresses, so the service sees whatever a test later publishes on board_.
    svc_ = Make([&](Options& o) {
      o.Server = &client_;
      o.Board = &board_;
    });
    svc_->login().signedIn();
  }

  // Runs one copied route as acc_1. An empty optional means the copy gives no answer and the
  // server has to; a refusal comes out as an exception instead, which the tests catch through
  // KeyOf. With stale set, the copy may answer reads it would otherwise leave to the server.
  template <class Res, class Req>
  std::optional<Res> Read(std::string_view key, Req req, bool stale = false) {
    return ReadCopy<Res>(key, std::move(req), testing::Login("acc_1", "tok_1", server_.Url()),
                         stale);
  }
  std::optional<api::ListSessionMetaResult> Board(api::ListSessionMetaRequest req) {
    return Read<api::ListSessionMetaResult>("sessions.ListSessionMeta", std::move(req));
  }

  // Applies a frame holding a single record. The number is raised before use, so the first record
  // gets 1 and a later Put of the same key is newer than the earlier one.
  void Put(std::string_view source, std::string kind, std::string key, std::string body) {
    svc_->copy().applyFrame(
        server_.Url(), "tok_1", source,
        testing::Frame().Put(++seq_, std::move(kind), std::move(key), std::move(body)));
  }
  // The extra text goes in before the closing brace and needs its own leading comma.
  void PutProject(const std::string& id, const std::string& extra = "") {
    Put("project", "project", id,
        R"({"id":")" + id + R"(","name":"p","state":1,"version":"1")" + extra + "}");
  }
  // Taking part and managing are set apart: mine decides whether the one participant is acc_1 or
  // acc_2, while manages only sets can_manage. That allows a subject the person manages but has no
  // part in.
  void PutSubject(const std::string& id, const std::string& project, bool mine = true,
                  bool manages = false) {
    Put("project", "subject", id,
        R"({"id":")" + id + R"(","project":")" + project + R"(","state":1,"version":"1",)" +
            R"("can_manage":)" + (manages ? "true" : "false") + R"(,"participants":[{"member":")" +
            (mine ? "acc_1" : "acc_2") + R"("}]})");
  }
  void PutMeta(const MetaRow& m) {
    char at[32];
    // Splits the seconds into a clock time: 90 gives 2026-01-01T00:01:30Z. The text is 20
    // characters long, which the buffer holds with its terminator.
    std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02dZ", m.created / 3600,
                  m.created / 60 % 60, m.created % 60);
    // The version is the same for each meta, so only the frame's sequence number tells a later one
    // from an earlier one.
    Put("session", "meta", m.id,
        R"({"session":")" + m.id + R"(","device":")" + m.device + R"(","owner":")" + m.owner +
            R"(","agent":"builder","subject":")" + m.subject + R"(","project":"pr_1",)" +
            R"("work_status":)" + std::to_string(m.work) + R"(,"labels":)" + m.labels +
            R"(,"version":"1","created_at":")" + at + "\"" + m.extra + "}");
  }
  // A project pr_1 with the subject sj_a the person takes part in.
  void Placed() {
    PutProject("pr_1");
    PutSubject("sj_a", "pr_1");
  }

  // Keeps the order of the answer, which is what the paging tests compare. Each item must have its
  // Meta set, since it is read without a check.
  template <class R>
  static std::vector<std::string> IDs(const R& r) {
    std::vector<std::string> ids;
    for (const auto& it : r.GetItems()) ids.push_back(it->Meta->Session);
    return ids;
  }

  AccountServer server_;
  server::Client client_;
  workboard::Board board_;
  int64_t seq_ = 0;
};

TEST_F(BoardTest, TheBoardGoesByWorkStatusThenNewestThenIdAndItsCursorHoldsItsPlace) {
  Placed();
  // The rows are put in an order unlike the expected one, so insertion order cannot pass for
  // sorting. se_3 and se_4 share a status and a time, which leaves the id to decide, higher first.
  PutMeta({.id = "se_1", .work = 2, .created = 50});
  PutMeta({.id = "se_2", .work = 1, .created = 10});
  PutMeta({.id = "se_3", .work = 1, .created = 20});
  PutMeta({.id = "se_4", .work = 1, .created = 20});
  PutMeta({.id = "se_5", .work = 5, .created = 90});
  // By status and time se_6 would come right after se_2; it is expected to be missing because it
  // belongs to an automation.
  PutMeta({.id = "se_6", .work = 1, .created = 5, .extra = R"(,"automation":"au_1")"});

  auto all = Board({});
  ASSERT_TRUE(all);
  // Status 1 comes first with times 20, 20 and 10, then status 2, then status 5, although se_5 is
  // the newest of all.
  EXPECT_THAT(IDs(*all), ElementsAre("se_4", "se_3", "se_2", "se_1", "se_5"));
  EXPECT_FALSE(all->Page->NextCursor);

  auto one = Board({.Limit = 2});
  ASSERT_TRUE(one && one->Page->NextCursor);
  EXPECT_THAT(IDs(*one), ElementsAre("se_4", "se_3"));
  // A meta added before the cursor's place since does not move page two.
  PutMeta({.id = "se_9", .work = 1, .created = 30});
  // se_9 now sorts ahead of se_4. A cursor that counted rows would skip two and return se_3 again;
  // one that holds the place of se_3 goes on with se_2.
  auto two = Board({.Cursor = one->Page->NextCursor, .Limit = 2});
  ASSERT_TRUE(two && two->Page->NextCursor);
  EXPECT_THAT(IDs(*two), ElementsAre("se_2", "se_1"));
  auto three = Board({.Cursor = two->Page->NextCursor, .Limit = 2});
  ASSERT_TRUE(three);
  EXPECT_THAT(IDs(*three), ElementsAre("se_5"));
  // The last page holds one row of a possible two and must not offer a cursor, or a client would
  // ask for an empty page.
  EXPECT_FALSE(three->Page->NextCursor);
}

TEST_F(BoardTest, WhatTheCopyCannotTellIsTheServers) {
  // No projects at all: the server's.
  EXPECT_FALSE(Board({}));
  // One project is enough for the copy to answer. With no metas the answer is an empty list, which
  // is not the same as no answer.
  PutProject("pr_1");
  auto empty = Board({});
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->GetItems(), IsEmpty());

  // Three cases the copy treats differently: an organisation project the person manages, a subject
  // they have no part in, and one they only manage.
  PutProject("pr_org", R"(,"org":"org_1","can_manage":true)");
  PutSubject("sj_them", "pr_1", false, false);
  PutSubject("sj_led", "pr_1", false, true);
  struct Case {
    std::string name;
    api::ListSessionMetaRequest req;
    std::string want;  // "server", "copy" or the reason key
  };
  // The copy refuses only what it can judge itself, such as a malformed value or a known subject
  // the person neither joined nor manages. Where the server may know more, as with an unknown id
  // or managed records, the read goes to the server. sj_them gives both results: alone it is
  // refused, but paired with pr_org, which is not its project, it is the server's.
  const std::vector<Case> cases = {
      {"unknown subject", {.Subject = "sj_none"}, "server"},
      {"subject of another project", {.Project = "pr_org", .Subject = "sj_them"}, "server"},
      {"subject only managed", {.Subject = "sj_led"}, "server"},
      {"subject not taken part in", {.Subject = "sj_them"}, "records.no_subject"},
      {"unknown project", {.Project = "pr_none"}, "server"},
      {"managed organisation project", {.Project = "pr_org"}, "server"},
      {"automation", {.Automation = "au_1"}, "server"},
      {"project", {.Project = "pr_1"}, "copy"},
      {"work status 6",
       {.WorkStatus = api::WorkStatus(6)},
       "records.work_status_todo_progress_review"},
      {"limit 501", {.Limit = 501}, "records.limit_must_1_500"},
      {"subject not an id", {.Subject = "a b"}, "common.must_1_128_characters_letters"},
      {"bad cursor", {.Cursor = "ss1:x"}, "records.cursor_bad"},
  };
  for (const Case& c : cases) {
    std::string got;
    // If Board throws, got is never assigned and the key is compared; otherwise the key is empty
    // and got tells which side answers.
    std::string key = KeyOf([&] { got = Board(c.req) ? "copy" : "server"; });
    EXPECT_EQ(key.empty() ? got : key, c.want) << c.name;
  }
  // Stale, the managed organisation project is answered from the copy.
  EXPECT_TRUE((Read<api::ListSessionMetaResult>(
      "sessions.ListSessionMeta", api::ListSessionMetaRequest{.Project = "pr_org"}, true)));
}

TEST_F(BoardTest, TheBoardsFilters) {
  Placed();
  // se_1 and se_3 keep the default work status 1 and so come before se_2 with 3, giving se_3,
  // se_1, se_2 when nothing is filtered out.
  PutMeta({.id = "se_1", .created = 1, .labels = R"(["urgent","ux"])"});
  PutMeta({.id = "se_2", .work = 3, .created = 2, .owner = "acc_2"});
  PutMeta({.id = "se_3", .created = 3, .owner = "acc_3", .labels = R"(["Later"])"});
  // The people this host read: acc_2 is "cara".
  Exec("INSERT INTO records_people (server, id, body, read_at) VALUES ('" + server_.Url() +
       R"(', 'acc_2', '{"id":"acc_2","username":"cara"}', 0))");
  struct Case {
    std::string name;
    api::ListSessionMetaRequest req;
    std::vector<std::string> want;
  };
  // Usernames and labels match whatever their case, but account ids and agents only exactly: Cara
  // finds acc_2, while ACC_3 finds nobody. Spaces around a username, label or agent are dropped,
  // and a label of spaces alone filters nothing.
  const std::vector<Case> cases = {
      {"none", {}, {"se_3", "se_1", "se_2"}},
      {"work status", {.WorkStatus = api::WorkStatus::IN_REVIEW}, {"se_2"}},
      {"own username in capitals", {.Owner = " WREN "}, {"se_1"}},
      {"copied username", {.Owner = "Cara"}, {"se_2"}},
      {"account id", {.Owner = "acc_3"}, {"se_3"}},
      {"account id in capitals", {.Owner = "ACC_3"}, {}},
      {"label", {.Label = " URGENT "}, {"se_1"}},
      {"label in capitals stored", {.Label = "later"}, {"se_3"}},
      {"empty label", {.Label = "  "}, {"se_3", "se_1", "se_2"}},
      {"agent", {.Agent = " builder "}, {"se_3", "se_1", "se_2"}},
      {"other agent", {.Agent = "Builder"}, {}},
  };
  for (const Case& c : cases) {
    auto got = Board(c.req);
    // A filter that matches nothing still has to give an answer with an empty list, so a missing
    // answer fails here before it is dereferenced.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(IDs(*got), c.want) << c.name;
  }
}

TEST_F(BoardTest, TheSessionsOfASubjectPageNewestFirst) {
  Placed();
  PutSubject("sj_them", "pr_1", false, false);
  PutSubject("sj_led", "pr_1", false, true);
  PutMeta({.id = "se_1", .created = 1});
  // se_2 and se_3 share a time, so the higher id comes first.
  PutMeta({.id = "se_2", .created = 2});
  PutMeta({.id = "se_3", .created = 2});
  // The newest of the four, yet expected to be absent from the list, as it belongs to an
  // automation.
  PutMeta({.id = "se_4", .created = 9, .extra = R"(,"automation":"au_1")"});
  using Req = api::ListSubjectSessionsRequest;
  using Res = api::ListSubjectSessionsResult;
  auto all = Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_a"});
  ASSERT_TRUE(all);
  EXPECT_THAT(IDs(*all), ElementsAre("se_3", "se_2", "se_1"));
  // The page ends between two sessions of the same time. The cursor therefore has to carry the id
  // as well, or se_2 would be skipped or se_3 repeated.
  auto one = Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_a", .Limit = 1});
  ASSERT_TRUE(one && one->Page->NextCursor);
  auto rest =
      Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_a", .Cursor = one->Page->NextCursor});
  ASSERT_TRUE(rest);
  EXPECT_THAT(IDs(*rest), ElementsAre("se_2", "se_1"));

  // An unknown subject and one the person only manages are both left to the server; a known
  // subject they have no part in is refused.
  EXPECT_FALSE(Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_none"}));
  EXPECT_FALSE(Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_led"}));
  EXPECT_EQ(KeyOf([&] { Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_them"}); }),
            "records.no_subject_2");
  EXPECT_EQ(
      KeyOf([&] { Read<Res>("sessions.ListSubjectSessions", Req{.ID = "sj_a", .Limit = 0}); }),
      "records.limit_must_1_500");

  auto meta = Read<api::GetSessionMetaResult>("sessions.GetSessionMeta",
                                              api::GetSessionMetaRequest{.ID = "se_2"});
  ASSERT_TRUE(meta && meta->Meta);
  EXPECT_EQ(meta->Meta->Subject, "sj_a");
  // A meta the copy lacks gives no answer instead of an error.
  EXPECT_FALSE(Read<api::GetSessionMetaResult>("sessions.GetSessionMeta",
                                               api::GetSessionMetaRequest{.ID = "se_9"}));
}

TEST_F(BoardTest, WhatAPersonSeesComesFromThisHostsBoardAndTheCopiedSessions) {
  const std::string here = svc_->DeviceID();
  Placed();
  // Three sessions sit on this device and two on dev_far. se_gone is never published on the board,
  // and se_unknown never gets a copied session.
  PutMeta({.id = "se_kept", .created = 1, .device = here});
  PutMeta({.id = "se_quiet", .created = 2, .device = here});
  PutMeta({.id = "se_gone", .created = 3, .device = here});
  PutMeta({.id = "se_far", .created = 4});
  PutMeta({.id = "se_unknown", .created = 5});
  Put("session", "session", "dev_far/se_far",
      R"({"id":"se_far","title":"Far away","state":2,"harness":"claude"})");
  // Publishing sessions one by one does not count as the board's full list, so se_gone cannot yet
  // be taken for a session that has ended.
  board_.PublishSession({.ID = "se_kept",
                         .Title = "Kept",
                         .Harness = "codex",
                         .State = api::SessionState(2),
                         .Status = api::SessionStatus(3)});
  board_.PublishSession({.ID = "se_quiet", .Title = "Quiet", .State = api::SessionState(2)});

  // Before the board's first publication a local session it lacks stays.
  auto before = Board({});
  ASSERT_TRUE(before);
  svc_->projects().sessionsShown(*before->Items, false);
  EXPECT_EQ(IDs(*before).size(), 5u);

  // The full list without se_gone tells the service that this host no longer has it, and the next
  // call drops it from the items.
  board_.PublishSessions({{.ID = "se_kept",
                           .Title = "Kept",
                           .Harness = "codex",
                           .State = api::SessionState(2),
                           .Status = api::SessionStatus(3)},
                          {.ID = "se_quiet", .Title = "Quiet", .State = api::SessionState(2)}});
  auto got = Board({});
  ASSERT_TRUE(got);
  // The server's answer had a status for the far session: it is kept.
  for (auto& it : *got->Items) {
    // The copied session of se_far has no status, so the 4 set here can only survive if
    // sessionsShown keeps what was there.
    if (it->Meta->Session == "se_far") {
      it->Shown = std::make_shared<api::SessionShown>();
      it->Shown->Status = api::SessionStatus(4);
    }
  }
  svc_->projects().sessionsShown(*got->Items, false);
  // sessionsShown edits the list in place. se_unknown stays although nothing is known to show for
  // it: only sessions of this device are dropped for being absent from the board.
  EXPECT_THAT(IDs(*got), ElementsAre("se_unknown", "se_far", "se_quiet", "se_kept"));
  std::map<std::string, std::shared_ptr<api::SessionShown>> shown;
  // Indexing a map adds a null for a missing id, so the null check on se_unknown below means
  // something only because the list above already contains it.
  for (const auto& it : got->GetItems()) shown[it->Meta->Session] = it->Shown;
  ASSERT_TRUE(shown["se_kept"]);
  EXPECT_EQ(shown["se_kept"]->Title, "Kept");
  EXPECT_EQ(shown["se_kept"]->GetHarness(), "codex");
  EXPECT_EQ(shown["se_kept"]->Status, api::SessionStatus(3));
  ASSERT_TRUE(shown["se_quiet"]);
  EXPECT_TRUE(shown["se_quiet"]->Harness);  // present, even empty
  EXPECT_FALSE(shown["se_quiet"]->Status);
  ASSERT_TRUE(shown["se_far"]);
  EXPECT_EQ(shown["se_far"]->Title, "Far away");
  EXPECT_EQ(shown["se_far"]->GetHarness(), "claude");
  EXPECT_EQ(shown["se_far"]->Status, api::SessionStatus(4));
  EXPECT_FALSE(shown["se_unknown"]);

  // Titles come from the copied session for the far device and from the board for this one; with
  // neither, the title is empty.
  EXPECT_EQ(svc_->projects().SessionTitle(server_.Url(), "se_far"), "Far away");
  EXPECT_EQ(svc_->projects().SessionTitle(server_.Url(), "se_kept"), "Kept");
  EXPECT_EQ(svc_->projects().SessionTitle(server_.Url(), "se_unknown"), "");
  EXPECT_EQ(svc_->projects().SessionTitle(server_.Url(), "se_none"), "");
  // Both calls passed false for live statuses, so the server must not have been asked.
  EXPECT_TRUE(server_.RequestsOf("sessions.ListSessionCopies").empty());
}

TEST_F(BoardTest, LiveStatusesOfOtherDevicesSessionsAreAskedFiveHundredAtATime) {
  Placed();
  std::vector<std::shared_ptr<api::SubjectSession>> items;
  // One session more than a full batch, so that a second request is needed. The items are built by
  // hand because only the id and device of their metas matter here.
  for (int i = 0; i < 501; ++i) {
    const std::string id = "se_" + std::to_string(i);
    Put("session", "session", "dev_far/" + id, R"({"id":")" + id + R"(","title":"t","state":2})");
    auto it = std::make_shared<api::SubjectSession>();
    it->Meta = std::make_shared<api::SessionMeta>();
    it->Meta->Session = id;
    it->Meta->Device = "dev_far";
    items.push_back(std::move(it));
  }
  // The server answers each id asked, but se_1 as on another device.
  server_.On("sessions", "ListSessionCopies", [](const server::testing::Request& r) {
    // Answers exactly the ids of each request, so a session left out of the batches would end up
    // without a status.
    auto req = api::FromJSON<api::ListSessionCopiesRequest>(r.body);
    api::ListSessionCopiesResult out;
    // Items is optional and has to exist before anything is pushed into it.
    out.Items.emplace();
    for (const std::string& id : req.GetIds()) {
      auto c = std::make_shared<api::SessionCopy>();
      c->Session = id;
      c->Device = id == "se_1" ? "dev_other" : "dev_far";
      c->Status = api::SessionStatus(2);
      out.Items->push_back(std::move(c));
    }
    return Reply::Record(out);
  });
  svc_->projects().sessionsShown(items, true);
  std::vector<size_t> sizes;
  for (const auto& r : server_.RequestsOf("sessions.ListSessionCopies")) {
    sizes.push_back(api::FromJSON<api::ListSessionCopiesRequest>(r.body).GetIds().size());
  }
  // 501 ids make one batch of 500 and one of 1, in that order.
  EXPECT_THAT(sizes, ElementsAre(500u, 1u));
  // The first and last items fall into different batches, so both answers have to be applied.
  EXPECT_EQ(items[0]->Shown->Status, api::SessionStatus(2));
  EXPECT_EQ(items[500]->Shown->Status, api::SessionStatus(2));
  // The reply for se_1 names dev_other while its meta says dev_far. An answer counts only if
  // device and id both match, so the status stays unset.
  EXPECT_FALSE(items[1]->Shown->Status);

  // Not live: nothing is asked.
  for (auto& it : items) it->Shown.reset();
  svc_->projects().sessionsShown(items, false);
  // The count is still that of the live call above.
  EXPECT_EQ(server_.RequestsOf("sessions.ListSessionCopies").size(), 2u);
}

TEST_F(BoardTest, AFailedStatusCallLeavesTheRestUnset) {
  std::vector<std::shared_ptr<api::SubjectSession>> items;
  for (const std::string id : {"se_1", "se_2"}) {
    Put("session", "session", "dev_far/" + id, R"({"id":")" + id + R"(","title":"t","state":2})");
    items.push_back(std::make_shared<api::SubjectSession>());
    items.back()->Meta = std::make_shared<api::SessionMeta>();
    items.back()->Meta->Session = id;
    items.back()->Meta->Device = "dev_far";
  }
  // The refusal covers the whole batch, so neither session gets a status.
  server_.Answer("sessions", "ListSessionCopies",
                 Reply::Refused(503, api::Code::UNAVAILABLE, "later"));
  svc_->projects().sessionsShown(items, true);
  // The title comes from the copied session and does not depend on the server call.
  ASSERT_TRUE(items[0]->Shown);
  EXPECT_EQ(items[0]->Shown->Title, "t");
  EXPECT_FALSE(items[0]->Shown->Status);
  // Both ids fit in one batch, so a second request could only be a retry.
  EXPECT_EQ(server_.RequestsOf("sessions.ListSessionCopies").size(), 1u);
}

}  // namespace
}  // namespace quav::records::service
