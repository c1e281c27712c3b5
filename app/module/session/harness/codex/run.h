// The inside of the codex adapter: the run record every part of a run shares, the records the
// program's messages decode into, and the routines of each part, grouped by the file that holds
// them. Only the adapter's own sources and tests include it.
//
// One run is one `codex app-server` process. The program's lines have one reader, which takes
// all that wait at once (`takeAll`): it hands each reply to `reply`, each request of the program
// to `request` and each notification to `notice`, but for the streamed deltas, read in one pass
// and applied straight away where nothing waits to be replayed (`streamed`), the message deltas
// of one item that came together as one. Over a channel that feeds its lines (LineFeed) they
// are taken on the task that read them, a hand-over at a time, while the read task waits for
// their end, so a delta costs no hand-off between tasks; over any other the read task takes
// them. The start-up runs once as a task of its own; the session service's tasks call the run
// operations.
//
// Locks: `mu` guards the record (every field after it); `writeMu` only serialises writes to the
// channel. When both are held, `mu` is taken first: answers to the program's requests are
// written under `mu`, so an answer and the observation that reports it cannot be overtaken.
// `write` never takes `mu`; `callWith` takes it briefly and writes without it. Observations are
// emitted under `mu` (emitting never blocks), so their order is the order the record changed;
// the end of a turn is one Emit. Routines whose name ends in "Locked", and every routine marked
// REQUIRES mu, expect the caller to hold `mu`.
//
// Tasks: the read task, the start-up, the command listing, one confirmation task per turn
// start, the task of Finish, the own commands and every timer are started on `work`, with
// contexts derived from the run's own context `ctx`. Close cancels that context, joins them all
// and the observation queue's pump, and starts no task after, so nothing of a run outlives its
// Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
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

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/json.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/jsonl/members.h"
#include "app/module/session/harness/internal/obsq/obsq.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/record_json.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::base::json {
class Reader;
}  // namespace quav::base::json

namespace quav::session::harness::jsonl {
template <typename T>
class Cache;
}  // namespace quav::session::harness::jsonl

namespace quav::session::harness::codex {

namespace rj = base::record_json;

// ---- the program's messages, decoded (decode.cc) ----

struct RpcError {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"code", &RpcError::Code, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"message", &RpcError::Message, rj::kLenient}};
};

// One line of the program: a reply (an id, no method), a request (an id and a method) or a
// notification (no id).
struct Message {
  bool HasID = false;    // "id" is there and not null
  Json ID;               // the id as sent; null when absent
  int64_t IDNumber = 0;  // "id" as a whole number; 0 when it is not a number
  std::string Method;
  Json Params;                    // null when absent
  std::string ParamsText;         // "params" as its text reads; empty when absent
  std::optional<Json> Result;     // "result", when there
  std::optional<RpcError> Error;  // "error", when it is an object
  // "params" is read twice: as a tree for the requests and replies, and as its text for the
  // records that notifications read; "id" as a tree and as the number a reply is matched by.
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &Message::ID, rpcjson::kTree},
                 rj::Member{"id", &Message::IDNumber, rpcjson::kWhole, rj::kLenient},
                 rj::Member{"method", &Message::Method, rj::kLenient},
                 rj::Member{"params", &Message::Params, rpcjson::kTree},
                 rj::Member{"params", &Message::ParamsText, rj::kRaw},
                 rj::Member{"result", &Message::Result, rpcjson::kTree},
                 rj::Member{"error", &Message::Error, rj::kLenient}};
};

// None for a line that is not a JSON object.
std::optional<Message> DecodeMessage(std::string_view line);
// As DecodeMessage, for the read task: a notification of the events a run reads from the text of
// its params alone (EventMethod) leaves Params null, so a streamed delta's params are not made
// into a tree too; ParamsTree makes it when it is wanted.
std::optional<Message> DecodeReadMessage(std::string_view line);
// The params as a tree: Params, or the tree of ParamsText when DecodeReadMessage left it out.
Json ParamsTree(const Message& m);
// The notifications whose params a run reads as an Event.
bool EventMethod(std::string_view method);

// The failure of a turn or of a model call ("error" of a notification, of a turn).
struct TurnError {
  std::string Message;
  Json Info;                   // "codexErrorInfo", as sent: a string, or an object of one member
  int64_t HTTPStatusCode = 0;  // "httpStatusCode"
  // The end reason of a failed turn (ends.cc).
  EndReason reason() const;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"message", &TurnError::Message, rj::kLenient},
      rj::Member{"codexErrorInfo", &TurnError::Info, rpcjson::kTree},
      rj::Member{"httpStatusCode", &TurnError::HTTPStatusCode, rpcjson::kWhole, rj::kLenient}};
};

// The counts of one model call ("last" of "tokenUsage").
struct CallUsage {
  int64_t Total = 0;       // totalTokens
  int64_t Input = 0;       // inputTokens
  int64_t Cached = 0;      // cachedInputTokens
  int64_t Output = 0;      // outputTokens
  int64_t Reasoning = 0;   // reasoningOutputTokens
  int64_t CacheWrite = 0;  // cacheWriteInputTokens
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"totalTokens", &CallUsage::Total, rpcjson::kWhole, rj::kLenient},
      rj::Member{"inputTokens", &CallUsage::Input, rpcjson::kWhole, rj::kLenient},
      rj::Member{"cachedInputTokens", &CallUsage::Cached, rpcjson::kWhole, rj::kLenient},
      rj::Member{"outputTokens", &CallUsage::Output, rpcjson::kWhole, rj::kLenient},
      rj::Member{"reasoningOutputTokens", &CallUsage::Reasoning, rpcjson::kWhole, rj::kLenient},
      rj::Member{"cacheWriteInputTokens", &CallUsage::CacheWrite, rpcjson::kWhole, rj::kLenient}};
};

