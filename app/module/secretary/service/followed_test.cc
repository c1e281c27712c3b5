// The secretary's router over a real store, with the session service as a small fake: owned
// objects (parsing, canonical refs, linked pull requests), follows (Follow, Dispatch, their ends)
// and the news of followed sessions.
#include "app/module/secretary/dal/followed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/drafts_part.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/parts_testing.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/records.h"
#include "app/port/testing/session.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service {
namespace {

using api::SessionStatus;
using testing::Refusal;

// The id is passed on as given, even when empty, which is how the follow test reaches the refusal
// of a missing command id.
std::shared_ptr<api::WriteMeta> CommandMeta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

// Every session of the host, as the session service keeps them.
class FakeSessions : public port::testing::FakePurposeSessions {
 public:
  // Only notes the call, and does not ask whether the session exists. The dispatch test compares
  // these strings to check both the order of calls and their derived command ids.
  void Open(const std::string& id, const std::string& sid) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + id + " " + sid);
  }

  std::shared_ptr<api::SessionSummary> Get(const std::string& id) override {
    std::lock_guard lock(mu);
    ++gets;
    // An id in this set fails with a plain error although the session may exist, which is a
    // different failure from the unknown session below.
    if (unreadable.contains(id)) throw base::Error("the store is busy");
    auto it = all.find(id);
    if (it == all.end()) throw fail::SessionNoSession(id);
    // Hands out a copy, so a later Set() does not change a summary already returned. The copy is
    // shallow: its Session is shared, and Shelve() or Link() shows through.
    return std::make_shared<api::SessionSummary>(*it->second);
  }
  bool Own(const std::string& id) override {
    std::lock_guard lock(mu);
    // Throws for an unknown session, where a plain false would mean a session that is not the
    // secretary's. Follow() has to turn this exception into its own refusal.
    if (!all.contains(id)) throw fail::SessionNoSession(id);
    return own.contains(id);
  }
  api::CreateSessionResult Create(const api::CreateSessionRequest& req) override {
    std::lock_guard lock(mu);
    calls.push_back("create " + req.WriteMeta->CommandID + " " + req.GetAgentName());
    // Numbered by how many sessions there are, so the first one made in an empty fake is se_made0.
    // Tests read the id from the result and do not spell it out.
    const std::string id = "se_made" + std::to_string(all.size());
    // Create() already holds mu, which is not recursive, so it must call AddLocked() and not
    // Add().
    AddLocked(id, "made", SessionStatus::STARTING);
    api::CreateSessionResult out;
    out.Session = all[id]->Session;
    return out;
  }
  api::ListMessagesResult ListMessages(const api::ListMessagesRequest& req) override {
    std::lock_guard lock(mu);
    // For a session without messages operator[] makes an empty list, so reading it succeeds and
    // gives no items.
    const auto& list = messages[req.ID];
    const size_t limit = static_cast<size_t>(req.GetLimit());
    // Keeps the newest ones in their stored order, oldest first: with 25 messages and a limit of
    // 20 the copy starts at index 5.
    const size_t from = list.size() > limit ? list.size() - limit : 0;
    api::ListMessagesResult out;
    out.Items = std::vector<std::shared_ptr<api::Message>>(
        list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
    return out;
  }

  void Add(const std::string& id, const std::string& title, SessionStatus st) {
    std::lock_guard lock(mu);
    AddLocked(id, title, st);
  }
  void Set(const std::string& id, SessionStatus st) {
    std::lock_guard lock(mu);
    // The session must have been added before. For an unknown id operator[] would put in a null
    // pointer and this write would go through it.
    all[id]->Status = st;
  }
  void Shelve(const std::string& id) {
    std::lock_guard lock(mu);
    // Only the state of the inner Session changes; the status stays, so an archived session can
    // still read as idle.
    all[id]->Session->State = api::SessionState::ARCHIVED;
  }
  void Drop(const std::string& id) {
    std::lock_guard lock(mu);
    // Get() and Own() throw for the id from now on. Its messages and its place in the own set
    // remain.
    all.erase(id);
  }
  void Link(const std::string& id, const std::string& repo, int64_t n, int64_t at_ms) {
    std::lock_guard lock(mu);
    auto pr = std::make_shared<api::SessionPullRequest>();
    pr->Repo = repo;
    pr->Number = n;
    // The link's own time is what the ownership test varies: it decides between a link and an
    // ownership recorded earlier or later.
    pr->LinkedAt = base::FormatRFC3339Milli(base::FromUnixMilli(at_ms));
    all[id]->Session->PullRequest = pr;
  }
  // A message of the session's; turn empty for none.
  void Say(const std::string& id, api::MessageAuthor who, const std::string& turn,
           const std::string& text, const std::string& from_session = "") {
    std::lock_guard lock(mu);
    auto m = std::make_shared<api::Message>();
    m->Author = who;
    m->Text = text;
    if (!turn.empty()) m->TurnID = turn;
    if (!from_session.empty()) m->FromSession = from_session;
    // Each message gets the same fixed time. A test that depends on a message's age has to
    // overwrite UpdatedAt itself, as the stall test does.
    m->UpdatedAt = base::FormatRFC3339Milli(base::FromUnixMilli(1'800'000'000'000));
    messages[id].push_back(m);
  }

  // Public, so that a test that changes the maps directly can take the same lock as the methods.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<api::SessionSummary>> all;
  std::map<std::string, std::vector<std::shared_ptr<api::Message>>> messages;
  std::set<std::string> own, unreadable;
  std::vector<std::string> calls;
  int gets = 0;

 private:
  void AddLocked(const std::string& id, const std::string& title, SessionStatus st) {
    // Puts a fresh active session in place of any with the same id. The caller must hold mu.
    auto s = std::make_shared<api::SessionSummary>();
    s->Session = std::make_shared<api::Session>();
    s->Session->ID = id;
    s->Session->Title = title;
    s->Session->State = api::SessionState::ACTIVE;
    s->Status = st;
    all[id] = s;
  }
};

// The chat copy's places: known places with the person's last message and open request.
class FakePlaces : public port::testing::FakeSecretaryRecords {
 public:
  port::ReplyPlace Where(const std::string& chat, int64_t topic) override {
    std::lock_guard lock(mu);
    auto it = all.find(chat + ":" + std::to_string(topic));
    if (it != all.end()) return it->second;
    // The chat is known without this topic: a group's topic 0, or a chat of two by any topic.
    for (const auto& [key, p] : all) {
      // Keys are chat and topic joined by a colon. Cutting at the last colon gives back the chat
      // even when its name holds one.
      if (key.substr(0, key.rfind(':')) != chat) continue;
      port::ReplyPlace other = p;
      // With only ch_group:12 stored, topic 0 is known and topic 5 is not, though both answers say
      // Group. With only ch_two:0 stored, topic 3 is known and not a group, which lets a draft
      // there be refused for its topic and not for its chat.
      other.Known = p.Group ? topic == 0 : true;
      return other;
    }
    return port::ReplyPlace{};
  }
  void Put(const std::string& chat, int64_t topic, int64_t mine, int64_t request_from = 0,
           const std::string& state = "person") {
    std::lock_guard lock(mu);
    port::ReplyPlace p;
    p.Known = true;
    // A place is a group's exactly when its topic is not 0, so a test chooses the kind of chat by
    // the topic it passes.
    p.Group = topic != 0;
    p.Mine = mine;
    // 0 means that no request stands and leaves Request null. Otherwise the request covers one
    // message, its first and last being the same.
    if (request_from != 0) {
      p.Request = std::make_shared<api::ChatReplyRequest>();
      p.Request->FromSeq = request_from;
      p.Request->LastSeq = request_from;
      p.Request->State = state;
    }
    all[chat + ":" + std::to_string(topic)] = p;
  }
  std::mutex mu;
  std::map<std::string, port::ReplyPlace> all;
};

