/*
 * Answers the memory operations from one locked State that the test's setters change and its
 * getters copy. Apart from Export, which records nothing, a handler records or counts its request
 * and wakes waiters before it chooses a reply, so requests met with a scripted failure count as
 * well. Preview and Import are tied by a fingerprint made of the revision and the number of
 * memories, which lets Change make an earlier preview stale. A setter affects the requests handled
 * after it.
 */
#include "app/caller/server/testing/memory_routes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"

namespace quav::server::testing {

namespace {

// Beyond what the client reads of an answer (4 MiB).
constexpr size_t kOversized = (4u << 20) + 1024;

struct Said {
  api::TurnReportOutcome outcome{};
  std::optional<std::string> why;
};

}  // namespace

struct MemoryRoutes::State {
  mutable std::mutex mu;                   // guards everything below
  mutable std::condition_variable_any cv;  // notified at every request
  api::PromptOutcome prompt = api::PromptOutcome::EMPTY;
  Said fallback{api::TurnReportOutcome::STORED, std::nullopt};
  // By turn id; a turn that is not here gets fallback.
  std::map<std::string, Said> said;
  std::optional<Reply> prompt_failure, report_failure;
  bool oversized = false;
  std::vector<api::SubmitPromptRequest> prompts;
  std::vector<api::ReportEndedTurnsRequest> reports;
  std::vector<api::ExportMemoriesResult> pages;
  int revision = 1;
  std::map<size_t, Reply> import_failures;
  std::vector<api::ImportMemoriesRequest> imports;
  size_t previews = 0;

  Reply Export(const Request& r) {
    std::lock_guard lock(mu);
    const std::string cursor = r.Param("cursor");
    // With no pages set the cursor is not compared with anything, so the empty page answers
    // whatever cursor came.
    if (pages.empty()) {
      api::ExportMemoriesResult empty;
      empty.SchemaVersion = 1;
      empty.ExportedAt = "2026-01-02T03:04:05Z";
      empty.Page = std::make_shared<api::PageInfo>();
      return Reply::Record(empty);
    }
    if (cursor.empty()) return Reply::Record(pages.front());
    // A page is found through the one before it: if the first two pages name c1 and c2 as next,
    // the request with c2 gets the third page. Should two pages name the same cursor, the earlier
    // match wins.
    for (size_t i = 1; i < pages.size(); ++i) {
      const auto& before = pages[i - 1].GetPage();
      if (before && before->GetNextCursor() == cursor) return Reply::Record(pages[i]);
    }
    return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "unknown cursor", "cursor");
  }

  // The part's fingerprint now; empty for a part that is no document.
  std::string Fingerprint(const std::string& content, size_t& count) const {
    // Parsing with exceptions off turns bad text into a discarded value, and contains is false on
    // a value that is not an object, so both end as an empty fingerprint with count untouched. At
    // revision 1 three memories give fp1-3, and fp2-3 after one Change. The caller must hold mu,
    // since revision is read here.
    nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
    if (doc.is_discarded() || !doc.contains("memories")) return "";
    count = doc["memories"].size();
    return "fp" + std::to_string(revision) + "-" + std::to_string(count);
  }

  Reply Preview(const Request& r) {
    std::lock_guard lock(mu);
    ++previews;
    cv.notify_all();
    auto req = api::FromJSON<api::PreviewMemoryImportRequest>(r.body);
    size_t count = 0;
    api::PreviewMemoryImportResult res;
    res.Fingerprint = Fingerprint(req.Content, count);
    if (res.Fingerprint.empty()) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "not a document", "content");
    }
    res.Total = res.New = static_cast<int32_t>(count);
    return Reply::Record(res);
  }

  Reply Import(const Request& r) {
    std::lock_guard lock(mu);
    imports.push_back(api::FromJSON<api::ImportMemoriesRequest>(r.body));
    cv.notify_all();
    // The request was stored just above, so the size is its own number, counted from 1: the second
    // import finds the failure set for 2. Since imports does not shrink, such a failure answers
    // one request, and a retry has the next number.
    if (auto it = import_failures.find(imports.size()); it != import_failures.end()) {
      return it->second;
    }
    const api::ImportMemoriesRequest& req = imports.back();
    size_t count = 0;
    // Worked out afresh against the current revision: a part previewed as fp1-3 and sent after
    // Change compares with fp2-3 and is refused. The same call fills count for the totals below.
    if (Fingerprint(req.Content, count) != req.Fingerprint) {
      return Reply::Refused(409, api::Code::FAILED_PRECONDITION,
                            "the part changed since its preview", "fingerprint");
    }
    api::ImportMemoriesResult res;
    res.Fingerprint = req.Fingerprint;
    res.Total = res.New = static_cast<int32_t>(count);
    res.Receipt = std::make_shared<api::Receipt>();
    res.Receipt->CommandID = req.GetWriteMeta() ? req.WriteMeta->CommandID : "";
    res.Receipt->Outcome = api::WriteOutcome::APPLIED;
    res.Receipt->RecordedAt = "2026-01-02T03:04:05Z";
    return Reply::Record(res);
  }

  Reply Prompt(const Request& r) {
    std::lock_guard lock(mu);
    // Stored ahead of the failure check, so Prompts and AwaitPrompts take in failed calls. The
    // code below reads the request back through prompts.back(), which stays the same one while mu
    // is held.
    prompts.push_back(api::FromJSON<api::SubmitPromptRequest>(r.body));
    cv.notify_all();
    if (prompt_failure) return *prompt_failure;
    api::SubmitPromptResult res;
    res.Outcome = prompt;
    // Only a pending prompt gets an injection id, built from its turn: turn tu_1 gives inj_tu_1.
    if (prompt == api::PromptOutcome::PENDING) res.InjectionID = "inj_" + prompts.back().Turn;
    res.Receipt = std::make_shared<api::Receipt>();
    res.Receipt->CommandID =
        prompts.back().GetWriteMeta() ? prompts.back().WriteMeta->CommandID : "";
    res.Receipt->Outcome = api::WriteOutcome::APPLIED;
    res.Receipt->RecordedAt = prompts.back().SubmittedAt;
    return Reply::Record(res);
  }

  Reply Report(const Request& r) {
    std::lock_guard lock(mu);
    reports.push_back(api::FromJSON<api::ReportEndedTurnsRequest>(r.body));
    cv.notify_all();
    if (report_failure) return *report_failure;
    api::ReportEndedTurnsResult res;
    std::vector<std::shared_ptr<api::EndedTurnResult>> results;
    for (const std::shared_ptr<api::EndedTurn>& t : reports.back().GetTurns()) {
      // A null entry gets no result, so the answer can hold fewer items than the request.
      if (!t) continue;
      auto it = said.find(t->TurnID);
      const Said& s = it == said.end() ? fallback : it->second;
      auto one = std::make_shared<api::EndedTurnResult>();
      one->TurnID = t->TurnID;
      one->Result = s.outcome;
      one->Why = s.why;
      results.push_back(std::move(one));
    }
    // One long Why is enough to push the body past the limit. It replaces the scripted reason of
    // the first item, and a report without results stays small.
    if (oversized && !results.empty()) results.front()->Why = std::string(kOversized, 'x');
    res.Results = std::move(results);
    return Reply::Record(res);
  }
};

