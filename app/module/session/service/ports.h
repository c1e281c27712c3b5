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
#include "app/port/agent_references.h"
#include "app/port/modules.h"
#include "app/port/session_ops.h"
#include "app/port/turn_intake.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct PreviewProfileImportRequest;
struct PreviewProfileImportResult;
struct ImportProfilesRequest;
struct ImportProfilesResult;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::session::service {

// The agent module's references to Agents by name, whose renames this module carries over.
using AgentReferences = port::AgentReferences;

// The memory intake: told which ended turns the account server now holds.
using Intake = port::TurnIntake;

// The records copy's session ops as the ops loop asks after them.
using Ops = port::SessionOps;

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
