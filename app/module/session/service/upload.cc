// The device data upload: a loop of passes, each sending every session record whose fingerprint
// moved and every message, held request and turn past what the server acknowledged, in pieces
// (devicedata.h); the marks move only by what the server acknowledged, under the login's epoch.
#include "app/module/session/dal/upload.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/reports.h"
#include "app/port/modules.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/first_signal.h"
#include "base/number.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kUploadEvery = 30 * base::kSecond;
constexpr base::Duration kRetryFirst = base::kSecond;
// A burst of writes makes one pass: the loop waits this long after the first.
constexpr base::Duration kSettle = 300 * base::kMillisecond;

constexpr const char* kStreams[] = {"msgseq", "reqseq", "turnseq"};

int64_t Position(const std::map<std::string, std::string>& marks, const std::string& id) {
  auto it = marks.find(id);
  if (it == marks.end()) return 0;
  return base::ParseDecimal<int64_t>(it->second).value_or(0);
}

}  // namespace

bool Reports::marksOf(store::Tx& tx, const port::Login& login) {
  std::optional<std::string> epoch = dal::UploadEpoch(tx);
  return epoch && *epoch == login.Epoch;
}

std::map<std::string, dal::Acked> Reports::ackedPositions(store::Tx& tx, const port::Login& login) {
  std::map<std::string, dal::Acked> out;
  if (!marksOf(tx, login)) return out;
  // The server's own word, where the marks went past it.
  std::map<std::pair<std::string, std::string>, int64_t> said;
  tx.Query(
      "SELECT kind, id, hash FROM session_upload "
      "WHERE kind IN ('msgseq', 'turnseq', 'reqseq', 'msgack', 'turnack', 'reqack')",
      {}, [&](const store::Row& row) {
        const std::string kind = row.Text(0);
        const int64_t at = base::ParseDecimal<int64_t>(row.Text(2)).value_or(0);
        dal::Acked& a = out[row.Text(1)];
        if (kind == "msgseq") {
          a.Messages = at;
        } else if (kind == "turnseq") {
          a.Turns = at;
        } else if (kind == "reqseq") {
          a.Requests = at;
        } else {
          said[{kind, row.Text(1)}] = at;
        }
      });
  for (const auto& [key, at] : said) {
    auto it = out.find(key.second);
    if (it == out.end()) continue;
    dal::Acked& a = it->second;
    int64_t& mark = key.first == "msgack"    ? a.Messages
                    : key.first == "turnack" ? a.Turns
                                             : a.Requests;
    mark = std::min(mark, at);
  }
  return out;
}

void Reports::uploadEpoch(const port::Login& login) {
  bool current = false;
  st_->Read([&](store::Tx& tx) { current = marksOf(tx, login); });
  if (current) return;
  st_->Commit([&](store::Tx& tx) {
    if (dal::UploadEpoch(tx).value_or("") == login.Epoch) return;
    dal::StartUploadEpoch(tx, login.Epoch);
  });
}

bool Reports::backingOff() {
  std::lock_guard lock(up_.mu);
  return core_.now() < up_.until;
}

void Reports::markUploaded() {
  std::lock_guard lock(up_.mu);
  up_.at = core_.now();
}

void Reports::wakeUpload() {
  std::lock_guard lock(up_.mu);
  ++up_.wakes;
  up_.wake->Notify();
}

int64_t Reports::uploadWakes() {
  std::lock_guard lock(up_.mu);
  return up_.wakes;
}

std::string Reports::uploadOnce(const base::Context& ctx) {
  std::lock_guard run(up_.run);
  port::Login l;
  try {
    l = login();
  } catch (const std::exception&) {
    return "";  // signed out: nothing to do, and nothing wrong
  }
  if (!l.Registered || l.CutOff) return "";
  passOnce(ctx, l);
  return l.AccountID;
}

