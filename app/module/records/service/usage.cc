// The usage report: the turns pulled from the account server, kept per server and account with
// the cursor of the next pull, beside this device's own turns. One pull runs at a time; it runs
// on a task of its own under a context of its own, bounded by the service's Timeout, so that a
// caller who stops waiting leaves it, and every other waiter, to finish.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/dal/people.h"
#include "app/module/records/service/memories_part.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/serving_part.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "fmt/format.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::records::service {

namespace {

// A report reads back this far when it names no time.
constexpr base::Duration kUsageWindow = 720 * base::kHour;
// The most pages one pull reads; the rest follows on the next pull from the stored cursor.
constexpr int kUsagePages = 20;

// Gives no value, rather than an error, for text that is not an RFC 3339 time, so the caller picks
// the fallback: pullUsageNow takes the present time for a missing hold, and skips a turn whose
// opening time does not read.
std::optional<int64_t> millisOf(std::string_view rfc3339) {
  std::optional<base::Time> t = base::ParseRFC3339(rfc3339);
  if (!t) return std::nullopt;
  return base::UnixMilli(*t);
}

// The key under which a pulled turn and a local one meet, such as "se_1/tu_1". It reads through
// Turn, so callers check that for null first.
std::string usageKey(const api::UsageTurn& u) { return u.Session + "/" + u.Turn->ID; }

}  // namespace

// Shared by the task and the callers waiting on it. The task writes err before it notifies done,
// so a waiter reads err after Wait without taking usage_mu_.
struct Memories::UsagePull {
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  std::exception_ptr err;
};

Memories::~Memories() { stopUsage(); }

// Takes the task out under the lock but lets it end outside: the task locks usage_mu_ in its last
// steps, so joining it with the lock held would deadlock.
void Memories::stopUsage() {
  std::jthread pull;
  {
    std::lock_guard lock(usage_mu_);
    pull = std::move(usage_task_);
  }
  // The pull's context stops with its task; destroying the task waits for it.
}

// Asks for one page after the cursor; an empty cursor is sent as no After at all. The error thrown
// for an unreadable answer leaves directly, since a handler's throw is not caught by the handler
// beside it.
api::ListUsageTurnsResult Memories::usagePage(const base::Context& ctx, const std::string& cursor,
                                              const port::Login& login) {
  api::ListUsageTurnsRequest req;
  if (!cursor.empty()) req.After = cursor;
  try {
    return *opt_.Server->ListUsageTurns(ctx.WithTimeout(opt_.Timeout), login.Server, login.Token,
                                        req);
  } catch (const fail::Error& e) {
    // An answer that does not read is the pull's own failure, not the server's refusal.
    if (fail::Is(e, fail::LinkServerAnswerUnreadable("", ""))) {
      throw base::Error(fmt::format("the server's usage pull: {}", e.what()));
    }
    std::rethrow_exception(serving_.serverErr(std::current_exception()));
  } catch (...) {
    std::rethrow_exception(serving_.serverErr(std::current_exception()));
  }
}

