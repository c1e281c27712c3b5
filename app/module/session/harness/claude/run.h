// The inside of the claude adapter: the run record every part of a run shares, the records the
// program's lines decode into, and the routines of each part. Only the adapter's own sources
// and tests include it.
//
// One run is one `claude` process. Its read loop is the only reader of the program's lines and
// hands each decoded event to `on`; the handshake runs once at the start; the session service's
// tasks call the run operations. One lock, `mu`, guards the record: every event handler and
// every operation that changes the record holds it, and every observation is emitted while it is
// held (emitting never blocks), so observations leave in the order the record changed. Control
// requests are sent under `mu` and awaited without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/obsq/obsq.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::session::harness::claude {

// ---- the program's lines, decoded (event.cc) ----
//
// Every decoder is lenient: a field of an unexpected shape stays empty (text), absent (a list),
// 0 (a number: a JSON number truncated toward zero) or false (a flag), so one odd field never
// makes a line unreadable. Raw JSON fields keep the line's own text of the value (numbers as
// written); empty when the member is absent. The member tables below name each field's member;
// the records whose members are not read as they stand are read in event.cc.

// A control request of the program ("request" of a control_request line).
struct ControlRequest {
  std::string Subtype;
  std::string ToolName;   // "tool_name"
  std::string ToolUseID;  // "tool_use_id"
  std::string Input;      // "input", raw; empty when absent
  std::string Description;
  std::string BlockedPath;               // "blocked_path"
  std::string DecisionReason;            // "decision_reason"
  std::string AgentID;                   // "agent_id"
  bool RequiresUserInteraction = false;  // "requires_user_interaction"
  std::string MCPServerName;             // "mcp_server_name"
  std::string Message;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"subtype", &ControlRequest::Subtype, base::record_json::kLenient},
      base::record_json::Member{"tool_name", &ControlRequest::ToolName,
                                base::record_json::kLenient},
      base::record_json::Member{"tool_use_id", &ControlRequest::ToolUseID,
                                base::record_json::kLenient},
      base::record_json::Member{"input", &ControlRequest::Input, base::record_json::kRaw},
      base::record_json::Member{"description", &ControlRequest::Description,
                                base::record_json::kLenient},
      base::record_json::Member{"blocked_path", &ControlRequest::BlockedPath,
                                base::record_json::kLenient},
      base::record_json::Member{"decision_reason", &ControlRequest::DecisionReason,
                                base::record_json::kLenient},
      base::record_json::Member{"agent_id", &ControlRequest::AgentID, base::record_json::kLenient},
      base::record_json::Member{"requires_user_interaction",
                                &ControlRequest::RequiresUserInteraction,
                                base::record_json::kLenient},
      base::record_json::Member{"mcp_server_name", &ControlRequest::MCPServerName,
                                base::record_json::kLenient},
      base::record_json::Member{"message", &ControlRequest::Message, base::record_json::kLenient},
  };
};

// One control response as received ("response" of a control_response line).
struct Reply {
  std::string Subtype;
  std::string RequestID;  // "request_id"
  std::string Response;   // "response", raw; empty when absent
  std::string Error;
  std::string Code;  // "error_code"

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"subtype", &Reply::Subtype, base::record_json::kLenient},
      base::record_json::Member{"request_id", &Reply::RequestID, base::record_json::kLenient},
      base::record_json::Member{"response", &Reply::Response, base::record_json::kRaw},
      base::record_json::Member{"error", &Reply::Error, base::record_json::kLenient},
      base::record_json::Member{"error_code", &Reply::Code, base::record_json::kLenient},
  };
};

// The streamed part of a stream_event line ("event").
struct StreamEvent {
  std::string Type;
  std::string MessageID;     // "message"."id"
  std::string MessageModel;  // "message"."model"
  std::optional<int64_t> Index;
  std::string BlockType;  // "content_block"."type"
  std::string BlockText;  // "content_block"."text"
  std::string DeltaType;  // "delta"."type"
  std::string DeltaText;  // "delta"."text"
  // The program cuts its texts into UTF-16 pieces: a piece may end with the escape of a high
  // surrogate and the next begin with its low one. Such a half at the end of a text (its
  // U+FFFD left out of the text) or, for a delta, at its start; 0 when there is none.
  char16_t BlockHigh = 0;
  char16_t DeltaLow = 0;
  char16_t DeltaHigh = 0;
};

