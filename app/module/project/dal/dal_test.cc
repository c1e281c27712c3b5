/*
 * Runs the project tables' statements against a store migrated with the project steps, and checks
 * the JSON column texts, for the most part without a store. The store tests write through Commit
 * and read back through a later Read, so what they compare has gone through the tables. Rows go in
 * parents first: a project, then its subjects, then the metas, operations and skills that name
 * them. Small millisecond times and short ids make the expected orders easy to work out by hand.
 * The column tests hold the quick reading of repos to the JSON reader's answer, text by text, and
 * pin some answers outright so that the two cannot agree on a wrong one.
 */
#include "app/module/project/dal/dal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dbschema/project/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "base/time.h"

namespace quav::project::dal {
namespace {

using store::Tx;

base::Time T(int64_t ms) { return base::FromUnixMilli(ms); }

// GoogleTest builds a new fixture object for each test, so each one opens and migrates its own st_
// in SetUp and shares no C++ state with the others.
class DalTest : public store::testing::StoreTest {
 protected:
  // The order matters: the base's set-up, then the open store, then the migration, whose steps
  // must have run before a statement can name a project table.
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::project::kService, dbschema::project::Steps());
  }
  // One call is one Commit, so the inserts of one lambda land together. An error thrown inside fn
  // reaches the caller, which the EXPECT_THROW checks rely on.
  void Write(const std::function<void(Tx&)>& fn) { st_->Commit(fn); }
  // Carries fn's answer out of the store's Read through a captured variable. The result type must
  // be default-constructible and assignable, and must own its data, since it is used after the
  // transaction has ended.
  template <class F>
  auto Read(F fn) {
    decltype(fn(std::declval<Tx&>())) out{};
    st_->Read([&](Tx& tx) { out = fn(tx); });
    return out;
  }
  // Description, repos and archive time stay unset, for an archived project too; a test that needs
  // them sets them itself.
  static model::Personal Project(const std::string& id, const std::string& name,
                                 model::State state = model::State::kActive) {
    return model::Personal{.ID = id,
                           .Name = name,
                           .State = state,
                           .Version = 1,
                           .CreatedAt = T(1000),
                           .UpdatedAt = T(1000)};
  }
  // Only the update time varies, the creation time being 1 throughout, so a listing that sorted by
  // creation could not give the expected order.
  static model::Subject Subj(const std::string& id, const std::string& project, int64_t updated,
                             model::SubjectState state = model::SubjectState::kOpen) {
    return model::Subject{.ID = id,
                          .ProjectID = project,
                          .Title = "t " + id,
                          .State = state,
                          .Version = 1,
                          .CreatedAt = T(1),
                          .UpdatedAt = T(updated)};
  }
  // The one time given becomes both creation and update time; a later change to either shows
  // against it.
  static model::SessionMeta MetaOf(const std::string& session, const std::string& subject,
                                   int64_t created) {
    return model::SessionMeta{.SessionID = session,
                              .DeviceID = "dev_1",
                              .AgentName = "builder",
                              .ProjectID = "p1",
                              .SubjectID = subject,
                              .WorkStatus = 2,
                              .Version = 1,
                              .CreatedAt = T(created),
                              .UpdatedAt = T(created)};
  }
  // State is left at its default, so that InsertOp has to choose the stored one.
  static model::SessionOp OpOf(const std::string& id, const std::string& session, int64_t created) {
    return model::SessionOp{.ID = id,
                            .SessionID = session,
                            .AgentName = "builder",
                            .ProjectID = "p1",
                            .SubjectID = "s1",
                            .Fingerprint = std::string(64, 'a'),
                            .CreatedAt = T(created),
                            .ExpiresAt = T(created + 1000)};
  }
  // Keeps the order of the list, so comparing ids checks the sorting as well as the selection.
  static std::vector<std::string> IDs(const std::vector<model::Subject>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.ID);
    return out;
  }
  std::unique_ptr<store::Store> st_;
};

