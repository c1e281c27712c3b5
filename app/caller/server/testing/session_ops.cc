/*
 * Keeps session ops by id and publishes each change of them to the session feed. Give stores an op
 * and Report alters one; both change the map under the mutex and call Put only once it is
 * released. The registered handler shares the state, which holds the feeds by plain pointer.
 */
#include "app/caller/server/testing/session_ops.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/sessions.h"

namespace quav::server::testing {

struct SessionOps::State {
  Feeds* feeds = nullptr;
  mutable std::mutex mu;  // guards ops and reports
  std::map<std::string, api::SessionOp> ops;
  std::vector<api::ReportSessionOpRequest> reports;

  void Put(const api::SessionOp& op) { feeds->Put("session", "op", op.ID, api::ToJSON(op)); }

  Reply Report(const Request& r) {
    if (r.header.Get("Authorization").empty()) {
      return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
    }
    auto req = api::FromJSON<api::ReportSessionOpRequest>(r.body);
    // The id in the path replaces whatever id the body carried.
    req.ID = r.Segment(3);
    api::SessionOpResult out;
    {
      std::lock_guard lock(mu);
      // Recorded before the lookup, so a report refused with 404 still shows up in Reports.
      reports.push_back(req);
      auto it = ops.find(req.ID);
      if (it == ops.end()) return Reply::Refused(404, api::Code::NOT_FOUND, "no such op");
      api::SessionOp& op = it->second;
      op.State = req.State;
      // A report without a reason leaves the op's earlier reason standing.
      if (req.Reason) op.Reason = req.Reason;
      // An op given at version 3 goes out at version 4 after its first report.
      ++op.Version;
      // A copy, so that the feed and the reply can use it after the lock is gone, whatever a later
      // report does to the stored op.
      out.Op = std::make_shared<api::SessionOp>(op);
    }
    Put(*out.Op);
    out.Receipt = std::make_shared<api::Receipt>();
    out.Receipt->CommandID = req.WriteMeta ? req.WriteMeta->CommandID : "";
    out.Receipt->Outcome = api::WriteOutcome::APPLIED;
    out.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Reply::Record(out);
  }
};

SessionOps::SessionOps(AccountServer& server, Feeds& feeds) : s_(std::make_shared<State>()) {
  s_->feeds = &feeds;
  server.On("sessions", "ReportSessionOp", [s = s_](const Request& r) { return s->Report(r); });
}

void SessionOps::Give(const api::SessionOp& op) {
  {
    std::lock_guard lock(s_->mu);
    // Giving an id again replaces the stored op whole, including any state and version that
    // reports had reached.
    s_->ops[op.ID] = op;
  }
  s_->Put(op);
}

api::SessionOp SessionOps::Op(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->ops.find(id);
  return it == s_->ops.end() ? api::SessionOp{} : it->second;
}

std::vector<api::ReportSessionOpRequest> SessionOps::Reports() const {
  std::lock_guard lock(s_->mu);
  return s_->reports;
}

}  // namespace quav::server::testing
