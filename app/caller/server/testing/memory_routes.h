// The account's memory on the scripted account server: the two operations a device calls,
// SubmitPrompt and ReportEndedTurns, answered as a test sets them, every request kept decoded.
//
//   AccountServer server;
//   MemoryRoutes memory(server);
//   memory.SetPrompt(api::PromptOutcome::PENDING);
//   memory.SetOutcome("tu_1", api::TurnReportOutcome::SKIPPED, "memory.learn is off");
//   ... the host reports ...
//   memory.AwaitReports(ctx, 1);
//
// Prompts are answered EMPTY and every reported item STORED until told otherwise. A failure set
// with FailPrompts or FailReports answers every later call of that operation with its reply
// until it is cleared; SetOversized answers reports with a valid body of more than 4 MiB.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "base/context.h"

namespace quav::api {
enum class PromptOutcome : int64_t;
enum class TurnReportOutcome : int64_t;
struct SubmitPromptRequest;
struct ReportEndedTurnsRequest;
}  // namespace quav::api

namespace quav::server::testing {

class MemoryRoutes {
 public:
  // Scripts the two operations on the server; the script outlives this object as the server's.
  explicit MemoryRoutes(AccountServer& server);

  void SetPrompt(api::PromptOutcome outcome);
  // The answer of the items whose head is that turn; without why the answer carries none.
  void SetOutcome(const std::string& turn_id, api::TurnReportOutcome outcome,
                  std::optional<std::string> why = std::nullopt);
  // The answer of every item no SetOutcome names.
  void SetDefaultOutcome(api::TurnReportOutcome outcome,
                         std::optional<std::string> why = std::nullopt);
  // Every later call answered so; none clears it.
  void FailPrompts(std::optional<Reply> reply);
  void FailReports(std::optional<Reply> reply);
  void SetOversized(bool on);

  // The requests as they came, decoded, in order.
  std::vector<api::SubmitPromptRequest> Prompts() const;
  std::vector<api::ReportEndedTurnsRequest> Reports() const;
  // Waits until n reports (or prompts) came; false when ctx ends first.
  bool AwaitReports(const base::Context& ctx, size_t n) const;
  bool AwaitPrompts(const base::Context& ctx, size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
