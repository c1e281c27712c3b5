// The copy's listings: keyset pages and their cursors, message windows, swept lists, stamps,
// and the patches a view applies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/service_testing.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using testing::Frame;
using ::testing::IsEmpty;
using testing::kServer;

// Fixture that writes rows straight into the store, past any sync, so that a test chooses each
// sort and key itself. Since a row's body is its key, an expectation on bodies also tells which
// rows came and in what order.
class ListingTest : public testing::RecordsTest {
 protected:
  // Rows of one list by hand: each (sort, key), its body the key.
  void List(std::string_view kind, std::string_view parent,
            std::vector<std::pair<int64_t, std::string>> rows) {
    st_->Commit([&](store::Tx& tx) {
      for (const auto& [sort, key] : rows) {
        // The state is the remainder of the sort by two (5 gives 1, 2 gives 0), which gives a
        // caller's condition something to select by. touched_at starts at the test clock's now,
        // the baseline of the stamp test.
        tx.Exec(
            "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
            "state, touched_at) VALUES (?, 'chat', ?, ?, ?, ?, ?, 1, ?, ?)",
            kServer, kind, key, parent, sort, key, sort % 2, NowMs());
      }
    });
  }
  // A typed refusal becomes "key@field". Anything else is prefixed with "untyped: ", so it cannot
  // match an expected refusal and its text shows in the test's output.
  std::string Key(const std::exception_ptr& e) {
    const auto* f = base::As<fail::Error>(e);
    return f ? f->Key() + "@" + f->Field() : "untyped: " + base::TextOf(e);
  }
  template <class Fn>
  std::string Refusal(Fn fn) {
    try {
      fn();
    } catch (...) {
      return Key(std::current_exception());
    }
    // Nothing was thrown: the empty string stands for "accepted" in the tables below.
    return "";
  }
};

TEST_F(ListingTest, CursorsOfThisListingOnly) {
  // No cursor and an empty one both mean the start of the list, not a refusal.
  EXPECT_EQ(Listings::atCursor(std::nullopt), std::nullopt);
  EXPECT_EQ(Listings::atCursor(""), std::nullopt);
  struct Case {
    const char* cursor;
    int64_t sort;
    const char* key;
  };
  // The key is everything after the second colon, so it may be empty or hold colons itself:
  // "copy:12:a:b" gives 12 and "a:b". The sort may carry a sign.
  const Case good[] = {{"copy:12:k", 12, "k"},
                       {"copy:12:a:b", 12, "a:b"},
                       {"copy:12:", 12, ""},
                       {"copy:-3:c1/42", -3, "c1/42"},
                       {"copy:+3:k", 3, "k"}};
  for (const auto& c : good) {
    auto at = Listings::atCursor(c.cursor);
    ASSERT_TRUE(at) << c.cursor;
    EXPECT_EQ(at->sort, c.sort) << c.cursor;
    EXPECT_EQ(at->key, c.key) << c.cursor;
    // Reading a written cursor gives the same key. The texts are not compared, since "copy:+3:k"
    // need not be written back with its plus.
    EXPECT_EQ(Listings::atCursor(at->cursor())->key, c.key);
  }
  EXPECT_EQ((At{17, "c1/42"}.cursor()), "copy:17:c1/42");
  // The prefix is matched by case, and the sort must be a whole number with no space before it
  // that fits 64 bits: twenty nines exceed the int64 maximum, about 9.2e18, and are refused rather
  // than clamped.
  for (const char* bad : {"copy:12", "copy:x:k", "p1:abc", "copy:", "copy::k", "COPY:1:k",
                          "copy:99999999999999999999:k", "copy: 1:k"}) {
    EXPECT_EQ(Refusal([&] { Listings::atCursor(std::string(bad)); }),
              "records.cursor_not_from_listing@cursor")
        << bad;
  }
}