// "usage" of a result line.
struct ResultUsage {
  int64_t Input = 0;        // input_tokens
  int64_t CacheCreate = 0;  // cache_creation_input_tokens
  int64_t CacheRead = 0;    // cache_read_input_tokens
  int64_t Output = 0;       // output_tokens
  int64_t Thinking = 0;     // output_tokens_details.thinking_tokens
};

// One line of the program.
struct Event {
  std::string Type;
  std::string Subtype;
  std::string SessionID;  // "session_id"
  std::string Sidechain;  // "parent_tool_use_id": not empty for a subagent's side conversation
  std::string UUID;
  std::string Message;                // "message", raw
  std::optional<StreamEvent> Stream;  // "event"
  // result
  std::string Result;
  bool IsError = false;
  std::optional<std::vector<std::string>> Errors;
  int64_t NumTurns = 0;
  std::optional<ResultUsage> Usage;
  std::map<std::string, int64_t> ContextWindows;  // "modelUsage": model to "contextWindow"
  std::string StopReason;                         // "stop_reason"
  std::string TerminalReason;                     // "terminal_reason"
  // assistant
  std::string Error;
  int64_t APIStatus = 0;  // "api_error_status"
  // user
  bool IsReplay = false;     // "isReplay"
  bool IsSynthetic = false;  // "isSynthetic"
  // system
  std::optional<std::vector<harness::Command>> Commands;
  std::string Cwd;
  std::string Model;
  std::string PermissionMode;                             // "permissionMode"
  std::optional<std::vector<std::string>> SlashCommands;  // "slash_commands"
  std::string Version;                                    // "claude_code_version"
  std::string Status;
  std::string CompactResult;  // "compact_result"
  std::string CompactError;   // "compact_error"
  int64_t PreTokens = 0;      // "compact_metadata"."pre_tokens"
  int64_t PostTokens = 0;     // "compact_metadata"."post_tokens"
  int64_t Attempt = 0;
  int64_t MaxRetries = 0;                         // "max_retries"
  int64_t ErrorStatus = 0;                        // "error_status"
  std::optional<std::vector<std::string>> Tasks;  // "tasks": each one's "task_id"
  std::string PatchStatus;                        // "patch"."status"
  std::string TaskID;                             // "task_id"
  std::string TaskType;                           // "task_type"
  std::string SubagentType;                       // "subagent_type"
  std::string Description;
  std::string ToolUseID;         // "tool_use_id"
  bool Background = false;       // "is_backgrounded"
  bool OwnedBySubagent = false;  // "owned_by_subagent"
  std::string FallbackModel;     // "fallback_model"
  std::string Content;
  // command_lifecycle
  std::string CommandUUID;  // "command_uuid"
  std::string State;
  // control_request, control_response, control_cancel_request
  std::string RequestID;  // "request_id": a plain string, or the line does not decode
  std::optional<ControlRequest> Request;
  std::optional<Reply> Response;
};

// None for a line that is not a JSON object, or whose strictly typed parts (request_id, usage,
// event, request, response, modelUsage, compact_metadata, patch, tasks) have the wrong shape.
std::optional<Event> DecodeEvent(std::string_view line);

// What a content_block_delta line carries: the parts of its event that a streamed message takes
// ("event"."index", "event"."delta"."type" and "text" with its halves), and its
// "parent_tool_use_id".
struct StreamDelta {
  std::string Sidechain;
  std::optional<int64_t> Index;
  std::string Type;
  std::string Text;
  char16_t Low = 0;
  char16_t High = 0;
};

