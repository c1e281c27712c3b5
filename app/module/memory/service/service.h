// The memory service: what this host tells the account's memory, and the notes it keeps for
// itself.
//
// The intake. Every prompt of a session registers its turn in the register (a live row, under
// the current login) and, on a linked resident host, asks the account server for recall
// (SubmitPrompt); after each upload pass the turns whose ends reached the server are marked
// ready and the register's 24-hour rule runs (TurnsLanded). The learning queue queues rows for
// reporting: a settled session's live rows (LearnSettledSession), or a past session's turns as
// past rows (LearnFromSession, QueuePast). The reporter sends the ready, queued rows to the
// account server in spans, live ones first, and deletes the rows it got an answer for.
//
// The register follows the login: at start and at every change of it, the rows of another
// account or epoch go, and all go when signed out (Follow).
//
// The device notes (NoteDeviceMemory, RecallDeviceMemories, ForgetDeviceMemory) stay in the
// owner's store, signed in or out, and never reach the account server.
//
// Concurrency. Every operation may run on any task. `run_` makes report runs take turns (the
// report task, the upload task through TurnsLanded, a LearnFromSession request); `mu_` guards the
// reporter's fields and is never held across a store transaction or a call of the account
// server. Writes pass the store's single writer; each queueing is one transaction. `wake_` holds
// one signal, so any number of ReportSoon calls between two runs make one run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/memory/dal/dal.h"
#include "app/port/link.h"
#include "app/port/memory.h"
#include "app/port/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/time.h"

namespace quav::api {
struct Turn;
struct GetMemoryStatusRequest;
struct GetMemoryStatusResult;
struct LearnFromSessionRequest;
struct LearnFromSessionResult;
struct NoteDeviceMemoryRequest;
struct NoteDeviceMemoryResult;
struct ForgetDeviceMemoryRequest;
struct ForgetDeviceMemoryResult;
}  // namespace quav::api

namespace quav::base {
class TimeSource;
}

namespace quav::store {
class Store;
}

namespace quav::workboard {
class Board;
}

namespace quav::memory::service {

struct Options {
  base::log::Logger Log;              // discards everything unless given
  port::Server* Server = nullptr;     // the account server
  port::SignedIn* Login = nullptr;    // the login source; none counts as signed out
  workboard::Board* Board = nullptr;  // the past turns and the last upload; may be absent
  bool Resident = false;              // the host started by quav serve
  bool Upload = false;                // session.upload on a resident host
  bool UploadMessages = false;        // session.upload_messages
  bool Link = false;                  // link.device_link on a resident host
  base::Duration Timeout{};           // each call of the account server; 0 or less: 30 s
  base::TimeSource* Now = nullptr;    // none: the system clock
};

// One prompt, as the host's memory source fills it.
struct Prompt {
  std::string SessionID, RuntimeID, Turn, Text;
  std::string ProjectID, ProjectName, SubjectID, Harness;
  std::vector<std::string> Refs;  // the memory references the person chose
  base::Duration Wait{};          // how long the message waits for its injection
  bool Recall = false;            // ask the account server for recall
  bool Start = false;             // the first message of a task
  std::string OpID;               // the session operation that sent it
  std::string FromSession;        // the session whose agent sent it
  bool Secretary = false;         // a prompt of the secretary's own session
};

// One turn offered to the span cutter.
struct SpanTurn {
  std::shared_ptr<const api::Turn> Tu;
  int64_t Size = 0;     // its content's bytes
  bool Queued = false;  // to be queued
  bool Landed = false;  // its end reached the account server
};

// The span limits of the learning queue.
inline constexpr int64_t kSpanBytes = 32768;
inline constexpr int64_t kSpanTurns = 50;

// Cuts the turns of one session, in conversation order, into spans of consecutive queued turns
// of at most `turns` turns and `bytes` bytes (a turn larger than that alone is a span of its
// own); a turn not queued joins none and splits the span it falls in.
std::vector<std::vector<SpanTurn>> CutSpans(const std::vector<SpanTurn>& turns, int64_t bytes,
                                            int64_t turns_max);

// A new command id of this process: "<pid>-<Unix nanoseconds>-<counter>", the counter raised at
// every call (the first id carries 1).
std::string NewCommandID();

// The place of a device note or recall: empty for the device scope (which takes no folder), the
// folder cleaned lexically for the directory scope (an absolute path, no NUL, at most 4096 code
// points); refused otherwise, and for any other scope.
std::string DevicePlace(int64_t scope, std::string_view workdir);

// What QueuePast queued, or why it queued nothing.
struct PastQueued {
  int32_t Rows = 0;
  int32_t Spans = 0;
  std::string Reason;  // empty unless nothing could be queued
};

class Service : public port::SessionMemory {
 public:
  // Fills the options' defaults. The store must outlive the service.
  static std::unique_ptr<Service> New(store::Store* st, Options opt);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up step: a resident host with either upload setting off empties the register
  // (throwing when it cannot), then one follow step.
  void Start();
  // The background work of a resident host, the report task and the follow task, until the
  // context ends; returns at once on any other host.
  void Run(const base::Context& ctx);

