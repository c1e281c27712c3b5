// The copy routes of a session: this host's own sessions paged from its session store, and
// every other read of them left to the account server; the viewer copies of followed sessions
// kept from the stream's frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/module/records/service/service_testing.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sweep_part.h"
#include "app/port/testing/session.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {
namespace {

using server::testing::AccountServer;
using server::testing::Reply;

constexpr char kOwn[] = "se_own";

// The ids of a page, joined by ",", with "+" after them when more follow.
template <class R>
std::string IdsOf(const R& got) {
  std::string out;
  for (const auto& item : got.GetItems()) {
    if (!out.empty()) out += ",";
    out += item->ID;
  }
  // An empty page that still has more reads as "+", which keeps it apart from an empty last page,
  // which reads as "".
  return got.GetMore() ? out + "+" : out;
}

// The service gets both a session store and a server here. The server's pages hold the single id
// "from_server" and the fake store's ids run i1, i2 and so on, so the ids of a page tell which of
// the two answered.
class OwnCopyTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    login_.Set(testing::Login("acc_1", "tok_1", server_.Url()));
    // Replaces the service that RecordsTest::SetUp made by one that knows the account server and
    // this host's session store; client_ and reads_ are passed by address, not copied.
    svc_ = Make([&](Options& o) {
      o.Server = &client_;
      o.Sessions = &reads_;
    });
    svc_->login().signedIn();
    server_.Answer("sessions", "ListSessionCopyMessages",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
    server_.Answer("sessions", "ListSessionCopyTurns",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
    server_.Answer("sessions", "ListSessionCopyRequests",
                   Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
  }

  template <class R>
  static std::string Ids(const R& got) {
    return IdsOf(got);
  }
  // Counts requests on the three list routes together; a GetSessionCopy request is not among them.
  size_t ServerReads() {
    return server_.RequestsOf("sessions.ListSessionCopyMessages").size() +
           server_.RequestsOf("sessions.ListSessionCopyTurns").size() +
           server_.RequestsOf("sessions.ListSessionCopyRequests").size();
  }

  AccountServer server_;
  server::Client client_;
  // This host's sessions as the session store holds them: one session, kOwn.
  port::testing::FakeOwnSessions own_{{kOwn}};
  const SessionReads reads_{.Own = &own_};
};

// An after or limit of nullopt stays unset in the request, so the route's defaults apply: the
// "defaults" case below gets 200 items from i1 on.
api::ListSessionCopyMessagesRequest Messages(std::optional<int64_t> after,
                                             std::optional<int32_t> limit,
                                             std::string session = kOwn) {
  api::ListSessionCopyMessagesRequest r;
  r.Session = std::move(session);
  r.After = after;
  r.Limit = limit;
  return r;
}

TEST_F(OwnCopyTest, APageOfThisHostsSessionComesFromItsStoreAtTheLimitsEdges) {
  // kept is how many items the store holds and asked is the count the service must request from
  // it. With 500 kept and limit 499 it asks for 500, gets 500, cuts the page to 499 and reports
  // more; with 499 kept the same request comes back one short, so nothing follows.
  struct Case {
    const char* name;
    int64_t kept;
    std::optional<int64_t> after;
    std::optional<int32_t> limit;
    int asked;
    size_t items;
    bool more;
    const char* first;
  };
  const Case cases[] = {
      // At the top limit the store is not asked for one more: a full page counts as more.
      {"500 of 500", 500, std::nullopt, 500, 500, 500, true, "i1"},
      {"499 at 500", 499, std::nullopt, 500, 500, 499, false, "i1"},
      // Below it one more is asked for, to tell whether more follow.
      {"499 of 500", 500, std::nullopt, 499, 500, 499, true, "i1"},
      {"499 of 499", 499, std::nullopt, 499, 500, 499, false, "i1"},
      {"defaults", 300, std::nullopt, std::nullopt, 201, 200, true, "i1"},
      {"after a position", 10, 7, 5, 6, 3, false, "i8"},
      {"nothing after", 10, 10, 5, 6, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    own_.count = c.kept;
    // The fake adds each read's count to asked, so what the case before left there would fail the
    // comparison below.
    own_.asked.clear();
    auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages,
                        Messages(c.after, c.limit));
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->Items.has_value()) << "an empty page is an empty list";
    EXPECT_EQ(got->Items->size(), c.items);
    EXPECT_EQ(got->More, c.more);
    if (c.items > 0) EXPECT_EQ(got->GetItems()[0]->ID, c.first);
    // A list of exactly one count also shows that a page costs a single store read, with no second
    // one to find out whether more follow.
    EXPECT_EQ(own_.asked, std::vector<int>{c.asked});
  }
  EXPECT_EQ(ServerReads(), 0u);
}

TEST_F(OwnCopyTest, TurnsAndHeldRequestsPageFromTheStoreToo) {
  own_.count = 4;
  api::ListSessionCopyTurnsRequest turns;
  turns.Session = kOwn;
  turns.After = 1;
  turns.Limit = 2;
  auto t = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, turns);
  ASSERT_NE(t, nullptr);
  // The store is asked for three and has i2, i3 and i4 after position 1. The third item is there
  // to show that more follow and is cut from the page.
  EXPECT_EQ(Ids(*t), "i2,i3+");

