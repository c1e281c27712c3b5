#include "app/caller/server/testing/memory_routes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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
  std::map<std::string, Said> said;
  std::optional<Reply> prompt_failure, report_failure;
  bool oversized = false;
  std::vector<api::SubmitPromptRequest> prompts;
  std::vector<api::ReportEndedTurnsRequest> reports;

  Reply Prompt(const Request& r) {
    std::lock_guard lock(mu);
    prompts.push_back(api::FromJSON<api::SubmitPromptRequest>(r.body));
    cv.notify_all();
    if (prompt_failure) return *prompt_failure;
    api::SubmitPromptResult res;
    res.Outcome = prompt;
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
      if (!t) continue;
      auto it = said.find(t->TurnID);
      const Said& s = it == said.end() ? fallback : it->second;
      auto one = std::make_shared<api::EndedTurnResult>();
      one->TurnID = t->TurnID;
      one->Result = s.outcome;
      one->Why = s.why;
      results.push_back(std::move(one));
    }
    if (oversized && !results.empty()) results.front()->Why = std::string(kOversized, 'x');
    res.Results = std::move(results);
    return Reply::Record(res);
  }
};

MemoryRoutes::MemoryRoutes(AccountServer& server) : s_(std::make_shared<State>()) {
  server.On("memory", "SubmitPrompt", [s = s_](const Request& r) { return s->Prompt(r); });
  server.On("memory", "ReportEndedTurns", [s = s_](const Request& r) { return s->Report(r); });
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
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->reports.size() >= n; });
}

bool MemoryRoutes::AwaitPrompts(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(s_->mu);
  return base::Wait(s_->cv, lock, ctx, [&] { return s_->prompts.size() >= n; });
}

}  // namespace quav::server::testing
