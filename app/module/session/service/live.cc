// The live picture of this device's sessions on the account server: statuses reported as they
// move, everything again before the server forgets it, and the new messages, requests and turns
// of moved sessions uploaded at once.
#include <algorithm>
#include <optional>
#include <set>

#include "app/internal/backoff/backoff.h"
#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/dal/upload.h"
#include "app/module/session/service/api_forms.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/module/session/service/settings_read.h"
#include "app/port/server.h"
#include "base/first_signal.h"
#include "base/number.h"
#include "base/tasks.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/codec.h"
#include "server/api/model/device_data.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

constexpr size_t kReportBatch = 500;
constexpr base::Duration kRetryFirst = 5 * base::kSecond;
constexpr base::Duration kRetryMost = 300 * base::kSecond;

// Two runtimes that differ only in when they were observed are the same to the server.
std::string RuntimeKey(const std::shared_ptr<api::Runtime>& rt) {
  if (!rt) return "";
  api::Runtime c = *rt;
  c.ObservedAt.clear();
  return api::ToJSON(c);
}

bool Reportable(int64_t status) { return status >= 2 && status <= 7; }

}  // namespace

port::Login Reports::login() {
  if (opt_.Login == nullptr) throw fail::SessionHostSignedOutRunQuav();
  return opt_.Login->CurrentLogin();
}

std::optional<port::Login> Reports::loginInForce() {
  if (opt_.Login == nullptr) return std::nullopt;
  return opt_.Login->LoginInForce();
}