  api::ListSessionCopyRequestsRequest requests;
  requests.Session = kOwn;
  requests.After = 2;
  requests.Open = true;  // every held request after the position, open or not
  auto r = readHere(svc_->serving(), ops::sessions::ListSessionCopyRequests, requests);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Ids(*r), "i3,i4");
  // 3 is the turns' limit of 2 plus one; 201 is the default of 200 plus one, as the requests read
  // sets no limit.
  EXPECT_EQ(own_.asked, (std::vector<int>{3, 201}));
  EXPECT_EQ(ServerReads(), 0u);
}

// The store holds ten items, so an empty store is not what sends these reads away. Reading
// backwards, a session of another device, limits just outside what is paged here and a negative
// position are each left to the server, which also decides what to answer to the odd values.
TEST_F(OwnCopyTest, ReadsThisHostDoesNotPageGoToTheServer) {
  own_.count = 10;
  struct Case {
    const char* name;
    api::ListSessionCopyMessagesRequest req;
  };
  auto latest = Messages(std::nullopt, 5);
  latest.Latest = true;
  auto before = Messages(std::nullopt, 5);
  before.Before = 4;
  const Case cases[] = {
      {"latest", latest},
      {"before a position", before},
      {"another device's session", Messages(std::nullopt, 5, "se_far")},
      {"limit 0", Messages(std::nullopt, 0)},
      {"limit 501", Messages(std::nullopt, 501)},
      {"negative after", Messages(-1, 5)},
  };
  size_t reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages, c.req);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Ids(*got), "from_server");
    // The expected count rises by one per case, so a read that sends no request, or sends two,
    // fails in its own case.
    EXPECT_EQ(server_.RequestsOf("sessions.ListSessionCopyMessages").size(), ++reads);
  }
  // The store is not even tried before the server is asked.
  EXPECT_TRUE(own_.asked.empty());

  // Without the session service every session's copy is the server's.
  svc_ = Make([&](Options& o) { o.Server = &client_; });
  svc_->login().signedIn();
  api::ListSessionCopyTurnsRequest turns;
  // The same session id that the store answered for in the tests above: what differs is that the
  // service was made without Sessions.
  turns.Session = kOwn;
  auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, turns);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Ids(*got), "from_server");
}

// The server has an answer ready for this read, yet the store's error must reach the caller.
// Falling back would hide a broken store behind a copy that may lag behind it.
TEST_F(OwnCopyTest, AFailingStoreReadFailsTheReadWithoutTheServer) {
  own_.fail = true;
  std::exception_ptr err = base::Thrown([&] {
    readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages, Messages(std::nullopt, 5));
  });
  EXPECT_THAT(base::TextOf(err), ::testing::HasSubstr("disk I/O error"));
  EXPECT_EQ(ServerReads(), 0u);
}

// The viewer copy of a session followed on another device, fed the stream's frames.
class KeepTest : public testing::RecordsTest {
 protected:
  // A follow key: the device, a slash and the session. The register finds the session's cover by
  // it, and frames are kept under it.
  static constexpr char kKey[] = "dev_b/se_1";

