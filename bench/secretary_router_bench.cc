// The secretary's router, each beside its baseline:
//
// - One round's news collection and end of follows (newsAll, then endFollows) over 200 followed
//   sessions beside 20, on a session service that answers at once and a store whose follows
//   have nothing new to tell: one store read and one session read a follow each, so the round
//   should grow linearly (200 within about 10 times 20).
// - One pass of the unread inbox (passCards) over 100 unread cards about GitHub objects, ten of
//   them about objects a followed worker owns, each ten passing one new event, beside the bare
//   work it cannot do without: the same inbox listing and one store write of the same ten rows.
//   What the pass adds is a store read a card for its owner, a few reads and one committed write
//   an owned card, and one committed write for each of the ten items marked read: twenty commits
//   where the baseline makes one, so within about 25 times its time.
// - The same pass over 100 unread cards all about owned objects beside 10: the work is per card
//   (a read for its owner, a committed write for its pass and one for its mark), so 100 should
//   take within about 10 times 10.
// - The same pass over 10, 100 and 1,000 cards in turns, one pass of each an iteration: each
//   size's median and the ratio of 1,000's to 10's, within 120 (linear is 100). Its commits wait
//   on the disk's syncs, which a busy machine makes slow by turns; TMPDIR on a memory file system
//   leaves them out and shows the pass's own work.
// - parseOwned over 10,000 mixed texts (short forms, web addresses, canonical refs, topics and
//   refusals) beside a bare RE2 match of each text against the pattern of its own form: within 2
//   times (what parseOwned adds is the trim, the number checks and the object it gives).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/dbschema/secretary/steps.h"
#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/service/follows_part.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/records.h"
#include "app/port/testing/session.h"
#include "base/temp_dir.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/chat.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace quav::secretary::service {
namespace {

// Every session idle, read at once.
class IdleSessions : public port::testing::FakePurposeSessions {
 public:
  std::shared_ptr<api::SessionSummary> Get(const std::string& id) override {
    auto s = std::make_shared<api::SessionSummary>();
    s->Session = std::make_shared<api::Session>();
    s->Session->ID = id;
    s->Session->Title = "Worker " + id;
    s->Session->State = api::SessionState::ACTIVE;
    s->Status = api::SessionStatus::IDLE;
    return s;
  }
};

void BM_NewsRound(benchmark::State& state) {
  const int follows = static_cast<int>(state.range(0));
  base::TempDir tmp{"secretary_router_bench"};
  store::Options so;
  so.Dir = tmp.path() + "/owner";
  so.BusyTimeout = base::kSecond * 5;
  so.ReceiptRetention = base::kHour * 24;
  std::unique_ptr<store::Store> st = store::Open(so);
  st->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  st->Commit([&](store::Tx& tx) {
    for (int i = 0; i < follows; ++i) {
      const std::string id = fmt::format("se_{:04}", i);
      dal::Follow(tx, id, false, 1000 + i);
      tx.Exec("UPDATE secretary_followed SET status_seen = 4 WHERE session_id = ?", id);
    }
    tx.Exec("INSERT INTO secretary_state (key, value) VALUES ('follows-swept', '1')");
  });
  IdleSessions sessions;
  Options o;
  o.Store = st.get();
  o.Sessions = &sessions;
  o.Choices = [](const Values&) {
    Choices c;
    c.Enabled = true;
    c.Harness = "echo";
    c.FollowReply = 1500;
    return c;
  };
  Service svc(std::move(o));
  for (auto _ : state) {
    benchmark::DoNotOptimize(svc.follows().newsAll(false));
    svc.follows().endFollows();
  }
  state.SetItemsProcessed(state.iterations() * follows);
}
BENCHMARK(BM_NewsRound)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

// n unread cards, the first `owned` about objects gh:1#<n> that se_w owns.
class UnreadCards : public port::testing::FakeSecretaryRecords {
 public:
  explicit UnreadCards(int n = 100, int owned = 10) {
    for (int i = 0; i < n; ++i) {
      auto it = std::make_shared<api::InboxItem>();
      it->ID = fmt::format("in_{:03}", i);
      it->Title = fmt::format("Checks failed on #{}", i);
      it->State = api::InboxState::UNREAD;
      it->UpdatedAt = "2026-03-04T05:06:07.890Z";
      it->Object = fmt::format("gh:{}#{}", i < owned ? 1 : 2, i);
      it->Version = 7;
      it->HookFacts = std::make_shared<api::HookFacts>();
      it->HookFacts->Source = "github";
      it->HookFacts->Event = "check_run.completed";
      it->HookFacts->Object = fmt::format("{}/app#{}", i < owned ? "acme" : "other", i);
      it->HookFacts->URL = fmt::format("https://example.com/{}", i);
      it->AdaptiveCard =
          R"({"type":"AdaptiveCard","body":[{"type":"TextBlock","text":"the checks failed"}]})";
      items.push_back(it);
    }
  }
  api::ListInboxResult ListInbox(const api::ListInboxRequest&) override {
    api::ListInboxResult out;
    out.Items = items;
    return out;
  }

