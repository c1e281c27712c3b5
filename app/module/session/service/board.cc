// This device's sessions on the host's work board: the whole list published as the board loop
// starts, then patched session by session: those whose rows the store's writes changed and those
// whose status moved, as the loop wakes and as the operations that change what it shows ask;
// with it the count of messages not yet uploaded.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// What the unsent count was counted under without the marks.
constexpr std::string_view kNoMarks = "no marks";

// The session as the board shows it, its texts taken from the record; only an active session has
// a status of its own.
template <class S>
workboard::Session Entry(S&& s, api::SessionStatus status) {
  workboard::Session e;
  e.ID = std::forward<S>(s).ID;
  e.Title = std::forward<S>(s).Title;
  e.Harness = std::forward<S>(s).Harness;
  e.Agent = std::forward<S>(s).AgentName;
  e.Subject = std::forward<S>(s).SubjectID;
  e.State = static_cast<api::SessionState>(s.State);
  e.Status = s.State == model::State::kActive ? status : api::SessionStatus{};
  e.Own = s.Purpose == kSecretaryPurpose;
  return e;
}

// Whether the board lists the session: the person's, the secretary's and the automated ones,
// active or archived.
template <class S>
bool Listed(const S& s) {
  if (s.State != model::State::kActive && s.State != model::State::kArchived) return false;
  return !s.Automation.empty() || s.Purpose.empty() || s.Purpose == kSecretaryPurpose;
}

// The query with a condition on its rows: "WHERE rowid IN (?, ...)", one placeholder a row.
std::string OfRows(std::string_view select, size_t rows) {
  std::string sql(select);
  sql += " WHERE rowid IN (?";
  for (size_t i = 1; i < rows; ++i) sql += ", ?";
  return sql + ")";
}

// The first entry of the row or past it.
template <class V>
auto AtRow(V& rows, int64_t row) {
  return std::lower_bound(rows.begin(), rows.end(), row,
                          [](const auto& e, int64_t r) { return e.first < r; });
}

}  // namespace

const std::string* Reports::BoardState::Rows::find(int64_t row) const {
  auto it = AtRow(rows_, row);
  return it != rows_.end() && it->first == row ? &it->second : nullptr;
}

void Reports::BoardState::Rows::set(int64_t row, const std::string& id) {
  auto it = AtRow(rows_, row);
  if (it != rows_.end() && it->first == row) {
    it->second = id;
  } else {
    rows_.emplace(it, row, id);
  }
}

void Reports::BoardState::Rows::erase(int64_t row) {
  auto it = AtRow(rows_, row);
  if (it != rows_.end() && it->first == row) rows_.erase(it);
}

void Reports::publish() {
  if (opt_.Board == nullptr) return;
  std::lock_guard publishing(boardMu_);
  OnExit passed{[this] { boardPassed(); }};
  publishAll();
}

void Reports::publishAll() {
  // What was told before the read below is in it; what comes during it is taken next time.
  if (board_.rows) board_.rows->Take();
  board_.seen = statuses_.StatusCount();
  board_.whole = true;
  std::vector<workboard::Session> entries;
  std::vector<std::pair<int64_t, std::string>> rows;
  try {
    // One read of what the board shows of every session and of their statuses: the statement
    // reads every session once and no session's history, and of each row only its entry and the
    // session of its row are kept.
    st_->Read([&](store::Tx& tx) {
      rows.clear();
      entries.clear();
      tx.Query("SELECT count(*) FROM session_session", {}, [&](const store::Row& row) {
        const auto n = static_cast<size_t>(std::max<int64_t>(row.Int64(0), 0));
        rows.reserve(n);
        entries.reserve(n);
      });
      dal::EachSessionHead(tx, [&](const dal::SessionHead& h) {
        rows.emplace_back(h.Row, h.ID);
        if (Listed(h)) entries.push_back(Entry(h, statuses_.statusOfHead(tx, h)));
      });
    });
  } catch (const std::exception& e) {
    log_.Warn("the work board not refreshed", {base::log::Err("error", e)});
    return;
  }
  opt_.Board->PublishSessions(std::move(entries));
  std::sort(rows.begin(), rows.end());
  board_.sessionOf = BoardState::Rows(std::move(rows));
  board_.whole = false;
  publishCost();
}

void Reports::publishChanged() {
  if (opt_.Board == nullptr) return;
  std::lock_guard publishing(boardMu_);
  OnExit passed{[this] { boardPassed(); }};
  store::RowWatch::Rows rows;
  if (board_.rows) rows = board_.rows->Take();
  // A list that could not be read, or more rows than a watch keeps: everything again.
  if (board_.whole || rows.Overflow) {
    publishAll();
    return;
  }
  auto [moved, next] = statuses_.movedSince(board_.seen);
  board_.seen = next;
  if (publishRows(rows.IDs, moved)) publishCost();
}

void Reports::publishMoved(const std::vector<std::string>& ids) {
  if (opt_.Board == nullptr || ids.empty()) return;
  std::lock_guard publishing(boardMu_);
  OnExit passed{[this] { boardPassed(); }};
  if (publishRows({}, ids)) publishCost();
}

