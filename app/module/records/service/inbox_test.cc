// The inbox from the copy against the scripted account server's inbox: listings by state with
// snoozes that have come due, the copy's cursors and the server's, the refusals, the summary held
// from the server while the copy is not live, and what moved in the inbox for the long poll.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/caller/server/testing/inbox_routes.h"
#include "app/internal/contract/contract.h"
#include "app/module/records/dal/copy.h"
#include "app/module/records/service/serve_testing.h"
#include "app/module/records/service/sync_testing.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the inbox against a scripted server and feed, with a clock the tests move themselves. Items
// are either put in the feed and awaited with GoLive, or written straight into the copy with
// applyFrame, which needs no running feed. The call counts of inbox_ then tell whether an answer
// came from the copy or from the server. Times are given in minutes around NowMs, so expected
// orders and snooze ends can be worked out exactly.
constexpr int64_t kMinuteMs = 60'000;

class InboxTest : public testing::SyncTest {
 protected:
  std::string At(int64_t ms) { return hostcontract::Timestamp(base::FromUnixMilli(ms)); }
  // An item updated `ago` minutes before now, snoozed until `until` minutes from now when given.
  std::string Item(const std::string& id, api::InboxState state, int64_t ago,
                   std::optional<int64_t> until = std::nullopt) {
    // The id serves as the title too, and StateAt equals UpdatedAt, so a StateAt that differs in
    // an answer shows that the snooze's end replaced it.
    api::InboxItem i;
    i.ID = id;
    i.Title = id;
    i.State = state;
    i.UpdatedAt = At(NowMs() - ago * kMinuteMs);
    i.StateAt = i.UpdatedAt;
    i.Reasons = std::vector<api::InboxReason>{api::InboxReason::MESSAGE};
    // A negative until lies in the past: -1 gives a snooze that ended a minute ago.
    if (until) i.SnoozedUntil = At(NowMs() + *until * kMinuteMs);
    return api::ToJSON(i);
  }
  void Put(const std::string& id, api::InboxState state, int64_t ago,
           std::optional<int64_t> until = std::nullopt) {
    feeds_.Put("chat", "inbox", id, Item(id, state, ago, until));
  }
  void GoLive() {
    // Items put before this call are what the feed has to send when it starts; the wait keeps a
    // test from reading before the copy can answer.
    Start();
    AwaitLive("chat");
  }
  api::ListInboxResult List(std::optional<api::InboxState> state = std::nullopt,
                            std::optional<int32_t> limit = std::nullopt,
                            std::optional<std::string> cursor = std::nullopt) {
    api::ListInboxRequest req;
    req.State = state;
    req.Limit = limit;
    req.Cursor = std::move(cursor);
    // This takes the public call, so the checks, the cursor and the choice between copy and server
    // all take part.
    return svc_->inbox().ListInbox(req);
  }
  static std::vector<std::string> IDs(const api::ListInboxResult& r) {
    std::vector<std::string> ids;
    for (const auto& i : r.GetItems()) ids.push_back(i->ID);
    return ids;
  }

  // Built on server_ and feeds_, which belong to the base class and so exist before it and outlive
  // it.
  server::testing::InboxRoutes inbox_{server_, feeds_};
};