// The project starts with its optional fields set, so a column lost on the way in or out shows in
// the whole-record comparison.
TEST_F(DalTest, ProjectsRoundTripAndTheirNameKeyIsOneAcrossStates) {
  model::Personal p = Project("p1", "Alpha");
  p.Description = "the first";
  // The two times take both written forms: 1500 ms becomes 1970-01-01T00:00:01.5Z, 2000 ms becomes
  // 1970-01-01T00:00:02Z.
  p.Repos = {{.Owner = "Wren", .Name = "site", .AddedBy = "local", .AddedAt = T(1500)},
             {.Owner = "a", .Name = "b", .AddedBy = "local", .AddedAt = T(2000)}};
  p.State = model::State::kArchived;
  p.ArchivedAt = T(3000);
  Write([&](Tx& tx) { InsertPersonal(tx, p); });
  // An optional is compared with a plain record here, so a missing row fails the check just as a
  // differing one does.
  EXPECT_EQ(Read([](Tx& tx) { return Personal(tx, "p1"); }), p);
  EXPECT_FALSE(Read([](Tx& tx) { return Personal(tx, "p9"); }));

  // Archived or not, a name in another case is the same name.
  EXPECT_THROW(Write([&](Tx& tx) { InsertPersonal(tx, Project("p2", "alpha")); }),
               store::SqliteError);
  // The refused insert has left p1 as the holder of the key, found whatever the case asked for.
  EXPECT_EQ(Read([](Tx& tx) { return PersonalNamed(tx, "ALPHA"); }), "p1");
  EXPECT_EQ(Read([](Tx& tx) { return PersonalNamed(tx, "beta"); }), "");

  // A put rewrites every column, the name key with the name.
  p.Name = "Gamma";
  // Going from set to absent shows that a put writes NULL over the old value instead of keeping
  // it.
  p.Description.reset();
  p.Repos.clear();
  p.State = model::State::kActive;
  p.ArchivedAt.reset();
  // The put stores the version it is handed, 4 straight after 1; raising it is the caller's part.
  p.Version = 4;
  p.CreatedAt = T(7);
  Write([&](Tx& tx) { PutPersonal(tx, p); });
  EXPECT_EQ(Read([](Tx& tx) { return Personal(tx, "p1"); }), p);
  EXPECT_EQ(Read([](Tx& tx) { return PersonalNamed(tx, "GAMMA"); }), "p1");
  // The old key went with the old name, so a lookup of alpha finds nothing although p1 still
  // exists.
  EXPECT_EQ(Read([](Tx& tx) { return PersonalNamed(tx, "alpha"); }), "");
}

TEST_F(DalTest, TheJSONColumnsReadBackAndUnreadableOnesAreEmpty) {
  const std::vector<model::Repo> repos = {
      {.Owner = "o", .Name = "n", .AddedBy = "local", .AddedAt = T(1'772'600'767'120)}};
  // The 120 ms are written as .12, the trailing zero dropped.
  EXPECT_EQ(
      ReposJSON(repos),
      R"([{"owner":"o","name":"n","added_by":"local","added_at":"2026-03-04T05:06:07.12Z"}])");
  // A time on the whole second has neither fraction nor dot.
  EXPECT_EQ(ReposJSON({{.Owner = "o", .Name = "n", .AddedBy = "local", .AddedAt = T(0)}}),
            R"([{"owner":"o","name":"n","added_by":"local","added_at":"1970-01-01T00:00:00Z"}])");
  EXPECT_EQ(ReposOf(ReposJSON(repos)), repos);
  EXPECT_EQ(ReposJSON({}), "[]");
  // Three of these are valid JSON and still no list of the right kind: an object, a list holding a
  // number, and null.
  for (const char* bad : {"", "not json", "{}", "[1]", "null"}) {
    EXPECT_TRUE(ReposOf(bad).empty()) << bad;
    EXPECT_TRUE(LabelsOf(bad).empty()) << bad;
  }
  // Members in any order, unknown ones passed over; a member of another kind or text after the
  // list spoils the whole column.
  EXPECT_EQ(ReposOf(R"([{"added_at":"2026-03-04T05:06:07.12Z","x":{"y":[1]},"name":"n",)"
                    R"("owner":"o","added_by":"local"}])"),
            repos);
  // In turn: a number for a text, a second list after the first, null for a text, and a list
  // without its end. Null spoils the column, whereas an added_at text that is no time costs only
  // the time.
  for (const char* bad : {R"([{"owner":1}])", R"([{"owner":"o"}] [])", R"([{"added_at":null}])",
                          R"([{"owner":"o"})"}) {
    EXPECT_TRUE(ReposOf(bad).empty()) << bad;
  }
  EXPECT_EQ(LabelsOf(LabelsJSON({"urgent", "<b>"})), (std::vector<std::string>{"urgent", "<b>"}));

  // The raw UPDATE gets a text into the column that ReposJSON would not write; it needs no WHERE,
  // as p1 is the table's one row.
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    tx.Exec("UPDATE project_personal SET repos = 'owner/name'");
  });
  std::optional<model::Personal> p = Read([](Tx& tx) { return Personal(tx, "p1"); });
  // Stops here if there is no project, as the next check dereferences it. An unreadable repos
  // column costs the repositories, not the project.
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Repos.empty());
}

