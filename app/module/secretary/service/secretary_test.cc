// The secretary service over a real store, with the session service and the account's settings
// as small fakes: its state, its launch choices, the change mark's long poll, opening its
// conversation, the hosting of one account's secretary by one of two devices, carrying this
// host's settings once, and the main loop's start-time open.
#include "server/api/model/secretary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/testutil.h"
#include "app/module/secretary/service/secretary_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/module_settings.h"
#include "app/port/testing/module_settings.h"
#include "app/port/testing/records.h"
#include "app/port/testing/session.h"
#include "app/port/testing/signed_in.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/pkg/settings/settings.h"

namespace quav::secretary::service {
namespace {

using api::SecretaryState;

// The secretary's sessions as the session service would keep them.
class FakeSessions : public port::testing::FakePurposeSessions {
 public:
  // Walks from the newest session to the oldest and counts only the kept ones against the limit.
  // With se_1 active and se_2 archived, a limit of 1 gives se_1, not an empty list.
  std::vector<std::shared_ptr<api::SessionSummary>> ListOwn(int limit) override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<api::SessionSummary>> out;
    for (auto it = all_.rbegin(); it != all_.rend() && static_cast<int>(out.size()) < limit; ++it) {
      if ((*it)->Session->State != api::SessionState::ARCHIVED) out.push_back(*it);
    }
    return out;
  }
  // Archived sessions stay in all_, so the size plus one never repeats an id within one fake: the
  // first is se_1, and the one made after it is archived is still se_2.
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string& id, const std::string& title,
                                                 const std::string& dir,
                                                 const std::string& harness) override {
    std::lock_guard lock(mu_);
    calls_.push_back("create " + id + " " + dir + " " + harness);
    auto s = std::make_shared<api::SessionSummary>();
    s->Session = std::make_shared<api::Session>();
    s->Session->ID = "se_" + std::to_string(all_.size() + 1);
    s->Session->Title = title;
    s->Session->Harness = harness;
    s->Session->State = api::SessionState::ACTIVE;
    all_.push_back(s);
    return s;
  }
  // The call is recorded before the signal fires, so a test woken by NextOpen finds this open in
  // Calls. The old signal is swapped for a fresh one under the lock and notified after it is
  // released.
  void Open(const std::string& id, const std::string& sid) override {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("open " + id + " " + sid);
      fired = std::exchange(opened_, std::make_shared<base::Signal>());
    }
    fired->Notify();
  }
  void Shutdown(const std::string& id, const std::string& sid) override {
    std::lock_guard lock(mu_);
    calls_.push_back("shutdown " + id + " " + sid);
  }
  // Only the state changes. The session stays in the list, where ListOwn passes over it from now
  // on.
  void Archive(const std::string& id, const std::string& sid) override {
    std::lock_guard lock(mu_);
    calls_.push_back("archive " + id + " " + sid);
    for (auto& s : all_) {
      if (s->Session->ID == sid) s->Session->State = api::SessionState::ARCHIVED;
    }
  }
  // A count rather than a flag, so a second hold taken by mistake shows as 2 and a forgotten
  // release as 1. The returned function captures this fake and must run while it is still alive.
  std::function<void()> HoldSession(const std::string& sid) override {
    std::lock_guard lock(mu_);
    ++holds_[sid];
    return [this, sid] {
      std::lock_guard lock(mu_);
      --holds_[sid];
    };
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Holds(const std::string& sid) {
    std::lock_guard lock(mu_);
    // A session never held reads as 0, since the map makes the missing entry.
    return holds_[sid];
  }
  // Must be taken before the step that is expected to open: each Open replaces the signal, so one
  // taken afterwards waits for the open after that.
  std::shared_ptr<const base::Signal> NextOpen() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<api::SessionSummary>> all_;
  std::vector<std::string> calls_;
  std::map<std::string, int> holds_;
  std::shared_ptr<base::Signal> opened_ = std::make_shared<base::Signal>();
};

// One account's settings, shared by its devices; a claim is a compare-and-set.
struct FakeAccountServer {
  std::mutex mu;
  bool signed_in = true;
  std::map<std::string, std::string> set;  // set by the account itself
  // Every successful write of every device in order, each starting with the device's id, so a test
  // can tell who wrote and that nobody wrote twice.
  std::vector<std::string> writes;
  std::map<std::string, std::shared_ptr<api::Device>> devices;
  bool devices_known = true;
};