  void SetUp() override {
    RecordsTest::SetUp();
    // Both steps are needed before a floor can be told: follow enters the session in the register
    // and held marks it live. Without either one floor answers -1, whatever frames came.
    svc_->copies().follow("dev_b", "se_1");
    svc_->copies().held(kKey);  // the stream delivered the session
  }

  // seq serves twice: it is the item's position in its list, and it decides whether the item
  // replaces a kept one with the same id. The text tells two versions of one id apart.
  static std::shared_ptr<api::Message> Msg(std::string id, int64_t seq, std::string text = "") {
    auto m = std::make_shared<api::Message>();
    m->ID = std::move(id);
    m->Seq = seq;
    m->Text = std::move(text);
    return m;
  }
  static std::shared_ptr<api::Turn> TurnOf(std::string id, int64_t seq) {
    auto t = std::make_shared<api::Turn>();
    t->ID = std::move(id);
    t->Seq = seq;
    return t;
  }
  // With from unset the frame just adds its items, and kept ones it leaves out stay. With from set
  // it claims to be whole above that position. A to-position of 0 means none is given. The record
  // is filled in because a frame without one drops the kept copy record.
  static api::SessionMessagesFrame Snapshot(std::optional<int64_t> from,
                                            std::vector<std::shared_ptr<api::Message>> msgs,
                                            int64_t messages_to = 0, int64_t turns_to = 0) {
    api::SessionMessagesFrame f;
    f.Device = "dev_b";
    f.Session = "se_1";
    f.From = from;
    f.Messages = std::move(msgs);
    f.MessagesTo = messages_to;
    f.TurnsTo = turns_to;
    f.Record = std::make_shared<api::Session>();
    f.Record->ID = "se_1";
    return f;
  }
  void Keep(const api::SessionMessagesFrame& f, const std::string& key = kKey) {
    svc_->viewerCopies().keepFrame(testing::kServer, key, f);
  }
  // The kept items of the session: kind, key and seq, in sort order.
  std::string Items(const std::string& session = "se_1") {
    // Selecting by parent leaves out the copy record, whose parent is empty and whose key is the
    // session id itself.
    return Rows(
        "SELECT kind || ':' || key || '@' || seq FROM records_record WHERE source = 'viewer' AND "
        "parent = '" +
            session + "' ORDER BY kind, sort",
        1);
  }
  // Gives "" when no copy record is kept, which is how the tests see that it was dropped.
  std::string CopyBody() {
    return Rows("SELECT body FROM records_record WHERE source = 'viewer' AND kind = 'copy'", 1);
  }
  // Writes the record straight into the table in the form the service decodes. device_online
  // starts as true so that a later status hint of false is visible, and there is no taken_back, so
  // a count found later came from a frame.
  void PutCopy() {
    Exec(std::string("INSERT INTO records_record (server, source, kind, key, parent, sort, body, "
                     "seq, touched_at) VALUES ('") +
         testing::kServer +
         "', 'viewer', 'copy', 'se_1', '', 0, "
         "'{\"session\":{\"id\":\"se_1\"},\"device\":\"dev_b\",\"device_online\":true}', 0, 0)");
  }
};

