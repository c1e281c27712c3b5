// The small interfaces declared beside the session service through which it reaches other
// modules (the shared ones are in app/port). The host process wires them; tests give in-memory
// fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/blocks.h"
#include "app/port/modules.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct Turn;
enum class SessionOpState : int64_t;
struct PreviewProfileImportRequest;
struct PreviewProfileImportResult;
struct ImportProfilesRequest;
struct ImportProfilesResult;
struct ReadSessionOpFileResult;
struct ReportSessionOpRequest;
struct SessionOp;
struct SessionOpResult;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::session::service {

// The agent module's references to Agents by name: an Agent's rename stays pending there until
// this module has carried it over to every session that names the old Agent.
class AgentReferences {
 public:
  virtual ~AgentReferences() = default;
  // Keeps Agent names stable (no rename runs) until the returned release is called.
  virtual std::function<void()> HoldReferences() = 0;
  // The pending renames with an id above `after`, in id order, at most `limit` (1 to 100).
  // Throws when they cannot be read.
  virtual std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) = 0;
  // Drops a pending rename once every session carries the new name; throws when it cannot.
  virtual void FinishAgentRename(int64_t id) = 0;
};

// The memory intake: told which ended turns the account server now holds.
class Intake {
 public:
  virtual ~Intake() = default;
  // The turns an upload under the account landed (none after an attempt that landed nothing, or
  // with no account when none ran); failures are the intake's to log.
  virtual void TurnsLanded(const base::Context& ctx, const std::string& account,
                           const std::vector<api::Turn>& turns) = 0;
};

// The records copy's reads of the session ops the account server gives this device, and the
// account server's op calls made through the records service (which writes their answers into
// the copy). Refusals of the server are port::ServerError.
class Ops {
 public:
  virtual ~Ops() = default;
  // The copy's ops of the server that name this device and are ACCEPTED, DELIVERED or RUNNING,
  // in the copy's order.
  virtual std::vector<api::SessionOp> OpsGiven(std::string_view server) = 0;
  // The copy's states of the session's ops below the sequence number, by sequence number.
  virtual std::map<int64_t, api::SessionOpState> EarlierOps(std::string_view server,
                                                            std::string_view session_id,
                                                            int64_t seq) = 0;
  // Whether the account's session feed is live and was started for that server and token.
  virtual bool OpsLive(std::string_view server, std::string_view token) = 0;
  // Whether the copy shows the op ended (above RUNNING).
  virtual bool OpEnded(std::string_view server, std::string_view op_id) = 0;
  // Reports one state of an op; the server's op as it answered.
  virtual api::SessionOpResult ReportOp(const base::Context& ctx, std::string_view server,
                                        std::string_view token,
                                        const api::ReportSessionOpRequest& req) = 0;
  // A file the sender attached to an op, with its bytes.
  virtual api::ReadSessionOpFileResult ReadOpFile(const base::Context& ctx, std::string_view server,
                                                  std::string_view token,
                                                  std::string_view file_id) = 0;
  // Fires when the copy's ops may have moved; ask again for the next move.
  virtual std::shared_ptr<const base::Signal> OpsMoved() = 0;
  // The title of a session of the account as the copy holds it; empty when it holds none.
  virtual std::string SessionTitle(std::string_view server, std::string_view session_id) = 0;
  // The usernames of accounts, by account id; those it cannot name are left out.
  virtual std::map<std::string, std::string> Usernames(const base::Context& ctx,
                                                       std::string_view server,
                                                       const std::vector<std::string>& ids) = 0;
};

// ---- account memory ----
// What the memory source is told of one input: the prompt of a keyed turn.
struct PromptInfo {
  std::string SessionID, RuntimeID, Turn, Text;
  std::string ProjectID, SubjectID, Workdir, Harness;
  std::vector<std::string> Refs;  // the memory references the person chose
  base::Duration Wait{};          // how long the message waits for its injection
  bool Recall = false;
  bool Start = false;
  std::string OpID, FromSession;
  bool Secretary = false;
};

// The account memory source (the host forwards prompts to the account server).
class MemorySource {
 public:
  virtual ~MemorySource() = default;
  // Tells the source of a prompt; true when an injection for the turn may follow.
  virtual bool Submit(const base::Context& ctx, const PromptInfo& prompt) = 0;
  virtual std::vector<ChosenMemory> Chosen(const std::string& session_id,
                                           const std::string& subject_id,
                                           const std::vector<std::string>& refs) = 0;

  // ---- learning from imported conversations ----
  // What LearnPast queued: turns and the spans they went in, or why nothing was learned.
  struct Learned {
    int32_t Queued = 0;
    int32_t Spans = 0;
    std::string NotLearned;
  };
  // Queues the new turns of imported sessions (session id to its new turn ids) for learning;
  // throws when they cannot be queued.
  virtual Learned LearnPast(const base::Context& ctx,
                            const std::map<std::string, std::vector<std::string>>& turns) = 0;
};

// The account link's deliveries of the server's messages by topic.
using Deliveries = port::Deliveries;

// ---- profile import ----
// The importer of harness profiles (the session module's, over the settings write). Both calls
// throw typed errors; the service keeps the import's receipt.
class ProfileImporter {
 public:
  virtual ~ProfileImporter() = default;
  virtual api::PreviewProfileImportResult Preview(const base::Context& ctx,
                                                  const api::PreviewProfileImportRequest& req) = 0;
  virtual api::ImportProfilesResult Import(const base::Context& ctx,
                                           const api::ImportProfilesRequest& req) = 0;
};

}  // namespace quav::session::service