// The column as the service writes it is read without the JSON reader; every other text, and
// one that only looks like it, reads as the reader reads it.
TEST(ReposColumnTest, ThePlainReadingAnswersAsTheReader) {
  const std::string two =
      R"([{"owner":"o","name":"n","added_by":"local","added_at":"2026-03-04T05:06:07.12Z"},)"
      R"({"owner":"wren","name":"r.2","added_by":"local","added_at":"1970-01-01T00:00:00Z"}])";
  const std::vector<model::Repo> read = ReposOf(two);
  // The size must hold before the elements are indexed, hence ASSERT.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].Name, "r.2");
  EXPECT_EQ(read[0].AddedAt, T(1'772'600'767'120));
  // One entry in the written member order; several of the texts below differ from the plain list
  // only in what surrounds it.
  const std::string one = R"({"owner":"o","name":"n","added_by":"local","added_at":"x"})";
  for (const std::string& text : {
           two,
           std::string("[]"),
           "[" + one + "]",   // a time that does not read: the zero time
           "[" + one + ",]",  // a trailing comma
           "[" + one + "] ",  // text after the list
           "[" + one,         // no end
           "[ " + one + "]",  // white space
           std::string(R"([{"owner":"\u006f","name":"n","added_by":"local","added_at":"x"}])"),
           std::string(R"([{"owner":"\u00f6","name":"n","added_by":"local","added_at":"x"}])"),
           std::string(
               "[{\"owner\":\"\xc3\xb6\",\"name\":\"n\",\"added_by\":\"l\",\"added_at\":\"x\"}]"),
           std::string(
               "[{\"owner\":\"\xff\",\"name\":\"n\",\"added_by\":\"l\",\"added_at\":\"x\"}]"),
           std::string(
               "[{\"owner\":\"a\tb\",\"name\":\"n\",\"added_by\":\"l\",\"added_at\":\"x\"}]"),
           std::string(R"([{"name":"n","owner":"o","added_by":"local","added_at":"x"}])"),
       }) {
    // This checks agreement alone: a mistake made by both readings would pass, so the checks after
    // the loop pin two answers.
    EXPECT_EQ(ReposOf(text), internal::ReposRead(text)) << text;
  }
  // The unreadable time x leaves the repository in the list with the zero time.
  EXPECT_EQ(ReposOf("[" + one + "]").at(0).AddedAt, base::Time{});
  EXPECT_EQ(
      ReposOf(R"([{"owner":"\u006f","name":"n","added_by":"local","added_at":"x"}])").at(0).Owner,
      "o");
  // An escape in the column's last bytes, at every place against the blocks the plain reading
  // checks: it is the reader's still.
  for (size_t pad = 1; pad <= 16; ++pad) {
    // The escape stands for the digit 7 and its backslash is ten bytes from the end. Sixteen
    // paddings move it through sixteen consecutive offsets, so each remainder modulo 16 comes up
    // once.
    const std::string text =
        R"([{"owner":")" + std::string(pad, 'o') +
        R"(","name":"n","added_by":"local","added_at":"2026-03-04T05:06:0\u0037Z"}])";
    EXPECT_EQ(ReposOf(text), internal::ReposRead(text)) << text;
    EXPECT_EQ(ReposOf(text).at(0).AddedAt, *base::ParseRFC3339("2026-03-04T05:06:07Z")) << text;
  }
}

