// The work board read from the copy: the board's reader (every project's subjects, their metas
// decoded, filtered, sorted by work status and time, one page of 50) over 1,250 to 5,000 copied
// metas in 50 subjects, beside a bare pass over the same rows: their SELECT and each body decoded
// as a meta, the least a board over them costs. Goal: linear in the metas (the reported complexity
// is N, with a small RMS).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/records/service/readpath.h"
#include "app/module/records/service/service.h"
#include "base/temp_dir.h"
#include "bench/records_rig.h"
#include "server/api/model/codec.h"
#include "server/api/model/feed.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

// The login, both frames and the bare SELECT all use this server; rows copied under another one
// would not match that query.
constexpr char kServer[] = "https://account.bench";
using bench::kToken;
constexpr char kAccount[] = "acc_bench";
constexpr int kProjects = 5;
constexpr int kSubjects = 10;  // of each project

api::FeedFrame Frame(const std::vector<std::shared_ptr<api::FeedRecord>>& records, int64_t upto) {
  api::FeedFrame f;
  f.Records = records;
  f.Upto = upto;
  return f;
}

std::shared_ptr<api::FeedRecord> Record(int64_t seq, std::string kind, std::string key,
                                        std::string body) {
  auto r = std::make_shared<api::FeedRecord>();
  r->Seq = seq;
  r->Kind = std::move(kind);
  r->Key = std::move(key);
  r->Body = std::move(body);
  return r;
}

// A service over a store of its own holding `metas` copied metas spread over the subjects.
struct Rig {
  // Members are destroyed in reverse order: the service goes first, then the login and store it
  // was given, and the directory under them last.
  base::TempDir dir{"records_board_bench"};
  std::unique_ptr<store::Store> st;
  bench::SignedIn login{kServer, kAccount};
  std::unique_ptr<Service> svc;

  explicit Rig(int metas) {
    st = bench::OpenStore(dir.path());
    Options n;
    n.Login = &login;
    n.Sync = true;
    svc = std::make_unique<Service>(*st, std::move(n));
    svc->login().signedIn();

    // One sequence runs through both frames. The 5 projects and their 50 subjects take 1 to 55,
    // each project just before its own subjects, and the metas go on from 56.
    int64_t seq = 0;
    std::vector<std::shared_ptr<api::FeedRecord>> project;
    for (int p = 0; p < kProjects; ++p) {
      project.push_back(
          Record(++seq, "project", fmt::format("pr_{}", p),
                 fmt::format(R"({{"id":"pr_{}","name":"Project {}","state":1,"version":"1",)"
                             R"("updated_at":"2026-12-01T00:00:{:02}Z"}})",
                             p, p, p)));
      for (int s = 0; s < kSubjects; ++s) {
        project.push_back(
            Record(++seq, "subject", fmt::format("sj_{}_{}", p, s),
                   fmt::format(R"({{"id":"sj_{0}_{1}","project":"pr_{0}","title":"Subject {1}",)"
                               R"("state":1,"version":"1","participants":[{{"member":"{2}"}}],)"
                               R"("updated_at":"2026-12-01T00:00:{1:02}Z"}})",
                               p, s, kAccount)));
      }
    }
    // Applied before the metas, so the projects and subjects they name are already in the copy.
    // Upto is 55, the last number given out.
    svc->copy().applyFrame(kServer, kToken, "project", Frame(project, seq));

    std::vector<std::shared_ptr<api::FeedRecord>> session;
    for (int i = 0; i < metas; ++i) {
      const int p = i % kProjects;
      // Dividing by kProjects first lets any 50 consecutive metas cover each project and subject
      // pair once: i = 57 gives p = 2 and s = 11 % 10 = 1, so sj_2_1. 1,250 metas make 25 a
      // subject, 5,000 make 100.
      const int s = i / kProjects % kSubjects;
      api::SessionMeta m;
      m.Session = fmt::format("se_{:06}", i);
      m.Device = fmt::format("dev_{}", i % 7);
      m.Owner = kAccount;
      m.Agent = "builder";
      m.AssignedBy = kAccount;
      m.Project = fmt::format("pr_{}", p);
      m.Subject = fmt::format("sj_{}_{}", p, s);
      // Gives 1 to 5. With five projects i % 5 is also the project's number, so the metas of pr_2
      // all have status 3.
      m.WorkStatus = static_cast<api::WorkStatus>(1 + i % 5);
      m.Labels = std::vector<std::string>{"ux", "later"};
      m.Version = "3";
      // Each part stays in its range, the day within 1 to 28, so the text is a valid time: i =
      // 1234 gives 2026-12-03T20:34:56Z. The day moves on with each meta, so the times do not
      // follow the order of the keys.
      m.CreatedAt = fmt::format("2026-12-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 28, i / 60 % 24, i % 60,
                                i / 7 % 60);
      m.UpdatedAt = m.CreatedAt;
      m.CanOperate = true;
      m.CanEdit = true;
      // The body is the meta's own JSON, which BM_BareMetasDecoded reads back with FromJSON.
      session.push_back(Record(++seq, "meta", m.Session, api::ToJSON(m)));
    }
    svc->copy().applyFrame(kServer, kToken, "session", Frame(session, seq));
  }
};

