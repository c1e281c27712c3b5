// Follows that are over: a followed session deleted or archived is unfollowed, and once per store
// the follows that sit idle and should have ended with their turn are swept.
#include <exception>
#include <string>
#include <vector>

#include "app/module/secretary/service/follow.h"
#include "app/module/secretary/service/service.h"
#include "server/api/fail/fail.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

std::pair<std::string, std::shared_ptr<api::SessionSummary>> Service::sessionOver(
    const std::string& session) {
  std::shared_ptr<api::SessionSummary> s;
  try {
    s = opt_.Sessions->Get(session);
  } catch (const fail::Error& e) {
    if (e.Code() == api::Code::NOT_FOUND) return {"deleted", nullptr};
    throw;
  }
  if (s && s->Session && s->Session->State == api::SessionState::ARCHIVED) return {"archived", s};
  return {"", s};
}

void Service::endFollows() {
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return;
  struct Row {
    std::string id;
    int64_t seen = 0;
    bool briefed = false;
  };
  bool swept = false;
  std::vector<Row> rows;
  try {
    opt_.Store->Read([&](store::Tx& tx) {
      tx.Query("SELECT 1 FROM secretary_state WHERE key = 'follows-swept'", {},
               [&](const store::Row&) { swept = true; });
      tx.Query(
          "SELECT f.session_id, f.status_seen, EXISTS (SELECT 1 FROM secretary_state WHERE key IN "
          "('brief:' || f.session_id, 'brief-failed:' || f.session_id)) FROM secretary_followed f "
          "ORDER BY f.since",
          {}, [&](const store::Row& r) {
            rows.push_back(Row{r.Text(0), r.Int64(1), r.Int64(2) != 0});
          });
    });
  } catch (const std::exception&) {
    return;
  }
  const auto idle = [](int64_t status) {
    return status == static_cast<int64_t>(api::SessionStatus::IDLE) ||
           status == static_cast<int64_t>(api::SessionStatus::READY);
  };
  std::vector<std::string> ended, candidates;
  for (const Row& row : rows) {
    std::pair<std::string, std::shared_ptr<api::SessionSummary>> over;
    try {
      over = sessionOver(row.id);
    } catch (const std::exception&) {
      continue;  // not known to be gone: asked again next round
    }
    if (over.first == "deleted" && row.briefed) continue;  // its brief is reported first
    if (!over.first.empty()) {
      ended.push_back(row.id);
    } else if (!swept && over.second && idle(row.seen) &&
               idle(static_cast<int64_t>(over.second->Status))) {
      candidates.push_back(row.id);
    }
  }
  if (ended.empty() && swept) return;
  try {
    commitMoved([&](store::Tx& tx) {
      for (const std::string& id : ended) follows::Unfollow(tx, id);
      for (const std::string& id : candidates) {
        if (!follows::OutlastsTurn(tx, id, false)) follows::Unfollow(tx, id);
      }
      tx.Exec(
          "INSERT INTO secretary_state (key, value) VALUES ('follows-swept', '1') ON "
          "CONFLICT(key) DO UPDATE SET value = '1'");
    });
  } catch (const std::exception& e) {
    opt_.Log.Warn("secretary: could not end the follows that are over", {{"error", e.what()}});
  }
}

}  // namespace quav::secretary::service