// The chat copy's messages by chat, the person writing as acc_me.
class TailChats : public port::testing::FakeSecretaryRecords {
 public:
  std::optional<port::ChatTail> ChatAfter(const std::string& chat, int64_t after,
                                          int limit) override {
    auto it = all.find(chat);
    // A chat that no test filled is unknown and gives nothing, which differs from a known chat
    // with an empty list of messages.
    if (it == all.end()) return std::nullopt;
    port::ChatTail out;
    out.Me = "acc_me";
    for (const auto& m : it->second) {
      if (m->Seq > after && static_cast<int>(out.Messages.size()) < limit)
        out.Messages.push_back(m);
    }
    return out;
  }
  // live must be set before this is called, as an empty std::function throws. Build() sets it.
  bool Live() override { return live(); }
  std::vector<std::shared_ptr<api::ChatMessage>>& operator[](const std::string& chat) {
    return all[chat];
  }
  std::map<std::string, std::vector<std::shared_ptr<api::ChatMessage>>> all;
  std::function<bool()> live;
};

// Holds one store for the whole test, while Build() makes the parts over it. Calling Build() again
// therefore acts as a restart: what was in memory is gone and what was stored remains.
class RouterTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = OpenStore();
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  }
  void Build() {
    Options o;
    o.Store = store_.get();
    o.Now = &clock_;
    o.Sessions = &sessions_;
    o.Resident = true;
    o.Dir = root_ + "/secretary";
    // Looked at only here, so a test that wants ops must set ops_ before Build(). Without it the
    // records have no sender.
    if (ops_) records_.ops = &sender_;
    chats_.live = [this] { return live_; };
    records_.places = &places_;
    records_.chats = &chats_;
    o.Records = &records_;
    // The lambda reads the fixture's fields on each call, so a test can change follow_reply_ or
    // stall_after_ after Build() and the next round uses the new value.
    o.Choices = [this](const Values&) {
      Choices c;
      c.Enabled = true;
      c.Harness = "echo";
      c.Allow = "read";
      c.FollowReply = follow_reply_;
      c.StallAfter = stall_after_;
      return c;
    };
    parts_ = std::make_unique<testing::Parts>(std::move(o));
  }
  api::FollowResult Follow(const std::string& cmd, const std::string& session,
                           std::vector<std::string> owns = {}, bool once = false,
                           bool stop = false) {
    api::FollowRequest r;
    r.WriteMeta = CommandMeta(cmd);
    r.SessionID = session;
    // Options that were not asked for stay unset and are not sent as empty or false, so the
    // request is the one a caller leaving them out would make.
    if (!owns.empty()) r.Owns = owns;
    if (once) r.Once = true;
    if (stop) r.Stop = true;
    return parts_->follows.Follow(r);
  }
  // The rows of a query, each its columns joined by "|", rows joined by " ".
  std::string Rows(const std::string& sql) {
    // Counts the commas outside brackets before the first " FROM". For "chat, topic, body,
    // coalesce(note, 'NULL'), after_seq, request_from" the comma inside coalesce is at depth 1 and
    // is skipped, leaving five, so six columns. Queries must write FROM in capitals.
    int columns = 1, depth = 0;
    for (char c : sql.substr(0, sql.find(" FROM"))) {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (c == ',' && depth == 0) ++columns;
    }
    std::string out;
    store_->Read([&](store::Tx& tx) {
      tx.Query(sql, {}, [&](const store::Row& r) {
        if (!out.empty()) out += " ";
        for (int c = 0; c < columns; ++c) out += (c ? "|" : "") + r.Text(c);
      });
    });
    return out;
  }
  void Exec(const std::string& sql) {
    store_->Commit([&](store::Tx& tx) { tx.Exec(sql); });
  }
  // One round of news: each item told and acknowledged; their kinds of news by session.
  std::vector<std::string> TellNews() {
    std::vector<std::string> out;
    // Acknowledges before it releases. The other way round, the session would be free while its
    // row still showed the old status, and the same news could be gathered again.
    for (Card& c : parts_->follows.newsCards()) {
      out.push_back(c.Ref);
      bodies_.push_back(c.Body);
      if (c.Ack) c.Ack();
      if (c.Release) c.Release();
    }
    return out;
  }

  std::unique_ptr<store::Store> store_;
  FakeSessions sessions_;
  FakePlaces places_;
  bool live_ = true;
  TailChats chats_;
  port::testing::FakeSecretaryRecords records_;  // the places and chats above, the sender below
  std::function<api::SessionOpResult(const api::SendSessionOpRequest&)> ops_;
  // Sends through ops_.
  class Sender : public port::testing::FakeSecretaryRecords {
   public:
    explicit Sender(RouterTest* t) : t_(t) {}
    api::SessionOpResult SendOp(const api::SendSessionOpRequest& req) override {
      // ops_ is looked up at each call through the fixture, so what it does may depend on
      // variables the test changes later.
      return t_->ops_(req);
    }

   private:
    RouterTest* t_;
  } sender_{this};
  int64_t follow_reply_ = 1500;
  // Zero turns stall news off: stalled() gives up when the wait is not positive. Only the stall
  // test sets another value.
  base::Duration stall_after_{};
  // Declared after the store, the fakes and the sender, which it uses by pointer. Members are
  // destroyed in reverse order, so the parts go first.
  std::unique_ptr<testing::Parts> parts_;
  std::vector<std::string> bodies_;
};

// ---- owned objects ----

TEST(ParseOwnsTest, OneObjectEachAndTheRefusals) {
  const std::vector<std::string> same = {"Owner/Repo#007", "https://github.com/Owner/Repo/pull/7",
                                         "https://github.com/owner/repo/issues/7", "chat:abc:3"};
  const std::vector<OwnedObject> got = ParseOwns(same);
  // Four strings give two objects. Letter case, leading zeros and the two kinds of link all lead
  // to owner/repo#7, so the first three fold into one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (OwnedObject{"github", "owner/repo#7", "owner/repo#7", 0}));
  EXPECT_EQ(got[1], (OwnedObject{"topic", "chat:abc:3", "chat:abc:3", 0}));

  const struct {
    std::vector<std::string> owns;
    const char* key;
  } refused[] = {
      {{"chat:abc:0"}, "secretary.owns_not_an_object"},
      {{"owner/repo#1", "gh:0#5"}, "secretary.owns_not_an_object"},
      {{"owner/repo#0"}, "secretary.owns_not_an_object"},
      {{"gh:123456789012345678901#1"}, "secretary.owns_not_an_object"},
      {std::vector<std::string>(21, "owner/repo#1"), "secretary.owns_too_many"},
  };
  // One bad entry refuses the whole list, even after a good one. The 21 copies name a single
  // object and are still too many, so the limit counts the strings given and not the distinct
  // objects.
  for (const auto& c : refused) {
    EXPECT_EQ(Refusal([&] { ParseOwns(c.owns); }), c.key) << c.owns.front();
  }
  // The loop has already shown that this input throws; here the refusal must also name its field
  // and quote the text it refused.
  try {
    ParseOwns({"chat:abc:0"});
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Field(), "owns");
    EXPECT_NE(e.Message().find("chat:abc:0 is not a pull request"), std::string::npos);
  }
}