// One device's view of the shared account. The server is borrowed and must outlive it; two of
// these over one server are two devices of the same account.
class FakeAccount : public port::testing::FakeSecretaryRecords {
 public:
  FakeAccount(FakeAccountServer* srv, std::string device) : srv_(srv), device_(std::move(device)) {}
  port::AccountListing AccountSettings() override {
    std::lock_guard lock(srv_->mu);
    port::AccountListing out;
    out.SignedIn = srv_->signed_in;
    if (!out.SignedIn) return out;
    // The three names are listed whether set or not. With only the inbox host set to dev_a, that
    // one comes with the source "account" and the other two come empty with the source "default".
    // A signed-out listing has no items at all.
    for (const char* name : {"secretary.inbox_host", "secretary.model", "secretary.enabled"}) {
      auto f = std::make_shared<api::SettingField>();
      f->Name = name;
      auto it = srv_->set.find(name);
      f->Value = it != srv_->set.end() ? it->second : "";
      f->Source = it != srv_->set.end() ? "account" : "default";
      out.Items.push_back(f);
    }
    return out;
  }
  port::AccountListing AccountSettingsNow() override { return AccountSettings(); }
  void SetAccountSetting(const std::string& name, const std::string& value) override {
    std::lock_guard lock(srv_->mu);
    srv_->set[name] = value;
    srv_->writes.push_back(device_ + " set " + name + "=" + value);
  }
  // The comparison and the write happen under one lock, so of two devices that expect the same old
  // value only the first succeeds. A name not set yet compares as empty, which is how a first
  // claim is made: expected '' and value dev_a. A mismatch throws and records nothing in writes.
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override {
    std::lock_guard lock(srv_->mu);
    std::string& now = srv_->set[name];
    if (now != expected) throw fail::SecretaryNotReady("another value stands");
    now = value;
    srv_->writes.push_back(device_ + " claim " + name + "=" + value + " over '" + expected + "'");
  }
  std::string DeviceID() override { return device_; }
  // Nothing in this fake fires the signal, so a change to the shared settings does not wake a
  // service through it.
  std::shared_ptr<const base::Signal> SettingsMoved() override { return moved_; }
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices() override {
    std::lock_guard lock(srv_->mu);
    return {srv_->devices, srv_->devices_known};
  }

 private:
  FakeAccountServer* srv_;
  std::string device_;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

// The inbox as the copy keeps it: always empty, each read signalled, its change marks moved by
// the test.
class MarkedInbox : public port::testing::FakeSecretaryRecords {
 public:
  // The signal fires as the read begins, before the answer is built. A test waiting on NextList
  // therefore learns that a read was made, not that the service has finished with it.
  api::ListInboxResult ListInbox(const api::ListInboxRequest&) override {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      fired = std::exchange(listed_, std::make_shared<base::Signal>());
    }
    fired->Notify();
    api::ListInboxResult out;
    out.Items = std::vector<std::shared_ptr<api::InboxItem>>{};
    return out;
  }
  // Each move replaces the signal, so a caller has to ask again after one has fired to hear of the
  // next.
  std::shared_ptr<const base::Signal> MarksChanged() override {
    std::lock_guard lock(mu_);
    return moved_;
  }

