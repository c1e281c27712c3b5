// The register's and the notes' statements on a real store migrated with the memory steps.
#include "app/module/memory/dal/dal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/dbschema/memory/steps.h"
#include "app/internal/store/testutil.h"

namespace quav::memory::dal {
namespace {

using store::Row;
using store::Tx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class DalTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::memory::kService, dbschema::memory::Steps());
  }
  void Commit(const std::function<void(Tx&)>& fn) { st_->Commit(fn); }
  template <class Fn>
  auto Read(Fn&& fn) {
    decltype(fn(std::declval<Tx&>())) out{};
    st_->Read([&](Tx& tx) { out = fn(tx); });
    return out;
  }
  // Every row as runtime:turn=account/epoch ready kept queued span#seq, in key order.
  std::vector<std::string> Register() {
    std::vector<std::string> out;
    st_->Read([&](Tx& tx) {
      tx.Query(
          "SELECT runtime_id, turn, account_id, epoch, ready, coalesce(kept_from, '-'), "
          "coalesce(queued_at, '-'), coalesce(span, '-'), span_seq, session_id, "
          "coalesce(turn_id, '-') FROM memory_turn ORDER BY runtime_id, turn",
          {}, [&](const Row& r) {
            out.push_back(r.Text(0) + ":" + r.Text(1) + "=" + r.Text(2) + "/" + r.Text(3) + " " +
                          r.Text(4) + " " + r.Text(5) + " " + r.Text(6) + " " + r.Text(7) + "#" +
                          r.Text(8) + " " + r.Text(9) + " " + r.Text(10));
          });
    });
    return out;
  }
  static QueuedTurn Q(std::string runtime, std::string turn, std::string session, bool ready,
                      std::string span = "", int64_t seq = 0) {
    return QueuedTurn{.RuntimeID = runtime,
                      .Turn = turn,
                      .SessionID = session,
                      .TurnID = "tu_" + runtime + turn,
                      .State = "ended",
                      .OpenedAt = 100,
                      .EndedAt = 200,
                      .Ready = ready,
                      .Span = span,
                      .SpanSeq = seq};
  }
  static std::vector<std::string> Ids(const std::vector<Turn>& turns) {
    std::vector<std::string> out;
    for (const Turn& t : turns) out.push_back(t.TurnID + (t.Span.empty() ? "" : "@" + t.Span));
    return out;
  }

  std::unique_ptr<store::Store> st_;
};

TEST_F(DalTest, OpenLiveKeepsTheFirstRowAndLandedMarksEveryEpochOfTheAccount) {
  Commit([](Tx& tx) {
    OpenLive(tx, "ac", "1", "r1", "1", "s1", 10);
    OpenLive(tx, "bc", "9", "r1", "1", "s9", 99);  // the same key: nothing changes
    OpenLive(tx, "ac", "2", "r2", "1", "s1", 20);
    OpenLive(tx, "other", "1", "r3", "1", "s1", 30);
  });
  EXPECT_THAT(Register(), ElementsAre("r1:1=ac/1 0 - - -#0 s1 -", "r2:1=ac/2 0 - - -#0 s1 -",
                                      "r3:1=other/1 0 - - -#0 s1 -"));
  Commit([](Tx& tx) {
    Landed(tx, "ac", "r1", "1", "tu1", "ended", 11, 12);
    Landed(tx, "ac", "r2", "1", "tu2", "failed", 21, 22);
    Landed(tx, "ac", "r3", "1", "tu3", "ended", 31, 32);  // another account's row
  });
  EXPECT_THAT(Register(), ElementsAre("r1:1=ac/1 1 - - -#0 s1 tu1", "r2:1=ac/2 1 - - -#0 s1 tu2",
                                      "r3:1=other/1 0 - - -#0 s1 -"));
  EXPECT_EQ(Read([](Tx& tx) { return Counts(tx); }), std::make_pair(int64_t{1}, int64_t{2}));
}