api::InboxItem GitHubCard(const std::string& object, const std::string& hook_object) {
  api::InboxItem item;
  item.ID = "in_1";
  // With an empty object the card has only its hook facts, as the field stays unset.
  if (!object.empty()) item.Object = object;
  item.HookFacts = std::make_shared<api::HookFacts>();
  item.HookFacts->Source = "github";
  item.HookFacts->Event = "pull_request.opened";
  item.HookFacts->Object = hook_object;
  return item;
}

TEST_F(RouterTest, ANameBecomesItsCanonicalRefOnceACardNamesBoth) {
  sessions_.Add("se_a", "A", SessionStatus::IDLE);
  Build();
  // Followed before the repository's id was known: kept by its name.
  Follow("c1", "se_a", {"Owner/Repo#7"});
  EXPECT_EQ(Rows("SELECT object, name, worker FROM secretary_owned"),
            "owner/repo#7|owner/repo#7|se_a");

  // A card of the object converts the row and finds its owner.
  const api::InboxItem card = GitHubCard("gh:77#7", "Owner/Repo#7");
  // The ref is taken from the card as it stands, and the name from the hook facts in lower case,
  // the form in which the followed row was stored.
  std::optional<CardObject> about = CardObjectOf(card);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->Object, "gh:77#7");
  EXPECT_EQ(about->Name, "owner/repo#7");
  // The row is still stored under its name, so the owner can only be found that way. The look-up
  // also rewrites the row, which is why the answer already carries gh:77#7.
  auto owner = parts_->follows.cardOwner(about->Object, about->Name);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->first, "se_a");
  EXPECT_EQ(owner->second, "gh:77#7");
  EXPECT_EQ(Rows("SELECT object, name FROM secretary_owned"), "gh:77#7|owner/repo#7");

  // Once the id is learnt from a card, a new name is stored by its canonical ref.
  parts_->follows.learnRepo(card);
  // No card has named number 8. It still becomes gh:77#8, because what was learnt is the
  // repository's id and not a single object's.
  std::vector<OwnedObject> named = ParseOwns({"owner/repo#7", "owner/repo#8"});
  parts_->follows.canonicalOwns(named);
  EXPECT_EQ(named[0].Object, "gh:77#7");
  EXPECT_EQ(named[0].Name, "owner/repo#7");
  EXPECT_EQ(named[1].Object, "gh:77#8");

  // A card whose hook facts come from elsewhere is about nothing; one with a mangled ref too.
  api::InboxItem other = card;
  // The copy shares its HookFacts with card, so this changes card as well. It has to come after
  // the last use of card; the line after next builds a new one.
  other.HookFacts->Source = "gitlab";
  EXPECT_FALSE(CardObjectOf(other));
  // The ref has a leading zero in its id. It is refused and not read as gh:77.
  EXPECT_FALSE(CardObjectOf(GitHubCard("gh:077#7", "owner/repo#7")));
}

TEST_F(RouterTest, OwnershipStaysWithItsOwnerAndMovesToAnother) {
  sessions_.Add("se_a", "A", SessionStatus::IDLE);
  sessions_.Add("se_b", "B", SessionStatus::IDLE);
  Build();
  Follow("c1", "se_a", {"owner/repo#7"});
  // The time column is part of the text compared. After a second has passed, an unchanged text
  // shows that a repeat by the same owner does not renew the record.
  const std::string first = Rows("SELECT worker, how, at FROM secretary_owned");
  clock_.Advance(base::kSecond);
  Follow("c2", "se_a", {"owner/repo#7"});
  EXPECT_EQ(Rows("SELECT worker, how, at FROM secretary_owned"), first);
  Follow("c3", "se_b", {"owner/repo#7"});
  // A single row comes back, so the object moved and was not given a second owner.
  EXPECT_EQ(Rows("SELECT worker FROM secretary_owned"), "se_b");

  // Ownership goes with the follow.
  Follow("c4", "se_b", {}, false, true);
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_owned"), "0");
}

TEST_F(RouterTest, ALinkedPullRequestIsOwnedUnlessItClosed) {
  const int64_t t0 = base::UnixMilli(clock_.Now());
  sessions_.Add("se_a", "A", SessionStatus::IDLE);
  sessions_.Add("se_b", "B", SessionStatus::IDLE);
  Build();
  Follow("c1", "se_a");
  Follow("c2", "se_b");
  // The link carries the time of the follows, as the clock has not moved yet. The later steps set
  // the link's time against the time the ownership was recorded.
  sessions_.Link("se_a", "Owner/Repo", 5, t0);
  parts_->follows.learnPullRequests();
  EXPECT_EQ(Rows("SELECT object, worker, how FROM secretary_owned"),
            "owner/repo#5|se_a|pull_request");

  // It closed while se_a owned it: its link does not bring it back, naming it by hand does.
  parts_->follows.letGoClosed("se_a", "owner/repo#5");
  parts_->follows.learnPullRequests();
  // The link is still on the session, so learning runs over it again. It must not undo the letting
  // go.
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_owned"), "0");
  Follow("c3", "se_a", {"owner/repo#5"});
  EXPECT_EQ(Rows("SELECT worker, how FROM secretary_owned"), "se_a|follow");

  // se_b links it later than se_a came to own it: it moves to se_b.
  clock_.Advance(base::kSecond);
  // One second later than the ownership se_a recorded by hand, so the link is the newer claim and
  // wins.
  sessions_.Link("se_b", "owner/repo", 5, base::UnixMilli(clock_.Now()));
  parts_->follows.learnPullRequests();
  EXPECT_EQ(Rows("SELECT worker FROM secretary_owned"), "se_b");
  // se_a records it again by hand after se_b's link: it stays with se_a.
  clock_.Advance(base::kSecond);
  Follow("c4", "se_a", {"owner/repo#5"});
  // Now se_a's record is a second newer than se_b's link. The link is still there and is read
  // again, but the older claim does not take the object back.
  parts_->follows.learnPullRequests();
  EXPECT_EQ(Rows("SELECT worker FROM secretary_owned"), "se_a");
}

// ---- follows ----

