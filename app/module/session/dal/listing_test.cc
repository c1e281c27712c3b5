/*
 * Checks which sessions a listing returns and in what order. Rows with chosen times, states and
 * filter columns are written, then listed, and the ids compared. The tests go from single filters
 * and their combinations, through keys that fall among sessions of equal creation time, to a full
 * walk over pages of several sizes, where the key of each next page is built from the last row
 * kept.
 */
#include "app/module/session/dal/listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::State;
using store::Tx;

class ListingTest : public testing::SessionStoreTest {
 protected:
  // The columns a listing filters or sorts on. The texts are borrowed pointers, so what they point
  // to must live until Add has run.
  struct Row {
    const char* id;
    int64_t created_at;
    int state;
    const char* workdir;
    const char* subject;
    const char* agent;
    const char* purpose;
    const char* automation;
  };
  void Add(const std::vector<Row>& rows) {
    Write([&](Tx& tx) {
      for (const Row& r : rows) {
        AddSession(tx, r.id);
        // AddSession creates the row first; this then replaces the columns the listing looks at.
        tx.Exec(
            "UPDATE session_session SET created_at = ?, state = ?, workdir = ?, subject_id = ?, "
            "agent_name = ?, purpose = ?, automation = ? WHERE id = ?",
            r.created_at, r.state, r.workdir, r.subject, r.agent, r.purpose, r.automation, r.id);
      }
    });
  }
  std::vector<std::string> Ids(const std::vector<State>& states,
                               const std::optional<ListKey>& after, int64_t limit,
                               const Filter& filter) {
    std::vector<std::string> ids;
    Read([&](Tx& tx) {
      for (const model::Session& s : List(tx, states, after, limit, filter)) ids.push_back(s.ID);
    });
    return ids;
  }
};