// The reader of the lines a streamed reply is mostly made of: it reads only what a delta needs,
// into buffers kept from one line to the next, and leaves every other line to DecodeEvent.
class DeltaReader {
 public:
  // Whether the line is a stream_event whose event is a content_block_delta; then delta() is
  // what DecodeEvent reads of it (its Type "stream_event", its Stream's Type
  // "content_block_delta", Index, DeltaType, DeltaText, DeltaLow and DeltaHigh, its Sidechain).
  // False for any other line, and for one that DecodeEvent refuses or might read otherwise: a
  // member DecodeEvent reads strictly that a delta does not carry, a malformed text.
  bool Read(std::string_view line);
  const StreamDelta& delta() const { return d_; }

  // Where a delta's text begins in the line read last, when its delta and its event close right
  // after it: the bytes before it and what had been read of them there. The program's delta
  // lines of one block begin alike up to their texts, so the next line that begins with these
  // bytes reads as that line did up to there, and is read on from its text.
  struct Mark {
    std::string prefix;  // empty: none
    bool stream = false;
    std::optional<int64_t> index;
    std::string type;
    std::string sidechain;
    // The line's bytes after the ends of its delta and event, as the last line read on from the
    // mark had them (when they hold no other event), the places in them of the plain strings
    // that were passed over (their bytes between the quotes, from and to), and the line's
    // sidechain at its end. The program's lines differ there only in ids: a line whose bytes
    // differ from these only inside those strings, by as many plain bytes, reads as that one.
    bool tailed = false;
    std::string tail;
    std::vector<std::pair<size_t, size_t>> loose;
    std::string ending;
  };

 private:
  bool Resume(std::string_view line);
  // Whether the rest of a line after its delta's text and ends is like the mark's tail.
  bool LikeTail(std::string_view rest) const;

  base::json::Reader r_{std::string_view()};  // for strings with escapes
  StreamDelta d_;
  Mark mark_;
};

// The text deltas of one block that came in a row in one hand-over of lines, their texts
// joined (the read task's, core.cc).
struct JoinedDeltas {
  int64_t index = 0;
  std::string text;
  size_t count = 0;  // 0: none
};

// A content block of an assistant message.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  std::string Input;  // raw

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"type", &ContentBlock::Type, base::record_json::kLenient},
      base::record_json::Member{"text", &ContentBlock::Text, base::record_json::kLenient},
      base::record_json::Member{"id", &ContentBlock::ID, base::record_json::kLenient},
      base::record_json::Member{"name", &ContentBlock::Name, base::record_json::kLenient},
      base::record_json::Member{"input", &ContentBlock::Input, base::record_json::kRaw},
  };
};

// "usage" of an assistant message.
struct MessageUsage {
  int64_t Input = 0;
  int64_t CacheCreate = 0;
  int64_t CacheRead = 0;
  int64_t Output = 0;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"input_tokens", &MessageUsage::Input, base::record_json::kTruncated,
                                base::record_json::kLenient},
      base::record_json::Member{"cache_creation_input_tokens", &MessageUsage::CacheCreate,
                                base::record_json::kTruncated, base::record_json::kLenient},
      base::record_json::Member{"cache_read_input_tokens", &MessageUsage::CacheRead,
                                base::record_json::kTruncated, base::record_json::kLenient},
      base::record_json::Member{"output_tokens", &MessageUsage::Output,
                                base::record_json::kTruncated, base::record_json::kLenient},
  };
};

// The payload of an assistant line. Its content must be a list of objects and its usage an
// object.
struct AssistantMessage {
  std::string ID;
  std::string Model;
  std::string StopReason;  // "stop_reason"
  std::vector<ContentBlock> Content;
  MessageUsage Usage;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"id", &AssistantMessage::ID, base::record_json::kLenient},
      base::record_json::Member{"model", &AssistantMessage::Model, base::record_json::kLenient},
      base::record_json::Member{"stop_reason", &AssistantMessage::StopReason,
                                base::record_json::kLenient},
      base::record_json::Member{"content", &AssistantMessage::Content},
      base::record_json::Member{"usage", &AssistantMessage::Usage, base::record_json::kAfresh},
  };
};

// None when the payload does not decode.
std::optional<AssistantMessage> DecodeAssistant(std::string_view raw);