TEST_F(RouterTest, FollowBeginsRenewsAndStops) {
  sessions_.Add("se_a", "A", SessionStatus::IDLE);
  sessions_.Add("se_sec", "secretary", SessionStatus::IDLE);
  sessions_.own.insert("se_sec");
  Build();
  // An unknown session and the secretary's own give the same key: Own() throws for the first and
  // returns true for the second, and Follow() treats both alike.
  EXPECT_EQ(Refusal([&] { Follow("c0", "se_none"); }), "secretary.no_session_follow");
  EXPECT_EQ(Refusal([&] { Follow("c0", "se_sec"); }), "secretary.no_session_follow");
  EXPECT_EQ(Refusal([&] { Follow("", "se_a"); }), "common.must_1_128_characters_letters");
  // Well formed, but no such topic is known. The refusal comes before the write, so the id c0 can
  // be used again.
  EXPECT_EQ(Refusal([&] { Follow("c0", "se_a", {"chat:abc:1"}); }), "secretary.owns_no_such_topic");

  api::FollowResult got = Follow("c1", "se_a");
  EXPECT_EQ(got.Following, std::vector<std::string>{"se_a"});
  EXPECT_EQ(got.Receipt->Outcome, api::WriteOutcome::APPLIED);
  const std::string since = Rows("SELECT since FROM secretary_followed");
  // Writes a status straight into the row, so the check after the two renewals can tell a kept row
  // from one that began anew with nothing seen.
  Exec("UPDATE secretary_followed SET status_seen = 4");
  clock_.Advance(base::kSecond);
  // Again, once: the same row, now a once-follow; a plain follow after leaves the mark.
  Follow("c2", "se_a", {}, true);
  Follow("c3", "se_a");
  EXPECT_EQ(Rows("SELECT since, status_seen FROM secretary_followed"), since + "|4");
  EXPECT_EQ(Rows("SELECT value FROM secretary_state WHERE key = 'follow-once:se_a'"), "1");

  // A repeat answers the stored result, REPLAYED, with today's list.
  Follow("c4", "se_a", {}, false, true);
  got = Follow("c1", "se_a");
  EXPECT_EQ(got.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // se_a was followed when c1 first ran and has since been stopped. The receipt is the stored one,
  // but the list is read after the write and is empty.
  EXPECT_TRUE(got.GetFollowing().empty());
  // The id c1 with a different request is refused and not answered from the store, so an id stays
  // tied to its first payload.
  EXPECT_EQ(Refusal([&] { Follow("c1", "se_a", {}, true); }), "common.command_id_was_already_used");
  // Stop needs neither the session nor a follow; its owns are checked but not kept.
  EXPECT_NO_THROW(Follow("c5", "se_none", {}, false, true));
  // A stop records no ownership, yet its owns are still parsed, so malformed text is refused even
  // here.
  EXPECT_EQ(Refusal([&] { Follow("c6", "se_none", {"x"}, false, true); }),
            "secretary.owns_not_an_object");
}

TEST_F(RouterTest, DispatchStartsAFollowedSessionWithItsBrief) {
  std::vector<api::SendSessionOpRequest> sent;
  api::SessionOpState answer = api::SessionOpState::ACCEPTED;
  // Captures by reference, so setting answer further down changes what the next op returns.
  // Assigned before Build(), which looks at ops_ only once.
  ops_ = [&](const api::SendSessionOpRequest& r) {
    sent.push_back(r);
    api::SessionOpResult out;
    out.Op = std::make_shared<api::SessionOp>();
    out.Op->SessionID = "se_far";
    out.Op->State = answer;
    if (answer == api::SessionOpState::EXPIRED) out.Op->Reason = "no device took it";
    return out;
  };
  Build();
  const auto dispatch = [&](const std::string& cmd, const std::string& agent,
                            const std::string& subject, const std::string& repo) {
    api::DispatchRequest r;
    r.WriteMeta = CommandMeta(cmd);
    r.Session = std::make_shared<api::CreateSessionRequest>();
    if (!agent.empty()) r.Session->AgentName = agent;
    r.Session->Title = "Fix it";
    // The spaces around the brief are there to show that the trimmed text is what gets kept.
    r.Brief = "  fix the build  ";
    if (!subject.empty()) r.SubjectID = subject;
    if (!repo.empty()) r.Repo = repo;
    return parts_->follows.Dispatch(r);
  };
  // d0 is refused here and used again below with another request. That does not fail as a reused
  // id, so a refused dispatch leaves no record of its command.
  EXPECT_EQ(Refusal([&] { dispatch("d0", "", "", ""); }), "secretary.name_agent_start_session_one");
  try {
    dispatch("d0", "coder", "", "owner/repo");
    ADD_FAILURE() << "a repo without a subject was taken";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "secretary.dispatch_repo_needs_subject");
    EXPECT_EQ(e.Field(), "repo");
  }

  api::DispatchResult got = dispatch("d1", "coder", "", "");
  EXPECT_EQ(got.GetBrief(), "queued");
  // Creation comes before opening, and each call has an id made from d1. Opening needs the session
  // id that the creation returned.
  EXPECT_EQ(sessions_.calls,
            (std::vector<std::string>{"create d1.create coder", "open d1.open " + got.SessionID}));
  // started is 1, unlike for a plain follow. newsAll() uses it to tell of a dispatched session
  // that is first seen idle.
  EXPECT_EQ(Rows("SELECT session_id, started FROM secretary_followed"), got.SessionID + "|1");
  EXPECT_NE(Rows("SELECT value FROM secretary_state WHERE key = 'brief:" + got.SessionID + "'")
                .find("\"brief\":\"fix the build\""),
            std::string::npos);
  EXPECT_EQ(dispatch("d1", "coder", "", "").Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // Still two calls: a replay answers from the store and does not create or open a second session.
  EXPECT_EQ(sessions_.calls.size(), 2u);

  // Into a Subject whose session is not here yet: followed, its brief kept to open later.
  got = dispatch("d2", "coder", "sj_1", "owner/repo");
  EXPECT_EQ(got.SessionID, "se_far");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].WriteMeta->CommandID, "d2.create");
  EXPECT_EQ(sent[0].Kind, api::SessionOpKind::CREATE);
  EXPECT_EQ(sent[0].GetRepo(), "owner/repo");
  // The fake does not know se_far, so Get() throws and the dispatch does not call Open(). The flag
  // checked next is what remains of that step.
  EXPECT_EQ(sessions_.calls.size(), 2u);
  EXPECT_NE(
      Rows("SELECT value FROM secretary_state WHERE key = 'brief:se_far'").find("\"open\":true"),
      std::string::npos);

  // The op comes back without an exception but in a refused state, so makeInSubject() has to turn
  // it into an error that carries the state's word and the op's reason.
  answer = api::SessionOpState::EXPIRED;
  try {
    dispatch("d3", "coder", "sj_1", "");
    ADD_FAILURE() << "an expired op was taken";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "secretary.subject_s_create_op");
    EXPECT_EQ(e.Message(), "the Subject's create op expired: no device took it");
  }
}

TEST_F(RouterTest, DispatchIntoASubjectNeedsRecordsThatSendOps) {
  Build();  // the records send no ops
  api::DispatchRequest r;
  r.WriteMeta = CommandMeta("d1");
  r.Session = std::make_shared<api::CreateSessionRequest>();
  r.Session->AgentName = "coder";
  r.Brief = "fix the build";
  r.SubjectID = "sj_1";
  // records_ itself is set, so this is not the null check in makeInSubject(): the refusal comes
  // out of sending the op.
  EXPECT_EQ(Refusal([&] { parts_->follows.Dispatch(r); }), "secretary.host_cannot_hand_work_into");
  EXPECT_TRUE(sessions_.calls.empty());
  // The follow is stored only by the step after the session is made, so a refusal before that
  // leaves no row.
  EXPECT_EQ(Rows("SELECT session_id FROM secretary_followed"), "");
}

