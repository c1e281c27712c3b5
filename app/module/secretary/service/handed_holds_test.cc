// Entries handed to the secretary that name sessions kept out of memory, what letting go of a
// handed session takes with it, and the take-over's seeding of a snapshot through the store steps
// of each kind of row: follows, drafts (with their bound and baseline) and owned objects.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/account_server.h"
#include "app/dbschema/secretary/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/handed.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/parts_testing.h"
#include "app/module/secretary/service/router_testing.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/records.h"
#include "app/port/testing/signed_in.h"
#include "base/sha256.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {
namespace {

using testing::FakeSessions;
using testing::HostingAccount;
using testing::Summary;
using testing::WMeta;

// One page of unread items; nothing snoozed.
class Inbox_ : public port::testing::FakeSecretaryRecords {
 public:
  // Items is set in both cases: a request for snoozed items gets an empty list, not an unset one.
  // A request in another state gets the whole of items, whatever else it asks for.
  api::ListInboxResult ListInbox(const api::ListInboxRequest& req) override {
    api::ListInboxResult out;
    out.Items.emplace();
    if (req.State != api::InboxState::SNOOZED) *out.Items = items;
    return out;
  }
  // Only topic 3 of grp has an end here. The take-over test rests on this: its topic in grp is
  // seeded at 40, while chat:gone:4 finds no end and is not taken.
  std::optional<int64_t> TopicLast(const std::string& chat, int64_t topic) override {
    if (chat == "grp" && topic == 3) return 40;
    return std::nullopt;
  }
  std::vector<std::shared_ptr<api::InboxItem>> items;
};

// Places by "chat:topic"; any other is not in the copy.
class Places_ : public port::testing::FakeSecretaryRecords {
 public:
  // A place that was not set up answers with a default ReplyPlace rather than failing, which is
  // how a test stands for a chat that is not in the copy. The topic is part of the key even when
  // it is 0, as in "ch_249:0".
  port::ReplyPlace Where(const std::string& chat, int64_t topic) override {
    auto it = all.find(chat + ":" + std::to_string(topic));
    return it != all.end() ? it->second : port::ReplyPlace{};
  }
  std::map<std::string, port::ReplyPlace> all;
};

// Runs the secretary's parts on a real store, with fakes for the inbox, places, chats, sessions
// and account and a test account server. This device is dev_b and hosts the secretary. Tests act
// through parts_ and then read the tables directly with Rows, so they check what was stored as
// well as what was returned.
class HandedHoldsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    account_.host = "dev_b";
    // The tables must exist before the parts are built and before a test's own inserts, so the
    // store is opened and migrated first.
    store_ = OpenStore();
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    Options o;
    // Options takes plain pointers to the fixture's members, so each of these must outlive parts_.
    o.Store = store_.get();
    o.Now = &clock_;
    o.Sessions = &sessions_;
    // records_ gathers the separate fakes behind the one pointer that Options takes. Tests go on
    // editing inbox_ and places_ after the parts are built, and the parts see the edits.
    records_.inbox = &inbox_;
    records_.account = &account_;
    records_.places = &places_;
    records_.chats = &chats_;
    o.Records = &records_;
    o.Link = &link_;
    o.Server = &client_;
    o.Resident = true;
    o.Dir = root_ + "/secretary";
    // Only se_kept is kept out of memory, on behalf of organization acme. Any other id gets the
    // default answer, so its title may be shown.
    kept_.answer = [](const std::string& id) {
      return id == "se_kept" ? port::KeptOutAnswer{"acme", true, ""} : port::KeptOutAnswer{};
    };
    o.KeptOut = &kept_;
    o.Choices = [](const Values&) {
      Choices c;
      c.Enabled = true;
      c.Harness = "echo";
      c.Allow = "read";
      return c;
    };
    parts_ = std::make_unique<testing::Parts>(std::move(o));
  }
  void TearDown() override {
    // The parts point into the store and the fakes, so they go before the base class tears down
    // what it set up.
    parts_.reset();
    StoreTest::TearDown();
  }
  // The id goes into the request's write metadata. The tests give each hand-over and each
  // take-back an id of its own (c1, c2, t_se_w), so that none can pass for a repeat of another.
  api::HandToSecretaryResult Hand(const std::string& id, const std::string& ref) {
    api::HandToSecretaryRequest r;
    r.WriteMeta = WMeta(id);
    r.Ref = ref;
    return parts_->handed.Hand(r);
  }
  void Exec(const std::string& sql) {
    store_->Commit([&](store::Tx& tx) { tx.Exec(sql); });
  }
  // The rows of a query, columns joined by "|", rows by " ".
  std::string Rows(const std::string& sql, int columns) {
    // Two rows of two columns read "a|b c|d". SQL NULL is spelled NULL, which tells it from empty
    // text, and a query without rows gives an empty string. The columns argument must not exceed
    // what the query selects.
    std::string out;
    store_->Read([&](store::Tx& tx) {
      tx.Query(sql, {}, [&](const store::Row& r) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
          row += (i ? "|" : "") + (r.IsNull(i) ? std::string("NULL") : r.Text(i));
        }
        out += (out.empty() ? "" : " ") + row;
      });
    });
    return out;
  }
  // The snapshot another device reported, read back by this one.
  void Reported(std::shared_ptr<api::SecretaryHolds> holds) {
    // The snapshot comes from dev_a while this host is dev_b, which makes it one to take over. The
    // caller's own object is completed in place: handed, followed and drafts become empty lists if
    // unset, while owned objects and passed events stay as the test left them.
    holds->Device = "dev_a";
    holds->At = "2026-03-04T05:06:07.890Z";
    if (!holds->Handed) holds->Handed.emplace();
    if (!holds->Followed) holds->Followed.emplace();
    if (!holds->Drafts) holds->Drafts.emplace();
    api::GetAccountSecretaryResult r;
    r.Holds = std::move(holds);
    reads_.Secretary(r);
  }

  // A session of this host, idle at its prompt.
  void Add(const std::string& id, const std::string& title) {
    sessions_.Add(Summary(id, title, api::SessionStatus::IDLE, ""));
    // Being idle and being at the prompt are separate facts in the fake, so both are set. The set
    // of sessions at their prompt is edited under the fake's own lock.
    std::lock_guard lock(sessions_.mu);
    sessions_.at_prompt.insert(id);
  }

  std::unique_ptr<store::Store> store_;
  FakeSessions sessions_;
  port::testing::FakeMemoryKeeping kept_;
  Inbox_ inbox_;
  HostingAccount account_{"dev_b"};
  Places_ places_;
  bool live_ = true;
  // The lambda reads live_ at each call, so a test can change the answer after the parts are
  // built.
  testing::LiveBy chats_{[this] { return live_; }};
  port::testing::FakeSecretaryRecords records_;  // the inbox, account, places and chats above
  // Must stay declared before reads_ and link_: members are built in the order of declaration, and
  // the initialisers of both use the server.
  server::testing::AccountServer server_;
  server::testing::AccountReads reads_{server_};
  server::Client client_;
  port::testing::FakeSignedIn link_{testing::LoginAt(server_.Url())};
  // Declared last, so that it is destroyed before the members it points to even if TearDown did
  // not reset it.
  std::unique_ptr<testing::Parts> parts_;
};