// A block of a user line's content.
struct UserBlock {
  std::string Type;
  std::string Text;
  std::string ToolUseID;  // "tool_use_id"
  bool IsError = false;   // "is_error"
  std::string Content;    // "content", raw

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"type", &UserBlock::Type, base::record_json::kLenient},
      base::record_json::Member{"text", &UserBlock::Text, base::record_json::kLenient},
      base::record_json::Member{"tool_use_id", &UserBlock::ToolUseID, base::record_json::kLenient},
      base::record_json::Member{"is_error", &UserBlock::IsError, base::record_json::kLenient},
      base::record_json::Member{"content", &UserBlock::Content, base::record_json::kRaw},
  };
};

// The content of a user line: one text, or blocks.
struct UserContent {
  bool IsText = false;
  std::string Text;
  std::vector<UserBlock> Blocks;
};

// None when the payload does not decode.
std::optional<UserContent> DecodeUser(std::string_view raw);

// What the program's answer to "initialize" tells; empty parts where it does not read (all of
// them for a text that is not one JSON object, has bytes that are not UTF-8, a surrogate escape
// without its pair or a number beyond the range of a double).
struct InitReply {
  std::vector<harness::Command> commands;
  // The effort levels of the models that name theirs (null: none) or take no effort, under the
  // model's value and under its resolved model.
  std::map<std::string, std::vector<std::string>> levels;
  std::string mode;     // "current_permission_mode"
  std::string version;  // "claude_code_version"
};
InitReply ReadInit(std::string_view raw);

// ---- the run record ----

// The open turn's state, reset whenever a turn opens or ends.
struct TurnState {
  int64_t context = 0;  // context tokens of the turn's latest assistant message
  std::string command;  // the slash command the turn runs; empty for a message
  bool compact = false;
  bool compacted = false;  // the turn's compaction outcome was reported
  bool boundary = false;   // a compaction boundary was seen
  bool compacting = false;
  std::string failure;  // an error the program reported inside the turn
  EndReason failEnd = EndUnset;
  bool refused = false;  // the model refused without fallback
  EndReason retryEnd = EndUnset;
  bool retrying = false;
  bool checking = false;
  std::string last;               // the uuid of the turn's last top-level assistant event
  std::function<void()> control;  // set while an own command runs as the turn
};

// A user message sent whose turn has not opened yet.
struct PendingTurn {
  std::string uuid;
  std::string turn;
  std::string said;   // for the rewind listing; empty for host input and compactions
  std::string words;  // the person's own words, to name an untitled session
  TurnState t;
  TurnSource source = SourcePerson;
  std::optional<harness::Memory> memory;
  bool started = false;  // the program started it while another turn was open
  std::string join;      // the uuid of the joined line that became this turn
};

// A person's message of this run whose turn opened.
struct Mark {
  std::string uuid;
  std::string said;
};

// A held request waiting for the person.
struct Ask {
  std::string control;   // the program's request id, echoed in the answer
  std::string turn;      // empty for a background subagent's request
  std::string question;  // the first question's text; empty for a permission or a plan
  std::string input;     // the tool input, raw
  std::vector<harness::Question> questions;
};

// Where a control response is put for the one caller waiting for it.
struct ReplySlot {
  std::optional<Reply> got;
};

// A message being or having been streamed.
struct StreamBlock {
  std::string kind;
  std::string text;
  bool closed = false;
  bool shown = false;  // a non-blank text block: part of the body (kept by StreamMessage)
  char16_t high = 0;   // the high surrogate the text ended with, held for the next delta
};

struct StreamMessage {
  std::string id;
  std::string model;
  std::map<int64_t, StreamBlock> blocks;  // by content-block index
  int64_t index = -1;                     // the block started last

  // Lays a complete assistant message over the streamed blocks.
  void snapshot(const AssistantMessage& m);
  // The visible text: the non-blank text blocks in index order, joined by blank lines.
  std::string body() const;

  // The body kept up to date as the blocks change, so that a delta costs its own length; the
  // routines below give how many leading bytes of it are as they were (its whole former size
  // when it only grew at its end or did not change, 0 when it was rebuilt).
  std::string joined;
  int64_t tail = -1;  // the index of the last block in `joined`; -1 when it is empty
  size_t start(int64_t at, StreamBlock block);
  size_t grow(int64_t at, std::string_view delta);
  void rejoin();
};