TEST_F(DalTest, QueueingTouchesOnlyLiveWaitingRowsOfTheLogin) {
  Commit([](Tx& tx) {
    OpenLive(tx, "ac", "1", "live", "1", "s1", 10);      // live, waiting
    OpenLive(tx, "ac", "1", "queued", "1", "s1", 10);    // live, queued below
    OpenLive(tx, "ac", "0", "oldepoch", "1", "s1", 10);  // another login
    QueuePast(tx, "ac", "1", 50, Q("past", "1", "s1", false));
    QueueLive(tx, "ac", "1", 40, Q("queued", "1", "s1", false));
  });
  struct Case {
    const char* runtime;
    bool want;
  };
  for (const Case& c : {Case{"queued", false}, Case{"past", false}, Case{"oldepoch", false},
                        Case{"live", true}, Case{"fresh", true}}) {
    bool wrote = false;
    Commit([&](Tx& tx) { wrote = QueuePast(tx, "ac", "1", 60, Q(c.runtime, "1", "s1", true)); });
    EXPECT_EQ(wrote, c.want) << c.runtime;
  }
  // Queueing a live row again, or a past one, changes nothing.
  Commit([](Tx& tx) {
    QueueLive(tx, "ac", "1", 70, Q("queued", "1", "s1", false, "tu_x", 3));
    QueueLive(tx, "ac", "1", 70, Q("past", "1", "s1", false, "tu_x", 3));
  });
  EXPECT_THAT(
      Register(),
      ElementsAre("fresh:1=ac/1 1 60 60 -#0 s1 tu_fresh1", "live:1=ac/1 1 60 60 -#0 s1 tu_live1",
                  "oldepoch:1=ac/0 0 - - -#0 s1 -", "past:1=ac/1 0 50 50 -#0 s1 tu_past1",
                  "queued:1=ac/1 0 - 40 -#0 s1 tu_queued1"));
}

TEST_F(DalTest, HeadsHoldASpanBackWhileAMemberIsNotReadyAndKeepLiveAndPastApart) {
  Commit([](Tx& tx) {
    // A past span of three whose middle member is not ready, a past row alone, and live rows
    // queued at 30 and 10.
    QueuePast(tx, "ac", "1", 20, Q("p", "1", "s1", true, "tu_p1", 0));
    QueuePast(tx, "ac", "1", 20, Q("p", "2", "s1", false, "tu_p1", 1));
    QueuePast(tx, "ac", "1", 20, Q("p", "3", "s1", true, "tu_p1", 2));
    QueuePast(tx, "ac", "1", 25, Q("q", "1", "s2", true));
    for (const char* r : {"l", "m"}) {
      OpenLive(tx, "ac", "1", r, "1", "s3", 5);
      Landed(tx, "ac", r, "1", std::string("tu_") + r + "1", "ended", 5, 6);
    }
    QueueLive(tx, "ac", "1", 30, Q("l", "1", "s3", true));
    QueueLive(tx, "ac", "1", 10, Q("m", "1", "s3", true));
    // Ready but still waiting: never a head.
    OpenLive(tx, "ac", "1", "w", "1", "s3", 5);
    Landed(tx, "ac", "w", "1", "tu_w1", "ended", 5, 6);
  });
  auto heads = [&](bool past, int64_t limit = 100) {
    return Ids(Read([&](Tx& tx) { return Heads(tx, "ac", "1", limit, past); }));
  };
  EXPECT_THAT(heads(false), ElementsAre("tu_m1", "tu_l1"));
  EXPECT_THAT(heads(false, 1), ElementsAre("tu_m1"));
  EXPECT_THAT(heads(true), ElementsAre("tu_q1"));
  EXPECT_THAT(Read([](Tx& tx) { return Heads(tx, "ac", "2", 100, true); }), IsEmpty());

  Commit([](Tx& tx) { MarkPastReady(tx, "p", "2"); });
  EXPECT_THAT(heads(true), ElementsAre("tu_p1@tu_p1", "tu_q1"));
  EXPECT_THAT(Ids(Read([](Tx& tx) { return SpanRest(tx, "ac", "1", "tu_p1"); })),
              ElementsAre("tu_p2", "tu_p3"));

  // A member that is gone holds nothing back.
  Commit([](Tx& tx) {
    tx.Exec("UPDATE memory_turn SET ready = 0 WHERE runtime_id = 'p' AND turn = '3'");
  });
  EXPECT_THAT(heads(true), ElementsAre("tu_q1"));
  Commit([](Tx& tx) { DropRow(tx, "ac", "1", "p", "3"); });
  EXPECT_THAT(heads(true), ElementsAre("tu_p1@tu_p1", "tu_q1"));
  EXPECT_THAT(Ids(Read([](Tx& tx) { return SpanRest(tx, "ac", "1", "tu_p1"); })),
              ElementsAre("tu_p2"));
}