TEST_F(ListingTest, KeysetPagesLoseAndRepeatNothing) {
  // Three rows share sort 5 so that a page of two ends inside the tie: the pages are e c, then b
  // a, then d. A cursor that carried the sort alone would lose b and a or show c again.
  List("inbox", "", {{5, "a"}, {5, "b"}, {5, "c"}, {3, "d"}, {9, "e"}});
  // Over exactly two rows: both, and no next page.
  List("inbox", "two", {{1, "x"}, {2, "y"}});
  Page two = svc_->listings().page(kServer, "chat", "inbox", "two", {}, std::nullopt, 2);
  EXPECT_THAT(two.bodies, ElementsAre("y", "x"));
  EXPECT_FALSE(two.next);

  // Over three rows of equal sort among others: every row once, by sort then key, newest first.
  std::vector<std::string> all;
  std::optional<At> at;
  int pages = 0;
  do {
    Page p = svc_->listings().page(kServer, "chat", "inbox", "", {}, at, 2);
    ASSERT_LE(p.bodies.size(), 2u);
    all.insert(all.end(), p.bodies.begin(), p.bodies.end());
    // The next cursor names the last row shown, and the following page begins strictly after it.
    // Bodies can stand in for keys here because List makes them equal.
    if (p.next) EXPECT_EQ(p.next->key, p.bodies.back());
    // The position goes through its text form on the way to the next page, so the loop also proves
    // that a written cursor resumes at the right row.
    at = p.next ? Listings::atCursor(p.next->cursor()) : std::nullopt;
    ++pages;
  } while (at);
  EXPECT_THAT(all, ElementsAre("e", "c", "b", "a", "d"));
  EXPECT_EQ(pages, 3);

  // A condition of the caller's narrows the list.
  Page odd = svc_->listings().page(kServer, "chat", "inbox", "", {"state = ?", {int64_t{1}}},
                                   std::nullopt, 10);
  // The sorts 5, 5, 5, 3 and 9 are all odd, so state 1 keeps the whole list and state 0, below,
  // leaves nothing.
  EXPECT_THAT(odd.bodies, ElementsAre("e", "c", "b", "a", "d"));
  Page even = svc_->listings().page(kServer, "chat", "inbox", "", {"state = ?", {int64_t{0}}},
                                    std::nullopt, 10);
  EXPECT_THAT(even.bodies, IsEmpty());
  // With true as the last argument the whole list comes in ascending order of sort, then key: the
  // exact reverse of the pages.
  EXPECT_THAT(svc_->listings().records(kServer, "chat", "inbox", "", true),
              ElementsAre("d", "a", "b", "c", "e"));
}

TEST_F(ListingTest, MessageWindows) {
  struct Case {
    std::optional<int32_t> limit;
    std::optional<bool> latest;
    std::optional<int64_t> before;
    int want_limit;
    int64_t want_before;
    const char* refusal;
  };
  // A missing limit gives 10000, or 200 when the latest are asked for, while a limit the caller
  // names must lie within 1 to 500; the default may therefore exceed what can be asked for. A
  // before of 0 is accepted and equals none, and a negative one is refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 10000, 0, ""},
      {std::nullopt, true, std::nullopt, 200, 0, ""},
      {1, false, 50, 1, 50, ""},
      {500, true, 0, 500, 0, ""},
      {0, std::nullopt, std::nullopt, 0, 0, "records.limit_must_1_500@limit"},
      {501, std::nullopt, std::nullopt, 0, 0, "records.limit_must_1_500@limit"},
      {-1, true, std::nullopt, 0, 0, "records.limit_must_1_500@limit"},
      {std::nullopt, std::nullopt, -1, 0, 0, "records.before_must_not_negative@before"},
  };
  for (const auto& c : cases) {
    Window w;
    EXPECT_EQ(Refusal([&] { w = Listings::pageOf(c.limit, c.latest, c.before); }), c.refusal);
    // A refused call assigned nothing to the window, so there is nothing to compare.
    if (*c.refusal) continue;
    EXPECT_EQ(w.limit, c.want_limit);
    EXPECT_EQ(w.latest, c.latest.value_or(false));
    EXPECT_EQ(w.before, c.want_before);
  }

  std::vector<std::pair<int64_t, std::string>> rows;
  // The numbers are not padded, so as text "c1/100" comes before "c1/99". The windows below come
  // out right only if rows are ordered by sort and not by key.
  for (int i = 1; i <= 100; ++i) rows.emplace_back(i, "c1/" + std::to_string(i));
  List("message", "c1", rows);
  auto window = [&](std::optional<bool> latest, std::optional<int64_t> before, int64_t after) {
    return svc_->listings().pagedRecords(kServer, "chat", "message", "c1",
                                         Listings::pageOf(3, latest, before), after);
  };
  // The latest window runs newest first, and a before of 0 sets no bound. Both bounds exclude
  // their own row: before 50 starts at 49, and after 50 starts at 51, oldest first.
  EXPECT_THAT(window(true, 0, 0), ElementsAre("c1/100", "c1/99", "c1/98"));
  EXPECT_THAT(window(true, 50, 0), ElementsAre("c1/49", "c1/48", "c1/47"));
  EXPECT_THAT(window(false, std::nullopt, 50), ElementsAre("c1/51", "c1/52", "c1/53"));
}

