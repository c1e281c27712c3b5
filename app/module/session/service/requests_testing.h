// The fixture of the held-request and answer tests: a real store, a service on a fake clock, one
// session whose READY runtime has a live run driven by the test, and the helper through which
// the tests apply observation batches and take the requests' steps.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/service/requests.h"
#include "app/module/session/service/service_testing.h"

namespace quav::session::service {

// The steps of the service's requests that the tests take, by short names.
class RequestsPeer {
 public:
  static void Apply(Service& s, const std::string& id, const std::vector<harness::Observation>& b) {
    s.conversation().apply(id, b);
  }
  static void Notify(Service& s, const std::string& session) { s.notify(session); }
  static api::RespondRequestResult Answer(Service& s, const api::RespondRequestRequest& req,
                                          bool owner, const std::string& command_id) {
    return s.requests().answerApproval(req, owner, command_id);
  }
  static void TellUntold(Service& s, const std::string& session) {
    s.requests().tellUntold(session);
  }
  static void OnTell(Service& s, Requests::TellHook f) { s.requests().onTell(std::move(f)); }
  static void OnPass(Service& s, std::function<void()> f) {
    s.requests().onApprovalsPass(std::move(f));
  }
  static model::Request Close(Service& s, store::Tx& tx, const std::string& session,
                              const std::string& request_id, const std::string& outcome) {
    return s.requests().closeApproval(tx, session, request_id, outcome, std::nullopt, "", s.now());
  }
};

// A run whose observations the test queues and whose answers go to a responder the test sets.
class AnsweredRun : public QueuedRun {
 public:
  using Responder =
      std::function<void(const base::Context&, const std::string&, const harness::Answer&)>;

  void Respond(const base::Context& ctx, const std::string& request_id,
               const harness::Answer& answer) override {
    Responder respond;
    {
      std::lock_guard lock(mu_);
      given_.push_back({request_id, answer});
      respond = respond_;
    }
    if (respond) respond(ctx, request_id, answer);
  }
  void SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  struct Given {
    std::string request;
    harness::Answer answer;
  };
  std::vector<Given> Answers() {
    std::lock_guard lock(mu_);
    return given_;
  }

 private:
  std::mutex mu_;  // guards respond_ and given_
  Responder respond_;
  std::vector<Given> given_;
};

class RequestsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    NewService(&clock_);  // before the runtime, which its recovery would end
    AddSession(kSession);
    kept_ = Keep(kSession);  // no linger countdown sleeps on the fake clock
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = runtime_;
      rt.SessionID = kSession;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      rt.Readiness = model::Readiness::kAtPrompt;
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, kSession);
      s->RuntimeID = runtime_;
      dal::UpdateSession(tx, *s);
    });
    run_ = std::make_shared<LiveRun>();
    run_->runtimeID = runtime_;
    run_->session = kSession;
    run_->harness = "echo";
    run_->features.Messages = true;
    run_->features.HeldRequests = true;
    answered_ = std::make_shared<AnsweredRun>();
    run_->run = answered_;
    ServicePeer::Adopt(*svc_, runtime_, run_);
  }
  void TearDown() override {
    if (kept_) kept_();
    ServiceTest::TearDown();
  }

  harness::Observation Obs(harness::ObservationKind kind, const std::string& turn = "") {
    harness::Observation o;
    o.Seq = ++seq_;
    o.Kind = kind;
    o.At = clock_.Now();
    o.TurnID = turn;
    return o;
  }
  harness::Observation Held(const std::string& ext, const std::string& turn = "",
                            std::vector<std::string> choices = {}) {
    harness::Observation o = Obs(harness::KindHeld, turn);
    o.RequestID = ext;
    o.Text = "may I?";
    o.Choices = std::move(choices);
    return o;
  }
  void Apply(std::vector<harness::Observation> batch) {
    RequestsPeer::Apply(*svc_, runtime_, batch);
  }
  std::optional<model::Request> ByExt(const std::string& ext) {
    std::optional<model::Request> q;
    st_->Read([&](store::Tx& tx) { q = dal::RequestByExt(tx, runtime_, ext); });
    return q;
  }
  // An approval of the run, stored as its own road stores it.
  void AddApproval(const std::string& ext, const std::string& turn_id) {
    st_->Commit([&](store::Tx& tx) {
      model::Request q;
      q.ID = fmt::format("rq_{:032}", ++approvals_);
      q.SessionID = kSession;
      q.RuntimeID = runtime_;
      q.ExtID = ext;
      q.TurnID = turn_id;
      q.Kind = "approval";
      q.Text = "delete the session";
      q.Choices = {"approve", "refuse"};
      q.State = model::RequestState::kOpen;
      q.CreatedAt = clock_.Now();
      q.Seq = dal::NextSeq(tx, kSession);
      dal::InsertRequest(tx, q);
    });
  }
  model::Readiness Readiness() { return Runtime(runtime_).Readiness; }

  const std::string runtime_ = "rt_00000000000000000000000000000001";
  std::shared_ptr<LiveRun> run_;
  std::shared_ptr<AnsweredRun> answered_;
  std::function<void()> kept_;
  int64_t seq_ = 0;
  int approvals_ = 0;
};

}  // namespace quav::session::service