// One tool call of the run.
struct ToolCall {
  std::string turn;
  std::string name;
  std::string summary;
  std::string description;
  std::string background;  // "shell" or "monitor" for a background task
  std::string task;
  std::string status;  // running, completed, failed, stopped
  std::string input;
  std::string output;
  std::string outputFile;
  std::vector<std::string> edits;
};

// What an own slash command answers.
struct CommandAnswer {
  std::string text;
  std::vector<std::string> offers;
};

using CommandFunc = std::function<CommandAnswer(const base::Context&)>;

struct McpServer;  // render.h

// The state of one run of the claude adapter: one `claude` process and everything of it the
// parts below share, from its conversation and turns to the tool calls, the control requests
// and the launch files. Adapter::Open makes it, starts it (begin) and hands it to the session
// service, which holds it as its harness::Run (LiveRun::run) and calls it from several tasks at
// once; tests make one through claude_testing.h and own_testing.h. Close ends the run and its
// waits; the tasks of `work` are joined when the last holder lets it go (the destructor), so
// none outlives the run. One lock, `mu`, guards the record; `launchMu` only the launch files.
struct ClaudeRun : public harness::Run,
                   public Compactor,
                   public Interrupter,
                   public Joiner,
                   public Tuner,
                   public Finisher,
                   public MCPRunner,
                   public std::enable_shared_from_this<ClaudeRun> {
  // The record of a run opened with these start records. `fresh` is the new conversation id
  // given with --session-id; empty for a resumed run. Starts no task (see begin).
  ClaudeRun(RunSpec spec, base::TimeSource* clock, std::string fresh);
  // Closes the run and joins its tasks.
  ~ClaudeRun() override;
  ClaudeRun(const ClaudeRun&) = delete;
  ClaudeRun& operator=(const ClaudeRun&) = delete;

  // Starts the read loop and the handshake (which may take `wait`).
  void begin(base::Duration wait);

  // ---- the harness run (core.cc, adapter.cc, turns.cc, control.cc, live.cc) ----
  std::vector<std::string> Args() override;
  StringMap Env() override;
  std::vector<std::string> Unset() override;
  Receiver<Observation> Observations() override;
  void Close() override;
  void Finish() override;
  void Submit(const base::Context& ctx, const Input& in) override;
  void Respond(const base::Context& ctx, const std::string& request_id,
               const harness::Answer& answer) override;
  void Compact(const base::Context& ctx, const std::string& instructions) override;
  void Interrupt(const base::Context& ctx) override;
  std::string Join(const base::Context& ctx, const Input& in) override;
  void Tune(const base::Context& ctx, const harness::Settings& settings) override;
  std::vector<MCPServer> MCPServers(const base::Context& ctx) override;
  void ControlMCPServer(const base::Context& ctx, const std::string& server,
                        const MCPAction& action) override;

  // ---- the control protocol, the read loop and the end of turns (core.cc) ----
  // Encodes nothing: writes one JSON line through the channel; the channel's error as it is.
  void send(const base::Context& ctx, std::string_view json);
  // Sends one control request ({"subtype": subtype} plus the members of `fields`, a JSON object
  // text or empty) and gives its id and reply slot. ErrRunEnded once stopped; a frame not
  // delivered gives the channel's error; one whose delivery is uncertain fails the run.
  std::pair<std::string, std::shared_ptr<ReplySlot>> requestLocked(const base::Context& ctx,
                                                                   const std::string& subtype,
                                                                   std::string_view fields);
  // The raw "response" of a success reply; a Refusal for any other reply; the caller's context
  // error (the wait forgotten); ErrRunEnded when the run ends or its read loop does.
  std::string await(const base::Context& ctx, const std::string& subtype, const std::string& id,
                    const std::shared_ptr<ReplySlot>& slot);
  // requestLocked under mu, then await without it.
  std::string call(const base::Context& ctx, const std::string& subtype,
                   std::string_view fields = {});
  // The applied "model" and "effort" of get_settings.
  std::pair<std::string, std::string> settings(const base::Context& ctx);
  // Hands a control response to its waiter; one nobody waits for is dropped.
  void replyLocked(const Reply& r);
  // The read loop's task.
  void read(std::stop_token stop);
  // Takes every line of one hand-over, in order: each delta read by `deltas`, the text deltas of
  // one block that came in a row (of the conversation itself, without surrogate halves) applied
  // as one, as the update of a reader that lags folds them; every other line decoded whole and
  // handed to `on`. `joined` is kept from one hand-over to the next. True when the last line was
  // such a text delta: the reply's text is going on, and more of it may gather before the next.
  bool takeAll(std::span<const std::string_view> lines, DeltaReader& deltas, JoinedDeltas& joined);
  // The same for the lines of a hand-over from the channel's Lines, and empties it.
  void takeAll(std::deque<std::string>& batch, DeltaReader& deltas, JoinedDeltas& joined);
  // The dispatcher of one decoded line.
  void on(const base::Context& ctx, const Event& e);
  void fail(const std::string& text);
  void failLocked(const std::string& text, const std::string& reason, Resolution resolution);
  // The common end of a turn: keep is true when the run goes on.
  void endTurnLocked(Resolution resolution, const std::string& reason, bool keep, Observation end);
  // KindReady when no turn is open or pending, the run is ready and not stopped.
  void readyLocked();
  // Stopped, or the queue closed.
  bool endedLocked() const;
  void emitLocked(Observation&& o);
  void emitLocked(const Observation& o) { emitLocked(Observation(o)); }
  void emitLocked(std::vector<Observation> os);

  // ---- the handshake and the launch files (adapter.cc) ----
  void handshake(base::Duration wait);
  // The path of the private launch file `name` holding `text` (`what` it holds, for errors),
  // written on the first call (in the run's folder of its own, 0700, the file 0600); the same
  // path on later calls.
  std::string launchFile(const std::string& name, const std::string& what, const std::string& text);
  // Removes the launch files and their folder, once the run has ended.
  void dropLaunchFiles() noexcept;

  // ---- turns, joins and interrupts (turns.cc) ----
  // Sends a new turn; ErrNotAtPrompt unless the run is ready and idle.
  void start(const base::Context& ctx, const std::string& content_json, TurnSource source,
             std::optional<harness::Memory> memory, TurnState t);
  // A command_lifecycle line.
  void commandLifecycle(const Event& e);
  bool startedLocked(const std::string& uuid);
  bool joinedLocked(const std::string& uuid);
  // Opens the pending turn.
  void openLocked();
  // Opens a turn the program began by itself.
  void ownLocked();
  void stopTasks(const base::Context& ctx, const std::vector<std::string>& ids);

  // ---- streamed messages and the conversation events (events.cc, stream.cc) ----
  // `m` is the event's message as DecodeAssistant reads it (nothing for a subagent's).
  void assistant(const Event& e, const std::optional<AssistantMessage>& m);
  void user(const Event& e);
  void result(const Event& e);
  Observation endOf(const Event& e);
  void goalReplyLocked(const std::string& text);
  void partialLocked(const Event& e);
  // The message being streamed, while a turn is open and the run not stopped; else null.
  StreamMessage* streamedLocked();
  // No message is being streamed from now on.
  void endStreamLocked();
  // A content_block_delta's delta (its event's index, the delta's type, text and halves) for the
  // message being streamed.
  void deltaLocked(const std::optional<int64_t>& index, std::string_view type,
                   std::string_view text, char16_t low, char16_t high);
  // A content_block_delta line as DeltaReader reads it: what `on` does with its event.
  void onDelta(const StreamDelta& d);
  // Whether the event belongs to a message of an earlier turn; `m` is an assistant event's
  // message, decoded.
  bool pastMessageLocked(const Event& e, const AssistantMessage* m);
  // Reports the text of an assistant message of the open turn (from the streamed blocks when it
  // was streamed, else the reply text appended to what it showed).
  void assistantMessageLocked(const AssistantMessage& m, const std::string& reply);
  void messageLocked(const std::string& id, const std::string& text, const std::string& model);
  // Forgets the messages reported (order, texts, models): a new turn's begin.
  void forgetTextsLocked();
  // The same, told that the first `same` bytes of text are what was recorded for the id when the
  // recorded text is that long (so that only the rest is compared and copied).
  void messageLocked(const std::string& id, const std::string& text, const std::string& model,
                     size_t same);
  void messageActivityLocked();

  // ---- permission prompts and questions (control.cc) ----
  void control(const base::Context& ctx, const Event& e);
  void cancelRequest(const Event& e);
  bool refuseLocked(const base::Context& ctx, const std::string& id, const std::string& text);

  // ---- tool calls and background tasks (tools.cc) ----
  void toolUseLocked(const std::string& turn, const std::string& id, const std::string& name,
                     std::string_view input);
  void toolResultLocked(const std::string& id, bool is_error, const std::string& text);
  bool taskStartedLocked(const Event& e);
  bool taskEndedLocked(const std::string& task_id, const std::string& status);
  void stopToolsLocked(const std::string& turn, bool all);
  void toolLocked(const std::string& key, const ToolCall& call);

  // ---- system events (system.cc) ----
  void system(const Event& e);
  void compactionLocked(Observation o);
  void countLocked(const std::function<void(std::set<std::string>&)>& change);
  void commandsLocked(const std::vector<harness::Command>& list);
  void initLocked(const Event& e);

  // ---- live settings, tool servers and title (live.cc) ----
  void nameLocked(const std::string& words);
  void name(const std::string& words);
  // The name of the host's own tool server in the run's Assist; empty without one.
  std::string ownServer() const;

  // ---- own slash commands (own.cc) ----
  // The command's function when the text names one of the adapter's own commands.
  std::optional<CommandFunc> controlCommand(const std::string& text);
  void runControl(const base::Context& ctx, const std::string& name, CommandFunc fn);
  CommandAnswer rewind(const base::Context& ctx, const std::string& args);
  CommandAnswer mcp(const base::Context& ctx, const std::string& args);
  // The function of a query command: the request with no fields, its response rendered.
  CommandFunc ask(const std::string& subtype, std::string (*render)(std::string_view));
  std::string btw(const base::Context& ctx, const std::string& question);
  CommandAnswer mcpLogin(const base::Context& ctx, const std::string& server);
  std::vector<McpServer> mcpStatus(const base::Context& ctx);
  // The follow-up commands for the listed servers; none for the own server or a nameless one.
  std::vector<std::string> mcpOffers(const std::vector<McpServer>& servers) const;

  // ---- the record; every field after mu is guarded by it ----
  RunSpec spec;
  std::unique_ptr<obsq::Queue> q;
  base::Signal reading;     // notified when the read loop ends
  std::stop_source cancel;  // the run's own context's stop; requested when the run ends
  base::Context ctx;        // the run's own context
  const std::string fresh;  // the --session-id conversation; empty for a resumed run
  base::TimeSource* clock;  // the adapter's clock; null: the system's

  std::mutex mu;
  std::condition_variable_any replied;  // waited on with mu: a reply came, or the run ended
  bool ready = false;
  int64_t turns = 0;
  std::string turn;
  TurnState t;
  std::optional<PendingTurn> pending;
  bool lifecycle = false;  // the program reports command lifecycles
  std::string joining;
  bool goal = false;
  std::map<std::string, Ask> asks;
  std::map<std::string, std::string> seen;  // the program's request id to its key
  bool stopped = false;
  std::string interrupting;
  bool tuning = false;
  int64_t next = 0;
  std::map<std::string, std::shared_ptr<ReplySlot>> waits;
  std::vector<std::string> order;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> models;
  // The entries of texts and models of the message reported last: a reply's every delta is of
  // one message, and finds them without a look-up. Cleared with them (forgetTextsLocked).
  struct Recent {
    std::string id;
    std::string* text = nullptr;
    std::string* model = nullptr;
  };
  Recent recent;
  std::optional<std::string> stream;   // the id of the message being streamed
  StreamMessage* streaming = nullptr;  // its entry of streams, set and reset with it
  std::map<std::string, StreamMessage> streams;
  std::map<std::string, std::string> messageTurns;
  std::string conv;
  bool resetting = false;
  std::map<std::string, std::vector<std::string>> levels;
  std::string cwd;
  std::string model;
  std::string mode;
  std::string version;
  std::map<std::string, harness::Command> commands;
  std::vector<std::string> names;
  std::deque<Mark> marks;
  bool named = false;
  std::set<std::string> agents;
  std::set<std::string> background;
  std::set<std::string> echoes;
  std::set<std::string> running;
  std::map<std::string, ToolCall> tools;
  std::map<std::string, std::string> tasks;
  std::set<std::string> asked;

  // The launch files, apart from mu: Args is asked while the handshake may hold mu waiting for
  // the process that Args is needed to start.
  std::mutex launchMu;    // guards launchDir and launchFiles
  std::string launchDir;  // the private folder of the launch files; empty once removed
  std::map<std::string, std::string> launchFiles;  // name -> path, as written

  base::Tasks work;  // last: the read loop, the handshake, naming and own commands
};