MemoryRoutes::MemoryRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("memory", "SubmitPrompt", [s = s_](const Request& r) { return s->Prompt(r); });
  server.On("memory", "ReportEndedTurns", [s = s_](const Request& r) { return s->Report(r); });
  server.On("memory", "ExportMemories", [s = s_](const Request& r) { return s->Export(r); });
  server.On("memory", "PreviewMemoryImport", [s = s_](const Request& r) { return s->Preview(r); });
  server.On("memory", "ImportMemories", [s = s_](const Request& r) { return s->Import(r); });
}

void MemoryRoutes::SetPrompt(api::PromptOutcome outcome) {
  std::lock_guard lock(s_->mu);
  s_->prompt = outcome;
}

void MemoryRoutes::SetOutcome(const std::string& turn_id, api::TurnReportOutcome outcome,
                              std::optional<std::string> why) {
  std::lock_guard lock(s_->mu);
  s_->said[turn_id] = Said{outcome, std::move(why)};
}

void MemoryRoutes::SetDefaultOutcome(api::TurnReportOutcome outcome,
                                     std::optional<std::string> why) {
  std::lock_guard lock(s_->mu);
  s_->fallback = Said{outcome, std::move(why)};
}

void MemoryRoutes::FailPrompts(std::optional<Reply> reply) {
  std::lock_guard lock(s_->mu);
  s_->prompt_failure = std::move(reply);
}

void MemoryRoutes::FailReports(std::optional<Reply> reply) {
  std::lock_guard lock(s_->mu);
  s_->report_failure = std::move(reply);
}

void MemoryRoutes::SetOversized(bool on) {
  std::lock_guard lock(s_->mu);
  s_->oversized = on;
}

std::vector<api::SubmitPromptRequest> MemoryRoutes::Prompts() const {
  std::lock_guard lock(s_->mu);
  return s_->prompts;
}

std::vector<api::ReportEndedTurnsRequest> MemoryRoutes::Reports() const {
  std::lock_guard lock(s_->mu);
  return s_->reports;
}

bool MemoryRoutes::AwaitReports(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  // The same cv is notified for prompts, previews and imports too, so a wake-up alone proves
  // nothing and the predicate looks at the number of reports.
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->reports.size() >= n; });
}

bool MemoryRoutes::AwaitPrompts(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->prompts.size() >= n; });
}

void MemoryRoutes::SetExport(std::vector<api::ExportMemoriesResult> pages) {
  std::lock_guard lock(s_->mu);
  s_->pages = std::move(pages);
}

void MemoryRoutes::Change() {
  std::lock_guard lock(s_->mu);
  ++s_->revision;
}

void MemoryRoutes::FailImport(size_t n, Reply reply) {
  std::lock_guard lock(s_->mu);
  // A second reply for the same n replaces the first; setting one for a request that already came
  // has no effect.
  s_->import_failures.insert_or_assign(n, std::move(reply));
}

std::vector<api::ImportMemoriesRequest> MemoryRoutes::Imports() const {
  std::lock_guard lock(s_->mu);
  return s_->imports;
}

size_t MemoryRoutes::Previews() const {
  std::lock_guard lock(s_->mu);
  return s_->previews;
}

}  // namespace quav::server::testing
