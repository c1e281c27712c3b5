// The intake: prompts registered and submitted for recall, landed turns marked ready, the
// reporter's runs, and the intake's status.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/port/link.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"
#include "server/api/model/session.h"

namespace quav::memory::service {

namespace {

// A report request holds at most so many items and turns; the reporter asks for as many heads.
constexpr int64_t kItemsMax = 100;
// Counts rows, not items: a span's head and each of its members take one place of the 200.
constexpr size_t kTurnsMax = 200;

// Stands in for an empty reason, and serves as the key under which such skips are counted together
// in the run's log line.
constexpr char kNoReason[] =
    "memory gave no reason (memory may be off on the server, or memory.learn off for the account)";

// The register keeps times as Unix milliseconds while the API carries text; Timestamp is the way
// back.
int64_t Millis(std::string_view timestamp) {
  return base::UnixMilli(hostcontract::ParseTimestamp(timestamp));
}

std::string Timestamp(int64_t ms) { return hostcontract::Timestamp(base::FromUnixMilli(ms)); }

// The failure's text as the reporter keeps it.
std::string TextOf(const std::exception_ptr& e) { return base::TextOf(e); }

// Past and Span stay unset here. SpanItems sets them on heads alone, so a span's members go out
// without either.
std::shared_ptr<api::EndedTurn> EndedTurnOf(const dal::Turn& t) {
  auto e = std::make_shared<api::EndedTurn>();
  e->TurnID = t.TurnID;
  e->SessionID = t.SessionID;
  e->RuntimeID = t.RuntimeID;
  e->Turn = t.Turn;
  e->State = t.State;
  e->OpenedAt = Timestamp(t.OpenedAt);
  e->EndedAt = Timestamp(t.EndedAt);
  return e;
}

// The items of one pass: the rows each stands for, the number of turns, whether more may
// follow, and the last head taken, from which the next pass of the run reads on.
struct Items {
  std::vector<std::shared_ptr<api::EndedTurn>> Turns;
  // Each entry holds the head's own row and those of its span as (runtime, turn) pairs, since the
  // server's answer names the head and has to settle all of them.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> Rows;  // by head id
  // Counts rows over all items taken; Report compares it with the number deleted to tell whether
  // the whole batch was settled.
  size_t Count = 0;
  bool More = false;
  // Set once an item carries a span, which makes Report send schema version 2 even for live turns.
  bool Spans = false;
  dal::Turn Last;
};

// Reads up to 100 heads after the given one and adds the rest of each span until the turn limit is
// reached. It writes nothing; Report drops the rows once they are answered.
Items SpanItems(store::Tx& tx, const dal::Login& key, bool past, const dal::Turn* after) {
  Items out;
  const std::vector<dal::Turn> heads =
      dal::Heads(tx, key.Account, key.Epoch, kItemsMax, past, after);
  // A full page is taken as a sign of more. With exactly 100 heads this costs one further read,
  // which comes back empty and ends the pass.
  out.More = static_cast<int64_t>(heads.size()) == kItemsMax;
  for (const dal::Turn& head : heads) {
    std::vector<std::pair<std::string, std::string>> rows = {{head.RuntimeID, head.Turn}};
    std::vector<std::shared_ptr<api::EndedTurn>> span;
    if (!head.Span.empty()) {
      for (const dal::Turn& m : dal::SpanRest(tx, key.Account, key.Epoch, head.Span)) {
        span.push_back(EndedTurnOf(m));
        rows.emplace_back(m.RuntimeID, m.Turn);
      }
    }
    // A span goes whole or waits, so the test comes before anything of the head is added. With
    // four spans of 50 taken, a fifth of 3 would make 203, so it is left for the next batch and
    // More is set.
    if (out.Count + rows.size() > kTurnsMax) {
      out.More = true;
      break;
    }
    std::shared_ptr<api::EndedTurn> item = EndedTurnOf(head);
    if (past) item->Past = true;
    if (!span.empty()) {
      item->Span = std::move(span);
      out.Spans = true;
    }
    out.Count += rows.size();
    out.Rows[head.TurnID] = std::move(rows);
    out.Turns.push_back(std::move(item));
    // Moves on with heads taken, not heads read, so the one that did not fit is the first the next
    // pass sees.
    out.Last = head;
  }
  return out;
}

// One queued and one live give "2 turns" and the clause about live turns; one queued alone gives
// "1 turn" and no clause.
std::string SweptNotice(int64_t queued, int64_t live) {
  const int64_t total = queued + live;
  std::string out = fmt::format(
      "the daily sweep dropped {} {} memory never answered ({} queued, {} live not landed", total,
      total == 1 ? "turn" : "turns", queued, live);
  if (live >= 1) {
    out +=
        ": a turn refused or not uploaded, or a prompt that opened no turn of its own, as one "
        "joined to a running turn";
  }
  out += ")";
  return out;
}

}  // namespace

// True means the server answered PENDING. The row is written before the server is asked, so it
// stays for the landed turn even when no recall is wanted or the call fails. Throws when the
// second login reading or the recall itself fails.
bool Service::SubmitPrompt(const base::Context& ctx, const Prompt& p) {
  if (!opt_.Resident || opt_.Login == nullptr) return false;
  // Asked at every prompt, signed in or out: the signed-out answer is none, not a refusal.
  std::optional<port::Login> in_force;
  try {
    in_force = opt_.Login->LoginInForce();
  } catch (const std::exception&) {
    return false;
  }
  if (!in_force || in_force->CutOff) return false;
  // Both the row's key and the request's server and token come from this one reading, so they
  // belong to the same login.
  const port::Login first = std::move(*in_force);

  if (opt_.Upload && opt_.UploadMessages) {
    const int64_t at = base::UnixMilli(Now());
    st_->Commit([&](store::Tx& tx) {
      dal::OpenLive(tx, first.AccountID, first.Epoch, p.RuntimeID, p.Turn, p.SessionID, at);
    });
    // The login may have moved while the row went in: a row under an ended key would never be
    // reported, so it goes again.
    LoginRead again;
    // Held back instead of thrown at once, so that the row just written is dropped before the
    // caller hears of the failure.
    std::exception_ptr failed;
    try {
      again = ReadLogin();
    } catch (...) {
      failed = std::current_exception();
    }
    // The epoch is compared as well as the account: signing in again to the same account starts
    // another epoch, and the row belongs to the ended one.
    if (failed || !again.SignedIn || again.Key != dal::Login{first.AccountID, first.Epoch}) {
      // A failed clean-up is swallowed so that it does not hide the login's own failure, rethrown
      // below, or turn a plain false into an error.
      try {
        st_->Commit([&](store::Tx& tx) {
          dal::DropRow(tx, first.AccountID, first.Epoch, p.RuntimeID, p.Turn);
        });
      } catch (const std::exception&) {
      }
      if (failed) std::rethrow_exception(failed);
      return false;
    }
  }
  // Upload settings play no part here: with upload off no row is written, yet recall is still
  // asked for.
  if (!opt_.Link || !p.Recall || opt_.Server == nullptr) return false;

  api::SubmitPromptRequest req;
  req.ID = st_->DeviceID();
  req.SchemaVersion = 1;
  req.SessionID = p.SessionID;
  req.RuntimeID = p.RuntimeID;
  req.Turn = p.Turn;
  req.ProjectID = p.ProjectID;
  req.ProjectName = p.ProjectName;
  req.Harness = p.Harness;
  req.Text = p.Text;
  req.SubmittedAt = hostcontract::Timestamp(Now());
  // Set even when empty, so the server receives an empty list and not a missing field; the
  // optional fields further down are left out when they have no value.
  req.MemoryRefs = p.Refs;
  req.WaitMs =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(p.Wait).count());
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = NewCommandID();
  if (!p.SubjectID.empty()) req.SubjectID = p.SubjectID;
  if (!p.OpID.empty()) req.OpID = p.OpID;
  if (!p.FromSession.empty()) req.FromSessionID = p.FromSession;
  if (p.Start) req.Start = true;
  if (p.Secretary) req.Secretary = true;