// The real title, "secret plans", must appear neither in the answer nor in the table. This holds
// for the session handed directly and for its held requests, whose inbox item carries the same
// title.
TEST_F(HandedHoldsTest, ASessionKeptOutOfMemoryIsHandedByItsKeptOutName) {
  Add("se_kept", "secret plans");
  Add("se_open", "open work");
  auto item = std::make_shared<api::InboxItem>();
  item->ID = "in_held";
  item->Title = "secret plans";
  item->Session = "se_kept";
  item->State = api::InboxState::UNREAD;
  // This reason marks the item as a request the session is waiting on. While such an item is in
  // the inbox, handing over the session's id yields an entry for the item instead, so the third
  // case expects the ref in_held.
  item->Reasons = std::vector<api::InboxReason>{api::InboxReason::HELD_REQUEST};
  const struct {
    const char* name;
    const char* ref;
    bool held;
    const char* want;
  } cases[] = {
      {"a session", "se_kept", false, "session se_kept of organization acme (idle)"},
      {"a session not kept out", "se_open", false, "session \"open work\" (idle)"},
      {"its held requests", "se_kept", true, "requests of session se_kept of organization acme"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Cases one and three leave rows under different refs, se_kept and in_held. Without this the
    // later query would return several titles joined together and match none of the wanted
    // strings.
    Exec("DELETE FROM secretary_handed");
    inbox_.items.clear();
    if (c.held) inbox_.items.push_back(item);
    const api::HandToSecretaryResult got = Hand("c" + std::to_string(++n), c.ref);
    ASSERT_TRUE(got.Handed) << c.name;
    EXPECT_EQ(got.Handed->Title, c.want) << c.name;
    EXPECT_EQ(got.Handed->Ref, c.held ? "in_held" : c.ref) << c.name;
    // The column is read as well because a name hidden only when an entry is shown would still
    // leave the real title in the table.
    EXPECT_EQ(Rows("SELECT title FROM secretary_handed", 1), c.want) << c.name << ": as stored";
  }
}

TEST_F(HandedHoldsTest, TheCardGivenFollowsItsSessionAsFollowWouldAndLettingGoDropsItsObjects) {
  Add("se_w", "worker");
  Add("se_d", "dispatched");
  // se_d was dispatched before it was handed: its follow keeps started, since and status seen.
  Exec(
      "INSERT INTO secretary_followed (session_id, started, status_seen, since) VALUES ('se_d', "
      "1, 4, 7)");
  Hand("c1", "se_w");
  Hand("c2", "se_d");
  // Acknowledging the cards stands for their delivery to the secretary. The follows checked next
  // are those expected after delivery, not merely after Hand.
  for (Card& c : parts_->handed.HandedCards()) c.Ack();
  // The new follow of se_w starts unstarted, with no status seen and the time of the fixture's
  // clock, the one the parts were given. The earlier row of se_d must come through as 1, 4, 7, so
  // handing over a session already followed may not overwrite its follow.
  EXPECT_EQ(Rows("SELECT session_id, started, status_seen, since FROM secretary_followed ORDER "
                 "BY session_id",
                 4),
            fmt::format("se_d|1|4|7 se_w|0|0|{}", base::UnixMilli(clock_.Now())));

  // What se_w owns goes with its follow; se_d's stays.
  Exec(
      "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES ('chat:grp:3', "
      "'topic', 'se_w', 'follow', 1, 'chat:grp:3'), ('gh:1#2', 'github', 'se_d', 'follow', 1, "
      "'')");
  Exec(
      "INSERT INTO secretary_state (key, value) VALUES ('topic-seq:chat:grp:3', '9'), "
      "('owned-closed:se_w:acme/web#1', '1'), ('owned-closed:se_d:acme/web#2', '1')");
  // Both sessions are taken back in the same way, so any difference in what remains comes from how
  // each came to be followed.
  for (const char* ref : {"se_w", "se_d"}) {
    api::TakeBackRequest r;
    r.WriteMeta = WMeta(std::string("t_") + ref);
    r.Ref = ref;
    parts_->handed.TakeBack(r);
  }
  EXPECT_EQ(Rows("SELECT session_id FROM secretary_followed", 1), "se_d");
  EXPECT_EQ(Rows("SELECT object, worker FROM secretary_owned", 2), "gh:1#2|se_d");
  // The two kinds of key name their owner differently: topic-seq carries the object, owned-closed
  // the session and then the object. Both kinds must go for se_w, so dropping rows by session id
  // in the key alone would leave the topic's position behind. The GLOBs keep other state keys out
  // of the comparison.
  EXPECT_EQ(Rows("SELECT key FROM secretary_state WHERE key GLOB 'topic-seq:*' OR key GLOB "
                 "'owned-closed:*' ORDER BY key",
                 1),
            "owned-closed:se_d:acme/web#2");
}

TEST_F(HandedHoldsTest, TheTakeOverSeedsThroughTheStepsOfEachRow) {
  Add("se_1", "one");
  Add("se_kept", "secret plans");
  auto holds = std::make_shared<api::SecretaryHolds>();
  // 250 drafts, oldest first; the newest 200 stay, as 250 drafts written here would leave.
  holds->Drafts.emplace();
  // Draft i is dated i seconds after the first, so ch_249 is the newest. The three-digit padding
  // makes text order equal to number order, which the MIN and MAX below rely on: 250 less the 200
  // kept drops ch_000 to ch_049.
  for (int i = 0; i < 250; ++i) {
    auto d = std::make_shared<api::HeldDraft>();
    d->Chat = fmt::format("ch_{:03}", i);
    d->Body = "reply " + std::to_string(i);
    d->At = hostcontract::Timestamp(base::FromUnixMilli(1'700'000'000'000 + i * 1000));
    holds->Drafts->push_back(d);
  }
  // The newest three places: the person's last message known there, a closed request; not in
  // the copy; and one whose request is still open.
  places_.all["ch_249:0"] = port::ReplyPlace{.Known = true, .Mine = 5};
  places_.all["ch_249:0"].Request = std::make_shared<api::ChatReplyRequest>();
  places_.all["ch_249:0"].Request->FromSeq = 3;
  places_.all["ch_249:0"].Request->State = "answered";
  places_.all["ch_247:0"] = port::ReplyPlace{.Known = true, .Mine = 8};
  places_.all["ch_247:0"].Request = std::make_shared<api::ChatReplyRequest>();
  places_.all["ch_247:0"].Request->FromSeq = 6;
  places_.all["ch_247:0"].Request->State = "person";
  // The same session followed twice: asked, then as dispatched.
  holds->Followed.emplace();
  for (const char* why : {"asked", "dispatched"}) {
    auto f = std::make_shared<api::HeldFollow>();
    f->SessionID = "se_1";
    f->Why = why;
    // The two follows differ in status and in time, so the row that results shows which of them
    // each column came from.
    f->Status = std::string(why) == "asked" ? api::SessionStatus::IDLE : api::SessionStatus::ERROR;
    f->Since =
        std::string(why) == "asked" ? "2026-03-01T00:00:00.000Z" : "2026-03-02T00:00:00.000Z";
    holds->Followed->push_back(f);
  }
  // Objects in other forms than their keys, a topic never read (its present end here) and one
  // this host does not hold.
  holds->Owned.emplace();
  // The first four are taken and the last two are not. Spaces, capitals and leading zeros go, so "
  // Owner/Repo#007 " becomes owner/repo#7, and the pull request's address becomes acme/web#12. The
  // key gh:77#9 stays as it is and only its name is shortened to acme/web#9. The last entry is a
  // topic's key under the kind github, so key and kind disagree.
  const struct {
    const char* object;
    const char* kind;
    const char* name;
  } objects[] = {
      {" Owner/Repo#007 ", "github", ""},
      {"https://github.com/Acme/Web/pull/12/files", "github", ""},
      {"gh:77#9", "github", "https://github.com/Acme/Web/issues/9"},
      {"chat:grp:03", "topic", ""},
      {"chat:gone:4", "topic", ""},
      {"chat:grp:5", "github", ""},
  };
  for (const auto& o : objects) {
    auto h = std::make_shared<api::HeldOwned>();
    h->Object = o.object;
    h->Kind = o.kind;
    h->Worker = "se_1";
    if (*o.name) h->Name = o.name;
    h->At = "2026-03-03T00:00:00.000Z";
    holds->Owned->push_back(h);
  }
  // A handed session kept out of memory.
  holds->Handed.emplace();
  auto e = std::make_shared<api::Handed>();
  e->Ref = "se_kept";
  e->Kind = "session";
  // The other device sent the real title. The seeding must not store it as received but name the
  // session by this host's own answer on what is kept out.
  e->Title = "session \"secret plans\" (idle)";
  e->State = api::HandedState::WITH;
  e->HandedAt = "2026-03-03T00:00:00.000Z";
  holds->Handed->push_back(e);
  Reported(holds);
  live_ = true;

  parts_->hosting.accountSettings(false);
  // The seeding is a step for a secretary that is READY on this device, and here it is called
  // directly rather than by the main loop. The assertion stops the test if that state was not
  // reached, since the checks below would then mean nothing.
  ASSERT_EQ(parts_->core.state().State, api::SecretaryState::READY);
  parts_->handed.seedHolds();

  EXPECT_EQ(Rows("SELECT COUNT(*), MIN(chat), MAX(chat) FROM secretary_draft", 3),
            "200|ch_050|ch_249");
  // For ch_249 the person's last message, 5, is the baseline and the answered request leaves 0.
  // For ch_247 the baseline is 8 and the request, still open, is kept from 6. The unknown place
  // ch_248 gets -1, which tells it from a known place whose last message is 0.
  EXPECT_EQ(Rows("SELECT chat, after_seq, request_from FROM secretary_draft WHERE chat >= "
                 "'ch_247' ORDER BY chat",
                 3),
            "ch_247|8|6 ch_248|-1|0 ch_249|5|0")
      << "each from the baseline a draft written now would have";
  EXPECT_EQ(Rows("SELECT session_id, started, status_seen, since FROM secretary_followed", 4),
            fmt::format("se_1|1|{}|{}", static_cast<int>(api::SessionStatus::IDLE),
                        base::UnixMilli(hostcontract::ParseTimestamp("2026-03-01T00:00:00.000Z"))))
      << "followed again: started raised, its first since and status seen kept";
  EXPECT_EQ(Rows("SELECT object, kind, name, how FROM secretary_owned ORDER BY object", 4),
            "acme/web#12|github|acme/web#12|moved chat:grp:3|topic|chat:grp:3|moved "
            "gh:77#9|github|acme/web#9|moved owner/repo#7|github|owner/repo#7|moved")
      << "each by its canonical key, named as its parser names it";
  // The snapshot gives no reading position for this topic, so the row takes its present end, the
  // 40 that TopicLast answers. The key has the canonical chat:grp:3 although the object arrived as
  // chat:grp:03.
  EXPECT_EQ(Rows("SELECT value FROM secretary_state WHERE key = 'topic-seq:chat:grp:3'", 1), "40");
  EXPECT_EQ(Rows("SELECT title FROM secretary_handed", 1), "session se_kept of organization acme");

  // True means that no batch goes this round, which also covers a failed telling, so the next line
  // checks that one turn was really sent.
  ASSERT_TRUE(parts_->handed.TellTakenOver("se_sec"));
  ASSERT_EQ(sessions_.turns.size(), 1u);
  const std::string& text = sessions_.turns[0];
  EXPECT_NE(text.find("chat_id ch_050;"), std::string::npos) << text;
  EXPECT_EQ(text.find("chat_id ch_049;"), std::string::npos) << "a draft not kept is not told";
  EXPECT_NE(text.find("\"session se_kept of organization acme\""), std::string::npos) << text;
  // Objects that could not be taken are not dropped silently: the turn names each with its
  // session, in the form in which it arrived.
  EXPECT_NE(text.find("chat:gone:4 (session se_1)"), std::string::npos) << text;
  EXPECT_NE(text.find("chat:grp:5 (session se_1)"), std::string::npos) << text;
}

// What the holds snapshot is made of, at a size: every kind of row, texts longer than their
// cuts, escaped characters, and rows the snapshot leaves out.
struct Shape {
  const char* name;
  int handed, followed, owned, passed, drafts;
  int text;      // a passed text's and a draft body's length
  int title;     // a handed title's length, in characters
  int note;      // a note's length, in characters
  bool escaped;  // titles and notes of characters written escaped
  // Holds more than the fingerprint: the fingerprint, the size of the JSON in bytes and the count
  // left out, then the numbers of handed, followed, owned, passed and draft rows, in that order.
  const char* fingerprint;
};

// Each value follows from the row's index alone, so the same shape gives the same bytes in each
// run. Changing a formula here changes the pinned results of the shapes that use it.
void Fill(store::Store& st, const Shape& s) {
  // Either mark is one character, but \x01 is one byte in the table and six in JSON, while é is
  // two bytes in both. Cuts counted in characters and bounds counted in bytes are thus told apart.
  const std::string mark = s.escaped ? "\x01" : "\xc3\xa9";  // written \u0001, or é as it is
  std::string title, note;
  for (int i = 0; i < s.title; ++i) title += mark;
  for (int i = 0; i < s.note; ++i) note += mark;
  st.Commit([&](store::Tx& tx) {
    // The states run from 1 to 4, and 3 and 4 carry a settling time. The hand-over times wrap at
    // 300, so row 43 gets 1001 and is older than row 1 with 1007: insertion order is not time
    // order. Each fifth row has no session.
    for (int i = 0; i < s.handed; ++i) {
      const std::string id = fmt::format("se_{:04}", i);
      tx.Exec(
          "INSERT INTO secretary_handed (ref, kind, title, state, note, quiet, handed_at, "
          "settled_at, session) VALUES (?, 'session', ?, ?, ?, 0, ?, ?, ?)",
          id, title + std::to_string(i), int64_t{1 + i % 4},
          i % 3 == 0 ? store::Arg(note) : store::Arg(nullptr), int64_t{1000 + i * 7 % 300},
          i % 4 >= 2 ? store::Arg(int64_t{5000 + i}) : store::Arg(nullptr),
          i % 5 == 0 ? store::Arg(nullptr) : store::Arg(id));
    }
    for (int i = 0; i < s.followed; ++i) {
      tx.Exec(
          "INSERT INTO secretary_followed (session_id, started, status_seen, since) VALUES (?, "
          "?, ?, ?)",
          fmt::format("se_{:04}", i * 2), int64_t{i % 3 == 0}, int64_t{i % 7}, int64_t{2000 + i});
    }
    for (int i = 0; i < s.owned; ++i) {
      // Follows have even numbers only, so an object with i % 3 == 2 belongs to a session nobody
      // follows, and the snapshot leaves it out. Of the seven objects in the small shape these are
      // i = 2 and 5, and five remain, with none counted as left out.
      const std::string worker = fmt::format("se_{:04}", i % 3 == 2 ? i * 2 + 1 : i * 2);
      if (i % 2 == 0) {
        tx.Exec(
            "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES (?, "
            "'github', ?, 'follow', ?, ?)",
            fmt::format("gh:77#{}", i), worker, int64_t{3000 + i % 50},
            i % 4 == 0 ? fmt::format("acme/web#{}", i) : std::string());
      } else {
        const std::string object = fmt::format("chat:grp:{}", i);
        tx.Exec(
            "INSERT INTO secretary_owned (object, kind, worker, how, at, name) VALUES (?, "
            "'topic', ?, 'dispatch', ?, ?)",
            object, worker, int64_t{3000 + i % 50}, object);
        // Topics whose index divides by 5 get a position that is not a number, so the snapshot
        // must also cope with a value it cannot parse.
        tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, ?)", "topic-seq:" + object,
                i % 5 == 0 ? std::string("x") : std::to_string(i * 3));
      }
    }
    for (int i = 0; i < s.passed; ++i) {
      const std::string item = fmt::format("in_{:04}", i);
      const bool message = i % 3 == 0;
      // The title is cut by bytes. With the two-byte é, 300 bytes are 150 whole characters, so the
      // cut never splits one.
      tx.Exec(
          "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, "
          "state, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          item, message ? "message" : "card", std::to_string(10 + i), fmt::format("se_{:04}", i),
          message ? "chat:grp:1" : "gh:77#2", title.substr(0, 300) + "!",
          std::string(s.text + i % 11, 'p'), int64_t{1 + i % 3}, int64_t{4000 + i % 90});
      // State rows about a passed event are keyed by item and version together, as in in_0007@17.
      const std::string key = item + "@" + std::to_string(10 + i);
      // The optional members come in each combination: row 0 is told but not auto, row 7 auto
      // only, row 14 neither and row 21 both. Rows divisible by 13 but not by 7 hold text that is
      // not JSON.
      if (i % 7 == 0) {
        tx.Exec(
            "INSERT INTO secretary_state (key, value) VALUES (?, ?)", "back:" + key,
            fmt::format(R"({{"worker":"se_1","object":"chat:grp:1","seq":{},"reason":"{}",)"
                        R"("at":{}{}{}}})",
                        10 + i, std::string(600, 'r'), 4500 + i,
                        i % 14 == 0 ? "" : ",\"auto\":true", i % 21 == 0 ? ",\"told\":true" : ""));
      } else if (i % 13 == 0) {
        tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, 'not json')", "back:" + key);
      }
      if (i % 5 == 0) {
        tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, '1')", "answer:" + key);
      }
    }
    // Even rows are drafts for topic 0. The notes take turns between full text, blanks only and
    // NULL. Times repeat after 40 rows, so the pinned bytes also fix the order among drafts of the
    // same time.
    for (int i = 0; i < s.drafts; ++i) {
      tx.Exec(
          "INSERT INTO secretary_draft (chat, topic, body, note, reply_wanted, at) VALUES (?, "
          "?, ?, ?, ?, ?)",
          fmt::format("ch_{:04}", i), int64_t{i % 2 == 0 ? 0 : i}, std::string(s.text, 'd'),
          i % 3 == 0   ? store::Arg(note)
          : i % 3 == 1 ? store::Arg("  ")
                       : store::Arg(nullptr),
          int64_t{i % 4 == 0}, int64_t{6000 + i % 40});
    }
  });
}

