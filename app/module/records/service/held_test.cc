// Held answers: one read for callers that ask together, freshness by feed or bound, reads made
// stale by drops, patches from the link, and the owner of what is held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/module/records/service/held_part.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/model/chat.h"
#include "server/api/model/devices.h"

namespace quav::records::service {
namespace {

using testing::Frame;
using testing::kServer;

// A server read a test holds in flight: it says when it began and ends when opened.
class Gate {
 public:
  void enter() {
    entered_.Notify();
    opened_.Wait();
  }
  bool entered() { return entered_.Wait(base::Context().WithTimeout(base::kMinute)); }
  void open() { opened_.Notify(); }

 private:
  base::Signal entered_;
  base::Signal opened_;
};

// Waits until n callers wait on the name's shared read.
void AwaitJoiners(answers& set, std::string_view name, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (set.joiners(name) < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no caller joined the read";
    std::this_thread::yield();
  }
}

std::shared_ptr<api::GetInboxSummaryResult> Summary(int64_t unread) {
  auto s = std::make_shared<api::GetInboxSummaryResult>();
  s->Unread = unread;
  s->AsOf = "2027-01-15T08:00:00Z";
  return s;
}

std::string PresenceBody(const std::vector<std::pair<std::string, bool>>& members) {
  api::ListPresenceResult list;
  list.Items.emplace();
  for (const auto& [id, online] : members) {
    auto p = std::make_shared<api::MemberPresence>();
    p->AccountID = id;
    p->Online = online;
    list.Items->push_back(std::move(p));
  }
  return api::ToJSON(list);
}

class HeldTest : public testing::RecordsTest {
 protected:
  using SummaryPtr = std::shared_ptr<api::GetInboxSummaryResult>;

  // The held inbox counts for the login, read from the server when they are not fresh.
  SummaryPtr Counts(const std::function<SummaryPtr()>& server, bool anew = false,
                    const port::Login& login = testing::Login()) {
    return hold<SummaryPtr>(svc_->held(), svc_->held().unread(), "summary", anew,
                            heldFor(server, 30 * base::kSecond), login);
  }

  // Asks the set for the name: whether it answered without a server read. The read, when one is
  // made, holds body for an hour.
  bool Served(answers& set, std::string_view name, std::string body = "\"read\"",
              ender end = {"", base::kHour}) {
    bool read = false;
    set.answer(
        svc_->held(), name, false,
        [&] {
          read = true;
          return heldBody{body, end};
        },
        testing::Login());
    return !read;
  }
  // The body the set answers for the name, reading "read" when it holds none.
  std::string Body(answers& set, std::string_view name, const port::Login& login) {
    return *set.answer(
        svc_->held(), name, false,
        [] {
          return heldBody{"\"read\"", {"", base::kHour}};
        },
        login);
  }
};

TEST_F(HeldTest, CallersAskingTogetherShareOneRead) {
  std::atomic<int> calls{0};
  Gate gate;
  auto server = [&] {
    ++calls;
    gate.enter();
    return Summary(3);
  };
  SummaryPtr first;
  std::jthread a([&] { first = Counts(server); });
  ASSERT_TRUE(gate.entered());
  SummaryPtr second;
  std::jthread b([&] { second = Counts(server); });
  AwaitJoiners(svc_->held().unread(), "summary", 1);
  gate.open();
  a.join();
  b.join();

  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Unread, 3);
  EXPECT_EQ(second->Unread, 3);
  EXPECT_NE(first.get(), second.get()) << "each caller has a value of its own";