struct EventTurn {
  std::string ID;
  std::string RootTurnID;      // rootTurnId
  std::string ParentThreadID;  // parentThreadId
  std::string Status;
  std::optional<TurnError> Error;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"id", &EventTurn::ID, rj::kLenient},
                 rj::Member{"rootTurnId", &EventTurn::RootTurnID, rj::kLenient},
                 rj::Member{"parentThreadId", &EventTurn::ParentThreadID, rj::kLenient},
                 rj::Member{"status", &EventTurn::Status, rj::kLenient},
                 rj::Member{"error", &EventTurn::Error, rj::kLenient}};
};

// The params of a routed notification. Empty "turnId", "rootTurnId" and "parentThreadId" take
// the same members of "turn".
struct Event {
  std::string ThreadID;
  std::string TurnID;
  std::string RootTurnID;
  std::string ParentThreadID;
  std::optional<EventTurn> Turn;
  std::string ItemID;  // itemId
  Json Item;           // "item"; null when absent
  std::string Delta;
  std::optional<CallUsage> Last;  // "tokenUsage"."last"
  std::optional<int64_t> Window;  // "tokenUsage"."modelContextWindow"
  std::optional<TurnError> Error;
  std::string Message;
  bool WillRetry = false;      // willRetry
  int64_t HTTPStatusCode = 0;  // httpStatusCode
  Json Status;                 // "status", as sent
};

// None when the params are not an object: given as their text, or as a tree.
std::optional<Event> ReadEventParams(std::string_view params);
// As ReadEventParams for the params of a delta (DeltaMethod), which carry none of the members of
// the other notices: the same Event, read faster.
std::optional<Event> ReadDeltaParams(std::string_view params);
bool DeltaMethod(std::string_view method);

// A streamed delta's line as ReadDeltaLine reads it: its method and the routing members of its
// params, each the bytes of the line itself where they stand as they are, else decoded into one
// of `rooms`, which keep their room from one line to the next. They are good while both the
// line and the record are; the record is not copied, so that none of them points into another.
struct DeltaNotice {
  DeltaNotice() = default;
  DeltaNotice(const DeltaNotice&) = delete;
  DeltaNotice& operator=(const DeltaNotice&) = delete;
  std::string_view Method;
  bool Output = false;  // of a command's output (outputDelta), else of a message's text
  std::string_view ThreadID;
  std::string_view TurnID;
  std::string_view RootTurnID;
  std::string_view ParentThreadID;
  std::string_view ItemID;
  std::string_view Delta;
  std::string rooms[8];
  // The bytes of the line before up to its delta, when that was its last member: a line that
  // begins with them is read from there.
  std::string prefix;
};
// Reads a line of a streamed delta (DeltaMethod) in one pass, in the shape the program writes
// it: an object of "method" and "params" (and members of no name the decode knows, passed
// over), the params an object of strings. Where it answers true, the line decodes
// (DecodeReadMessage) as a notification of that method, and its params (ReadDeltaParams) as
// these members; it answers false, leaving `out` in no particular state, for every other line
// and for what it does not take: names in another case or repeated, a member of another kind,
// a nested value, "turn" or "item", a surrogate escape, bytes that are not UTF-8. Those take
// the whole decode.
bool ReadDeltaLine(std::string_view line, DeltaNotice& out);
std::optional<Event> ReadEvent(const Json& params);
std::optional<TurnError> ReadTurnError(const Json& v);

// The message deltas of one item that came in a row in one hand-over of lines, their texts
// joined (the read task's, core.cc): lines [from, from + count) of the hand-over.
struct JoinedDeltas {
  std::string thread;
  std::string turn;
  std::string item;
  std::string text;
  size_t from = 0;
  size_t count = 0;
};

// What the read task keeps from one hand-over of lines to the next.
struct LineRoom {
  DeltaNotice delta;
  JoinedDeltas joined;
};

// ---- the run record's parts ----

// What a waiting request receives.
struct RpcReply {
  Json Result;  // "result"; null when absent
  std::string Err;
  int64_t Code = 0;
  std::optional<harness::Goal> Goal;  // filled by goalReply
  bool error() const { return !Err.empty() || Code != 0; }
};

// Where a reply is put for its one waiter (guarded by mu; `replied` is notified).
struct ReplySlot {
  std::optional<RpcReply> got;
};

// A goal request's mark on its reply wait.
struct GoalRequest {
  std::string thread;
  std::string method;
  bool newGoal = false;
};

struct RootTurn;

// One awaited request.
struct RpcWait {
  std::shared_ptr<ReplySlot> slot;
  std::shared_ptr<RootTurn> turn;   // the turn a turn start or compaction opened
  std::optional<GoalRequest> goal;  // a goal request
};

// A turn start given up after turnWait, whose late reply is still accepted until `until`.
struct UnconfirmedStart {
  std::shared_ptr<RootTurn> turn;
  int64_t id = 0;
  base::Instant until{};  // a reading of the run's steady clock
};

// One stop attempt of a turn, shared by everyone who asks to stop it meanwhile.
struct Interruption {
  base::Signal done;
  std::exception_ptr err;  // set before done fires; null on success
};

struct CompactionBoundary {
  std::string item;  // the contextCompaction item's id
  int64_t before = 0;
  int64_t after = 0;
  bool completed = false;
  bool reported = false;
};