// Rigs are built on first use and kept, so both benchmarks and repeated calls for one size read
// the same store. Filling it happens before the timed loops.
Rig& RigOf(int metas) {
  static std::map<int, std::unique_ptr<Rig>> rigs;
  auto& r = rigs[metas];
  if (!r) r = std::make_unique<Rig>(metas);
  return *r;
}

void BM_BoardFromTheCopy(benchmark::State& state) {
  Rig& rig = RigOf(static_cast<int>(state.range(0)));
  // The reader is looked up once and called directly in the loop; the login and the wrapped
  // request are also made beforehand, so a pass times the query alone.
  const CopyRead& read = rig.svc->serving().tables().copyReads.at("sessions.ListSessionMeta");
  const port::Login login = rig.login.CurrentLogin();
  api::ListSessionMetaRequest req;
  req.Limit = 50;
  const Rec request = Rec::of(req);
  size_t items = 0;
  for (auto _ : state) {
    CopyAnswer got = read.query(login, request, false);
    items = got.result.as<api::ListSessionMetaResult>()->GetItems().size();
    benchmark::DoNotOptimize(got);
  }
  // Checked after the loop, on the last pass's answer. Even the smallest board holds 1,250 metas,
  // so a page of another size means the reader did not see the data as filled, and its time would
  // mislead.
  if (items != 50) state.SkipWithError("the board's page is not 50 metas");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BoardFromTheCopy)->Arg(1250)->Arg(2500)->Arg(5000)->Complexity(benchmark::oN);

void BM_BareMetasDecoded(benchmark::State& state) {
  Rig& rig = RigOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh vector each pass, so its growth and the freeing of the metas count in the time.
    std::vector<api::SessionMeta> metas;
    rig.st->Read([&](store::Tx& tx) {
      tx.Query(
          "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND "
          "kind = 'meta'",
          {std::string(kServer)}, [&](const store::Row& r) {
            // Every row is decoded and kept as it comes, with no filter, sort or page. The source
            // and kind in the SELECT must match those the Rig writes, or the pass would read
            // nothing and still report a time.
            metas.push_back(api::FromJSON<api::SessionMeta>(r.View(0)));
          });
    });
    benchmark::DoNotOptimize(metas);
  }
  state.SetComplexityN(state.range(0));
}
// The same sizes as the board's, so that the two can be compared size by size; oN fits the times
// to a linear cost instead of choosing the best curve.
BENCHMARK(BM_BareMetasDecoded)->Arg(1250)->Arg(2500)->Arg(5000)->Complexity(benchmark::oN);

}  // namespace

}  // namespace quav::records::service

BENCHMARK_MAIN();
