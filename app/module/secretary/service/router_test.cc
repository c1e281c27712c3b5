// The secretary's router over a real store, with the session service, the inbox, the chats and
// the account's settings as small fakes: handing and taking back, the entries that end by
// themselves and their cards, the draft of rules, the arrivals the rules hand once per version,
// the holds snapshot and its take-over by a second device (over the scripted account server),
// and the group-chat candidates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/device_data_routes.h"
#include "app/dbschema/secretary/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/handed.h"
#include "app/module/secretary/service/holds.h"
#include "app/module/secretary/service/parts_testing.h"
#include "app/module/secretary/service/passthrough.h"
#include "app/module/secretary/service/router_testing.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/signed_in.h"
#include "base/sha256.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service {
namespace {

using testing::FakeChats;
using testing::FakeInbox;
using testing::FakeObjects;
using testing::FakeSessions;
using testing::FirstValue;
using testing::HostingAccount;
using testing::HostSetting;
using testing::Refusal;
using testing::Summary;
using testing::WMeta;

// Left at nullopt, quiet is absent from the request, which differs from sending false.
api::HandToSecretaryRequest HandReq(const std::string& id, const std::string& ref,
                                    std::optional<bool> quiet = std::nullopt) {
  api::HandToSecretaryRequest r;
  r.WriteMeta = WMeta(id);
  r.Ref = ref;
  r.Quiet = quiet;
  return r;
}

api::TakeBackRequest TakeReq(const std::string& id, const std::string& ref,
                             std::optional<std::string> note = std::nullopt) {
  api::TakeBackRequest r;
  r.WriteMeta = WMeta(id);
  r.Ref = ref;
  r.Note = std::move(note);
  return r;
}

// Runs the router's parts over a real store with fakes around it. A test sets up the fakes and the
// choice fields, calls Build for the parts, and then reads results from the answers, the cards or
// the tables themselves.
class HandedTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    sessions_.Add(Summary("se_work", "fix the parser", api::SessionStatus::IDLE, ""));
    // kPurpose is what marks a session as the secretary's own conversation; the title alone would
    // not, and handing this one is refused.
    sessions_.Add(Summary("se_own", "secretary", api::SessionStatus::IDLE, kPurpose));
  }
  // With the inbox, or with the records naming projects alone (named).
  void Build(bool with_inbox = false, bool named = false) {
    Options o;
    o.Store = store_.get();
    o.Now = &clock_;
    o.Sessions = &sessions_;
    // The projects are attached in every build, but the parts see them only when o.Records is set,
    // which takes with_inbox or named.
    records_.projects = &projects_;
    if (with_inbox) {
      records_.inbox = &inbox_;
      records_.account = &account_;
      records_.chats = &chats_;
      o.Records = &records_;
      o.Objects = &objects_;
    }
    // Named without the inbox leaves the inbox, account and chats of the records unset, so handing
    // by rule can be tried on sessions alone.
    if (named) o.Records = &records_;
    o.Dir = root_ + "/secretary";
    // The choices are read from the fixture each time they are asked for, so a test can change
    // enabled_, hand_, rules_ or stall_ after Build and the next call sees it.
    o.Choices = [this](const Values&) {
      Choices c;
      c.Enabled = enabled_;
      c.Harness = "echo";
      c.Allow = "read";
      c.Hand = hand_;
      c.HandRules = rules_;
      c.Watch = watch_;
      c.Candidates = candidates_;
      c.CandidateBudget = budget_;
      c.StallAfter = stall_;
      return c;
    };
    parts_ = std::make_unique<testing::Parts>(std::move(o));
  }
  // A ref without a row fails the test but gives a blank row back, so the checks that follow do
  // not read an empty optional. The state numbers met below are 1 for queued, 2 for with the
  // secretary, 3 for returned with a note, and 4 for taken back or ended.
  HandedRow Row(const std::string& ref) {
    std::optional<HandedRow> out;
    store_->Read([&](store::Tx& tx) { out = GetHanded(tx, ref); });
    EXPECT_TRUE(out) << ref;
    return out.value_or(HandedRow{});
  }
  std::string StateKey(const std::string& key) {
    return FirstValue(*store_, "SELECT value FROM secretary_state WHERE key = ?", key);
  }

  std::unique_ptr<store::Store> store_;
  FakeSessions sessions_;
  FakeInbox inbox_;
  HostingAccount account_;
  std::unique_ptr<testing::Parts> parts_;
  bool enabled_ = true;
  handover::Choices hand_;
  std::vector<handover::Rule> rules_;
  FakeChats chats_;
  // The inbox, the account, the chats above and the projects below.
  port::testing::FakeSecretaryRecords records_;
  FakeObjects objects_;
  std::vector<std::string> watch_;
  std::string candidates_ = "off";
  int64_t budget_ = 50;
  base::Duration stall_{};
  int project_reads_ = 0;
  // Knows one project, counting the reads.
  class FakeProjects : public port::testing::FakeSecretaryRecords {
   public:
    explicit FakeProjects(int* reads) : reads_(reads) {}
    std::string ProjectName(std::string_view id) override {
      // Counting happens before the lookup, so asking for an unknown project counts as a read too.
      ++*reads_;
      return id == "pr_web" ? std::string("Web") : std::string();
    }

   private:
    int* reads_;
  } projects_{&project_reads_};
};

TEST_F(HandedTest, HandingASessionQueuesItOnceAndRepeatsAnswerTheFirst) {
  Build();
  // The ref is trimmed before it is looked up: "  se_work " is kept and answered as "se_work".
  const api::HandToSecretaryResult first = parts_->handed.Hand(HandReq("c1", "  se_work "));
  ASSERT_TRUE(first.Handed);
  EXPECT_EQ(first.Handed->Ref, "se_work");
  EXPECT_EQ(first.Handed->Kind, "session");
  EXPECT_EQ(first.Handed->Title, "session \"fix the parser\" (idle)");
  EXPECT_EQ(first.Handed->State, api::HandedState::QUEUED);
  EXPECT_EQ(first.Handed->GetSession(), "se_work");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);

  // Time moves on so that a second handing which rewrote the entry would show a later HandedAt.
  clock_.Advance(base::kMinute);
  // A new command id for a session that is already queued: the existing entry is the answer, with
  // its first time.
  const api::HandToSecretaryResult again = parts_->handed.Hand(HandReq("c2", "se_work", true));
  EXPECT_EQ(again.Handed->HandedAt, first.Handed->HandedAt);
  EXPECT_EQ(again.Handed->State, api::HandedState::QUEUED) << "quiet leaves a queued entry";
  // The same id and request as the first call, so this one is answered from the receipt; c2 above
  // was a write of its own.
  const api::HandToSecretaryResult replay = parts_->handed.Hand(HandReq("c1", "  se_work "));
  EXPECT_EQ(replay.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(Refusal([&] { parts_->handed.Hand(HandReq("c1", "se_own")); }),
            "secretary.that_secretary_s_own_conversation")
      << "the checks run before the receipt is read";

  const std::vector<std::shared_ptr<api::Handed>> listed = parts_->handed.handedList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->Ref, "se_work");
}

TEST_F(HandedTest, HandRefusals) {
  Build();
  const struct {
    const char* name;
    const char* ref;
    bool enabled;
    const char* want;
  } cases[] = {
      {"own conversation", "se_own", true, "secretary.that_secretary_s_own_conversation"},
      {"no such session", "se_gone", true, "secretary.no_session_host"},
      {"no inbox", "in_1", true, "secretary.not_session_host_has_no"},
      {"bad ref", "in 1", true, "common.must_1_128_characters_letters"},
      {"off", "se_work", false, "secretary.secretary_off_host_secretary_enabled"},
  };
  // Each case gets its own command id, so a refusal cannot come from an id used before.
  int n = 0;
  for (const auto& c : cases) {
    enabled_ = c.enabled;
    EXPECT_EQ(Refusal([&] { parts_->handed.Hand(HandReq("c" + std::to_string(++n), c.ref)); }),
              c.want)
        << c.name;
  }
  // WriteMeta is removed altogether here, where the other cases have one with an id in it.
  api::HandToSecretaryRequest bare = HandReq("", "se_work");
  bare.WriteMeta = nullptr;
  EXPECT_EQ(Refusal([&] { parts_->handed.Hand(bare); }), "common.write_meta_command_id_required");
}

TEST_F(HandedTest, QuietHandingIsWithTheSecretaryAndGetsNoCard) {
  Build();
  // A quiet handing skips the queue and is with the secretary at once. Cards are made for queued
  // entries, so there is none to give.
  EXPECT_EQ(parts_->handed.Hand(HandReq("c1", "se_work", true)).Handed->State,
            api::HandedState::WITH);
  EXPECT_TRUE(Row("se_work").quiet);
  EXPECT_TRUE(parts_->handed.HandedCards().empty());
}

TEST_F(HandedTest, TakeBackNotesAndRefusals) {
  Build();
  // The longest note allowed. The first case pads it with spaces, which shows that the limit is
  // applied to the trimmed text: 2004 characters come in and 2000 are kept.
  const std::string note2000(2000, 'n');
  const struct {
    const char* name;
    std::optional<std::string> note;
    api::HandedState want;
  } cases[] = {
      {"2000 characters", "  " + note2000 + "  ", api::HandedState::RETURNED},
      {"spaces only", std::string("   "), api::HandedState::TAKEN},
      {"none", std::nullopt, api::HandedState::TAKEN},
  };
  // One session is handed and taken back three times, which works because a settled entry may be
  // handed again; the ids h1 to h3 and t1 to t3 keep the writes apart.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(++n);
    parts_->handed.Hand(HandReq("h" + id, "se_work"));
    const api::TakeBackResult got = parts_->handed.TakeBack(TakeReq("t" + id, "se_work", c.note));
    // The note decides the state: text makes the entry RETURNED, and a note of spaces counts as
    // none and makes it TAKEN.
    EXPECT_EQ(got.Handed->State, c.want) << c.name;
    EXPECT_EQ(got.Handed->GetNote(), c.want == api::HandedState::RETURNED ? note2000 : "")
        << c.name;
    EXPECT_TRUE(got.Handed->SettledAt) << c.name;
  }
  parts_->handed.Hand(HandReq("h-last", "se_work"));
  EXPECT_EQ(Refusal([&] {
              // One character over the limit. The refusal leaves the entry open, so the take-back
              // after it still finds something to take.
              parts_->handed.TakeBack(TakeReq("t-long", "se_work", std::string(2001, 'n')));
            }),
            "secretary.note_must_at_most_characters");
  parts_->handed.TakeBack(TakeReq("t-last", "se_work"));
  // The entry is already settled at this point, yet the same id gets its first answer back. With a
  // new id, as in the next check, the settled entry is refused.
  EXPECT_EQ(parts_->handed.TakeBack(TakeReq("t-last", "se_work")).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(Refusal([&] { parts_->handed.TakeBack(TakeReq("t-again", "se_work")); }),
            "secretary.secretary_does_not_have");
  EXPECT_EQ(Refusal([&] { parts_->handed.TakeBack(TakeReq("t-none", "in_none")); }),
            "secretary.secretary_does_not_have");
}