  std::shared_ptr<api::SubmitPromptResult> res;
  // A failure is kept for GetMemoryStatus before it is passed on. One that came from the server is
  // thrown as a fail::Error with its code; another keeps its own type.
  try {
    res = opt_.Server->SubmitPrompt(WithTimeout(ctx), first.Server, first.Token, req);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    SetReportErr("SubmitPrompt: " + TextOf(e));
    if (std::optional<fail::Error> typed = hostcontract::ServerFailure(e)) throw *typed;
    std::rethrow_exception(e);
  }
  return res && res->Outcome == api::PromptOutcome::PENDING;
}

// Marks the upload's ended turns ready, sweeps old rows, then starts a report run. A store failure
// is logged and does not reach the caller, and the report run still follows.
void Service::TurnsLanded(const base::Context& ctx, const std::string& account,
                          const std::vector<api::Turn>& turns) {
  if (!opt_.Resident) return;
  const int64_t cutoff = base::UnixMilli(Now() - std::chrono::hours(24));
  std::pair<int64_t, int64_t> swept;
  try {
    st_->Commit([&](store::Tx& tx) {
      for (const api::Turn& t : turns) {
        // A turn still running has no end time to store; it is marked by a later upload that
        // carries one.
        if (!t.IsSetEndedAt()) continue;
        dal::Landed(tx, account, t.RuntimeID, t.Turn, t.ID, base::AsciiLower(api::String(t.State)),
                    Millis(t.OpenedAt), Millis(t.GetEndedAt()));
      }
      // Runs after the landings and in the same transaction, so the sweep judges the rows as this
      // upload left them.
      swept = dal::Sweep(tx, cutoff);
    });
  } catch (const std::exception& e) {
    opt_.Log.Warn("memory: the landed turns not marked ready; the day's sweep ends them",
                  {base::log::Err("error", e)});
    // The callback may have set the counts before the commit failed; clearing them keeps drops
    // that did not take hold out of the notice.
    swept = {};
  }
  if (swept.first + swept.second > 0) {
    NoteSwept(swept.first, swept.second);
    opt_.Log.Warn(
        "memory: the daily sweep dropped turns memory never answered (a live one may be a prompt "
        "that opened no turn of its own)",
        {{"queued", swept.first}, {"live", swept.second}});
  }
  // An empty account means the call was for the sweep alone. Report works for the login in force,
  // not for the account passed here.
  if (!account.empty()) Report(ctx);
}