TEST_F(RouterTest, FollowsEndWhenTheirSessionIsGone) {
  for (const char* id : {"se_del", "se_brief", "se_arch", "se_idle", "se_owns", "se_busy"}) {
    sessions_.Add(id, id, SessionStatus::IDLE);
  }
  // Set before the follows begin, so the sweep finds one session that is not idle and must leave
  // its follow alone.
  sessions_.Set("se_busy", SessionStatus::WORKING);
  Build();
  for (const char* id : {"se_del", "se_brief", "se_arch", "se_idle", "se_busy"}) {
    Follow(std::string("c-") + id, id);
  }
  Follow("c-owns", "se_owns", {"owner/repo#1"});
  Exec("UPDATE secretary_followed SET status_seen = 4");
  // The row's presence under this key is what holds the follow, so an empty object is enough as
  // its value.
  Exec("INSERT INTO secretary_state (key, value) VALUES ('brief:se_brief', '{}')");
  // Two sessions vanish in the same way and differ only in the waiting brief, which stands for a
  // session that may still arrive.
  sessions_.Drop("se_del");
  sessions_.Drop("se_brief");
  sessions_.Shelve("se_arch");
  parts_->follows.endFollows();
  // Deleted and archived go; a deleted one whose brief waits stays; the idle sweep ends the
  // plain idle follow and keeps the one that owns something.
  EXPECT_EQ(Rows("SELECT session_id FROM secretary_followed ORDER BY session_id"),
            "se_brief se_busy se_owns");
  EXPECT_EQ(Rows("SELECT value FROM secretary_state WHERE key = 'follows-swept'"), "1");

  // The sweep runs once per store.
  sessions_.Add("se_later", "later", SessionStatus::IDLE);
  Follow("c-later", "se_later");
  Exec("UPDATE secretary_followed SET status_seen = 4 WHERE session_id = 'se_later'");
  parts_->follows.endFollows();
  // se_later is idle, plain and already seen, just like se_idle, which the first call ended. It
  // stays because the sweep is marked as done in the store.
  EXPECT_NE(Rows("SELECT session_id FROM secretary_followed").find("se_later"), std::string::npos);
}

// ---- news ----

TEST_F(RouterTest, NewsOfEachMove) {
  // Each row sets the status last acknowledged and the status found now. Of the moves to idle only
  // the one from WORKING ends the follow; the others are told as unobserved, or not at all when
  // nothing was seen before and the follow was not dispatched.
  const struct {
    const char* name;
    SessionStatus from;  // the status acknowledged before
    bool started;
    SessionStatus to;
    const char* ref;    // empty: no news
    bool ends = false;  // the news ends the follow
  } cases[] = {
      {"idle at first", SessionStatus::UNSPECIFIED, false, SessionStatus::IDLE, ""},
      {"dispatched, first seen idle", SessionStatus::UNSPECIFIED, true, SessionStatus::READY,
       ":ready"},
      {"ready to idle", SessionStatus::READY, false, SessionStatus::IDLE, ":idle"},
      {"needs you to idle", SessionStatus::NEEDS_YOU, false, SessionStatus::IDLE, ":idle"},
      {"working to idle", SessionStatus::WORKING, false, SessionStatus::IDLE, ":idle", true},
      {"needs you", SessionStatus::WORKING, false, SessionStatus::NEEDS_YOU, ":needs-you"},
      {"failed", SessionStatus::IDLE, false, SessionStatus::ERROR, ":error"},
      {"working", SessionStatus::IDLE, false, SessionStatus::WORKING, ""},
      {"unchanged", SessionStatus::IDLE, false, SessionStatus::IDLE, ""},
  };
  Build();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "se_" + std::to_string(++n);
    sessions_.Add(id, c.name, c.to);
    // The row is written directly, so a case can begin from a seen status without playing the move
    // that led to it.
    store_->Commit([&](store::Tx& tx) {
      dal::Follow(tx, id, c.started, 1000 + n);
      tx.Exec("UPDATE secretary_followed SET status_seen = ? WHERE session_id = ?",
              static_cast<int64_t>(c.from), id);
    });
    const std::vector<std::string> told = TellNews();
    const std::vector<std::string> want =
        *c.ref ? std::vector<std::string>{id + c.ref} : std::vector<std::string>{};
    EXPECT_EQ(told, want) << c.name;
    // Acknowledged once: never told again.
    EXPECT_TRUE(TellNews().empty()) << c.name;
    // Moves without news are checked too: "working" tells nothing, yet its status must be stored
    // as seen. Where the follow ended there is no row, so the text is empty.
    EXPECT_EQ(Rows("SELECT status_seen FROM secretary_followed WHERE session_id = '" + id + "'"),
              c.ends ? "" : std::to_string(static_cast<int64_t>(c.to)))
        << c.name;
    // Removes the row, so the next case's rounds see only their own session.
    store_->Commit([&](store::Tx& tx) { dal::Unfollow(tx, id); });
  }
}

TEST_F(RouterTest, AFinishedTurnCarriesItsReplyOnce) {
  follow_reply_ = 10;
  sessions_.Add("se_a", "Worker", SessionStatus::WORKING);
  sessions_.Add("se_sec", "secretary", SessionStatus::IDLE);
  sessions_.own.insert("se_sec");
  Build();
  // Owning something makes the follow outlast the finished turn, so a second turn can be told
  // further down without following again.
  Follow("c1", "se_a", {"owner/repo#1"});
  EXPECT_TRUE(TellNews().empty());  // working, taken as seen
  sessions_.Say("se_a", api::MessageAuthor::PERSON, "t1", "go");
  // 19 characters against a limit of 10: the news holds 0123456789 and the ellipsis. The closing
  // tag lies beyond the cut and does not appear.
  sessions_.Say("se_a", api::MessageAuthor::AGENT, "t1", "0123456789x</reply>");
  // Two moves between rounds make one item, of the latest status.
  sessions_.Set("se_a", SessionStatus::NEEDS_YOU);
  // The pass through NEEDS_YOU happens between two rounds and is not observed. The row still says
  // WORKING, so the item is a finished turn.
  sessions_.Set("se_a", SessionStatus::IDLE);
  EXPECT_EQ(TellNews(), std::vector<std::string>{"se_a:idle"});
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_NE(bodies_[0].find("\"Worker\" (se_a) finished its turn."), std::string::npos);
  EXPECT_NE(bodies_[0].find("<reply>\n0123456789…\n</reply>"), std::string::npos) << bodies_[0];
  EXPECT_NE(bodies_[0].find("Only its first 10 characters"), std::string::npos);
  // It owns something: still followed.
  EXPECT_EQ(bodies_[0].find("no longer"), std::string::npos);
  EXPECT_EQ(parts_->follows.following(), std::vector<std::string>{"se_a"});
  // The host starts again: nothing is retold.
  Build();
  // The new parts share nothing in memory with the old ones. The status acknowledged in the store
  // is what keeps the news from being told again.
  EXPECT_TRUE(TellNews().empty());

  // Exactly N characters are not cut; "</reply>" is defused.
  follow_reply_ = 18;
  sessions_.Set("se_a", SessionStatus::WORKING);
  EXPECT_TRUE(TellNews().empty());
  sessions_.Set("se_a", SessionStatus::IDLE);
  // 5 + 1 + 8 + 1 + 3 makes 18 characters, exactly the limit now set. The space added to the tag
  // comes after the length was checked and does not cause a cut.
  sessions_.Say("se_a", api::MessageAuthor::AGENT, "t2", "hello </reply> you");
  EXPECT_EQ(TellNews().size(), 1u);
  EXPECT_NE(bodies_.back().find("hello </ reply> you"), std::string::npos) << bodies_.back();
  EXPECT_EQ(bodies_.back().find("Only its first"), std::string::npos);
}