void Reports::UploadNow(const base::Context& ctx) {
  std::string account;
  std::exception_ptr err;
  try {
    account = uploadOnce(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (opt_.Intake != nullptr) opt_.Intake->TurnsLanded(ctx, err ? "" : account, {});
  if (err) std::rethrow_exception(err);
}

void Reports::passOnce(const base::Context& ctx, const port::Login& login) {
  uploadEpoch(login);
  // kind -> session id -> hash
  std::map<std::string, std::map<std::string, std::string>> marks;
  st_->Read([&](store::Tx& tx) {
    marks.clear();
    tx.Query("SELECT kind, id, hash FROM session_upload", {},
             [&](const store::Row& row) { marks[row.Text(0)][row.Text(1)] = row.Text(2); });
  });
  const std::map<std::string, std::string>& session_marks = marks["session"];

  Piece piece(pieceNeeds(), ctx, login);
  const std::vector<api::Session> sessions = ownSessions();
  std::set<std::string> listed;
  std::vector<port::RemovedRecord> removed;
  std::vector<Sent> forget;
  auto forget_streams = [&](const std::string& id) {
    for (const char* kind : kStreams) {
      forget.push_back(Sent{kind, id, ""});
      forget.push_back(Sent{std::string(AckKind(kind)), id, ""});
    }
  };
  for (const api::Session& s : sessions) {
    listed.insert(s.ID);
    auto [json, fingerprint] = Fingerprint(api::ToJSON(s));
    auto it = session_marks.find(s.ID);
    if (it == session_marks.end() || it->second != fingerprint) {
      piece.add(Item{.kind = "session",
                     .session = s.ID,
                     .json = std::move(json),
                     .ended = nullptr,
                     .mark = {"session", s.ID, std::move(fingerprint)}});
    }
    if (opt_.UploadMessages) {
      piece.streams(s.ID, Position(marks["msgseq"], s.ID), Position(marks["reqseq"], s.ID),
                    Position(marks["turnseq"], s.ID));
    } else if (marks["msgseq"].contains(s.ID) || marks["reqseq"].contains(s.ID) ||
               marks["turnseq"].contains(s.ID)) {
      removed.push_back(port::RemovedRecord{.Kind = "messages", .ID = s.ID});
      forget_streams(s.ID);
    }
  }
  for (const auto& [id, hash] : session_marks) {
    if (listed.contains(id)) continue;
    removed.push_back(port::RemovedRecord{.Kind = "session", .ID = id});
    forget.push_back(Sent{"session", id, ""});
    forget_streams(id);
  }
  piece.flush();
  if (!removed.empty()) {
    port::DeviceBatch batch;
    batch.Removed = std::move(removed);
    opt_.Server->UploadDeviceData(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token, devc_,
                                  batch);
    st_->Commit([&](store::Tx& tx) { Piece::keepMarks(tx, {}, forget); });
  }
  markUploaded();
}

void Reports::runUpload(std::stop_token) {
  if (!opt_.Upload) return;
  // Ends with the service's scope, which Stop ends before it joins the tasks.
  const base::Context& ctx = ctx_;
  const base::Duration every =
      opt_.UploadEvery > base::Duration::zero() ? opt_.UploadEvery : kUploadEvery;
  while (!ctx.Cancelled()) {
    // Taken before the attempt, so that a write made during it (the pass's own marks among
    // them) is seen afterwards.
    const std::shared_ptr<const base::Signal> wrote = st_->Wrote();
    const std::shared_ptr<const base::Signal> relogged =
        opt_.Login != nullptr ? opt_.Login->LoginChanged() : nullptr;
    {
      // The pass takes in whatever a pending wake asked for.
      std::lock_guard lock(up_.mu);
      if (up_.wake->Notified()) up_.wake = std::make_shared<base::Signal>();
    }
    std::string account;
    std::exception_ptr err;
    try {
      account = uploadOnce(ctx);
    } catch (...) {
      err = std::current_exception();
      account.clear();
    }
    if (opt_.Intake != nullptr) opt_.Intake->TurnsLanded(ctx, account, {});

    base::Duration delay{};
    std::string before, now_err;
    base::Time at;
    std::shared_ptr<base::Signal> wake;
    {
      std::lock_guard lock(up_.mu);
      before = up_.lastErr;
      if (err) {
        up_.lastErr = base::TextOf(err);
        up_.pace.First = kRetryFirst;
        up_.pace.Max = every;
        delay = up_.pace.Next();
        up_.until = core_.now() + delay;
      } else {
        up_.lastErr.clear();
        up_.pace.Reset();
        up_.until = base::Time{};
      }
      at = up_.at;
      now_err = up_.lastErr;
      wake = up_.wake;
    }
    if (!now_err.empty() && now_err != before) {
      log_.Warn("upload failing", {{"error", now_err}});
    } else if (now_err.empty() && !before.empty()) {
      log_.Info("upload landed again");
    }
    if (opt_.Board != nullptr) {
      opt_.Board->PublishUpload(at, now_err);
      publishCost();
    }

    if (ctx.Cancelled()) return;
    if (delay > base::Duration::zero()) {
      // Backing off: only the login's change cuts the pause short.
      base::AwaitFirst(ctx.WithTimeout(delay), {relogged});
      continue;
    }
    base::AwaitFirst(ctx.WithTimeout(every), {wake, wrote, relogged});
    if (ctx.Cancelled()) return;
    const bool asked = wake->Notified() || (relogged && relogged->Notified());
    if (!asked && wrote->Notified()) clock_->SleepFor(ctx, kSettle);
  }
}

}  // namespace quav::session::service