// The added time is read at its fixed places when it has the form written; every other text,
// and a value out of range, reads as the RFC 3339 reader reads it.
TEST(ReposColumnTest, AnAddedTimeReadsAsTheReaderReadsIt) {
  // Puts the time into the column as it stands, with no escaping, so the texts passed in must hold
  // no quote or backslash.
  auto column = [](std::string_view at) {
    return R"([{"owner":"o","name":"n","added_by":"local","added_at":")" + std::string(at) +
           R"("}])";
  };
  // Among them are dates that hang on the leap rule (2000 has a 29 February, 1900 and 2025 have
  // none), fields just out of range such as month 13 or hour 24, and texts on both sides of 1700
  // and of 2200. The 1677 and 2262 ones lie at the ends of what a signed 64-bit count of
  // nanoseconds from 1970 can span.
  for (const char* at : {
           "2026-03-04T05:06:07Z",      "2026-03-04T05:06:07.1Z",
           "2026-03-04T05:06:07.12Z",   "2026-03-04T05:06:07.123Z",
           "2026-03-04T05:06:07.1234Z",  // more digits than written
           "2026-03-04T05:06:07.Z",     "2026-03-04t05:06:07Z",
           "2026-03-04T05:06:07z",      "2026-03-04T05:06:07+01:00",
           "2026-03-04 05:06:07Z",      "2026-03-04T05:06:07",
           "2024-02-29T23:59:59.999Z",  "2025-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",      "2000-02-29T00:00:00Z",
           "1900-02-29T00:00:00Z",      "1969-12-31T23:59:59.9Z",
           "2026-00-04T05:06:07Z",      "2026-13-04T05:06:07Z",
           "2026-03-00T05:06:07Z",      "2026-03-04T24:00:00Z",
           "2026-03-04T05:60:07Z",      "2026-03-04T05:06:60Z",
           "2026-03-04T05:06:0xZ",      "2026-3-04T05:06:07Z",
           "-026-03-04T05:06:07Z",      "1700-01-01T00:00:00Z",
           "2200-12-31T23:59:59.999Z",  "1699-12-31T23:59:59Z",
           "2201-01-01T00:00:00Z",      "1677-09-21T00:12:43.145Z",
           "1677-09-21T00:12:43.144Z",  "2262-04-11T23:47:16.854Z",
           "2262-04-11T23:47:16.855Z",  "9999-12-31T23:59:59Z",
           "0000-01-01T00:00:00Z",      "",
       }) {
    const std::string text = column(at);
    const std::vector<model::Repo> plain = ReposOf(text);
    EXPECT_EQ(plain, internal::ReposRead(text)) << at;
    ASSERT_EQ(plain.size(), 1u) << at;
    // The time is also held to ParseRFC3339 itself, independent of either column reading; where
    // that gives none, the zero time is expected.
    EXPECT_EQ(plain[0].AddedAt, base::ParseRFC3339(at).value_or(base::Time{})) << at;
  }
  // Written and read again, to the millisecond, over the years a Time holds.
  const int64_t first = base::UnixMilli(*base::ParseRFC3339("1678-01-01T00:00:00Z"));
  const int64_t last = base::UnixMilli(*base::ParseRFC3339("2261-12-31T23:59:59.999Z"));
  // The integer step is 920,953,795 ms, a little over ten and a half days, so the time of day and
  // the milliseconds shift from one pass to the next. The loop makes 20,012 passes, those before
  // 1970 with negative ms.
  for (int64_t ms = first; ms <= last; ms += (last - first) / 20011) {
    const std::vector<model::Repo> repos = {
        {.Owner = "o", .Name = "n", .AddedBy = "local", .AddedAt = T(ms)}};
    // ASSERT ends the test at the first mismatch instead of reporting thousands.
    ASSERT_EQ(ReposOf(ReposJSON(repos)), repos) << ms;
  }
}

