// The account memory as the session service asks for it: told of each keyed turn's prompt, read
// for the memories the person chose, and asked to learn from imported conversations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"

namespace quav::api {
struct Memory;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::port {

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

}  // namespace quav::port