  // Held for the bound after the read began, and read again once it has passed.
  clock_.Advance(29 * base::kSecond);
  EXPECT_EQ(Counts(server)->Unread, 3);
  EXPECT_EQ(calls.load(), 1);
  clock_.Advance(base::kSecond);
  EXPECT_EQ(Counts(server)->Unread, 3);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HeldTest, AFailedReadFailsEveryCallerThatSharedItAndHoldsNothing) {
  std::atomic<int> calls{0};
  Gate gate;
  auto failing = [&]() -> SummaryPtr {
    ++calls;
    gate.enter();
    throw std::runtime_error("the server is away");
  };
  std::string first_err, second_err;
  auto ask = [&](std::string& err) {
    try {
      Counts(failing);
    } catch (const std::exception& e) {
      err = e.what();
    }
  };
  std::jthread a([&] { ask(first_err); });
  ASSERT_TRUE(gate.entered());
  std::jthread b([&] { ask(second_err); });
  AwaitJoiners(svc_->held().unread(), "summary", 1);
  gate.open();
  a.join();
  b.join();
  EXPECT_EQ(first_err, "the server is away");
  EXPECT_EQ(second_err, "the server is away");
  EXPECT_EQ(calls.load(), 1);

  EXPECT_EQ(Counts([&] { return Summary(4); })->Unread, 4) << "the next caller reads again";
}

TEST_F(HeldTest, AReadAnewReadsAloneAndTheLaterBegunReadIsKept) {
  int calls = 0;
  auto server = [&](int64_t n) {
    return [&calls, n] {
      ++calls;
      return Summary(n);
    };
  };
  EXPECT_EQ(Counts(server(1))->Unread, 1);
  EXPECT_EQ(Counts(server(2), true)->Unread, 2) << "anew skips the held answer";
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Counts(server(9))->Unread, 2) << "the read anew is held";
  EXPECT_EQ(calls, 2);

  // A read anew begun while another is in flight does not join it; the earlier-begun read ends
  // last and is returned to its caller, but the later one stays held.
  svc_->held().unread().drop();
  Gate gate;
  SummaryPtr slow;
  std::jthread a([&] {
    slow = Counts([&] {
      gate.enter();
      return Summary(4);
    });
  });
  ASSERT_TRUE(gate.entered());
  EXPECT_EQ(Counts(server(5), true)->Unread, 5);
  gate.open();
  a.join();
  EXPECT_EQ(slow->Unread, 4);
  EXPECT_EQ(Counts(server(9))->Unread, 5);
  EXPECT_EQ(calls, 3);
}

TEST_F(HeldTest, AnInboxFrameDuringAReadKeepsItsAnswerFromBeingHeld) {
  int calls = 0;
  auto server = [&] {
    ++calls;
    return Summary(7);
  };
  auto inFlight = [&](Gate& gate, SummaryPtr& got) {
    return std::jthread([&] {
      got = Counts([&] {
        gate.enter();
        return Summary(6);
      });
    });
  };
  {
    Gate gate;
    SummaryPtr during;
    std::jthread a = inFlight(gate, during);
    ASSERT_TRUE(gate.entered());
    Apply(Frame().Put(1, "inbox", "i1", R"({"id":"i1"})").Upto(1));
    gate.open();
    a.join();
    EXPECT_EQ(during->Unread, 6) << "its callers still get what it read";
    EXPECT_EQ(Counts(server)->Unread, 7) << "and the next caller reads again";
    EXPECT_EQ(calls, 1);
  }
  {
    // Nor is the dropped read shared any more: a caller reads for itself meanwhile.
    svc_->held().unread().drop();
    Gate gate;
    SummaryPtr during;
    std::jthread a = inFlight(gate, during);
    ASSERT_TRUE(gate.entered());
    Apply(Frame().Put(2, "inbox", "i2", R"({"id":"i2"})").Upto(2));
    EXPECT_EQ(Counts(server)->Unread, 7);
    gate.open();
    a.join();
    EXPECT_EQ(during->Unread, 6);
    EXPECT_EQ(calls, 2);
  }
}