bool Reports::publishRows(const std::vector<int64_t>& rows, const std::vector<std::string>& ids) {
  if (rows.empty() && ids.empty()) return true;
  std::map<std::string, std::optional<workboard::Session>> entries;
  std::map<int64_t, std::string> found;
  try {
    st_->Read([&](store::Tx& tx) {
      entries.clear();
      found.clear();
      for (const std::string& id : ids) entries[id].reset();
      if (!rows.empty()) {
        const std::vector<store::Arg> args(rows.begin(), rows.end());
        tx.QueryList(OfRows("SELECT rowid, id FROM session_session", rows.size()), args,
                     [&](const store::Row& row) { found.emplace(row.Int64(0), row.Text(1)); });
      }
      // A row gone names the session it held; that session may be there again in another row.
      for (int64_t row : rows) {
        if (auto f = found.find(row); f != found.end()) {
          entries[f->second].reset();
        } else if (const std::string* was = board_.sessionOf.find(row)) {
          entries[*was].reset();
        }
      }
      std::vector<std::string> named;
      named.reserve(entries.size());
      for (const auto& [id, entry] : entries) named.push_back(id);
      for (const model::Session& s : dal::SessionsByID(tx, named)) {
        if (!Listed(s)) continue;
        entries[s.ID] = Entry(s, statuses_.status(tx, s, core_.current(tx, s)).first);
      }
    });
  } catch (const std::exception& e) {
    log_.Warn("the work board not refreshed", {base::log::Err("error", e)});
    board_.whole = !rows.empty();  // the rows taken are lost: the next publishing reads them all
    return false;
  }
  for (int64_t row : rows) {
    if (auto f = found.find(row); f != found.end()) {
      board_.sessionOf.set(row, f->second);
    } else {
      board_.sessionOf.erase(row);
    }
  }
  for (const auto& [id, entry] : entries) {
    if (entry) {
      opt_.Board->PublishSession(*entry);
    } else {
      opt_.Board->DropSession(id);
    }
  }
  return true;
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
  // A count that could not be read is published as what was counted: nothing; the next one
  // counts everything again.
  int64_t n = 0;
  try {
    n = unsent();
  } catch (const std::exception&) {
    board_.unsent.whole = true;
    n = 0;
  }
  opt_.Board->PublishCost(n);
}

int64_t Reports::unsent() {
  BoardState::Unsent& u = board_.unsent;
  std::optional<port::Login> l;
  // Signed out, the host stays so until the login's change signal fires (a sign-in fires it):
  // until then the login is not read again.
  if (!u.signedOut || u.signedOut->Notified()) {
    u.signedOut.reset();
    std::shared_ptr<const base::Signal> changed =
        opt_.Login != nullptr ? opt_.Login->LoginChanged() : nullptr;
    try {
      l = loginInForce();
      if (!l) u.signedOut = std::move(changed);
    } catch (const std::exception&) {
      l.reset();
    }
  }
  const store::RowWatch::Rows messages = u.messages->Take();
  const store::RowWatch::Rows marks = u.marks->Take();
  bool whole = u.whole || messages.Overflow || marks.Overflow;
  // Without the marks only the messages made or gone move the count (unmarked).
  if (!l && !whole && u.under == kNoMarks && messages.IDs.empty()) return u.total;
  st_->Read([&](store::Tx& tx) {
    // The marks count only under the epoch of the login they were made for.
    const std::optional<std::string> epoch = dal::UploadEpoch(tx);
    const bool marked = l && epoch == l->Epoch;
    const std::string under = marked ? "marks of " + *epoch : std::string(kNoMarks);
    if (under != u.under) whole = true;
    if (!marked) {
      unmarked(tx, messages.IDs, whole);
      u.under = under;
      return;
    }
    // The sessions whose messages the writes changed; a message gone (the logs dropped, a
    // session deleted) may have been any session's.
    std::set<std::string> moved;
    if (!whole && !messages.IDs.empty()) {
      const std::vector<store::Arg> args(messages.IDs.begin(), messages.IDs.end());
      size_t found = 0;
      tx.QueryList(OfRows("SELECT session_id FROM session_message", args.size()), args,
                   [&](const store::Row& row) {
                     moved.insert(row.Text(0));
                     ++found;
                   });
      if (found < messages.IDs.size()) whole = true;
    }
    if (whole) {
      u.bySession.clear();
      u.markOf.clear();
      u.total = 0;
      std::map<std::string, int64_t> acked;
      tx.Query("SELECT rowid, id, hash FROM session_upload WHERE kind = 'msgseq'", {},
               [&](const store::Row& row) {
                 u.markOf[row.Int64(0)] = row.Text(1);
                 acked[row.Text(1)] = base::ParseDecimal<int64_t>(row.Text(2)).value_or(0);
               });
      // The same count as dal::CountMessagesAfter's, kept by session.
      std::string session;
      int64_t position = 0;
      int64_t* count = nullptr;
      tx.Query("SELECT session_id, seq FROM session_message", {}, [&](const store::Row& row) {
        if (count == nullptr || row.View(0) != session) {
          session = row.Text(0);
          auto it = acked.find(session);
          position = it == acked.end() ? 0 : it->second;
          count = &u.bySession[session];
        }
        if (row.Int64(1) > position) {
          ++*count;
          ++u.total;
        }
      });
      std::erase_if(u.bySession, [](const auto& e) { return e.second == 0; });
      u.under = under;
      u.whole = false;
      return;
    }
    // The sessions whose marks moved.
    if (!marks.IDs.empty()) {
      const std::vector<store::Arg> args(marks.IDs.begin(), marks.IDs.end());
      std::map<int64_t, std::string> found;
      tx.QueryList(
          OfRows("SELECT rowid, id FROM session_upload", args.size()) + " AND kind = 'msgseq'",
          args, [&](const store::Row& row) { found[row.Int64(0)] = row.Text(1); });
      for (int64_t row : marks.IDs) {
        if (auto f = found.find(row); f != found.end()) {
          u.markOf[row] = f->second;
          moved.insert(f->second);
        } else if (auto was = u.markOf.find(row); was != u.markOf.end()) {
          moved.insert(was->second);
          u.markOf.erase(was);
        }
      }
    }
    for (const std::string& id : moved) {
      int64_t position = 0;
      tx.Query("SELECT hash FROM session_upload WHERE kind = 'msgseq' AND id = ?", {id},
               [&](const store::Row& row) {
                 position = base::ParseDecimal<int64_t>(row.Text(0)).value_or(0);
               });
      int64_t n = 0;
      tx.Query("SELECT count(*) FROM session_message WHERE session_id = ? AND seq > ?",
               {id, position}, [&](const store::Row& row) { n = row.Int64(0); });
      auto it = u.bySession.find(id);
      u.total += n - (it == u.bySession.end() ? 0 : it->second);
      if (n > 0) {
        u.bySession[id] = n;
      } else if (it != u.bySession.end()) {
        u.bySession.erase(it);
      }
    }
  });
  return u.total;
}