// The key of an item payload: thread, Codex turn and item ids.
struct ItemKey {
  std::string thread;
  std::string turn;
  std::string item;
  auto operator<=>(const ItemKey&) const = default;
};

// One tool call of a turn.
struct ToolState {
  harness::Tool tool;    // as last reported
  std::string live;      // streamed output, its last 65,536 bytes
  base::Instant sent{};  // when streamed output was last reported (steady reading)
  std::shared_ptr<std::stop_source> flush;  // the pending flush timer
  // items.cc: streamed output was reported once (`sent` is then a reading, not its zero).
  bool reported = false;
};

// One question asked inside an asynchronous agent message.
struct AsyncQuestion {
  std::string Title;
  std::vector<std::string> Options;
};

struct AskedItem {
  std::string id;
  std::vector<AsyncQuestion> questions;
};

// One turn of the host on the main thread.
struct RootTurn {
  std::string id;      // "t1", "t2", ...
  std::string native;  // Codex's turn id once bound
  bool ended = false;
  bool shrunk = false;             // a compaction completed inside the turn
  bool compacting = false;         // started with thread/compact/start
  std::vector<std::string> order;  // agent-message item ids, by first visible text
  std::string streamedItem;        // the item whose message id was made last (items.cc)
  std::string streamedMessage;     // its message id: this turn's id, "/" and the item's
  std::map<std::string, std::string, std::less<>> texts;  // item id to its text so far
  std::map<std::string, std::string, std::less<>> blank;  // white space held back
  std::map<ItemKey, Json> items;  // the latest payload of each item; at most 512
  std::shared_ptr<Interruption> stop;
  TurnSource source = SourcePerson;
  harness::Activity activity = ActivityNone;
  std::optional<harness::Memory> memory;  // injection id and refs, until the start is confirmed
  std::optional<Observation> completion;  // the end, when it came before the confirmation
  std::optional<CompactionBoundary> compaction;
  std::map<std::string, ToolState, std::less<>> tools;  // by item id
  std::vector<AskedItem> asked;
  std::function<void()> control;  // cancels the own command running as this turn
  std::optional<harness::Usage> usage;
};

// One registered sub-agent thread.
struct ChildThread {
  std::shared_ptr<RootTurn> owner;
  std::string turn;                                        // its current Codex turn
  std::map<std::string, std::shared_ptr<RootTurn>> turns;  // its Codex turns' host turns
  harness::Subagent agent;
};

// A running sub-agent turn, to interrupt.
struct ChildTurn {
  std::string thread;
  std::string turn;
};

// One open request in `asks`.
struct Pending {
  Json id;                               // the JSON-RPC id as sent; null for a question group
  std::string method;                    // or "request_user_input_async" for a question group
  std::string question;                  // the one question's id of requestUserInput
  std::vector<harness::Question> asked;  // a question group's questions
  std::string turn;                      // the owning host turn's id; may be empty
  std::string thread;
  std::string native;  // the request's Codex turn
};

// A notification held back until its turn or thread is known.
struct BufferedNotice {
  Message message;
  Event event;
  base::Instant at{};  // when it arrived (steady reading)
  size_t bytes = 0;    // the size of its params
};

// What an own slash command answers.
struct CommandOut {
  std::string text;
  std::vector<std::string> offers;
};

using CommandFunc = std::function<CommandOut(const base::Context&)>;

// How a wait for a reply ended.
enum class WaitEnd { kReply, kClosed, kReadEnded, kContext };

// ---- the run ----