TEST_F(DalTest, ProjectsListByNameKeyThenIdWithinTheirState) {
  // Inserted in neither id nor name order. Able would sort first of all, so it would show at once
  // if the state filter let it through.
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p3", "charlie"));
    InsertPersonal(tx, Project("p1", "Bravo"));
    InsertPersonal(tx, Project("p2", "alpha"));
    InsertPersonal(tx, Project("p4", "Able", model::State::kArchived));
  });
  // The cursor's key is the name key, in lower case, not the name as written.
  auto names = [&](model::State s, const std::string& key, const std::string& id, int64_t limit) {
    std::vector<std::string> out;
    for (const auto& p : Read([&](Tx& tx) { return ListPersonal(tx, s, key, id, limit); })) {
      out.push_back(p.Name);
    }
    return out;
  };
  // Sorted by the raw bytes Bravo would come first, capitals being below small letters; alpha
  // leads because the key is what is sorted.
  EXPECT_EQ(names(model::State::kActive, "", "", 10),
            (std::vector<std::string>{"alpha", "Bravo", "charlie"}));
  EXPECT_EQ(names(model::State::kActive, "", "", 2), (std::vector<std::string>{"alpha", "Bravo"}));
  EXPECT_EQ(names(model::State::kActive, "bravo", "p1", 10), (std::vector<std::string>{"charlie"}));
  // The id breaks a tie of keys only for the cursor: (bravo, p0) is before Bravo's row.
  EXPECT_EQ(names(model::State::kActive, "bravo", "p0", 10),
            (std::vector<std::string>{"Bravo", "charlie"}));
  EXPECT_EQ(names(model::State::kArchived, "", "", 10), (std::vector<std::string>{"Able"}));
  // Four projects, the archived one included, and no subjects yet.
  EXPECT_EQ(Read([](Tx& tx) { return CountPersonal(tx); }), (std::pair<int64_t, int64_t>{4, 0}));
  // Handed one at a time, the limit's rows only, and told whether more follow.
  for (const auto& [at_most, more] : {std::pair{2, true}, {3, false}, {0, true}}) {
    // An int64_t of its own, which the lambdas capture in place of the structured binding.
    const int64_t limit = at_most;
    std::vector<std::string> handed;
    // With three active projects, limit 2 leaves one over and limit 3 none. Limit 0 hands out
    // nothing and still answers true, as rows follow.
    EXPECT_EQ(Read([&](Tx& tx) {
                // Emptied inside the callback, so the list holds the rows of a single run even if
                // the callback were run again.
                handed.clear();
                return EachPersonal(tx, model::State::kActive, "", "", limit,
                                    [&](model::Personal&& p) { handed.push_back(p.Name); });
              }),
              more)
        << limit;
    EXPECT_EQ(handed, names(model::State::kActive, "", "", limit)) << limit;
  }
}