TEST_F(DalTest, HeadsReadOnAfterAHeadInQueueOrderThroughTheQueueIndex) {
  Commit([](Tx& tx) {
    // A span held back at 20, then rows alone at 25 and three at 30, those ordered by key.
    QueuePast(tx, "ac", "1", 20, Q("p", "1", "s1", true, "tu_p1", 0));
    QueuePast(tx, "ac", "1", 20, Q("p", "2", "s1", false, "tu_p1", 1));
    QueuePast(tx, "ac", "1", 25, Q("a", "1", "s1", true));
    QueuePast(tx, "ac", "1", 30, Q("c", "1", "s1", true));
    QueuePast(tx, "ac", "1", 30, Q("b", "2", "s1", true));
    QueuePast(tx, "ac", "1", 30, Q("b", "1", "s1", true));
  });
  const std::vector<Turn> first = Read([](Tx& tx) { return Heads(tx, "ac", "1", 2, true); });
  EXPECT_THAT(Ids(first), ElementsAre("tu_a1", "tu_b1"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].QueuedAt, 25);
  auto after = [&](const Turn& t) {
    return Ids(Read([&](Tx& tx) { return Heads(tx, "ac", "1", 100, true, &t); }));
  };
  EXPECT_THAT(after(first[0]), ElementsAre("tu_b1", "tu_b2", "tu_c1"));
  EXPECT_THAT(after(first[1]), ElementsAre("tu_b2", "tu_c1"));
  // The span made ready comes again only to a read from the start.
  Commit([](Tx& tx) { MarkPastReady(tx, "p", "2"); });
  EXPECT_THAT(after(first[1]), ElementsAre("tu_b2", "tu_c1"));
  EXPECT_THAT(Ids(Read([](Tx& tx) { return Heads(tx, "ac", "1", 1, true); })),
              ElementsAre("tu_p1@tu_p1"));

  // Both forms search the login's queued rows through the queue index in its order, never
  // sorting them, so a batch reads no more than it takes and what it must pass over.
  for (const bool on : {false, true}) {
    std::string plan;
    Read([&](Tx& tx) {
      tx.Query("EXPLAIN QUERY PLAN " + HeadsStatement(on), {},
               [&](const Row& r) { plan += r.Text(3) + "\n"; });
      return 0;
    });
    SCOPED_TRACE(plan);
    EXPECT_THAT(plan,
                ::testing::HasSubstr(
                    on ? "SEARCH h USING INDEX memory_turn_queue (account_id=? AND epoch=? "
                         "AND (queued_at,opened_at,runtime_id,turn)>(?,?,?,?))"
                       : "SEARCH h USING INDEX memory_turn_queue (account_id=? AND epoch=? AND"));
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  }
}