// Sends live turns in batches, then past ones, and drops the rows of each item the server answers.
// Outcomes gather in locals and reach the status at the end, so a reader does not see a
// half-finished run.
void Service::Report(const base::Context& ctx) {
  if (!opt_.Resident || opt_.Login == nullptr || opt_.Server == nullptr) return;
  // Held over the server calls too, so two runs cannot read and send the same rows at once. The
  // status fields have a lock of their own, taken briefly, and GetMemoryStatus does not wait for a
  // run.
  std::lock_guard run(run_);

  std::string err;                       // the run's error text
  bool found = false;                    // an item was found, or the items could not be read
  bool went = false;                     // a report call went through
  std::map<std::string, int64_t> skips;  // rows skipped, by reason
  // Stops the passes for live and past turns alike, where a plain break out of the inner loop ends
  // just the current one.
  bool ended = false;
  for (const bool past : {false, true}) {
    // A pass goes on only when every row of the one before went, so it reads on after that
    // pass's last head: the heads before it are held back and would be read again for nothing.
    // A row made ready or queued meanwhile wakes another run, which reads from the start.
    std::optional<std::pair<dal::Login, dal::Turn>> after;
    while (!ended) {
      port::Login login;
      try {
        // Read anew for each batch, so a login that changes during the run is followed from the
        // next batch on.
        login = opt_.Login->CurrentLogin();
      } catch (const std::exception&) {
        ended = true;
        break;
      }
      const dal::Login key{login.AccountID, login.Epoch};
      Items items;
      try {
        // The last head marks a place in one login's queue; under another key the reading starts
        // from the front.
        const bool same = after && after->first == key;
        st_->Read([&](store::Tx& tx) {
          items = SpanItems(tx, key, past, same ? &after->second : nullptr);
        });
      } catch (const std::exception& e) {
        err = e.what();
        found = true;
        ended = true;
        break;
      }
      if (items.Turns.empty()) break;
      found = true;

      api::ReportEndedTurnsRequest req;
      req.ID = st_->DeviceID();
      req.SchemaVersion = past || items.Spans ? 2 : 1;
      req.Turns = items.Turns;
      std::shared_ptr<api::ReportEndedTurnsResult> res;
      try {
        res = opt_.Server->ReportEndedTurns(WithTimeout(ctx), login.Server, login.Token, req);
      } catch (...) {
        // The rows are dropped after an answer, so a failed call leaves them all for a later run
        // to send again.
        err = TextOf(std::current_exception());
        ended = true;
        break;
      }
      went = true;

      bool stored = false;
      std::string said;  // the batch's last skip or refusal
      std::map<std::string, int64_t> skipped;
      int64_t deleted = 0;
      try {
        st_->Commit([&](store::Tx& tx) {
          // Cleared inside the callback, so the results describe just this execution of it.
          stored = false;
          said.clear();
          skipped.clear();
          deleted = 0;
          if (!res) return;
          for (const std::shared_ptr<api::EndedTurnResult>& r : res->GetResults()) {
            if (!r) continue;
            // Answers are matched by head id, not by position; one for an unknown id is passed
            // over.
            auto it = items.Rows.find(r->TurnID);
            if (it == items.Rows.end()) continue;
            const auto& rows = it->second;
            switch (r->Result) {
              case api::TurnReportOutcome::STORED:
              case api::TurnReportOutcome::ALREADY:
                stored = true;
                break;
              case api::TurnReportOutcome::SKIPPED: {
                const std::string why = r->GetWhy().empty() ? std::string(kNoReason) : r->GetWhy();
                said = fmt::format("memory skipped turn {}: {}", r->TurnID, why);
                // Counts rows, not items: a skipped span of three adds 3 under its reason.
                skipped[why] += static_cast<int64_t>(rows.size());
                break;
              }
              case api::TurnReportOutcome::REFUSED:
                said = fmt::format("memory refused turn {}: {}", r->TurnID, r->GetWhy());
                break;
              default:
                // This continues the loop over results and so bypasses the deletion below. The
                // shortfall in the deleted count then ends the pass.
                continue;  // the rows wait for a later run
            }
            for (const auto& [runtime, turn] : rows) {
              deleted += dal::DropReported(tx, key.Account, key.Epoch, runtime, turn);
            }
          }
        });
      } catch (const std::exception& e) {
        err = e.what();
        ended = true;
        break;
      }
      for (const auto& [why, n] : skipped) skips[why] += n;
      if (!said.empty()) err = said;
      // One stored turn shows that memory is taking turns again, so the sweep's notice is
      // withdrawn; a skip or refusal leaves it standing.
      if (stored) {
        std::lock_guard lock(mu_);
        swept_queued_ = 0;
        swept_live_ = 0;
      }
      // With 100 rows sent and one unanswered, 99 are deleted and the pass ends; going on would
      // read past the row that stayed.
      if (!items.More || deleted != static_cast<int64_t>(items.Count)) break;
      after.emplace(key, std::move(items.Last));
    }
  }

  int64_t total = 0;
  std::vector<std::string> reasons;
  for (const auto& [why, n] : skips) {
    total += n;
    reasons.push_back(fmt::format("{} ({})", why, n));
  }
  if (total > 0) {
    std::sort(reasons.begin(), reasons.end());
    opt_.Log.Warn("memory: turns reported were skipped, so memory kept nothing of them",
                  {{"skipped", total}, {"reasons", fmt::format("{}", fmt::join(reasons, "; "))}});
  }
  // A run that found nothing leaves the status alone. Otherwise the error is replaced even by an
  // empty one, which is how a clean run clears an older failure, including one from SubmitPrompt.
  if (found) {
    std::lock_guard lock(mu_);
    report_err_ = err;
    // Moves only when a call went through, so after a failed run the status shows the new error
    // beside the earlier time.
    if (went) reported_at_ = Now();
  }
}