// ---- the launch (adapter.cc) ----

// The session mode to the program's permission mode; "manual" for any other mode.
std::string PermissionMode(std::string_view mode);
// A random version-4 UUID in lowercase hexadecimal.
std::string NewUUID();

// ---- turns (turns.cc) ----

// The content of the user message for an input: a person's message as a JSON list of text
// blocks (one per input block and one for the words), a command or a host event as one JSON
// string.
std::string content(const Input& in);
// The name of a slash command: its first word without one leading "/"; empty for a blank text.
std::string commandName(std::string_view text);

// ---- the program's files (files.cc) ----

// The configuration folder: CLAUDE_CONFIG_DIR (env first, then this process), else the home
// folder's ".claude". Throws "claude: home directory is not set" or the platform's failure.
std::string claudeDir(const StringMap* env);
std::string configDirVar(const std::string& dir, const StringMap& env);
std::string homeOf(const std::string& dir, const StringMap& env);
// The user settings file.
std::string settingsPath(const std::string& dir, const StringMap& env);
// Whether the program keeps a transcript of the conversation.
bool kept(const StringMap& env, const std::string& dir, const std::string& id);
// Whether a bypass start must be refused: the effective user is root outside a sandbox.
bool rootRefused(const StringMap& env, const UidFunc& euid);