TEST_F(InboxTest, TheCopyListsByStateWithSnoozesThatCameDueAsUnread) {
  // Newest first by update the five are later, due, read, unread, untimed (1 to 5 minutes ago), so
  // the default listing, without the two still snoozed, is due, read, unread.
  Put("read", api::InboxState::READ, 3);
  Put("unread", api::InboxState::UNREAD, 4);
  Put("due", api::InboxState::SNOOZED, 2, -1);
  Put("later", api::InboxState::SNOOZED, 1, 60);
  Put("untimed", api::InboxState::SNOOZED, 5);
  GoLive();

  struct Case {
    std::optional<api::InboxState> state;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {"due", "read", "unread"}},
      {api::InboxState::UNSPECIFIED, {"due", "read", "unread"}},
      {api::InboxState::UNREAD, {"due", "unread"}},
      {api::InboxState::READ, {"read"}},
      {api::InboxState::SNOOZED, {"later", "untimed"}},
  };
  for (const Case& c : cases) {
    // The trace shows -1 for no state at all, to tell it from UNSPECIFIED.
    SCOPED_TRACE(c.state ? static_cast<int>(*c.state) : -1);
    api::ListInboxResult got = List(c.state);
    EXPECT_THAT(IDs(got), ElementsAreArray(c.want));
    // The two are unread and due, and the count stays 2 even when the listing is of read or
    // snoozed items.
    EXPECT_EQ(got.Unread, 2);
    ASSERT_NE(got.Page, nullptr);
    EXPECT_FALSE(got.Page->NextCursor.has_value());
  }

  // The due one reads as unread since its snooze ended; the copy keeps it as the feed sent it.
  const auto listed = List(api::InboxState::UNREAD);
  const api::InboxItem& due = *listed.GetItems().front();
  EXPECT_EQ(due.State, api::InboxState::UNREAD);
  // The item was updated two minutes ago but its snooze ended one minute ago, and the later time
  // is the one shown.
  EXPECT_EQ(due.StateAt, At(NowMs() - kMinuteMs));
  EXPECT_FALSE(due.SnoozedUntil.has_value());
  // State 5 is snoozed: due, later and untimed all still have it in the store, though due was just
  // listed as unread.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM records_record WHERE kind = 'inbox' AND state = 5"), 3);

  api::GetInboxSummaryResult summary = svc_->inbox().GetInboxSummary({});
  EXPECT_EQ(summary.Unread, 2);
  EXPECT_EQ(summary.AsOf, At(NowMs()));

  // The copy was live throughout, so neither route reached the server.
  EXPECT_EQ(inbox_.Calls("ListInbox") + inbox_.Calls("GetInboxSummary"), 0);
}