TEST_F(DalTest, SweepIsStrictAndDropsNoReadyWaitingRow) {
  Commit([](Tx& tx) {
    QueuePast(tx, "ac", "1", 100, Q("at", "1", "s1", true));      // queued at the cutoff: stays
    QueuePast(tx, "ac", "1", 99, Q("before", "1", "s1", false));  // queued before: goes
    OpenLive(tx, "other", "5", "live", "1", "s2", 50);            // waiting, not ready: goes
    OpenLive(tx, "ac", "1", "readylive", "1", "s2", 50);          // waiting and ready: stays
    Landed(tx, "ac", "readylive", "1", "tu", "ended", 50, 60);
    OpenLive(tx, "ac", "1", "new", "1", "s2", 100);  // opened at the cutoff: stays
  });
  std::pair<int64_t, int64_t> swept;
  Commit([&](Tx& tx) { swept = Sweep(tx, 100); });
  EXPECT_EQ(swept, std::make_pair(int64_t{1}, int64_t{1}));
  std::vector<std::string> keys;
  for (const std::string& row : Register()) keys.push_back(row.substr(0, row.find('=')));
  EXPECT_THAT(keys, ElementsAre("at:1", "new:1", "readylive:1"));
}

TEST_F(DalTest, DropsAndReadsByLoginAndSession) {
  Commit([](Tx& tx) {
    OpenLive(tx, "ac", "1", "a", "1", "s2", 1);
    OpenLive(tx, "ac", "1", "b", "1", "s1", 1);
    Landed(tx, "ac", "b", "1", "tu_b", "ended", 1, 2);
    OpenLive(tx, "ac", "1", "c", "1", "s1", 1);
    QueuePast(tx, "ac", "1", 5, Q("d", "1", "s1", true));
    OpenLive(tx, "ac", "0", "e", "1", "s3", 1);
    OpenLive(tx, "bc", "1", "f", "1", "s1", 1);
  });
  EXPECT_THAT(Read([](Tx& tx) { return PendingSessions(tx, "ac", "1"); }), ElementsAre("s1", "s2"));
  EXPECT_THAT(Read([](Tx& tx) { return PendingLive(tx, "ac", "1", "s1"); }),
              ElementsAre(Pair("b 1", true), Pair("c 1", false)));
  EXPECT_THAT(Read([](Tx& tx) { return ReadyBySession(tx, "ac", "1"); }),
              ElementsAre(Pair("s1", 2)));
  EXPECT_THAT(Read([](Tx& tx) {
                return Kept(tx, {"s1", "s3"});
              }),
              ElementsAre("b 1", "c 1", "d 1", "e 1", "f 1"));
  EXPECT_THAT(Read([](Tx& tx) { return Kept(tx, {}); }), IsEmpty());

  int64_t n = -1;
  Commit([&](Tx& tx) { n = DropReported(tx, "ac", "1", "c", "1"); });
  EXPECT_EQ(n, 0) << "a row that is not ready stays";
  Commit([&](Tx& tx) { n = DropReported(tx, "ac", "1", "b", "1"); });
  EXPECT_EQ(n, 1);
  Commit([&](Tx& tx) { n = DropOthers(tx, "ac", "1"); });
  EXPECT_EQ(n, 2) << "the earlier epoch and the other account";
  Commit([](Tx& tx) { DropSession(tx, "s1"); });
  EXPECT_EQ(Register().size(), 1u);
  Commit([&](Tx& tx) { n = DropAll(tx); });
  EXPECT_EQ(n, 1);
}

// ---- device notes ----

class DeviceDalTest : public DalTest {
 protected:
  void Put(std::string id, int64_t scope, std::string workdir, std::string title, std::string text,
           std::vector<std::string> tags, int64_t at) {
    Commit([&](Tx& tx) {
      PutDeviceMemory(tx, DeviceMemory{.ID = id,
                                       .Title = title,
                                       .Text = text,
                                       .Workdir = workdir,
                                       .Tags = tags,
                                       .Scope = scope,
                                       .CreatedAt = at,
                                       .UpdatedAt = at});
    });
  }
  std::vector<std::string> Recall(int64_t scope, std::string workdir, std::string query,
                                  int64_t limit = 10) {
    std::vector<std::string> out;
    for (const DeviceMemory& m :
         Read([&](Tx& tx) { return RecallDeviceMemories(tx, scope, workdir, query, limit); })) {
      out.push_back(m.ID);
    }
    return out;
  }
};