// ---- own slash commands (own.cc) ----

// The adapter's own commands, in their fixed order.
const std::vector<harness::Command>& ownCommands();
// The name (without "/") and the arguments of a command line.
std::pair<std::string, std::string> commandLine(std::string_view text);
// The extracts of a user message's content (a JSON string or a list of text blocks).
std::string said(std::string_view content_json, TurnSource source, const TurnState& t);
std::string words(std::string_view content_json, TurnSource source, const TurnState& t);

// ---- tool calls (tools.cc) ----

// Whether a tool call asks to run in the background.
bool backgroundCall(const std::string& name, std::string_view input);
// The text of a tool result's raw content: a JSON string, or its text blocks joined by "\n".
std::string resultText(std::string_view content);

// ---- how a turn ended (events.cc) ----

// The failure text of a result: its "result", else its "errors" (diagnostic entries left out
// while others remain), else its subtype.
std::string why(const Event& e);
// The end reason a failure's terminal reason and text suggest.
EndReason failureEnd(std::string_view reason, std::string_view text);
// Whether one of the codes stands in the text as a number of its own.
bool status(std::string_view text, std::initializer_list<std::string_view> codes);
// Whether the text tells that the model's service could not be reached.
bool unreachable(std::string_view text);
// Whether the text contains one of the words.
bool has(std::string_view text, std::initializer_list<std::string_view> words);
// A stop hook's judgement without its bracketed label.
std::string feedback(std::string_view text);

// ---- transcripts (history.cc) ----

// The conversation's transcript, relative to the configuration folder.
std::string transcriptPath(const base::Context& ctx, const std::string& folder,
                           const std::string& id);

}  // namespace quav::session::harness::claude