// The unread count is kept by the copy's writes, whichever write it is: an item put, read,
// written again, snoozed until now, removed, another server's rows put and dropped, the feed
// sent whole anew, and the copy handed to another account. After each the count is the unread
// items' own.
TEST_F(InboxTest, TheUnreadCountIsKeptByEveryWriteOfTheCopy) {
  const std::string here = server_.Url();
  const std::string other = "https://other.test";
  // One sequence runs through the frames and the direct writes alike, so each write is numbered
  // after the one before.
  int64_t seq = 0;
  // An item without a state is a removal, and reset marks the frame as the feed sent whole anew.
  auto apply = [&](std::vector<std::pair<std::string, std::optional<api::InboxState>>> items,
                   bool reset = false) {
    testing::Frame f;
    if (reset) f.Reset();
    for (const auto& [id, state] : items) {
      if (state) {
        // Snoozed items are given an end a minute ago, so they count as unread from the moment
        // they are written.
        const std::optional<int64_t> until =
            *state == api::InboxState::SNOOZED ? std::optional<int64_t>(-1) : std::nullopt;
        f.Put(++seq, "inbox", id, Item(id, *state, 1, until));
      } else {
        f.Remove(++seq, "inbox", id);
      }
    }
    svc_->copy().applyFrame(here, "tok_1", "chat", f.Upto(seq));
  };
  auto putOther = [&](std::vector<std::pair<std::string, api::InboxState>> items) {
    st_->Commit([&](store::Tx& tx) {
      for (const auto& [id, state] : items) {
        // The other server's rows are written as records in a commit of their own, as apply sends
        // its frames for this server alone.
        Copy::putRecord(tx, other, "chat", "inbox", id, Item(id, state, 1), ++seq, NowMs());
      }
    });
  };
  // The copy's answer, read as a page from the copy, and the count over the rows themselves.
  auto unread = [&](const std::string& server) {
    port::Login login = Current();
    // Changing the server in the login is enough to ask the copy for the other server's count.
    login.Server = server;
    api::ListInboxRequest req;
    // The number is the largest a signed 64-bit integer holds, so no item's time lies beyond it
    // and the page starts at the newest.
    req.Cursor = "copy:9223372036854775807:";
    return ReadCopy<api::ListInboxResult>("chat.ListInbox", req, login).value().Unread;
  };
  auto counted = [&](const std::string& server) {
    // This counts the rows afresh by the rule the kept count must follow: state 1, or state 5 with
    // an end that is set and not after now.
    return Count(
        "SELECT COUNT(*) FROM records_record WHERE server = '" + server +
        "' AND source = 'chat' AND kind = 'inbox' AND parent = '' AND (state = 1 OR state = 5 "
        "AND due > 0 AND due <= " +
        std::to_string(NowMs()) + ")");
  };
  using S = api::InboxState;
  // The steps build on one another, so their order matters; here and other are the counts expected
  // on the two servers once the step is written.
  struct Step {
    const char* what;
    std::function<void()> write;
    int64_t here, other;
  } steps[] = {
      {"put",
       [&] {
         // Unread are a and b, hence 2.
         apply({{"a", S::UNREAD}, {"b", S::UNREAD}, {"c", S::READ}});
       },
       2, 0},
      {"read",
       [&] {
         apply({{"a", S::READ}});
       },
       1, 0},
      {"unread again",
       [&] {
         // Unread are now b and c; a was read in the step before.
         apply({{"c", S::UNREAD}});
       },
       2, 0},
      {"written again as it was",
       [&] {
         // Putting an unread item again must not add it a second time, so the count stays 2.
         apply({{"b", S::UNREAD}});
       },
       2, 0},
      {"snoozed until now",
       [&] {
         // Here b goes from unread to a snooze come due, d arrives as one and c is still unread:
         // 3. An item leaving the unread state must not be lost or counted twice.
         apply({{"b", S::SNOOZED}, {"d", S::SNOOZED}});
       },
       3, 0},
      {"removed",
       [&] {
         // Removing c, which was unread, and d, which was due, leaves b alone; both kinds must
         // come off the count.
         apply({{"c", std::nullopt}, {"d", std::nullopt}});
       },
       1, 0},
      {"another server's",
       [&] {
         putOther({{"x", S::UNREAD}, {"y", S::READ}});
       },
       1, 1},
      {"another server's dropped",
       [&] { st_->Commit([&](store::Tx& tx) { dal::DropOtherServers(tx, here); }); }, 1, 0},
      {"sent whole anew",
       [&] {
         putOther({{"x", S::UNREAD}});
         // With g beside b the count is 2 for a moment. The reset frame then replaces both with e
         // and f, of which only e is unread, while x on the other server stays.
         apply({{"g", S::UNREAD}});
         apply({{"e", S::UNREAD}, {"f", S::READ}}, true);
       },
       1, 1},
      {"handed to another account",
       [&] {
         login_.Set(testing::Login("acc_2", "tok_1", here));
         // Called for its effect: the copy learns of acc_2 when the login is read. The server and
         // token are unchanged, so the account alone makes the rows go, the other server's too.
         svc_->login().signedIn();
       },
       0, 0},
  };
  // Both servers are checked after every step, so a write that touched the wrong server's count
  // would show at once.
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(unread(here), step.here) << step.what;
    EXPECT_EQ(unread(other), step.other) << step.what;
    EXPECT_EQ(unread(here), counted(here)) << step.what;
    EXPECT_EQ(unread(other), counted(other)) << step.what;
  }
}

TEST_F(InboxTest, ACopyCursorStaysOnTheCopyAndAServerCursorGoesToTheServer) {
  // The ids run from u100, the newest, to u144, 44 minutes old; three digits throughout keep them
  // easy to match to their place.
  for (int i = 0; i < 45; ++i) Put("u" + std::to_string(100 + i), api::InboxState::UNREAD, i);
  GoLive();
  api::ListInboxResult first = List();
  // No limit was given, so the default of 30 applies: u100 to u129, which leaves 15 for the next
  // page.
  EXPECT_EQ(first.GetItems().size(), 30u);
  EXPECT_EQ(first.Unread, 45);
  ASSERT_THAT(first.Page->GetNextCursor(), StartsWith("copy:"));

  // The feed goes away: the listing begun on the copy ends there all the same.
  feeds_.Refuse("chat", "FAILED_PRECONDITION", "chat is off here");
  // The copy must be known as not live before the next call, or that call would not show that the
  // cursor alone keeps the listing on the copy.
  AwaitLive("chat", false);
  api::ListInboxResult rest = List(std::nullopt, std::nullopt, first.Page->GetNextCursor());
  ASSERT_EQ(rest.GetItems().size(), 15u);
  EXPECT_EQ(rest.GetItems().front()->ID, "u130");
  EXPECT_EQ(rest.GetItems().back()->ID, "u144");
  EXPECT_FALSE(rest.Page->NextCursor.has_value());
  EXPECT_EQ(inbox_.Calls("ListInbox"), 0);

  // A cursor of the server's own is the server's to answer, as it was given.
  api::ListInboxResult served = List(std::nullopt, std::nullopt, "srv:40");
  // Five of the 45 items are left after the fortieth.
  EXPECT_EQ(served.GetItems().size(), 5u);
  ASSERT_EQ(inbox_.Calls("ListInbox"), 1);
  EXPECT_EQ(server_.RequestsOf("chat.ListInbox").back().Param("cursor"), "srv:40");
}