TEST_F(DalTest, SubjectsListNewestChangeFirstAndTiesBySmallerIds) {
  // s2 and s3 tie at 20. The two newest rows are there to be filtered out: s4 at 30 by its state,
  // s6 at 40 by its project.
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    InsertPersonal(tx, Project("p2", "Beta"));
    InsertSubject(tx, Subj("s1", "p1", 10));
    InsertSubject(tx, Subj("s2", "p1", 20));
    InsertSubject(tx, Subj("s3", "p1", 20));
    InsertSubject(tx, Subj("s4", "p1", 30, model::SubjectState::kArchived));
    InsertSubject(tx, Subj("s5", "p1", 5, model::SubjectState::kClosed));
    InsertSubject(tx, Subj("s6", "p2", 40));
  });
  using S = model::SubjectState;
  const std::vector<S> open_closed = {S::kOpen, S::kClosed};
  auto list = [&](const std::vector<S>& states, int64_t at, const std::string& id, int64_t limit) {
    return IDs(Read([&](Tx& tx) { return ListSubjects(tx, "p1", states, at, id, limit); }));
  };
  // Times run 20, 20, 10, 5, and in the tie the larger id, s3, comes first. With an empty after id
  // the after time of 0 plays no part.
  EXPECT_EQ(list(open_closed, 0, "", 10), (std::vector<std::string>{"s3", "s2", "s1", "s5"}));
  EXPECT_EQ(list({S::kArchived}, 0, "", 10), (std::vector<std::string>{"s4"}));
  // No states asked for means no rows, not all of them.
  EXPECT_TRUE(list({}, 0, "", 10).empty());
  // A page boundary between the two of the same millisecond loses neither.
  EXPECT_EQ(list(open_closed, 0, "", 1), (std::vector<std::string>{"s3"}));
  // The cursor is the last row seen, (20, s3). s2 has the same time and a smaller id, so it is
  // still to come; a cursor of the time alone would skip it.
  EXPECT_EQ(list(open_closed, 20, "s3", 10), (std::vector<std::string>{"s2", "s1", "s5"}));
  // Open, closed and archived subjects of p1 count; s6 belongs to p2.
  EXPECT_EQ(Read([](Tx& tx) { return CountSubjects(tx, "p1"); }), 5);
  EXPECT_EQ(Read([](Tx& tx) { return CountPersonal(tx); }), (std::pair<int64_t, int64_t>{2, 6}));

  // Changes the project along with the rest, so the read after the put shows that project_id is
  // rewritten too.
  model::Subject s = Subj("s1", "p2", 99, S::kClosed);
  s.Description = "moved";
  s.ClosedAt = T(99);
  s.Version = 3;
  Write([&](Tx& tx) { PutSubject(tx, s); });
  EXPECT_EQ(Read([](Tx& tx) { return Subject(tx, "s1"); }), s);
  EXPECT_EQ(IDs(Read([](Tx& tx) { return AllSubjects(tx); })),
            (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
}

TEST_F(DalTest, AMetaIsPlacedOnceAndListsNewestCreatedFirst) {
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    InsertSubject(tx, Subj("s1", "p1", 1));
    InsertSubject(tx, Subj("s2", "p1", 1));
  });
  model::SessionMeta first = MetaOf("se_b", "s1", 100);
  first.Labels = {"urgent"};
  bool inserted = false;
  Write([&](Tx& tx) { inserted = InsertMeta(tx, first); });
  EXPECT_TRUE(inserted);
  // The same session under another subject and time. InsertMeta answers false and does not throw,
  // and the read below shows the first meta untouched.
  Write([&](Tx& tx) { inserted = InsertMeta(tx, MetaOf("se_b", "s2", 999)); });
  EXPECT_FALSE(inserted);
  EXPECT_EQ(Read([](Tx& tx) { return dal::Meta(tx, "se_b"); }), first);
  // The table holds one row by now, so the query's one value is that row's visibility.
  EXPECT_EQ(Count(*st_, "SELECT visibility FROM project_session_meta"), 4);

  Write([&](Tx& tx) {
    InsertMeta(tx, MetaOf("se_a", "s1", 100));
    InsertMeta(tx, MetaOf("se_c", "s1", 100));
    InsertMeta(tx, MetaOf("se_d", "s1", 50));
  });
  auto sessions = [&](int64_t at, const std::string& after, int64_t limit) {
    std::vector<std::string> out;
    for (const auto& m : Read([&](Tx& tx) { return ListMetas(tx, "s1", at, after, limit); })) {
      out.push_back(m.SessionID);
    }
    return out;
  };
  // se_c, se_b and se_a tie at 100 and run by falling id; se_d has the largest id but was created
  // at 50, so time decides before id.
  EXPECT_EQ(sessions(0, "", 10), (std::vector<std::string>{"se_c", "se_b", "se_a", "se_d"}));
  EXPECT_EQ(sessions(0, "", 2), (std::vector<std::string>{"se_c", "se_b"}));
  EXPECT_EQ(sessions(100, "se_b", 10), (std::vector<std::string>{"se_a", "se_d"}));

  // The rename takes the version from 1 to 2 and the update time to 500, while the creation time
  // stays at 100.
  Write([&](Tx& tx) { RenameAgentMetas(tx, "builder", "maker", T(500)); });
  std::optional<model::SessionMeta> renamed = Read([](Tx& tx) { return dal::Meta(tx, "se_b"); });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->AgentName, "maker");
  EXPECT_EQ(renamed->Version, 2u);
  EXPECT_EQ(renamed->UpdatedAt, T(500));
  EXPECT_EQ(renamed->CreatedAt, T(100));

  Write([&](Tx& tx) { DeleteMeta(tx, "se_b"); });
  // The second delete finds no row and must pass without an error.
  Write([&](Tx& tx) { DeleteMeta(tx, "se_b"); });
  EXPECT_EQ(Read([](Tx& tx) { return AllMetas(tx); }).size(), 3u);
}

