// Follows that are over: a followed session deleted or archived is unfollowed, and once per store
// the follows that sit idle and should have ended with their turn are swept.
#include <exception>
#include <string>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/secretary/dal/followed.h"
#include "app/module/secretary/service/follows_part.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// Gives the word for how the session ended, empty while it goes on, with its summary unless
// deleted. Only NOT_FOUND counts as deleted; other errors are thrown, so that a failed lookup is
// not taken for an end.
std::pair<std::string, std::shared_ptr<api::SessionSummary>> Follows::sessionOver(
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

void Follows::endFollows() {
  if (opt_.Store == nullptr || opt_.Sessions == nullptr) return;
  bool swept = false;
  std::vector<dal::EndRow> rows;
  try {
    // The sweep's mark and the rows come from one read, so they agree with each other.
    opt_.Store->Read([&](store::Tx& tx) {
      swept = dal::FollowsSwept(tx);
      rows = dal::EndRows(tx);
    });
  } catch (const std::exception&) {
    return;
  }
  const auto idle = [](int64_t status) {
    return status == static_cast<int64_t>(api::SessionStatus::IDLE) ||
           status == static_cast<int64_t>(api::SessionStatus::READY);
  };
  std::vector<std::string> ended, candidates;
  for (const dal::EndRow& row : rows) {
    std::pair<std::string, std::shared_ptr<api::SessionSummary>> over;
    try {
      over = sessionOver(row.Session);
    } catch (const std::exception&) {
      continue;  // not known to be gone: asked again next round
    }
    // Only deletion waits for the brief; an archived session is unfollowed at once.
    if (over.first == "deleted" && row.Briefed) continue;  // its brief is reported first
    if (!over.first.empty()) {
      // Both the status last seen and the one now must be idle, so a session that has just started
      // or finished work is no candidate.
      ended.push_back(row.Session);
    } else if (!swept && over.second && idle(row.Seen) &&
               idle(static_cast<int64_t>(over.second->Status))) {
      candidates.push_back(row.Session);
    }
  }
  // Before the sweep is marked, the commit goes ahead even with nothing to unfollow, since it must
  // record the mark.
  if (ended.empty() && swept) return;
  try {
    commitMoved([&](store::Tx& tx) {
      for (const std::string& id : ended) dal::Unfollow(tx, id);
      for (const std::string& id : candidates) {
        if (!dal::OutlastsTurn(tx, id, false)) dal::Unfollow(tx, id);
      }
      // Marked in the same commit as the unfollowing, so a failed commit leaves the sweep to be
      // made again next round.
      dal::SweptFollows(tx);
    });
  } catch (const std::exception& e) {
    opt_.Log.Warn("secretary: could not end the follows that are over", {{"error", e.what()}});
  }
}

}  // namespace quav::secretary::service