std::shared_ptr<api::Runtime> Reports::runtimeNow(const std::string& session_id) {
  std::shared_ptr<api::Runtime> r;
  try {
    st_->Read([&](store::Tx& tx) {
      r.reset();
      std::optional<model::Session> s = dal::GetSession(tx, session_id);
      if (!s) return;
      r = needs_.PackRuntime(core_.current(tx, *s), *s);
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  if (r) {
    r->Pid.reset();
    r->Diagnostic.reset();
  }
  return r;
}

base::Duration Reports::reportStatus(
    const base::Context& ctx, const std::vector<std::shared_ptr<api::SessionStatusItem>>& items,
    ToldMap& told, ToldMap& unsent, const port::Login& login) {
  const std::string at = hostcontract::Timestamp(core_.now());
  struct Entry {
    std::string id;
    Told told;
    std::shared_ptr<api::SessionStatusNow> now;
  };
  auto entry = [&](const std::string& id, int64_t status, std::optional<int32_t> background,
                   std::shared_ptr<api::Runtime> rt, const std::string& key) {
    auto n = std::make_shared<api::SessionStatusNow>();
    n->Session = id;
    n->Status = static_cast<api::SessionStatus>(status);
    n->NeedsYou = n->Status == api::SessionStatus::NEEDS_YOU;
    n->LastActivity = at;
    n->Background = background;
    n->Runtime = std::move(rt);
    return Entry{id, Told{status, background.value_or(0), key}, std::move(n)};
  };
  std::vector<Entry> list;
  std::set<std::string> listed;
  for (const auto& item : items) {
    listed.insert(item->ID);
    std::shared_ptr<api::Runtime> rt = runtimeNow(item->ID);
    const std::string key = RuntimeKey(rt);
    const int64_t status = static_cast<int64_t>(item->Status);
    const int32_t background = item->Background.value_or(0);
    auto it = told.find(item->ID);
    if (it != told.end() && it->second.status == status && it->second.background == background &&
        it->second.runtime == key) {
      continue;
    }
    if (it != told.end() || Reportable(status)) {
      list.push_back(entry(item->ID, status, item->Background, std::move(rt), key));
    } else {
      // Nothing to say of it yet; remembered as said, so that its first status is news.
      told[item->ID] = Told{status, background, key};
    }
  }
  for (const auto& [id, u] : unsent) {
    if (listed.contains(id)) continue;
    std::shared_ptr<api::Runtime> rt = runtimeNow(id);
    const std::string key = RuntimeKey(rt);
    list.push_back(entry(id, u.status,
                         u.background > 0 ? std::optional(u.background) : std::nullopt,
                         std::move(rt), key));
  }
  base::Duration keep{};
  for (size_t i = 0; i < list.size(); i += kReportBatch) {
    const size_t end = std::min(list.size(), i + kReportBatch);
    std::vector<std::shared_ptr<api::SessionStatusNow>> batch;
    batch.reserve(end - i);
    for (size_t j = i; j < end; ++j) batch.push_back(list[j].now);
    try {
      keep = opt_.Server->ReportStatus(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token,
                                       devc_, batch);
    } catch (...) {
      // What was not sent is sent again, changed or not.
      for (size_t j = i; j < list.size(); ++j) unsent[list[j].id] = list[j].told;
      throw;
    }
    for (size_t j = i; j < end; ++j) {
      told[list[j].id] = list[j].told;
      unsent.erase(list[j].id);
    }
  }
  return keep;
}

// ---- the live upload ----

void Reports::uploadSessions(const base::Context& ctx, const std::vector<std::string>& ids,
                             const port::Login& login) {
  std::lock_guard run(up_.run);
  uploadEpoch(login);
  std::map<std::string, std::map<std::string, std::string>> marks;
  st_->Read([&](store::Tx& tx) { marks = dal::UploadMarks(tx, ids); });
  auto mark_of = [](const std::map<std::string, std::string>& m, const char* kind) -> int64_t {
    auto it = m.find(kind);
    if (it == m.end()) return 0;
    return base::ParseDecimal<int64_t>(it->second).value_or(0);
  };
  Piece piece(pieceNeeds(), ctx, login);
  bool unsent = false;
  for (const std::string& id : ids) {
    auto it = marks.find(id);
    if (it == marks.end() || !it->second.contains("session")) {
      unsent = true;  // never uploaded: the upload loop sends it whole
      continue;
    }
    piece.streams(id, mark_of(it->second, "msgseq"), mark_of(it->second, "reqseq"),
                  mark_of(it->second, "turnseq"));
  }
  if (unsent) core_.wakeUpload();
  piece.flush();
}

// ---- the loop ----

void Reports::runLive(std::stop_token) {
  if (!opt_.Upload) return;
  // Ends with the service's scope, which Stop ends before it joins the tasks.
  const base::Context& scope = ctx_;
  ToldMap told, unsent;
  int64_t cursor = 0;
  std::string key;
  std::optional<base::Time> refresh, retry, last;
  backoff::Backoff pace(kRetryFirst, kRetryMost);
  // The login's change signal of the pass that found the host signed out: until it fires (a
  // sign-in fires it), the host is signed out still, and the login is not read again.
  std::shared_ptr<const base::Signal> signed_out;
  while (!scope.Cancelled()) {
    if (last && !clock_->SleepUntil(scope, *last + LiveDuration(opt_, "live_every"))) return;
    last = core_.now();
    std::shared_ptr<const base::Signal> changed = statuses_.Changed();
    // A streamed text moves no status, but its words go up with the moved sessions'.
    std::shared_ptr<const base::Signal> texts = statuses_.TextsChanged();
    std::shared_ptr<const base::Signal> relogged, relinked, ops;
    if (opt_.Login != nullptr) {
      relogged = opt_.Login->LoginChanged();
      relinked = opt_.Login->LinkConnected();
    }
    if (opt_.Ops != nullptr) ops = opt_.Ops->OpsMoved();

    std::optional<port::Login> l;
    if (!relogged || relogged != signed_out || relogged->Notified()) {
      signed_out.reset();
      try {
        l = loginInForce();
      } catch (const std::exception&) {
        l.reset();
      }
      if (!l) signed_out = relogged;
    }
    const bool active = l && l->Registered && !l->CutOff;
    if (active) {
      std::string k = l->Server + std::string(1, '\0') + l->Token;
      if (k != key) {
        told.clear();
        forgetLearning();
        cursor = 0;
        key = std::move(k);
      }
    }
    if (refresh && core_.now() >= *refresh) {
      told.clear();
      unsent.clear();
      cursor = 0;
      refresh.reset();
    }
    // Signed out, a pass has no one to tell: it reads nothing, and forgets whom it told, so that
    // the next sign-in hears everything again.
    std::optional<api::WaitSessionsResult> listing;
    if (active) {
      try {
        api::WaitSessionsRequest r;
        r.After = cursor;
        r.WaitMs = 0;
        listing = statuses_.WaitSessions(scope, r, /*texts=*/true);
      } catch (const std::exception&) {
        listing.reset();
      }
    } else {
      key.clear();
    }
    if (listing) {
      const int64_t asked = cursor;
      cursor = listing->Next;
      static const std::vector<std::shared_ptr<api::SessionStatusItem>> kNone;
      const auto& items = listing->Items ? *listing->Items : kNone;
      // The first listing is every session, not news of a change: nothing is uploaded for it.
      if (asked > 0 && opt_.UploadMessages && !items.empty() && !backingOff()) {
        std::vector<std::string> ids;
        for (const auto& item : items) ids.push_back(item->ID);
        try {
          uploadSessions(scope, ids, *l);
        } catch (const std::exception&) {
          // The upload loop sends the same from its marks later.
        }
      }
      try {
        base::Duration keep = reportStatus(scope, items, told, unsent, *l);
        pace.Reset();
        retry.reset();
        if (keep > base::Duration::zero() && !refresh) refresh = core_.now() + keep / 2;
      } catch (const std::exception&) {
        retry = core_.now() + pace.Next();
      }
    }
    std::optional<base::Time> wake;
    if (active) {
      learnSettled(scope, *l);
      wake = learnNext();
    } else {
      forgetLearning();
    }
    auto earliest = [&wake](const std::optional<base::Time>& t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    earliest(retry);
    if (active) earliest(refresh);
    base::Context until = scope;
    if (wake) until = scope.WithTimeout(std::max(*wake - core_.now(), base::Duration::zero()));
    // A text alone moves nothing that a signed-out pass would tell: only what it uploads.
    base::AwaitFirst(until, {changed, active ? texts : nullptr, relinked, relogged, ops});
    if ((relinked && relinked->Notified()) || (relogged && relogged->Notified())) {
      told.clear();
      unsent.clear();
      cursor = 0;
    }
  }
}

}  // namespace quav::session::service
