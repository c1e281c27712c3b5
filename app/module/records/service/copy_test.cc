// Frame application: what a frame leaves in the copy's tables and which marks it moves.
#include "app/module/records/dal/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/module/records/service/copy_part.h"
#include "app/module/records/service/service_testing.h"
#include "base/error.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using testing::Frame;
using testing::kServer;

class FrameTest : public testing::RecordsTest {
 protected:
  std::string Feed(const std::string& source) {
    return Rows("SELECT seq, synced_at FROM records_feed WHERE source = '" + source + "'", 2);
  }
  std::string Resume(const std::string& source) {
    return Rows("SELECT resume FROM records_feed_resume WHERE source = '" + source + "'", 1);
  }
  // What moved of a group since the mark it stood at.
  Marks::Since MovedSince(std::string_view group, int64_t from) {
    return svc_->marks().since(group, from, svc_->marks().mark(group));
  }
};

TEST_F(FrameTest, CursorsAndResumeTokens) {
  Apply(Frame().Put(1, "chat", "c1", "{}").Upto(60));
  EXPECT_EQ(Feed("chat"), "60|" + std::to_string(NowMs()));
  EXPECT_EQ(svc_->copy().cursor(kServer, "chat"), 60);

  // A reset with no records and upto 40 leaves nothing and the cursor at 40, though it stood
  // higher.
  clock_.Advance(base::kSecond);
  Apply(Frame().Reset().Upto(40));
  EXPECT_EQ(Keys(), "");
  EXPECT_EQ(Feed("chat"), "40|" + std::to_string(NowMs()));

  // An upto below the cursor keeps the cursor and still marks the copy current.
  clock_.Advance(base::kSecond);
  Apply(Frame().Upto(30));
  EXPECT_EQ(Feed("chat"), "40|" + std::to_string(NowMs()));

  // A full read keeps its resume token until the frame with upto; a token beside upto is not
  // kept.
  Apply(Frame().Reset().Put(2, "chat", "c2", "{}").Resume("r1"), "memory");
  EXPECT_EQ(Resume("memory"), "r1");
  EXPECT_EQ(svc_->copy().resumeOf(kServer, "memory"), "r1");
  EXPECT_EQ(Feed("memory"), "");
  Apply(Frame().Put(3, "chat", "c3", "{}").Resume("r2"), "memory");
  EXPECT_EQ(Resume("memory"), "r2");
  Apply(Frame().Upto(9).Resume("r3"), "memory");
  EXPECT_EQ(Resume("memory"), "");
  EXPECT_EQ(Feed("memory"), "9|" + std::to_string(NowMs()));
  // Neither: the feed's rows stay as they are.
  Apply(Frame().Put(4, "chat", "c4", "{}"), "memory");
  EXPECT_EQ(Feed("memory"), "9|" + std::to_string(NowMs()));
  EXPECT_EQ(Keys("memory"), "chat:c2 chat:c3 chat:c4");
}

TEST_F(FrameTest, RemovingAChatTakesItsMessagesTopicsSearchRowsAndSweptLists) {
  Apply(Frame()
            .Put(1, "chat", "c1", R"({"id":"c1"})")
            .Put(2, "message", "c1/1", R"({"seq":1,"body":"hello there"})")
            .Put(3, "topic", "c1/4", R"({"last_seq":1})")
            .Put(4, "chat", "c2", R"({"id":"c2"})")
            .Put(5, "message", "c2/1", R"({"seq":1,"body":"other chat"})")
            .Upto(5));
  Exec("INSERT INTO records_swept VALUES ('" + std::string(kServer) +
       "', 'chat', 'message', 'c1')");
  Exec("INSERT INTO records_swept VALUES ('" + std::string(kServer) + "', 'chat', 'topic', 'c1')");
  Exec("INSERT INTO records_swept VALUES ('" + std::string(kServer) +
       "', 'chat', 'message', 'c2')");
  EXPECT_EQ(Count("SELECT count(*) FROM records_search"), 2);
  const int64_t chats = svc_->marks().mark("chats");

  Apply(Frame().Remove(6, "chat", "c1"));
  EXPECT_EQ(Keys(), "chat:c2 message:c2/1");
  EXPECT_EQ(Rows("SELECT text FROM records_search", 1), "other chat");
  EXPECT_EQ(Rows("SELECT kind || ':' || parent FROM records_swept", 1), "message:c2");
  const Marks::Since moved = MovedSince("chats", chats);
  EXPECT_FALSE(moved.all);
  EXPECT_THAT(moved.keys, ElementsAre("c1"));

  // Removing what the copy never held deletes nothing and succeeds.
  Apply(Frame().Remove(7, "chat", "c9"));
  EXPECT_EQ(Keys(), "chat:c2 message:c2/1");
}