TEST_F(ListingTest, ASweptListIsReadFromTheServerWhileItsRecordsStillAnswer) {
  List("message", "c1", {{1, "c1/1"}, {2, "c1/2"}});
  // The row marks one list, by server, source, kind and parent, as swept. Both of its messages are
  // still stored, so the refusals below come from the mark and not from missing rows.
  Exec("INSERT INTO records_swept VALUES ('" + std::string(kServer) +
       "', 'chat', 'message', 'c1')");
  auto swept = [&](const std::function<void()>& read) {
    try {
      read();
    } catch (const base::Error& e) {
      // Both the error's identity and its text are checked. A read that returns normally counts as
      // not swept, and an exception of another type escapes and fails the test.
      return base::Is(e, ErrSwept) &&
             e.text() == "records: the cache sweep dropped some of this list";
    }
    return false;
  };
  EXPECT_TRUE(swept([&] { svc_->listings().records(kServer, "chat", "message", "c1", false); }));
  EXPECT_TRUE(
      swept([&] { svc_->listings().page(kServer, "chat", "message", "c1", {}, std::nullopt, 5); }));
  EXPECT_TRUE(swept([&] {
    svc_->listings().pagedRecords(kServer, "chat", "message", "c1", Listings::pageOf(5, true, 0),
                                  0);
  }));
  EXPECT_EQ(svc_->listings().record(kServer, "chat", "message", "c1/2"), "c1/2");
  // A single record that is not there is plainly absent, even in a swept list; the swept error
  // belongs to reads of lists.
  EXPECT_EQ(svc_->listings().record(kServer, "chat", "message", "c1/3"), std::nullopt);
  // The mark holds for its own parent: the list of c2 is empty and answers so, without an error.
  EXPECT_THAT(svc_->listings().records(kServer, "chat", "message", "c2", false), IsEmpty());
}

TEST_F(ListingTest, ReadsStampWhatTheyShowOnceADay) {
  List("inbox", "", {{1, "a"}, {2, "b"}});
  const std::string first = std::to_string(NowMs());
  auto stamps = [&] { return Rows("SELECT key, touched_at FROM records_record ORDER BY key", 2); };
  clock_.Advance(20 * base::kHour);
  svc_->listings().records(kServer, "chat", "inbox", "", false);
  EXPECT_EQ(stamps(), "a|" + first + " b|" + first) << "shown within the day";
  // Now 25 hours after the first stamp, so a row that is shown is stamped again. The page of one
  // shows b, the row with the higher sort, and a keeps its old stamp.
  clock_.Advance(5 * base::kHour);
  const std::string later = std::to_string(NowMs());
  svc_->listings().page(kServer, "chat", "inbox", "", {}, std::nullopt, 1);
  EXPECT_EQ(stamps(), "a|" + first + " b|" + later) << "only the row the page showed";
  // At 26 hours b was stamped one hour ago and keeps its stamp, while a was last stamped 26 hours
  // ago and gets a new one. Reading a single record stamps by the same rule as a list.
  clock_.Advance(base::kHour);
  svc_->listings().record(kServer, "chat", "inbox", "b");
  svc_->listings().record(kServer, "chat", "inbox", "a");
  EXPECT_EQ(stamps(), "a|" + std::to_string(NowMs()) + " b|" + later);
}