// The state of one run of the codex adapter: one `codex app-server` process and everything of
// it the parts above share, from the thread it opened and its turns to the open requests, the
// held questions and the timers. Adapter::Open makes it, starts it (begin) and hands it to the
// session service, which holds it as its harness::Run (LiveRun::run) and calls it from several
// tasks at once; tests make one through codex_testing.h. Close, which the destructor also runs,
// ends and joins every task of `work`, so nothing of the run outlives it. The locks are the file
// comment's: `mu` guards every field after it, `writeMu` orders the writes to the channel.
struct AppServerRun : public harness::Run,
                      public Compactor,
                      public Interrupter,
                      public Finisher,
                      public Goaler,
                      public MCPRunner,
                      public std::enable_shared_from_this<AppServerRun> {
  // The record of a run; starts no task (see begin). `wait` is the adapter's Start (10 s when not
  // positive); `clock` the adapter's Now (null: the system's).
  AppServerRun(RunSpec spec, base::TimeSource* clock, base::Duration wait);
  // Closes the run and joins its tasks.
  ~AppServerRun() override;
  AppServerRun(const AppServerRun&) = delete;
  AppServerRun& operator=(const AppServerRun&) = delete;

  // Starts the read task; with `startup`, the read task starts the start-up once the channel's
  // lines are open (tests of later parts skip it and set `thread` themselves).
  void begin(bool startup = true);

  // ---- the harness run ----
  std::vector<std::string> Args() override;                                          // adapter.cc
  StringMap Env() override;                                                          // adapter.cc
  std::vector<std::string> Unset() override;                                         // adapter.cc
  Receiver<Observation> Observations() override;                                     // core.cc
  void Close() override;                                                             // core.cc
  void Finish() override;                                                            // core.cc
  void Submit(const base::Context& ctx, const Input& in) override;                   // turns.cc
  void Compact(const base::Context& ctx, const std::string& instructions) override;  // turns.cc
  void Respond(const base::Context& ctx, const std::string& request_id,
               const harness::Answer& answer) override;             // asks.cc
  void Interrupt(const base::Context& ctx) override;                // interrupt.cc
  std::optional<Goal> ReadGoal(const base::Context& ctx) override;  // goals.cc
  std::optional<Goal> ChangeGoal(const base::Context& ctx,
                                 const GoalChange& change) override;     // goals.cc
  std::vector<MCPServer> MCPServers(const base::Context& ctx) override;  // mcp.cc
  void ControlMCPServer(const base::Context& ctx, const std::string& server,
                        const MCPAction& action) override;  // mcp.cc

  // ---- transport (core.cc) ----
  // The run's clock.
  base::TimeSource& clockRef() const;
  void emit(Observation&& o);
  void emit(const Observation& o) { emit(Observation(o)); }
  void emit(std::vector<Observation> os);
  // Sends one message (an object: "jsonrpc" is added). Fails at once with ErrAnswerUncertain
  // once a delivery was uncertain; a failure that may have delivered part of the line makes
  // delivery uncertain and emits KindRuntimeFailed the first time. The channel's error is
  // rethrown either way. Takes writeMu, never mu.
  void write(const base::Context& ctx, const Json& message);
  // Sends a request and files its waiter; the id and the waiter's slot. A failed write drops
  // the waiter, closes the open requests when delivery became uncertain, and is rethrown.
  // Takes mu itself: not with mu held.
  std::pair<int64_t, std::shared_ptr<ReplySlot>> callWith(const base::Context& ctx,
                                                          const std::string& method,
                                                          const Json& params, RpcWait w);
  // Drops the waiter of a request. Takes mu.
  void forget(int64_t id);
  // Waits, without mu held, for the first of: the reply in the slot (kReply, *out set), the
  // queue shut (kClosed), the read task's end (kReadEnded; a reply already there wins), the
  // context's end (kContext).
  WaitEnd awaitReply(const base::Context& ctx, const std::shared_ptr<ReplySlot>& slot,
                     RpcReply* out);
  // A request whose reply is awaited within `wait`: its result, or base::Error "%s: %s" for an
  // error reply, "%s: codex did not answer within %s" at the deadline, the context's error when
  // it ended otherwise, ErrNotAtPrompt when the queue was shut.
  Json demand(const base::Context& ctx, const std::string& method, const Json& params);
  // The read task.
  void read(bool startup);
  // Takes every line of one hand-over, in order: each streamed delta read in one pass, the
  // message deltas of one item that came in a row applied as one where nothing waits to be
  // replayed (streamed), every other line, and those that cannot be, decoded whole (take).
  // `room` is kept from one hand-over to the next; the hand-overs come one at a time. True when
  // the last line was a delta of a message's text, which more of may follow in a few
  // milliseconds: a channel that feeds its lines may let them gather before its next read.
  bool takeAll(std::span<const std::string_view> batch, LineRoom& room);
  // The same, emptying the batch.
  void takeAll(std::deque<std::string>& batch, LineRoom& room);
  // One line of the program decoded whole and handed to reply, request or notice, on the
  // reader; a line that does not decode, or that its handler refuses, is passed over.
  void take(std::string_view line);
  // A reply, on the reader.
  void reply(const Message& m);
  // One-shot timer: fn runs once on a task of the run after d on the run's clock, unless the
  // returned source is stopped first or the run ends. fn takes the locks it needs.
  std::shared_ptr<std::stop_source> after(base::Duration d, std::function<void()> fn);
  // Reports once that the run did not start: KindRuntimeFailed "codex: " + text, with the kept
  // warnings in parentheses. Silent once failed or uncertain. Takes mu.
  void failStart(const std::string& text);
  // That failure with the error as it stands, the run marked failed. REQUIRES: mu held.
  Observation startFailedLocked(std::string error);
  // Keeps a start warning (at most 4). Takes mu.
  void warn(const std::string& text);

  // ---- thread opening (open.cc) ----
  // The start-up: handshake, thread opening, the opening batch, the first command listing.
  void startup(const base::Context& ctx);
  Json threadParams() const;
  Json openThread(const base::Context& ctx);
  // KindSettings of a thread reply.
  Observation settingsOf(const Json& reply) const;
  // The warning of a thread reply whose policy or sandbox differs from the mode's; none when
  // they agree.
  std::optional<Observation> unasked(const Json& reply) const;

  // ---- turns (turns.cc) ----
  // Opens a turn and sends its start; ErrNotAtPrompt unless the run is at its prompt. `build`
  // makes the params from the thread id. Takes mu itself.
  void startSaying(const base::Context& ctx, const std::string& method, TurnSource source,
                   std::optional<harness::Memory> memory, std::optional<std::string> said,
                   const std::function<Json(const std::string& thread)>& build);
  // The params of a turn/start of these texts.
  Json turnText(const std::string& thread, const std::vector<std::string>& texts) const;
  // The late reply to a given-up start, from reply (REQUIRES mu).
  void lateReplyLocked(const RpcReply& r);

  // ---- notifications and the turn lifecycle (notice.cc) ----
  void notice(const Message& m);
  // A delta (of a command's output when `output`, else of a message's text) of the main
  // thread's bound turn, applied as notice applies it, when nothing is held, awaited or
  // scheduled, so that it passes no replay; false, with nothing done, for a delta that must take
  // notice's whole way. Takes mu.
  bool streamed(bool output, std::string_view thread, std::string_view turn, std::string_view item,
                std::string_view text);
  void identifyLocked(const std::string& method, const Event& e);
  bool routeLocked(const Message& m, const Event& e);
  void expireBufferedLocked(base::Instant now);
  // Drops (and logs) the notices held too long at `now`; a turn's end only when `ends` is set
  // and no turn of the run waits to be named.
  void dropHeldLocked(base::Instant now, bool ends);
  void replayBufferedLocked();
  void scheduleReplayLocked();
  void stopReplay();  // takes mu
  std::shared_ptr<RootTurn> recoverStartLocked();
  void startedLocked(const std::shared_ptr<RootTurn>& turn, const RpcReply& r);
  void bindLocked(const std::shared_ptr<RootTurn>& turn, const std::string& native);

  // ---- a turn's opening and end (lifecycle.cc) ----
  // Opens the active turn "t<n>" and emits KindTurnOpened.
  std::shared_ptr<RootTurn> openTurnLocked(TurnSource source);
  // The end of the active turn, in one batch: the credential-variable warning when it applies,
  // running tools stopped, the messages once more as final, `end` (TurnID, NativeTurn and Usage
  // filled in), KindReady, then what the turn's asked questions give after a KindTurnEnded. The
  // main thread's open requests of the turn are forgotten. Nothing unless the turn is active.
  void finishTurnLocked(const std::shared_ptr<RootTurn>& turn, Observation end);
  void endTurn(Observation end);  // takes mu
  // The turn that owns (thread, Codex turn): the main thread's bound turn, a sub-agent's turn,
  // or the host turn that owns the sub-agent; null when unknown.
  std::shared_ptr<RootTurn> ownerLocked(const std::string& thread, const std::string& native) const;

  // ---- items, messages and tool reports (items.cc) ----
  void itemLocked(const std::shared_ptr<RootTurn>& turn, bool completed, const Event& e);
  void growLocked(const std::shared_ptr<RootTurn>& turn, std::string_view item,
                  std::string_view text, bool final);
  bool toolLocked(const std::shared_ptr<RootTurn>& turn, const Json& item, bool completed);
  // The same of an item's members as read from its payload already (items.cc).
  struct ItemFields;
  bool toolOfLocked(const std::shared_ptr<RootTurn>& turn, const ItemFields& fields,
                    bool completed);
  void toolOutputLocked(const std::shared_ptr<RootTurn>& turn, std::string_view item,
                        std::string_view delta);
  void reportOutputLocked(const std::shared_ptr<RootTurn>& turn, ToolState& state);
  std::vector<Observation> stopToolsLocked(const std::shared_ptr<RootTurn>& turn);
  // Stores an item payload in the turn's table, one entry dropped first when 512 are held.
  void keepItemLocked(const std::shared_ptr<RootTurn>& turn, ItemKey key, const Json& item);

  // ---- end reasons, activity and token use (ends.cc) ----
  Observation turnEnd(const std::string& status, const std::optional<TurnError>& error) const;
  void activityLocked(const std::shared_ptr<RootTurn>& turn, const std::string& method,
                      const Event& e);
  void clearActivityLocked(const std::shared_ptr<RootTurn>& turn);
  void tokenUsageLocked(const std::shared_ptr<RootTurn>& turn, const Event& e);
  void beginCompactionLocked(const std::shared_ptr<RootTurn>& turn);
  void reportCompactionLocked(const std::shared_ptr<RootTurn>& turn);
  void compactionItemLocked(const std::shared_ptr<RootTurn>& turn, const Json& item,
                            bool completed);

  // ---- sub-agent threads (children.cc) ----
  // Registration by a notification of another thread (from identify).
  void registerChildLocked(const Event& e);
  // Routing a notification of another thread; false when the thread is not registered.
  bool routeChildLocked(const std::string& method, const Event& e);
  void childNoticeLocked(ChildThread& child, const std::shared_ptr<RootTurn>& turn,
                         const std::string& method, const Event& e);
  // A subAgentActivity item routed to `turn`.
  void subAgentActivityLocked(const std::shared_ptr<RootTurn>& turn, const Json& item,
                              bool completed);
  void emitChildLocked(const ChildThread& child);
  void countChildrenLocked();
  // The clean-up when a host turn is forgotten.
  void forgetTurnLocked(const std::shared_ptr<RootTurn>& turn);
  // The running sub-agent turns of the owner; of every owner when it is null.
  std::vector<ChildTurn> runningChildrenLocked(const std::shared_ptr<RootTurn>& owner) const;

  // ---- approvals and questions (asks.cc) ----
  void request(const base::Context& ctx, const Json& id, const std::string& method,
               const Json& params);
  void refuse(const base::Context& ctx, const std::string& text, const Json& id);
  bool replyAutomatic(const base::Context& ctx, const Json& message);
  void answerHeldLocked(const base::Context& ctx, const std::string& request_id, bool interrupted,
                        const std::string& choice, const std::string& text,
                        const harness::Answers& answers, bool clarify);
  void closeUncertainRequestsLocked();
  void resolved(const Json& params);

  // ---- asynchronous question groups (async.cc) ----
  std::vector<Observation> holdAsyncLocked(const std::shared_ptr<RootTurn>& turn);
  void answerAsync(const base::Context& ctx, const std::string& request_id,
                   const harness::Answer& answer);

  // ---- interrupts (interrupt.cc) ----
  void stopTurn(const base::Context& ctx, bool pauseGoal);
  void interrupt(const base::Context& ctx, const std::string& thread, const std::string& turn);
  void stopChildren(const base::Context& ctx, const std::shared_ptr<RootTurn>& owner);
  void pauseGoalForStop(const base::Context& ctx);

  // ---- goals (goals.cc) ----
  // The goal recorded and reported (KindGoal); none when cleared. Throws the unknown-status
  // error. REQUIRES mu.
  std::optional<harness::Goal> reportGoalLocked(const Json* native, bool byAgent, bool newGoal);
  void goalNotice(const std::string& method, const Json& params);
  void goalReplyLocked(const GoalRequest& g, RpcReply& r);
  std::optional<harness::Goal> goalRPC(const base::Context& ctx, const std::string& thread,
                                       const std::string& method, Json params, bool newGoal);
  std::string goalReady();
  void reconcileGoal(const base::Context& ctx, const std::string& thread);

  // ---- slash commands and the catalogue (commands.cc) ----
  std::optional<CommandFunc> control(const std::string& line);
  std::pair<std::string, std::function<Json(const std::string&)>> command(const std::string& line);
  std::optional<std::string> initExists() const;
  void runControl(const base::Context& ctx, const std::string& word, CommandFunc fn);
  void listCommands(bool force);
  void reportCommandsLocked(const Json& result);
  std::string threadID();
  Json answer(const base::Context& ctx, const std::string& method, const Json& params);
  CommandFunc ask(const std::string& method, Json params, std::string (*render)(const Json&));
  // One request within an own command: its reply, or the context's error once the context ends
  // first (the waiter dropped). Takes mu itself.
  RpcReply awaitOwn(const base::Context& ctx, const std::string& method, const Json& params);

  // ---- status and listings (status.cc) ----
  std::string status(const base::Context& ctx);
  // git's exit code and standard output through command/exec.
  std::pair<int64_t, std::string> git(const base::Context& ctx,
                                      const std::vector<std::string>& args);
  std::string diff(const base::Context& ctx);
  CommandOut skillsCommand(const base::Context& ctx, const std::string& rest);
  CommandOut apps(const base::Context& ctx);

  // ---- tool servers (mcp.cc) ----
  void change(const base::Context& ctx, const std::string& method, const Json& params);
  CommandOut mcp(const base::Context& ctx, const std::string& rest);
  CommandOut mcpLogin(const base::Context& ctx, const std::string& server);
  CommandOut servers(const base::Context& ctx, bool verbose, const std::string& lead);
  // The name of the host's own tool server in the run's Assist; empty without one.
  std::string ownServer() const;

  // ---- the record ----
  RunSpec spec;
  base::TimeSource* clock;        // the adapter's clock; null: the system's
  const base::Duration wait;      // one request's reply wait
  const base::Duration turnWait;  // a turn start's reply wait before it counts as unconfirmed
  std::unique_ptr<obsq::Queue> q;
  base::Signal reading;     // notified when the read task has ended
  std::stop_source cancel;  // the run's own context's stop; requested when the run ends
  base::Context ctx;        // the run's own context, derived from no caller

  std::mutex mu;
  std::condition_variable_any replied;  // with mu: a reply came, the queue shut, reading ended
  int64_t next = 0;
  std::map<int64_t, RpcWait> waits;
  std::string thread;
  int64_t turns = 0;
  std::shared_ptr<RootTurn> active;
  std::optional<UnconfirmedStart> unconfirmed;
  std::map<std::string, std::shared_ptr<RootTurn>, std::less<>> roots;  // by Codex turn id
  std::vector<std::string> history;             // bound Codex turn ids, oldest first
  std::map<std::string, ChildThread> children;  // by thread id
  int background = 0;
  std::vector<BufferedNotice> buffered;
  std::shared_ptr<std::stop_source> replayTimer;
  bool noticesDone = false;
  int64_t tokens = 0;
  std::map<std::string, Pending> asks;  // by request id
  std::optional<harness::Goal> goal;
  int64_t goalCreated = 0;
  std::string approval;
  std::string sandbox;
  std::string rollout;
  std::optional<std::map<std::string, std::string>> skills;  // absent until the first catalogue
  bool listing = false;
  bool relist = false;
  std::vector<std::string> warnings;
  bool failed = false;
  bool answered = false;  // a turn of the run has completed

  // ---- notice replay (notice.cc) ----
  std::optional<base::Instant> replayAt;  // when the armed replayTimer fires; none when unarmed

  std::atomic<bool> deliveryUncertain{false};

  std::mutex writeMu;  // serialises writes to the channel

  base::Tasks work;  // last: every task of the run
};