TEST_F(DalTest, AnEndedOpNeverMovesAgainNorListsOpen) {
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    InsertSubject(tx, Subj("s1", "p1", 1));
  });
  model::SessionOp op = OpOf("op_b", "se_1", 200);
  op.Title = "Title";
  op.ForkOf = "se_0";
  op.Workdir = "/w";
  op.Worktree = true;
  op.WorktreeBase = "main";
  op.WorktreeCarry = true;
  op.Repo = "wren/site";
  op.UpdatedAt = T(12345);  // never written: a new op has not moved
  Write([&](Tx& tx) {
    InsertOp(tx, op);
    InsertOp(tx, OpOf("op_a", "se_2", 200));
    InsertOp(tx, OpOf("op_c", "se_3", 100));
  });
  std::optional<model::SessionOp> back = Read([](Tx& tx) { return Op(tx, "op_b"); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, model::kOpAccepted) << "state 0 is written as ACCEPTED";
  EXPECT_EQ(back->UpdatedAt, base::Time{});
  // What is expected is the op as given, apart from the two columns InsertOp decides itself.
  model::SessionOp want = op;
  want.State = model::kOpAccepted;
  want.UpdatedAt = base::Time{};
  EXPECT_EQ(*back, want);
  // The op id is new and se_1 already belongs to op_b, so it is the session that clashes.
  EXPECT_THROW(Write([&](Tx& tx) { InsertOp(tx, OpOf("op_x", "se_1", 1)); }), store::SqliteError)
      << "one create op a session";

  auto open = [&] {
    std::vector<std::string> out;
    for (const auto& o : Read([](Tx& tx) { return OpenOps(tx); })) out.push_back(o.ID);
    return out;
  };
  // Oldest first: op_c at 100, then the tie at 200 by rising id, the other way round from the meta
  // listing.
  EXPECT_EQ(open(), (std::vector<std::string>{"op_c", "op_a", "op_b"}));

  auto move = [&](const std::string& id, int64_t state, const std::string& reason, int64_t at) {
    bool moved = false;
    Write([&](Tx& tx) { moved = MoveOp(tx, id, state, reason, T(at)); });
    return moved;
  };
  EXPECT_TRUE(move("op_a", model::kOpRunning, "", 300));
  EXPECT_TRUE(move("op_a", model::kOpRunning, "again", 301)) << "only ended ops are fixed";
  EXPECT_TRUE(move("op_a", model::kOpSucceeded, "", 400));
  // An accepted op may end without having run; op_b below does the same.
  EXPECT_TRUE(move("op_c", model::kOpExpired, "not run by its time", 500));
  EXPECT_TRUE(move("op_b", model::kOpFailed, "no room", 600));
  // The stored state decides, not the one asked for: even moving op_a to SUCCEEDED, where it
  // already is, changes nothing and answers false.
  for (int64_t state : {model::kOpRunning, model::kOpSucceeded, model::kOpAccepted}) {
    EXPECT_FALSE(move("op_a", state, "late", 900));
    EXPECT_FALSE(move("op_b", state, "late", 900));
    EXPECT_FALSE(move("op_c", state, "late", 900));
  }
  // An unknown op gives the same false as an ended one; the answer does not tell them apart.
  EXPECT_FALSE(move("op_none", model::kOpRunning, "", 900));
  EXPECT_TRUE(open().empty());
  back = Read([](Tx& tx) { return Op(tx, "op_a"); });
  EXPECT_EQ(back->State, model::kOpSucceeded);
  // The reason "again" from the second move was overwritten by the empty one of the third, and the
  // refused "late" left no trace.
  EXPECT_EQ(back->Reason, "");
  EXPECT_EQ(back->UpdatedAt, T(400));
  back = Read([](Tx& tx) { return Op(tx, "op_c"); });
  EXPECT_EQ(back->Reason, "not run by its time");
}

