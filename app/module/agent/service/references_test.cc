/*
 * Runs the service's rename, hold and skill calls on a Service built by the shared fixture, and
 * checks them through its own reads, its version counter and the count of what the board was sent.
 * The lock tests put the blocking call on a second thread and ask the kernel whether that thread
 * is asleep, so they depend on no fixed delay. They read /proc and are therefore built only on
 * Linux. Skill ids are mostly one repeated character, which keeps the expected lists readable.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "base/error_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"

namespace quav::agent::service {
namespace {

// Gives sk_ and 32 copies of c, which is a well-formed id when c is a lowercase hex digit such as
// 'a'.
std::string Skill(char c) { return "sk_" + std::string(32, c); }

std::shared_ptr<api::WriteMeta> Meta(std::string id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = std::move(id);
  return m;
}

// The English text of the typed failure fn throws; what it says otherwise.
std::string MessageOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return "none";
  // The cast gives null for a failure of another type; the "untyped: " prefix then makes the
  // comparison fail with the real text in view.
  const auto* f = base::As<fail::Error>(e);
  return f != nullptr ? f->Message() : "untyped: " + base::TextOf(e);
}

// The reason key of the typed failure fn throws; what it says otherwise.
std::string KeyOf(const std::function<void()>& fn) {
  std::exception_ptr e = base::Thrown(fn);
  if (!e) return "none";
  const auto* f = base::As<fail::Error>(e);
  return f != nullptr ? f->Key() : "untyped: " + base::TextOf(e);
}

#ifdef __linux__
// Waits until the thread sleeps in a futex (a lock it cannot take), or until done is set. Reads
// /proc without allocating, so that the wait itself takes no lock the thread might want.
void AwaitBlocked(const std::atomic<long>& tid, const std::atomic<bool>& done) {
  char want[16];
  // The kernel's line begins with the system call number and a space. Keeping the space in the
  // prefix stops a longer number with the same first digits from matching.
  std::snprintf(want, sizeof want, "%ld ", static_cast<long>(SYS_futex));
  while (tid.load() == 0) std::this_thread::yield();
  char path[64];
  // The wait above ends once the thread has stored its id, so the path never names thread 0.
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid.load());
  // Watching done keeps this from spinning forever when the thread gets through without blocking;
  // the caller's check that the flag is still false then fails.
  while (!done.load()) {
    int fd = ::open(path, O_RDONLY);
    // A fatal assertion leaves just this function, which has to return void for it; the calling
    // test goes on.
    ASSERT_GE(fd, 0) << path;
    // Zero filled and read to at most 31 of its 32 bytes, so the text always ends in a zero for
    // strncmp.
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0 && std::strncmp(text, want, std::strlen(want)) == 0) return;
    std::this_thread::yield();
  }
}
#endif

class ReferencesTest : public testing::ServiceTest {
 protected:
  base::Context ctx_;

  // Without skills the request leaves SkillIds unset, which differs from passing an empty list.
  api::HostedAgentResult Make(Service& s, const std::string& name,
                              std::optional<std::vector<std::string>> skills = std::nullopt) {
    api::CreateAgentRequest req;
    req.WriteMeta = Meta("c-" + name);
    req.Name = name;
    req.Harness = "echo";
    req.Workdir = work_;
    req.SkillIds = std::move(skills);
    return s.CreateAgent(ctx_, req);
  }
  api::HostedAgentResult Rename(Service& s, const std::string& id, const std::string& from,
                                const std::string& to) {
    api::UpdateAgentRequest req;
    req.WriteMeta = Meta(id);
    req.Name = from;
    req.NewName = to;
    return s.UpdateAgent(ctx_, req);
  }
  // Any failure of the lookup counts as not hosted.
  bool Hosts(Service& s, const std::string& name) {
    api::GetHostedAgentRequest req;
    req.Name = name;
    return base::Thrown([&] { s.GetHostedAgent(req); }) == nullptr;
  }
};

TEST_F(ReferencesTest, PendingRenamesComeInIdOrderAtMostAHundred) {
  auto s = NewService();
  // The rows are written straight to the store, so no 120 agents have to be created and renamed.
  st_->Commit([](store::Tx& tx) {
    for (int i = 1; i <= 120; ++i) {
      dal::AddRename(tx, "old" + std::to_string(i), "new" + std::to_string(i), i);
    }
  });
  // The first three limits are out of range and must act like the fourth.
  for (int64_t limit : {0, -1, 500, 100}) {
    SCOPED_TRACE(limit);
    std::vector<workboard::AgentRename> got = s->PendingAgentRenames(0, limit);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front().OldName, "old1");
    EXPECT_EQ(got.back().NewName, "new100");
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].ID, got[i].ID);
  }
  std::vector<workboard::AgentRename> one = s->PendingAgentRenames(0, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].OldName, "old1");

  // The last id of one page is the after of the next, and that row is not repeated: 120 rows less
  // the first 100 leave 20, starting at old101.
  const int64_t hundredth = s->PendingAgentRenames(0, 100).back().ID;
  std::vector<workboard::AgentRename> rest = s->PendingAgentRenames(hundredth, 100);
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_EQ(rest.front().OldName, "old101");
  // Past the last row the list is empty, which is how a caller paging through knows to stop.
  EXPECT_TRUE(s->PendingAgentRenames(rest.back().ID, 100).empty());
}

TEST_F(ReferencesTest, FinishingARenameFreesItsNamesAndPublishes) {
  auto s = NewService();
  Make(*s, "a");
  Rename(*s, "r1", "a", "b");
  const std::vector<workboard::AgentRename> pending = s->PendingAgentRenames(0, 100);
  ASSERT_EQ(pending.size(), 1u);

  const int64_t published = board_.Agents().Count;
  // Taken before the call, so it is the signal that this very publish has to fire.
  const std::shared_ptr<const base::Signal> moved = board_.AgentsMoved();
  s->FinishAgentRename(pending[0].ID);
  EXPECT_TRUE(moved->Notified());
  EXPECT_EQ(board_.Agents().Count, published + 1);
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());

  // An id of no row is no failure, and the agents are published all the same.
  s->FinishAgentRename(pending[0].ID + 7);
  EXPECT_EQ(board_.Agents().Count, published + 2);
  // Creating an agent under the old name works again once the pending row is gone.
  EXPECT_EQ(Make(*s, "a").Agent->Name, "a");
}

#ifdef __linux__
// Three parties meet here: this thread holds the read side, a renamer waits for it, and a later
// holder queues behind the renamer. Each wait is confirmed before the next step, which fixes the
// order.
TEST_F(ReferencesTest, ARenameWaitsForHoldersAndNewHoldersWaitForIt) {
  auto s = NewService();
  Make(*s, "a");
  std::function<void()> release = s->HoldReferences();
  // Holders share the read side.
  std::function<void()> second = s->HoldReferences();
  // Given back at once, so the first hold alone is what keeps the renamer waiting.
  second();

  std::atomic<long> renamer_tid{0};
  std::atomic<bool> renamed{false};
  std::thread renamer([&] {
    renamer_tid = ::syscall(SYS_gettid);
    Rename(*s, "r1", "a", "b");
    renamed = true;
  });
  AwaitBlocked(renamer_tid, renamed);
  EXPECT_FALSE(renamed.load());
  // The old name still resolves and no rename is pending, so the waiting rename has stored nothing
  // yet. The lookup also returns while this thread holds the lock and a writer waits.
  EXPECT_TRUE(Hosts(*s, "a"));
  EXPECT_TRUE(s->PendingAgentRenames(0, 100).empty());

  // A holder that comes while the rename waits is let in only after it.
  std::atomic<long> holder_tid{0};
  std::atomic<bool> held{false};
  std::atomic<bool> saw_b{false};
  std::thread holder([&] {
    holder_tid = ::syscall(SYS_gettid);
    std::function<void()> mine = s->HoldReferences();
    // Read while the hold is in place: b can be there only if the rename finished before this hold
    // was granted.
    saw_b = Hosts(*s, "b");
    held = true;
    mine();
  });
  AwaitBlocked(holder_tid, held);
  EXPECT_FALSE(held.load());

  release();
  release();  // a second call of the release does nothing
  // Both threads use locals of this test by reference, so they are joined before those go out of
  // scope and before the final checks.
  renamer.join();
  holder.join();
  EXPECT_TRUE(renamed.load());
  EXPECT_TRUE(saw_b.load());
  EXPECT_FALSE(Hosts(*s, "a"));
}

// A delete has to wait in the same way as a rename, so a holder can rely on the agent still being
// there.
TEST_F(ReferencesTest, ADeleteWaitsForHolders) {
  auto s = NewService();
  Make(*s, "a");
  std::function<void()> release = s->HoldReferences();
  std::atomic<long> tid{0};
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    tid = ::syscall(SYS_gettid);
    api::DeleteAgentRequest req;
    req.WriteMeta = Meta("d1");
    req.Name = "a";
    s->DeleteAgent(req);
    deleted = true;
  });
  AwaitBlocked(tid, deleted);
  EXPECT_FALSE(deleted.load());
  // Checked before the release, while the delete is known to be blocked: the agent must still be
  // whole.
  EXPECT_TRUE(Hosts(*s, "a"));
  release();
  deleter.join();
  EXPECT_FALSE(Hosts(*s, "a"));
}
#endif

TEST_F(ReferencesTest, SkillIdsAreChecked) {
  auto s = NewService();
  std::vector<std::string> fifty;
  // Thirty a's and two hex digits make the 32 an id needs; i from 0 to 49 gives endings 00 to 31,
  // so all fifty differ.
  for (int i = 0; i < 50; ++i) fifty.push_back(fmt::format("sk_{}{:02x}", std::string(30, 'a'), i));
  std::vector<std::string> too_many = fifty;
  // Malformed on purpose: the case must still report the limit, which shows that the count is
  // checked first.
  too_many.push_back("not a skill");

  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string key;  // empty: taken
  };
  // Each malformed id breaks one rule: an uppercase digit, 31 digits, another prefix, a leading
  // space. In "twice" the repeated ids are not neighbours, so comparing adjacent ids would miss
  // them.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"fifty", fifty, ""},
      {"fifty-one", too_many, "agent.agent_enables_at_most_skills"},
      {"upper", {"sk_" + std::string(31, 'a') + "A"}, "agent.skill_ids_must_distinct_sk"},
      {"short", {"sk_" + std::string(31, 'a')}, "agent.skill_ids_must_distinct_sk"},
      {"prefix", {"sx_" + std::string(32, 'a')}, "agent.skill_ids_must_distinct_sk"},
      {"spaced", {" " + Skill('a')}, "agent.skill_ids_must_distinct_sk"},
      {"twice", {Skill('a'), Skill('b'), Skill('a')}, "agent.skill_ids_must_distinct_sk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the agent's name, which lets the last check read back "fifty".
    const std::string key = KeyOf([&] { Make(*s, c.name, c.ids); });
    EXPECT_EQ(key, c.key.empty() ? "none" : c.key);
  }
  EXPECT_EQ(MessageOf([&] { Make(*s, "again", too_many); }), "an agent enables at most 50 skills");
  EXPECT_EQ(MessageOf([&] {
              Make(*s, "again", std::vector<std::string>{Skill('a'), Skill('a')});
            }),
            "skill ids must be distinct sk_ ids");
  EXPECT_EQ(s->Skills("fifty"), fifty);
}

TEST_F(ReferencesTest, SkillsAndUnselect) {
  auto s = NewService();
  // Deliberately unsorted, so the checks below show that the given order is kept.
  Make(*s, "a", std::vector<std::string>{Skill('c'), Skill('a'), Skill('b')});
  EXPECT_TRUE(s->Skills("").empty());
  EXPECT_TRUE(s->Skills("nobody").empty());
  EXPECT_EQ(s->Skills("a"), (std::vector<std::string>{Skill('c'), Skill('a'), Skill('b')}));

  const int64_t version = s->version();
  const int64_t published = board_.Agents().Count;
  // A skill the agent lacks, an unknown agent and an empty list all change nothing, so neither the
  // version nor the published count may move.
  EXPECT_FALSE(s->Unselect("a", {Skill('d')}));
  EXPECT_FALSE(s->Unselect("nobody", {Skill('a')}));
  EXPECT_FALSE(s->Unselect("a", {}));
  EXPECT_EQ(s->version(), version);
  EXPECT_EQ(board_.Agents().Count, published);

  const std::string updated = s->ListHostedAgents({}).Items->at(0)->UpdatedAt;
  // Moves the clock on, since a rewritten update time would otherwise equal the old one and go
  // unnoticed.
  clock_.Advance(base::kMinute);
  // The agent never had 'd'; one id that matches is enough for true, and c, a, b becomes c, b.
  EXPECT_TRUE(s->Unselect("a", {Skill('a'), Skill('d')}));
  EXPECT_EQ(s->Skills("a"), (std::vector<std::string>{Skill('c'), Skill('b')}));
  EXPECT_EQ(s->version(), version + 1);
  // Nothing else of the agent moves, its update time included.
  EXPECT_EQ(s->ListHostedAgents({}).Items->at(0)->UpdatedAt, updated);
}

TEST_F(ReferencesTest, UnselectedDeliveries) {
  auto s = NewService();
  Make(*s, "a", std::vector<std::string>{Skill('a'), Skill('b')});
  Make(*s, "b", std::vector<std::string>{Skill('a'), Skill('b')});

  // The body has no name, so the key "a" picks the agent.
  s->ReceiveUnselected("a", R"({"skill_ids":[")" + Skill('a') + R"("]})");
  EXPECT_EQ(s->Skills("a"), std::vector<std::string>{Skill('b')});
  // The body's name wins over the key.
  s->ReceiveUnselected("a", R"({"name":"b","skill_ids":[")" + Skill('b') + R"("]})");
  EXPECT_EQ(s->Skills("a"), std::vector<std::string>{Skill('b')});
  EXPECT_EQ(s->Skills("b"), std::vector<std::string>{Skill('a')});

  // A body that does not parse throws before any agent is touched, so the skills of "a" stay as
  // they were.
  const std::string text = base::FailureText([&] { s->ReceiveUnselected("a", "not json"); });
  EXPECT_TRUE(text.starts_with("agent: skills_unselected delivery body invalid: ")) << text;
  EXPECT_EQ(s->Skills("a"), std::vector<std::string>{Skill('b')});
}

TEST_F(ReferencesTest, UnselectEverywhere) {
  auto s = NewService();
  // Created out of name order, while the selectors are expected as a, b, c; "d" lacks the skill
  // and must be left out.
  Make(*s, "c", std::vector<std::string>{Skill('a'), Skill('b')});
  Make(*s, "a", std::vector<std::string>{Skill('a')});
  Make(*s, "d", std::vector<std::string>{Skill('b')});
  Make(*s, "b", std::vector<std::string>{Skill('b'), Skill('a')});

  EXPECT_EQ(s->SkillSelectors(Skill('a')), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s->SkillSelectors(Skill('e')).empty());

  const int64_t version = s->version();
  Unselected none = s->UnselectEverywhere(Skill('e'));
  EXPECT_EQ(none.Changed, 0);
  EXPECT_FALSE(none.Failure);
  EXPECT_EQ(s->version(), version);

  Unselected three = s->UnselectEverywhere(Skill('a'));
  EXPECT_EQ(three.Changed, 3);
  EXPECT_FALSE(three.Failure);
  // One commit for each changed agent: three agents move the version by three.
  EXPECT_EQ(s->version(), version + 3);
  EXPECT_TRUE(s->SkillSelectors(Skill('a')).empty());
  EXPECT_EQ(s->Skills("b"), std::vector<std::string>{Skill('b')});
  // An agent that never selected the skill keeps its list.
  EXPECT_EQ(s->Skills("d"), std::vector<std::string>{Skill('b')});
}

}  // namespace
}  // namespace quav::agent::service