// In the rows, state 1 is active and 3 is archived, so "e", though the newest, appears only where
// archived sessions are asked for.
TEST_F(ListingTest, Filters) {
  Add({
      // id, created, state, workdir, subject, agent, purpose, automation
      {"a", 10, 1, "/w", "", "", "", ""},
      {"b", 20, 1, "/w", "sub", "Ada", "", ""},
      {"c", 30, 1, "/v", "sub", "", "secretary", ""},
      {"d", 40, 1, "/v", "", "Ada", "", "nightly"},
      {"e", 50, 3, "/w", "", "", "", ""},
  });
  const std::vector<State> active{State::kActive};
  struct Case {
    const char* name;
    std::vector<State> states;
    Filter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every active, newest first", active, {}, {"d", "c", "b", "a"}},
      {"both states", {State::kActive, State::kArchived}, {}, {"e", "d", "c", "b", "a"}},
      {"archived only", {State::kArchived}, {}, {"e"}},
      {"no states match nothing", {}, {}, {}},
      {"folder", active, {.Workdir = "/w"}, {"b", "a"}},
      {"subject", active, {.Subject = "sub"}, {"c", "b"}},
      {"new chats have no subject", active, {.NewChat = true}, {"d", "a"}},
      {"a subject wins over new chat", active, {.Subject = "sub", .NewChat = true}, {"c", "b"}},
      {"agent", active, {.Agent = "Ada"}, {"d", "b"}},
      {"the person's own, none automated", active, {.ByPurpose = true}, {"b", "a"}},
      {"a purpose", active, {.Purpose = "secretary", .ByPurpose = true}, {"c"}},
      {"a purpose without ByPurpose does not filter",
       active,
       {.Purpose = "x"},
       {"d", "c", "b", "a"}},
      {"automated", active, {.Automated = true}, {"d"}},
      {"filters combine", active, {.Workdir = "/v", .Agent = "Ada"}, {"d"}},
      {"more than two states, a filter and a repeat",
       {State::kArchived, State::kUnset, State::kActive, State::kArchived},
       {.Workdir = "/w"},
       {"e", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 100 is far above the five rows, so a missing id is due to the states or the
    // filter.
    EXPECT_EQ(Ids(c.states, std::nullopt, 100, c.filter), c.want);
  }
  // The limit keeps the newest two and cuts off the older ones.
  EXPECT_EQ(Ids(active, std::nullopt, 2, {}), (std::vector<std::string>{"d", "c"}));
}

TEST_F(ListingTest, AfterAKeyAtATieTakesTheLaterIds) {
  Add({
      {"x1", 100, 1, "", "", "", "", ""},
      {"x2", 200, 1, "", "", "", "", ""},
      {"x3", 200, 1, "", "", "", "", ""},
      {"x4", 200, 1, "", "", "", "", ""},
      {"x5", 300, 1, "", "", "", "", ""},
  });
  // Created at 200 with an id after x2, then everything before 200; nothing newer.
  EXPECT_EQ(Ids({State::kActive}, ListKey{200, "x2"}, 100, {}),
            (std::vector<std::string>{"x3", "x4", "x1"}));
  // x4 is the last id of the tie at 200, so the page goes straight on to the older x1.
  EXPECT_EQ(Ids({State::kActive}, ListKey{200, "x4"}, 100, {}), (std::vector<std::string>{"x1"}));
  // The key of the very last session leaves an empty page.
  EXPECT_EQ(Ids({State::kActive}, ListKey{100, "x1"}, 100, {}), (std::vector<std::string>{}));
  // Three states are more than the listing keeps ready statements for, so this runs the key
  // condition in a freshly built one.
  EXPECT_EQ(Ids({State::kUnset, State::kActive, State::kArchived}, ListKey{200, "x3"}, 100, {}),
            (std::vector<std::string>{"x4", "x1"}));
}

TEST_F(ListingTest, PagesLoseAndRepeatNothingAcrossEqualTimes) {
  // 40 sessions over 6 creation times, ids not in creation order.
  std::vector<Row> rows;
  std::vector<std::string> ids;
  // 17 and 40 share no factor, so the 40 ids are distinct but jumbled: 00, 17, 34, 11 and so on.
  for (int i = 0; i < 40; ++i) ids.push_back(fmt::format("se_{:02d}", (i * 17) % 40));
  for (int i = 0; i < 40; ++i) {
    // The pointers stay valid because ids was filled completely in the loop before and does not
    // change afterwards.
    rows.push_back({ids[i].c_str(), 1000 + (i % 6), 1, "/w", "", "", "", ""});
  }
  Add(rows);
  std::vector<std::pair<int64_t, std::string>> order;
  // The negated time lets a plain ascending sort give the newest first and, within one time, the
  // ids ascending.
  for (int i = 0; i < 40; ++i) order.emplace_back(-(1000 + (i % 6)), ids[i]);
  std::sort(order.begin(), order.end());
  std::vector<std::string> want;
  for (const auto& o : order) want.push_back(o.second);

  // Both filters match all 40 rows, so they share one expected order though their statements
  // differ.
  for (const Filter& filter : {Filter{}, Filter{.Workdir = "/w"}}) {
    // Six or seven sessions share each time, so pages of 1 and 3 end in the middle of a tie.
    for (int64_t page : {1, 3, 7}) {
      SCOPED_TRACE(fmt::format("page {} folder '{}'", page, filter.Workdir));
      std::vector<std::string> got;
      std::optional<ListKey> after;
      // Bounds the walk should a key fail to advance. Pages of one row need 40 rounds, well under
      // 100.
      for (int guard = 0; guard < 100; ++guard) {
        // As the service does: one row more than a page tells whether another page follows.
        std::vector<model::Session> rows_read;
        Read([&](Tx& tx) { rows_read = List(tx, {State::kActive}, after, page + 1, filter); });
        const bool more = static_cast<int64_t>(rows_read.size()) > page;
        // Must come before the key is taken: a key made from the extra row would skip that
        // session, as the next page starts after its key.
        if (more) rows_read.pop_back();
        for (const auto& s : rows_read) got.push_back(s.ID);
        if (!more) break;
        after = ListKey{base::UnixMilli(rows_read.back().CreatedAt), rows_read.back().ID};
      }
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace quav::session::dal