// ---- the launch (adapter.cc) ----

// The mode table: the host modes Codex takes, with the approval policy, sandbox and reviewer.
struct CodexMode {
  std::string approval;
  std::string sandbox;
  std::string reviewer;
};
// The entry of a mode; none for a mode without one.
const CodexMode* codexMode(std::string_view mode);
// Sandbox name to Codex's wire type ("read-only" to "readOnly" ...), and back; empty when none.
std::string sandboxType(std::string_view name);
std::string sandboxName(std::string_view type);
const std::vector<std::string>& codexEfforts();

// Codex's home folder for an environment map: CODEX_HOME (the map first, then this process),
// else the user's folder (USERPROFILE of the map, else the system's home) joined with ".codex".
// Throws "codex: home directory is not set" or the system's failure.
std::string codexHome(const StringMap& env);
// Whether Codex may still hold a rollout of the conversation (true when it cannot tell).
bool kept(const StringMap& env, const std::string& dir, const std::string& id);
// Whether the error's text, lower-cased, contains the phrase (given in lower case).
bool says(const std::exception& e, std::string_view phrase);
// Whether a key may be written bare in TOML: not empty, and only ASCII letters, digits, '_' and
// '-' (so also one key of a `-c` key path).
bool bareKey(std::string_view key);
// A value's TOML text, or none when TOML cannot express it (null included). Integers are
// written in decimal, doubles as floats ("3.0", "1e+06").
std::optional<std::string> tomlValue(const Json& v);