TEST_F(HeldTest, AReadRunsWithoutTheSetsLock) {
  // The read asks the same set for another name and drops its own: with the lock held across
  // it this would never return.
  answers& set = svc_->held().orgs();
  int calls = 0;
  auto read = [&] {
    ++calls;
    EXPECT_TRUE(Body(set, "presence acme", testing::Login()) == "\"read\"");
    set.dropName("orgs");
    return heldBody{"\"orgs\"", {"", base::kHour}};
  };
  EXPECT_EQ(*set.answer(svc_->held(), "orgs", false, read, testing::Login()), "\"orgs\"");
  EXPECT_TRUE(Served(set, "presence acme"));
  EXPECT_FALSE(Served(set, "orgs")) << "dropped during its own read";
  EXPECT_EQ(calls, 1);
}

TEST_F(HeldTest, ManyCallersAndDropsAtOnceAgreeOnWhatWasRead) {
  answers& set = svc_->held().unread();
  std::atomic<int64_t> reads{0};
  std::atomic<bool> bad{false};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SummaryPtr got = Counts([&] { return Summary(++reads); }, i % 7 == 0);
        if (!got || got->Unread < 1 || got->Unread > reads.load()) {
          bad = true;
        }
      }
    });
  }
  std::jthread dropper([&] {
    for (int i = 0; i < 200; ++i) {
      set.drop();
      set.patch(
          ownerKey(testing::Login()), [](std::string_view) { return true; },
          [](const std::string& body) { return body; });
    }
  });
  callers.clear();
  dropper.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GE(reads.load(), 1);
}

TEST_F(HeldTest, FreshWhileItsFeedIsLiveElseForItsBound) {
  struct Case {
    const char* name;
    ender end;
    bool link_up;
    base::Duration later;
    bool served;
  };
  const Case cases[] = {
      {"no feed, no bound", {"", {}}, true, {}, false},
      {"within the bound", {"", 10 * base::kSecond}, false, 9 * base::kSecond, true},
      {"at the bound", {"", 10 * base::kSecond}, false, 10 * base::kSecond, false},
      {"link up, past the bound", {"link", base::kSecond}, true, base::kHour, true},
      {"link up, no bound", {"link", {}}, true, base::kHour, true},
      {"link down, within the bound", {"link", 10 * base::kSecond}, false, base::kSecond, true},
      {"link down, past the bound", {"link", 10 * base::kSecond}, false, 11 * base::kSecond, false},
      {"link down, no bound", {"link", {}}, false, {}, false},
      {"source not live, within the bound",
       {"chat", 10 * base::kSecond},
       true,
       base::kSecond,
       true},
      {"source not live, past the bound",
       {"chat", 10 * base::kSecond},
       true,
       11 * base::kSecond,
       false},
  };
  answers& set = svc_->held().unread();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set.drop();
    svc_->linkFeed().LinkConnected(c.link_up);
    EXPECT_FALSE(Served(set, "summary", "\"first\"", c.end));
    clock_.Advance(c.later);
    EXPECT_EQ(Served(set, "summary", "\"second\"", c.end), c.served);
  }
}

TEST_F(HeldTest, AValueWithoutFeedOrBoundIsReturnedAndNotHeld) {
  int calls = 0;
  auto fetch = heldFor<SummaryPtr>(
      [&] {
        ++calls;
        return Summary(calls);
      },
      base::Duration{});
  answers& set = svc_->held().unread();
  EXPECT_EQ(hold(svc_->held(), set, "summary", false, fetch, testing::Login())->Unread, 1);
  EXPECT_EQ(hold(svc_->held(), set, "summary", false, fetch, testing::Login())->Unread, 2);
}