TEST_F(InboxTest, BadListingsAreRefusedOnTheirField) {
  Put("u1", api::InboxState::UNREAD, 1);
  GoLive();
  struct Case {
    std::optional<api::InboxState> state;
    std::optional<int32_t> limit;
    std::optional<std::string> cursor;
    std::string want;  // key@field, or empty for an answer
  } cases[] = {
      {api::InboxState::DONE, std::nullopt, std::nullopt, "records.done_items_not_kept@state"},
      {static_cast<api::InboxState>(4), std::nullopt, std::nullopt,
       "records.state_must_unread_read_done@state"},
      {static_cast<api::InboxState>(9), std::nullopt, "srv:1",
       "records.state_must_unread_read_done@state"},
      {api::InboxState::DONE, std::nullopt, "srv:1", "records.done_items_not_kept@state"},
      {std::nullopt, 0, std::nullopt, "records.limit_must_1_100@limit"},
      {std::nullopt, 101, std::nullopt, "records.limit_must_1_100@limit"},
      {std::nullopt, -1, "copy:5:u1", "records.limit_must_1_100@limit"},
      {std::nullopt, 1, std::nullopt, ""},
      {std::nullopt, 100, std::nullopt, ""},
      {std::nullopt, std::nullopt, "copy:five:u1", "records.cursor_not_from_listing@cursor"},
      {std::nullopt, std::nullopt, "copy:", "records.cursor_not_from_listing@cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + c.cursor.value_or("") + " " + std::to_string(c.limit.value_or(0)));
    // Stays empty when List answers, which is what the cases with an empty want expect.
    std::string got;
    try {
      List(c.state, c.limit, c.cursor);
    } catch (const fail::Error& e) {
      got = e.Key() + "@" + e.Field();
    }
    EXPECT_EQ(got, c.want);
  }
  // As a local client sends them, in the query.
  const std::pair<std::string, std::string> queries[] = {
      {"?state=3", "records.done_items_not_kept"},
      {"?state=4&cursor=srv:1", "records.state_must_unread_read_done"},
      {"?limit=101", "records.limit_must_1_100"},
  };
  for (const auto& [query, reason] : queries) {
    // Through the route the state arrives as a number in the query, and the refusal has to come
    // out as a 400 with its key in the body.
    base::http::RecordingWriter w =
        testing::Serve(*svc_, "chat.ListInbox", "GET", "/chat/v1/inbox" + query);
    EXPECT_EQ(w.status(), 400) << query << ": " << w.body();
    EXPECT_THAT(w.body(), ::testing::HasSubstr(reason)) << query;
  }
  // Refused before anything was asked, the server's cursors too.
  EXPECT_EQ(inbox_.Calls("ListInbox"), 0);
}

TEST_F(InboxTest, TheSummaryIsHeldFromTheServerUntilAnInboxWriteOrItsBound) {
  // Put in the scripted feed without GoLive, so the server's inbox has the items and the copy does
  // not.
  Put("u1", api::InboxState::UNREAD, 1);
  Put("u2", api::InboxState::UNREAD, 2);
  // No feed runs: the copy cannot answer.
  EXPECT_EQ(svc_->inbox().GetInboxSummary({}).Unread, 2);
  EXPECT_EQ(svc_->inbox().GetInboxSummary({}).Unread, 2);
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 1);

  // The mark sets u1 to read. The held count of 2 would still be within its time, so the second
  // call to the server shows that the write ended it.
  base::http::RecordingWriter marked = testing::Serve(
      *svc_, "chat.MarkInbox", "POST", "/chat/v1/inbox/mark", R"({"ids":["u1"],"state":2})");
  ASSERT_EQ(marked.status(), 200) << marked.body();
  EXPECT_EQ(inbox_.Calls("MarkInbox"), 1);
  EXPECT_EQ(svc_->inbox().GetInboxSummary({}).Unread, 1);
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 2);

  // The time runs from the fetch after the mark: at 29 seconds the held answer still serves, at 31
  // it is fetched again, so the bound lies between.
  clock_.Advance(29 * base::kSecond);
  svc_->inbox().GetInboxSummary({});
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 2);
  clock_.Advance(2 * base::kSecond);
  svc_->inbox().GetInboxSummary({});
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 3);
}