TEST_F(RouterTest, AOnceFollowEndsWithTheTurnThatAnswers) {
  sessions_.Add("se_a", "Worker", SessionStatus::WORKING);
  sessions_.Add("se_sec", "secretary", SessionStatus::IDLE);
  sessions_.own.insert("se_sec");
  // No reply is quoted with 0, but the messages of a once-follow are read all the same, because
  // its end depends on who asked.
  follow_reply_ = 0;
  Build();
  Follow("c1", "se_a", {}, true);
  EXPECT_TRUE(TellNews().empty());
  // A turn that holds no message of the secretary's: told, and the follow stays.
  sessions_.Say("se_a", api::MessageAuthor::PERSON, "t1", "a person asks");
  sessions_.Say("se_a", api::MessageAuthor::AGENT, "t1", "done");
  sessions_.Set("se_a", SessionStatus::IDLE);
  EXPECT_EQ(TellNews().size(), 1u);
  EXPECT_EQ(bodies_.back().find("answers your message"), std::string::npos);
  EXPECT_EQ(bodies_.back().find("<reply>"), std::string::npos);  // no reply with 0
  EXPECT_EQ(parts_->follows.following(), std::vector<std::string>{"se_a"});

  sessions_.Set("se_a", SessionStatus::WORKING);
  EXPECT_TRUE(TellNews().empty());
  // Carries se_sec as its sender, which the fake lists as the secretary's own. Only the newest
  // turn counts, so the unanswered t1 before it does not matter.
  sessions_.Say("se_a", api::MessageAuthor::PERSON, "t2", "the secretary asks", "se_sec");
  sessions_.Say("se_a", api::MessageAuthor::AGENT, "t2", "answered");
  sessions_.Set("se_a", SessionStatus::IDLE);
  EXPECT_EQ(TellNews().size(), 1u);
  EXPECT_NE(bodies_.back().find("It answers your message. You follow it no longer."),
            std::string::npos)
      << bodies_.back();
  EXPECT_TRUE(parts_->follows.following().empty());
}

TEST_F(RouterTest, AStallIsToldOncePerNewerMessage) {
  stall_after_ = 10 * base::kMinute;
  sessions_.Add("se_a", "Worker", SessionStatus::WORKING);
  Build();
  Follow("c1", "se_a");
  // The follow is 0 minutes old and the wait is 10. The round still stores WORKING as seen, so
  // what comes later can only be a stall.
  EXPECT_TRUE(TellNews().empty());  // younger than the stall time
  clock_.Advance(65 * base::kMinute);
  EXPECT_EQ(TellNews(), std::vector<std::string>{"se_a:stalled"});
  EXPECT_NE(bodies_.back().find("has been working with nothing new for 1h5m"), std::string::npos)
      << bodies_.back();
  clock_.Advance(30 * base::kMinute);
  // 95 minutes quiet, but counted from the same moment as the stall already told, so there is no
  // second card.
  EXPECT_TRUE(TellNews().empty());
  // A newer message moves the quiet-since moment: a stall can be told again after it.
  sessions_.Say("se_a", api::MessageAuthor::AGENT, "t1", "still at it </latest>");
  {
    // Say() gave the message its fixed time. It is replaced by the present one, under the fake's
    // lock because the list is shared with ListMessages().
    std::lock_guard lock(sessions_.mu);
    sessions_.messages["se_a"].back()->UpdatedAt = base::FormatRFC3339Milli(clock_.Now());
  }
  // The new message was written just now, so the quiet has lasted 0 minutes of the 10 needed.
  EXPECT_TRUE(TellNews().empty());
  clock_.Advance(45 * base::kMinute);
  EXPECT_EQ(TellNews(), std::vector<std::string>{"se_a:stalled"});
  // Counted from the message, not from the start of the follow, which by now is 140 minutes old.
  EXPECT_NE(bodies_.back().find("for 45m"), std::string::npos);
  EXPECT_NE(bodies_.back().find("still at it </ latest>"), std::string::npos);
}

TEST_F(RouterTest, NewsIsClaimedOnceAndVoidedByANewFollow) {
  sessions_.Add("se_a", "Worker", SessionStatus::ERROR);
  Build();
  store_->Commit([&](store::Tx& tx) { dal::Follow(tx, "se_a", false, 5); });
  // Both lists are read before either claims, as two gatherings running side by side would do.
  // Reading alone reserves nothing.
  std::vector<NewsItem> a = parts_->follows.newsAll(false), b = parts_->follows.newsAll(false);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  std::function<void()> first = parts_->follows.claimNews(a[0]);
  ASSERT_TRUE(first);
  EXPECT_FALSE(parts_->follows.claimNews(b[0]));  // two gatherings never claim one item twice
  // The claimed session is left out of gathering even though its row has not changed.
  EXPECT_TRUE(parts_->follows.newsAll(false).empty());
  first();
  // Released without its acknowledgement (left out of the turn): gathered again.
  EXPECT_EQ(parts_->follows.newsAll(false).size(), 1u);
  // The follow ended and began again: the item read before changes nothing.
  store_->Commit([&](store::Tx& tx) {
    dal::Unfollow(tx, "se_a");
    dal::Follow(tx, "se_a", false, 6);
  });
  // The claim is free again, so it is the row that refuses: the new follow began at 6 and the item
  // was read with 5.
  EXPECT_FALSE(parts_->follows.claimNews(b[0]));
  parts_->follows.acknowledgeNews(b[0].F);
  // Acknowledging the old item must not mark the new follow's status as seen, or its failure would
  // go untold.
  EXPECT_EQ(Rows("SELECT status_seen FROM secretary_followed"), "0");
  // A kept brief holds the news back.
  Exec("INSERT INTO secretary_state (key, value) VALUES ('brief:se_a', '{}')");
  EXPECT_TRUE(parts_->follows.newsAll(false).empty());
}

// ---- reply drafts ----

api::DraftReplyResult Draft(Drafts& drafts, const std::string& cmd, const std::string& chat,
                            int64_t topic, const std::string& body, const std::string& note = "") {
  api::DraftReplyRequest r;
  r.WriteMeta = CommandMeta(cmd);
  r.Chat = chat;
  // Topic 0 and an empty note stay unset in the request. A note of blanks is passed on, so the
  // tests can show how the draft handles it.
  if (topic != 0) r.Topic = topic;
  r.Body = body;
  if (!note.empty()) r.Note = note;
  return drafts.DraftReply(r);
}

