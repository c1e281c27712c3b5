// The records copy's op reads and the account server's op calls as the session service sees them
// (port::SessionOps, the records' face), held in memory: the ops a test gives this device (none
// until it gives some, so that a service whose ops loop runs serves nothing of the account's), the
// reports they get with their answers, the files kept for them, the wake of moved ops and the
// sessions marked done; and a signed-in login.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/port/errors.h"
#include "app/port/records.h"
#include "app/port/server.h"
#include "app/port/testing/signed_in.h"
#include "base/signal.h"
#include "base/time.h"
#include "server/api/model/sessions.h"

namespace quav::port::testing {

// The account, login and devices the ops fake answers for.
namespace ops {

inline constexpr char kServer[] = "https://accounts.example";
inline constexpr char kToken[] = "tok_1";
inline constexpr char kAccount[] = "acc_ann";
// The device of an op that the copy shows but does not give this device.
inline constexpr char kElsewhere[] = "dev_elsewhere";

// The login the ops tests sign in with; it never changes.
inline port::Login OpsLogin() {
  return {.Server = kServer,
          .Token = kToken,
          .AccountID = kAccount,
          .Username = "ann",
          .Registered = true,
          .Epoch = "1"};
}

}  // namespace ops

class FakeSessionOps : public port::SessionOps {
 public:
  // ---- what the copy shows ----
  void Give(api::SessionOp op) {
    std::lock_guard lock(mu_);
    for (api::SessionOp& o : ops_) {
      if (o.ID == op.ID) {
        o = std::move(op);
        return;
      }
    }
    ops_.push_back(std::move(op));
  }
  api::SessionOp Op(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const api::SessionOp& o : ops_) {
      if (o.ID == id) return o;
    }
    return {};
  }
  void SetLive(bool live) {
    std::lock_guard lock(mu_);
    live_ = live;
  }
  // The session marked done at that time (none are: SessionDone answers the zero time).
  void Done(const std::string& session_id, base::Time at) {
    std::lock_guard lock(mu_);
    done_[session_id] = at;
  }
  // A file the server keeps for ops, read back as given.
  void Keep(const std::string& id, api::SessionOpFile file, std::string data) {
    std::lock_guard lock(mu_);
    api::ReadSessionOpFileResult r;
    r.File = std::make_shared<api::SessionOpFile>(std::move(file));
    r.Data = std::move(data);
    files_[id] = std::move(r);
  }
  // How the next reports are answered: the op as it stands after the report (the copy learns
  // it), unless the function says otherwise (it may throw a refusal).
  void AnswerWith(
      std::function<std::optional<api::SessionOpResult>(const api::ReportSessionOpRequest&)> f) {
    std::lock_guard lock(mu_);
    answer_ = std::move(f);
  }
  // "op state reason" of every report, in order.
  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return said_;
  }
  std::vector<api::ReportSessionOpRequest> Requests() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void Fire() {
    std::shared_ptr<base::Signal> fired;
    {
      std::lock_guard lock(mu_);
      fired = std::exchange(moved_, std::make_shared<base::Signal>());
    }
    fired->Notify();
  }
  // Waits until a report of the op's state came (30 s at most).
  bool AwaitReport(const std::string& op, api::SessionOpState state) {
    std::unique_lock lock(mu_);
    return told_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const api::ReportSessionOpRequest& r : reports_) {
        if (r.ID == op && r.State == state) return true;
      }
      return false;
    });
  }

  // ---- the port ----
  std::vector<api::SessionOp> OpsGiven(std::string_view server) override {
    std::lock_guard lock(mu_);
    std::vector<api::SessionOp> out;
    if (server != ops::kServer) return out;
    for (const api::SessionOp& o : ops_) {
      if (o.Device == ops::kElsewhere) continue;
      if (o.State >= api::SessionOpState::ACCEPTED && o.State <= api::SessionOpState::RUNNING) {
        out.push_back(o);
      }
    }
    return out;
  }
  std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view, std::string_view session_id,
                                                    int64_t seq) override {
    std::lock_guard lock(mu_);
    std::map<int64_t, api::SessionOpState> out;
    for (const api::SessionOp& o : ops_) {
      if (o.SessionID == session_id && o.Seq < seq) out[o.Seq] = o.State;
    }
    return out;
  }
  bool OpsLive(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    return live_;
  }
  bool OpEnded(std::string_view, std::string_view op_id) override {
    std::lock_guard lock(mu_);
    for (const api::SessionOp& o : ops_) {
      if (o.ID == op_id) return o.State > api::SessionOpState::RUNNING;
    }
    return false;
  }
  api::SessionOpResult ReportOp(const base::Context&, std::string_view, std::string_view,
                                const api::ReportSessionOpRequest& req) override {
    std::unique_lock lock(mu_);
    reports_.push_back(req);
    said_.push_back(req.ID + " " + std::string(api::String(req.State)) +
                    (req.Reason ? " " + *req.Reason : ""));
    told_.notify_all();
    std::function<std::optional<api::SessionOpResult>(const api::ReportSessionOpRequest&)> f =
        answer_;
    lock.unlock();
    if (f) {
      if (std::optional<api::SessionOpResult> r = f(req)) return *r;
    }
    lock.lock();
    api::SessionOpResult out;
    for (api::SessionOp& o : ops_) {
      if (o.ID != req.ID) continue;
      // The server keeps the first end an op reached.
      if (o.State <= api::SessionOpState::RUNNING) {
        o.State = req.State;
        o.Reason = req.Reason;
      }
      out.Op = std::make_shared<api::SessionOp>(o);
    }
    if (!out.Op) throw port::ServerError("NOT_FOUND", "id", "no op " + req.ID);
    return out;
  }
  api::ReadSessionOpFileResult ReadOpFile(const base::Context&, std::string_view, std::string_view,
                                          std::string_view file_id) override {
    std::lock_guard lock(mu_);
    ++reads_;
    auto it = files_.find(std::string(file_id));
    if (it == files_.end()) throw port::ServerError("NOT_FOUND", "id", "no such file");
    return it->second;
  }
  std::shared_ptr<const base::Signal> OpsMoved() override {
    std::lock_guard lock(mu_);
    return moved_;
  }
  std::string SessionTitle(std::string_view, std::string_view session_id) override {
    return "copy of " + std::string(session_id);
  }
  std::map<std::string, std::string> Usernames(const base::Context&, std::string_view,
                                               const std::vector<std::string>& ids) override {
    std::map<std::string, std::string> out;
    for (const std::string& id : ids) {
      if (id == ops::kAccount) out[id] = "ann";
    }
    return out;
  }
  base::Time SessionDone(std::string_view, std::string_view session_id) override {
    std::lock_guard lock(mu_);
    auto it = done_.find(std::string(session_id));
    return it == done_.end() ? base::Time{} : it->second;
  }
  int FileReads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable told_;
  std::vector<api::SessionOp> ops_;
  bool live_ = true;
  std::map<std::string, api::ReadSessionOpFileResult> files_;
  std::function<std::optional<api::SessionOpResult>(const api::ReportSessionOpRequest&)> answer_;
  std::vector<api::ReportSessionOpRequest> reports_;
  std::vector<std::string> said_;
  int reads_ = 0;
  std::map<std::string, base::Time> done_;
  std::shared_ptr<base::Signal> moved_ = std::make_shared<base::Signal>();
};

}  // namespace quav::port::testing