// A kept item counts as taken back when it lies above from, is not in the snapshot and is within
// what the snapshot reaches for its kind. With from 2 and a messages to-position of 5, m5 should
// have been there, so everything goes, m1 included. With 4 the snapshot stops short of m5, and the
// turns' 9 says nothing about messages. m1 at position 1 is below from, so its absence proves
// nothing.
TEST_F(KeepTest, ASnapshotMissingAKeptItemItShouldCarryClearsTheSession) {
  struct Case {
    const char* name;
    int64_t messages_to;
    int64_t turns_to;
    bool cleared;
  };
  // m5 is kept at sort 5, above from 2, and the snapshot leaves it out.
  const Case cases[] = {
      {"its kind's to reaches it", 5, 0, true},
      {"its kind's to is below it", 4, 9, false},
      {"no to-position at all", 0, 0, true},
  };
  // The session's count of clearings lives on when the rows are deleted between cases, so the
  // expected value is a running total.
  int64_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM records_record");
    Keep(Snapshot(0, {Msg("m1", 1), Msg("m5", 5)}, 5));
    ASSERT_EQ(Items(), "message:se_1/m1@1 message:se_1/m5@5");
    Keep(Snapshot(2, {Msg("m3", 3)}, c.messages_to, c.turns_to));
    if (c.cleared) ++taken;
    EXPECT_EQ(Items(), c.cleared ? "message:se_1/m3@3"
                                 : "message:se_1/m1@1 message:se_1/m3@3 message:se_1/m5@5");
    EXPECT_EQ(svc_->viewerCopies().takenBackOf("se_1"), taken);
  }
  // A reset clears the items whatever it carries.
  Keep(Snapshot(std::nullopt, {Msg("m9", 9)}));
  // The m9 frame has no from and joins the m3 left by the last case. The reset then removes both,
  // keeps its own m10, and counts as one more taking back.
  auto reset = Snapshot(std::nullopt, {Msg("m10", 10)});
  reset.Reset = true;
  Keep(reset);
  EXPECT_EQ(Items(), "message:se_1/m10@10");
  EXPECT_EQ(svc_->viewerCopies().takenBackOf("se_1"), taken + 1);
}

// The seq decides, not the order of arrival: 4 does not replace 4, but 5 does. A frame that is
// delivered twice or late thus cannot put an older text back.
TEST_F(KeepTest, AnItemIsReplacedOnlyByOneWithAGreaterSeq) {
  Keep(Snapshot(std::nullopt, {Msg("m1", 4, "first")}));
  Keep(Snapshot(std::nullopt, {Msg("m1", 4, "same seq")}));
  EXPECT_THAT(Rows("SELECT body FROM records_record WHERE kind = 'message'", 1),
              ::testing::HasSubstr("first"));
  Keep(Snapshot(std::nullopt, {Msg("m1", 5, "newer")}));
  EXPECT_THAT(Rows("SELECT body FROM records_record WHERE kind = 'message'", 1),
              ::testing::HasSubstr("newer"));
  // An item without an id is not kept.
  Keep(Snapshot(std::nullopt, {Msg("", 7)}));
  EXPECT_EQ(Items(), "message:se_1/m1@5");
}

TEST_F(KeepTest, FloorsComeOfSnapshotsAndGoWithTheCover) {
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 0), -1);
  auto f = Snapshot(3, {Msg("m4", 4)});
  f.Turns = std::vector{TurnOf("t4", 4)};
  Keep(f);
  // A single from sets the floor of all three kinds, even for requests, of which this frame
  // carries none.
  for (int index : {0, 1, 2}) EXPECT_EQ(svc_->viewerCopies().floor("se_1", index), 3);
  EXPECT_EQ(Items(), "message:se_1/m4@4 turn:se_1/t4@4");

  // Not live: nothing is whole.
  svc_->copies().unheld();
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 0), -1);
  svc_->copies().held(kKey);
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 0), 3);

  // A "gone" hint, the session feed removing the session, and its reset each put a new cover.
  svc_->viewerCopies().uncover("se_1");
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 0), -1);
  Keep(f);
  // The session feed is a stream of its own, applied through copy(), and names the session by its
  // follow key. The floor is checked for another kind after each event, as a new cover forgets the
  // floors of all kinds at once.
  svc_->copy().applyFrame(testing::kServer, "tok_1", "session",
                          testing::Frame().Remove(9, "session", "dev_b/se_1"));
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 1), -1);
  EXPECT_EQ(Items(), "") << "the session's viewer copy goes with it";
  Keep(f);
  svc_->copy().applyFrame(testing::kServer, "tok_1", "session", testing::Frame().Reset());
  EXPECT_EQ(svc_->viewerCopies().floor("se_1", 2), -1);

  // A session that is not followed keeps nothing.
  Keep(Snapshot(0, {Msg("m1", 1)}), "dev_b/se_2");
  EXPECT_EQ(Items("se_2"), "");
  EXPECT_EQ(svc_->viewerCopies().floor("se_2", 0), -1);
}

