// What the tests of statuses, live reports, session ops, learning and notices share: a real
// store in a temporary folder, the pipes launcher, rows written straight through the data
// access, and small fakes of the ports with scripted failures.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/dal/upload.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/ops.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/service.h"
#include "app/module/session/settings.h"
#include "app/port/desktop.h"
#include "app/port/memory.h"
#include "app/port/records.h"
#include "app/port/server.h"
#include "app/port/server_testing.h"
#include "app/port/testing/memory.h"
#include "app/port/testing/module_settings.h"
#include "app/port/testing/signed_in.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

// The steps of the service's reports that these tests take one at a time, each pass in a
// context of its own.
class ReportsPeer {
 public:
  using ToldMap = Reports::ToldMap;
  static base::Duration Report(Service& s,
                               const std::vector<std::shared_ptr<api::SessionStatusItem>>& items,
                               ToldMap& told, ToldMap& unsent, const port::Login& login) {
    return s.reports().reportStatus(base::Context(), items, told, unsent, login);
  }
  static void UploadSessions(Service& s, const std::vector<std::string>& ids,
                             const port::Login& login) {
    s.reports().uploadSessions(base::Context(), ids, login);
  }
  static void LearnSettled(Service& s, const port::Login& login) {
    s.reports().learnSettled(base::Context(), login);
  }
  static std::optional<base::Time> LearnNext(Service& s) { return s.reports().learnNext(); }
  static std::string OwnersFor(Service& s, const api::SessionOp& op) {
    return s.reports().ownersFor(op);
  }
  static std::pair<std::string, bool> SettingsFor(Service& s, const api::SessionOp& op) {
    return s.reports().settingsFor(op);
  }
  static void ServeLocalOps(Service& s) { s.reports().serveLocalOps(); }
  // The CREATE step of the service's own actions, whatever actions a test put in their place.
  static std::pair<std::string, bool> CreateStep(Service& s, const api::SessionOp& op) {
    return s.reports().ownActions().CreateStep(op);
  }
  static void PublishMoved(Service& s, const std::vector<std::string>& ids) {
    s.reports().publishMoved(ids);
  }
  // Called at the end of each publishing of the work board.
  static void OnBoard(Service& s, std::function<void()> f) { s.reports().onBoard(std::move(f)); }
  static void SetActions(Service& s, OpActions* a) { s.reports().useActions(a); }
  static void OnNoticePass(Service& s, std::function<void()> f) {
    s.reports().onNoticePass(std::move(f));
  }
};

// The account server: statuses and uploads recorded, other calls refused. A scripted failure
// fails the n-th status report (counted from 1).
class FakeServer : public port::testing::NotServedServer {
 public:
  std::mutex mu;  // guards everything below
  std::vector<std::vector<std::shared_ptr<api::SessionStatusNow>>> reports;
  std::set<int> failReports;
  int calls = 0;
  base::Duration keep{};
  std::vector<port::DeviceBatch> uploads;
  base::Signal reported;  // fires at the first report
  std::shared_ptr<base::Signal> next = std::make_shared<base::Signal>();  // at the next report
  std::shared_ptr<base::Signal> nextUpload = std::make_shared<base::Signal>();

  std::shared_ptr<base::Signal> NextReport() {
    std::lock_guard lock(mu);
    return next;
  }
  std::shared_ptr<base::Signal> NextUpload() {
    std::lock_guard lock(mu);
    return nextUpload;
  }

  base::Duration ReportStatus(
      const base::Context&, std::string_view, std::string_view, std::string_view,
      const std::vector<std::shared_ptr<api::SessionStatusNow>>& s) override {
    std::lock_guard lock(mu);
    ++calls;
    if (failReports.contains(calls)) throw base::Error("the server is away");
    reports.push_back(s);
    reported.Notify();
    std::exchange(next, std::make_shared<base::Signal>())->Notify();
    return keep;
  }
  port::Uploaded UploadDeviceData(const base::Context&, std::string_view, std::string_view,
                                  std::string_view, const port::DeviceBatch& b) override {
    std::lock_guard lock(mu);
    uploads.push_back(b);
    std::exchange(nextUpload, std::make_shared<base::Signal>())->Notify();
    return {};
  }
  std::vector<std::string> Reported(size_t call) {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    if (call < reports.size()) {
      for (const auto& r : reports[call]) ids.push_back(r->Session);
    }
    return ids;
  }
};

// The login the session tests sign in with: registered, in epoch "1".
inline port::Login SessionLogin() {
  port::Login l = port::testing::DefaultLogin();
  l.Token = "tk";
  l.AccountID = "a1";
  return l;
}

// The memory service's learning queue: the pending sessions, what was told, and a session
// learned once it was told (so that it is no longer pending).
class FakeLearning : public port::testing::FakeSessionMemory {
 public:
  std::mutex mu;  // guards everything below
  std::vector<std::string> pending;
  std::vector<std::pair<std::string, base::Time>> told;
  std::vector<std::string> forgotten;
  bool failPending = false;
  bool learnOnTell = true;

  void ForgetSession(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    forgotten.emplace_back(id);
  }
  void LearnSettledSession(const base::Context&, std::string_view id, base::Time at) override {
    std::lock_guard lock(mu);
    told.emplace_back(std::string(id), at);
    if (learnOnTell) std::erase(pending, std::string(id));
  }
  std::vector<std::string> PendingLearningSessions(const base::Context&) override {
    std::lock_guard lock(mu);
    if (failPending) throw base::Error("memory is away");
    return pending;
  }
};