api::DiscardReplyDraftRequest Discard(const std::string& cmd, const std::string& chat) {
  api::DiscardReplyDraftRequest r;
  r.WriteMeta = CommandMeta(cmd);
  r.Chat = chat;
  return r;
}

TEST_F(RouterTest, ADraftIsKeptOneAPlaceAndRefusedWhereNoneFits) {
  places_.Put("ch_two", 0, 7);
  // The person last wrote at 15 and a request stands from 13. The draft has to keep both numbers,
  // as the query below shows.
  places_.Put("ch_group", 12, 15, 13);
  places_.Put("ch_self", 0, 1);
  places_.all["ch_self:0"].Self = true;
  Build();
  // One row for each reason to refuse. The last two mirror each other: a group needs a topic, and
  // a chat of two takes none.
  const struct {
    const char* chat;
    int64_t topic;
    const char* body;
    const char* key;
  } refused[] = {
      {"  ", 0, "hi", "secretary.reply_draft_needs_chat"},
      {"ch_two", 0, " ", "secretary.body_must_1_characters"},
      {"ch_gone", 0, "hi", "secretary.reply_draft_no_chat"},
      {"ch_self", 0, "hi", "secretary.reply_draft_no_chat"},
      {"ch_group", 0, "hi", "secretary.reply_draft_group_needs_topic"},
      {"ch_two", 3, "hi", "secretary.reply_draft_topic_in_chat_of_two"},
  };
  int n = 0;
  for (const auto& c : refused) {
    EXPECT_EQ(
        Refusal([&] { Draft(parts_->drafts, "r" + std::to_string(++n), c.chat, c.topic, c.body); }),
        c.key)
        << c.chat;
  }
  EXPECT_EQ(Refusal([&] { Draft(parts_->drafts, "r9", "ch_two", 0, "hi", std::string(501, 'x')); }),
            "secretary.note_must_at_most_characters");

  api::DraftReplyResult first = Draft(parts_->drafts, "d1", "ch_two", 0, " first ", "   ");
  // The blank note and the topic 0 are missing from the JSON altogether and do not appear as empty
  // values.
  EXPECT_EQ(api::ToJSON(*first.Draft).find("note"), std::string::npos);
  EXPECT_EQ(api::ToJSON(*first.Draft).find("topic"), std::string::npos);
  clock_.Advance(base::kSecond);
  Draft(parts_->drafts, "d2", "ch_two", 0, "second", "say it kindly");
  Draft(parts_->drafts, "d3", "ch_group", 12, "in the topic");
  // ch_two has one row, the second draft having replaced the first. coalesce makes a missing note
  // show as NULL, which an empty one would not.
  EXPECT_EQ(Rows("SELECT chat, topic, body, coalesce(note, 'NULL'), after_seq, request_from FROM "
                 "secretary_draft ORDER BY chat"),
            "ch_group|12|in the topic|NULL|15|13 ch_two|0|second|say it kindly|7|0");
  // The replay gives the receipt of d1, though its draft has been replaced since. It does not
  // write the first text again.
  EXPECT_EQ(Draft(parts_->drafts, "d1", "ch_two", 0, " first ", "   ").Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(parts_->drafts.draftList().size(), 2u);
}

TEST_F(RouterTest, TheNewestTwoHundredDraftsStay) {
  Build();
  store_->Commit([&](store::Tx& tx) {
    for (int i = 0; i < 200; ++i) {
      // The 200 rows differ only in their chat, ch_1000 to ch_1199. Names of equal length sort as
      // their numbers do, so the one to go is known beforehand.
      dal::PutDraft(tx, DraftRow{"ch_" + std::to_string(1000 + i), 0, "b", "", false, 0, 0, 5});
    }
  });
  // A draft needs a known place, so the new chat is added before it is drafted for.
  places_.Put("ch_new", 0, 1);
  // The 201st pushes one of the oldest out: of equal times, the greater chat goes first.
  Draft(parts_->drafts, "d1", "ch_new", 0, "newest");
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_draft"), "200");
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_draft WHERE chat = 'ch_1199'"), "0");
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_draft WHERE chat = 'ch_1000'"), "1");
}

TEST_F(RouterTest, ADraftGoesOnceItsPlaceMovesOn) {
  places_.Put("ch_a", 0, 7);     // the person writes there later
  places_.Put("ch_b", 0, 3, 2);  // its request closes
  places_.Put("ch_c", 0, 4, 4);  // a newer request replaces the one drafted under
  places_.Put("ch_d", 0, 5);     // no request, nothing moves
  places_.Put("ch_e", 0, 6);     // drafted while the copy was not live
  Build();
  for (const char* c : {"ch_a", "ch_b", "ch_c", "ch_d"})
    Draft(parts_->drafts, std::string("d-") + c, c, 0, "x");
  live_ = false;
  Draft(parts_->drafts, "d-e", "ch_e", 0, "x");
  // While the copy is not live, the person's last message there cannot be relied on. -1 marks the
  // draft as unsettled until a live copy gives the number.
  EXPECT_EQ(Rows("SELECT after_seq FROM secretary_draft WHERE chat = 'ch_e'"), "-1");
  parts_->drafts.dropAnswered();  // not live: nothing at all
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_draft"), "5");
  live_ = true;

  // The person's last message moves from 7 to 8, past the number the draft was made at, so ch_a's
  // draft goes.
  places_.Put("ch_a", 0, 8);
  places_.Put("ch_b", 0, 3, 2, "answered");
  places_.Put("ch_c", 0, 4, 9);
  // ch_e's place gets a request as well, but its draft had not settled. It takes over 6 and 5 as
  // its starting point and is not dropped.
  places_.Put("ch_e", 0, 6, 5);
  const uint64_t mark = parts_->core.mark().Value();
  parts_->drafts.dropAnswered();
  EXPECT_EQ(Rows("SELECT chat, after_seq, request_from FROM secretary_draft ORDER BY chat"),
            "ch_d|5|0 ch_e|6|5");
  EXPECT_GT(parts_->core.mark().Value(), mark);

  // Settling alone does not move the mark.
  live_ = false;
  // Replaces ch_d's draft with one that is unsettled again, so the next call has only settling to
  // do and nothing to drop.
  Draft(parts_->drafts, "d-f", "ch_d", 0, "again");
  live_ = true;
  const uint64_t before = parts_->core.mark().Value();
  parts_->drafts.dropAnswered();
  // The stored row does change, from -1 to 5, but the list of drafts is the same, so the mark
  // stays.
  EXPECT_EQ(parts_->core.mark().Value(), before);
  EXPECT_EQ(Rows("SELECT after_seq FROM secretary_draft WHERE chat = 'ch_d'"), "5");
}

TEST_F(RouterTest, ADiscardAnswersTheSameAndADeviceCallReachesIt) {
  places_.Put("ch_two", 0, 7);
  Build();
  Draft(parts_->drafts, "d1", "ch_two", 0, "kept");
  api::DiscardReplyDraftResult gone = parts_->drafts.DiscardReplyDraft(Discard("x1", "ch_two"));
  ASSERT_TRUE(gone.Draft);
  EXPECT_EQ(gone.Draft->Body, "kept");
  api::DiscardReplyDraftResult again = parts_->drafts.DiscardReplyDraft(Discard("x1", "ch_two"));
  // The draft is already gone, yet the repeated command succeeds from its stored result. A new
  // command finding nothing, as on the next line, is no error either and only returns no draft.
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_FALSE(parts_->drafts.DiscardReplyDraft(Discard("x2", "ch_two")).Draft);
  EXPECT_EQ(Refusal([&] { parts_->drafts.DiscardReplyDraft(Discard("x3", " ")); }),
            "secretary.reply_draft_needs_chat");

  // The call relayed from another device.
  Draft(parts_->drafts, "d2", "ch_two", 0, "relayed");
  // An empty answer means that the call is not one for the drafts, as opposed to a refusal, which
  // is thrown.
  EXPECT_FALSE(parts_->drafts.AnswerCall("session.dir", "{}"));
  // Input that cannot be parsed ends in the same refusal as a request without a chat.
  EXPECT_EQ(Refusal([&] { parts_->drafts.AnswerCall(kDraftDiscardCall, "not json"); }),
            "secretary.reply_draft_needs_chat");
  // The call carries its command id within its own JSON, and the answer is the discard's result as
  // text, with the removed draft in it.
  std::optional<std::string> answered = parts_->drafts.AnswerCall(
      kDraftDiscardCall, R"({"write_meta":{"command_id":"far-1"},"chat":"ch_two"})");
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->find("relayed"), std::string::npos) << *answered;
  EXPECT_EQ(Rows("SELECT count(*) FROM secretary_draft"), "0");
}