// The counts cover the rows of every account and are given signed out too. A login that cannot be
// read is thrown to the caller, not shown as signed out.
api::GetMemoryStatusResult Service::GetMemoryStatus(const api::GetMemoryStatusRequest&) {
  api::GetMemoryStatusResult out;
  out.Upload = opt_.Upload;
  out.UploadMessages = opt_.UploadMessages;
  out.SignedIn = ReadLogin().SignedIn;
  std::pair<int64_t, int64_t> counts;
  st_->Read([&](store::Tx& tx) { counts = dal::Counts(tx); });
  out.WaitingTurns = static_cast<int32_t>(counts.first);
  out.ReadyTurns = static_cast<int32_t>(counts.second);
  {
    std::lock_guard lock(mu_);
    if (reported_at_ != base::Time{}) out.LastReportedAt = hostcontract::Timestamp(reported_at_);
    std::string text = report_err_;
    // The run's error and the sweep's notice are kept apart and joined here, so either can be
    // cleared without losing the other.
    if (swept_queued_ + swept_live_ > 0) {
      if (!text.empty()) text += "; ";
      text += SweptNotice(swept_queued_, swept_live_);
    }
    if (!text.empty()) out.LastReportError = std::move(text);
  }
  if (opt_.Board != nullptr) {
    if (std::string upload = opt_.Board->Upload().Err; !upload.empty()) {
      out.LastUploadError = std::move(upload);
    }
  }
  out.MemoryCapture = false;
  return out;
}

}  // namespace quav::memory::service