TEST_F(ListingTest, OrganisationsAndSyncTimes) {
  Apply(Frame()
            .Put(1, "org", "o1", R"({"id":"o1","slug":"wren-co","owner":true})")
            .Put(2, "org", "o2", R"({"id":"o2","slug":7})")
            .Upto(2));
  // The slug is matched without its surrounding white space and without regard to case.
  EXPECT_EQ(svc_->listings().orgID(kServer, "  Wren-CO \t"), "o1");
  EXPECT_EQ(svc_->listings().orgID(kServer, "other"), std::nullopt);
  EXPECT_EQ(svc_->listings().orgID("https://other", "wren-co"), std::nullopt);
  const auto orgs = svc_->listings().copiedOrgs(kServer);
  // The slug of o2 is a number, so its body does not read as an organisation; it is left out and
  // the others are still answered.
  ASSERT_EQ(orgs.size(), 1u) << "the one that reads";
  EXPECT_EQ(orgs[0].Slug, "wren-co");

  EXPECT_EQ(svc_->listings().syncedAt(kServer, "chat"), base::FromUnixMilli(NowMs()));
  EXPECT_EQ(svc_->listings().syncedAt(kServer, "memory"), std::nullopt);
}

TEST_F(ListingTest, AnswersPatchOnlyACopyThatHasACursor) {
  auto put = [&](const char* key) -> CopyChange {
    // The change outlives this call, so it copies the key's pointer; the keys passed are string
    // literals, which stay valid.
    return [=, this](store::Tx& tx, int64_t) {
      api::Chat chat;
      chat.ID = key;
      Listings::putJSON(tx, kServer, "chat", key, chat, 1, NowMs());
    };
  };
  int64_t chats = svc_->marks().mark("chats");
  svc_->listings().through(kServer, put("c1"));
  EXPECT_EQ(Keys(), "") << "no cursor yet";
  EXPECT_EQ(svc_->marks().mark("chats"), chats);

  Apply(Frame().Upto(3));
  chats = svc_->marks().mark("chats");
  // A value no cursor has here, so a change that was not run would show.
  int64_t seen = -1;
  EXPECT_TRUE(svc_->listings().answer(kServer, "chat", [&](store::Tx& tx, int64_t at) {
    seen = at;
    put("c2")(tx, at);
  }));
  // The change is handed the cursor the copy stands at, the 3 that the frame above brought it to.
  EXPECT_EQ(seen, 3);
  svc_->listings().through(kServer, put("c3"));
  EXPECT_EQ(Keys(), "chat:c2 chat:c3");
  // The two patches together raise the mark by one, and that step is reported with all set.
  EXPECT_EQ(svc_->marks().mark("chats"), chats + 1);
  EXPECT_TRUE(svc_->marks().since("chats", chats, chats + 1).all);

  // A change that fails leaves the copy as it was.
  EXPECT_FALSE(svc_->listings().answer(kServer, "chat", [&](store::Tx& tx, int64_t at) {
    put("c4")(tx, at);
    // Thrown after c4 was written in the same transaction, so its absence below shows the write
    // was rolled back. The failure comes out as false, not as an exception.
    throw base::Error("no");
  }));
  EXPECT_EQ(Keys(), "chat:c2 chat:c3");

  // A host that keeps no copy patches none.
  auto off = Make([](Options& n) { n.Sync = false; });
  EXPECT_FALSE(off->listings().answer(kServer, "chat", put("c5")));
  EXPECT_EQ(Keys(), "chat:c2 chat:c3");
}