  // The marks move, as a frame applied to the copy moves them.
  void Move() {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      // Whoever took the old signal is woken by this move, and whoever asks from here on gets the
      // new one and waits for the move after it.
      fired = std::exchange(moved_, std::make_shared<base::Signal>());
    }
    fired->Notify();
  }
  // Fires at the next read.
  std::shared_ptr<const base::Signal> NextList() {
    std::lock_guard lock(mu_);
    return listed_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Signal> listed_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

std::shared_ptr<api::Device> Device(std::string id, std::string name, api::DeviceState st) {
  auto d = std::make_shared<api::Device>();
  d->ID = std::move(id);
  d->Name = std::move(name);
  d->State = st;
  return d;
}

// The command id is what a repeated open is recognised by, so a test picks the same id to replay
// and a new one to act again.
api::OpenSecretaryRequest OpenReq(std::string id) {
  api::OpenSecretaryRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = std::move(id);
  return r;
}

using testing::Refusal;

class SecretaryTest : public store::testing::StoreTest {
 protected:
  // Members are destroyed in reverse order, so the service goes first, while the account, sessions
  // and store it points at still stand. Keep svc last.
  struct Host {
    std::unique_ptr<store::Store> store;
    FakeSessions sessions;
    std::unique_ptr<FakeAccount> account;
    std::unique_ptr<Service> svc;
  };

  // A host's choices: enabled on echo unless changed.
  Options Base(Host& h, const std::string& device = "") {
    // Each call takes the next number, so every host gets a store and a secretary directory of its
    // own, even when a test builds several in a loop.
    store::Options so = store::testing::TestOptions(root_ + "/owner-" + std::to_string(++hosts_));
    so.Now = &clock_;
    h.store = store::Open(so);
    // The tables have to exist before a service is built over the store, and before a test writes
    // rows into it.
    h.store->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    Options o;
    o.Store = h.store.get();
    o.Now = &clock_;
    o.Sessions = &h.sessions;
    // Without a device the host gets no account records, which is how a test builds a host that
    // stands alone, with no hosting to agree on.
    if (!device.empty()) {
      h.account = std::make_unique<FakeAccount>(&server_, device);
      o.Records = h.account.get();
    }
    o.Dir = root_ + "/secretary-" + std::to_string(hosts_);
    // Read anew at each call and under the lock, since the service's loop may call it from its own
    // thread while the test changes a choice. It captures the fixture, which outlives the hosts
    // made inside a test.
    o.Choices = [this](const Values& account) {
      std::lock_guard lock(choice_mu_);
      Choices c;
      c.Enabled = enabled_;
      c.Harness = harness_;
      c.Unavailable = harness_.empty() ? "no configured harness can run it" : "";
      auto it = account.find("secretary.model");
      // The account's model, when present in the values handed in, wins over the one the test set.
      c.Model = it != account.end() ? it->second : model_;
      c.Allow = "read";
      return c;
    };
    return o;
  }
  void Build(Host& h, Options o) { h.svc = std::make_unique<Service>(std::move(o)); }

  // The choices change under a running service, whose loop reads them on its own thread.
  void SetEnabled(bool enabled) {
    std::lock_guard lock(choice_mu_);
    enabled_ = enabled;
  }
  void SetHarness(std::string harness) {
    std::lock_guard lock(choice_mu_);
    harness_ = std::move(harness);
  }
  void SetModel(std::string model) {
    std::lock_guard lock(choice_mu_);
    model_ = std::move(model);
  }

  // Shared by every host a test builds, which makes them devices of one account.
  FakeAccountServer server_;
  int hosts_ = 0;

 private:
  // Guards the three choices below, which are written by the test's thread and read by the
  // service's.
  std::mutex choice_mu_;
  bool enabled_ = true;
  std::string harness_ = "echo";
  std::string model_;
};

TEST(StampedIDTest, UTCWithNanoseconds) {
  // 1710493502123 ms is 2024-03-15 09:05:02.123 UTC. The added 456789 ns fill the last six of the
  // nine digits, giving .123456789.
  const base::Time t = base::FromUnixMilli(1710493502123) + std::chrono::nanoseconds(456789);
  EXPECT_EQ(StampedID("host-start-", t), "host-start-20240315T090502.123456789");
}

// The expected order is not the map's, which sorts by name and would put "answer" first. A word
// that is not known gives the same as "read", the narrowest choice here, and the "memory" group
// comes out for none of these words.
TEST(AllowedToolsTest, EachChoicePicksItsGroupsInOrder) {
  const std::map<std::string, std::vector<std::string>> groups = {
      {"own", {"o"}},    {"read", {"r1", "r2"}}, {"local", {"l"}},  {"answer", {"a"}},
      {"others", {"x"}}, {"handover", {"h"}},    {"memory", {"m"}},
  };
  const struct {
    const char* allow;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {"o", "r1", "r2", "l", "a", "x", "h"}},
      {"local", {"o", "r1", "r2", "l", "h"}},
      {"read", {"o", "r1", "r2", "h"}},
      {"bogus", {"o", "r1", "r2", "h"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedTools(groups, c.allow), c.want) << c.allow;
}

// The first two rows name this device as host and still give OFF and UNAVAILABLE, so the choices
// are judged before the hosting. A signed-out host has no account to agree with and is READY by
// itself.
TEST_F(SecretaryTest, StateByChoicesAndHosting) {
  const struct {
    const char* name;
    bool enabled;
    const char* harness;
    bool signed_in;
    const char* inbox_host;  // nullptr: none set
    SecretaryState want;
    const char* reason;
  } cases[] = {
      {"off", false, "echo", true, "dev_a", SecretaryState::OFF, ""},
      {"no harness", true, "", true, "dev_a", SecretaryState::UNAVAILABLE,
       "no configured harness can run it"},
      {"signed out", true, "echo", false, nullptr, SecretaryState::READY, ""},
      {"named here", true, "echo", true, "dev_a", SecretaryState::READY, ""},
      {"named elsewhere", true, "echo", true, "dev_b", SecretaryState::ELSEWHERE,
       "the account's secretary runs on Laptop"},
      {"named gone", true, "echo", true, "dev_gone", SecretaryState::ELSEWHERE,
       "the account's secretary runs on a device that is no longer one of your devices"},
      {"none named", true, "echo", true, nullptr, SecretaryState::CLAIMING,
       "the account names no device to host its secretary yet: this device claims it, and runs "
       "it once named"},
  };
  // The spaces around Laptop are deliberate: the expected reason has the name trimmed. The id
  // dev_gone is left out of the map, so its row has no device to name.
  server_.devices = {{"dev_a", Device("dev_a", "Desk", api::DeviceState::ACTIVE)},
                     {"dev_b", Device("dev_b", " Laptop ", api::DeviceState::ACTIVE)}};
  for (const auto& c : cases) {
    SetEnabled(c.enabled);
    SetHarness(c.harness);
    server_.signed_in = c.signed_in;
    server_.set.clear();
    if (c.inbox_host != nullptr) server_.set["secretary.inbox_host"] = c.inbox_host;
    Host h;
    // A new host for each row, so nothing a service has read in one row reaches the next. It is
    // never started, so the row with no host named stays CLAIMING instead of claiming.
    Build(h, Base(h, "dev_a"));
    const api::GetSecretaryResult got = h.svc->Get();
    ASSERT_TRUE(got.Secretary) << c.name;
    EXPECT_EQ(got.Secretary->State, c.want) << c.name;
    EXPECT_EQ(got.Secretary->Reason.value_or(""), c.reason) << c.name;
    EXPECT_EQ(got.Secretary->InboxHost.has_value(), c.signed_in && c.inbox_host != nullptr)
        << c.name;
    ASSERT_TRUE(got.Secretary->Tools) << c.name;  // an empty list, never null
  }
}

TEST_F(SecretaryTest, AssistIsTheSecretarysAlone) {
  Host h;
  Options o = Base(h);
  // This text must come last in the instructions, after a blank line, as the check on their ending
  // shows.
  o.People = [] { return std::string("sam's pronouns are they/them."); };
  Options with_tools = o;
  Build(h, o);
  EXPECT_FALSE(h.svc->AssistFor("").has_value());
  EXPECT_FALSE(h.svc->AssistFor("worker").has_value());
  std::optional<port::SecretaryAssist> a = h.svc->AssistFor("secretary");
  ASSERT_TRUE(a);
  // With no tool server configured the conversation gets no tools, and therefore no allow list
  // either.
  EXPECT_TRUE(a->ToolServer.empty());
  EXPECT_TRUE(a->ToolEnv.empty());
  EXPECT_TRUE(a->Allow.empty());
  EXPECT_EQ(a->Unavailable, "");
  EXPECT_TRUE(a->Instructions.ends_with("\n\nsam's pronouns are they/them.")) << a->Instructions;

  Host t;
  with_tools = Base(t);
  with_tools.ToolServer = {"/bin/quav", "mcp", "--profile", "secretary"};
  with_tools.ToolEnv = {{"QUAV_SOCKET", "/run/q.sock"}};
  // The choices allow "read", so the own and read groups come through as take_on and inbox, while
  // send in the local group is left out. The groups not given here add nothing.
  with_tools.Groups = {{"own", {"take_on"}}, {"read", {"inbox"}}, {"local", {"send"}}};
  Build(t, with_tools);
  a = t.svc->AssistFor("secretary");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ToolServer, with_tools.ToolServer);
  EXPECT_EQ(a->ToolEnv, with_tools.ToolEnv);
  EXPECT_EQ(a->Allow, (std::vector<std::string>{"take_on", "inbox"}));

  // Changed under a service already built: the next AssistFor has to read the choices again rather
  // than keep what it saw before.
  SetHarness("");
  a = t.svc->AssistFor("secretary");
  EXPECT_EQ(a->Unavailable, "no configured harness can run it");
}

// The clock moves only when the test advances it, so any wait that should answer at once but did
// not would hang here instead of passing late.
TEST_F(SecretaryTest, WaitAnswersTheNextMark) {
  Host h;
  Build(h, Base(h));
  const auto wait = [&](std::optional<int64_t> after, std::optional<int32_t> ms) {
    api::WaitSecretaryRequest r;
    r.After = after;
    r.WaitMs = ms;
    return h.svc->Wait(base::Context(), r);
  };
  // Both ends of the range are allowed, so 30001 and -1 are the nearest values refused.
  EXPECT_EQ(Refusal([&] { wait(std::nullopt, 30001); }), "secretary.wait_ms_must_0_30000");
  EXPECT_EQ(Refusal([&] { wait(std::nullopt, -1); }), "secretary.wait_ms_must_0_30000");
  EXPECT_EQ(Refusal([&] { wait(-1, 0); }), "secretary.after_must_not_negative");
  // No mark given counts as 0, which is where a new service stands. The two are equal, so only the
  // wait of 0 ms ends this call.
  EXPECT_EQ(wait(std::nullopt, 0).Mark, 0);

  h.svc->SettingsChanged();  // moves the mark
  const int64_t mark = static_cast<int64_t>(h.svc->ChangeMark());
  ASSERT_GT(mark, 0);
  EXPECT_EQ(wait(mark + 5, 1000).Mark, mark);  // a host that started again: at once
  // No mark given counts as 0 again, which now differs from the current mark, so the answer comes
  // without waiting.
  EXPECT_EQ(wait(std::nullopt, 1000).Mark, mark);

  // Nothing moves: the same mark when the time is up.
  std::atomic<int64_t> got{-1};
  // (The store's sweeper sleeps on the clock too: the waiter is the one with this deadline.)
  const base::Instant at = clock_.Steady() + 1000 * base::kMillisecond;
  std::thread waiter([&] { got = wait(mark, 1000).Mark; });
  // The waiter must have set its deadline before the clock moves. Advancing earlier would let it
  // start from the later time and wait for another 1000 ms that nobody advances.
  clock_.AwaitDeadline(at);
  clock_.Advance(1000 * base::kMillisecond);
  waiter.join();
  EXPECT_EQ(got, mark);

  // A move wakes the waiter with the newest mark.
  const base::Instant later = clock_.Steady() + 30000 * base::kMillisecond;
  std::thread woken([&] { got = wait(mark, 30000).Mark; });
  // Makes sure the waiter is asleep before the mark moves, so that the move itself wakes it. The
  // clock is not advanced, so running out of time cannot end this wait.
  clock_.AwaitDeadline(later);
  h.svc->SettingsChanged();
  woken.join();
  EXPECT_EQ(got, static_cast<int64_t>(h.svc->ChangeMark()));
  EXPECT_GT(got, mark);
}

TEST_F(SecretaryTest, OpenMakesTheConversationAndReplays) {
  Host h;
  Options o = Base(h);
  o.Resident = true;
  const std::string dir = o.Dir;
  Build(h, o);
  h.svc->Start(base::Context());
  const api::OpenSecretaryResult first = h.svc->Open(OpenReq("c1"));
  ASSERT_TRUE(first.Secretary && first.Secretary->Session);
  EXPECT_EQ(first.Secretary->State, SecretaryState::READY);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  const std::string sid = first.Secretary->Session->Session->ID;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.sessions.Holds(sid), 1);

  // The same command id answers from the record. The list of calls below has a single open for c1,
  // so the replay never reached the sessions.
  const api::OpenSecretaryResult again = h.svc->Open(OpenReq("c1"));
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Secretary->Session->Session->ID, sid);

  // A new model keeps the conversation; a new harness replaces it.
  SetModel("m2");
  // Reaches the same session: the list below shows an open for c2 and no create.
  h.svc->Open(OpenReq("c2"));
  SetHarness("claude");
  const api::OpenSecretaryResult moved = h.svc->Open(OpenReq("c3"));
  const std::string next = moved.Secretary->Session->Session->ID;
  EXPECT_NE(next, sid);
  // The hold moves with the conversation: the old session is released and the new one held exactly
  // once.
  EXPECT_EQ(h.sessions.Holds(sid), 0);
  EXPECT_EQ(h.sessions.Holds(next), 1);
  // The whole list in order: the old session is shut down and archived before its successor is
  // created. Each step's command id is made from the caller's, such as c3.switch.archive, so steps
  // of one command stay apart from each other.
  EXPECT_EQ(h.sessions.Calls(),
            (std::vector<std::string>{
                "create c1.create " + dir + " echo", "open c1.open " + sid, "open c2.open " + sid,
                "shutdown c3.switch.shutdown " + sid, "archive c3.switch.archive " + sid,
                "create c3.create " + dir + " claude", "open c3.open " + next}));
  h.svc->Close();
  // Closing the service gives back the hold it still had.
  EXPECT_EQ(h.sessions.Holds(next), 0);
}