TEST_F(HeldTest, AnotherOwnerMakesTheSetForgetWhatItHeldAndKept) {
  using Presence = std::map<std::string, api::MemberPresence>;
  answers& set = svc_->held().presence();
  const port::Login first = testing::Login();
  const port::Login other = testing::Login("acc_1", "tok_2");
  auto presence = [](std::string id) {
    return [id]() -> heldValue<Presence> {
      api::MemberPresence p;
      p.AccountID = id;
      p.Online = true;
      p.Secretary = "offline";
      return {{{id, p}}, {"link", {}}};
    };
  };
  svc_->linkFeed().LinkConnected(true);
  Presence got = hold<Presence>(svc_->held(), set, "presence", false, presence("acc_2"), first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["acc_2"].AccountID, "acc_2");
  ASSERT_TRUE(set.last(ownerKey(first), "presence"));
  EXPECT_EQ(
      heldCodec<Presence>::decode(*set.last(ownerKey(first), "presence"))["acc_2"].GetSecretary(),
      "offline");

  // The other token's first read forgets the first one's answers, the last one too.
  got = hold<Presence>(svc_->held(), set, "presence", false, presence("acc_3"), other);
  EXPECT_EQ(got.count("acc_3"), 1u);
  EXPECT_FALSE(set.last(ownerKey(first), "presence"));
  EXPECT_TRUE(set.last(ownerKey(other), "presence"));

  // A drop leaves the last answer. A read begun for the first owner again that ends after the
  // other owner's failed read is returned to its caller, but neither held nor kept as the
  // other's last.
  set.drop();
  EXPECT_TRUE(set.last(ownerKey(other), "presence"));
  Gate gate;
  Presence stale;
  std::jthread a([&] {
    stale = hold<Presence>(
        svc_->held(), set, "presence", false,
        [&] {
          gate.enter();
          return presence("acc_4")();
        },
        first);
  });
  ASSERT_TRUE(gate.entered());
  EXPECT_THROW(hold<Presence>(
                   svc_->held(), set, "presence", false,
                   []() -> heldValue<Presence> { throw std::runtime_error("away"); }, other),
               std::runtime_error);
  gate.open();
  a.join();
  EXPECT_EQ(stale.count("acc_4"), 1u);
  EXPECT_FALSE(set.last(ownerKey(other), "presence"));
  EXPECT_FALSE(set.last(ownerKey(first), "presence"));
  EXPECT_EQ(Body(set, "presence", other), "\"read\"");
}

TEST_F(HeldTest, TheLinkPatchesAndDropsThePresenceItHolds) {
  answers& orgs = svc_->held().orgs();
  answers& pres = svc_->held().presence();
  port::LinkFeed& feed = svc_->linkFeed();
  auto fill = [&] {
    EXPECT_FALSE(Served(orgs, "orgs"));
    EXPECT_FALSE(Served(orgs, "presence acme", PresenceBody({{"acc_2", false}, {"acc_3", true}})));
    EXPECT_FALSE(Served(pres, "presence"));
  };
  fill();

  // A member's pushed presence is written into the held answer of this login only.
  api::MemberPresence said;
  said.AccountID = "acc_2";
  said.Online = true;
  feed.LinkPresence(kServer, "tok_other", &said);
  EXPECT_EQ(Body(orgs, "presence acme", testing::Login()),
            PresenceBody({{"acc_2", false}, {"acc_3", true}}));
  feed.LinkPresence(kServer, "tok_1", &said);
  EXPECT_EQ(Body(orgs, "presence acme", testing::Login()),
            PresenceBody({{"acc_2", true}, {"acc_3", true}}));
  EXPECT_TRUE(Served(orgs, "orgs"));

  // A patch during a read of the presence keeps what it read from being held.
  {
    Gate gate;
    std::jthread a([&] {
      orgs.dropName("presence acme");
      orgs.answer(
          svc_->held(), "presence acme", false,
          [&] {
            gate.enter();
            return heldBody{PresenceBody({{"acc_2", false}}), {"", base::kHour}};
          },
          testing::Login());
    });
    ASSERT_TRUE(gate.entered());
    feed.LinkPresence(kServer, "tok_1", &said);
    gate.open();
    a.join();
    EXPECT_FALSE(Served(orgs, "presence acme", PresenceBody({{"acc_2", true}, {"acc_3", true}})));
  }

  // One that names nobody drops the organisations' presence.
  feed.LinkPresence(kServer, "tok_1", nullptr);
  EXPECT_FALSE(Served(orgs, "presence acme"));
  EXPECT_TRUE(Served(orgs, "orgs"));

  // A moved presence list drops the merged presence; the link going down the organisations'
  // presence; coming up both.
  const int64_t mark = svc_->marks().mark("presence");
  feed.LinkPresenceMoved();
  EXPECT_FALSE(Served(pres, "presence"));
  EXPECT_TRUE(Served(orgs, "presence acme"));
  feed.LinkConnected(false);
  EXPECT_FALSE(Served(orgs, "presence acme"));
  EXPECT_TRUE(Served(pres, "presence"));
  feed.LinkConnected(true);
  EXPECT_FALSE(Served(orgs, "presence acme"));
  EXPECT_FALSE(Served(pres, "presence"));
  EXPECT_TRUE(Served(orgs, "orgs"));
  EXPECT_EQ(svc_->marks().mark("presence"), mark + 3);
}