// ---- the model list (models.cc) ----

// One entry of config.toml's "model_providers".
struct modelProvider {
  std::string BaseURL;                  // base_url
  std::string EnvKey;                   // env_key: the variable that holds the key
  std::string ExperimentalBearerToken;  // experimental_bearer_token: a key in the file itself
  bool RequiresOpenAIAuth = false;      // requires_openai_auth
  std::map<std::string, std::string> HTTPHeaders;     // http_headers
  std::map<std::string, std::string> EnvHTTPHeaders;  // env_http_headers: header to variable
  std::map<std::string, std::string> QueryParams;     // query_params
};

// One entry of "profiles".
struct modelProfile {
  std::string Model;
  std::string ModelProvider;
};

// What the model list reads of config.toml.
struct modelConfig {
  std::string Model;             // model
  std::string ModelProvider;     // model_provider
  std::string ModelCatalogJSON;  // model_catalog_json
  std::string OpenAIBaseURL;     // openai_base_url
  std::string Profile;           // profile
  std::map<std::string, modelProfile> Profiles;
  std::map<std::string, modelProvider> ModelProviders;
};

// The record of a config.toml text; none when it is not TOML, or one of these keys holds a value
// of another type.
std::optional<modelConfig> readModelConfig(std::string_view text);
// The TOML document with a profile's configuration keys (dotted paths to JSON values) laid over
// it: every part but the last names a table, made (or put in place of another value) as needed.
// A value TOML cannot hold is left out. Throws base::Error when the document does not read.
std::string overlaid(std::string_view document, const JSONValues& keys);