TEST_F(SecretaryTest, OpenRefusals) {
  const struct {
    const char* name;
    bool enabled;
    const char* harness;
    bool resident;
    const char* want;
  } cases[] = {
      {"off", false, "echo", true, "secretary.secretary_off_host_secretary_enabled"},
      {"unavailable", true, "", true, "secretary.no_secretary_host"},
      {"one command", true, "echo", false, "secretary.secretary_needs_resident_host_one"},
  };
  // The rows follow the order of the checks in Open. Each host has its own store, so using the
  // command id "x" again is not a replay.
  for (const auto& c : cases) {
    SetEnabled(c.enabled);
    SetHarness(c.harness);
    Host h;
    Options o = Base(h);
    o.Resident = c.resident;
    Build(h, o);
    h.svc->Start(base::Context());
    EXPECT_EQ(Refusal([&] { h.svc->Open(OpenReq("x")); }), c.want) << c.name;
    // A refusal comes before any call on the sessions, so nothing is left half made.
    EXPECT_TRUE(h.sessions.Calls().empty()) << c.name;
    h.svc->Close();
  }
}

TEST_F(SecretaryTest, TwoDevicesOfOneAccountAgreeOnOneHost) {
  server_.devices = {{"dev_a", Device("dev_a", "Desk", api::DeviceState::ACTIVE)},
                     {"dev_b", Device("dev_b", "Laptop", api::DeviceState::ACTIVE)}};
  Host a, b;
  Options oa = Base(a, "dev_a");
  Options ob = Base(b, "dev_b");
  // Only A is resident. B is neither resident nor started, so whatever it does in the first half
  // comes from the calls the test makes on it.
  oa.Resident = true;
  Build(a, oa);
  Build(b, ob);
  // B had a conversation of its own before the account named a host.
  const std::string old = b.sessions.CreateOwn("pre", "Secretary", ob.Dir, "echo")->Session->ID;

  // Before its start A has claimed nothing, and asking for the state does not claim either.
  EXPECT_EQ(a.svc->Get().Secretary->State, SecretaryState::CLAIMING);
  a.svc->Start(base::Context());
  a.svc->Open(OpenReq("a1"));  // claims, unless its start did already
  const api::Secretary sa = *a.svc->Get().Secretary;
  EXPECT_EQ(sa.State, SecretaryState::READY);
  EXPECT_EQ(sa.InboxHost.value_or(""), "dev_a");
  EXPECT_TRUE(sa.ThisInboxHost);

  // This Get does more than report: finding the account's host elsewhere, it also archives B's own
  // conversation, as the checks below show.
  const api::Secretary sb = *b.svc->Get().Secretary;
  EXPECT_EQ(sb.State, SecretaryState::ELSEWHERE);
  EXPECT_EQ(sb.Reason.value_or(""), "the account's secretary runs on Desk");
  EXPECT_FALSE(sb.ThisInboxHost);
  EXPECT_FALSE(sb.Session) << "its own conversation is retired";
  const std::vector<std::string> calls = b.sessions.Calls();
  // The command id is built from the session's own id, so retiring the same conversation again
  // would use the same id: for se_1 it is elsewhere-se_1.archive.
  EXPECT_EQ(calls.back(), "archive elsewhere-" + old + ".archive " + old);
  EXPECT_EQ(Refusal([&] { b.svc->Open(OpenReq("b1")); }), "secretary.no_secretary_host");

  // A revokes; B, resident, takes the hosting over with A's id expected.
  server_.devices["dev_a"]->State = api::DeviceState::REVOKED;
  // B comes back as a resident host over the same store and the same device id, as a restart would
  // have it.
  Options rb = ob;
  rb.Resident = true;
  Host b2;
  b2.store = std::move(b.store);
  b2.account = std::move(b.account);
  rb.Store = b2.store.get();
  rb.Records = b2.account.get();
  // The sessions hold a mutex and cannot be moved like the store and the account, so the copied
  // options must be pointed at the new host's own.
  rb.Sessions = &b2.sessions;
  Build(b2, rb);
  b2.svc->Start(base::Context());
  EXPECT_EQ(b2.svc->Get().Secretary->State, SecretaryState::READY);
  // Exactly two claims. A's start and its open could both have claimed, yet only one write stands,
  // and B's names dev_a as the value it replaces.
  EXPECT_EQ(server_.writes,
            (std::vector<std::string>{"dev_a claim secretary.inbox_host=dev_a over ''",
                                      "dev_b claim secretary.inbox_host=dev_b over 'dev_a'"}));
  b2.svc->Close();
  a.svc->Close();
}

