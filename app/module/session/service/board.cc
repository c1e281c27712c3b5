// This device's sessions on the host's work board: the whole list republished at each fire of
// the store's write signal and by the operations that change what it shows, patched session by
// session when only statuses moved in between; with it the count of messages not yet uploaded.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/dal/listing.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/upload.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/references.h"
#include "app/module/session/service/reports.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "base/number.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Sessions are listed this many a page.
constexpr int32_t kBoardPage = 100;

workboard::Session Entry(const api::Session& s, api::SessionStatus status) {
  workboard::Session e;
  e.ID = s.ID;
  e.Title = s.Title;
  e.Harness = s.Harness;
  e.Agent = s.AgentName.value_or("");
  e.Subject = s.SubjectID.value_or("");
  e.State = s.State;
  // Only an active session has a status of its own.
  e.Status = s.State == api::SessionState::ACTIVE ? status : api::SessionStatus{};
  e.Own = s.Purpose.value_or("") == kSecretaryPurpose;
  return e;
}

}  // namespace

std::vector<api::Session> Reports::ownSessions() {
  dal::Filter person;
  person.ByPurpose = true;
  dal::Filter secretary;
  secretary.Purpose = kSecretaryPurpose;
  secretary.ByPurpose = true;
  dal::Filter automated;
  automated.Automated = true;
  std::vector<api::Session> out;
  for (const dal::Filter* filter : {&person, &secretary, &automated}) {
    // An unset state lists the active sessions.
    for (const std::optional<api::SessionState> state :
         {std::optional<api::SessionState>(), std::optional(api::SessionState::ARCHIVED)}) {
      std::optional<std::string> cursor;
      for (;;) {
        api::ListSessionsRequest req;
        req.State = state;
        req.Limit = kBoardPage;
        req.Cursor = cursor;
        api::ListSessionsResult page = needs_.List(req, *filter);
        for (const auto& item : page.GetItems()) {
          if (item && item->Session) out.push_back(*item->Session);
        }
        if (!page.Page || !page.Page->NextCursor || page.Page->NextCursor->empty()) break;
        cursor = page.Page->NextCursor;
      }
    }
  }
  return out;
}

void Reports::publish() {
  if (opt_.Board == nullptr) return;
  std::lock_guard publishing(boardMu_);
  OnExit passed{[this] { boardPassed(); }};
  std::vector<api::Session> sessions;
  try {
    sessions = ownSessions();
  } catch (const std::exception& e) {
    log_.Warn("the work board not refreshed", {base::log::Err("error", e)});
    return;
  }
  const std::map<std::string, api::SessionStatus> statuses = statuses_.statusNow();
  std::vector<workboard::Session> entries;
  entries.reserve(sessions.size());
  for (const api::Session& s : sessions) {
    auto it = statuses.find(s.ID);
    entries.push_back(Entry(s, it == statuses.end() ? api::SessionStatus{} : it->second));
  }
  opt_.Board->PublishSessions(entries);
  publishCost();
}

void Reports::publishMoved(const std::vector<std::string>& ids) {
  if (opt_.Board == nullptr || ids.empty()) return;
  std::lock_guard publishing(boardMu_);
  OnExit passed{[this] { boardPassed(); }};
  std::map<std::string, std::optional<workboard::Session>> entries;
  try {
    st_->Read([&](store::Tx& tx) {
      entries.clear();
      for (const std::string& id : ids) entries[id].reset();
      for (const model::Session& s : dal::SessionsByID(tx, ids)) {
        const api::SessionSummary summary = core_.summary(tx, s);
        if (summary.Session) entries[s.ID] = Entry(*summary.Session, summary.Status);
      }
    });
  } catch (const std::exception& e) {
    log_.Warn("the work board not refreshed", {base::log::Err("error", e)});
    return;
  }
  for (const auto& [id, entry] : entries) {
    if (entry) {
      opt_.Board->PublishSession(*entry);
    } else {
      opt_.Board->DropSession(id);
    }
  }
  publishCost();
}

void Reports::boardPassed() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMu_);
    hook = boardHook_;
  }
  if (hook) hook();
}

void Reports::publishCost() {
  // A count that could not be read is published as what was counted: nothing.
  int64_t n = 0;
  try {
    n = unsent();
  } catch (const std::exception&) {
    n = 0;
  }
  opt_.Board->PublishCost(n);
}

int64_t Reports::unsent() {
  std::optional<port::Login> l;
  try {
    l = login();
  } catch (const std::exception&) {
    l.reset();
  }
  int64_t n = 0;
  st_->Read([&](store::Tx& tx) {
    std::map<std::string, int64_t> acked;
    // The marks count only under the epoch of the login they were made for.
    if (l && dal::UploadEpoch(tx) == l->Epoch) {
      tx.Query("SELECT id, hash FROM session_upload WHERE kind = 'msgseq'", {},
               [&](const store::Row& row) {
                 acked[row.Text(0)] = base::ParseDecimal<int64_t>(row.Text(1)).value_or(0);
               });
    }
    n = dal::CountMessagesAfter(tx, acked);
  });
  return n;
}

void Reports::runBoard(std::stop_token stop) {
  if (opt_.Board == nullptr) return;
  base::CancelScope scope(ctx_);
  std::stop_callback by_task(stop, [&scope] { scope.Cancel(); });
  const base::Context& ctx = scope.context();
  while (!ctx.Done()) {
    // Taken before the reads they guard, so that a change made meanwhile wakes the loop.
    std::shared_ptr<base::Signal> changed = statuses_.Changed();
    const std::shared_ptr<const base::Signal> wrote = st_->Wrote();
    int64_t seen = statuses_.movedSince(0).second;
    publish();
    for (;;) {
      base::AwaitFirst(ctx, {wrote, changed});
      if (ctx.Done()) return;
      if (wrote->Notified()) break;  // everything again
      changed = statuses_.Changed();
      auto [moved, next] = statuses_.movedSince(seen);
      seen = next;
      publishMoved(moved);
    }
  }
}

}  // namespace quav::session::service