// Without the marks every message counts, and the count moves only as messages are made or go.
// SQLite gives a new row the number past the greatest it holds, so the messages made since the
// last count are the changed rows past the newest row counted, as long as that row still holds
// the message it held (were it gone, a new one could have taken its number or one below it); a
// message gone, or that row holding another, counts everything again.
void Reports::unmarked(store::Tx& tx, const std::vector<int64_t>& changed, bool whole) {
  BoardState::Unsent& u = board_.unsent;
  auto count_all = [&] {
    u.bySession.clear();
    u.markOf.clear();
    u.total = 0;
    u.newest = 0;
    u.newestID.clear();
    tx.Query("SELECT count(*) FROM session_message", {},
             [&](const store::Row& row) { u.total = row.Int64(0); });
    tx.Query("SELECT rowid, id FROM session_message ORDER BY rowid DESC LIMIT 1", {},
             [&](const store::Row& row) {
               u.newest = row.Int64(0);
               u.newestID = row.Text(1);
             });
    u.whole = false;
  };
  if (whole) return count_all();
  if (changed.empty()) return;
  std::map<int64_t, std::string> found;  // the id of each changed row still there
  const std::vector<store::Arg> args(changed.begin(), changed.end());
  tx.QueryList(OfRows("SELECT rowid, id FROM session_message", args.size()), args,
               [&](const store::Row& row) { found.emplace(row.Int64(0), row.Text(1)); });
  if (found.size() < changed.size()) return count_all();
  if (u.newest > 0) {
    std::optional<std::string> held;
    if (auto f = found.find(u.newest); f != found.end()) {
      held = f->second;
    } else {
      tx.Query("SELECT id FROM session_message WHERE rowid = ?", {u.newest},
               [&](const store::Row& row) { held = row.Text(0); });
    }
    if (held != u.newestID) return count_all();
  }
  for (auto it = found.upper_bound(u.newest); it != found.end(); ++it) ++u.total;
  if (!found.empty() && found.rbegin()->first > u.newest) {
    u.newest = found.rbegin()->first;
    u.newestID = found.rbegin()->second;
  }
}

void Reports::runBoard(std::stop_token stop) {
  if (opt_.Board == nullptr) return;
  base::CancelScope scope(ctx_);
  std::stop_callback by_task(stop, [&scope] { scope.Cancel(); });
  const base::Context& ctx = scope.context();
  bool first = true;
  while (!ctx.Done()) {
    // Taken before the reads they guard, so that a change made meanwhile wakes the loop. A
    // receipted write or a status move wakes it; a plain commit (each of a streamed reply's, say)
    // does not, and what it changed is taken at the next wake.
    std::shared_ptr<const base::Signal> changed = statuses_.Changed();
    const std::shared_ptr<const base::Signal> wrote = st_->Wrote();
    if (first) {
      publish();
      first = false;
    } else {
      publishChanged();
    }
    base::AwaitFirst(ctx, {wrote, changed});
  }
}

}  // namespace quav::session::service
