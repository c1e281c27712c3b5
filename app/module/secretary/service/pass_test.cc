// Passing what followed workers own through to them, over a real store with the session service,
// the inbox and the account server's object events as small fakes: which unread cards go to a
// worker and which stay the secretary's, the reads a pass may make, how ownership ends (a
// closing event, a worker gone), and what the secretary is told of kept-out workers' hand-backs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/parts_testing.h"
#include "app/module/secretary/service/router_testing.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "base/time.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service {
namespace {

using testing::FakeInbox;
using testing::FakeObjects;
using testing::FakeSessions;
using testing::FirstValue;
using testing::HostingAccount;
using testing::Summary;

// Each test plays the service's loop by hand: it seeds ownership, earlier passes and unread cards,
// calls one step of the parts (passCards, givePassed, passTopics, applyHandover or
// HandedBackCards), then checks the store's tables and what the fakes recorded. The store is real,
// so transactions and triggers behave as in use, while sessions, inbox and object events are fakes
// that count reads and keep marks, turns and replies.
class PassTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    // se_w is a live session in every test, but it is followed and owns something only once a test
    // calls Own.
    Worker("se_w", "fix the parser");
    Options o;
    o.Store = store_.get();
    o.Now = &clock_;
    o.Sessions = &workers_;
    records_.inbox = &cards_;
    records_.account = &account_;
    o.Records = &records_;
    o.Objects = &events_;
    o.Dir = root_ + "/secretary";
    // Only se_kept is kept out of memory; its organization, org_9, turns up again in the reason
    // text the last test expects.
    kept_.answer = [](const std::string& id) {
      port::KeptOutAnswer a;
      a.Kept = id == "se_kept";
      if (a.Kept) a.Org = "org_9";
      return a;
    };
    o.KeptOut = &kept_;
    // Copies hand_ each time it is called, so a test can set hand-over rules after SetUp and still
    // have them apply.
    o.Choices = [this](const Values&) {
      Choices c;
      c.Enabled = true;
      c.Harness = "echo";
      c.Allow = "read";
      c.Hand = hand_;
      return c;
    };
    // Comes last because the core keeps the options const: a field set on them after this move
    // would not reach the parts.
    parts_ = std::make_unique<testing::Parts>(std::move(o));
  }

  // Adds the session to the fake session service and nothing more. The archived state is for tests
  // of a worker that can no longer own things.
  void Worker(const std::string& id, const std::string& title,
              api::SessionState state = api::SessionState::ACTIVE) {
    std::shared_ptr<api::SessionSummary> s = Summary(id, title, api::SessionStatus::IDLE, "");
    s->Session->State = state;
    workers_.Add(std::move(s));
  }
  // An unread card about a GitHub object: its canonical ref (may be empty), the name its hook
  // facts give, its version (0: none) and the event it tells of.
  void CardAbout(const std::string& id, const std::string& object, const std::string& name,
                 int64_t version, const std::string& event = "check_run.completed") {
    std::shared_ptr<api::InboxItem> it = cards_.Add(id, "card " + id);
    // Object and Version are left unset, not set to empty values, so a card can lack either one. A
    // card without a version is passed under a time instead, as the in_named row of the first test
    // shows.
    if (!object.empty()) it->Object = object;
    if (version > 0) it->Version = version;
    it->HookFacts = std::make_shared<api::HookFacts>();
    it->HookFacts->Source = "github";
    it->HookFacts->Event = event;
    if (!name.empty()) it->HookFacts->Object = name;
    it->HookFacts->URL = "https://example.com/" + id;
    // The spaces around the text are there to be trimmed: the first test expects the line "body of
    // in_first" without them.
    it->AdaptiveCard =
        R"({"type":"AdaptiveCard","body":[{"type":"TextBlock","text":"  body of )" + id + "  \"}]}";
  }
  // The object's events at these versions.
  void Events(const std::string& object, const std::vector<int64_t>& versions) {
    for (int64_t v : versions) events_.Add(object, v, "", -1);
  }
  // The host turns typed, "session kind ref", in order.
  std::vector<std::string> Turns() {
    std::vector<std::string> out;
    for (const std::string& t : workers_.turns) {
      // A turn's first word and everything after its first line are cut off, so a turn whose first
      // line is a word followed by "se_w card in_first" becomes "se_w card in_first". Without a
      // line break the count is huge and substr stops at the end of the text.
      const size_t sp = t.find(' ');
      out.push_back(t.substr(sp + 1, t.find('\n') - sp - 1));
    }
    return out;
  }

  // The worker is followed and owns the objects (kind github unless a chat: key).
  void Own(const std::string& worker, const std::vector<OwnedObject>& objects,
           bool followed = true) {
    store_->Commit([&](store::Tx& tx) {
      // Without the follow the owned row is still written, which is how a test sets up an owner
      // that must count as none.
      if (followed) dal::Follow(tx, worker, false, 1);
      dal::Record(tx, worker, "dispatch", objects, 1);
    });
  }
  // A row passed before, as a pass writes it (marked and told unless said).
  void Passed(const std::string& item, const std::string& version, const std::string& worker,
              const std::string& object, int64_t state = 2, bool marked = true) {
    store_->Commit([&](store::Tx& tx) {
      // State 1 is a row still waiting to be given, so told is 0 for it and 1 for other states.
      // The kind follows from the item's prefix: "chat:" makes a message, anything else a card.
      tx.Exec(
          "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, "
          "state, marked, told, at) VALUES (?, ?, ?, ?, ?, 'a title', 'a text', ?, ?, ?, ?)",
          item, item.starts_with("chat:") ? "message" : "card", version, worker, object, state,
          marked ? 1 : 0, state == 1 ? 0 : 1, base::UnixMilli(clock_.Now()));
    });
  }
  // The passed rows, "item@version worker object state", by item and version.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    store_->Read([&](store::Tx& tx) {
      // Versions are stored as text, so they are cast to sort "10" after "9". A time such as
      // 2026-03-04T05:06:07.890Z casts to its leading 2026, and the plain text then settles ties.
      tx.Query(
          "SELECT item, version, worker, object, state FROM secretary_passed ORDER BY item, "
          "CAST(version AS INTEGER), version",
          {}, [&](const store::Row& r) {
            out.push_back(fmt::format("{}@{} {} {} {}", r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                                      r.Int64(4)));
            return true;
          });
    });
    return out;
  }
  std::string Owner(const std::string& object) {
    return FirstValue(*store_, "SELECT worker FROM secretary_owned WHERE object = ?", object);
  }
  std::string StateKey(const std::string& key) {
    return FirstValue(*store_, "SELECT value FROM secretary_state WHERE key = ?", key);
  }
  // Sorted, so that a test comparing the whole list does not depend on the order in which cards
  // were marked.
  std::vector<std::string> Marked() {
    std::vector<std::string> m = cards_.marked;
    std::sort(m.begin(), m.end());
    return m;
  }

  std::unique_ptr<store::Store> store_;
  FakeSessions workers_;
  port::testing::FakeMemoryKeeping kept_;
  FakeInbox cards_;
  FakeObjects events_;
  HostingAccount account_;
  port::testing::FakeSecretaryRecords records_;  // the cards and the account above
  handover::Choices hand_;
  std::unique_ptr<testing::Parts> parts_;
};

