// Streamed texts held ahead of the store: which updates write the row's text, what a reader of a
// row at each revision sees, the pace, and a batch undone.
#include "app/module/session/service/live_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace quav::session::service {
namespace {

const base::Time kT0 = base::FromUnixMilli(1'800'000'000'000);
const std::string kLong(LiveTexts::kWholeBelow, 'a');

// The stored row of message m1 at a revision, with the text the store holds.
model::Message Row(int32_t revision, std::string stored) {
  model::Message m;
  m.ID = "ms_1";
  m.ExtID = "m1";
  m.Revision = revision;
  m.Text = std::move(stored);
  return m;
}

// What a reader of the row at the revision sees.
std::string Seen(const LiveTexts& t, int32_t revision, const std::string& stored) {
  model::Message m = Row(revision, stored);
  t.fill(m);
  return m.Text;
}

// One batch of one update applied to the row at `revision` - 1 and committed; whether the row's
// text was written, and the stored text after it in `stored`.
bool Update(LiveTexts& t, int32_t revision, std::string& stored, const std::string& text,
            bool append, bool final = false, base::Time at = kT0) {
  t.begin();
  model::Message m = Row(revision, stored);
  const bool write = t.update(m, text, append, final, at);
  t.commit();
  if (write) stored = m.Text;
  return write;
}

TEST(LiveTextsTest, ShortTextsAreWrittenWholeAndLongOnesHeld) {
  LiveTexts t;
  std::string stored = "ab";
  EXPECT_TRUE(Update(t, 2, stored, "c", true));
  EXPECT_EQ(stored, "abc");
  EXPECT_TRUE(Update(t, 3, stored, "xyz", false)) << "a whole text replaces the stored one";
  EXPECT_EQ(stored, "xyz");
  EXPECT_EQ(t.next(), std::nullopt);
  EXPECT_EQ(t.dueOf("m1"), std::nullopt) << "a short text does not wait";

  stored = kLong;
  EXPECT_FALSE(Update(t, 5, stored, "1", true));
  EXPECT_FALSE(Update(t, 6, stored, "2", true));
  EXPECT_EQ(stored, kLong) << "the row keeps its text";
  EXPECT_EQ(t.next(), kT0 + LiveTexts::kPace);
  // A row read at any of these revisions shows that revision's text.
  EXPECT_EQ(Seen(t, 4, stored), kLong);
  EXPECT_EQ(Seen(t, 5, stored), kLong + "1");
  EXPECT_EQ(Seen(t, 6, stored), kLong + "12");
  EXPECT_EQ(Seen(t, 9, stored), kLong) << "a revision it does not know reads as stored";
  model::Message other = Row(6, "other");
  other.ID = "ms_2";
  t.fill(other);
  EXPECT_EQ(other.Text, "other");
}

// An update needs the stored text unless the text of the row's revision is held.
TEST(LiveTextsTest, HoldsTheTextOfTheNewestRevisionOnly) {
  LiveTexts t;
  std::string stored = "ab";
  EXPECT_TRUE(Update(t, 2, stored, "c", true));
  EXPECT_FALSE(t.holds("ms_1", 2)) << "a short text is not held";
  stored = kLong;
  EXPECT_FALSE(Update(t, 3, stored, "1", true));
  EXPECT_FALSE(Update(t, 4, stored, "2", true));
  EXPECT_TRUE(t.holds("ms_1", 4));
  EXPECT_FALSE(t.holds("ms_1", 3)) << "an older revision";
  EXPECT_FALSE(t.holds("ms_1", 5));
  EXPECT_FALSE(t.holds("ms_2", 4));
  t.begin();
  model::Message m = Row(5, stored);
  EXPECT_FALSE(t.update(m, "3", true, false, kT0));
  EXPECT_TRUE(t.holds("ms_1", 5));
  t.rollback();
  EXPECT_TRUE(t.holds("ms_1", 4)) << "a batch undone holds what it held before";
  EXPECT_FALSE(t.holds("ms_1", 5));
}

TEST(LiveTextsTest, HeldTextIsWrittenByItsPaceFinalOrReplaced) {
  struct Case {
    const char* name;
    bool append;
    bool final;
    base::Duration after;  // since the first held update
  };
  const Case cases[] = {
      {"a pace later", true, false, LiveTexts::kPace},
      {"final", true, true, base::Duration::zero()},
      {"replaced", false, false, base::Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveTexts t;
    std::string stored = kLong;
    ASSERT_FALSE(Update(t, 2, stored, "1", true));
    EXPECT_FALSE(Update(t, 3, stored, "2", true, false, kT0 + LiveTexts::kPace / 2));
    // Due by the pace from its first held update, under the harness's id of the message.
    EXPECT_EQ(t.dueOf("m1"), kT0 + LiveTexts::kPace);
    EXPECT_EQ(t.dueOf("m2"), std::nullopt);
    EXPECT_TRUE(Update(t, 4, stored, "3", c.append, c.final, kT0 + c.after));
    EXPECT_EQ(stored, c.append ? kLong + "123" : "3");
    EXPECT_EQ(t.next(), std::nullopt) << "nothing held";
    EXPECT_EQ(t.dueOf("m1"), std::nullopt) << "written";
    EXPECT_EQ(Seen(t, 3, kLong), kLong + "12") << "older revisions still read as they were";
    // Stored for a whole batch, the text is forgotten.
    t.begin();
    t.commit();
    t.begin();
    EXPECT_EQ(Seen(t, 3, kLong), kLong);
  }
}

TEST(LiveTextsTest, DueTextsComeOutByTheirPaceOrAll) {
  LiveTexts t;
  std::string stored = kLong;
  ASSERT_FALSE(Update(t, 2, stored, "1", true));
  t.begin();
  EXPECT_TRUE(t.due(kT0 + LiveTexts::kPace / 2, false).empty());
  using Due = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(t.due(kT0 + LiveTexts::kPace, false), (Due{{"ms_1", kLong + "1"}}));
  t.rollback();
  EXPECT_EQ(t.next(), kT0 + LiveTexts::kPace) << "a write undone leaves it held";
  t.later(kT0 + LiveTexts::kPace);
  EXPECT_EQ(t.next(), kT0 + 2 * LiveTexts::kPace);
  t.begin();
  EXPECT_EQ(t.due(kT0, true), (Due{{"ms_1", kLong + "1"}}));
  t.commit();
  EXPECT_EQ(t.next(), std::nullopt);
}

// A batch that fails puts back every text as it was, whether it added to one, replaced it, made
// a new one or wrote one; the same batch tried again then gives the same texts.
TEST(LiveTextsTest, RollbackUndoesTheBatch) {
  LiveTexts t;
  std::string stored = kLong;
  ASSERT_FALSE(Update(t, 2, stored, "1", true));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    t.begin();
    model::Message m = Row(3, stored);
    EXPECT_FALSE(t.update(m, "2", true, false, kT0));
    m = Row(4, stored);
    EXPECT_TRUE(t.update(m, "fresh", false, false, kT0));
    m = Row(5, m.Text);
    EXPECT_TRUE(t.update(m, "!", true, false, kT0));
    EXPECT_EQ(m.Text, "fresh!");
    model::Message other = Row(2, kLong);
    other.ID = "ms_2";
    EXPECT_FALSE(t.update(other, "x", true, false, kT0));
    if (attempt == 0) {
      t.rollback();
      EXPECT_EQ(Seen(t, 2, stored), kLong + "1");
      EXPECT_EQ(Seen(t, 3, stored), stored) << "the undone revision is unknown";
      model::Message gone = Row(2, kLong);
      gone.ID = "ms_2";
      t.fill(gone);
      EXPECT_EQ(gone.Text, kLong);
      EXPECT_EQ(t.next(), kT0 + LiveTexts::kPace);
    } else {
      t.commit();
      EXPECT_EQ(Seen(t, 3, stored), kLong + "12");
      EXPECT_EQ(Seen(t, 5, "fresh!"), "fresh!");
    }
  }
}

}  // namespace
}  // namespace quav::session::service
