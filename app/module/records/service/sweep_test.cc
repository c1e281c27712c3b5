// The cache sweep: which chats go, what they take with them, what it marks, and its day.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/module/records/service/service_testing.h"
#include "app/module/records/service/sweep_part.h"
#include "base/duration.h"

namespace quav::records::service {
namespace {

using testing::Frame;
using testing::kServer;

const base::Duration kKeep = 30 * 24 * base::kHour;

class SweepTest : public testing::RecordsTest {
 protected:
  // A chat with a message and a topic, written by the feed now.
  void Chat(const std::string& id, int64_t seq) {
    Apply(Frame()
              .Put(seq, "chat", id, R"({"id":")" + id + R"("})")
              .Put(seq, "message", id + "/1", R"({"seq":1,"body":"words of )" + id + R"("})")
              .Put(seq, "topic", id + "/1", R"({"last_seq":1})"));
  }
  std::string SweptLists() {
    return Rows("SELECT kind || ':' || parent FROM records_swept ORDER BY kind, parent", 1);
  }
};

TEST_F(SweepTest, AChatNobodyLookedAtGoesWithItsMessagesAndTopics) {
  Chat("c1", 1);
  Chat("c2", 2);
  Chat("c3", 3);
  Apply(Frame().Put(4, "inbox", "i1", "{}"));
  clock_.Advance(kKeep + base::kHour);
  // One message of c2 shown within the keep keeps the whole chat, and c3 is written again.
  svc_->listings().record(kServer, "chat", "message", "c2/1");
  Chat("c3", 5);

  const Swept swept = svc_->sweep().SweepCache(kKeep);
  EXPECT_EQ(swept.error, nullptr);
  EXPECT_EQ(swept.records, 3);
  EXPECT_EQ(Keys(), "chat:c2 chat:c3 inbox:i1 message:c2/1 message:c3/1 topic:c2/1 topic:c3/1");
  EXPECT_EQ(Rows("SELECT text FROM records_search ORDER BY text", 1), "words of c2 words of c3");
  EXPECT_EQ(SweptLists(), "chat: message:c1 topic:c1");

  // The thinner lists are read from the server from then on, even once c1 comes back.
  Chat("c1", 6);
  EXPECT_THROW(svc_->listings().records(kServer, "chat", "chat", "", false), base::Error);
  EXPECT_THROW(svc_->listings().records(kServer, "chat", "message", "c1", false), base::Error);
  EXPECT_EQ(svc_->listings().records(kServer, "chat", "message", "c2", false).size(), 1u);
  // Until the chat itself is removed: its lists are forgotten with it.
  Apply(Frame().Remove(7, "chat", "c1"));
  EXPECT_EQ(SweptLists(), "chat:");
}

TEST_F(SweepTest, NoKeepSweepsNothing) {
  Chat("c1", 1);
  clock_.Advance(400 * 24 * base::kHour);
  for (base::Duration keep : {base::Duration::zero(), -base::kHour}) {
    const Swept swept = svc_->sweep().SweepCache(keep);
    EXPECT_EQ(swept.records, 0);
    EXPECT_EQ(swept.error, nullptr);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM records_record"), 3);
}

TEST_F(SweepTest, ManyRootsGoInBatches) {
  // 1500 chats of two messages each, oldest first c0 to c1499: roots are read a thousand at a
  // time, and a transaction takes whole roots until it has deleted a thousand records or more
  // (334 roots, 1002 records). A refused delete of one chat shows where the transactions ended:
  // the sweep stops with the records of the transactions committed before it.
  struct Case {
    const char* refused;  // the chat whose delete fails; empty: none
    int64_t records;
    const char* why;
  };
  const Case cases[] = {
      {"", 4500, "every chat goes, in two reads of roots"},
      {"c333", 0, "the first transaction fails whole"},
      {"c334", 1002, "the first transaction stopped at its first thousand records"},
      {"c999", 2004, "the third transaction fails"},
      {"c1000", 3000, "the first read's last transaction ended with its thousand roots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Exec("DROP TRIGGER IF EXISTS refuse");
    Exec("DELETE FROM records_record");
    Exec("DELETE FROM records_search");
    Exec("DELETE FROM records_swept");
    st_->Commit([&](store::Tx& tx) {
      for (int i = 0; i < 1500; ++i) {
        const std::string id = "c" + std::to_string(i);
        Copy::putRecord(tx, kServer, "chat", "chat", id, "{}", 1, NowMs() + i);
        for (const char* m : {"/1", "/2"}) {
          Copy::putRecord(tx, kServer, "chat", "message", id + m, R"({"seq":1,"body":"w"})", 1,
                          NowMs());
        }
      }
    });
    if (*c.refused != '\0') {
      Exec(std::string("CREATE TRIGGER refuse BEFORE DELETE ON records_record WHEN OLD.kind = "
                       "'chat' AND OLD.key = '") +
           c.refused + "' BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    }
    clock_.Advance(kKeep + base::kHour);
    Chat("fresh", 1);
    const Swept swept = svc_->sweep().SweepCache(kKeep);
    EXPECT_EQ(swept.records, c.records);
    const int64_t chats_gone = c.records / 3;
    EXPECT_EQ(Count("SELECT count(*) FROM records_record WHERE kind = 'chat'"), 1501 - chats_gone);
    EXPECT_EQ(Count("SELECT count(*) FROM records_swept"), chats_gone ? 2 * chats_gone + 1 : 0)
        << "three lists a chat, one list";
    if (*c.refused == '\0') {
      EXPECT_EQ(swept.error, nullptr);
      EXPECT_EQ(Keys(), "chat:fresh message:fresh/1 topic:fresh/1");
      EXPECT_EQ(Count("SELECT count(*) FROM records_search"), 1);
      continue;
    }
    ASSERT_NE(swept.error, nullptr);
    EXPECT_THAT(base::TextOf(swept.error), ::testing::HasSubstr("refused here"));
    // What went is the oldest chats, whole: the refused one and all after it stay.
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM records_record WHERE kind = 'chat' AND "
                                "key = '") +
                    c.refused + "'"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM records_record WHERE kind = 'message'"),
              2 * (1500 - chats_gone) + 1);
  }
}

TEST_F(SweepTest, TheDailySweepRunsAtStartAndReadsItsKeepEachDay) {
  Chat("c1", 1);
  clock_.Advance(kKeep + base::kHour);
  std::atomic<int> reads{0};
  base::Signal second_read;
  auto svc = Make([&](Options& n) {
    n.CacheKeep = [&] {
      const int n_read = ++reads;
      if (n_read == 2) second_read.Notify();
      return n_read == 1 ? kKeep : base::Duration::zero();
    };
  });
  std::stop_source stop;
  std::jthread sweep([&] { svc->sweep().RunCacheSweep(base::Context(stop.get_token())); });
  clock_.AwaitSleepers(1);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM records_record"), 0);
  const auto records = logged_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "cache sweep");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "records");
  EXPECT_EQ(std::get<int64_t>(records[0].attrs[0].value), 3);
  EXPECT_EQ(records[0].attrs[1].key, "keep");
  EXPECT_EQ(std::get<std::string>(records[0].attrs[1].value), "720h0m0s");
  EXPECT_EQ(records[0].attrs[2].key, "took");

  // A day later it sweeps again with the keep it reads then (none now); a sweep that drops
  // nothing logs nothing.
  Chat("c2", 2);
  clock_.Advance(24 * base::kHour);
  ASSERT_TRUE(second_read.Wait(base::Context().WithTimeout(base::kMinute)));
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Count("SELECT count(*) FROM records_record"), 3);
  EXPECT_EQ(logged_->Records().size(), 1u);
  stop.request_stop();
  sweep.join();

  // A host that is not resident has no keep, and no sweep runs.
  auto none = Make();
  none->sweep().RunCacheSweep(base::Context());
}

}  // namespace
}  // namespace quav::records::service