OwnedObject GitHub(const std::string& object, const std::string& name = "") {
  return OwnedObject{"github", object, name, 0};
}

// The two objects of se_w cover two starting points: gh:1#2 has had nothing passed, while gh:1#3
// was passed up to version 6 by in_prev. No object events are seeded, so a card that passes gives
// one row, for itself.
TEST_F(PassTest, UnreadCardsAboutOwnedObjectsGoToTheirWorkersAndTheRestStay) {
  Own("se_w", {GitHub("gh:1#2", "acme/app#2"), GitHub("gh:1#3", "acme/app#3")});
  Own("se_x", {GitHub("gh:1#4")}, /*followed=*/false);
  Passed("in_prev", "6", "se_w", "gh:1#3");
  // The decision was made at version 7, the version the in_kept card carries below. That match is
  // what keeps the card back, although its object is owned and 7 is newer than the 6 already
  // passed.
  store_->Commit([](store::Tx& tx) {
    tx.Exec(
        "INSERT INTO secretary_decided (ref, seen, decision, at) VALUES ('in_kept', '7', "
        "'keep', 1)");
  });
  const struct {
    const char* id;
    const char* object;
    const char* name;
    int64_t version;
    const char* what;
  } items[] = {
      {"in_first", "gh:1#2", "Acme/App#2", 5, "the first card of an object: the item itself"},
      {"in_named", "", "Acme/App#2", 0, "named only: kept by its name's row"},
      {"in_older", "gh:1#3", "", 6, "at what was passed through another item: marked read"},
      {"in_kept", "gh:1#3", "", 7, "decided by the hand-over rules at this version: stays"},
      {"in_unfollowed", "gh:1#4", "", 1, "its owner is not followed: stays"},
      {"in_nobody", "gh:5#5", "", 1, "nobody owns it: stays"},
  };
  for (const auto& i : items) CardAbout(i.id, i.object, i.name, i.version);
  parts_->passing.passCards(true);

  // The card in_named has no canonical ref, yet its row carries gh:1#2: its name Acme/App#2
  // matches the owned row's acme/app#2 whatever the case. The card in_older adds no row because
  // its version 6 is not above the 6 passed by in_prev, but it is still marked read.
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "in_first@5 se_w gh:1#2 1",
                        "in_named@2026-03-04T05:06:07.890Z se_w gh:1#2 1",
                        "in_prev@6 se_w gh:1#3 2",
                    }));
  EXPECT_EQ(Marked(), (std::vector<std::string>{"in_first", "in_named", "in_older"}))
      << "what stays is the secretary's, unread";
  std::string text;
  store_->Read([&](store::Tx& tx) {
    tx.Query("SELECT title, text FROM secretary_passed WHERE item = 'in_first'", {},
             [&](const store::Row& r) { text = r.Text(0) + "|" + r.Text(1); });
  });
  // The text uses the name from the owned row, in lower case, and not the card's own spelling.
  // Title, trimmed body and link follow, each on its own line.
  EXPECT_EQ(text,
            "card in_first|A webhook card on acme/app#2, which this session owns, passed on by "
            "the person's secretary:\ncard in_first\nbody of in_first\n"
            "https://example.com/in_first");

  // Nothing new: a second pass writes nothing; the rows wait for the worker's prompt.
  parts_->passing.passCards(true);
  EXPECT_EQ(Rows().size(), 3u);
  // The two new rows are in state 1 up to here. The worker is put at its prompt before givePassed,
  // which then types one turn for each of them; in_older has no row and so gets no turn.
  workers_.at_prompt = {"se_w"};
  parts_->passing.givePassed();
  std::vector<std::string> turns = Turns();
  // Sorted because this test does not fix which of the two items is typed first.
  std::sort(turns.begin(), turns.end());
  EXPECT_EQ(turns, (std::vector<std::string>{"se_w card in_first", "se_w card in_named"}));
}