  std::vector<std::shared_ptr<api::InboxItem>> items;
};

// Signed in, this device the account's secretary host.
class HostAccount : public port::testing::FakeSecretaryRecords {
 public:
  port::AccountListing AccountSettings() override {
    port::AccountListing out;
    out.SignedIn = true;
    auto f = std::make_shared<api::SettingField>();
    f->Name = kInboxHost;
    f->Value = "dev_a";
    f->Source = "account";
    out.Items.push_back(f);
    return out;
  }
  port::AccountListing AccountSettingsNow() override { return AccountSettings(); }
  std::string DeviceID() override { return "dev_a"; }
  std::shared_ptr<const base::Signal> SettingsMoved() override { return moved_; }

 private:
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

// se_w followed and owning gh:1#0 .. gh:1#<owned - 1>.
std::unique_ptr<store::Store> PassStore(const std::string& dir, int owned_count = 10) {
  store::Options so;
  so.Dir = dir;
  so.BusyTimeout = base::kSecond * 5;
  so.ReceiptRetention = base::kHour * 24;
  std::unique_ptr<store::Store> st = store::Open(so);
  st->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
  st->Commit([&](store::Tx& tx) {
    dal::Follow(tx, "se_w", false, 1);
    std::vector<OwnedObject> owned;
    for (int i = 0; i < owned_count; ++i) {
      owned.push_back(
          OwnedObject{"github", fmt::format("gh:1#{}", i), fmt::format("acme/app#{}", i), 0});
    }
    dal::Record(tx, "se_w", "dispatch", owned, 1);
  });
  return st;
}

// The rows passed in one iteration go, so that the next passes them again.
void ForgetPassed(benchmark::State& state, store::Store& st) {
  state.PauseTiming();
  st.Commit([](store::Tx& tx) { tx.Exec("DELETE FROM secretary_passed"); });
  state.ResumeTiming();
}

// Passes `cards` unread cards, the first `owned` about objects se_w owns, each iteration afresh.
void PassOver(benchmark::State& state, int cards, int owned) {
  base::TempDir tmp{"secretary_router_bench"};
  std::unique_ptr<store::Store> st = PassStore(tmp.path() + "/owner", owned);
  UnreadCards inbox(cards, owned);
  HostAccount account;
  IdleSessions sessions;
  port::testing::FakeSecretaryRecords records;
  records.inbox = &inbox;
  records.account = &account;
  Options o;
  o.Store = st.get();
  o.Sessions = &sessions;
  o.Records = &records;
  Service svc(std::move(o));
  for (auto _ : state) {
    svc.passing().passCards(true);
    ForgetPassed(state, *st);
  }
  state.SetItemsProcessed(state.iterations() * cards);
}

void BM_PassCards(benchmark::State& state) { PassOver(state, 100, 10); }
BENCHMARK(BM_PassCards)->Unit(benchmark::kMicrosecond);

// Every unread card about an object se_w owns, each its object's first: 100 beside 10.
void BM_PassOwnedCards(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  PassOver(state, n, n);
}
BENCHMARK(BM_PassOwnedCards)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// One size's pass, with everything it passes over.
struct PassRig {
  explicit PassRig(int cards)
      : tmp("secretary_router_bench"),
        st(PassStore(tmp.path() + "/owner", cards)),
        inbox(cards, cards),
        svc([&] {
          Options o;
          o.Store = st.get();
          o.Sessions = &sessions;
          records.inbox = &inbox;
          records.account = &account;
          o.Records = &records;
          return o;
        }()) {}
  base::TempDir tmp;
  std::unique_ptr<store::Store> st;
  UnreadCards inbox;
  HostAccount account;
  IdleSessions sessions;
  port::testing::FakeSecretaryRecords records;  // the inbox and the account above
  Service svc;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The process's processor time so far in ms, the kernel's writes and syncs with it.
double ProcessorMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "cards_N_ms" each size's median pass and "cards_N_cpu_ms" its processor time, "ratio" and
// "cpu_ratio" each 1,000's over 10's; the iteration's time is the three passes'.
void BM_PassOwnedCardsShape(benchmark::State& state) {
  const int sizes[] = {10, 100, 1000};
  std::vector<std::unique_ptr<PassRig>> rigs;
  for (int n : sizes) rigs.push_back(std::make_unique<PassRig>(n));
  std::vector<std::vector<double>> wall(rigs.size()), cpu(rigs.size());
  for (auto _ : state) {
    double spent = 0;
    for (size_t i = 0; i < rigs.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = ProcessorMs();
      rigs[i]->svc.passing().passCards(true);
      const double c1 = ProcessorMs();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      wall[i].push_back(ms);
      cpu[i].push_back(c1 - c0);
      spent += ms;
      rigs[i]->st->Commit([](store::Tx& tx) { tx.Exec("DELETE FROM secretary_passed"); });
    }
    state.SetIterationTime(spent / 1e3);
  }
  for (size_t i = 0; i < rigs.size(); ++i) {
    state.counters[fmt::format("cards_{}_ms", sizes[i])] = Median(wall[i]);
    state.counters[fmt::format("cards_{}_cpu_ms", sizes[i])] = Median(cpu[i]);
  }
  state.counters["ratio"] = Median(wall.back()) / Median(wall.front());
  state.counters["cpu_ratio"] = Median(cpu.back()) / Median(cpu.front());
  state.counters["goal_met"] = state.counters["ratio"].value <= 120;
}
BENCHMARK(BM_PassOwnedCardsShape)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListAndWrite(benchmark::State& state) {
  base::TempDir tmp{"secretary_router_bench"};
  std::unique_ptr<store::Store> st = PassStore(tmp.path() + "/owner");
  UnreadCards inbox;
  for (auto _ : state) {
    api::ListInboxRequest req;
    req.State = api::InboxState::UNREAD;
    req.Limit = 100;
    const api::ListInboxResult got = inbox.ListInbox(req);
    st->Commit([&](store::Tx& tx) {
      for (size_t i = 0; i < 10; ++i) {
        const api::InboxItem& it = *got.GetItems()[i];
        tx.Exec(
            "INSERT INTO secretary_passed (item, kind, version, worker, object, title, text, "
            "state, at) VALUES (?, 'card', ?, 'se_w', ?, ?, ?, 1, 1) ON CONFLICT (item, version) "
            "DO NOTHING",
            it.ID, std::to_string(*it.Version), it.GetObject(), it.Title,
            "A webhook card on " + it.HookFacts->GetObject() + "\n" + it.Title);
      }
    });
    ForgetPassed(state, *st);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ListAndWrite)->Unit(benchmark::kMicrosecond);

std::vector<std::string> Texts() {
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    switch (i % 6) {
      case 0:
        out.push_back(fmt::format("Owner/Repo#{}", i + 1));
        break;
      case 1:
        out.push_back(fmt::format("https://github.com/owner/repo/pull/{}/files", i + 1));
        break;
      case 2:
        out.push_back(fmt::format("gh:{}#{}", 77 + i, i + 1));
        break;
      case 3:
        out.push_back(fmt::format("chat:ch_{}:{}", i, i + 1));
        break;
      case 4:
        out.push_back(fmt::format("  my.org/re_po-2#{}\n", i + 1));
        break;
      default:
        out.push_back(fmt::format("see owner/repo#{} soon", i));
        break;
    }
  }
  return out;
}

void BM_ParseOwned(benchmark::State& state) {
  const std::vector<std::string> texts = Texts();
  for (auto _ : state) {
    int found = 0;
    for (const std::string& t : texts) found += ParseOwned(t).has_value();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ParseOwned)->Unit(benchmark::kMicrosecond);

void BM_BareMatch(benchmark::State& state) {
  const std::vector<std::string> texts = Texts();
  // The same four forms, each text matched once against its own, with the captures borrowed.
  const RE2 topic(R"(chat:([A-Za-z0-9_]+):([0-9]+))");
  const RE2 canonical(R"(gh:([0-9]{1,20})#([0-9]{1,20}))");
  const RE2 short_form(R"(([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)#([0-9]+))");
  const RE2 address(
      R"(https?://(?:www\.)?github\.com/([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)/(?:pull|issues)/([0-9]+)(?:[/?#].*)?)");
  for (auto _ : state) {
    int found = 0;
    re2::StringPiece a, b, c;
    for (const std::string& t : texts) {
      const std::string_view s = t;
      if (s.starts_with("chat:")) {
        found += RE2::FullMatch(s, topic, &a, &b);
      } else if (s.starts_with("gh:")) {
        found += RE2::FullMatch(s, canonical, &a, &b);
      } else if (s.find(':') != std::string_view::npos) {
        found += RE2::FullMatch(s, address, &a, &b, &c);
      } else {
        found += RE2::FullMatch(s, short_form, &a, &b, &c);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_BareMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::secretary::service

BENCHMARK_MAIN();