TEST_F(HandedTest, ASessionWithHeldRequestsIsHandedAsItsInboxItem) {
  Build(true);
  std::shared_ptr<api::InboxItem> item = inbox_.Add("in_req", "se_work");
  item->Session = "se_work";
  item->With = "ag_1";
  // The held request is the reason why the session is handed by its inbox item: what the secretary
  // is to deal with is the request and not the session as such.
  item->Reasons = std::vector<api::InboxReason>{api::InboxReason::HELD_REQUEST};
  const api::HandToSecretaryResult got = parts_->handed.Hand(HandReq("c1", "se_work"));
  EXPECT_EQ(got.Handed->Ref, "in_req");
  EXPECT_EQ(got.Handed->Kind, "inbox");
  EXPECT_EQ(got.Handed->GetSession(), "se_work");
  EXPECT_EQ(got.Handed->Title, "requests of session \"fix the parser\"");
  // Handing the session again, or taking it back by the session's id, reaches that entry.
  inbox_.items.clear();
  // The inbox is empty by now, so the entry has to be found through the session id kept in its own
  // row.
  EXPECT_EQ(parts_->handed.Hand(HandReq("c2", "se_work")).Handed->Ref, "in_req");
  EXPECT_EQ(parts_->handed.TakeBack(TakeReq("t1", "se_work", "answered")).Handed->Ref, "in_req");
  // Taken back with the note "answered", hence 3 and not 4.
  EXPECT_EQ(Row("in_req").state, 3);
}

TEST_F(HandedTest, InboxItemsGoToTheInboxHost) {
  Build(true);
  inbox_.Add("in_1", "Deploy failed");
  // With in_1 before them and in_far after, these hundred put in_far at place 102, past what the
  // handing looks through.
  for (int i = 0; i < 100; ++i) inbox_.Add("in_x" + std::to_string(i), "other");
  inbox_.Add("in_far", "beyond the first page");
  const api::HandToSecretaryResult got = parts_->handed.Hand(HandReq("c1", "in_1"));
  EXPECT_EQ(got.Handed->Title, "\"Deploy failed\"");
  EXPECT_EQ(got.Handed->Kind, "inbox");
  // An item that is not on the first page is treated as if there were no such item or session.
  EXPECT_EQ(Refusal([&] { parts_->handed.Hand(HandReq("c2", "in_far")); }),
            "secretary.no_inbox_item_session");
  account_.host = "dev_b";
  // The host is remembered between calls, so it has to be forgotten before the change to dev_b is
  // noticed.
  parts_->hosting.forgetHost();
  EXPECT_EQ(Refusal([&] { parts_->handed.Hand(HandReq("c3", "in_x1")); }),
            "secretary.no_secretary_host")
      << "the secretary runs elsewhere";
}

TEST_F(HandedTest, EntriesEndByThemselvesAndWithTheSecretaryGiveOneEndedCard) {
  Build(true);
  inbox_.Add("in_1", "Deploy failed");
  inbox_.Add("in_2", "Review wanted");
  parts_->handed.Hand(HandReq("c1", "se_work"));
  // The clock moves between the handings so that each entry has its own time and the cards come in
  // a settled order.
  clock_.Advance(base::kSecond);
  parts_->handed.Hand(HandReq("c2", "in_1"));
  clock_.Advance(base::kSecond);
  parts_->handed.Hand(HandReq("c3", "in_2", true));

  // Giving the queued cards moves them to the secretary and follows the session.
  std::vector<Card> cards = parts_->handed.HandedCards();
  // Three entries were handed but in_2 was quiet, so only se_work and in_1 have cards.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Ref, "se_work");
  EXPECT_EQ(cards[0].Title, "Handed: session \"fix the parser\" (idle) (session se_work)");
  EXPECT_NE(cards[0].Body.find("echo in /w/se_work"), std::string::npos) << cards[0].Body;
  EXPECT_NE(cards[1].Body.find("the inbox entry \"Deploy failed\" (hook, last by ann)"),
            std::string::npos)
      << cards[1].Body;
  // Only the first card is acknowledged. It moves se_work to state 2, while in_1 stays queued, and
  // that difference decides later which of them gives an ended card.
  cards[0].Ack();
  EXPECT_EQ(Row("se_work").state, 2);
  // The session is now followed, with started at 0 because the secretary was handed it and did not
  // start it.
  EXPECT_EQ(Count(*store_,
                  "SELECT COUNT(*) FROM secretary_followed WHERE session_id = "
                  "'se_work' AND started = 0"),
            1);

  // The items are done and the session archived; inbox entries end only in a full round.
  inbox_.items.clear();
  sessions_.all["se_work"]->Session->State = api::SessionState::ARCHIVED;
  // A partial round looks at sessions only: the archived one ends, and in_1 stays although the
  // inbox no longer lists it.
  parts_->handed.settleHanded(false);
  EXPECT_EQ(Row("se_work").state, 4);
  EXPECT_EQ(Row("in_1").state, 1);
  // The follow goes together with the ended entry, so an archived session is not watched further.
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_followed"), 0);
  parts_->handed.settleHanded(true);
  EXPECT_EQ(Row("in_1").state, 4);
  EXPECT_EQ(Row("in_2").state, 4);

  // Only the entries that were with the secretary give an ended card.
  cards = parts_->handed.EndedCards();
  // Three entries ended. in_1 was still queued and had not been given to the secretary, so it
  // gives no card; in_2 was with it through the quiet handing, and se_work through its
  // acknowledged card.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Ref, "in_2");
  EXPECT_EQ(cards[0].Title, "Ended: \"Review wanted\", done in the inbox; it is no longer yours");
  EXPECT_EQ(cards[1].Title,
            "Ended: session \"fix the parser\" (idle) (session se_work), its session archived; it "
            "is no longer yours");
  // Only the card of se_work is acknowledged. The one for in_2 is left open so that the new
  // handing below has something to withdraw.
  cards[1].Ack();
  // A take-back after the ending answers the ended entry; handing again withdraws its card.
  EXPECT_EQ(parts_->handed.TakeBack(TakeReq("t1", "in_2")).Handed->State, api::HandedState::TAKEN);
  inbox_.Add("in_2", "Review wanted");
  parts_->handed.Hand(HandReq("c4", "in_2"));
  EXPECT_TRUE(parts_->handed.EndedCards().empty());
  // This key is what the ended card is made from; leaving it would tell the secretary that an item
  // it has just been given again is no longer its own.
  EXPECT_EQ(StateKey("ended-by-itself:in_2"), "<none>");
}

TEST_F(HandedTest, DeletedSessionsEndAndAnOpenSetThatCannotBeToldEndsNoInboxEntry) {
  Build(true);
  inbox_.Add("in_1", "Deploy failed");
  parts_->handed.Hand(HandReq("c1", "se_work"));
  parts_->handed.Hand(HandReq("c2", "in_1"));
  // The session is gone from the service altogether, where the test before had it archived; both
  // count as an end.
  sessions_.all.erase("se_work");
  inbox_.items.clear();
  inbox_.endless = true;  // the listing still goes on after 50 pages
  // An entry ends when the item is absent from the open ones, and absence means nothing until the
  // listing has been read to its end. So in_1 stays queued even in this full round.
  parts_->handed.settleHanded(true);
  EXPECT_EQ(Row("se_work").state, 4);
  EXPECT_EQ(Row("in_1").state, 1);
  EXPECT_TRUE(parts_->handed.EndedCards().empty()) << "it ended while queued";
  inbox_.endless = false;
  // Now the listing ends, in_1 is known to be absent from it, and the entry is settled.
  parts_->handed.settleHanded(true);
  EXPECT_EQ(Row("in_1").state, 4);
}