TEST_F(KeepTest, TheCopyRecordFollowsFramesAndStatusHints) {
  PutCopy();
  auto f = Snapshot(std::nullopt, {Msg("m1", 1)});
  f.Record->Title = "Renamed";
  f.UploadedAt = "2026-12-30T01:00:00Z";
  Keep(f);
  auto got = api::FromJSON<api::GetSessionCopyResult>(CopyBody());
  ASSERT_NE(got.Session, nullptr);
  EXPECT_EQ(got.Session->Title, "Renamed");
  EXPECT_EQ(got.UploadedAt.value_or(""), "2026-12-30T01:00:00Z");
  // The -1 tells a missing count apart from a count of 0. The record put above has none, so the
  // frame's change wrote it.
  EXPECT_EQ(got.TakenBack.value_or(-1), 0);

  api::SessionStatusFrame offline;
  offline.DeviceOnline = false;
  // An empty Now is a hint that reports no status, and the kept record then has none either.
  offline.Now = std::make_shared<api::SessionStatusNow>();
  svc_->viewerCopies().keepStatus(testing::kServer, kKey, offline);
  got = api::FromJSON<api::GetSessionCopyResult>(CopyBody());
  EXPECT_EQ(got.DeviceOnline, std::optional(false));
  EXPECT_EQ(got.Status, nullptr);

  // A status hint without device_online, or a frame without a record, drops the record; the
  // items stay.
  svc_->viewerCopies().keepStatus(testing::kServer, kKey, api::SessionStatusFrame{});
  EXPECT_EQ(CopyBody(), "");
  PutCopy();
  auto bare = Snapshot(std::nullopt, {Msg("m2", 2)});
  bare.Record = nullptr;
  Keep(bare);
  EXPECT_EQ(CopyBody(), "");
  EXPECT_EQ(Items(), "message:se_1/m1@1 message:se_1/m2@2");
}

// Reads of another device's session: the server's answers followed and kept, and later reads
// answered from the kept copy while it holds what they ask for.
class KeptReadTest : public KeepTest {
 protected:
  void SetUp() override {
    KeepTest::SetUp();
    login_.Set(testing::Login("acc_1", "tok_1", server_.Url()));
    // Followed from the first copy read on.
    svc_ = Make([&](Options& o) { o.Server = &client_; });
    svc_->login().signedIn();
    server_.Answer("sessions", "GetSessionCopy",
                   Reply::Json(R"({"session":{"id":"se_1"},"device":"dev_b","level":1})"));
  }
  // Besides returning the copy, this read makes the service follow the session on the device the
  // answer names, which is why the tests call it before they send a frame.
  std::shared_ptr<api::GetSessionCopyResult> GetCopy() {
    api::GetSessionCopyRequest r;
    r.Session = "se_1";
    return readHere(svc_->serving(), ops::sessions::GetSessionCopy, r);
  }
  // Kept under the fake server's address, the one the login uses, and not under testing::kServer
  // as Keep does: rows are stored per server. held comes after the frame, so the session turns
  // live with its items already in place.
  void Frame(const api::SessionMessagesFrame& f) {
    svc_->viewerCopies().keepFrame(server_.Url(), kKey, f);
    svc_->copies().held(kKey);
  }
  // Tells who answered by whether the server's request count moved, so its result does not depend
  // on the ids the server sends.
  std::string Here(const api::ListSessionCopyMessagesRequest& r) {
    const size_t before = server_.RequestsOf("sessions.ListSessionCopyMessages").size();
    auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyMessages, r);
    if (server_.RequestsOf("sessions.ListSessionCopyMessages").size() != before) return "server";
    return got ? IdsOf(*got) : "none";
  }

  AccountServer server_;
  server::Client client_;
};