TEST_F(FrameTest, RemovedAndKeptOutRecordsMoveTheirMarksAllTheSame) {
  // A message removed that the copy never held moves its chat by the key's prefix.
  int64_t chats = svc_->marks().mark("chats");
  Apply(Frame().Remove(1, "message", "c7/3"));
  EXPECT_THAT(MovedSince("chats", chats).keys, ElementsAre("c7"));

  // A chat the merge rule keeps out (the stored one has read further) still moves its mark.
  Apply(Frame().Put(2, "chat", "c1", R"({"id":"c1","message_count":5,"read_seq":5})"));
  chats = svc_->marks().mark("chats");
  Apply(Frame().Put(3, "chat", "c1", R"({"id":"c1","message_count":5,"read_seq":4})"));
  EXPECT_EQ(Rows("SELECT seq, body FROM records_record", 2),
            R"(2|{"id":"c1","message_count":5,"read_seq":5})");
  EXPECT_THAT(MovedSince("chats", chats).keys, ElementsAre("c1"));
  EXPECT_EQ(svc_->marks().mark("chats"), chats + 1) << "one move a frame";

  // A topic moves its chat; a key once only, in the order first seen.
  chats = svc_->marks().mark("chats");
  Apply(Frame()
            .Put(4, "topic", "c2/1", R"({"last_seq":1})")
            .Put(5, "message", "c1/1", R"({"seq":1})")
            .Put(6, "message", "c2/2", R"({"seq":2})"));
  EXPECT_THAT(MovedSince("chats", chats).keys, ElementsAre("c2", "c1"));

  // A removed subject moves its project by the parent the copy stored.
  Apply(Frame().Put(7, "subject", "s1", R"({"project":"p1","state":1})"), "project");
  const int64_t projects = svc_->marks().mark("projects");
  Apply(Frame().Remove(8, "subject", "s1"), "project");
  EXPECT_THAT(MovedSince("projects", projects).keys, ElementsAre("s1", "p1"));
}

TEST_F(FrameTest, WholeGroupsOfFramesResetsAndOrganisations) {
  const auto before = svc_->marks().snapshot().marks;
  auto stepped = [&](std::string_view g) {
    return svc_->marks().mark(g) - before.at(std::string(g));
  };
  // Every session frame moves the agents whole, and wakes the op watchers.
  auto ops = svc_->OpsMoved();
  Apply(Frame().Put(1, "op", "op1", R"({"session_id":"se1","version":1})"), "session");
  EXPECT_TRUE(ops->Notified());
  EXPECT_EQ(stepped("agents"), 1);
  EXPECT_TRUE(MovedSince("agents", before.at("agents")).all);
  EXPECT_EQ(stepped("tree"), 0);

  // A reset of the devices feed moves its reset groups whole; a presence moves nothing.
  Apply(Frame().Reset().Put(2, "presence", "acc_1", "{}").Upto(2), "devices");
  EXPECT_EQ(stepped("tree"), 1);
  EXPECT_EQ(stepped("settings"), 1);
  EXPECT_EQ(stepped("presence"), 0);
  EXPECT_EQ(Keys("devices"), "presence:acc_1") << "kept all the same";

  // Organisations of the chat copy moving make the people stale and move them whole.
  Exec("INSERT INTO records_people (server, id, body, read_at) VALUES ('" + std::string(kServer) +
       "', 'acc_2', '{}', 1)");
  Apply(Frame().Put(3, "org", "o1", R"({"id":"o1","slug":"wren"})"));
  EXPECT_EQ(Rows("SELECT stale FROM records_people", 1), "1");
  EXPECT_EQ(stepped("people"), 1);
  EXPECT_TRUE(MovedSince("people", before.at("people")).all);
  EXPECT_EQ(stepped("orgs"), 1);

  // A kind the table does not list is kept and moves nothing.
  const auto now = svc_->marks().snapshot().marks;
  Apply(Frame().Put(4, "gadget", "g1", "{}"));
  EXPECT_EQ(svc_->marks().snapshot().marks, now);
  EXPECT_EQ(Keys(), "gadget:g1 org:o1");
}

