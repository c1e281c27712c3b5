// The fixture of the tests of approvals and conversation reads: the service's real store with a
// session that has run (a runtime row written directly), an in-process caller that answers what
// the test tells it and records every call, and the peer that reaches the service's insides.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/dal/approval.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/service/requests_testing.h"
#include "app/module/session/service/service_testing.h"
#include "base/signal.h"
#include "base/wait.h"

namespace quav::session::service {

// The approvals' insides are the requests' (requests_testing.h).
using ApprovalsPeer = RequestsPeer;

// The host's in-process caller as the tests script it: answers by "METHOD path", a failure to
// make the call, or a hold until the test lets the call go on. Unscripted calls answer 404.
class FakeRunAs {
 public:
  struct Call {
    std::string method, path;
    std::optional<std::string> body;
  };
  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[key] = RunAsAnswer{status, std::move(body)};
  }
  void Fail(const std::string& key, std::string why) {
    std::lock_guard lock(mu_);
    fails_[key] = std::move(why);
  }
  // Calls of the key wait, once they are counted, until Release.
  void Hold(const std::string& key) {
    std::lock_guard lock(mu_);
    held_ = key;
  }
  void Release() { release_.Notify(); }
  // Waits until n calls of the key were made (10 s at most).
  bool AwaitCalls(const std::string& key, size_t n) {
    std::unique_lock lock(mu_);
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    return base::Wait(cv_, lock, limit, [&] { return countLocked(key) >= n; });
  }
  size_t Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return countLocked(key);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  RunAsAnswer operator()(const base::Context& ctx, const std::string& method,
                         const std::string& path, const std::optional<std::string>& body) {
    const std::string key = method + " " + path;
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({method, path, body});
      hold = key == held_;
    }
    cv_.notify_all();
    if (hold && !release_.Wait(ctx)) throw base::Error("the call was given up");
    std::lock_guard lock(mu_);
    if (auto it = fails_.find(key); it != fails_.end()) throw base::Error(it->second);
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
    return RunAsAnswer{404, R"({"error":{"code":"NOT_FOUND","message":"nothing there"}})"};
  }

 private:
  size_t countLocked(const std::string& key) {
    size_t n = 0;
    for (const Call& c : calls_) n += (c.method + " " + c.path == key) ? 1 : 0;
    return n;
  }

  std::mutex mu_;  // guards everything below but release_
  std::condition_variable_any cv_;
  std::map<std::string, RunAsAnswer> answers_;
  std::map<std::string, std::string> fails_;
  std::string held_;
  std::vector<Call> calls_;
  base::Signal release_;
};

inline constexpr char kRuntime[] = "rt_00000000000000000000000000000001";