TEST_F(PassTest, ItemsPassInVersionOrderAndAnEleventhObjectReadWaitsForTheNextRound) {
  // Listed newest first, the older item of an object still passes its own events.
  Own("se_w", {GitHub("gh:1#2")});
  // Sets the starting point: everything up to version 1 has been passed, so versions 2 to 5 are
  // new.
  Passed("in_0", "1", "se_w", "gh:1#2");
  Events("gh:1#2", {2, 3, 4, 5});
  CardAbout("in_5", "gh:1#2", "", 5);
  CardAbout("in_3", "gh:1#2", "", 3);
  parts_->passing.passCards(true);
  // Each item takes the events above the last one passed, up to its own version: in_3 takes 2 and
  // 3, then in_5 takes 4 and 5. Handled in listed order, in_5 would reach 5 first and leave in_3
  // nothing to pass.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"in_0@1 se_w gh:1#2 2", "in_3@2 se_w gh:1#2 1",
                                              "in_3@3 se_w gh:1#2 1", "in_5@4 se_w gh:1#2 1",
                                              "in_5@5 se_w gh:1#2 1"}));

  // Eleven items whose objects have more than one new event: ten are read in one pass.
  std::vector<OwnedObject> objects;
  // Every object starts at version 1 and has a card at version 3, so versions 2 and 3 are both new
  // and the card alone cannot stand for them. That is what forces a read of the object's events.
  for (int n = 1; n <= 11; ++n) {
    const std::string object = fmt::format("gh:7#{}", n);
    objects.push_back(GitHub(object));
    Passed(fmt::format("in_{}_old", n), "1", "se_w", object);
    Events(object, {2, 3});
    CardAbout(fmt::format("in_obj{}", n), object, "", 3);
  }
  Own("se_w", objects);
  // Taken before the next pass, so that the counts below cover only the inbox reads made from here
  // on.
  const int lists = cards_.lists;
  parts_->passing.passCards(true);
  // The 2 are the reads already made for in_3 and in_5; the 10 are this pass's limit, which leaves
  // the eleventh object unread.
  EXPECT_EQ(events_.reads, 2 + 10);
  const auto passed = [&] {
    // Version 1 is left out because those rows were seeded. Ten objects with versions 2 and 3 give
    // 20 rows, and the eleventh brings the count to 22.
    return Count(*store_,
                 "SELECT COUNT(*) FROM secretary_passed WHERE object GLOB 'gh:7#*' AND "
                 "version != '1'");
  };
  EXPECT_EQ(passed(), 20);
  EXPECT_EQ(std::count(cards_.marked.begin(), cards_.marked.end(), "in_obj11"), 0)
      << "left unread for the next round";
  parts_->passing.passCards(false);
  EXPECT_EQ(passed(), 22) << "the round after passes it, full or not";
  // One inbox read for the full pass and one for the round that picked up the leftover item. The
  // next call must leave this number alone, because no item was held over.
  EXPECT_EQ(cards_.lists, lists + 2);
  parts_->passing.passCards(false);
  EXPECT_EQ(cards_.lists, lists + 2) << "nothing left: the inbox is not read again";
}