// ---- profile import (profiles.cc) ----

// Whether an HTTP header's name suggests that its value is a credential.
bool looksLikeCredential(std::string_view name);

// ---- a turn's end (lifecycle.cc) ----

// The variable a provider's "missing environment variable" message names.
std::optional<std::string> missingEnvVar(std::string_view message);

// ---- notifications (notice.cc) ----

// Whether a configuration warning concerns only the run's own folder (or its .codex folder),
// which a trusted session already trusts.
bool trustedConfigWarning(std::string_view summary, std::string_view path,
                          std::string_view workingDir);

// ---- turns (turns.cc) ----

// The /init prompt.
const std::string& initPrompt();

// ---- items (items.cc) ----

std::string argumentsSummary(const Json* arguments);
std::string displayCommand(const std::string& command);

// ---- approvals (asks.cc) ----

// "qs" + the text of a string id, else "q" + the id's JSON text.
std::string requestID(const Json& id);
// The observation that the open request `id` of turn `turn` (empty for none) closed unanswered.
Observation requestClosed(std::string turn, std::string id, harness::Resolution resolution,
                          std::string reason);
// A failure of the sentinel's kind whose text is the sentinel's, ": " and the cause's; the
// cause stays in its chain.
base::Error joinedError(const base::Sentinel& kind, const std::exception_ptr& cause);

// ---- question groups (async.cc) ----

// The method a question group is kept under in `asks`.
inline constexpr std::string_view kAsyncMethod = "request_user_input_async";

std::string asyncReply(const std::vector<harness::Question>& questions,
                       const harness::Answers& answers);

// ---- slash commands (commands.cc) ----

// The word (one leading "/" dropped) and the trimmed rest of a command line.
std::pair<std::string, std::string> commandLine(std::string_view line);
Json reviewTarget(const std::string& rest);
// The sentence shown when a request of an own command failed.
std::string refused(const std::string& method, const std::exception& e);
const std::vector<harness::Command>& ownCommands();
// Words of codex's own terminal that a session has no place for, each with its hint (often
// empty).
const std::map<std::string, std::string>& terminalWords();
// The fields of a text between runs of Unicode white space.
std::vector<std::string> fields(std::string_view text);
// A handler that answers a text alone, with no offers.
CommandFunc words(std::function<std::string(const base::Context&)> fn);
// One skill of a skills/list result.
struct ListedSkill {
  std::string Name;
  std::string Path;
  bool Enabled = false;
  // The description shown for it: the first non-empty of its interface's shortDescription, its
  // own shortDescription and its description.
  std::string Description;
};
// The skills of a skills/list result, every entry's in order; those that are not objects left
// out.
std::vector<ListedSkill> listedSkills(const Json& result);

// ---- status and listings (status.cc) ----

std::string renderAccount(const Json& result);
std::string renderLimits(const Json& result);
std::string window(int64_t minutes);
std::string renderHooks(const Json& result);
std::string renderApps(const Json& result);
std::string renderPlugins(const Json& result);
std::string renderSkills(const Json& result);
bool hasSkill(const Json& result, const std::string& name);

// ---- tool servers (mcp.cc) ----

struct ServerOffer {
  std::string verb;
  std::string name;
};
std::pair<std::string, std::vector<ServerOffer>> renderServers(const Json& result, bool verbose);
std::string firstLine(std::string_view text);

// ---- rollouts, titles and skills (history.cc) ----

