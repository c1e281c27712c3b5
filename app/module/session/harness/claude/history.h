// The program's transcripts as the history and activity readers see them: the pure routines
// and the folded states of history.cc and activity.cc, declared for their tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/capability.h"
#include "app/module/session/harness/internal/jsonl/members.h"
#include "app/module/session/harness/observation.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace quav::session::harness::claude {

// ---- reading members of one JSON value (history.cc) ----
//
// Each reader takes the whole next value. A value of another kind is skipped and answers false;
// null answers true and leaves the target as it is.
namespace member {

using base::json::Reader;
using base::json::Token;

bool Text(Reader& r, std::string& out);
bool Flag(Reader& r, bool& out);
// An integer written without fraction or exponent, within 64 bits.
bool Int(Reader& r, int64_t& out);

// The members of an object, the elements of an array (both false for null too) and the end of
// the text, as the transcript layer walks them.
using jsonl::Array;
using jsonl::AtEnd;
using jsonl::Object;

}  // namespace member

// ---- transcript history (history.cc) ----

// The configuration folder of the conversation an ActivitySpec names: claudeDir of its
// environment, a relative one taken inside its folder. A conversation id that is empty or holds
// a slash or a backslash fails with the platform's not-exist failure.
std::string specFolder(const ActivitySpec& spec);

// Whether version a is newer than version b (dotted parts, numbers compared as numbers).
bool newerVersion(std::string_view a, std::string_view b);
// The command line of a slash command's prompt: "/name args", from its command-name and
// command-args tags.
std::string slashLine(std::string_view text);

// ---- subagent and workflow activity (activity.cc) ----

// start + duration when both are given; else `at` when it is set and not before start (or there
// is no start); else the zero time.
base::Time endedAt(base::Time start, base::Time at, int64_t duration_ms);

// Whether a text is a background task's notice.
bool taskNotice(std::string_view text);
// Whether an id names a workflow run, and whether an agent id may name files.
bool runID(std::string_view id);
bool agentID(std::string_view id);

// The numbers of a task notice.
struct notified {
  base::Time at{};
  int64_t durationMs = 0;
  int64_t tokens = 0;
  int64_t tools = 0;
};

struct blockInput {
  std::string description;
  std::string subagent_type;
  bool run_in_background = false;
  std::string resume;
};

struct contentBlock {
  std::string type;
  std::string id;
  std::string name;
  std::string tool_use_id;
  bool is_error = false;
  blockInput input;
};

// A tool result's "toolUseResult".
struct toolResult {
  std::string agentId;
  bool isAsync = false;
  std::string runId;
  std::string taskType;
  std::string workflowName;
  std::string resolvedModel;
  int64_t totalDurationMs = 0;
  int64_t totalTokens = 0;
  int64_t totalToolUseCount = 0;
  std::optional<harness::SubagentUsage> usage;
};

// One transcript line, decoded for the activity fold.
struct transcriptLine {
  bool malformed = false;
  bool skip = false;
  std::string kind;
  base::Time at{};
  bool attachment = false;
  bool noted = false;
  std::string note;
  notified notice;
  std::vector<contentBlock> blocks;
  bool noBlocks = false;
  std::string text;
  toolResult result;
};

// Reads only the line and the conversation id, so it may run on several threads at once.
transcriptLine decodeLine(std::string_view conversation, std::string_view line);

struct workflowRun {
  std::string id;
  std::string label;
};

struct transcriptState {
  std::vector<harness::Subagent> rows;  // in order of their start
  std::vector<workflowRun> runs;
  std::map<std::string, size_t> indices;  // tool-use id to row
  std::map<std::string, bool> background;
  std::set<std::string> launched;
  bool matched = false;
  bool malformed = false;

  // Folds one line; false stops.
  bool fold(const transcriptLine& l);
  void endTask(std::string_view text, base::Time at, int64_t duration, int64_t tokens,
               int64_t tools);
};

transcriptState newTranscriptState();

// What was read of one workflow agent's own files.
struct agentRead {
  std::optional<platform::FileInfo> meta;
  std::optional<platform::FileInfo> transcript;
  bool metaRead = false;
  bool edges = false;
  bool head = false;
  std::string metaModel;
  std::string model;
  base::Time started{};
  base::Time ended{};
  std::optional<harness::SubagentUsage> usage;

  void apply(harness::Subagent& row) const;
};

struct journalState {
  std::vector<harness::Subagent> rows;
  std::map<std::string, size_t> indices;  // agent id to row
  bool malformed = false;
  std::map<std::string, agentRead> measured;

  // Folds one journal line; false stops.
  bool line(std::string_view b);
};

// Reads the meta file and the transcript of agent `id` in `agents` (relative to `folder`).
agentRead readAgent(const base::Context& ctx, const std::string& folder, const std::string& agents,
                    const std::string& id);
// Fills in what the agent's own files tell, reading them only when they changed.
void measureAgent(const base::Context& ctx, journalState& state, const std::string& folder,
                  const std::string& agents, harness::Subagent& row);

}  // namespace quav::session::harness::claude