TEST_F(PassTest, AFailedWriteKeepsOwnership) {
  Own("se_w", {GitHub("gh:1#2", "acme/app#2")});
  // This event both has to be passed and ends the ownership, so the test can tell which of the two
  // happens first.
  CardAbout("in_merged", "gh:1#2", "acme/app#2", 5, "pull_request.closed.merged");
  // Makes only inserts into secretary_passed fail. Deleting the owned row would still succeed, so
  // an owner that survives shows that letting go waits for the pass to be stored.
  store_->Commit([](store::Tx& tx) {
    tx.Exec(
        "CREATE TRIGGER refuse_pass BEFORE INSERT ON secretary_passed BEGIN SELECT "
        "RAISE(ABORT, 'the disk is full'); END");
  });
  parts_->passing.passCards(true);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Owner("gh:1#2"), "se_w") << "the closing event was not passed: the worker keeps it";
  EXPECT_EQ(StateKey("owned-closed:se_w:acme/app#2"), "<none>");
  // The card must also stay unread: marking it after a failed write would hide the closing event
  // from both the worker and the secretary.
  EXPECT_TRUE(cards_.marked.empty());

  store_->Commit([](store::Tx& tx) { tx.Exec("DROP TRIGGER refuse_pass"); });
  // Even a round that is not a full one tries again, because the failed card was held over from
  // the round before.
  parts_->passing.passCards(false);
  EXPECT_EQ(Rows(), std::vector<std::string>{"in_merged@5 se_w gh:1#2 1"});
  EXPECT_EQ(Owner("gh:1#2"), "<none>") << "passed, then let go";
  // The mark is kept per worker and under the object's name, acme/app#2, not under its canonical
  // ref gh:1#2.
  EXPECT_EQ(StateKey("owned-closed:se_w:acme/app#2"), "1");
  EXPECT_EQ(cards_.marked, std::vector<std::string>{"in_merged"});
}

