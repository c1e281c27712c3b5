// The device data upload: a loop of passes, each sending every session record whose fingerprint
// moved and every message, held request and turn past what the server acknowledged, in pieces
// (devicedata.h); the marks move only by what the server acknowledged, under the login's epoch.
#include "app/module/session/dal/upload.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/session/pack/pack.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/server.h"
#include "base/error.h"
#include "base/first_signal.h"
#include "base/number.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr base::Duration kRetryFirst = base::kSecond;
// A burst of writes makes one pass: the loop waits this long after the first.
constexpr base::Duration kSettle = 300 * base::kMillisecond;

constexpr const char* kStreams[] = {"msgseq", "reqseq", "turnseq"};

int64_t Position(const std::optional<std::string>& mark) {
  if (!mark) return 0;
  return base::ParseDecimal<int64_t>(*mark).value_or(0);
}

// What a pass takes of one session, read in the pass's one read.
struct Listed {
  // The work board's order: the person's sessions, the host's own, the automations'; each
  // active then archived, newest first, then by id.
  std::tuple<int, int32_t, int64_t> rank;
  std::string id;
  std::string json;  // the record
  std::string fingerprint;
  bool changed = false;  // the record moved since its mark
  // Its streams: whether any goes past its mark, the marks, and whether it has any.
  bool streamsMoved = false;
  int64_t msgseq = 0;
  int64_t reqseq = 0;
  int64_t turnseq = 0;
  bool streamMarks = false;
};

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

std::string Reports::uploadOnce(const base::Context& ctx, bool* signed_out) {
  std::lock_guard run(up_.run);
  std::optional<port::Login> l;
  try {
    l = loginInForce();
  } catch (const std::exception&) {
    l.reset();
  }
  if (signed_out != nullptr) *signed_out = !l;
  if (!l) return "";  // signed out: nothing to do, and nothing wrong
  if (!l->Registered || l->CutOff) return "";
  passOnce(ctx, *l);
  return l->AccountID;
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
  // One read for the whole pass: each session's record, its marks and where its streams end, so
  // that a session unchanged since its marks costs a fingerprint and no further read.
  std::vector<Listed> listed;
  std::vector<std::string> gone;
  try {
    st_->Read([&](store::Tx& tx) {
      listed.clear();
      gone = dal::EachUploadRow(tx, kSecretaryPurpose, [&](const dal::UploadRow& r) {
        const model::Session& s = r.Session;
        Listed& l = listed.emplace_back();
        l.rank = {!s.Automation.empty() ? 2
                  : s.Purpose.empty()   ? 0
                                        : 1,
                  static_cast<int32_t>(s.State), -base::UnixMilli(s.CreatedAt)};
        l.id = s.ID;
        std::tie(l.json, l.fingerprint) = Fingerprint(api::ToJSON(pack::Session(devc_, s)));
        l.changed = !r.Fingerprint || *r.Fingerprint != l.fingerprint;
        l.msgseq = Position(r.Messages);
        l.reqseq = Position(r.Requests);
        l.turnseq = Position(r.Turns);
        l.streamsMoved =
            r.MessagesHead > l.msgseq || r.RequestsHead > l.reqseq || r.TurnsHead > l.turnseq;
        l.streamMarks = r.Messages || r.Requests || r.Turns;
      });
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.rank, a.id) < std::tie(b.rank, b.id);
  });

  Piece piece(pieceNeeds(), ctx, login);
  std::vector<port::RemovedRecord> removed;
  std::vector<Sent> forget;
  auto forget_streams = [&](const std::string& id) {
    for (const char* kind : kStreams) {
      forget.push_back(Sent{kind, id, ""});
      forget.push_back(Sent{std::string(AckKind(kind)), id, ""});
    }
  };
  for (Listed& l : listed) {
    if (l.changed) {
      piece.add(Item{.kind = "session",
                     .session = l.id,
                     .json = std::move(l.json),
                     .ended = nullptr,
                     .mark = {"session", l.id, std::move(l.fingerprint)}});
    }
    if (opt_.UploadMessages) {
      if (l.streamsMoved) piece.streams(l.id, l.msgseq, l.reqseq, l.turnseq);
    } else if (l.streamMarks) {
      removed.push_back(port::RemovedRecord{.Kind = "messages", .ID = l.id});
      forget_streams(l.id);
    }
  }
  for (const std::string& id : gone) {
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
  while (!ctx.Cancelled()) {
    // Read at each round, so that an edit sets the next pause and back-off.
    const base::Duration every = LiveDuration(opt_, "upload_every");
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
    bool signed_out = false;
    try {
      account = uploadOnce(ctx, &signed_out);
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
      std::lock_guard publishing(boardMu_);
      publishCost();
    }

    if (ctx.Cancelled()) return;
    if (delay > base::Duration::zero()) {
      // Backing off: only the login's change cuts the pause short.
      base::AwaitFirst(ctx.WithTimeout(delay), {relogged});
      continue;
    }
    if (signed_out && !err) {
      // Signed out, no write or wake has anything to upload until a sign-in, which the login's
      // change tells; the interval's pass still comes.
      base::AwaitFirst(ctx.WithTimeout(every), {relogged});
      continue;
    }
    base::AwaitFirst(ctx.WithTimeout(every), {wake, wrote, relogged});
    if (ctx.Cancelled()) return;
    const bool asked = wake->Notified() || (relogged && relogged->Notified());
    if (!asked && wrote->Notified()) clock_->SleepFor(ctx, kSettle);
  }
}

}  // namespace quav::session::service
