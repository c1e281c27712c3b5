// The faces the memory module gives (app/module/memory), all taken by the session module:
// MemorySource (service::Source) by the session service as it is told of each keyed turn's
// prompt, reads the memories the person chose and has imported conversations learnt from;
// TurnIntake (service::SessionFaces) by its upload, which tells which ended turns the account
// server now holds; SessionMemory (service::Service) by its device memory notes and the learning
// from sessions that have settled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace quav::api {
struct Memory;
struct RecallDeviceMemoriesRequest;
struct RecallDeviceMemoriesResult;
struct Turn;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::port {

// ---- the session service's: the account memory of its turns ----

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

// A memory the person chose for a message, as the memory source reads it.
struct ChosenMemory {
  std::string Ref;  // "<memory id>@<version>"
  std::string Title;
  std::string Text;
};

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

// ---- the upload's: the turns that landed ----

// The memory intake as the upload tells it which ended turns the account server now holds.
class TurnIntake {
 public:
  virtual ~TurnIntake() = default;
  // The turns an upload under the account landed (none after an attempt that landed nothing, or
  // with no account when none ran); failures are the intake's to log.
  virtual void TurnsLanded(const base::Context& ctx, const std::string& account,
                           const std::vector<api::Turn>& turns) = 0;
};

// ---- the device memory notes and the learning from settled sessions ----

// The memory module's device memory notes, and the account memory's learning from sessions that
// have settled.
class SessionMemory {
 public:
  virtual ~SessionMemory() = default;
  virtual std::shared_ptr<api::RecallDeviceMemoriesResult> RecallDeviceMemories(
      const base::Context& ctx, const api::RecallDeviceMemoriesRequest& req) = 0;

  virtual void ForgetSession(const base::Context& ctx, std::string_view session_id) = 0;
  virtual void LearnSettledSession(const base::Context& ctx, std::string_view session_id,
                                   base::Time settled_at) = 0;
  // The sessions still waiting to be learnt from.
  virtual std::vector<std::string> PendingLearningSessions(const base::Context& ctx) = 0;
};

}  // namespace quav::port