TEST_F(HandedHoldsTest, TheSnapshotsBytesAndFingerprintStayAsTheyWere) {
  // The more there is to write, the further the trimming goes: drafts first, then passed events,
  // then owned objects, and handed and followed entries last. From the second shape to the third
  // another 121 drafts and 3 passed events go, and the count left out rises by the same 124, from
  // 109 to 233.
  const Shape shapes[] = {
      {"small, nothing trimmed", 12, 9, 7, 11, 5, 40, 30, 600, false,
       "70b41f1d9b5a09a7:11906:0 12/9/5/4/5"},
      {"at the largest lists, drafts trimmed", 250, 230, 210, 240, 220, 100, 20, 20, false,
       "2ae533870968ab13:130988:109 200/200/140/85/121"},
      {"at the largest lists, into the passed events", 250, 230, 210, 240, 220, 400, 20, 20, false,
       "bdb32dd060306ab5:130815:233 200/200/140/82/0"},
      {"at the largest lists, into the owned objects", 250, 230, 210, 240, 220, 300, 150, 100,
       false, "47fe332faa3602c7:130986:318 200/200/137/0/0"},
      {"texts past their cuts, into the handed entries", 240, 210, 200, 220, 210, 5000, 260, 600,
       true, "0619422d1b335cb4:131033:713 55/55/0/0/0"},
      {"nothing but what is handed", 3, 0, 0, 0, 0, 10, 10, 10, false,
       "ba295528112515e6:496:0 3/0/0/0/0"},
  };
  for (const Shape& s : shapes) {
    // Fill inserts the same ids and state keys for each shape, so rows left from the one before
    // would collide or be counted again.
    store_->Commit([](store::Tx& tx) {
      for (const char* t : {"secretary_handed", "secretary_followed", "secretary_owned",
                            "secretary_passed", "secretary_draft", "secretary_state"}) {
        tx.Exec(std::string("DELETE FROM ") + t);
      }
    });
    Fill(*store_, s);
    const auto [h, fingerprint] = parts_->handed.HeldSnapshot();
    ASSERT_TRUE(h) << s.name;
    const std::string json = api::ToJSON(*h);
    EXPECT_LE(json.size(), kHeldBytes) << s.name;
    const base::Sha256Digest d = base::Sha256(json);
    // The first 8 bytes of the SHA-256, two hex digits each, make the 16 digits.
    EXPECT_EQ(fingerprint, fmt::format("{:02x}", fmt::join(d.begin(), d.begin() + 8, "")))
        << s.name << ": the fingerprint is of the snapshot's own encoding";
    // Equal counts are not enough: a different order, cut or encoding of the same rows changes the
    // fingerprint and fails here.
    EXPECT_EQ(fmt::format("{}:{}:{} {}/{}/{}/{}/{}", fingerprint, json.size(), h->GetLeftOut(),
                          h->GetHanded().size(), h->GetFollowed().size(), h->GetOwned().size(),
                          h->GetPassed().size(), h->GetDrafts().size()),
              s.fingerprint)
        << s.name;
  }
}