TEST_F(InboxTest, TheLongPollCarriesWhatMovedInTheInbox) {
  auto apply = [&](const testing::Frame& f) {
    svc_->copy().applyFrame(server_.Url(), "tok_1", "chat", f);
  };
  apply(testing::Frame()
            .Put(1, "inbox", "kept", Item("kept", api::InboxState::UNREAD, 1))
            .Put(2, "inbox", "gone", Item("gone", api::InboxState::READ, 2))
            .Upto(2));
  // Taken between the two frames, so that only the moves of the second one come after it.
  const int64_t before = svc_->marks().mark("inbox");
  // Four kinds of move at once: a snooze already over, a removal, a new item, and a body that is
  // cut short and cannot be read.
  apply(testing::Frame()
            .Put(3, "inbox", "kept", Item("kept", api::InboxState::SNOOZED, 0, -5))
            .Remove(4, "inbox", "gone")
            .Put(5, "inbox", "new", Item("new", api::InboxState::UNREAD, 0))
            .Put(6, "inbox", "garbled", R"({"id":)")
            .Upto(6));

  api::WaitAccountRequest req;
  // With no time to wait the call answers at once with what has already moved.
  req.WaitMs = 0;
  req.Held = "inbox=" + std::to_string(before);
  api::WaitAccountResult r = svc_->WaitAccount(base::Context(), req);
  ASSERT_NE(r.InboxChanges, nullptr);
  // This refers into r, so it must not be used after r is assigned again below.
  const api::InboxChanges& c = *r.InboxChanges;
  EXPECT_FALSE(c.Whole);
  EXPECT_EQ(c.Since, before);
  // The two are kept, whose snooze is over, and new; the garbled record adds nothing.
  EXPECT_EQ(c.Unread, 2);
  std::vector<std::string> items;
  for (const auto& i : c.GetItems()) items.push_back(i->ID + ":" + std::to_string(int(i->State)));
  // State 1 is unread: kept was stored as snoozed but is told as a reader would see it.
  EXPECT_THAT(items, ElementsAreArray({"kept:1", "new:1"}));
  EXPECT_THAT(c.GetRemoved(), ElementsAreArray({"gone", "garbled"}));

  // Holding the current mark answers no changes.
  req.Held = "inbox=" + std::to_string(svc_->marks().mark("inbox"));
  EXPECT_EQ(svc_->WaitAccount(base::Context(), req).InboxChanges, nullptr);

  // Moves past what the marks remember: the whole inbox, with the count.
  for (int i = 0; i < 300; ++i) svc_->marks().move(Keyed("inbox", {"k" + std::to_string(i)}));
  req.Held = "inbox=" + std::to_string(before);
  r = svc_->WaitAccount(base::Context(), req);
  ASSERT_NE(r.InboxChanges, nullptr);
  EXPECT_TRUE(r.InboxChanges->Whole);
  EXPECT_EQ(r.InboxChanges->Unread, 2);
  EXPECT_THAT(r.InboxChanges->GetItems(), IsEmpty());

  // Signed out the inbox is told whole, without a count; its reads fail as signed out.
  login_.Set(std::nullopt);
  // Asked directly on the inbox, as the point is its own answer while no login can be had.
  std::shared_ptr<api::InboxChanges> out = svc_->inbox().inboxChanges(before, before + 1);
  EXPECT_TRUE(out->Whole);
  EXPECT_FALSE(out->Unread.has_value());
  EXPECT_THROW(svc_->inbox().GetInboxSummary({}), fail::Error);
  // The count came from the copy in every poll, and the signed-out read failed before the server
  // was asked.
  EXPECT_EQ(inbox_.Calls("GetInboxSummary"), 0);
}

}  // namespace
}  // namespace quav::records::service