TEST_F(DeviceDalTest, RecallReadsOnePlaceNewestFirstByEachBranch) {
  Put("dm_a", kScopeDevice, "", "Build Tools", "use make", {"ci", "Fast"}, 10);
  Put("dm_b", kScopeDevice, "", "Editor", "vim keys \"quoted\"", {}, 20);
  Put("dm_c", kScopeDevice, "", "Shell", "zsh", {}, 20);  // the same millisecond as dm_b
  Put("dm_d", kScopeDirectory, "/w", "Build here", "ninja", {}, 30);
  Put("dm_e", kScopeDirectory, "/w/sub", "Build below", "ninja", {}, 40);

  struct Case {
    int64_t scope;
    const char* workdir;
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {kScopeDevice, "", "", {"dm_c", "dm_b", "dm_a"}},
      // One and two characters: ASCII case folded, in title, text or tags.
      {kScopeDevice, "", "bU", {"dm_a"}},
      {kScopeDevice, "", "A", {"dm_a"}},
      {kScopeDevice, "", "fa", {"dm_a"}},
      // Three and more through the trigram index, case-blind.
      {kScopeDevice, "", "MAKE", {"dm_a"}},
      {kScopeDevice, "", "fast", {"dm_a"}},
      {kScopeDevice, "", "\"quoted\"", {"dm_b"}},
      {kScopeDevice, "", "s \"q", {"dm_b"}},
      {kScopeDevice, "", "AND", {}},
      {kScopeDevice, "", "NEAR(", {}},
      {kScopeDevice, "", "nowhere", {}},
      // Exactly one folder: never its parent's notes nor its children's.
      {kScopeDirectory, "/w", "", {"dm_d"}},
      {kScopeDirectory, "/w", "build", {"dm_d"}},
      {kScopeDirectory, "/w/sub", "nin", {"dm_e"}},
      {kScopeDirectory, "/", "", {}},
      {kScopeDevice, "", "ninja", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Recall(c.scope, c.workdir, c.query), c.want)
        << c.scope << " " << c.workdir << " " << c.query;
  }
  EXPECT_THAT(Recall(kScopeDevice, "", "", 2), ElementsAre("dm_c", "dm_b"));

  std::vector<DeviceMemory> got =
      Read([](Tx& tx) { return RecallDeviceMemories(tx, kScopeDevice, "", "ci", 1); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].Tags, ElementsAre("ci", "Fast"));
  EXPECT_EQ(got[0].CreatedAt, 10);
}

// How many times this connection ran the full-text branch's exact statement, by SQLite's own
// count of the statements it keeps prepared.
int64_t ExactRuns(Tx& tx) {
  int64_t n = 0;
  tx.Query("SELECT COALESCE(SUM(run), 0) FROM sqlite_stmt WHERE sql = ?", {kRecallAllMatches},
           [&](const Row& r) { n = r.Int64(0); });
  return n;
}