// Runs on the pull's task. It commits page by page, so a failure on a later page keeps the earlier
// ones, and the next pull goes on from the last cursor stored.
void Memories::pullUsageNow(const base::Context& ctx, const port::Login& login) {
  std::string next;
  int64_t pull_after = 0;
  try {
    st_.Read([&](store::Tx& tx) {
      if (std::optional<dal::PullNext> got = dal::PullNextOf(tx, login.Server, login.AccountID)) {
        next = std::move(got->next);
        pull_after = got->pull_after;
      }
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }
  // With no stored row pull_after stays 0, so a first pull is not held back.
  if (base::UnixMilli(clock_.Now()) < pull_after) return;

  for (int page = 0; page < kUsagePages; ++page) {
    api::ListUsageTurnsResult got = usagePage(ctx, next, login);
    const int64_t now = base::UnixMilli(clock_.Now());
    // A missing or unreadable hold counts as now, which lets the next pull go ahead.
    const int64_t after = millisOf(got.PullAfter).value_or(now);
    // Storing an empty cursor would make the next pull start from the beginning.
    const std::string stored_next = got.Next.empty() ? next : got.Next;
    try {
      // The turns and the cursor go in one commit, so the cursor does not move past turns that
      // failed to be stored.
      st_.Commit([&](store::Tx& tx) {
        for (const auto& item : got.GetItems()) {
          if (item == nullptr || item->Turn == nullptr) continue;
          std::optional<int64_t> opened = millisOf(item->Turn->OpenedAt);
          if (!opened) continue;
          dal::PutUsageTurn(tx, login.Server, login.AccountID, item->Session, item->Turn->ID,
                            *opened, api::ToJSON(*item));
        }
        dal::PutUsagePull(tx, login.Server, login.AccountID, stored_next, now, after, got.TooSoon);
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    if (got.TooSoon || !got.More) return;
    next = got.Next;
  }
}

// Starts a pull or joins the one running, then waits under the caller's own context. Both kinds of
// caller get the same outcome, since they hold the same UsagePull.
void Memories::pullUsage(const base::Context& ctx, const port::Login& login) {
  std::shared_ptr<UsagePull> pull;
  std::function<void()> joined;
  {
    std::lock_guard lock(usage_mu_);
    if (usage_pull_ == nullptr) {
      pull = usage_pull_ = std::make_shared<UsagePull>();
      // The task before this one has let the pull go, so replacing it waits at most for its
      // last step.
      usage_task_ = std::jthread([this, pull, login](std::stop_token stop) {
        std::exception_ptr err;
        try {
          // The context is built from the task's stop token, not from a caller's context, so a
          // caller who leaves does not end the pull, while stopUsage can.
          pullUsageNow(base::Context(std::move(stop)).WithTimeout(opt_.Timeout), login);
        } catch (...) {
          err = std::current_exception();
        }
        {
          // The error is set and the pull let go under one lock, so a later caller starts a new
          // pull instead of joining one that has ended.
          std::lock_guard lock(usage_mu_);
          pull->err = err;
          usage_pull_.reset();
        }
        pull->done->Notify();
      });
    } else {
      pull = usage_pull_;
      joined = usage_joined_;
    }
  }
  // The hook was copied under the lock and runs after its release, before this caller starts to
  // wait.
  if (joined) joined();
  if (!pull->done->Wait(ctx)) throw base::ContextError(ctx);
  if (pull->err) std::rethrow_exception(pull->err);
}

// A failed pull goes into PullError and the report is still built from what is stored. A malformed
// since or a failed store read throws instead.
api::GetUsageResult Memories::GetUsage(const base::Context& ctx, const api::GetUsageRequest& req) {
  const base::Time now = clock_.Now();
  base::Time since = now - kUsageWindow;
  if (req.Since) {
    std::optional<base::Time> t = base::ParseRFC3339(*req.Since);
    if (!t) throw fail::RecordsSinceMalformed();
    since = *t;
  }
  std::optional<port::Login> login;
  try {
    // A login that cannot be read is treated as signed out.
    login = opt_.Login->CurrentLogin();
  } catch (const std::exception&) {
  }

  api::GetUsageResult out;
  if (req.Pull.value_or(false)) {
    if (!login) {
      out.PullError = "signed out: only this device's turns";
    } else {
      try {
        pullUsage(ctx, *login);
      } catch (...) {
        out.PullError = base::TextOf(std::current_exception());
      }
    }
  }

  std::map<std::string, std::shared_ptr<api::UsageTurn>> turns;
  if (login) {
    try {
      st_.Read([&](store::Tx& tx) {
        if (const std::optional<dal::PullTimes> pull =
                dal::PullTimesOf(tx, login->Server, login->AccountID)) {
          out.PulledAt = hostcontract::Timestamp(base::FromUnixMilli(pull->pulled_at));
          out.PullAfter = hostcontract::Timestamp(base::FromUnixMilli(pull->pull_after));
        }
        dal::UsageTurns(
            tx, login->Server, login->AccountID, base::UnixMilli(since),
            [&](std::string_view body) {
              try {
                auto u = std::make_shared<api::UsageTurn>(api::FromJSON<api::UsageTurn>(body));
                // std::move only casts here, so the key is read from u before the assignment
                // empties it.
                if (u->Turn != nullptr) turns[usageKey(*u)] = std::move(u);
              } catch (const base::Error&) {
              }
            });
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
  }

  if (const port::Held<port::LocalTurns> here =
          opt_.Sessions != nullptr ? opt_.Sessions->Turns.Hold() : port::Held<port::LocalTurns>()) {
    const std::string me = login ? login->AccountID : std::string();
    for (const auto& local : here->UsageTurns(since)) {
      if (local == nullptr || local->Turn == nullptr) continue;
      // Works on a copy, because the fields below are overwritten and the local source keeps its
      // own object.
      auto u = std::make_shared<api::UsageTurn>(*local);
      // A null slot means the store gave no such turn within the window; a filled one is the
      // pulled turn.
      std::shared_ptr<api::UsageTurn>& slot = turns[usageKey(*u)];
      if (slot != nullptr) {
        // The local turn itself wins, but who took part comes from the pulled one. Shown is taken
        // over just when the local turn has none.
        u->Device = slot->Device;
        u->Payer = slot->Payer;
        u->Starter = slot->Starter;
        u->Assigner = slot->Assigner;
        u->Meta = slot->Meta;
        if (u->Shown == nullptr) u->Shown = slot->Shown;
      } else {
        u->Payer = me;
        const std::optional<std::string>& by = u->Turn->StartedBy;
        // Starter is set when someone other than the payer began the turn. Signed out, me is
        // empty, so a named starter is kept.
        if (by && !by->empty() && *by != me) u->Starter = *by;
      }
      slot = std::move(u);
    }
  }

  // Makes the list present even when it holds no turns.
  out.Items.emplace();
  for (auto& [key, u] : turns) out.Items->push_back(std::move(u));
  std::sort(out.Items->begin(), out.Items->end(), [](const auto& a, const auto& b) {
    // Later opening times come first; equal ones fall back to session and turn ID, which keeps the
    // order the same between reports.
    if (a->Turn->OpenedAt != b->Turn->OpenedAt) return a->Turn->OpenedAt > b->Turn->OpenedAt;
    return a->Session + a->Turn->ID > b->Session + b->Turn->ID;
  });
  return out;
}

}  // namespace quav::records::service