TEST_F(HandedTest, DraftsOfRules) {
  Build();
  std::string many = "[";
  // Each of these rules is valid by itself, so the count of 51 is what gets them refused.
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + R"({"words":["x"],"then":"hand"})";
  many += "]";
  // Every row fails for its own reason: no rules at all, a rule with no condition, a kind in the
  // wrong case, a word of spaces only, and a misspelt key, which is refused instead of being
  // ignored.
  const struct {
    const char* rules;
    const char* want;
  } refused[] = {
      {"[]", "secretary.handover_draft_empty"},
      {"   ", "secretary.handover_draft_empty"},
      {R"([{"then":"hand"}])", "secretary.handover_rule_matches_everything"},
      {R"([{"kinds":["Card"],"then":"hand"}])", "secretary.handover_rule_not_one_of"},
      {R"([{"words":["  "],"then":"hand"}])", "secretary.handover_rule_bad_value"},
      {R"([{"wrods":["x"],"then":"hand"}])", "secretary.handover_rules_not_a_list"},
  };
  int n = 0;
  for (const auto& c : refused) {
    api::DraftHandoverRequest req;
    req.WriteMeta = WMeta("d" + std::to_string(++n));
    req.Rules = c.rules;
    EXPECT_EQ(Refusal([&] { parts_->handed.DraftHandover(req); }), c.want) << c.rules;
  }
  api::DraftHandoverRequest req;
  req.WriteMeta = WMeta("d-many");
  req.Rules = many;
  // Caught by hand instead of through Refusal because the message is checked as well, with the
  // limit and the number found in it.
  try {
    parts_->handed.DraftHandover(req);
    ADD_FAILURE() << "51 rules were drafted";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Reason()->Key, "secretary.handover_rules_too_many");
    EXPECT_EQ(e.Message(), "at most 50 rules (these are 51)");
  }

  req.WriteMeta = WMeta("d-ok");
  // The list is read up to its closing bracket, and the text after it is dropped. What is kept is
  // written anew with the keys in the order kinds, words, then, so drafts with the same rules are
  // stored alike.
  req.Rules = R"( [ {"then": "hand", "kinds": ["card"], "words": ["deploy"]} ] trailing)";
  const std::string canonical = R"([{"kinds":["card"],"words":["deploy"],"then":"hand"}])";
  EXPECT_EQ(parts_->handed.DraftHandover(req).GetRules(), canonical);
  EXPECT_EQ(parts_->handed.handoverDraft(), canonical);
  // The second discard finds no draft and is still APPLIED: it has a new id, so it is a write of
  // its own and not a replay.
  for (const char* id : {"x1", "x2"}) {
    api::DiscardHandoverDraftRequest d;
    d.WriteMeta = WMeta(id);
    const api::HandoverDraftResult got = parts_->handed.DiscardHandoverDraft(d);
    EXPECT_FALSE(got.Rules) << id;
    EXPECT_EQ(got.Receipt->Outcome, api::WriteOutcome::APPLIED) << id;
  }
  EXPECT_TRUE(parts_->handed.handoverDraft().empty());
  api::DiscardHandoverDraftRequest d;
  // This id was used by the draft above, so another operation cannot take it.
  d.WriteMeta = WMeta("d-ok");
  EXPECT_EQ(Refusal([&] { parts_->handed.DiscardHandoverDraft(d); }),
            "common.command_id_was_already_used");
}

TEST_F(HandedTest, FinishedSessionsAreHandedOncePerWaitingTime) {
  // Waits for an answer from the person, so it is not finished, although it has a waiting time
  // like the others.
  sessions_.Add(Summary("se_ask", "asks", api::SessionStatus::NEEDS_YOU, ""));
  sessions_.Wait("se_work", "2026-03-04T05:06:07.890Z");
  sessions_.Wait("se_ask", "2026-03-04T05:06:07.890Z");
  sessions_.Wait("se_own", "2026-03-04T05:06:07.890Z");
  Build(false, true);
  // All kept and no rule handing: nothing is read or recorded.
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_decided"), 0);

  // Takes effect without a new Build, since the choices are read at each round.
  hand_["finished"] = "hand";
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Row("se_work").state, 1);
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_handed"), 1) << "NEEDS_YOU, own";
  // The command id is made from the ref and the version seen: in
  // "finished@2026-03-04T05:06:07.890Z" the @ becomes a dash and the colons and the dot are
  // dropped. One waiting time thus gives one id.
  EXPECT_TRUE(store_->Lookup(
      kReceipts, "handover.se_work.finished-2026-03-04T050607890Z",
      api::ToJSON(HandReq("handover.se_work.finished-2026-03-04T050607890Z", "se_work"))));
  // The decision is recorded with the version it was made for, so the session is judged anew only
  // when its waiting time changes.
  EXPECT_EQ(Count(*store_,
                  "SELECT COUNT(*) FROM secretary_decided WHERE ref = 'se_work' AND "
                  "seen = 'finished@2026-03-04T05:06:07.890Z' AND decision = 'hand'"),
            1);

  // A rule naming the project hands a finished session of it; its name is asked once a round.
  sessions_.Add(Summary("se_web1", "web one", api::SessionStatus::IDLE, ""));
  sessions_.Add(Summary("se_web2", "web two", api::SessionStatus::IDLE, ""));
  sessions_.all["se_web1"]->Session->ProjectID = "pr_web";
  sessions_.all["se_web2"]->Session->ProjectID = "pr_web";
  sessions_.Wait("se_web1", "2026-03-04T05:06:07.890Z");
  sessions_.Wait("se_web2", "2026-03-04T05:06:07.890Z");
  // With the general choice cleared, the rule is the only thing left that can hand a session.
  hand_.clear();
  // The rule's " web " matches the project name "Web", so spaces around it and letter case do not
  // count.
  rules_ = handover::ParseRules(R"([{"project":[" web "],"then":"hand"}])").Rules;
  parts_->handed.applyHandover(false);
  EXPECT_EQ(Row("se_web1").state, 1);
  EXPECT_EQ(Row("se_web2").state, 1);
  // Two sessions share the project, yet its name was read once: the round keeps the names it has
  // already asked for.
  EXPECT_EQ(project_reads_, 1);
  hand_["finished"] = "hand";
  rules_.clear();

  // Returned after it began waiting: not handed again at that time; a later wait is.
  parts_->handed.TakeBack(TakeReq("t1", "se_work", "done"));
  // With the recorded decisions gone, only the entry itself can still show that this wait was
  // already dealt with, by having been returned after the wait began.
  store_->Commit([](store::Tx& tx) { tx.Exec("DELETE FROM secretary_decided"); });
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Row("se_work").state, 3);
  sessions_.waiting.clear();
  // This wait begins at 2027-01-15T08:01:40Z in place of the March 2026 one, so it counts as new
  // and the session is handed again.
  sessions_.Wait("se_work", hostcontract::Timestamp(base::FromUnixMilli(1'800'000'100'000)));
  // Sessions are looked at in a partial round too, unlike the inbox cards.
  parts_->handed.applyHandover(false);
  EXPECT_EQ(Row("se_work").state, 1);
}

TEST_F(HandedTest, CardArrivalsAreReadInFullRoundsOnTheInboxHostAndMatchRules) {
  Build(true);
  std::shared_ptr<api::InboxItem> deploy = inbox_.Add("in_deploy", "DEPLOY of web");
  // Hook facts are what make an inbox item a card for the rules. in_plain has none, so it is not
  // judged, though its title contains the word.
  deploy->HookFacts = std::make_shared<api::HookFacts>();
  std::shared_ptr<api::InboxItem> other = inbox_.Add("in_other", "build passed");
  other->HookFacts = std::make_shared<api::HookFacts>();
  inbox_.Add("in_plain", "deploy without facts");
  // The word "deploy" has to match "DEPLOY of web", so the comparison ignores case.
  rules_ = handover::ParseRules(R"([{"kinds":["card"],"words":["deploy"],"then":"hand"}])").Rules;

  parts_->handed.applyHandover(false);
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_handed"), 0) << "not a full round";
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Row("in_deploy").state, 1);
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_handed"), 1);
  // Keeping is recorded as well as handing, which lets the next round skip a version it has
  // already judged.
  EXPECT_EQ(Count(*store_,
                  "SELECT COUNT(*) FROM secretary_decided WHERE ref = 'in_other' AND "
                  "decision = 'keep'"),
            1);
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_decided WHERE ref = 'in_plain'"), 0);

  // The person takes it back; its next version is handed again.
  parts_->handed.TakeBack(TakeReq("t1", "in_deploy"));
  // The version is still the one judged before, so this round leaves the entry as the person
  // settled it.
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Row("in_deploy").state, 4);
  // The changed update time makes a new version of the card, and the person's take-back covered
  // only the old one.
  deploy->UpdatedAt = "2026-03-05T00:00:00.000Z";
  parts_->handed.applyHandover(true);
  EXPECT_EQ(Row("in_deploy").state, 1);
}

// Writes rows in_0, in_1 and so on: the first ones are queued, the rest settled in state 4. Each
// is handed one millisecond after the one before, so a higher number means a newer entry.
void PutRows(store::Store& st, int open, int settled, int64_t from_ms) {
  st.Commit([&](store::Tx& tx) {
    for (int i = 0; i < open + settled; ++i) {
      HandedRow r;
      r.ref = "in_" + std::to_string(i);
      r.kind = "inbox";
      r.title = "entry " + std::to_string(i);
      r.state = i < open ? 1 : 4;
      r.handedAt = from_ms + i;
      if (i >= open) r.settledAt = from_ms + i;
      PutHanded(tx, r);
    }
  });
}