TEST_F(PassTest, AWorkerGoneLosesWhatItOwnsWhenSomethingIsToBePassedOrGiven) {
  Worker("se_arch", "archived worker", api::SessionState::ARCHIVED);
  // The two ways a worker can be gone: se_arch was added as archived, while se_gone is never added
  // to the fake, so its lookup finds no session. The texts must equal what workerGone returns,
  // since they are stored with the row.
  const struct {
    const char* worker;
    const char* why;
  } cases[] = {
      {"se_arch", "its session is archived"},
      {"se_gone", "its session is gone from this host"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worker);
    const std::string object = fmt::format("gh:3#{}", ++n);
    const std::string topic = fmt::format("chat:grp:{}", n);
    // Called again before each of the three steps, because each step takes away everything the
    // worker owns. The pull request and the topic are recorded together, so a step that touches
    // only one can be seen to drop both.
    const auto own = [&] {
      Own(c.worker, {GitHub(object), OwnedObject{"topic", topic, topic, 4}});
    };
    const auto owned = [&] {
      return Count(*store_, fmt::format("SELECT COUNT(*) FROM secretary_owned WHERE worker = '{}'",
                                        c.worker));
    };

    // A card about its object: nothing is passed and the card stays unread for the secretary.
    own();
    const std::string item = fmt::format("in_card{}", n);
    CardAbout(item, object, "", 1);
    parts_->passing.passCards(true);
    // Both rows are gone although the card was only about the pull request: losing the worker ends
    // all its ownership, not just that of the object at hand.
    EXPECT_EQ(owned(), 0);
    EXPECT_EQ(StateKey("topic-seq:" + topic), "<none>");
    EXPECT_EQ(std::count(cards_.marked.begin(), cards_.marked.end(), item), 0);

    // A row waiting for it is settled as not given, with why.
    own();
    Passed(fmt::format("in_wait{}", n), "1", c.worker, object, /*state=*/1);
    parts_->passing.givePassed();
    EXPECT_EQ(owned(), 0);
    // The row is kept and moves from state 1 to state 3, with the reason in its why column, so
    // what was not delivered remains on record.
    EXPECT_EQ(Rows(),
              std::vector<std::string>{fmt::format("in_wait{}@1 {} {} 3", n, c.worker, object)});
    EXPECT_EQ(Count(*store_,
                    fmt::format("SELECT COUNT(*) FROM secretary_passed WHERE why = '{}'", c.why)),
              1);

    // Its topic, at the next read of owned topics.
    own();
    cards_.topics[{"grp", n}] = port::TopicView{.With = "Crew"};
    parts_->passing.passTopics();
    EXPECT_EQ(owned(), 0);
    EXPECT_EQ(StateKey("topic-seq:" + topic), "<none>");
    // Rows() is compared as a whole above, so the first worker's rows must not be left for the
    // second one's round.
    store_->Commit([](store::Tx& tx) { tx.Exec("DELETE FROM secretary_passed"); });
  }
  EXPECT_TRUE(workers_.turns.empty());
}

TEST_F(PassTest, HandOverRulesLeavePassedAndOwnedCardsOut) {
  // With a rule that hands over cards, a card missing from secretary_handed can only have been
  // held back by an earlier pass or by ownership.
  hand_["card"] = handover::kHand;
  Own("se_w", {GitHub("gh:1#2", "acme/app#2")});
  // The worker does not own gh:1#9 or gh:1#8; only the passed rows speak for them. So version 3 of
  // gh:1#9 is left out as already passed, while version 5 is handed over because nobody owns the
  // object.
  Passed("in_passed", "3", "se_w", "gh:1#9");
  Passed("in_other", "4", "se_w", "gh:1#8");
  const struct {
    const char* id;
    const char* object;
    const char* name;
    int64_t version;
    bool handed;
  } items[] = {
      {"in_passed", "gh:1#9", "", 3, false},        // passed at its version
      {"in_later", "gh:1#8", "", 4, false},         // its object passed up to it, by another item
      {"in_owned", "gh:1#2", "", 6, false},         // a followed worker owns its object
      {"in_named", "", "Acme/App#2", 0, false},     // the same, named only
      {"in_newer", "gh:1#9", "", 5, true},          // newer than what was passed
      {"in_free", "gh:5#5", "owner/x#5", 1, true},  // nobody's
  };
  for (const auto& i : items) CardAbout(i.id, i.object, i.name, i.version);
  parts_->handed.applyHandover(true);
  for (const auto& i : items) {
    EXPECT_EQ(
        Count(*store_, fmt::format("SELECT COUNT(*) FROM secretary_handed WHERE ref = '{}'", i.id)),
        i.handed ? 1 : 0)
        << i.id;
    // A card that is left out must get no decision either: as in_kept shows in the first test, a
    // "keep" decision at a card's version stops it from being passed.
    EXPECT_EQ(Count(*store_,
                    fmt::format("SELECT COUNT(*) FROM secretary_decided WHERE ref = '{}'", i.id)),
              i.handed ? 1 : 0)
        << i.id << ": no arrival, no decision";
  }
}