  // ---- intake ----
  // Registers the prompt's turn and asks for recall; true when the server answered PENDING (an
  // injection for the turn follows as a delivery). Never fails for a missing, failing or cut-off
  // login nor for a prompt that asks no recall; throws when the row cannot be written and the
  // recall call's failure as a typed error.
  bool SubmitPrompt(const base::Context& ctx, const Prompt& p);
  // The turns the upload pass under that account (empty when none ran) reports as landed are
  // marked ready, the 24-hour rule runs, and with an account a report runs here. Failures are
  // logged only.
  void TurnsLanded(const base::Context& ctx, const std::string& account,
                   const std::vector<api::Turn>& turns);
  api::GetMemoryStatusResult GetMemoryStatus(const api::GetMemoryStatusRequest& req);

  // ---- the learning queue ----
  api::LearnFromSessionResult LearnFromSession(const base::Context& ctx,
                                               const api::LearnFromSessionRequest& req);
  // Queues the given turns of imported sessions (session id to turn ids) as past rows; a refusal
  // of the learning preconditions is the reason, not a failure.
  PastQueued QueuePast(const base::Context& ctx,
                       const std::map<std::string, std::vector<std::string>>& turns);
  std::vector<std::string> PendingLearningSessions(const base::Context& ctx) override;
  void LearnSettledSession(const base::Context& ctx, std::string_view session_id,
                           base::Time settled_at) override;
  void ForgetSession(const base::Context& ctx, std::string_view session_id) override;

  // ---- device notes ----
  api::NoteDeviceMemoryResult NoteDeviceMemory(const api::NoteDeviceMemoryRequest& req);
  std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context& ctx, const api::RecallDeviceMemoriesRequest& req) override;
  api::ForgetDeviceMemoryResult ForgetDeviceMemory(const api::ForgetDeviceMemoryRequest& req);

  // ---- the reporter ----
  // One report run; what it did goes to the reporter's state and the log.
  void Report(const base::Context& ctx);
  // Asks the report task for a run without waiting; a wake already pending absorbs it.
  void ReportSoon();
  // One follow step: drops the rows of logins that ended.
  void Follow();

 private:
  Service(store::Store* st, Options opt);

  // The current login key and whether signed in; a typed FAILED_PRECONDITION (signed out, or a
  // sign-in the server rejected) reads as signed out, and so does a missing login source. Any
  // other failure is thrown.
  struct LoginRead {
    dal::Login Key;
    bool SignedIn = false;
  };
  LoginRead ReadLogin();
  // The current login whole; its failure thrown, or memory.host_signed_out_run_quav without a
  // login source.
  port::Login SignedIn();
  // The learning preconditions, in order; the login when they hold.
  port::Login PastRules();

  // Under mu_: whether the key differs from one seen before; the key is kept as seen.
  bool Moved(const dal::Login& key);
  void ForgetReport();
  void NoteSwept(int64_t queued, int64_t live);
  void SetReportErr(std::string text);

  void RunReport(const base::Context& ctx);
  void RunFollow(const base::Context& ctx);

  struct Queued;
  // The core of past queueing: per session, a set of turn ids or none (landed turns only).
  Queued QueuePastTurns(const std::map<std::string, std::optional<std::set<std::string>>>& turns);
  base::Time Now();
  base::Context WithTimeout(const base::Context& ctx) const;

  store::Store* const st_;
  const Options opt_;

  std::mutex run_;  // held for the whole of one report run
  std::mutex mu_;   // guards the fields below
  base::Time reported_at_{};
  std::string report_err_;
  int64_t swept_queued_ = 0;
  int64_t swept_live_ = 0;
  dal::Login login_;
  bool seen_ = false;

  base::Queue<bool> wake_{1};  // wakes the report task; sends never wait
};

}  // namespace quav::memory::service