TEST_F(HandedTest, TheSnapshotListsAtMost200AndLosesDraftsFirstOver128KiB) {
  Build();
  // Of the 250 open entries, in_0 to in_249, the 200 newest are listed and 50 are left out. The
  // five settled rows are newer still but must show up neither in the list nor in the count.
  PutRows(*store_, 250, 5, 1'000);
  auto [holds, fingerprint] = parts_->handed.HeldSnapshot();
  ASSERT_TRUE(holds);
  // The fingerprint is sixteen lower-case hex digits. It stays the same while the contents do,
  // which lets a caller tell an unchanged snapshot without comparing it in full.
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(holds->GetHanded().size(), 200u);
  EXPECT_EQ(holds->GetHanded().front()->Ref, "in_249") << "open entries, newest first";
  EXPECT_EQ(holds->LeftOut.value_or(0), 50) << "settled entries are not counted";
  // An empty list of drafts is present in the snapshot, while an empty list of owned objects is
  // absent.
  EXPECT_TRUE(holds->Drafts && holds->Drafts->empty());
  EXPECT_FALSE(holds->Owned);
  EXPECT_EQ(parts_->handed.HeldSnapshot().second, fingerprint) << "nothing changed";

  store_->Commit([](store::Tx& tx) {
    for (int i = 0; i < 10; ++i) {
      // Ten bodies of 20000 characters come to 200000 bytes, more than the snapshot may hold, so
      // some drafts have to go whatever the entries take up.
      tx.Exec("INSERT INTO secretary_draft (chat, topic, body, at) VALUES (?, 0, ?, ?)",
              "chat" + std::to_string(i), std::string(20000, 'd'), int64_t{i});
    }
  });
  auto [big, big_fingerprint] = parts_->handed.HeldSnapshot();
  ASSERT_TRUE(big);
  EXPECT_NE(big_fingerprint, fingerprint);
  EXPECT_LE(api::ToJSON(*big).size(), kHeldBytes);
  // A draft takes somewhat over 20000 bytes, so a result further below the limit than 20100 would
  // mean that one more could have been kept.
  EXPECT_GT(api::ToJSON(*big).size(), kHeldBytes - 20100) << "one draft at a time";
  const size_t drafts = big->GetDrafts().size();
  EXPECT_LT(drafts, 10u);
  EXPECT_GT(drafts, 0u);
  // Its time is 0, the lowest of the ten, so trimming takes the later drafts from the end of the
  // list.
  EXPECT_EQ(big->GetDrafts().front()->Chat, "chat0") << "the last ones go";
  EXPECT_EQ(big->GetHanded().size(), 200u);
  // The dropped drafts are added to the 50 entries already left out: if six drafts remained, the
  // count would be 54.
  EXPECT_EQ(big->LeftOut.value_or(0), 50 + static_cast<int>(10 - drafts));
}

// Two devices of one account: the first hosts the secretary and reports what it holds to the
// scripted account server; the person then makes the second the host.
class TakeOverTest : public HandedTest {
 protected:
  // A device of the account: the whole service (svc) on the one that reports what it holds, the
  // router's parts alone (parts) on those that take it over.
  struct Device {
    // The members are destroyed from the last to the first, so the service and the parts go before
    // the store, the sessions and the account they point to.
    std::unique_ptr<store::Store> store;
    FakeSessions sessions;
    std::unique_ptr<HostingAccount> account;
    std::unique_ptr<Service> svc;
    std::unique_ptr<testing::Parts> parts;
  };
  // With fresh_store false the store and the account of an earlier call are used again, which is
  // how a restart of the device is played. whole chooses the running service over the bare parts.
  void Open(Device& d, const std::string& id, bool fresh_store = true, bool whole = false) {
    if (fresh_store) {
      store::Options so = store::testing::TestOptions(root_ + "/" + id);
      d.store = store::Open(so);
      d.store->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    }
    // Both devices look at the same host_, so one Set on it moves the secretary for the two of
    // them.
    if (!d.account) d.account = std::make_unique<HostingAccount>(id, &host_);
    Options o;
    o.Store = d.store.get();
    o.Sessions = &d.sessions;
    o.Records = d.account.get();
    o.Link = &link_;
    o.Server = &client_;
    o.Resident = true;
    o.Dir = root_ + "/secretary-" + id;
    o.Choices = [](const Values&) {
      Choices c;
      c.Enabled = true;
      c.Harness = "echo";
      c.Allow = "read";
      return c;
    };
    if (whole) {
      d.svc = std::make_unique<Service>(std::move(o));
    } else {
      d.parts = std::make_unique<testing::Parts>(std::move(o));
    }
  }
  // The state as a read of the secretary gives it after its fresh reading of the account.
  static api::SecretaryState StateRead(Device& d) {
    // The account has to be read first: the state, and the holds that seedHolds takes, rest on
    // what this reading brought back.
    d.parts->hosting.accountSettings(false);
    return d.parts->core.state().State;
  }
  std::string Value(store::Store& st, const std::string& key) {
    std::string v = "<none>";
    st.Read([&](store::Tx& tx) {
      tx.Query("SELECT value FROM secretary_state WHERE key = ?", {key},
               [&](const store::Row& r) { v = r.Text(0); });
    });
    return v;
  }

  server::testing::AccountServer server_;
  server::testing::DeviceDataRoutes data_{server_};
  server::testing::AccountReads reads_{server_};
  server::Client client_;
  port::testing::FakeSignedIn link_{testing::LoginAt(server_.Url())};
  HostSetting host_;
  // Declared last, so the devices are destroyed before the server, the client, the link and the
  // host setting that they use.
  Device a_, b_;
};

TEST_F(TakeOverTest, TheSecondDeviceTakesOverOnceAndTellsItInOneTurn) {
  Open(a_, "dev_a", true, true);
  for (const char* id : {"se_1", "se_2", "se_3"}) {
    a_.sessions.Add(Summary(id, std::string("work ") + id, api::SessionStatus::IDLE, ""));
  }
  // se_1 stays queued and se_2 is with the secretary at once, so the snapshot carries one entry of
  // each state.
  a_.svc->Hand(HandReq("h1", "se_1"));
  a_.svc->Hand(HandReq("h2", "se_2", true));
  // Written straight into the tables to have something of each kind to move: two follows, an owned
  // topic with its cursor, a card waiting for a worker, and an unsent draft.
  a_.store->Commit([](store::Tx& tx) {
    tx.Exec("INSERT INTO secretary_followed (session_id, started, since) VALUES ('se_1', 1, 5)");
    tx.Exec("INSERT INTO secretary_followed (session_id, started, since) VALUES ('se_3', 0, 6)");
    tx.Exec(
        "INSERT INTO secretary_owned (object, kind, worker, how, at) VALUES ('chat:grp:7', "
        "'topic', 'se_1', 'asked', 7)");
    tx.Exec("INSERT INTO secretary_state (key, value) VALUES ('topic-seq:chat:grp:7', '12')");
    tx.Exec(
        "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
        "at) VALUES ('in_9', 'card', '3', 'se_3', 'gh:1#2', 'CI failed', 'red', 1, 8)");
    tx.Exec("INSERT INTO secretary_draft (chat, topic, body, at) VALUES ('grp', 7, 'on it', 9)");
  });
  a_.svc->Start(base::Context());
  const base::Context wait = base::Context().WithTimeout(30 * base::kSecond);
  // The running service reports by itself in the background, so the test waits until a report with
  // both entries and the waiting card has reached the server.
  ASSERT_TRUE(data_.AwaitSecretary(wait, [](const api::ReportSecretaryRequest& r) {
    return r.Holds && r.Holds->GetHanded().size() == 2 && r.Holds->GetPassed().size() == 1;
  }));
  const std::vector<api::ReportSecretaryRequest> reports = data_.Secretaries();
  EXPECT_EQ(reports.back().ID, "dev_a");
  api::GetAccountSecretaryResult kept;
  // The last report is served back as what the account keeps. Device and At are added here, and
  // together they form the mark that names the snapshot on the device taking it over.
  kept.Holds = reports.back().Holds;
  kept.Holds->Device = "dev_a";
  kept.Holds->At = "2026-03-04T05:06:07.890Z";
  reads_.Secretary(kept);

  // The person makes the second device the host; it holds only se_1 of those sessions.
  host_.Set("dev_b");
  Open(b_, "dev_b");
  // Only se_1 exists on this device. se_2 and se_3 cannot be followed here, so they end up in the
  // turn's list of things left behind.
  b_.sessions.Add(Summary("se_1", "work se_1", api::SessionStatus::IDLE, ""));
  EXPECT_EQ(StateRead(b_), api::SecretaryState::READY);
  b_.parts->handed.seedHolds();
  // The mark is kept for each account and names the snapshot's device and time, so the same
  // snapshot is recognised later.
  EXPECT_EQ(Value(*b_.store, "seeded:acc_1"), "dev_a@2026-03-04T05:06:07.890Z");
  EXPECT_EQ(Count(*b_.store, "SELECT COUNT(*) FROM secretary_handed"), 1);
  EXPECT_EQ(Count(*b_.store,
                  "SELECT COUNT(*) FROM secretary_handed WHERE ref = 'se_1' AND "
                  "state = 1 AND session = 'se_1'"),
            1);
  // started and since are taken over as they were, so the session still counts as one the
  // secretary dispatched.
  EXPECT_EQ(Count(*b_.store,
                  "SELECT COUNT(*) FROM secretary_followed WHERE session_id = "
                  "'se_1' AND started = 1 AND since = 5"),
            1);
  // The ownership is kept but its origin changes from 'asked' to 'moved', which tells that it came
  // from another device.
  EXPECT_EQ(Count(*b_.store,
                  "SELECT COUNT(*) FROM secretary_owned WHERE object = 'chat:grp:7' "
                  "AND worker = 'se_1' AND how = 'moved'"),
            1);
  // The topic's cursor comes along; without it the new device could not tell which messages the
  // worker has already been passed.
  EXPECT_EQ(Value(*b_.store, "topic-seq:chat:grp:7"), "12");
  EXPECT_EQ(Count(*b_.store, "SELECT COUNT(*) FROM secretary_passed"), 0)
      << "a waiting card for a session not followed here is now the secretary's own";
  EXPECT_EQ(Count(*b_.store,
                  "SELECT COUNT(*) FROM secretary_draft WHERE chat = 'grp' AND "
                  "topic = 7 AND body = 'on it'"),
            1);

  // A true answer means that the turn was typed or is still owed, and that no batch may go now;
  // false means there is nothing to tell.
  ASSERT_TRUE(b_.parts->handed.TellTakenOver("se_sec"));
  ASSERT_EQ(b_.sessions.turns.size(), 1u);
  // The fake notes a turn as its command id, session, kind and label, followed by the text. The id
  // is built from the snapshot's mark, so a repeated attempt at the same take-over carries the
  // same id.
  EXPECT_EQ(
      b_.sessions.turns[0],
      "taken-over.dev_a@2026-03-04T05:06:07.890Z se_sec taken-over dev_a\n"
      "Moved to this device from another of your devices; the secretary conversation there "
      "has ended.\n"
      "Handed:\n"
      "  - \"session \\\"work se_1\\\" (idle)\" (se_1, queued: you are told of it next)\n"
      "Followed here: se_1 (dispatched). They own: se_1 owns chat:grp:7.\n"
      "Your unsent drafts: chat_id grp, topic 7.\n"
      "Left on another of your devices: session \"work se_2\" (idle) (ref se_2); session se_3 "
      "(asked).\n"
      "Now yours, owned by sessions you do not follow here: \"CI failed\", kept for session "
      "se_3 and never given (in_9).");
  EXPECT_FALSE(b_.parts->handed.TellTakenOver("se_sec")) << "told once";
  EXPECT_EQ(b_.sessions.turns.size(), 1u);

  // After a restart the same snapshot is found taken over: nothing is written again.
  b_.parts.reset();
  // The taken entry is deleted so that a second seeding would be visible as a new row.
  b_.store->Commit([](store::Tx& tx) { tx.Exec("DELETE FROM secretary_handed"); });
  // The old store is kept, and with it the mark of the snapshot already taken.
  Open(b_, "dev_b", false);
  StateRead(b_);
  b_.parts->handed.seedHolds();
  EXPECT_EQ(Count(*b_.store, "SELECT COUNT(*) FROM secretary_handed"), 0);
  // No new turn is owed either, so the secretary is not told of the move a second time.
  EXPECT_EQ(Value(*b_.store, "taken-over"), "<none>");
  a_.svc.reset();
}

TEST(AdmittedTest, OnlyOtherPeoplesPlainMessagesInWatchedTopics) {
  // Builds a message that is admitted and lets each case change one thing in it, so a failing case
  // points to the property that was changed.
  const auto msg = [](const std::function<void(api::ChatMessage&)>& edit) {
    api::ChatMessage m;
    m.Seq = 1;
    m.Author = "ac_ann";
    m.Body = "the build is red again";
    m.Topic = 5;
    edit(m);
    return m;
  };
  // A topic of 0 in the list stands for the whole chat: with {5, 0} a message in topic 6 is
  // admitted, with {5} it is not.
  const std::vector<int64_t> topic5 = {5}, whole = {5, 0};
  const struct {
    const char* name;
    api::ChatMessage m;
    // A reference, so the two lists above have to outlive the table.
    const std::vector<int64_t>& topics;
    bool want;
  } cases[] = {
      {"plain", msg([](auto&) {}), topic5, true},
      {"own", msg([](auto& m) { m.Author = "ac_me"; }), topic5, false},
      {"no author", msg([](auto& m) { m.Author = ""; }), topic5, false},
      {"blank", msg([](auto& m) { m.Body = "  \n"; }), topic5, false},
      {"to me", msg([](auto& m) { m.To = std::vector<std::string>{"ac_me"}; }), topic5, false},
      {"to another", msg([](auto& m) { m.To = std::vector<std::string>{"ac_bo"}; }), topic5, true},
      {"a secretary's", msg([](auto& m) { m.BySecretary = true; }), topic5, false},
      {"declined", msg([](auto& m) { m.Declined = true; }), topic5, false},
      {"a session's", msg([](auto& m) { m.BySession = "se_1"; }), topic5, false},
      {"an agent's", msg([](auto& m) { m.ByAgent = "rev"; }), topic5, false},
      {"a hook's", msg([](auto& m) { m.HookFacts = std::make_shared<api::HookFacts>(); }), topic5,
       false},
      {"another topic", msg([](auto& m) { m.Topic = 6; }), topic5, false},
      {"outside topics", msg([](auto& m) { m.Topic.reset(); }), topic5, false},
      {"whole chat", msg([](auto& m) { m.Topic = 6; }), whole, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Admitted(c.m, "ac_me", c.topics), c.want) << c.name;
}

TEST_F(HandedTest, CandidatesStartAtTheChatsEndAndKeepWithinTheBudget) {
  // Watches one whole group, a chat of two and a single topic of another group, written as chat
  // and topic number.
  watch_ = {"grp", "two", "tpc:5"};
  candidates_ = "observe";
  budget_ = 3;
  Build(true);
  chats_.Chat("grp", true, "Crew").TopicTitles[9] = "Ops";
  chats_.Chat("two", false, "Ann");
  chats_.Chat("tpc", true, "Topics");
  chats_.Say("grp", "ac_ann", "before the watch");
  chats_.Say("two", "ac_ann", "hello");
  // The first look at a chat only puts the cursor at its end, so what was said before the watch
  // began is not offered: 1 for grp and two, and 0 for tpc, where nothing has been said.
  parts_->candidates.takeCandidates();
  EXPECT_EQ(StateKey("candidate-seen:grp"), "1");
  EXPECT_EQ(StateKey("candidate-seen:two"), "1");
  EXPECT_EQ(StateKey("candidate-seen:tpc"), "0");
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_candidate"), 0);

  // Two rows of the last day: one judged (counted), one over the budget (not counted).
  store_->Commit([this](store::Tx& tx) {
    // Both rows are an hour old and so within the day that the budget covers. The judged one uses
    // one of the three places, the one over the budget uses none, and two places are left.
    const int64_t now = base::UnixMilli(clock_.Now());
    for (int64_t seq : {100, 101}) {
      tx.Exec(
          "INSERT INTO secretary_candidate (chat, seq, place, author, body, state, mode, at) "
          "VALUES ('old', ?, 'Old', 'ac_ann', 'b', ?, 'observe', ?)",
          seq, seq == 100 ? 4 : 3, now - 3600 * 1000);
    }
  });
  chats_.Say("grp", "ac_ann", std::string(400, 'a'));
  chats_.Say("grp", "ac_me", "mine");
  // One character too long: the body is cut to 399 characters and an ellipsis, which makes 400
  // again, while the message of exactly 400 is kept whole.
  chats_.Say("grp", "ac_ann", std::string(401, 'b'), 9);
  chats_.Say("grp", "ac_ann", "third");
  chats_.Say("grp", "ac_ann", "fourth");
  chats_.Say("two", "ac_ann", "a chat of two is never watched for candidates");
  chats_.Say("tpc", "ac_ann", "in topic 5", 5);
  chats_.Say("tpc", "ac_ann", "in topic 6", 6);
  // grp#2 and grp#4 fill the two free places in state 1. grp#5, grp#6 and tpc#1 are recorded in
  // state 3, over the budget. The person's own message, topic 6 and the chat of two leave no row.
  parts_->candidates.takeCandidates();
  // The cursor moves past messages that were not admitted as well, so they are not read again at
  // the next look.
  EXPECT_EQ(StateKey("candidate-seen:grp"), "6");
  EXPECT_EQ(StateKey("candidate-seen:two"), "2");
  EXPECT_EQ(StateKey("candidate-seen:tpc"), "2");
  std::vector<std::pair<std::string, int64_t>> rows;
  store_->Read([&](store::Tx& tx) {
    tx.Query(
        "SELECT chat || '#' || seq || ' ' || body, state FROM secretary_candidate WHERE "
        "chat != 'old' ORDER BY chat, seq",
        {}, [&](const store::Row& r) {
          rows.emplace_back(r.Text(0), r.Int64(1));
          return true;
        });
  });
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"grp#2 " + std::string(400, 'a'), 1},
      {"grp#4 " + std::string(399, 'b') + "\u2026", 1},
      {"grp#5 third", 3},
      {"grp#6 fourth", 3},
      {"tpc#1 in topic 5", 3},
  };
  EXPECT_EQ(rows, want);

  // The waiting ones go to the secretary last; once given they may be judged.
  std::vector<Card> cards = parts_->candidates.CandidateCards();
  // Rows over the budget are kept for the record but give no card.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].Ref, "grp:4");
  EXPECT_EQ(cards[1].Title,
            "Candidate: ann in the group chat Crew, topic \"Ops\", to nobody in particular; "
            "observe only");
  EXPECT_EQ(cards[1].Body, "chat_id grp, topic 9\n  #4 ann: " + std::string(399, 'b') + "\u2026");
  api::JudgeCandidateRequest judge;
  judge.WriteMeta = WMeta("j1");
  judge.Chat = "grp";
  judge.Seq = 4;
  // The decision is trimmed before it is compared, so it is answered as "act" further down.
  judge.Decision = " act ";
  judge.Reason = "they asked for a hand with it";
  EXPECT_EQ(Refusal([&] { parts_->candidates.JudgeCandidate(judge); }),
            "secretary.no_candidate_given_secretary")
      << "still waiting";
  // Only this card is acknowledged; the one for grp#2 stays waiting, and it is the one that comes
  // back at the end of the test.
  cards[1].Ack();
  const api::JudgeCandidateResult judged = parts_->candidates.JudgeCandidate(judge);
  EXPECT_EQ(judged.Candidate->State, "judged");
  EXPECT_EQ(judged.Candidate->GetDecision(), "act");
  EXPECT_EQ(judged.Candidate->GetTopicTitle(), "Ops");
  // The candidate is judged by now, and the same id and request still get the first answer.
  EXPECT_EQ(parts_->candidates.JudgeCandidate(judge).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  judge.WriteMeta = WMeta("j2");
  // One character over the limit of 500.
  judge.Reason = std::string(501, 'r');
  EXPECT_EQ(Refusal([&] { parts_->candidates.JudgeCandidate(judge); }),
            "secretary.candidate_reason_1_characters");
  judge.Reason = "over";
  // Row grp#5 was over the budget and so has not been given, and a candidate that was not given
  // cannot be judged. The id j2 can be used again because the refusals before it stored nothing.
  judge.Seq = 5;
  EXPECT_EQ(Refusal([&] { parts_->candidates.JudgeCandidate(judge); }),
            "secretary.no_candidate_given_secretary")
      << "over the budget";
  judge.Decision = "maybe";
  EXPECT_EQ(Refusal([&] { parts_->candidates.JudgeCandidate(judge); }),
            "secretary.candidate_decision_act_ignore");
  const auto listed = parts_->candidates.candidateList();
  ASSERT_FALSE(listed.empty());
  // The five rows taken here and the two older ones.
  EXPECT_EQ(listed.size(), 7u);

  // Off: no cards, and the cursors go; on again, each chat starts at its end.
  candidates_ = "off";
  // Switching off deletes the cursors, so that messages from the time in between are not taken up
  // later.
  parts_->candidates.takeCandidates();
  EXPECT_TRUE(parts_->candidates.CandidateCards().empty());
  EXPECT_EQ(StateKey("candidate-seen:grp"), "<none>");
  candidates_ = "auto";
  chats_.Say("grp", "ac_ann", "while off");
  // Switched on again, grp starts at its present end, 7. The message said while it was off
  // therefore lies behind the cursor and gives no row.
  parts_->candidates.takeCandidates();
  EXPECT_EQ(StateKey("candidate-seen:grp"), "7");
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_candidate WHERE seq = 7"), 0);
  EXPECT_EQ(parts_->candidates.CandidateCards().size(), 1u) << "the old waiting row comes again";
}

TEST_F(HandedTest, AMessageInATopicAFollowedWorkerOwnsIsNoCandidate) {
  watch_ = {"grp"};
  candidates_ = "auto";
  Build(true);
  chats_.Chat("grp", true, "Crew");
  parts_->candidates.takeCandidates();
  store_->Commit([](store::Tx& tx) {
    // Both rows are needed for the effect: the topic is owned, and its worker is followed on this
    // device.
    tx.Exec("INSERT INTO secretary_followed (session_id, since) VALUES ('se_work', 1)");
    tx.Exec(
        "INSERT INTO secretary_owned (object, kind, worker, how, at) VALUES ('chat:grp:3', "
        "'topic', 'se_work', 'asked', 1)");
  });
  chats_.Say("grp", "ac_ann", "owned", 3);
  chats_.Say("grp", "ac_ann", "not owned", 4);
  parts_->candidates.takeCandidates();
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_candidate"), 1);
  // Sequence 1 was said in topic 3, which the worker owns, so only sequence 2 from topic 4 becomes
  // a candidate.
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_candidate WHERE seq = 2"), 1);
}

// Puts in a row waiting to be given, in state 1, with the item's name worked into title and text
// so that turns and cards can be told apart. at sets its place in the order.
void Pass(store::Store& st, const std::string& item, const std::string& kind,
          const std::string& version, const std::string& worker, int64_t at) {
  st.Commit([&](store::Tx& tx) {
    tx.Exec(
        "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, state, "
        "at) VALUES (?, ?, ?, ?, 'gh:1#2', ?, ?, 1, ?)",
        item, kind, version, worker, "title of " + item, "turn of " + item, at);
  });
}

TEST_F(HandedTest, PassedEventsAreGivenAtTheWorkersPromptAndToldOnce) {
  Build(true);
  sessions_.Add(Summary("se_idle", "idle worker", api::SessionStatus::IDLE, ""));
  sessions_.Add(Summary("se_busy", "busy worker", api::SessionStatus::WORKING, ""));
  sessions_.Add(Summary("se_exited", "exited worker", api::SessionStatus::IDLE, ""));
  sessions_.Add(Summary("se_wait", "waiting worker", api::SessionStatus::IDLE, ""));
  sessions_.Add(Summary("se_bad", "refusing worker", api::SessionStatus::IDLE, ""));
  // Busy: its runtime is ready, but it is not among the sessions at a prompt, so its row has to
  // wait.
  sessions_.all["se_busy"]->Runtime = std::make_shared<api::Runtime>();
  sessions_.all["se_busy"]->Runtime->State = api::RuntimeState::READY;
  sessions_.all["se_exited"]->Runtime = std::make_shared<api::Runtime>();
  // The runtime's id becomes part of the command id that opens the session again, so a later exit
  // of another runtime gives a new id.
  sessions_.all["se_exited"]->Runtime->ID = "rt_9";
  sessions_.all["se_exited"]->Runtime->State = api::RuntimeState::EXITED;
  sessions_.at_prompt = {"se_idle", "se_wait", "se_bad"};
  // Both of these workers seem to be at their prompt and refuse only when the turn is typed; the
  // kind of refusal decides whether the row waits or is settled.
  sessions_.refusals["se_wait"] = [] { throw fail::SessionAgentNotAtPrompt(); };
  sessions_.refusals["se_bad"] = [] { throw fail::SecretaryOwnConversation(); };
  Pass(*store_, "in_1", "card", "7", "se_idle", 1);
  Pass(*store_, "chat:grp:4", "message", "4", "se_idle", 2);
  Pass(*store_, "in_2", "card", "3", "se_busy", 3);
  Pass(*store_, "in_3", "card", "3", "se_exited", 4);
  Pass(*store_, "in_4", "card", "3", "se_wait", 5);
  Pass(*store_, "in_5", "card", "3", "se_bad", 6);
  parts_->passing.givePassed();

  // The id is "pass." and the first 24 hex digits of a hash over item, version and worker, so
  // another try at the same row uses the same id.
  const std::string id1 = "pass." + base::Sha256Hex("in_1\n7\nse_idle").substr(0, 24);
  ASSERT_EQ(sessions_.turns.size(), 2u);
  EXPECT_EQ(sessions_.turns[0], id1 + " se_idle card in_1\nturn of in_1");
  EXPECT_NE(sessions_.turns[1].find(" se_idle chat-message chat:grp:4\n"), std::string::npos);
  const std::string id3 = "pass." + base::Sha256Hex("in_3\n3\nse_exited").substr(0, 24);
  // The exited worker is only opened in this pass. Its row stays in state 1 until a later pass
  // finds it at its prompt.
  EXPECT_EQ(sessions_.opened, std::vector<std::string>{id3 + ".open.rt_9 se_exited"});
  std::map<std::string, std::pair<int64_t, std::string>> states;
  store_->Read([&](store::Tx& tx) {
    tx.Query("SELECT item, state, why FROM secretary_passed", {}, [&](const store::Row& r) {
      states[r.Text(0)] = {r.Int64(1), r.Text(2)};
      return true;
    });
  });
  // State 2 means given, 1 still waiting, and 3 not given, with the reason beside it.
  const std::map<std::string, std::pair<int64_t, std::string>> want = {
      {"in_1", {2, ""}}, {"chat:grp:4", {2, ""}},
      {"in_2", {1, ""}}, {"in_3", {1, ""}},
      {"in_4", {1, ""}}, {"in_5", {3, "that is the secretary's own conversation"}},
  };
  EXPECT_EQ(states, want);

  std::vector<Card> cards = parts_->passing.PassedCards();
  // Two rows were given and one was refused for good; the three that still wait have nothing to
  // tell yet.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].Kind, "passed");
  EXPECT_EQ(cards[0].Body, "message chat:grp:4 of gh:1#2, owned by session se_idle: given to it")
      << "settled together: by item";
  EXPECT_EQ(cards[1].Title, "Passed to \"idle worker\": title of in_1");
  EXPECT_EQ(cards[1].Body, "inbox item in_1 of gh:1#2, owned by session se_idle: given to it");
  EXPECT_EQ(cards[2].Body,
            "inbox item in_5 of gh:1#2, owned by session se_bad: not given (that is the "
            "secretary's own conversation)");
  // Once acknowledged, a settled row is not told again.
  for (Card& c : cards) c.Ack();
  EXPECT_TRUE(parts_->passing.PassedCards().empty());
  parts_->passing.givePassed();
  EXPECT_EQ(sessions_.turns.size(), 2u) << "given once";
}

TEST(PassLaterTest, OnlyRefusalsThatTypedNothingWait) {
  // True means that the row may wait for another try. That is so only when the refusal shows that
  // nothing was typed; after a plain error the turn may have gone in, and a second try could type
  // it twice.
  const struct {
    const char* name;
    std::function<void()> fn;
    bool want;
  } cases[] = {
      {"not at a prompt", [] { throw fail::SessionAgentNotAtPrompt(); }, true},
      {"bad argument", [] { throw fail::SecretaryOwnConversation(); }, false},
      {"plain error", [] { throw base::Error("boom"); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.fn();
    } catch (const std::exception& e) {
      EXPECT_EQ(PassLater(e), c.want) << c.name;
    }
  }
}

// A worker's rows are given in the order they were made: one that must wait (refused for now,
// the worker typing) holds the worker's later rows back, though the worker is at its prompt again
// before they come up.
TEST_F(HandedTest, AWorkersRowsAreGivenInTheirOrderWhenOneMustWait) {
  Build(true);
  sessions_.Add(Summary("se_one", "one worker", api::SessionStatus::IDLE, ""));
  sessions_.at_prompt = {"se_one"};
  int refused = 0;
  // Refuses the first attempt and lets the later ones through, so the worker would accept row 10
  // in the same pass if row 9 did not hold it back.
  sessions_.refusals["se_one"] = [&refused] {
    if (refused++ == 0) throw fail::SessionAgentNotAtPrompt();
  };
  // Made in one write, as a pass makes them: one time, their order the insertion's.
  Pass(*store_, "in_1", "card", "9", "se_one", 5);
  // The versions are chosen so that sorting them as text would give 10, 11, 9; with equal times,
  // only the order of insertion gives 9, 10, 11.
  Pass(*store_, "in_1", "card", "10", "se_one", 5);
  Pass(*store_, "in_1", "card", "11", "se_one", 5);
  parts_->passing.givePassed();
  EXPECT_TRUE(sessions_.turns.empty()) << "the first waits, and the rest behind it";
  parts_->passing.givePassed();
  ASSERT_EQ(sessions_.turns.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string version = std::to_string(9 + i);
    // The part compared is the whole command id: five characters of "pass." and 24 hex digits.
    EXPECT_EQ(sessions_.turns[i].substr(0, 5 + 24),
              "pass." + base::Sha256Hex("in_1\n" + version + "\nse_one").substr(0, 24))
        << i;
  }
}

TEST_F(HandedTest, PassedItemsAreMarkedReadAndAGoneItemCountsAsMarked) {
  Build(true);
  Pass(*store_, "in_1", "card", "1", "se_work", 1);
  Pass(*store_, "in_1", "card", "2", "se_work", 2);
  Pass(*store_, "in_gone", "card", "1", "se_work", 3);
  Pass(*store_, "in_down", "card", "1", "se_work", 4);
  Pass(*store_, "chat:grp:4", "message", "4", "se_work", 5);
  // Item in_1 has two rows but is marked once, for both of them. The chat message is no inbox item
  // and is left out.
  parts_->passing.markPassed();
  EXPECT_EQ(inbox_.marked, (std::vector<std::string>{"in_1", "in_gone", "in_down"}));
  // The two rows of in_1 and the one of in_gone. An item that no longer exists counts as marked,
  // since trying again could not change anything.
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_passed WHERE marked = 1"), 3);
  parts_->passing.markPassed();
  EXPECT_EQ(inbox_.marked.back(), "in_down") << "tried again";
  // Three attempts in the first pass and one in the second, for in_down alone, since its row was
  // not recorded as marked.
  EXPECT_EQ(inbox_.marked.size(), 4u);
}

TEST_F(HandedTest, AWorkerHandsBackAMessagePassedToIt) {
  Build(true);
  Pass(*store_, "chat:grp:4", "message", "4", "se_work", 1);
  const auto req = [](const std::string& id, const std::string& session, int64_t seq,
                      const std::string& reason) {
    api::HandBackMessageRequest r;
    r.WriteMeta = WMeta(id);
    r.SessionID = session;
    r.Chat = "grp";
    r.Seq = seq;
    r.Reason = reason;
    return r;
  };
  // The reason has to have between 1 and 500 characters after trimming, and the message must have
  // been passed to the very session that hands it back.
  const struct {
    const char* name;
    api::HandBackMessageRequest r;
    const char* want;
  } refused[] = {
      {"blank reason", req("b1", "se_work", 4, "  "), "secretary.hand_back_reason"},
      {"501 characters", req("b2", "se_work", 4, std::string(501, 'r')),
       "secretary.hand_back_reason"},
      {"another session", req("b3", "se_other", 4, "not mine"), "secretary.hand_back_not_passed"},
      {"not passed", req("b4", "se_work", 5, "not mine"), "secretary.hand_back_not_passed"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Refusal([&] { parts_->passing.HandBackMessage(c.r); }), c.want) << c.name;
  // Exactly 500 characters, the longest reason taken.
  const api::HandBackMessageRequest ok = req("b5", "se_work", 4, std::string(500, 'r'));
  EXPECT_EQ(parts_->passing.HandBackMessage(ok).Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(parts_->passing.HandBackMessage(ok).Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // A new id on a message already handed back is refused; only the id that did it gets the answer
  // again.
  EXPECT_EQ(Refusal([&] { parts_->passing.HandBackMessage(req("b6", "se_work", 4, "again")); }),
            "secretary.hand_back_already");
  // The key is made from the passed item and its version, here chat:grp:4 and 4.
  const std::optional<HandedBack> back =
      base::record_json::Decode<HandedBack>(StateKey("back:chat:grp:4@4"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->worker, "se_work");
  EXPECT_EQ(back->object, "gh:1#2");
  EXPECT_EQ(back->seq, 4);
  EXPECT_EQ(back->reason, std::string(500, 'r'));
  // Given back by the worker itself; the flag is true only for what comes back because nobody
  // answered.
  EXPECT_FALSE(back->automatic);
}

TEST_F(HandedTest, OwnedTopicsPassTheirNewMessagesAndUnansweredOnesComeBack) {
  Build(true);
  store_->Commit([](store::Tx& tx) {
    tx.Exec("INSERT INTO secretary_followed (session_id, since) VALUES ('se_work', 1)");
    tx.Exec(
        "INSERT INTO secretary_owned (object, kind, worker, how, at) VALUES ('chat:grp:7', "
        "'topic', 'se_work', 'asked', 1)");
    tx.Exec("INSERT INTO secretary_state (key, value) VALUES ('topic-seq:chat:grp:7', '3')");
  });
  port::TopicView& t = inbox_.topics[{"grp", 7}];
  t.With = "Crew";
  t.Title = "Ops";
  t.Reply = std::make_shared<api::ChatReplyRequest>();
  // The request for a reply covers message 4 alone, so whatever the worker writes after 4 answers
  // it.
  t.Reply->FromSeq = 4;
  t.Reply->LastSeq = 4;
  t.Reply->State = "person";
  // With the cursor at 3, only message 4 is to be passed: 3 was seen before, 5 is the person's
  // own, 6 was written by a session, and 8 was withdrawn.
  t.Messages = {
      {.Seq = 3, .Author = "ann", .Body = "before the cursor"},
      {.Seq = 4, .Author = "ann", .Body = "  can someone look?  ", .Asked = true},
      {.Seq = 5, .Author = "me", .Body = "mine", .Mine = true},
      {.Seq = 6, .Author = "bot", .Body = "a session's", .BySession = "se_other"},
      {.Seq = 8, .Author = "ann", .Body = "", .Retracted = true},
  };
  parts_->passing.passTopics();
  // The cursor goes to the last message seen and not to the last one passed, so 5, 6 and 8 are not
  // looked at again.
  EXPECT_EQ(StateKey("topic-seq:chat:grp:7"), "8");
  std::vector<std::string> rows;
  store_->Read([&](store::Tx& tx) {
    tx.Query("SELECT item || '|' || title || '|' || text FROM secretary_passed", {},
             [&](const store::Row& r) {
               rows.push_back(r.Text(0));
               return true;
             });
  });
  // The text names the chat, the topic and its owner, and says that a reply was asked for; the
  // message's own spaces are trimmed.
  EXPECT_EQ(rows, std::vector<std::string>{
                      "chat:grp:4|ann, #4 in the topic \"Ops\" of Crew|A message in Crew (chat_id "
                      "grp), topic \"Ops\" (7), which this session owns, passed on by the "
                      "person's secretary:\n#4 ann, asking the person for a reply: can someone "
                      "look?"});
  EXPECT_TRUE(inbox_.replies.empty()) << "the worker has not written yet";

  // Left unanswered for the stall time, it comes back once, by itself.
  stall_ = 30 * base::kMinute;
  // No time has gone by since the message was passed, so nothing is due yet; 31 minutes later the
  // limit of 30 is behind it.
  parts_->passing.handBackUnanswered();
  EXPECT_EQ(StateKey("back:chat:grp:4@4"), "<none>") << "not yet";
  clock_.Advance(31 * base::kMinute);
  parts_->passing.handBackUnanswered();
  const std::optional<HandedBack> back =
      base::record_json::Decode<HandedBack>(StateKey("back:chat:grp:4@4"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "it did not answer in 30m");
  EXPECT_TRUE(back->automatic);
  // The row is settled as not given and already told in the same step; otherwise the secretary
  // would hear of the message twice, once as passed and once as handed back.
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_passed WHERE state = 3 AND told = 1"),
            1);
  const std::string first = StateKey("back:chat:grp:4@4");
  clock_.Advance(31 * base::kMinute);
  parts_->passing.handBackUnanswered();
  // Compares the stored text as a whole, so even a fresh time written into it would show.
  EXPECT_EQ(StateKey("back:chat:grp:4@4"), first) << "handed back once";
  EXPECT_TRUE(parts_->passing.PassedCards().empty()) << "the back card tells it instead";

  std::vector<Card> cards = parts_->passing.HandedBackCards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Ref, "grp:7:4");
  EXPECT_EQ(cards[0].Title,
            "Not answered by \"fix the parser\": ann, in the group chat Crew, topic \"Ops\"; "
            "reply wanted");
  EXPECT_EQ(cards[0].Body,
            "chat_id grp, topic 7, owned by session se_work: it did not answer in 30m\n"
            "  #4 ann: can someone look?");
  // Acknowledging does three things, checked below: the card is not given again, the reply request
  // in the topic is marked as being worked on, and the message is noted as told and open.
  cards[0].Ack();
  EXPECT_TRUE(parts_->passing.HandedBackCards().empty());
  EXPECT_EQ(inbox_.replies, std::vector<std::string>{"chat.grp.4.working grp 7 working"});
  EXPECT_EQ(Count(*store_,
                  "SELECT COUNT(*) FROM secretary_chat_told WHERE chat = 'grp' AND "
                  "seq = 4 AND open = 1 AND topic = 7"),
            1);

  // The worker writing after the request's last message marks it answered, once.
  t.Messages.push_back({.Seq = 9, .Author = "bot", .Body = "on it", .BySession = "se_work"});
  parts_->passing.passTopics();
  EXPECT_EQ(inbox_.replies.back(), "topic-answered.grp.7.4 grp 7 answered");
  // The answer also closes the note that was left open for the secretary.
  EXPECT_EQ(Count(*store_, "SELECT COUNT(*) FROM secretary_chat_told WHERE open = 1"), 0);
  EXPECT_EQ(StateKey("topic-seq:chat:grp:7"), "9");
}

// An inbox item at the given version that stands for the object gh:1#2, with a title and link of
// its own that differ from those of the object's events.
std::shared_ptr<api::InboxItem> ObjectItem(const std::string& id, int64_t version) {
  auto it = std::make_shared<api::InboxItem>();
  it->ID = id;
  it->Title = "Checks failed on #2";
  it->State = api::InboxState::UNREAD;
  it->UpdatedAt = "2026-03-04T06:00:00.000Z";
  it->Object = "gh:1#2";
  it->Version = version;
  it->HookFacts = std::make_shared<api::HookFacts>();
  it->HookFacts->URL = "https://example.com/pr/2";
  it->Reasons = std::vector<api::InboxReason>{api::InboxReason::HOOK};
  return it;
}

TEST_F(HandedTest, AnOwnedObjectsNewEventsArePassedInSourceTimeOrder) {
  Build(true);
  // Version 6 has no source time and stays after 5; 8 happened before 7.
  objects_.Add("gh:1#2", 4, "opened", 1);
  objects_.Add("gh:1#2", 5, "review", 10);
  objects_.Add("gh:1#2", 6, "comment", -1);
  objects_.Add("gh:1#2", 7, "push", 30);
  objects_.Add("gh:1#2", 8, "check", 20);
  objects_.Add("gh:1#2", 9, "closed", 40);
  // Reading after version 4 leaves out "opened". By source time 8 (20) comes before 7 (30), while
  // 6, which has no time, keeps its place behind 5. The last one, 9, is the item's own version, so
  // it takes the item's title.
  const std::vector<ItemEvent> got = parts_->passing.readEvents(*ObjectItem("in_1", 9), "4");
  std::vector<std::string> seen;
  for (const ItemEvent& e : got) seen.push_back(e.Version + " " + e.Title);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "5 Fix the parser (#2) \u00b7 review", "6 Fix the parser (#2) \u00b7 comment",
                      "8 Fix the parser (#2) \u00b7 check", "7 Fix the parser (#2) \u00b7 push",
                      "9 Checks failed on #2"}));
  EXPECT_EQ(got.front().Text, "event 5");

  // The first card of an object passes the item itself; an unknown object falls back to it.
  const std::vector<ItemEvent> first = parts_->passing.readEvents(*ObjectItem("in_1", 9), "");
  // With no earlier version to start from there is no telling which events are new, so the
  // object's history is not read and only the item is passed.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (ItemEvent{"9", "Checks failed on #2", "", "https://example.com/pr/2"}));
  std::shared_ptr<api::InboxItem> other = ObjectItem("in_2", 9);
  other->Object = "gh:1#3";
  EXPECT_EQ(parts_->passing.readEvents(*other, "4").size(), 1u) << "NOT_FOUND: the item itself";
  // The last version passed is the item's present one, so nothing is new.
  EXPECT_TRUE(parts_->passing.readEvents(*ObjectItem("in_1", 9), "9").empty());

  // The eleventh read of a pass is left to a later look.
  for (int i = 2; i < 10; ++i) parts_->passing.readEvents(*ObjectItem("in_1", 9), "4");
  EXPECT_EQ(Refusal([&] { parts_->passing.readEvents(*ObjectItem("in_1", 9), "4"); }),
            "not a refusal: secretary: the object's events are read at a later look");
}

TEST_F(HandedTest, AHandedItemsCardListsItsObjectsEventsSinceItWasLastGiven) {
  Build(true);
  // Twenty events with short texts, apart from number 8 with 90 letters and number 20 with 1300,
  // which are there to be cut. The two spaces after "word" come out as one.
  for (int v = 1; v <= 20; ++v) {
    objects_.Add("gh:1#2", v, "push", v,
                 "word  " + std::string(v == 8    ? 90
                                        : v == 20 ? 1300
                                                  : 3,
                                        'w'));
  }
  std::shared_ptr<api::InboxItem> item = ObjectItem("in_1", 6);
  inbox_.items.push_back(item);
  parts_->handed.Hand(HandReq("c1", "in_1"));
  // Says that the entry was last given at version 5, without going through an earlier card.
  store_->Commit([](store::Tx& tx) { tx.Exec("UPDATE secretary_handed SET seen = 5"); });
  const auto body = [&] {
    std::vector<Card> cards = parts_->handed.HandedCards();
    return cards.empty() ? std::string() : cards[0].Body;
  };
  // The one newer event is the item itself, which the card already describes, so a list appears
  // only from two new events on.
  EXPECT_EQ(body().find("events since"), std::string::npos) << "seen 5 at version 6: none";
  item->Version = 7;
  EXPECT_EQ(body(),
            "the inbox entry \"Checks failed on #2\" (hook, last by someone); ref \"in_1\"\n"
            "Its object's events since you were last given it:\n"
            "- v6 push: word www\n"
            "- v7 push: word www");
  // Of 15 events the first ten are cut at 80 characters, the last five at 1200.
  item->Version = 20;
  // Seen 5 and version 20 make 15 events. v8 is among the first ten: "word ", 74 letters and the
  // ellipsis make 80 characters. v20 is among the last five: 5, 1194 and 1 make 1200.
  const std::string twelve = body();
  EXPECT_NE(twelve.find("- v8 push: word " + std::string(74, 'w') + "\u2026\n"), std::string::npos)
      << twelve;
  EXPECT_NE(twelve.find("- v20 push: word " + std::string(1194, 'w') + "\u2026"),
            std::string::npos);
  // Given with the card, the entry's seen moves to the item's version.
  parts_->handed.HandedCards()[0].Ack();
  EXPECT_EQ(Row("in_1").seen, 20);
  // Puts the entry back in the queue as if it had not been given: 0 stands for no version seen,
  // and then the card has no point from which to list events.
  store_->Commit([](store::Tx& tx) { tx.Exec("UPDATE secretary_handed SET seen = 0, state = 1"); });
  EXPECT_EQ(body().find("events since"), std::string::npos) << "never given, never passed";
}

TEST_F(TakeOverTest, ADeviceHoldingSomethingTakesNothingAndAFailedTurnHoldsBatchesBack) {
  api::GetAccountSecretaryResult kept;
  kept.Holds = std::make_shared<api::SecretaryHolds>();
  kept.Holds->Device = "dev_a";
  kept.Holds->At = "2026-03-04T05:06:07.890Z";
  auto entry = std::make_shared<api::Handed>();
  entry->Ref = "se_1";
  entry->Kind = "session";
  entry->Title = "session \"work\" (idle)";
  entry->State = api::HandedState::QUEUED;
  entry->HandedAt = "2026-03-04T05:00:00.000Z";
  kept.Holds->Handed = std::vector<std::shared_ptr<api::Handed>>{entry};
  reads_.Secretary(kept);
  host_.Set("dev_b");

  // Already following a session here: nothing is taken, the mark is kept, no turn is owed.
  Open(b_, "dev_b");
  b_.sessions.Add(Summary("se_1", "work", api::SessionStatus::IDLE, ""));
  // One followed session is enough for the device to count as holding something; taking another
  // device's state on top of that would mix the two.
  b_.store->Commit([](store::Tx& tx) {
    tx.Exec("INSERT INTO secretary_followed (session_id, since) VALUES ('se_9', 1)");
  });
  StateRead(b_);
  b_.parts->handed.seedHolds();
  // The mark is written although nothing was taken, so the same snapshot is settled for this
  // device and is not tried again later.
  EXPECT_EQ(Value(*b_.store, "seeded:acc_1"), "dev_a@2026-03-04T05:06:07.890Z");
  EXPECT_EQ(Count(*b_.store, "SELECT COUNT(*) FROM secretary_handed"), 0);
  EXPECT_FALSE(b_.parts->handed.TellTakenOver("se_sec"));

  // A device holding nothing takes it; a turn that cannot be typed holds batches back.
  Device c;
  Open(c, "dev_c");
  // Only now does dev_c host the secretary; its reading of the account comes after this, so it
  // finds itself as the host.
  host_.Set("dev_c");
  c.sessions.Add(Summary("se_1", "work", api::SessionStatus::IDLE, ""));
  StateRead(c);
  c.parts->handed.seedHolds();
  EXPECT_EQ(Count(*c.store, "SELECT COUNT(*) FROM secretary_handed WHERE ref = 'se_1'"), 1);
  c.sessions.refuse_turns = true;
  // The turn could not be typed, yet the answer is true: the secretary must hear of the move
  // before it gets other work.
  EXPECT_TRUE(c.parts->handed.TellTakenOver("se_sec")) << "no batch while it is owed";
  // The owed turn is kept in the store until it has been typed, so it does not depend on this
  // object living on.
  EXPECT_NE(Value(*c.store, "taken-over"), "<none>");
  c.sessions.refuse_turns = false;
  // This time the turn goes in, and true still holds back the batch for this call; the next call
  // finds nothing owed.
  EXPECT_TRUE(c.parts->handed.TellTakenOver("se_sec"));
  EXPECT_EQ(c.sessions.turns.size(), 1u);
  EXPECT_FALSE(c.parts->handed.TellTakenOver("se_sec"));
  c.parts.reset();
}

// The bound one element at a time, as the snapshot is specified to trim.
std::string TrimmedOneByOne(api::SecretaryHolds h, int64_t left_out) {
  // The count of what is left out is part of the JSON and can gain a digit, so the size is
  // measured anew after each element removed.
  const auto encode = [&] {
    if (left_out > 0) h.LeftOut = static_cast<int32_t>(left_out);
    return api::ToJSON(h);
  };
  std::string json = encode();
  // Drafts go first, then passed cards, then owned objects. After those the longer of the followed
  // and handed lists loses its last element, with a tie taken from the handed one.
  while (json.size() > kHeldBytes) {
    if (!h.GetDrafts().empty()) {
      h.Drafts->pop_back();
    } else if (!h.GetPassed().empty()) {
      h.Passed->pop_back();
      // Emptied lists of passed and owned are removed from the record, while an emptied list of
      // drafts stays as an empty list; the bytes compared depend on this.
      if (h.Passed->empty()) h.Passed.reset();
    } else if (!h.GetOwned().empty()) {
      h.Owned->pop_back();
      if (h.Owned->empty()) h.Owned.reset();
    } else if (h.GetFollowed().size() > h.GetHanded().size()) {
      h.Followed->pop_back();
    } else {
      h.Handed->pop_back();
    }
    ++left_out;
    json = encode();
  }
  return json;
}

TEST(BoundedTest, TrimsAsOneElementAtATimeWould) {
  // At 900 the texts of the handed, followed and owned lists alone need 36000, 60000 and 45000
  // bytes, 141000 together and above 128 KiB, so trimming has to pass through drafts and passed
  // cards into the owned ones. At 300 it has less to remove.
  for (const int text : {300, 900}) {
    api::SecretaryHolds h;
    h.Handed.emplace();
    h.Followed.emplace();
    h.Drafts.emplace();
    h.Passed.emplace();
    h.Owned.emplace();
    for (int i = 0; i < 200; ++i) {
      auto d = std::make_shared<api::HeldDraft>();
      d->Chat = "c" + std::to_string(i);
      // The lengths vary from element to element, so trimming by an average size would stop at a
      // different place than this does.
      d->Body = std::string(text / 10 + i % 7, 'd');
      h.Drafts->push_back(d);
      auto p = std::make_shared<api::HeldPassed>();
      p->Item = "in_" + std::to_string(i);
      p->Text = std::string(text + i % 13, 'p');
      h.Passed->push_back(p);
      auto o = std::make_shared<api::HeldOwned>();
      o->Object = "gh:1#" + std::to_string(i);
      o->Worker = std::string(text / 4, 'w');
      h.Owned->push_back(o);
      auto f = std::make_shared<api::HeldFollow>();
      f->SessionID = "se_" + std::to_string(i) + std::string(text / 3, 'f');
      h.Followed->push_back(f);
      auto e = std::make_shared<api::Handed>();
      e->Ref = "in_" + std::to_string(i);
      e->Title = std::string(text / 5, 't');
      h.Handed->push_back(e);
    }
    // Starts with 7 already left out, so the count in the result has to add to that number and not
    // start from zero.
    const std::string want = TrimmedOneByOne(h, 7);
    api::SecretaryHolds got = h;
    // The whole JSON text is compared, which covers the lists kept, the lists removed and the
    // count left out at once.
    EXPECT_EQ(Bounded(got, 7), want) << text;
    EXPECT_LE(want.size(), kHeldBytes);
  }
}

}  // namespace
}  // namespace quav::secretary::service