TEST_F(PassTest, AKeptOutWorkersHandBackIsToldWithoutItsWordsAndItsReplyWatched) {
  // The title holds the word "secret" so that one search of the card's body can show whether it
  // leaked.
  Worker("se_kept", "a secret title");
  port::TopicView& t = cards_.topics[{"grp", 7}];
  t.With = "Crew";
  t.Title = "Ops";
  // Message 4 asks for a reply and message 5 does not. The difference decides whether the
  // hand-back is watched afterwards.
  t.Messages = {{.Seq = 4, .Author = "ann", .Body = "can someone look?", .Asked = true},
                {.Seq = 5, .Author = "ann", .Body = "fyi"}};
  // A kept-out worker is named by its id, and its own reason is replaced by a note on its
  // organization. The automatic reason is shown even for that worker, since it is not the worker's
  // wording. The ordinary worker se_w is named by its title and quoted in full.
  const struct {
    const char* worker;
    int64_t seq;
    bool automatic;
    const char* title;
    const char* reason;
  } cases[] = {
      {"se_kept", 4, false,
       "Handed back by se_kept: ann, in the group chat Crew, topic \"Ops\"; "
       "reply wanted",
       "its reason is not given (organization org_9 keeps itself out of memory)"},
      {"se_kept", 5, true, "Not answered by se_kept: ann, in the group chat Crew, topic \"Ops\"",
       "it did not answer in 30m"},
      {"se_w", 4, false,
       "Handed back by \"fix the parser\": ann, in the group chat Crew, topic \"Ops\"; reply "
       "wanted",
       "the worker's own words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} #{}", c.worker, c.seq));
    // Each case starts with no hand-back, watch or told row, so the counts and lookups below
    // cannot pick up those of the case before.
    store_->Commit([](store::Tx& tx) {
      tx.Exec("DELETE FROM secretary_state");
      tx.Exec("DELETE FROM secretary_chat_told");
    });
    cards_.replies.clear();
    HandedBack b;
    b.worker = c.worker;
    b.object = "chat:grp:7";
    b.seq = c.seq;
    b.reason = c.automatic ? "it did not answer in 30m" : "the worker's own words";
    b.at = 5;
    b.automatic = c.automatic;
    store_->Commit([&](store::Tx& tx) {
      // The key repeats the message number, giving back:chat:grp:4@4 for message 4, and the value
      // is the record encoded as JSON. Writing it directly stands in for the hand-back itself,
      // which this test does not run.
      tx.Exec("INSERT INTO secretary_state (key, value) VALUES (?, ?)",
              fmt::format("back:chat:grp:{0}@{0}", c.seq), base::record_json::Encode(b));
    });
    std::vector<Card> cards = parts_->passing.HandedBackCards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].Title, c.title);
    // Only the first line is compared in full; the check for "secret" below covers the whole body.
    EXPECT_EQ(cards[0].Body.substr(0, cards[0].Body.find('\n')),
              fmt::format("chat_id grp, topic 7, owned by session {}: {}", c.worker, c.reason));
    EXPECT_EQ(cards[0].Body.find("secret"), std::string::npos);

    // Told, a message that asks for a reply is the secretary's to watch, and is worked on.
    cards[0].Ack();
    // Ack settles the hand-back, so asking again lists nothing and the secretary is not told
    // twice.
    EXPECT_TRUE(parts_->passing.HandedBackCards().empty());
    const bool wanted = c.seq == 4;
    std::optional<Watched> watched;
    if (std::string w = StateKey(WatchKey("grp", 7)); w != "<none>") watched = ReadWatched(w);
    if (wanted) {
      // Last is 4, the message handed back, although the topic already holds message 5.
      EXPECT_EQ(watched, (Watched{.Chat = "grp",
                                  .Topic = 7,
                                  .Last = 4,
                                  .Group = true,
                                  .With = "Crew",
                                  .TopicTitle = "Ops"}));
      EXPECT_EQ(cards_.replies, std::vector<std::string>{"chat.grp.4.working grp 7 working"});
    } else {
      EXPECT_FALSE(watched);
      EXPECT_TRUE(cards_.replies.empty());
    }
    // A told message stays open only when a reply is wanted, in step with the watch and the
    // "working" reply above.
    EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_chat_told WHERE open = 1"),
              wanted ? 1 : 0);
  }
}

}  // namespace
}  // namespace quav::secretary::service