// Bodies as the items of an answer: one stored in the written form stands for its whole item,
// the others are read; either way the answer is the one the records themselves write, in the
// list's order, and a body that does not read makes no item.
TEST(BodiesInTest, AnItemOfAWrittenBodyIsWrittenAsTheItemOfItsRecord) {
  api::model::StoredTexts texts;
  api::TreeDevice around;
  around.Sessions.emplace();  // written as an empty list, beside the device
  BodiesIn<api::TreeDevice, api::Device> item(texts, around, &api::TreeDevice::Device);
  api::ListTreeResult got, want;
  got.Devices.emplace();
  want.Devices.emplace();
  for (int i = 0; i < 40; ++i) {
    api::Device d;
    d.ID = "dev_" + std::to_string(i);
    // Quotes and backslashes need escaping in JSON, so a stored text that was escaped twice or not
    // at all would differ from the wanted answer. Multiples of three and of four overlap, so both
    // kinds of name occur in both stored forms.
    d.Name = i % 3 == 0 ? "a name with \"quotes\" and \\" : "machine " + std::to_string(i);
    d.Online = i % 2 == 0;
    // Every fourth stored in another form: read, not held.
    const bool written = i % 4 != 0;
    std::shared_ptr<api::TreeDevice> t = item(api::ToJSON(d), written);
    ASSERT_NE(t, nullptr);
    got.Devices->push_back(std::move(t));
    auto w = std::make_shared<api::TreeDevice>(around);
    w->Device = std::make_shared<api::Device>(d);
    want.Devices->push_back(std::move(w));
  }
  EXPECT_EQ(item("{\"id\":", false), nullptr);
  // Ten of the forty bodies (0, 4, up to 36) were read into records, which leaves thirty held as
  // text; the broken body added none.
  EXPECT_EQ(texts.size(), 30u);
  EXPECT_EQ(api::model::WriteJSON(api::ListTreeResult::kDescription, &got, texts),
            api::ToJSON(want));
  // Once filled, the items stand by themselves: the plain writer, which is given no texts, writes
  // the same answer. The check with the texts has to come before this.
  texts.Fill();
  EXPECT_EQ(api::ToJSON(got), api::ToJSON(want));
}

// The same bodies written as they come into one text for which the answer stands: the text is
// the one the records themselves write, written on as it is with a tail it has room for, and the
// answer read from it is theirs.
TEST(ListTextTest, AnAnswerWrittenAsItsBodiesComeIsTheAnswerOfItsRecords) {
  // No item, a single one and many: the cases in which an opening, a separator or a closing of the
  // list could go wrong.
  for (int n : {0, 1, 40}) {
    SCOPED_TRACE(n);
    api::TreeDevice item;
    item.Sessions.emplace();  // written as an empty list, beside the device
    api::ListTreeResult around, want;
    around.CopySyncedAt = "2026-12-31T00:00:00Z";  // a member after the list
    want = around;
    // The list is present even with no items, so for n = 0 the wanted text holds an empty list
    // rather than leaving the member out.
    want.Devices.emplace();
    ListText<api::ListTreeResult, api::TreeDevice, api::Device> list(
        around, &api::ListTreeResult::Devices, item, &api::TreeDevice::Device);
    for (int i = 0; i < n; ++i) {
      api::Device d;
      d.ID = "dev_" + std::to_string(i);
      d.Name = i % 3 == 0 ? "a name with \"quotes\" and \\" : "machine " + std::to_string(i);
      d.Online = i % 2 == 0;
      // Every fourth stored in another form: read and written again.
      list(i % 4 == 0 ? " " + api::ToJSON(d) + "\n" : api::ToJSON(d), i % 4 != 0);
      auto w = std::make_shared<api::TreeDevice>(item);
      w->Device = std::make_shared<api::Device>(d);
      want.Devices->push_back(std::move(w));
    }
    list("{\"id\":", false);  // does not read: no item
    // Well-formed JSON whose id is a number and not a string, so it does not read as a device.
    // Coming after the last item, both bad bodies must also leave no stray separator in the text.
    list("{\"id\":7}", false);
    api::model::StoredTexts texts;
    std::shared_ptr<api::ListTreeResult> got = std::move(list).done(texts);
    ASSERT_NE(got, nullptr);
    // The whole answer is one held text, whatever the number of items, and it is held for the
    // result object itself.
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.Holds(got.get()));
    const std::string text = api::ToJSON(want);
    EXPECT_EQ(api::model::WriteJSON(api::ListTreeResult::kDescription, got.get(), texts), text);
    // Written twice to show that the tail does not stay in the held text: a second "\n" would
    // appear on the next round.
    for (int twice = 0; twice < 2; ++twice) {
      std::string written;
      api::model::WriteJSON(api::ListTreeResult::kDescription, got.get(), texts, "\n",
                            [&](std::string_view t) { written = t; });
      EXPECT_EQ(written, text + "\n");
    }
    // Filling reads the held text into the result and lets go of it, after which the plain writer
    // gives the same answer from the members.
    texts.Fill();
    EXPECT_FALSE(texts.Holds(got.get()));
    EXPECT_EQ(api::ToJSON(*got), text);
  }
}

}  // namespace
}  // namespace quav::records::service