// The full-text answer is the newest matches of the place by time, those of one millisecond the
// last kept first, whatever order the notes were written in: a clock set back, notes of one
// millisecond whose ids fall or scatter as they are written, an old write of the newest note,
// matches of another place between, and a place where more notes than the check reads are newer
// than the last match found. Where the newest matches by row id hold the answer, notes of one
// millisecond among them, it comes without the exact statement, which reads every match.
TEST_F(DeviceDalTest, FullTextRecallIsTheNewestMatchesWhateverTheWriteOrder) {
  struct Note {
    std::string id;
    int64_t at;
    bool match;
  };
  // The i-th note written of n: its time, its id's number and whether it holds the query.
  struct Run {
    int n;
    int64_t (*at)(int);
    int (*id)(int);
    bool (*match)(int);
  };
  struct Layout {
    const char* name;
    std::vector<Note> first;  // written before the run
    Run run;
    int64_t limit;
    bool fast;  // answered from the newest matches by row id
  };
  const auto rising = [](int i) { return i; };
  const auto falling = [](int i) { return 1000 - i; };
  const auto every = [](int) { return true; };
  const Layout layouts[] = {
      {"in time order", {}, {30, [](int i) { return int64_t{100} + i; }, rising, every}, 10, true},
      {"clock set back",
       {},
       {30, [](int i) { return int64_t{100} - i; }, rising, every},
       10,
       false},
      {"one millisecond, ids falling",
       {},
       {15, [](int) { return int64_t{5}; }, falling, every},
       10,
       true},
      {"two a millisecond, ids falling, the limit between two of one",
       {},
       {30, [](int i) { return int64_t{100} + i / 2; }, falling, every},
       9,
       true},
      {"three a millisecond, ids scattered",
       {},
       {40, [](int i) { return int64_t{100} + i / 3; }, [](int i) { return (i * 37) % 101; },
        every},
       10,
       true},
      {"two a millisecond, clock set back",
       {},
       {30, [](int i) { return int64_t{100} - i / 2; }, falling, every},
       9,
       false},
      {"sparse matches",
       {},
       {40, [](int i) { return int64_t{i}; }, rising, [](int i) { return i % 7 == 0; }},
       3,
       true},
      {"fewer matches than the limit",
       {},
       {12, [](int i) { return int64_t{i}; }, rising, [](int i) { return i % 5 == 0; }},
       10,
       true},
      {"the newest written first",
       {{"dm_x", 1000, true}},
       {20, [](int i) { return int64_t{1} + i; }, rising, every},
       10,
       false},
      // Ten matches, then more newer notes that do not match than the check reads; newer than
      // the ten and behind those, a match written before them all.
      {"past the check's bound",
       {{"dm_x", 2500, true}},
       {2110, [](int i) { return i < 10 ? int64_t{1} + i : int64_t{2600} + i; }, rising,
        [](int i) { return i < 10; }},
       10,
       false},
  };
  for (size_t li = 0; li < std::size(layouts); ++li) {
    const Layout& l = layouts[li];
    SCOPED_TRACE(l.name);
    std::vector<Note> notes = l.first;
    for (int i = 0; i < l.run.n; ++i) {
      notes.push_back({fmt::format("dm_{:04d}", l.run.id(i)), l.run.at(i), l.run.match(i)});
    }
    const std::string place = fmt::format("/layout{}", li);
    Commit([&](Tx& tx) {
      for (const Note& n : notes) {
        PutDeviceMemory(tx, DeviceMemory{.ID = n.id + "_" + std::to_string(li),
                                         .Title = "t",
                                         .Text = n.match ? "the Needle here" : "nothing",
                                         .Workdir = place,
                                         .Scope = kScopeDirectory,
                                         .CreatedAt = n.at,
                                         .UpdatedAt = n.at});
        // A match of another place between every two notes of this one.
        PutDeviceMemory(tx, DeviceMemory{.ID = n.id + "_other" + std::to_string(li),
                                         .Title = "t",
                                         .Text = "needle",
                                         .Workdir = place + "/other",
                                         .Scope = kScopeDirectory,
                                         .CreatedAt = n.at + 5000,
                                         .UpdatedAt = n.at + 5000});
      }
    });
    // Newest first; of one millisecond, the one written later first.
    std::vector<size_t> order;
    for (size_t i = 0; i < notes.size(); ++i) {
      if (notes[i].match) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return notes[a].at != notes[b].at ? notes[a].at > notes[b].at : a > b;
    });
    if (static_cast<int64_t>(order.size()) > l.limit) order.resize(l.limit);
    std::vector<std::string> want;
    for (size_t i : order) want.push_back(notes[i].id + "_" + std::to_string(li));
    std::vector<std::string> got, exact;
    int64_t runs = 0;
    Read([&](Tx& tx) {
      const int64_t before = ExactRuns(tx);
      for (const DeviceMemory& m :
           RecallDeviceMemories(tx, kScopeDirectory, place, "NEEDLE", l.limit)) {
        got.push_back(m.ID);
      }
      runs = ExactRuns(tx) - before;
      tx.Query(kRecallAllMatches, {MatchText("NEEDLE"), kScopeDirectory, place, l.limit},
               [&](const Row& r) { exact.push_back(r.Text(0)); });
      return 0;
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(exact, want);
    EXPECT_EQ(runs, l.fast ? 0 : 1);
  }
}

// The branches that read the place's notes in the answer's order read them through the place
// index in that order, notes of one millisecond among them, and never sort them.
TEST_F(DeviceDalTest, RecallReadsThePlaceIndexInTheAnswersOrder) {
  for (const char* sql : {kRecallEverything, kRecallSubstring}) {
    std::string plan;
    Read([&](Tx& tx) {
      tx.Query(std::string("EXPLAIN QUERY PLAN ") + sql, {},
               [&](const Row& r) { plan += r.Text(3) + "\n"; });
      return 0;
    });
    SCOPED_TRACE(plan);
    EXPECT_THAT(plan, ::testing::HasSubstr("INDEX memory_device_memory_place (scope=? AND "
                                           "workdir=?)"));
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  }
}

// The substring branch finds its one or two characters as written: a per cent sign, an
// underscore and a backslash are no wildcards, and only ASCII letters are folded.
TEST_F(DeviceDalTest, AShortQueryIsFoundLiterally) {
  Put("dm_a", kScopeDevice, "", "Done", "100%", {}, 10);
  Put("dm_b", kScopeDevice, "", "Name", "a_b", {}, 20);
  Put("dm_c", kScopeDevice, "", "Path", "c\\d", {}, 30);
  Put("dm_d", kScopeDevice, "", "Umlaut", "\u00e4b", {}, 40);
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"%", {"dm_a"}},  {"0%", {"dm_a"}},  {"_", {"dm_b"}},       {"A_", {"dm_b"}},
      {"\\", {"dm_c"}}, {"\\D", {"dm_c"}}, {"\u00e4B", {"dm_d"}},  // the ASCII letter folded
      {"\u00c4", {}},                                              // no other letter folded
  };
  for (const Case& c : cases) EXPECT_EQ(Recall(kScopeDevice, "", c.query), c.want) << c.query;
}