// The bound writes a record it need not trim as its own encoding, whatever its other members
// hold, and one it trims as the encoding of what it keeps.
TEST(BoundTest, WritesTheRecordsOwnEncoding) {
  // A device name that reads as a list's bare element, which a string's escapes keep apart.
  const std::string lookalike = "[" + api::ToJSON(api::HeldOwned{}) + "]";
  const struct {
    const char* name;
    int elements;  // of each list
    bool empty_optional;
    int64_t left_out;
  } cases[] = {
      {"small", 3, false, 0},
      {"small, already leaving some out", 3, false, 12},
      {"optional lists set and empty", 2, true, 0},
      {"trimmed from nothing left out", 400, false, 0},
  };
  for (const auto& c : cases) {
    api::SecretaryHolds h;
    h.Handed.emplace();
    h.Followed.emplace();
    h.Drafts.emplace();
    h.Owned.emplace();
    h.Passed.emplace();
    h.Device = lookalike;
    h.At = "2026-03-04T05:06:07.890Z";
    for (int i = 0; i < c.elements; ++i) {
      auto e = std::make_shared<api::Handed>();
      e->Ref = "in_" + std::to_string(i);
      e->Title = lookalike;
      h.Handed->push_back(e);
      auto f = std::make_shared<api::HeldFollow>();
      f->SessionID = "se_" + std::to_string(i);
      h.Followed->push_back(f);
      auto d = std::make_shared<api::HeldDraft>();
      d->Chat = "ch_" + std::to_string(i);
      d->Body = std::string(300, 'd');
      h.Drafts->push_back(d);
      if (!c.empty_optional) {
        auto o = std::make_shared<api::HeldOwned>();
        o->Object = "gh:1#" + std::to_string(i + 1);
        h.Owned->push_back(o);
        auto p = std::make_shared<api::HeldPassed>();
        p->Item = "in_" + std::to_string(i);
        p->Text = std::string(200, 'p');
        h.Passed->push_back(p);
      }
    }
    // Bounded trims its argument in place, so it gets a copy and h stays as the measure of what
    // there was. The copy has lists of its own but shares their elements with h.
    api::SecretaryHolds got = h;
    const std::string json = Bounded(got, c.left_out);
    EXPECT_EQ(json, api::ToJSON(got)) << c.name;
    EXPECT_LE(json.size(), kHeldBytes) << c.name;
    const size_t kept = got.GetHanded().size() + got.GetFollowed().size() + got.GetDrafts().size() +
                        got.GetOwned().size() + got.GetPassed().size();
    const size_t had = h.GetHanded().size() + h.GetFollowed().size() + h.GetDrafts().size() +
                       h.GetOwned().size() + h.GetPassed().size();
    // What was already left out is added to, not replaced. The second case drops nothing and stays
    // at 12; the last starts with 5 lists of 400, so its count is 2000 less what was kept.
    EXPECT_EQ(got.GetLeftOut(), c.left_out + static_cast<int64_t>(had - kept)) << c.name;
    // The checks above compare the text with the trimmed record itself and would pass even if a
    // small record had been trimmed needlessly. Here it is compared with a record built from the
    // input.
    if (c.elements < 10) {
      api::SecretaryHolds want = h;
      // A count of zero stays unset, so that the expected encoding does not mention it.
      if (c.left_out > 0) want.LeftOut = static_cast<int32_t>(c.left_out);
      // Owned objects and passed events that are set but empty must be written as if unset, while
      // the other three lists remain as they are.
      if (c.empty_optional) {
        want.Owned.reset();
        want.Passed.reset();
      }
      EXPECT_EQ(json, api::ToJSON(want)) << c.name << ": nothing trimmed";
    }
  }
}

}  // namespace
}  // namespace quav::secretary::service
