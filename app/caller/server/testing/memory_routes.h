// The account's memory on the scripted account server: the two operations a device calls,
// SubmitPrompt and ReportEndedTurns, answered as a test sets them, every request kept decoded;
// and the export's pages, import previews and imports that `quav memory` sends.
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
//
//   memory.SetExport({page1, page2});         // page2 answers page1's next cursor
//   ... quav memory import --preview ...      // each part's fingerprint "fp<revision>-<count>"
//   memory.Change();                          // the account's memories moved: new fingerprints
//   memory.FailImport(2, Reply::Refused(...));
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
struct ExportMemoriesResult;
struct ImportMemoriesRequest;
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

  // The export's pages: the first answers a request without a cursor, each later one the cursor
  // that the page before it gave as its next; a cursor no page gave is refused INVALID_ARGUMENT.
  // None set: one empty page.
  void SetExport(std::vector<api::ExportMemoriesResult> pages);
  // A preview of a part of N memories answers total N, new N and the fingerprint
  // "fp<revision>-<N>"; an import of a part whose fingerprint is not that is refused
  // FAILED_PRECONDITION. Change moves the revision on, as an account whose memories changed.
  void Change();
  // The nth import request (from 1) answered with this reply instead.
  void FailImport(size_t n, Reply reply);
  // The import requests as they came, and how many previews came.
  std::vector<api::ImportMemoriesRequest> Imports() const;
  size_t Previews() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace quav::server::testing