// Of the three local values only the model is written: the account already has its own value for
// enabled, and secretary.nonesuch is not a setting the account lists.
TEST_F(SecretaryTest, LocalSettingsAreCarriedOncePerAccount) {
  server_.set["secretary.inbox_host"] = "dev_a";
  server_.set["secretary.enabled"] = "true";
  // Both starts are signed in to the same account, ac_1, so the second finds the carrying already
  // done for it.
  port::testing::FakeSignedIn link{port::Login{
      .Server = "http://127.0.0.1:1", .Token = "tok", .AccountID = "ac_1", .Registered = true}};
  // This host's own secretary settings as the carrying to the account reads them: the values not
  // at their defaults; the choices never read them here.
  port::testing::FakeModuleSettings local(
      nullptr,
      {{"secretary.model", "m-local"}, {"secretary.enabled", "true"}, {"secretary.nonesuch", "x"}});
  // Keeps the first host's store beyond its round of the loop, because the record of the carrying
  // lives there.
  std::unique_ptr<store::Store> kept;
  for (int start = 0; start < 2; ++start) {
    Host h;
    Options o = Base(h, "dev_a");
    if (start == 1) {
      // The same store again: the fact written at the first start stands.
      h.store = std::move(kept);
      // Base pointed the options at the new store that was just replaced, so they have to be
      // pointed at the kept one.
      o.Store = h.store.get();
    }
    o.Link = &link;
    o.Settings = &local;
    Build(h, o);
    // Asked several times in one start, to show that a repeated read carries nothing more.
    h.svc->Get();
    h.svc->Get();
    EXPECT_EQ(h.svc->Get().Secretary->State, SecretaryState::READY);
    h.svc->Close();
    // Taken only after Close, when the service no longer works on the store, and before the host
    // goes out of scope.
    if (start == 0) kept = std::move(h.store);
    if (start == 0) {
      EXPECT_EQ(server_.writes, (std::vector<std::string>{"dev_a set secretary.model=m-local"}));
    }
  }
  // The second start does not even read the local settings: the stored fact is checked first.
  EXPECT_EQ(local.NotDefaultReads(), 1);
  EXPECT_EQ(server_.writes.size(), 1u);
}

