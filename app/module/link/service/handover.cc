// The hand-over of work done signed out: when a sign-in claims the local store, its personal
// projects, subjects, session metas and skills go to the account once, in batches under command
// ids of the owed hand-over; the metas the server does not hold after the settle time are sent
// again; a loop retries a failed hand-over with growing pauses, and waits for a start or a
// sign-in after the server refused it.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/link/service/internal.h"
#include "app/module/link/service/service.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/first_signal.h"
#include "base/random.h"
#include "base/time.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/project.h"
#include "server/api/model/sessions.h"
#include "server/api/model/skill.h"

namespace quav::link::service {

namespace {

// A batch closes when one more item would pass either limit. The bytes are those of the items' own
// JSON, without the request around them, so a sent batch is somewhat larger than its count.
constexpr size_t kBatchItems = 200;
constexpr size_t kBatchBytes = 512 * 1024;
// After failures in a row the pauses run 5, 10, 20, 40, 80, 160 and 320 s, then stay at 600 s,
// since 640 is over the cap.
constexpr base::Duration kFirstPause = 5 * base::kSecond;
constexpr base::Duration kMostPause = 600 * base::kSecond;

std::string NewHandoverID() { return "ho_" + base::RandomHex(16); }

// The facts of the two keys that are there, by key.
std::map<std::string, std::string> Facts(store::Store& st, const char* a, const char* b) {
  // A key without a row is left out of the map, so count() tells a missing fact from one kept as
  // empty text.
  std::map<std::string, std::string> out;
  st.Read([&](store::Tx& tx) {
    tx.Query("SELECT key, value FROM link_fact WHERE key IN (?, ?)", {a, b},
             [&](const store::Row& r) { out[r.Text(0)] = r.Text(1); });
  });
  return out;
}

// The refusals that the same request would meet again. COMMAND_REUSED is not among them:
// sendHandover changes the id for it, and the next attempt can pass.
bool Stuck(const std::string& code) {
  static const char* const kStuck[] = {"INVALID_ARGUMENT",  "NOT_FOUND",
                                       "ALREADY_EXISTS",    "VERSION_CONFLICT",
                                       "PERMISSION_DENIED", "FAILED_PRECONDITION"};
  return std::find(std::begin(kStuck), std::end(kStuck), code) != std::end(kStuck);
}

}  // namespace

// Keeps the order projects, subjects, sessions, skills and cuts it wherever a limit is reached, so
// 450 small projects give batches of 200, 200 and 50. The cut depends on the work alone: unchanged
// work gives the same batches, which the numbered command ids of sendHandover rely on. Empty work
// gives no batch at all.
std::vector<api::ImportPersonalWorkRequest> handoverBatches(
    const api::ImportPersonalWorkRequest& work) {
  std::vector<api::ImportPersonalWorkRequest> out;
  api::ImportPersonalWorkRequest cur;
  size_t items = 0;
  size_t bytes = 0;
  auto start = [&] {
    // Also brings cur back to a known state after it was moved from. The three lists are present
    // even when empty, while Skills stays absent until the first skill comes.
    cur = api::ImportPersonalWorkRequest{};
    cur.Projects.emplace();
    cur.Subjects.emplace();
    cur.Sessions.emplace();
    items = 0;
    bytes = 0;
  };
  start();
  auto room = [&](size_t size) {
    // An empty batch takes an item of any size, so nothing is dropped and no empty batch is sent:
    // an item of 600 KiB travels alone, as the next one finds the byte limit passed.
    if (items > 0 && (items >= kBatchItems || bytes + size > kBatchBytes)) {
      out.push_back(std::move(cur));
      start();
    }
    ++items;
    bytes += size;
  };
  for (const auto& p : work.GetProjects()) {
    // A null entry is measured as a default project but put in the list as it is.
    room(api::ToJSON(p ? *p : api::Project{}).size());
    cur.Projects->push_back(p);
  }
  for (const auto& s : work.GetSubjects()) {
    room(api::ToJSON(s ? *s : api::Subject{}).size());
    cur.Subjects->push_back(s);
  }
  for (const auto& m : work.GetSessions()) {
    room(api::ToJSON(m ? *m : api::SessionMeta{}).size());
    cur.Sessions->push_back(m);
  }
  for (const auto& k : work.GetSkills()) {
    room(api::ToJSON(k ? *k : api::Skill{}).size());
    if (!cur.Skills) cur.Skills.emplace();
    cur.Skills->push_back(k);
  }
  if (items > 0) out.push_back(std::move(cur));
  return out;
}

std::pair<int64_t, int64_t> Service::personalCounts() {
  // A host without personal projects counts as having none; handOver throws in the same case, as a
  // debt without its work cannot be paid.
  if (opt_.Personal == nullptr) return {0, 0};
  return opt_.Personal->PersonalCounts();
}

int64_t Service::personalSkillCount() {
  if (opt_.Personal == nullptr) return 0;
  return opt_.Personal->PersonalSkillCount();
}

// A debt already there keeps its id, so a second call does not change the command ids under which
// batches may have gone out.
void Service::oweHandover() {
  st_->Commit([&](store::Tx& tx) {
    tx.Exec(
        "INSERT INTO link_fact (key, value) VALUES ('personal_handover', ?) ON CONFLICT (key) "
        "DO NOTHING",
        NewHandoverID());
  });
}

// Takes the debt back unless the hand-over is done: once personal_handed is there, both rows stay.
// A store failure is logged and not thrown.
void Service::owesNoHandover() {
  try {
    st_->Commit([](store::Tx& tx) {
      tx.Exec(
          "DELETE FROM link_fact WHERE key = 'personal_handover' AND NOT EXISTS (SELECT 1 "
          "FROM link_fact WHERE key = 'personal_handed')");
    });
  } catch (const std::exception& e) {
    log_.Warn("the hand-over owed by a failed claim is not withdrawn",
              {base::log::Err("error", e)});
  }
}

// The id of the owed hand-over, or empty when there is none. The personal_handed mark outweighs
// the owed row, which a finished hand-over leaves in place.
std::string Service::handoverOwed() {
  std::map<std::string, std::string> f = Facts(*st_, "personal_handover", "personal_handed");
  return f.count("personal_handed") != 0 ? "" : f["personal_handover"];
}

std::string Service::handoverFailed() {
  std::map<std::string, std::string> f;
  // A store that cannot be read gives the same empty answer as no failure, whereas handoverOwed
  // lets the exception out.
  try {
    f = Facts(*st_, "personal_handover_failed", "personal_handed");
  } catch (const std::exception&) {
    return "";
  }
  return f.count("personal_handed") != 0 ? "" : f["personal_handover_failed"];
}

// Sends the batches in order and stops at the first failure. Those before it stay sent; the next
// attempt starts from the first batch again, under the same ids as long as the stored one is
// unchanged.
void Service::sendHandover(const base::Context& ctx, std::string id,
                           const std::vector<api::ImportPersonalWorkRequest>& batches,
                           const login& at) {
  for (size_t i = 0; i < batches.size(); ++i) {
    api::ImportPersonalWorkRequest batch = batches[i];
    batch.WriteMeta = std::make_shared<api::WriteMeta>();
    // The ids count from 1: an id ho_x with two batches gives ho_x-1 and ho_x-2.
    batch.WriteMeta->CommandID = fmt::format("{}-{}", id, i + 1);
    std::shared_ptr<api::ImportPersonalWorkResult> answer;
    try {
      answer = opt_.Server->ImportPersonalWork(callContext(ctx), at.Server, at.Token, batch);
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      const auto* said = base::As<port::ServerError>(err);
      if (said != nullptr && said->Code() == "COMMAND_REUSED") {
        // The work changed since the id was first used: the next attempt sends under a new one.
        try {
          st_->Commit([&](store::Tx& tx) {
            // Matching the old value replaces just the id this attempt used. When metas are sent
            // again under an id that is not stored, the update touches no row.
            tx.Exec("UPDATE link_fact SET value = ? WHERE key = 'personal_handover' AND value = ?",
                    NewHandoverID(), id);
          });
        } catch (const std::exception&) {
        }
      }
      if (said != nullptr && Stuck(said->Code())) {
        // Kept as code, field if there is one, then message, as in "NOT_FOUND id: text". A later
        // refusal replaces the text, and a finished hand-over deletes it.
        std::string text = said->Code();
        if (!said->Field().empty()) text += " " + said->Field();
        text += ": " + said->Message();
        try {
          st_->Commit([&](store::Tx& tx) {
            tx.Exec(
                "INSERT INTO link_fact (key, value) VALUES ('personal_handover_failed', ?) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                text);
          });
        } catch (const std::exception&) {
        }
        // RunHandover recognises this sentinel and stops its timed retries, so the refusal must
        // leave under it and not through ThrowMapped.
        throw base::Error(ErrHandoverRefused, fmt::format("{}: {}", ErrHandoverRefused.text, text),
                          err);
      }
      ThrowMapped(err);
    }
    if (!answer) continue;
    for (const auto& r : answer->GetRenamed()) {
      if (!r) continue;
      log_.Info(
          "a personal project handed to the account was renamed: the account has one of "
          "that name",
          {{"project", r->ID}, {"name", r->Name}});
    }
  }
}

// Asks for one meta at a time and keeps the order of those not found. NOT_FOUND alone means
// missing; any other failure ends the look, as it says nothing about the meta.
std::vector<std::shared_ptr<api::SessionMeta>> Service::metasMissing(
    const base::Context& ctx, const std::vector<std::shared_ptr<api::SessionMeta>>& metas,
    const login& at) {
  std::vector<std::shared_ptr<api::SessionMeta>> missing;
  for (const auto& m : metas) {
    api::GetSessionMetaRequest req;
    req.ID = m ? m->Session : "";
    try {
      opt_.Server->GetSessionMeta(callContext(ctx), at.Server, at.Token, req);
    } catch (...) {
      std::exception_ptr err = std::current_exception();
      const auto* said = base::As<port::ServerError>(err);
      if (said != nullptr && said->Code() == "NOT_FOUND") {
        missing.push_back(m);
        continue;
      }
      ThrowMapped(err);
    }
  }
  return missing;
}

// Looks at once, then after pauses that double until they add up to the settle time. With 15 s the
// pauses are 1, 2, 4 and 8 s, five looks in all; with 1 ms there is one pause and two looks.
std::vector<std::shared_ptr<api::SessionMeta>> Service::unheld(
    const base::Context& ctx, const std::vector<std::shared_ptr<api::SessionMeta>>& metas,
    const login& at) {
  std::vector<std::shared_ptr<api::SessionMeta>> missing = metasMissing(ctx, metas, at);
  const base::Duration settle = personal_.settle;
  base::Duration step = std::max<base::Duration>(settle / 15, base::kMillisecond);
  base::Duration waited{0};
  const base::Context on = ctx.On(*clock_);
  while (!missing.empty() && waited < settle) {
    const base::Duration pause = std::min(step, settle - waited);
    // A broken-off sleep must throw: a list returned early would make handOver send metas again
    // that the server may still be settling.
    if (!clock_->SleepFor(on, pause)) throw base::ContextError(on);
    // Asks again for the missing ones alone; a meta found once counts as held.
    missing = metasMissing(ctx, missing, at);
    waited += pause;
    step *= 2;
  }
  return missing;
}

// The id is read under the lock, so a caller that waited for another hand-over finds it done and
// returns. Until the mark is written at the end, any exception leaves the debt standing and the
// next attempt sends the whole work again.
void Service::handOver(const base::Context& ctx) {
  std::lock_guard hand(personal_.hand);
  const std::string id = handoverOwed();
  if (id.empty()) return;
  login at;
  try {
    at = signedIn();
  } catch (const fail::Error&) {
    // The debt stays for a later start or sign-in.
    return;
  }
  if (opt_.Personal == nullptr) {
    throw base::Error("this host was composed without the personal projects");
  }
  api::ImportPersonalWorkRequest work = opt_.Personal->PersonalWork();
  sendHandover(ctx, id, handoverBatches(work), at);
  const std::vector<std::shared_ptr<api::SessionMeta>>& metas = work.GetSessions();
  std::vector<std::shared_ptr<api::SessionMeta>> missing = unheld(ctx, metas, at);
  if (!missing.empty()) {
    log_.Info("the server does not hold session metas handed to the account; sent again",
              {{"sessions", static_cast<int64_t>(missing.size())}});
    api::ImportPersonalWorkRequest again;
    again.Sessions = missing;
    // A fresh id, because the ids built from the owed one already name the batches sent before.
    sendHandover(ctx, NewHandoverID(), handoverBatches(again), at);
    missing = unheld(ctx, missing, at);
    if (!missing.empty()) {
      throw base::Error(
          fmt::format("the server does not hold {} of the {} session metas handed to the account "
                      "yet",
                      missing.size(), metas.size()));
    }
  }
  // The old refusal goes and the mark comes in one commit, so no reader finds the work both handed
  // and refused.
  st_->Commit([&](store::Tx& tx) {
    tx.Exec("DELETE FROM link_fact WHERE key = 'personal_handover_failed'");
    tx.Exec(
        "INSERT INTO link_fact (key, value) VALUES ('personal_handed', ?) ON CONFLICT (key) "
        "DO NOTHING",
        base::FormatRFC3339(now()));
  });
  log_.Info("the personal projects kept signed out were handed to the account",
            {{"projects", static_cast<int64_t>(work.GetProjects().size())},
             {"subjects", static_cast<int64_t>(work.GetSubjects().size())},
             {"sessions", static_cast<int64_t>(metas.size())}});
  wakeConns();
}

void Service::RunHandover(const base::Context& ctx) {
  base::Duration pause = kFirstPause;
  const base::Context on = ctx.On(*clock_);
  while (!ctx.Done()) {
    // Success, nothing owed, no login and a refusal all leave this empty; other failures set a
    // time.
    std::optional<base::Duration> wait;  // none: only a wake or the end
    try {
      handOver(on);
      pause = kFirstPause;
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      if (base::Is(e, ErrHandoverRefused)) {
        log_.Warn(
            "the server refused the personal projects kept signed out; tried again at the next "
            "start or sign-in",
            {base::log::Err("error", e)});
        pause = kFirstPause;
      } else {
        log_.Warn(
            "the personal projects kept signed out are not handed to the account yet; tried "
            "again later",
            {base::log::Err("error", e), {"in", base::FormatDuration(pause)}});
        // The wait takes the pause before it doubles: the first failure waits 5 s and leaves 10 s
        // for the second.
        wait = pause;
        pause = std::min(pause * 2, kMostPause);
      }
    }
    std::shared_ptr<const base::Signal> woken = personal_.wake.Pending();
    base::AwaitFirst(wait ? on.WithTimeout(*wait) : on, {woken});
    // Taken also when the pause ran out, so a wake that came meanwhile is served by the attempt
    // that follows.
    personal_.wake.Take();
  }
}

}  // namespace quav::link::service