// Reading the members of a rollout record: names match without regard to ASCII case, and a
// member of another shape reads as absent. Each reader takes the whole next value.
namespace rollout {
using base::json::Reader;
bool Key(std::string_view key, std::string_view name);
// Calls `each(key)` for every member of the next value, which must take the member's value;
// false, with the value skipped, when it is not an object.
bool Object(Reader& r, const std::function<void(const std::string& key)>& each);
// A string's text; anything else clears `out`.
void Text(Reader& r, std::string& out);
// An integer (a fraction is dropped); anything else gives 0.
void Int(Reader& r, int64_t& out);
// The text of the next value as written, `text` being what the reader reads.
using jsonl::Raw;
// Calls `each(r, key)` for every member of `text`, which must be one JSON object and nothing
// more; false for anything else.
bool Members(std::string_view text, const std::function<void(Reader&, const std::string&)>& each);
// The "id" of a session_meta payload; none when the payload is not an object.
std::optional<std::string> MetaID(std::string_view payload);
// The trimmed "model" of a turn_context payload; empty when it names none.
std::string Model(std::string_view payload);
}  // namespace rollout

// Depth first in name order below `root`/`folder`, links not followed, what cannot be read
// passed over: `each(rel, name, info)` is called for every regular file and answers false to
// stop, which makes the walk answer false. Throws the context's error once it has ended.
bool walkFiles(const base::Context& ctx, const std::string& root, const std::string& folder,
               const std::function<bool(const std::string& rel, std::string_view name,
                                        const platform::FileInfo& info)>& each);

// One line of a rollout: when it was written, what kind of record it is, and its payload as
// written (a span of the line; empty when the member is absent).
struct envelope {
  std::string Timestamp;
  std::string Type;
  std::string_view Payload;
};
// None for a line that is not one JSON object.
std::optional<envelope> readEnvelope(std::string_view line);

// The thread's token counts so far, from a "token_count" event.
struct childTokens {
  int64_t Input = 0;       // input_tokens
  int64_t Cached = 0;      // cached_input_tokens
  int64_t CacheWrite = 0;  // cache_write_input_tokens
  int64_t Output = 0;      // output_tokens
  int64_t Total = 0;       // total_tokens
};

// The text of a raw value: a string's trimmed text, an object's non-empty "message" trimmed,
// else the raw text trimmed; "{}", "null" and "false" give nothing.
std::string rawText(std::string_view raw);
// The latest non-empty name the session index under `root` gives the thread; empty when there
// is none or the index cannot be read.
std::string threadTitle(const std::string& root, const std::string& id);
// The Codex home of the conversation an `ActivitySpec` names, a relative one taken inside the
// session's working folder. An id that is empty or holds a slash or a backslash fails as not
// found.
std::string specHome(const ActivitySpec& spec);

// ---- rollout activity (activity.cc) ----

// A followed tool call whose output has not been seen.
struct codexCall {
  std::string name;   // without "functions."
  std::string label;  // agent_type
  std::string id;     // agent_id, else id
};

// What a sub-agent's own rollout told when it was last read.
struct childRead {
  std::string path;  // relative to the Codex home
  std::optional<platform::FileInfo> file;
  bool read = false;  // the file was the sub-agent's
  std::string model;
  std::optional<childTokens> used;
};

// One rollout line decoded for the activity fold; made without the fold's state, so lines can
// be decoded on several threads.
struct rolloutRecord {
  // kMalformed: not a record; kBadItem: a response_item whose payload is not an object.
  enum Kind { kOther, kMalformed, kBadItem, kMeta, kActivity, kCall, kOutput };
  Kind kind = kOther;
  bool matches = false;  // kMeta: names the conversation
  // kActivity
  std::string agent;  // agent_thread_id
  std::string label;  // the last segment of agent_path
  std::string event;  // the item's kind
  base::Time at{};
  // kCall and kOutput
  std::string callID;
  codexCall call;                     // kCall
  bool output = false;                // kOutput: the output read as {agent_id, status}
  std::string agentID;                // kOutput: agent_id
  std::optional<std::string> status;  // kOutput: activityStatus of a present status
  std::optional<std::vector<std::pair<std::string, std::string>>> statuses;  // when an object
};
rolloutRecord decodeRollout(std::string_view conversation, std::string_view line);

// The folded activity of one conversation's rollout.
struct rolloutState {
  std::map<std::string, codexCall> calls;  // by call_id
  std::map<std::string, size_t> indices;   // sub-agent thread id to its row
  std::vector<harness::Subagent> rows;     // in order of first sight
  bool matched = false;                    // the latest session meta named the conversation
  bool malformed = false;
  std::map<std::string, childRead> children;  // by sub-agent thread id

  // Folds one line; false stops reading there.
  bool line(std::string_view conversation, std::string_view text);
  bool fold(const rolloutRecord& r);
};
rolloutState newRolloutState();

// The status word of a sub-agent status as the tools report it.
std::string activityStatus(std::string_view raw);
// Whether a sub-agent id may name a rollout file.
bool childID(std::string_view id);
// Fills the rows' model and token use from the sub-agents' own rollouts, read again only when
// they changed. Throws the context's error once it has ended.
void measureChildren(const base::Context& ctx, const std::string& home,
                     std::map<std::string, childRead>& children,
                     std::vector<harness::Subagent>& rows);
// The model and token counts of a sub-agent's rollout, from its first line and its last 32 MiB.
childRead readChild(const base::Context& ctx, const std::string& home, const std::string& path,
                    const std::string& id);

// The sub-agents of the `ActivitySpec`'s conversation, folded through `cache`.
std::vector<harness::Subagent> subagents(const base::Context& ctx, const ActivitySpec& spec,
                                         jsonl::Cache<rolloutState>& cache);

}  // namespace quav::session::harness::codex