TEST_F(DalTest, RenamesMoveOnlyTheOpsNotEnded) {
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    InsertSubject(tx, Subj("s1", "p1", 1));
    InsertOp(tx, OpOf("op_1", "se_1", 1));
    InsertOp(tx, OpOf("op_2", "se_2", 2));
    InsertOp(tx, OpOf("op_3", "se_3", 3));
    // Moves and rename share the inserts' transaction; the rename goes by the states just set
    // within it.
    MoveOp(tx, "op_2", model::kOpRunning, "", T(5));
    MoveOp(tx, "op_3", model::kOpSucceeded, "", T(5));
    RenameAgentOps(tx, "builder", "maker");
  });
  std::string names;
  st_->Read([&](Tx& tx) {
    tx.Query("SELECT agent_name FROM project_session_op ORDER BY op_id", {},
             [&](const store::Row& r) { names += r.Text(0) + " "; });
  });
  // In op id order: the accepted and the running op are renamed, the succeeded one keeps builder.
  EXPECT_EQ(names, "maker maker builder ");
}

TEST_F(DalTest, SkillsListOneScopeAtATime) {
  Write([&](Tx& tx) {
    InsertPersonal(tx, Project("p1", "Alpha"));
    InsertSubject(tx, Subj("s1", "p1", 1));
  });
  auto skill = [](const std::string& id, const std::string& project, const std::string& subject) {
    return model::Skill{.ID = id,
                        .Project = project,
                        .Subject = subject,
                        .Name = "n",
                        .Content = "c",
                        .Version = 1,
                        .CreatedAt = T(1),
                        .UpdatedAt = T(1)};
  };
  // Ids are inserted out of order and spread over three scopes: none, p1 alone, and p1 with s1.
  Write([&](Tx& tx) {
    InsertSkill(tx, skill("sk_3", "", ""));
    InsertSkill(tx, skill("sk_1", "", ""));
    InsertSkill(tx, skill("sk_2", "p1", ""));
    InsertSkill(tx, skill("sk_4", "p1", "s1"));
    InsertSkill(tx, skill("sk_5", "p1", ""));
  });
  auto ids = [&](const std::string& p, const std::string& s, const std::string& after) {
    std::vector<std::string> out;
    for (const auto& k : Read([&](Tx& tx) { return ListSkills(tx, p, s, after, 10); })) {
      out.push_back(k.ID);
    }
    return out;
  };
  EXPECT_EQ(ids("", "", ""), (std::vector<std::string>{"sk_1", "sk_3"}));
  // The project's own scope leaves out sk_4, which belongs to its subject: a scope is matched
  // exactly and does not take in those below it.
  EXPECT_EQ(ids("p1", "", ""), (std::vector<std::string>{"sk_2", "sk_5"}));
  EXPECT_EQ(ids("p1", "", "sk_2"), (std::vector<std::string>{"sk_5"}));
  EXPECT_EQ(ids("p1", "s1", ""), (std::vector<std::string>{"sk_4"}));
  // Checks the column itself, since NULL comes back as an empty text and the record cannot show
  // the difference.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM project_skill WHERE project_id IS NULL"), 2);
  EXPECT_EQ(Read([](Tx& tx) { return Skill(tx, "sk_1"); }), skill("sk_1", "", ""));

  // A put keeps the scope and the creation time.
  model::Skill changed = skill("sk_4", "", "");
  changed.Name = "renamed";
  changed.Description = "d";
  changed.Content = "new";
  changed.Version = 2;
  // Neither this time nor the empty scope may reach the row; the expected record below puts back
  // p1, s1 and time 1.
  changed.CreatedAt = T(77);
  changed.UpdatedAt = T(88);
  Write([&](Tx& tx) { PutSkill(tx, changed); });
  model::Skill want = changed;
  want.Project = "p1";
  want.Subject = "s1";
  want.CreatedAt = T(1);
  EXPECT_EQ(Read([](Tx& tx) { return Skill(tx, "sk_4"); }), want);

  Write([&](Tx& tx) { DeleteSkill(tx, "sk_1"); });
  EXPECT_EQ(Read([](Tx& tx) { return CountSkills(tx); }), 4);
  // With sk_1 gone, the lowest id left is sk_2.
  EXPECT_EQ(Read([](Tx& tx) { return AllSkills(tx); }).front().ID, "sk_2");
}

}  // namespace
}  // namespace quav::project::dal
