// What the tests of the upload, past turns, keep-local and outages share: the fixture of the
// status tests (a real store, rows written straight through the data access, a fake clock), an
// account server whose uploads a test scripts, and the memory intake as a recorder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/module/session/dal/upload.h"
#include "app/module/session/service/devicedata.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/status_testing.h"
#include "app/port/errors.h"
#include "app/port/testing/memory.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// The account server's uploads: each call recorded, then answered by the script (its
// acknowledgements, or a failure it throws); without a script every session of the batch is
// acknowledged up to the highest sequence of each stream the server holds of it. A message whose
// JSON holds the refused word makes the call fail with INVALID_ARGUMENT.
class UploadServer : public port::testing::NotServedServer {
 public:
  std::mutex mu;  // guards everything below
  std::vector<port::DeviceBatch> calls;
  std::function<port::Uploaded(const port::DeviceBatch&)> script;
  std::string refused;
  int failing = 0;  // the next this many calls fail as unreachable
  std::shared_ptr<base::Signal> next = std::make_shared<base::Signal>();  // at the next call

  std::shared_ptr<base::Signal> NextCall() {
    std::lock_guard lock(mu);
    return next;
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  std::vector<port::DeviceBatch> Batches() {
    std::lock_guard lock(mu);
    return calls;
  }

  port::Uploaded UploadDeviceData(const base::Context&, std::string_view, std::string_view,
                                  std::string_view, const port::DeviceBatch& b) override {
    std::lock_guard lock(mu);
    calls.push_back(b);
    OnExit told{[this] { std::exchange(next, std::make_shared<base::Signal>())->Notify(); }};
    if (failing > 0) {
      --failing;
      throw base::Error("the server is away");
    }
    if (!refused.empty()) {
      for (const port::DeviceMessage& m : b.Messages) {
        if (m.Message.find(refused) != std::string::npos) {
          throw port::ServerError("INVALID_ARGUMENT", "messages", "a record is malformed");
        }
      }
    }
    if (script) return script(b);
    return AckAll(b);
  }
  base::Duration ReportStatus(const base::Context&, std::string_view, std::string_view,
                              std::string_view,
                              const std::vector<std::shared_ptr<api::SessionStatusNow>>&) override {
    return base::Duration{};
  }

  // What the server holds of each session now: the highest sequence of each stream any call
  // carried. Every session of the batch is acknowledged up to those; called with mu held (the
  // scripts run under it).
  port::Uploaded AckAll(const port::DeviceBatch& b) {
    std::vector<std::string> order;
    auto of = [&](const std::string& s) -> port::SessionAck& {
      if (std::find(order.begin(), order.end(), s) == order.end()) order.push_back(s);
      port::SessionAck& a = held[s];
      a.Session = s;
      return a;
    };
    for (const port::DeviceMessage& m : b.Messages) {
      port::SessionAck& a = of(m.Session);
      a.Messages = std::max(a.Messages, api::FromJSON<api::Message>(m.Message).Seq);
    }
    for (const port::DeviceTurn& t : b.Turns) {
      port::SessionAck& a = of(t.Session);
      a.Turns = std::max(a.Turns, api::FromJSON<api::Turn>(t.Turn).Seq);
    }
    for (const port::DeviceRequest& q : b.Requests) {
      port::SessionAck& a = of(q.Session);
      a.Requests = std::max(a.Requests, api::FromJSON<api::HeldRequest>(q.Request).Seq);
    }
    port::Uploaded out;
    for (const std::string& s : order) out.Acks.push_back(held[s]);
    return out;
  }
  std::map<std::string, port::SessionAck> held;  // guarded by mu

 private:
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  };
};

// Waits until the test holds, looking again at each signal the getter hands out (10 s at most).
inline bool Until(const std::function<std::shared_ptr<base::Signal>()>& next,
                  const std::function<bool()>& test) {
  const base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
  for (;;) {
    std::shared_ptr<base::Signal> s = next();
    if (test()) return true;
    if (!s->Wait(limit)) return test();
  }
}

class UploadFixture : public StatusFixture {
 protected:
  bool Calls(size_t n) {
    return Until([&] { return server_.NextCall(); }, [&] { return server_.Calls() >= n; });
  }
  bool Attempts(size_t n) {
    return Until([&] { return intake_.NextCall(); }, [&] { return intake_.Calls() >= n; });
  }
  // The service with the scripted server, the login and the intake; the loops stay off unless
  // the tweak turns uploads on.
  void NewUpload(const std::function<void(Options&)>& tweak = {}) {
    NewService([&](Options& o) {
      o.Server = &server_;
      o.Login = &login_;
      o.Intake = &intake_;
      o.UploadMessages = true;
      o.Upload = false;
      if (tweak) tweak(o);
    });
  }
  void Pass() { svc_->reports().passOnce(base::Context(), login_.login); }
  // The upload loop's interval through the settings, the live reports held off.
  void UploadEvery(Options& o, base::Duration every) {
    settings_.Set("upload_every", every);
    settings_.Set("live_every", base::kHour);
    o.Settings = &settings_;
  }
  // kind -> hash of the session's marks.
  std::map<std::string, std::string> Marks(const std::string& session) {
    std::map<std::string, std::string> out;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT kind, hash FROM session_upload WHERE id = ?", {session},
               [&](const store::Row& row) { out[row.Text(0)] = row.Text(1); });
    });
    return out;
  }
  int64_t Seq(const std::string& message) {
    int64_t seq = 0;
    st_->Read([&](store::Tx& tx) { seq = dal::MessageByID(tx, message)->Seq; });
    return seq;
  }
  // A turn row with an end reason, opened and ended at the times given.
  std::string AddEndedTurn(const std::string& session, model::TurnState state,
                           model::EndReason reason, base::Time at, const std::string& label = "",
                           const std::string& error = "") {
    const std::string runtime = PastRuntime(session);
    const std::string id = ID("tu_", ++rows_);
    st_->Commit([&](store::Tx& tx) {
      model::Turn t;
      t.ID = id;
      t.SessionID = session;
      t.RuntimeID = runtime;
      t.ExtID = label.empty() ? "x" + id : label;
      t.State = state;
      t.OpenedAt = at;
      if (state != model::TurnState::kRunning) t.EndedAt = at;
      t.EndReason = reason;
      if (!error.empty()) t.Error = error;
      t.Seq = dal::NextSeq(tx, session);
      dal::InsertTurn(tx, t);
    });
    return id;
  }

  UploadServer server_;
  port::testing::FakeSignedIn login_{SessionLogin()};
  port::testing::FakeTurnIntake intake_;
};

}  // namespace quav::session::service
