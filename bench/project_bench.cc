// The project service's two listings whose cost matters, each beside the least it must do:
//
// - The session board signed out (ListSessionMeta) over 1,000, 2,500 and 5,000 session metas in
//   50 subjects, beside a bare SQLite read of the same rows. The board reads every meta of every
//   covered subject and sorts them before it cuts a page, so it should stay within a few times
//   the bare read and linear in the metas.
// - A page of 50 projects (ListProjects) from 10,000, after a cursor in the middle, beside the
//   bare indexed query of those 51 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "app/dbschema/project/steps.h"
#include "app/internal/store/store.h"
#include "app/module/project/dal/dal.h"
#include "app/module/project/service/service.h"
#include "base/duration.h"
#include "base/temp_dir.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::project::service {
namespace {

constexpr int kSubjects = 50;
constexpr int kProjects = 10000;
constexpr int64_t kStart = 1'797'501'600'000;

base::Time T(int64_t ms) { return base::FromUnixMilli(ms); }

// A column read as its own type: an integer's value, a text's bytes.
int64_t Take(sqlite3_stmt* q, int c) {
  if (sqlite3_column_type(q, c) == SQLITE_INTEGER) return sqlite3_column_int64(q, c);
  const unsigned char* text = sqlite3_column_text(q, c);
  return text == nullptr ? 0 : sqlite3_column_bytes(q, c) + text[0];
}

struct Fixture {
  base::TempDir dir{"project_bench"};
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Service> service;

  Fixture() {
    store::Options so;
    so.Dir = dir.path() + "/owner";
    so.BusyTimeout = base::kSecond * 5;
    so.ReceiptRetention = base::kHour * 24;
    so.SkipSync = true;
    st = store::Open(so);
    st->Migrate(dbschema::project::kService, dbschema::project::Steps());
    Options o;
    o.Local = [] { return true; };
    service = Service::New(st.get(), std::move(o));
  }
  std::string path() const { return store::PathIn(dir.path() + "/owner"); }
  // A connection of the bare reads, opened as the store opens its own: without SQLite's lock
  // around every call, which the listings do not pay either.
  sqlite3* Bare() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    return db;
  }
};

// One active project of kSubjects open subjects holding n metas between them, each of a work
// status and an update time of its own.
Fixture& Board(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->st->Commit([&](store::Tx& tx) {
    dal::InsertPersonal(tx, model::Personal{.ID = "pr_board",
                                            .Name = "Board",
                                            .Version = 1,
                                            .CreatedAt = T(kStart),
                                            .UpdatedAt = T(kStart)});
    for (int s = 0; s < kSubjects; ++s) {
      dal::InsertSubject(tx, model::Subject{.ID = fmt::format("sj_{:032x}", s),
                                            .ProjectID = "pr_board",
                                            .Title = fmt::format("subject {}", s),
                                            .Version = 1,
                                            .CreatedAt = T(kStart + s),
                                            .UpdatedAt = T(kStart + s)});
    }
    for (int i = 0; i < n; ++i) {
      dal::InsertMeta(tx, model::SessionMeta{.SessionID = fmt::format("se_{:032x}", i),
                                             .DeviceID = "dev_bench",
                                             .AgentName = "builder",
                                             .ProjectID = "pr_board",
                                             .SubjectID = fmt::format("sj_{:032x}", i % kSubjects),
                                             .WorkStatus = 1 + (i * 7) % 5,
                                             .Labels = {"label"},
                                             .Version = 1,
                                             .CreatedAt = T(kStart + i),
                                             .UpdatedAt = T(kStart + (i * 7919) % n)});
    }
  });
  return *f;
}

void BM_Board(benchmark::State& state) {
  Fixture& f = Board(static_cast<int>(state.range(0)));
  api::ListSessionMetaRequest req;
  req.Limit = 50;
  for (auto _ : state) {
    api::ListSessionMetaResult r = f.service->ListSessionMeta(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Board)->Arg(1000)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

// The same metas read with SQLite alone, every column of every row taken.
void BM_BoardBare(benchmark::State& state) {
  Fixture& f = Board(static_cast<int>(state.range(0)));
  sqlite3* db = f.Bare();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT session_id, device_id, agent_name, project_id, subject_id, "
                     "visibility, work_status, labels, version, created_at, updated_at FROM "
                     "project_session_meta",
                     -1, &q, nullptr);
  for (auto _ : state) {
    int64_t seen = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < 11; ++c) seen += Take(q, c);
    }
    sqlite3_reset(q);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BoardBare)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// kProjects active projects, each with one bound repository, named so that their keys spread.
Fixture& Projects() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->st->Commit([&](store::Tx& tx) {
    for (int i = 0; i < kProjects; ++i) {
      dal::InsertPersonal(
          tx, model::Personal{.ID = fmt::format("pr_{:032x}", i),
                              .Name = fmt::format("Project {:05d}", (i * 7919) % kProjects),
                              .Description = "a project of the benchmark",
                              .Repos = {{.Owner = "wren",
                                         .Name = fmt::format("repo-{}", i),
                                         .AddedBy = "local",
                                         .AddedAt = T(kStart + i)}},
                              .Version = 1,
                              .CreatedAt = T(kStart + i),
                              .UpdatedAt = T(kStart + i)});
    }
  });
  return *f;
}

// The cursor after the first half of the projects in name order, found once: a run's passes
// then differ only by their pages, so that instruction counts of two runs give a page's own.
const std::string& Middle(Fixture& f) {
  static const std::string cursor = [&f] {
    api::ListProjectsRequest req;
    req.Limit = 500;
    std::string at;
    for (int i = 0; i < kProjects / 2 / 500; ++i) {
      if (!at.empty()) req.Cursor = at;
      at = *f.service->ListProjects(req).Page->NextCursor;
    }
    return at;
  }();
  return cursor;
}

void BM_ListProjects(benchmark::State& state) {
  Fixture& f = Projects();
  api::ListProjectsRequest req;
  req.Limit = 50;
  req.Cursor = Middle(f);
  for (auto _ : state) {
    api::ListProjectsResult r = f.service->ListProjects(req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListProjects)->Unit(benchmark::kMicrosecond);

// The same 51 rows by the same index with SQLite alone, every column taken.
void BM_ListProjectsBare(benchmark::State& state) {
  Fixture& f = Projects();
  const cursor::Project after = cursor::ReadProject(Middle(f));
  sqlite3* db = f.Bare();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, name, name_key, description, repos, state, version, created_at, "
                     "updated_at, archived_at FROM project_personal WHERE state = 1 AND "
                     "(name_key, id) > (?, ?) ORDER BY name_key, id LIMIT 51",
                     -1, &q, nullptr);
  for (auto _ : state) {
    int64_t seen = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(q, 1, after.Name.data(), static_cast<int>(after.Name.size()), SQLITE_STATIC);
    sqlite3_bind_text(q, 2, after.ID.data(), static_cast<int>(after.ID.size()), SQLITE_STATIC);
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < 10; ++c) seen += Take(q, c);
    }
    sqlite3_reset(q);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(seen);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}
BENCHMARK(BM_ListProjectsBare)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quav::project::service

BENCHMARK_MAIN();