TEST_F(FrameTest, TheSearchRowFollowsTheTextOnly) {
  Apply(Frame().Put(1, "message", "c1/1", R"({"seq":1,"body":"first words"})"));
  const std::string rowid = Rows("SELECT rowid FROM records_record", 1);
  // Marked, so that a rewrite of the row shows.
  Exec("UPDATE records_search SET title = 'untouched' WHERE rowid = " + rowid);
  Apply(Frame().Put(2, "message", "c1/1", R"({"seq":1,"body":"first words","title":"x"})"));
  EXPECT_EQ(Rows("SELECT rowid, title, text FROM records_search", 3),
            rowid + "|untouched|first words");
  Apply(Frame().Put(3, "message", "c1/1", R"({"seq":1,"body":"second words"})"));
  EXPECT_EQ(Rows("SELECT rowid, title, text FROM records_search", 3), rowid + "||second words");
  EXPECT_EQ(Rows("SELECT rowid FROM records_search WHERE records_search MATCH 'cond'", 1), rowid);
  Apply(Frame().Put(4, "message", "c1/1", R"({"seq":1})"));
  EXPECT_EQ(Count("SELECT count(*) FROM records_search"), 0);
  EXPECT_EQ(Rows("SELECT text_sha FROM records_record", 1), "");
}

TEST_F(FrameTest, RemovingASessionDropsItsViewerCopy) {
  Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq) VALUES "
      "('" +
      std::string(kServer) +
      "', 'viewer', 'message', 'se1/m1', 'se1', 1, '{}', 1), "
      "('" +
      std::string(kServer) +
      "', 'viewer', 'copy', 'se1', '', 1, '{}', 1), "
      "('" +
      std::string(kServer) + "', 'viewer', 'copy', 'se2', '', 1, '{}', 1)");
  Apply(Frame().Put(1, "session", "d1/se1", R"({"project_id":"p1"})"), "session");
  const int64_t tree = svc_->marks().mark("tree");
  Apply(Frame().Remove(2, "session", "d1/se1").Remove(3, "session", "nodevice"), "session");
  EXPECT_EQ(Keys("viewer"), "copy:se2");
  EXPECT_EQ(Keys("session"), "");
  EXPECT_THAT(MovedSince("tree", tree).keys, ElementsAre("d1/se1", "nodevice"));
}