// The rows the tests write, as the data access writes them.
class StatusFixture : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    st_->Migrate(dbschema::session::kService, dbschema::session::Steps());
    launcher_ = std::make_unique<launcher::pipes::Launcher>(launcher::pipes::Options{});
  }
  void TearDown() override {
    svc_.reset();
    launcher_.reset();
    st_.reset();
  }
  Options Opts() {
    Options o;
    o.Launcher = launcher_.get();
    o.Now = &clock_;
    o.Log = base::log::Logger(base::log::TextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_ += std::string(line);
        },
        base::log::kDebug));
    return o;
  }
  void NewService(const std::function<void(Options&)>& tweak = {}) {
    Options o = Opts();
    if (tweak) tweak(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  static std::string ID(const std::string& prefix, int n) {
    std::string digits = std::to_string(n);
    return prefix + std::string(32 - digits.size(), '0') + digits;
  }
  void AddSession(const std::string& id, const std::string& title = "t",
                  model::State state = model::State::kActive) {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.ProjectID = "p";
      s.Title = title;
      s.Harness = "echo";
      s.State = state;
      s.Version = 1;
      s.CreatedAt = clock_.Now();
      s.UpdatedAt = clock_.Now();
      s.Workdir = root_;
      dal::InsertSession(tx, s);
    });
  }
  // A runtime row, made the session's current one.
  std::string AddRuntime(const std::string& session, model::RuntimeState state,
                         model::Readiness readiness = model::Readiness::kUnknown,
                         const std::function<void(model::Runtime&)>& edit = {}) {
    const std::string id = ID("rt_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Runtime r;
      r.ID = id;
      r.SessionID = session;
      r.Generation = rows_;
      r.State = state;
      r.Readiness = readiness;
      r.StartedAt = clock_.Now();
      r.ObservedAt = clock_.Now();
      if (edit) edit(r);
      dal::InsertRuntime(tx, r);
      model::Session s = *dal::GetSession(tx, session);
      s.RuntimeID = id;
      dal::UpdateSession(tx, s);
    });
    return id;
  }
  // A runtime row of the session's past, not its current one.
  std::string PastRuntime(const std::string& session) {
    const std::string id = ID("rt_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Runtime r;
      r.ID = id;
      r.SessionID = session;
      r.Generation = rows_;
      r.State = model::RuntimeState::kExited;
      r.ExitCode = 0;
      r.StartedAt = clock_.Now();
      r.ObservedAt = clock_.Now();
      dal::InsertRuntime(tx, r);
    });
    return id;
  }
  // An empty runtime writes the turn on a runtime of the past.
  std::string AddTurn(const std::string& session, std::string runtime, model::TurnState state,
                      const std::string& error = "") {
    if (runtime.empty()) runtime = PastRuntime(session);
    const std::string id = ID("tu_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Turn t;
      t.ID = id;
      t.SessionID = session;
      t.RuntimeID = runtime;
      t.ExtID = "x" + id;
      t.State = state;
      t.OpenedAt = clock_.Now();
      if (state != model::TurnState::kRunning) t.EndedAt = clock_.Now();
      if (!error.empty()) t.Error = error;
      t.Seq = dal::NextSeq(tx, session);
      dal::InsertTurn(tx, t);
    });
    return id;
  }
  std::string AddMessage(const std::string& session, std::string runtime, model::Author author,
                         const std::string& text, const std::string& turn = "",
                         const std::function<void(model::Message&)>& edit = {}) {
    if (runtime.empty()) {
      st_->Read([&](store::Tx& tx) {
        if (!turn.empty()) {
          tx.Query("SELECT runtime_id FROM session_turn WHERE id = ?", {turn},
                   [&](const store::Row& row) { runtime = row.Text(0); });
        }
      });
      if (runtime.empty()) runtime = PastRuntime(session);
    }
    const std::string id = ID("ms_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Message m;
      m.ID = id;
      m.SessionID = session;
      m.RuntimeID = runtime;
      m.ExtID = "e" + id;
      m.TurnID = turn;
      m.Author = author;
      m.Text = text;
      m.Final = true;
      m.CreatedAt = clock_.Now();
      m.UpdatedAt = clock_.Now();
      if (edit) edit(m);
      m.Seq = dal::NextSeq(tx, session);
      dal::InsertMessage(tx, m);
    });
    return id;
  }
  std::string AddRequest(const std::string& session, const std::string& runtime,
                         const std::string& text, const std::string& kind = "question") {
    const std::string id = ID("rq_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Request q;
      q.ID = id;
      q.SessionID = session;
      q.RuntimeID = runtime;
      q.ExtID = "q" + id;
      q.Kind = kind;
      q.Text = text;
      q.State = model::RequestState::kOpen;
      q.CreatedAt = clock_.Now();
      q.Seq = dal::NextSeq(tx, session);
      dal::InsertRequest(tx, q);
    });
    return id;
  }
  void Seen(const std::string& session) {
    api::MarkSessionSeenRequest r;
    r.ID = session;
    svc_->statuses().MarkSeen(r);
  }

  std::unique_ptr<store::Store> st_;
  std::unique_ptr<launcher::pipes::Launcher> launcher_;
  // Outlives svc_; given only by the tests that set it.
  port::testing::FakeModuleSettings settings_{session::Settings()};
  std::unique_ptr<Service> svc_;
  int rows_ = 0;
  std::mutex log_mu_;  // guards log_
  std::string log_;
};

}  // namespace quav::session::service