TEST_F(SecretaryTest, AResidentHostOpensAtStartOnce) {
  Host h;
  Options o = Base(h);
  o.Resident = true;
  o.Choices = [](const Values&) {
    Choices c;
    c.Enabled = true;
    c.Harness = "echo";
    c.StartWithHost = true;
    return c;
  };
  Build(h, o);
  // Taken before Start, since the open may happen on the loop's thread before Start has returned.
  const std::shared_ptr<const base::Signal> opened = h.sessions.NextOpen();
  h.svc->Start(base::Context());
  ASSERT_TRUE(opened->Wait(base::Context().WithTimeout(60 * base::kSecond)));
  const std::vector<std::string> calls = h.sessions.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The id carries the test clock's time, which has not been advanced, so the stamp is known in
  // full.
  EXPECT_TRUE(calls[0].starts_with("create host-start-20270115T080000.000000000.create"))
      << calls[0];
  h.svc->Close();
  // Counted again after Close: the create and the open are still the only two calls.
  EXPECT_EQ(h.sessions.Calls().size(), 2u);
}

// The loop opens a conversation only when something waits for it: a handed entry, on demand.
TEST_F(SecretaryTest, TheLoopOpensOnDemandOnly) {
  for (const bool handed : {false, true}) {
    Host h;
    Options o = Base(h);
    o.Resident = true;
    Build(h, o);
    if (handed) {
      // Written before Start, so the loop's first round can already see the entry.
      h.store->Commit([](store::Tx& tx) {
        tx.Exec(
            "INSERT INTO secretary_handed (ref, kind, title, state, handed_at) VALUES ('in_1', "
            "'inbox', 'Review', 1, 1)");
      });
    }
    // Both signals are taken before Start, or a fast first round could fire them unseen.
    const std::shared_ptr<const base::Signal> moved = h.svc->MarkMoved();
    const std::shared_ptr<const base::Signal> opened = h.sessions.NextOpen();
    h.svc->Start(base::Context());
    if (handed) {
      // The first round may find the start's own check holding the conversation and leave the
      // open to the next, which comes after the start's wake and the loop's pause of 100 ms.
      clock_.AwaitDeadline(clock_.Steady() + 100 * base::kMillisecond);
      clock_.Advance(100 * base::kMillisecond);
      ASSERT_TRUE(opened->Wait(base::Context().WithTimeout(60 * base::kSecond)));
      const std::vector<std::string> calls = h.sessions.Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_TRUE(calls[0].starts_with("create on-demand-")) << calls[0];
    } else {
      // Its first round has begun; once it has ended nothing was opened.
      ASSERT_TRUE(moved->Wait(base::Context().WithTimeout(60 * base::kSecond)));
    }
    // Closed before the empty check, so that no round still running could open something after it.
    h.svc->Close();
    if (!handed) {
      EXPECT_TRUE(h.sessions.Calls().empty());
    }
  }
}