TEST_F(KeptReadTest, ACopyReadFollowsTheSessionAndIsAnsweredFromTheCopyOnceLive) {
  ASSERT_NE(GetCopy(), nullptr);
  {
    // The lock is confined to this block, because the next read goes to the server and the
    // register's lock must not be held across such a call.
    std::lock_guard lock(svc_->copies().mu);
    EXPECT_TRUE(svc_->copies().open.contains(kKey)) << "the answer's device is followed";
  }
  // Kept, but not current until the stream delivered the session.
  EXPECT_NE(CopyBody(), "");
  ASSERT_NE(GetCopy(), nullptr);
  EXPECT_EQ(server_.RequestsOf("sessions.GetSessionCopy").size(), 2u);
  Frame(Snapshot(0, {Msg("m1", 1)}));
  ASSERT_NE(GetCopy(), nullptr);
  // Being live is not enough at once: the first read after the delivery still goes to the server,
  // and the one after it is answered from the copy.
  EXPECT_EQ(server_.RequestsOf("sessions.GetSessionCopy").size(), 3u);
  auto got = GetCopy();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(server_.RequestsOf("sessions.GetSessionCopy").size(), 3u) << "answered from the copy";
  EXPECT_EQ(got->Device, "dev_b");
  EXPECT_EQ(got->TakenBack.value_or(-1), 0);

  // A frame without a record drops it: the server answers again.
  auto bare = Snapshot(std::nullopt, {});
  bare.Record = nullptr;
  Frame(bare);
  ASSERT_NE(GetCopy(), nullptr);
  EXPECT_EQ(server_.RequestsOf("sessions.GetSessionCopy").size(), 4u);
}

TEST_F(KeptReadTest, MessagesAreAnsweredFromTheCopyAboveItsFloor) {
  server_.Answer("sessions", "ListSessionCopyMessages",
                 Reply::Json(R"({"items":[{"id":"from_server"}],"more":false})"));
  ASSERT_NE(GetCopy(), nullptr);
  // Sets the floor to 2 with positions 3 to 5 kept, the state that each case below is worked out
  // from.
  Frame(Snapshot(2, {Msg("m3", 3), Msg("m4", 4), Msg("m5", 5)}, 5));
  auto req = [](std::optional<int64_t> after, std::optional<int32_t> limit, bool latest = false,
                int64_t before = 0) {
    auto r = Messages(after, limit, "se_1");
    if (latest) r.Latest = true;
    // A before of 0 stands for unset, while -1 is passed on as it is for the last case.
    if (before) r.Before = before;
    return r;
  };
  // The copy may answer only where nothing can be missing. After 2 with limit 2 gives m3 and m4,
  // with m5 still to follow. After 1 would need position 2, which is not vouched for. Latest from
  // 0 with limit 2 is fine, since the two newest both lie above the floor; with limit 5 just three
  // are kept there, and older ones between 0 and 2 could be missing.
  struct Case {
    const char* name;
    api::ListSessionCopyMessagesRequest r;
    const char* want;
  };
  // The copy's cases first: the server's answers are kept and may lower the floor.
  const Case cases[] = {
      {"at the floor", req(2, 2), "m3,m4+"},
      {"above it", req(4, 5), "m5"},
      {"latest, the newest above the floor", req(0, 2, true), "m4,m5"},
      {"latest before a position", req(2, 5, true, 5), "m3,m4"},
      {"below the floor", req(1, 5), "server"},
      {"latest, the floor above after and too few kept", req(0, 5, true), "server"},
      {"before without latest", req(2, 5, false, 5), "server"},
      {"limit 0", req(2, 0), "server"},
      {"limit 501", req(2, 501), "server"},
      {"negative after", req(-1, 5), "server"},
      {"negative before", req(2, 5, true, -1), "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Here(c.r), c.want);
  }
}

TEST_F(KeptReadTest, TurnsPageFromTheCopyOnlyFromTheirFloor) {
  // The item has a seq, unlike the other canned answers, because it is to be kept and needs its
  // position below t4.
  server_.Answer("sessions", "ListSessionCopyTurns",
                 Reply::Json(R"({"items":[{"id":"t3","seq":3}],"more":false})"));
  ASSERT_NE(GetCopy(), nullptr);
  auto f = Snapshot(3, {});
  f.Turns = std::vector{TurnOf("t4", 4), TurnOf("t5", 5)};
  Frame(f);
  api::ListSessionCopyTurnsRequest r;
  r.Session = "se_1";
  r.After = 3;
  auto got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, r);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(IdsOf(*got), "t4,t5");
  r.After = 2;
  got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, r);
  // Position 3 lies after 2 but not above the floor of 3, so the copy cannot tell whether a turn
  // is missing there and the server is asked.
  EXPECT_EQ(IdsOf(*got), "t3");
  // The server's answer reaching the end lowers the floor: the same read is the copy's now.
  got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, r);
  // t3 comes from the server's answer, t4 and t5 from the frame: keeping an answer adds to the
  // kept items and does not replace the list.
  EXPECT_EQ(IdsOf(*got), "t3,t4,t5");
  EXPECT_EQ(server_.RequestsOf("sessions.ListSessionCopyTurns").size(), 1u);
}