class ApprovalsTest : public ServiceTest {
 protected:
  // A service on the fake clock with the session kSession, which has run once (kRuntime).
  void Begin(bool serve_ops = false, bool run_as = true) {
    StartLauncher();
    Options o = Opts(&clock_);
    if (run_as) {
      o.RunAs = [this](const base::Context& ctx, const std::string& method, const std::string& path,
                       const std::optional<std::string>& body) {
        return run_as_(ctx, method, path, body);
      };
    }
    settings_.Set("approval_wait", kWait);
    o.Settings = &settings_;
    // In-process calls are timed on the fake clock too: longer than any move of it here.
    o.Timeout = 100 * base::kHour;
    o.ServeOps = serve_ops;
    svc_ = Service::New(st_.get(), std::move(o));
    AddSession(kSession);
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = kRuntime;
      rt.SessionID = kSession;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      rt.StartedAt = clock_.Now();
      rt.ObservedAt = clock_.Now();
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, kSession);
      s->RuntimeID = kRuntime;
      dal::UpdateSession(tx, *s);
    });
  }

  // A service serving its loops, with the session started on the echo agent, whose delays run
  // on the fake clock; the session is held so that no linger countdown sleeps on the clock.
  std::string BeginLive() {
    StartLauncher();
    auto echo = std::make_shared<harness::echo::Adapter>();
    echo->Clock = &clock_;
    live_adapters_.Register("echo", echo);
    Options o = Opts(&clock_);
    o.Adapters = &live_adapters_;
    o.RunAs = [this](const base::Context& ctx, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body) {
      return run_as_(ctx, method, path, body);
    };
    settings_.Set("approval_wait", kWait);
    o.Settings = &settings_;
    o.Timeout = 100 * base::kHour;
    o.ServeOps = true;
    svc_ = Service::New(st_.get(), std::move(o));
    AddSession(kSession);
    keep_ = Keep(kSession);
    return StartReady("start");
  }

  static api::RequestApprovalRequest Filing(const std::string& command,
                                            std::string path = "/project/v1/skills/sk1",
                                            std::string method = "DELETE",
                                            std::optional<std::string> body = std::nullopt) {
    api::RequestApprovalRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.Tool = "skill_delete";
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Body = std::move(body);
    return r;
  }
  // Files an approval and answers its held request's id.
  std::string File(const std::string& command, std::string path = "/project/v1/skills/sk1") {
    api::RequestApprovalResult r =
        svc_->requests().RequestApproval(Filing(command, std::move(path)));
    EXPECT_TRUE(r.Request);
    return r.Request ? r.Request->ID : "";
  }
  static api::RespondRequestRequest Answering(const std::string& command,
                                              const std::string& request_id,
                                              std::optional<std::string> choice) {
    api::RespondRequestRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.RequestID = request_id;
    r.Choice = std::move(choice);
    return r;
  }
  api::RespondRequestResult Answer(const std::string& command, const std::string& request_id,
                                   const std::string& choice, bool owner = true) {
    return ApprovalsPeer::Answer(*svc_, Answering(command, request_id, choice), owner, command);
  }

  model::Request Request(const std::string& id) {
    std::optional<model::Request> q;
    st_->Read([&](store::Tx& tx) { q = dal::Request(tx, kSession, id); });
    EXPECT_TRUE(q) << id;
    return q.value_or(model::Request{});
  }
  std::vector<model::Request> Requests() {
    std::vector<model::Request> out;
    st_->Read(
        [&](store::Tx& tx) { out = dal::Requests(tx, kSession, model::RequestState::kUnset); });
    return out;
  }
  model::Approval Approval(const std::string& id) {
    std::optional<model::Approval> a;
    st_->Read([&](store::Tx& tx) { a = dal::ApprovalOf(tx, id); });
    EXPECT_TRUE(a) << id;
    return a.value_or(model::Approval{});
  }
  // Counts the passes of the approvals loop from now on.
  void CountPasses() {
    ApprovalsPeer::OnPass(*svc_, [this] {
      {
        std::lock_guard lock(passes_mu_);
        ++passes_;
      }
      passes_cv_.notify_all();
    });
  }
  int Passes() {
    std::lock_guard lock(passes_mu_);
    return passes_;
  }
  // Waits until the loop made more than `seen` passes (10 s at most).
  bool AwaitPassAfter(int seen) {
    std::unique_lock lock(passes_mu_);
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    return base::Wait(passes_cv_, lock, limit, [&] { return passes_ > seen; });
  }

  // Waits until pred holds at the end of a pass, or already now (10 s at most).
  bool AwaitPassWhere(const std::function<bool()>& pred) {
    std::unique_lock lock(passes_mu_);
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    return base::Wait(passes_cv_, lock, limit, pred);
  }

  static constexpr base::Duration kWait = base::kHour;
  FakeRunAs run_as_;
  harness::Adapters live_adapters_;
  std::function<void()> keep_;
  std::mutex passes_mu_;  // guards passes_
  std::condition_variable_any passes_cv_;
  int passes_ = 0;
};

// The refusal's reason key; empty when fn throws nothing.
inline std::string RefusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return KeyOf(std::current_exception());
  }
  return "";
}

}  // namespace quav::session::service