// ---- watched replies ----

std::shared_ptr<api::ChatMessage> Said(int64_t seq, const std::string& author, int64_t topic,
                                       const std::string& session = "",
                                       const std::string& agent = "", bool secretary = false) {
  auto m = std::make_shared<api::ChatMessage>();
  m->Seq = seq;
  m->Author = author;
  m->Body = "a reply";
  // Fields given as 0, empty or false stay unset, so a message with only an author looks like one
  // the person typed.
  if (topic != 0) m->Topic = topic;
  if (!session.empty()) m->BySession = session;
  if (!agent.empty()) m->ByAgent = agent;
  if (secretary) m->BySecretary = true;
  return m;
}

TEST_F(RouterTest, AWatchIsClosedByWhoAnsweredThere) {
  sessions_.Add("se_titled", "Fence mender", SessionStatus::IDLE);
  Build();
  // Each watch is for message 5. request_from says which request stands now: 5 is still the
  // watched one and 9 a newer one, so the same state gives open for the first and done for the
  // second.
  const struct {
    const char* name;
    int64_t topic;                                         // 0: a chat of two
    bool known;                                            // the place is in the copy
    int64_t request_from;                                  // 0: no request stands
    const char* state;                                     // the request's state
    std::vector<std::shared_ptr<api::ChatMessage>> after;  // messages after the one told
    bool told_open;
    const char* want;  // "open", "done", "replied", "no reply" or "session <name>"
  } cases[] = {
      {"the person replied", 0, true, 5, "answered", {Said(6, "acc_me", 0)}, false, "replied"},
      {"their session replied",
       0,
       true,
       5,
       "answered",
       {Said(6, "acc_me", 0, "se_titled", "acc_me:mender")},
       false,
       "session Fence mender"},
      {"an unreadable session, by its agent",
       0,
       true,
       5,
       "answered",
       {Said(6, "acc_me", 0, "se_gone", "acc_me:mender")},
       false,
       "session mender"},
      {"the secretary replied itself",
       0,
       true,
       5,
       "answered",
       {Said(6, "acc_me", 0, "", "", true)},
       false,
       "done"},
      {"another topic does not count",
       12,
       true,
       5,
       "person",
       {Said(6, "acc_me", 13)},
       false,
       "open"},
      {"someone else wrote", 12, true, 5, "person", {Said(6, "acc_cara", 12)}, false, "open"},
      {"closed, no reply needed", 0, true, 5, "no_reply", {}, false, "no reply"},
      {"closed while a told message is open", 0, true, 5, "no_reply", {}, true, "done"},
      {"still open", 0, true, 5, "person", {}, false, "open"},
      {"a newer request", 0, true, 9, "person", {}, false, "done"},
      {"a chat of two gone from the copy", 0, false, 0, "", {}, false, "done"},
      {"a group topic gone from the copy", 12, false, 0, "", {}, false, "open"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "ch_" + std::to_string(++n);
    if (c.known) {
      places_.Put(chat, c.topic, 1, c.request_from, c.state);
    } else if (c.topic != 0) {
      // Another topic of the same chat is stored, so the chat reads as a known group without this
      // topic. For a chat of two nothing is stored at all, and the two cases end differently: open
      // and done.
      places_.Put(chat, 1, 1);  // the group is known, the topic is not
    }
    chats_[chat] = c.after;
    // The table keeps its rows between cases, and an open told message changes the outcome, so
    // each case begins without one.
    Exec("DELETE FROM secretary_chat_told");
    if (c.told_open) {
      Exec("INSERT INTO secretary_chat_told (chat, seq, at, open, topic) VALUES ('" + chat +
           "', 5, 0, 1, " + std::to_string(c.topic) + ")");
    }
    const Closed got = parts_->drafts.closedBy(Watched{chat, c.topic, 5, c.topic != 0, "Cara", ""});
    // The order matters: Done is asked before Closed, and a session's name is only looked at for a
    // closed watch that did need a reply.
    std::string said = got.Done              ? "done"
                       : !got.Closed         ? "open"
                       : got.NoReply         ? "no reply"
                       : got.Session.empty() ? "replied"
                                             : "session " + got.Session;
    EXPECT_EQ(said, c.want) << c.name;
  }
}

TEST(WatchedTest, ItsJSONReadsBackAndHoldsItsLastBeforeWith) {
  const Watched w{"ch_1", 12, 40, true, "Crew \"A\"", "Fence"};
  const std::string text = WatchedJSON(w);
  // The whole text is compared, so the order of the fields counts too, and the quotes in the name
  // must come out escaped.
  EXPECT_EQ(text, R"({"chat":"ch_1","topic":12,"last":40,"group":true,"with":"Crew \"A\"",)"
                  R"("topic_title":"Fence"})");
  EXPECT_EQ(ReadWatched(text), w);
  EXPECT_FALSE(ReadWatched("not json"));
  // Valid JSON is not enough: without a chat there is nothing to watch, and it reads back as empty
  // just like broken text.
  EXPECT_FALSE(ReadWatched(R"({"topic":1})"));
}

TEST(MinutesTest, WholeMinutes) {
  EXPECT_EQ(Minutes(45 * 60000), "45m");
  EXPECT_EQ(Minutes(65 * 60000), "1h5m");
  EXPECT_EQ(Minutes(120 * 60000), "2h");
  // 20 seconds is a third of a minute and rounds to 0, which gives an empty text and not 0m.
  EXPECT_EQ(Minutes(20000), "");
}

}  // namespace
}  // namespace quav::secretary::service