// An answer that a whole list overtook may hold items since taken back, so it is thrown away and
// the read is made again, up to three times.
TEST_F(KeptReadTest, AListSentWholeDuringEachOfThreeReadsFails) {
  ASSERT_NE(GetCopy(), nullptr);
  // A floor of 9 makes the read below, which starts at the beginning, go to the server.
  Frame(Snapshot(9, {}));
  // How many of the reads are overtaken. With 3 no answer is usable and the call fails; with 2 the
  // third answer stands and is returned.
  for (int whole : {3, 2}) {
    SCOPED_TRACE(whole);
    int reads = 0;
    // The handler refers to this round's reads and whole, so it is set again in each round.
    server_.On("sessions", "ListSessionCopyTurns", [&](const server::testing::Request&) {
      // A snapshot arrives while the server answers.
      if (++reads <= whole) svc_->viewerCopies().keepFrame(server_.Url(), kKey, Snapshot(9, {}));
      return Reply::Json(R"({"items":[{"id":"t1","seq":1}],"more":true})");
    });
    api::ListSessionCopyTurnsRequest r;
    r.Session = "se_1";
    std::exception_ptr err;
    std::shared_ptr<api::ListSessionCopyTurnsResult> got;
    try {
      got = readHere(svc_->serving(), ops::sessions::ListSessionCopyTurns, r);
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_EQ(reads, 3);
    if (whole == 3) {
      EXPECT_THAT(base::TextOf(err), ::testing::HasSubstr("changed while it was read"));
    } else {
      ASSERT_NE(got, nullptr) << base::TextOf(err);
      EXPECT_EQ(IdsOf(*got), "t1+");
    }
  }
}

TEST_F(KeptReadTest, TheSweepSkipsFollowedSessionsAndDropsOthersInBatches) {
  // Rows get touched_at 0, so they are well past the sweep's age once the clock has moved on by 48
  // hours.
  auto put = [&](const std::string& session, int n) {
    st_->Commit([&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) {
        tx.Exec(
            "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
            "touched_at) VALUES (?, 'viewer', 'message', ?, ?, ?, '{}', ?, 0)",
            server_.Url(), session + "/m" + std::to_string(i), session, i, i);
      }
    });
  };
  ASSERT_NE(GetCopy(), nullptr);
  put("se_1", 3);      // followed
  put("se_old", 999);  // with its copy record: a thousand rows
  // This row belongs to server 's' and the messages to the fake server's address; both must go, as
  // the sweep is not bound to one server.
  Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq, "
      "touched_at) VALUES ('s', 'viewer', 'copy', 'se_old', '', 0, '{}', 0, 0)");
  clock_.Advance(48 * base::kHour);
  // An age of zero drops nothing; it does not mean that everything is old enough.
  EXPECT_EQ(svc_->keptCopies().sweepViewer(base::Duration::zero()), 0);
  // 999 messages and one copy record. The rows of se_1 are just as old but do not count, because
  // the session is followed.
  EXPECT_EQ(svc_->keptCopies().sweepViewer(24 * base::kHour), 1000);
  // AND binds tighter than OR, so the second half matches by key alone; it is what finds the copy
  // record, whose parent is empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM records_record WHERE source = 'viewer' AND parent = "
                  "'se_old' OR key = 'se_old'"),
            0);
  EXPECT_EQ(Items(), "message:se_1/m0@0 message:se_1/m1@1 message:se_1/m2@2");
  // As the cache sweep's first step.
  put("se_gone", 2);
  const Swept swept = svc_->sweep().SweepCache(24 * base::kHour);
  EXPECT_EQ(swept.error, nullptr);
  // Just the two rows of se_gone: se_old went in the sweep before, and se_1 is still followed.
  EXPECT_EQ(swept.records, 2);
}

}  // namespace
}  // namespace quav::records::service