TEST_F(DeviceDalTest, ForgettingTakesTheSearchEntryWithIt) {
  Put("dm_a", kScopeDevice, "", "Build", "use make", {}, 10);
  bool gone = false;
  Commit([&](Tx& tx) { gone = ForgetDeviceMemory(tx, "dm_a"); });
  EXPECT_TRUE(gone);
  Commit([&](Tx& tx) { gone = ForgetDeviceMemory(tx, "dm_a"); });
  EXPECT_FALSE(gone);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM memory_device_search"), 0);
  // A new note may take the rowid the forgotten one had.
  Put("dm_b", kScopeDevice, "", "Other", "use ninja", {}, 20);
  EXPECT_THAT(Recall(kScopeDevice, "", "make"), IsEmpty());
  EXPECT_THAT(Recall(kScopeDevice, "", "ninja"), ElementsAre("dm_b"));
}

TEST(DeviceTagsTest, OneALineAndBack) {
  EXPECT_EQ(DeviceTags({}), "");
  EXPECT_THAT(DeviceTagsOf(""), IsEmpty());
  EXPECT_EQ(DeviceTags({"a", "b c"}), "a\nb c");
  EXPECT_THAT(DeviceTagsOf("a\nb c"), ElementsAre("a", "b c"));
  EXPECT_EQ(MatchText("say \"hi\""), "\"say \"\"hi\"\"\"");
}

}  // namespace
}  // namespace quav::memory::dal