// A move of the inbox's marks while the loop pauses after a wake-up is not lost: the round after
// the pause is a full one and reads the inbox again.
TEST_F(SecretaryTest, TheLoopReadsTheInboxAgainForAMarksMoveDuringItsPause) {
  // With this device already named as host there is no claim to make first.
  server_.set["secretary.inbox_host"] = "dev_a";
  server_.set["secretary.enabled"] = "true";
  Host h;
  Options o = Base(h, "dev_a");
  o.Resident = true;
  MarkedInbox inbox;
  // Hands the service the account and the marked inbox as two parts of one set of records.
  port::testing::FakeSecretaryRecords records;
  records.account = h.account.get();
  records.inbox = &inbox;
  o.Records = &records;
  Build(h, o);
  // Made once, so both waits below share the same 60 seconds.
  const base::Context within = base::Context().WithTimeout(60 * base::kSecond);
  const std::shared_ptr<const base::Signal> first = inbox.NextList();
  // Read before Start while the clock stands still, so start plus the pause is exactly the
  // deadline the loop will set.
  const base::Instant start = clock_.Steady();
  h.svc->Start(base::Context());
  ASSERT_TRUE(first->Wait(within)) << "the first round is a full one";
  // The start wakes the loop once its first round is done: it pauses 100 ms, as after every
  // wake-up, and the marks move meanwhile.
  constexpr base::Duration kPause = 100 * base::kMillisecond;
  clock_.AwaitDeadline(start + kPause);
  // Taken once the loop is already in its pause, so only a read made after the pause can fire it.
  const std::shared_ptr<const base::Signal> again = inbox.NextList();
  // The marks move before the clock does, which places the move inside the pause.
  inbox.Move();
  clock_.Advance(kPause);
  EXPECT_TRUE(again->Wait(within));
  // The inbox and the records are declared after the host and so are destroyed before its service.
  // Closing here ends the loop while they still exist.
  h.svc->Close();
}

}  // namespace
}  // namespace quav::secretary::service
