/*
 * Checks the order, paging, filters and visibility of the session metas that ListSessionMeta
 * answers, and which cursors each listing takes. The fixture builds requests through Board and
 * reduces results to session ids through Sessions, so most expectations compare plain lists. Tests
 * set up projects, subjects and placed sessions through the fixture, then set the ordering fields
 * straight in the store, because the order depends on exact times. The board's key is work status
 * ascending, then update time descending, then session id descending, and a cursor holds that key
 * for the last meta of a page. Each next page is therefore found by position, not by count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/service/service.h"
#include "app/module/project/service/service_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {
namespace {

using testing::CommandMeta;
using testing::Refused;

class BoardTest : public testing::ServiceTest {
 protected:
  // Starts from a request with no field set, so a test states just the filters, limit or cursor it
  // is about. A refusal by the service passes through as an exception, which Refused relies on.
  api::ListSessionMetaResult Board(
      const std::function<void(api::ListSessionMetaRequest&)>& edit = {}) {
    api::ListSessionMetaRequest r;
    // Calling an empty std::function throws std::bad_function_call, so the default argument has to
    // be tested first.
    if (edit) edit(r);
    return svc_->ListSessionMeta(r);
  }
  // Keeps the order of the items, so a comparison with its result checks order as well as
  // membership.
  static std::vector<std::string> Sessions(const api::ListSessionMetaResult& l) {
    std::vector<std::string> out;
    for (const auto& i : l.GetItems()) out.push_back(i->Meta->Session);
    return out;
  }
  // Sets a meta's work status, labels and update time, as the account's edits would.
  void Edit(const std::string& session, int work_status, const std::string& labels,
            int64_t updated_ms) {
    // Writes the row past the service, so the update time is exactly the one given and the labels
    // may even be text that is no list. A session without a row matches nothing, so it must be
    // placed first.
    st_->Commit([&](store::Tx& tx) {
      tx.Exec(
          "UPDATE project_session_meta SET work_status = ?, labels = ?, updated_at = ? WHERE "
          "session_id = ?",
          work_status, labels, updated_ms, session);
    });
  }
};

// An empty board still carries an items list and a page object, so a client need not handle their
// absence.
TEST_F(BoardTest, NoProjectsIsAnEmptyBoardWithAPageAndNoCursor) {
  api::ListSessionMetaResult l = Board();
  // ASSERT rather than EXPECT, since the next line dereferences Items and would fail badly on a
  // null one.
  ASSERT_TRUE(l.Items);
  EXPECT_TRUE(l.Items->empty());
  ASSERT_TRUE(l.Page);
  EXPECT_FALSE(l.Page->NextCursor);
  // The absent cursor is left out of the JSON altogether, not written as null.
  EXPECT_EQ(api::ToJSON(l), R"({"items":[],"page":{}})");
}

// The times are chosen so that each part of the key decides at least one place: status puts se_d
// first and se_e last, time puts se_a behind its peers, and the id breaks the tie at 900.
TEST_F(BoardTest, TodoComesFirstThenNewestChangeThenGreaterSessionId) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject s1 = MakeSubject(p.ID);
  const api::Subject s2 = MakeSubject(p.ID);
  for (const char* s : {"se_a", "se_b", "se_c"}) Place(s, s1.ID);
  for (const char* s : {"se_d", "se_e"}) Place(s, s2.ID);
  Edit("se_a", 2, "[]", 500);
  Edit("se_b", 2, "[]", 900);
  Edit("se_c", 2, "[]", 900);
  Edit("se_d", 1, "[]", 100);  // todo, whatever its time
  Edit("se_e", 3, "[]", 9999);
  // By (status, time): se_d (1, 100), se_c and se_b (2, 900), se_a (2, 500), se_e (3, 9999). The
  // newest change of all still comes last, because status is compared before time.
  EXPECT_EQ(Sessions(Board()), (std::vector<std::string>{"se_d", "se_c", "se_b", "se_a", "se_e"}));
  api::ListSessionMetaResult all = Board();
  EXPECT_EQ(all.GetItems()[0]->Meta->Owner, "local");
  EXPECT_FALSE(all.Page->NextCursor);

  // Exactly the limit: no cursor; one more: a cursor whose page holds just the last.
  api::ListSessionMetaResult five = Board([](auto& r) { r.Limit = 5; });
  // Five metas fill the limit of five exactly, and a full page alone must not produce a cursor
  // that leads to an empty page.
  EXPECT_EQ(five.GetItems().size(), 5u);
  EXPECT_FALSE(five.Page->NextCursor);
  api::ListSessionMetaResult four = Board([](auto& r) { r.Limit = 4; });
  ASSERT_TRUE(four.Page->NextCursor);
  // The cursor is decoded to show that it holds the key of the last meta given, se_a, rather than
  // that of the first one still to come.
  const cursor::Board key = cursor::ReadBoard(*four.Page->NextCursor);
  EXPECT_EQ(key.ID, "se_a");
  EXPECT_EQ(key.W, 2);
  EXPECT_EQ(key.At, 500);
  // Copied out because the same cursor is used twice below, before and after a new meta is placed.
  const std::string next = *four.Page->NextCursor;
  EXPECT_EQ(Sessions(Board([&](auto& r) {
              r.Limit = 4;
              r.Cursor = next;
            })),
            std::vector<std::string>{"se_e"});

  // A meta that appeared since is placed by its key like any other.
  Place("se_f", s1.ID);
  // Within status 2, time 400 comes after the cursor's 500, so se_f belongs to the rest of the
  // walk and precedes se_e, whose status is 3. A cursor that counted rows could not place it this
  // way.
  Edit("se_f", 2, "[]", 400);
  EXPECT_EQ(Sessions(Board([&](auto& r) { r.Cursor = next; })),
            (std::vector<std::string>{"se_f", "se_e"}));
}

// A closed subject stays on the board; an archived one leaves it, as does everything in an
// archived project. Naming the archived subject or project in the request brings its metas back.
TEST_F(BoardTest, ArchivedSubjectsAndProjectsShowOnlyWhenNamed) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject open = MakeSubject(p.ID);
  const api::Subject closed = MakeSubject(p.ID);
  const api::Subject gone = MakeSubject(p.ID);
  Place("se_open", open.ID);
  Place("se_closed", closed.ID);
  Place("se_gone", gone.ID);
  SetSubjectState(closed.ID, api::SubjectState::CLOSED);
  SetSubjectState(gone.ID, api::SubjectState::ARCHIVED);
  const api::Project q = MakeProject("Pear");
  const api::Subject q1 = MakeSubject(q.ID);
  Place("se_q", q1.ID);
  // The subject q1 itself stays open, so se_q can be hidden only through the state of its project.
  SetProjectState(q.ID, api::ProjectState::ARCHIVED);

  // An empty string leaves that filter unset instead of sending an empty id, so one helper covers
  // all four combinations.
  auto board = [&](const std::string& project, const std::string& subject) {
    std::vector<std::string> got = Sessions(Board([&](auto& r) {
      if (!project.empty()) r.Project = project;
      if (!subject.empty()) r.Subject = subject;
    }));
    // The update times are not set here, so the result is sorted and the expectations check
    // membership alone.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(board("", ""), (std::vector<std::string>{"se_closed", "se_open"}));
  // Naming the project does not reveal its archived subject: se_gone needs its own subject named,
  // as the next two cases do.
  EXPECT_EQ(board(p.ID, ""), (std::vector<std::string>{"se_closed", "se_open"}));
  EXPECT_EQ(board("", gone.ID), std::vector<std::string>{"se_gone"});
  EXPECT_EQ(board(p.ID, gone.ID), std::vector<std::string>{"se_gone"});
  EXPECT_EQ(board(q.ID, ""), std::vector<std::string>{"se_q"});
  // Naming the subject is enough, even though the archived state is that of its project, which is
  // not named.
  EXPECT_EQ(board("", q1.ID), std::vector<std::string>{"se_q"});

  // Both ids exist, but the subject belongs to the other project, so the pair gets the same
  // refusal as a subject that does not exist, not an empty list.
  EXPECT_TRUE(Refused([&] { board(q.ID, open.ID); }, fail::ProjectNoSubjectToList(open.ID)))
      << "a subject of another project";
  EXPECT_TRUE(Refused([&] { board("", "sj_none"); }, fail::ProjectNoSubjectToList("sj_none")));
  EXPECT_TRUE(Refused([&] { board("pr_none", ""); }, fail::ProjectNoProject("pr_none", "project")));
  // A malformed id is refused as such, naming the field, and not reported as a missing project.
  EXPECT_TRUE(Refused([&] { board("bad id", ""); }, fail::CommonIdentifierMalformed("project")));
  EXPECT_TRUE(Refused([&] { board("", "bad id"); }, fail::CommonIdentifierMalformed("subject")));
}

// Owner and label ignore case, the latter beyond ASCII too, while the agent is trimmed but matched
// with its case. A blank owner filters nothing.
TEST_F(BoardTest, FiltersMatchAsTheyAreWritten) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject s = MakeSubject(p.ID);
  Place("se_1", s.ID, "builder");
  Place("se_2", s.ID, "Builder");
  Place("se_3", s.ID, "builder");
  Edit("se_1", 1, R"(["urgent"])", 10);
  Edit("se_2", 2, R"(["Ärger"])", 20);
  // Labels that do not parse as a list must not break the listing: se_3 still appears under the
  // filters that do not ask for a label.
  Edit("se_3", 4, "not a list", 30);
  // Each case pairs an edit of the request with the sessions wanted in board order, which here is
  // se_1, se_2, se_3 by their statuses 1, 2 and 4.
  struct Case {
    std::string name;
    std::function<void(api::ListSessionMetaRequest&)> edit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"owner in capitals", [](auto& r) { r.Owner = "LOCAL"; }, {"se_1", "se_2", "se_3"}},
      {"another owner", [](auto& r) { r.Owner = "mia"; }, {}},
      {"blank owner", [](auto& r) { r.Owner = "  "; }, {"se_1", "se_2", "se_3"}},
      {"agent trimmed, case kept", [](auto& r) { r.Agent = " builder "; }, {"se_1", "se_3"}},
      {"label ignoring case", [](auto& r) { r.Label = "Urgent"; }, {"se_1"}},
      {"label beyond ASCII", [](auto& r) { r.Label = "ärger"; }, {"se_2"}},
      {"work status", [](auto& r) { r.WorkStatus = api::WorkStatus::DONE; }, {"se_3"}},
      {"all of them",
       [](auto& r) {
         // The filters are joined by and: the agent alone would also pass se_3, whose status and
         // labels then rule it out.
         r.Agent = "builder";
         r.Label = "URGENT";
         r.WorkStatus = api::WorkStatus::TODO;
       },
       {"se_1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sessions(Board(c.edit)), c.want) << c.name;

  // The values on either side of 1 to 5 are refused, rather than answered with an empty board.
  for (int w : {0, 6}) {
    EXPECT_TRUE(
        Refused([&] { Board([&](auto& r) { r.WorkStatus = static_cast<api::WorkStatus>(w); }); },
                fail::ProjectWorkStatusTodoProgressReview()))
        << w;
  }
  // Zero is refused and not taken as an absent limit, which would get the default.
  EXPECT_TRUE(
      Refused([&] { Board([](auto& r) { r.Limit = 0; }); }, fail::ProjectLimitOutOfRange(500)));
}

// Shown is filled from what the work board holds at the time of the listing; the meta itself is
// listed either way.
TEST_F(BoardTest, ShownComesFromTheWorkBoardWhenItHoldsTheSession) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject s = MakeSubject(p.ID);
  Place("se_1", s.ID);
  Place("se_2", s.ID);
  Place("se_3", s.ID);
  board_.PublishSession(workboard::Session{.ID = "se_1",
                                           .Title = "Fix it",
                                           .Harness = "echo",
                                           .Agent = "",
                                           .Subject = "",
                                           .State = api::SessionState::ACTIVE});
  // Every text is empty, yet the session is held, so Shown must be present: it depends on being
  // held, not on having a title.
  board_.PublishSession(workboard::Session{.ID = "se_2",
                                           .Title = "",
                                           .Harness = "",
                                           .Agent = "",
                                           .Subject = "",
                                           .State = api::SessionState::ARCHIVED});
  api::ListSessionMetaResult l = Board();
  ASSERT_EQ(l.GetItems().size(), 3u);
  // Keyed by session so that the checks do not depend on the board's order. The size check above
  // matters, since operator[] would give a null entry for a meta that was never listed.
  std::map<std::string, std::shared_ptr<api::SessionShown>> shown;
  for (const auto& i : l.GetItems()) shown[i->Meta->Session] = i->Shown;
  ASSERT_TRUE(shown["se_1"]);
  EXPECT_EQ(api::ToJSON(*shown["se_1"]), R"({"title":"Fix it","state":1,"harness":"echo"})");
  ASSERT_TRUE(shown["se_2"]);
  EXPECT_EQ(api::ToJSON(*shown["se_2"]), R"({"title":"","state":3,"harness":""})");
  EXPECT_FALSE(shown["se_3"]) << "the work board does not hold it";

  api::ListSubjectSessionsRequest r;
  r.ID = s.ID;
  // Two of the three metas, se_1 and se_2, are held by the work board, so exactly two are counted.
  int with = 0;
  const api::ListSubjectSessionsResult listed = svc_->ListSubjectSessions(r);
  for (const auto& i : listed.GetItems()) with += i->Shown ? 1 : 0;
  EXPECT_EQ(with, 2) << "the subject's listing is titled too";

  // A service built without a work board still lists, and leaves Shown unset on what it lists.
  NewService([](Options& o) { o.Board = nullptr; });
  const api::ListSessionMetaResult bare = Board();
  for (const auto& i : bare.GetItems()) EXPECT_FALSE(i->Shown);
}

// Walked page by page to its end, the board of more metas than the store reads at once (ties on
// the time mark included) holds each passing meta once, in board order, however it is filtered.
TEST_F(BoardTest, PagesWalkEveryMetaInBoardOrder) {
  const api::Project p = MakeProject("Orchard");
  const std::vector<std::string> subjects = {MakeSubject(p.ID).ID, MakeSubject(p.ID).ID};
  struct Placed {
    int w;
    int64_t at;
    std::string id, agent;
    bool labelled;
  };
  std::vector<Placed> placed;
  // Inserted through the dal in one transaction, so that status, time and labels are fixed by the
  // formulas below and the expected order can be computed without the service.
  st_->Commit([&](store::Tx& tx) {
    for (int i = 0; i < 1300; ++i) {
      // The multipliers have no factor in common with their moduli, so the values come scrambled
      // but evenly spread. All 1300 ids differ, and six digits each make text order the same as
      // number order. Status and time both repeat every 300 steps, so metas 0, 300, 600, 900 and
      // 1200 tie on both and only the id orders them.
      Placed m{.w = 1 + (i * 7) % 5,
               .at = (i * 7919) % 300,
               .id = "se_" + std::to_string(100000 + (i * 4447) % 1300),
               .agent = i % 3 == 0 ? "ada" : "builder",
               .labelled = i % 4 == 1};
      dal::InsertMeta(tx, model::SessionMeta{.SessionID = m.id,
                                             .DeviceID = "dev_1",
                                             .AgentName = m.agent,
                                             .ProjectID = p.ID,
                                             .SubjectID = subjects[i % 7 == 0 ? 1 : 0],
                                             .WorkStatus = m.w,
                                             .Labels = m.labelled ? std::vector<std::string>{"Ripe"}
                                                                  : std::vector<std::string>{},
                                             .Version = 1,
                                             .CreatedAt = base::FromUnixMilli(i % 50),
                                             .UpdatedAt = base::FromUnixMilli(m.at)});
      // Moved only after the insert, which still reads the id and agent from m.
      placed.push_back(std::move(m));
    }
  });
  // The board's order written out independently: status ascending, then time and id descending.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.w != b.w) return a.w < b.w;
    if (a.at != b.at) return a.at > b.at;
    return a.id > b.id;
  });
  // Each filter is paired with a predicate over the same data, so the expected list is worked out
  // apart from the store's query.
  struct Case {
    const char* name;
    std::function<void(api::ListSessionMetaRequest&)> filter;
    std::function<bool(const Placed&)> passes;
  };
  const Case cases[] = {
      {"all", [](auto&) {}, [](const Placed&) { return true; }},
      {"agent", [](auto& r) { r.Agent = "ada"; }, [](const Placed& m) { return m.agent == "ada"; }},
      {"label", [](auto& r) { r.Label = "rIPE"; }, [](const Placed& m) { return m.labelled; }},
      {"work status", [](auto& r) { r.WorkStatus = static_cast<api::WorkStatus>(3); },
       [](const Placed& m) { return m.w == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const Placed& m : placed) {
      if (c.passes(m)) want.push_back(m.id);
    }
    std::vector<std::string> got;
    std::string at;
    // The bound ends the loop if a cursor never runs out. Unfiltered, 1300 metas at 37 a page take
    // 36 pages, the last holding 5; status 3 passes 260, which take 8 pages, the last holding 1.
    for (int pages = 0; pages <= 1300; ++pages) {
      api::ListSessionMetaResult l = Board([&](auto& r) {
        c.filter(r);
        r.Limit = 37;
        // An empty text means the first page, for which no cursor is sent.
        if (!at.empty()) r.Cursor = at;
      });
      for (const std::string& id : Sessions(l)) got.push_back(id);
      if (!l.Page->NextCursor) break;
      // A page with a cursor must be full even under a filter: rows the filter drops may not
      // shorten it.
      EXPECT_EQ(l.GetItems().size(), 37u);
      at = *l.Page->NextCursor;
    }
    // Comparing whole lists catches a meta that was skipped, repeated or misplaced at a page
    // boundary.
    EXPECT_EQ(got, want);
  }
}

// The four cursors are built by hand for ids that are not stored. A listing still takes its own
// kind, since a cursor is a position and need not match a row.
TEST_F(BoardTest, EachListingRefusesTheCursorsOfTheOthers) {
  const api::Project p = MakeProject("Orchard");
  const api::Subject s = MakeSubject(p.ID);
  const std::map<std::string, std::string> cursors = {
      {"projects", cursor::Project{.Name = "a", .ID = "pr_1"}.String()},
      {"subjects", cursor::Subject{.At = 1, .ID = "sj_1"}.String()},
      {"subject sessions", cursor::SubjectSession{.At = 1, .ID = "se_1"}.String()},
      {"board", cursor::Board{.W = 1, .At = 1, .ID = "se_1"}.String()},
  };
  api::ListSkillsRequest sk;
  // Two skills with a limit of one leave a further page, which is what makes the listing give a
  // cursor to borrow.
  for (int i = 0; i < 2; ++i) {
    api::CreateSkillRequest c;
    c.WriteMeta = CommandMeta(Command());
    c.Name = "n";
    c.Content = "c";
    svc_->CreateSkill(c);
  }
  sk.Limit = 1;
  const std::string skill_cursor = *svc_->ListSkills(sk).Page->NextCursor;
  const fail::Error bad = fail::ProjectCursorBad("this cursor is not from this listing");
  // The keys are the same as those of cursors, so equal keys mark the one pairing that must be
  // accepted.
  const std::map<std::string, std::function<void(const std::string&)>> listings = {
      {"projects",
       [&](const std::string& c) {
         api::ListProjectsRequest r;
         r.Cursor = c;
         svc_->ListProjects(r);
       }},
      {"subjects",
       [&](const std::string& c) {
         api::ListSubjectsRequest r;
         r.Project = p.ID;
         r.Cursor = c;
         svc_->ListSubjects(r);
       }},
      {"subject sessions",
       [&](const std::string& c) {
         api::ListSubjectSessionsRequest r;
         r.ID = s.ID;
         r.Cursor = c;
         svc_->ListSubjectSessions(r);
       }},
      {"board",
       [&](const std::string& c) {
         api::ListSessionMetaRequest r;
         r.Cursor = c;
         svc_->ListSessionMeta(r);
       }},
  };
  for (const auto& [listing, run] : listings) {
    // A plain reference for the lambdas below to capture in place of the structured binding; c
    // serves the same purpose.
    const std::function<void(const std::string&)>& list = run;
    for (const auto& [kind, text] : cursors) {
      const std::string& c = text;
      if (kind == listing) {
        EXPECT_NO_THROW(list(c)) << listing << " takes its own";
      } else {
        EXPECT_TRUE(Refused([&] { list(c); }, bad)) << listing << " given a cursor of " << kind;
      }
    }
    EXPECT_TRUE(Refused([&] { list("%%%"); }, bad)) << listing;
    // The skills' cursor, which has no kind, is none of theirs either.
    EXPECT_TRUE(Refused([&] { list(skill_cursor); }, bad)) << listing;
  }
  // The other direction: the skill listing refuses all four kinds, with a refusal of its own
  // rather than the one above.
  for (const auto& [kind, c] : cursors) {
    sk.Cursor = c;
    EXPECT_TRUE(Refused([&] { svc_->ListSkills(sk); }, fail::ProjectCursorNotFromListing()))
        << "skills given a cursor of " << kind;
  }
}

}  // namespace
}  // namespace quav::project::service