TEST_F(HeldTest, AppliedFramesDropWhatTheyMayHaveChanged) {
  struct Case {
    const char* name;
    std::string source;
    Frame frame;
    std::vector<std::string> dropped;  // set/name
    bool settings = false;             // the settings listings' signal fires
  };
  const Case cases[] = {
      {"a chat setting", "chat", Frame().Put(1, "setting", "s1", "{}"), {"account/chat"}, true},
      {"a memory setting",
       "memory",
       Frame().Put(1, "setting", "s1", "{}"),
       {"account/memory"},
       true},
      {"an inbox item", "chat", Frame().Put(2, "inbox", "i1", "{}"), {"unread/summary"}},
      {"an organisation",
       "chat",
       Frame().Put(3, "org", "o1", "{}"),
       {"orgs/orgs", "orgs/presence acme"}},
      {"a chat reset",
       "chat",
       Frame().Reset().Upto(4),
       {"account/chat", "unread/summary", "orgs/orgs", "orgs/presence acme"},
       true},
      // Its settings name the devices source, which nothing here holds.
      {"a devices reset", "devices", Frame().Reset().Upto(5), {"orgs/presence acme"}, true},
      {"a device", "devices", Frame().Put(6, "device", "d1", "{}"), {}},
      {"a chat", "chat", Frame().Put(7, "chat", "c1", "{}"), {}},
  };
  struct Held {
    std::string label;
    answers& set;
    std::string name;
  };
  const std::vector<Held> all = {
      {"account/chat", svc_->held().account(), "chat"},
      {"account/memory", svc_->held().account(), "memory"},
      {"unread/summary", svc_->held().unread(), "summary"},
      {"orgs/orgs", svc_->held().orgs(), "orgs"},
      {"orgs/presence acme", svc_->held().orgs(), "presence acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Held& h : all) Served(h.set, h.name);
    auto moved = svc_->held().account().dropped();
    svc_->copy().applyFrame(kServer, "tok_1", c.source, c.frame);
    std::vector<std::string> dropped;
    for (const Held& h : all) {
      if (!Served(h.set, h.name)) dropped.push_back(h.label);
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(moved->Notified(), c.settings);
  }
}

TEST_F(HeldTest, ALoginChangeDropsTheInboxCountsAndTheOrganisations) {
  Served(svc_->held().unread(), "summary");
  Served(svc_->held().orgs(), "orgs");
  Served(svc_->held().presence(), "presence");
  std::stop_source stop;
  std::jthread follow([&] { svc_->login().followLogin(base::Context(stop.get_token())); });
  ASSERT_TRUE(login_.AwaitTaken(1));
  auto moved = svc_->marks().MarksChanged();
  login_.Set(testing::Login("acc_1", "tok_1"));
  ASSERT_TRUE(moved->Wait(base::Context().WithTimeout(base::kMinute)));
  stop.request_stop();
  follow.join();
  EXPECT_FALSE(Served(svc_->held().unread(), "summary"));
  EXPECT_FALSE(Served(svc_->held().orgs(), "orgs"));
  EXPECT_TRUE(Served(svc_->held().presence(), "presence"));
}

}  // namespace
}  // namespace quav::records::service