TEST_F(FrameTest, AFrameIsAppliedWholeOrNotAtAll) {
  Apply(Frame().Put(1, "chat", "c1", "{}").Upto(1));
  Exec(
      "CREATE TRIGGER records_test_refuse BEFORE INSERT ON records_record WHEN NEW.key = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto marks = svc_->marks().snapshot().marks;
  EXPECT_THROW(Apply(Frame().Remove(2, "chat", "c1").Put(3, "chat", "boom", "{}").Upto(3)),
               store::SqliteError);
  EXPECT_EQ(Keys(), "chat:c1");
  EXPECT_EQ(svc_->copy().cursor(kServer, "chat"), 1);
  EXPECT_EQ(svc_->marks().snapshot().marks, marks) << "no mark moved";
}

TEST_F(FrameTest, AFrameOfAnotherLoginChangesNothing) {
  Apply(Frame().Put(1, "chat", "c1", "{}").Upto(1));
  const auto marks = svc_->marks().snapshot().marks;
  auto login_changed = [&](std::string_view token) {
    try {
      Apply(Frame().Put(2, "chat", "c2", "{}").Upto(2), "chat", token);
    } catch (const base::Error& e) {
      return base::Is(e, ErrLoginChanged) && e.text() == ErrLoginChanged.text;
    }
    return false;
  };
  EXPECT_TRUE(login_changed("tok_old"));
  login_.Set(std::nullopt);
  EXPECT_TRUE(login_changed("tok_1"));
  EXPECT_EQ(Keys(), "chat:c1");
  EXPECT_EQ(svc_->copy().cursor(kServer, "chat"), 1);
  EXPECT_EQ(svc_->marks().snapshot().marks, marks);
  // A feed whose records the copy does not keep checks the login all the same.
  EXPECT_THROW(Apply(Frame().Upto(3), "flow", "tok_old"), base::Error);
  EXPECT_EQ(svc_->copy().cursor(kServer, "flow"), 0);
  EXPECT_EQ(svc_->marks().snapshot().marks, marks);
}

TEST_F(FrameTest, TheFirstFrameForAnotherAccountEmptiesTheWholeCopyFirst) {
  Apply(Frame().Put(1, "chat", "c1", R"({"id":"c1"})").Upto(1));
  Apply(Frame().Put(1, "device", "d1", "{}").Upto(1), "devices");
  Exec("INSERT INTO records_people (server, id, body, read_at) VALUES ('x', 'acc_2', '{}', 1)");
  Exec("INSERT INTO records_usage_turn VALUES ('x', 'a', 's', 't', 1, '{}')");
  Exec("INSERT INTO records_usage_pull VALUES ('x', 'a', '', 1, 1)");
  EXPECT_EQ(Rows("SELECT server, account_id FROM records_copy_owner", 2),
            std::string(kServer) + "|acc_1");

  // The same account under a new token keeps the copy.
  login_.Set(testing::Login("acc_1", "tok_2"));
  Apply(Frame().Put(2, "chat", "c2", "{}"), "chat", "tok_2");
  EXPECT_EQ(Keys(), "chat:c1 chat:c2");

  login_.Set(testing::Login("acc_9", "tok_9"));
  Apply(Frame().Put(3, "chat", "c3", "{}"), "chat", "tok_9");
  EXPECT_EQ(Keys(), "chat:c3");
  EXPECT_EQ(Keys("devices"), "");
  EXPECT_EQ(Count("SELECT count(*) FROM records_feed"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM records_people"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM records_usage_turn"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM records_usage_pull"), 0);
  EXPECT_EQ(Rows("SELECT server, account_id FROM records_copy_owner", 2),
            std::string(kServer) + "|acc_9");
}

TEST_F(FrameTest, DropsOfOtherServersAndOfTheCopy) {
  Apply(Frame().Put(1, "chat", "c1", R"({"seq":1})").Upto(1));
  Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq) VALUES "
      "('https://other', 'chat', 'chat', 'c9', '', 0, '{}', 1)");
  Exec("INSERT INTO records_feed VALUES ('https://other', 'chat', 5, 1)");
  Exec(
      "INSERT INTO records_people (server, id, body, read_at) VALUES ('https://other', 'p', "
      "'{}', 1), ('" +
      std::string(kServer) + "', 'p', '{}', 1)");
  EXPECT_TRUE(svc_->copy().copyHolds(kServer));
  EXPECT_TRUE(svc_->copy().copyHolds("https://other"));
  st_->Commit([&](store::Tx& tx) { dal::DropOtherServers(tx, kServer); });
  EXPECT_FALSE(svc_->copy().copyHolds(kServer));
  EXPECT_TRUE(svc_->copy().copyHolds(""));
  EXPECT_EQ(Rows("SELECT server FROM records_people", 1), kServer);
  st_->Commit([&](store::Tx& tx) { dal::DropCopy(tx, kServer, "chat"); });
  EXPECT_FALSE(svc_->copy().copyHolds(""));
  EXPECT_EQ(Count("SELECT count(*) FROM records_people"), 1) << "a source's drop keeps people";
}

}  // namespace
}  // namespace quav::records::service
