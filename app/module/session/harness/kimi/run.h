// The inside of the kimi adapter: the run record every part of a run shares, the records Kimi's
// messages and its event log decode into, and the routines of each part, grouped by the file
// that holds them. Only the adapter's own sources and tests include it.
//
// One run is one `kimi acp` process. The shared ACP transport (acpclient::Client) owns the read
// loop: it hands each reply to a prompt to promptReplyLocked, each request of Kimi's to serve,
// the message chunks (read narrowly from their lines, those of one message in a row together) to
// chunk and each other notification to notice. The handshake (begin) runs on a task of its own; the
// follower of Kimi's event log is a third task; timers (the compaction wait, the log wait) are
// tasks too. All of them run on the Client's task set, so Close ends and joins every one before it
// returns.
//
// Locks: `mu` (the Client's) guards the whole record below, the transport's fields and every
// turn; `writeMu` only serialises writes to the channel. When both are held, `mu` is taken first
// (an answer to an ask may be written under `mu`); the write path never takes `mu`. Observations
// are emitted under `mu`, so their order is the order the record changed; a turn's end is one
// batch. Routines whose name ends in "Locked" expect the caller to hold `mu`.
//
// Files: adapter.cc (the adapter, launch, tables), core.cc (the run's life and Kimi's
// differences from the transport), open.cc (handshake, session opening, configuration),
// ends.cc (turn ends and compaction), turns.cc (turns, the log wait, interrupts), tune.cc
// (Tune), tools.cc (reading and describing tool calls), updates.cc (session updates), asks.cc
// (permissions, plans, questions and forms; requests.h reads them). Kimi reports over its ACP
// neither the turns it runs on its own nor its background tasks, sub-agents and goals, and it
// may answer a prompt empty while its turn goes on: those come from its event log, which
// wire.h, wire.cc and logread.cc find, read and decode, follow.cc follows, and log.cc (turns
// and messages) and tasks.cc (tools, tasks, sub-agents and goals) fold into the run.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/harness/kimi/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::session::harness::kimi {

using acpclient::Message;
using acpclient::Reply;
using rpcjson::Json;

// ---- defaults and bounds ----

inline constexpr base::Duration kDefaultCompact = 10 * base::kMinute;
inline constexpr base::Duration kDefaultPoll = 100 * base::kMillisecond;
inline constexpr base::Duration kDefaultLogWait = 30 * base::kMinute;
// One step of the wait for a turn's end from Kimi's log.
inline constexpr base::Duration kLogStep = 3 * base::kSecond;
// How long an ended turn stays claimable by a prompt Kimi logs late.
inline constexpr base::Duration kClaimable = 60 * base::kSecond;
// The notifications kept from before the session opens; later ones are dropped.
inline constexpr size_t kEarlyMax = 1024;
// What is kept of Kimi's last non-JSON line before its session opens.
inline constexpr size_t kSaidMax = 300;

// ---- the package's tables (adapter.cc) ----

// One of Kimi's own modes: its id as session/set_mode takes it, and its label.
struct KimiMode {
  std::string id;
  std::string name;
};

// The host's mode to Kimi's (plan, ask, auto, bypass); none for another.
const KimiMode* kimiMode(std::string_view hostMode);
// The label of Kimi's mode id; empty for an id of no row.
std::string modeLabel(std::string_view kimiID);
// Kimi's slash commands that Kimi answers itself: compact, status, usage, mcp, tasks, help.
bool localCommand(std::string_view name);
// Tools never reported as tool observations: Agent, AskUserQuestion, ExitPlanMode.
bool quietTool(std::string_view name);
// The adapter's thinking efforts, in order.
const std::vector<std::string>& efforts();
// The host's tool servers for the run's mode, as session/new, resume and fork take them.
Json mcpServers(const RunSpec& spec);

// ---- records ----

// One of Kimi's session configuration options.
using Option = acpclient::ConfigOption;
// The choices' values in order (a group's choices in its place).
std::vector<std::string> values(const Option& o);
bool has(const Option& o, std::string_view value);
// The model option: the first whose id or category is "model"; the thinking option: the first
// whose id is "thinking" or whose category is "thought_level". Null when there is none.
const Option* modelOption(const std::vector<Option>& options);
const Option* thinkingOption(const std::vector<Option>& options);

// The result of session/new, session/resume and session/fork.
struct SessionReply {
  std::string sessionID;
  std::vector<Option> options;
  std::string mode;  // "modes"."currentModeId"
};
// None when the result is not an object.
std::optional<SessionReply> readSessionReply(const Json& result);

// The "update" of a session/update, with Kimi's additions to the transport's record.
struct Update {
  std::string kind;  // "sessionUpdate"
  Json content;      // a content block (text) or a list of content items (tool output)
  std::string callID;
  std::string title;
  std::string status;
  Json rawInput;  // an object, or null
  std::optional<int64_t> used;
  std::optional<int64_t> size;
  std::vector<Option> options;             // "configOptions"; empty when it is not a list
  std::string mode;                        // "currentModeId"
  std::vector<harness::Command> commands;  // "availableCommands"
};
// The session id and the update of a notification's params; none when they do not read.
std::optional<std::pair<std::string, Update>> readUpdate(const Json& params);

// A timer of the run (Client::afterLocked): stopping it ends its wait at once.
using acpclient::Timer;

// The mark of a compaction turn.
struct compaction {
  bool replied = false;  // Kimi has answered the compaction's prompt
  Timer timer;           // the wait for the compaction's outcome
};

// One turn: a prompt of the host's, or a turn Kimi began itself (fields in the record's order).
struct Turn : acpclient::TurnBase {
  std::string id;                         // t1, t2, ...
  std::optional<harness::Memory> memory;  // the injection id and refs only; cleared once reported
  std::string command;  // the slash command's name, "compact" for a compaction, empty for a message
  bool local = false;   // command is one Kimi answers itself
  std::shared_ptr<kimi::compaction> compact;  // set on a compaction turn
  std::optional<Observation> ending;          // the end Kimi's text told before its reply
  std::vector<std::string> blocks;            // the prompt's texts
  int64_t kimi = -1;                          // Kimi's number of the turn, from its log
  bool fromLog = false;                       // the turn's end comes from the log
  bool own = false;                           // a turn of Kimi's own, seen only in its log
  bool unprompted = false;                    // one of those whose prompt the log did not show
  std::optional<Observation> logEnd;          // the end the log gave before Kimi's reply
  int logged = 0;                             // messages taken from the log
  Timer waiting;                              // the log wait's timer
  std::optional<base::Instant> waitingSince;  // when the log wait began, for its cap
  base::Time endedAt{};
  std::vector<std::string> msgs;     // one per stretch of text between tool calls
  bool more = false;                 // the last message still grows
  bool said = false;                 // text, a tool call or a compaction outcome came
  std::vector<std::string> running;  // ids of tool calls not ended
  bool stopping = false;             // an interrupt was asked for
  bool ended = false;                // the Client's `replied` is notified when it turns true
};

// One tool call while it runs.
struct Call {
  std::string name;
  std::string summary;
  std::string description;
  std::string input;
  Json args;           // an object, or null
  bool whole = false;  // the arguments came whole
  std::vector<std::string> edits;
  bool plan = false;  // ExitPlanMode
};

// One open request of Kimi's (asks.cc).
struct Ask {
  Json id;           // as Kimi sent it
  std::string turn;  // the turn running when it came, or empty
  bool form = false;
  std::map<std::string, std::string> options;  // the person's choice to Kimi's option id
  std::vector<harness::Question> questions;
  std::vector<std::string> keys;  // a form's property names, in question order
};

// One background task of Kimi's (tasks.cc).
struct BgTask {
  std::string turn;  // the turn whose tool call started it
  std::string call;  // the tool's id in observations
  std::shared_ptr<Call> c;
  bool running = false;
  std::string ended;  // completed, stopped, failed; empty until it ended
  std::string output;
};

// What the adapter gives a run beyond its run settings.
struct Config {
  base::Duration wait{0};
  base::Duration compactWait{0};
  base::Duration poll{0};
  base::Duration logWait{0};
  std::string home;
  base::TimeSource* clock = nullptr;
};

// ---- tool calls (tools.cc) ----

// The arguments of a tool call in a JSON text: the object, or null.
Json argsOf(std::string_view text);
struct Described {
  std::string summary;
  std::string description;
  std::string input;
};
Described describe(std::string_view name, const Json& args);
std::vector<std::string> edits(std::string_view name, const Json& args,
                               const std::string& workingDir);

// A KindSubagent observation of the turn (updates.cc).
Observation subagentSeen(std::string turn, harness::Subagent s);

// ---- turn ends (ends.cc) ----

EndReason classify(std::string_view text);
// The tokens before and after a compaction in Kimi's summary; 0 and 0 without one.
std::pair<int64_t, int64_t> compactNumbers(std::string_view text);

// ---- the run ----

struct Krun : public acpclient::Client,
              public Compactor,
              public Interrupter,
              public Tuner,
              public Finisher {
  // The record of a run; starts no task (start() does).
  Krun(RunSpec spec, const Config& config);
  ~Krun() override;
  Krun(const Krun&) = delete;
  Krun& operator=(const Krun&) = delete;

  // ---- the harness run ----
  std::vector<std::string> Args() override;                                          // adapter.cc
  StringMap Env() override;                                                          // adapter.cc
  std::vector<std::string> Unset() override;                                         // adapter.cc
  void Close() override;                                                             // core.cc
  void Finish() override;                                                            // core.cc
  void Submit(const base::Context& ctx, const Input& in) override;                   // turns.cc
  void Compact(const base::Context& ctx, const std::string& instructions) override;  // turns.cc
  void Interrupt(const base::Context& ctx) override;                                 // turns.cc
  void Tune(const base::Context& ctx, const harness::Settings& settings) override;   // tune.cc
  void Respond(const base::Context& ctx, const std::string& request_id,
               const harness::Answer& answer) override;  // asks.cc

  using Client::start;
  // The transport's state and operations, open to the run's parts and their tests.
  using Client::answer;
  using Client::emit;
  using Client::failed;
  using Client::mu;
  using Client::q;
  using Client::readLine;
  using Client::readLines;
  using Client::session;
  using Client::spec;
  using Client::uncertain;
  using Client::wait;
  using Client::write;

  // ---- the run's life (core.cc) ----
  // Kimi's non-JSON line before the session opens, kept as `said`.
  void unreadLocked(std::string_view line) override;
  void endedLocked() override;
  std::string endedBeforeHandshakeLocked() override;

  // ---- handshake, opening and configuration (open.cc) ----
  void begin(const base::Context& ctx) override;
  SessionReply open(const base::Context& ctx);
  // Sets model, effort and mode (each when not empty), in that order; throws the failure that
  // ended it. *sent tells whether any request went out, even when one failed.
  void configure(const base::Context& ctx, const std::string& model, const std::string& effort,
                 const std::string& mode, bool atStart, bool* sent);
  static std::string chooseModel(const Option* option, const std::string& wanted);
  Observation settingsLocked() const;

  // ---- turn ends and compaction (ends.cc) ----
  void promptReplyLocked(const std::shared_ptr<acpclient::TurnBase>& turn,
                         const Reply& reply) override;
  Observation turnEndLocked(Turn& t, const Reply& reply);
  void finishLocked(const std::shared_ptr<Turn>& t, Observation end);
  void takenLocked(Turn& t);
  // The update of the turn's message at `index` ("t1/m1" for the first) with that text.
  Observation messageLocked(const Turn& t, size_t index, const std::string& text, bool final) const;
  void fillMessageLocked(Observation& o, const Turn& t, size_t index, std::string_view text,
                         bool final) const;
  static std::string messageID(const Turn& t, size_t index);
  bool compactionLocked(const std::shared_ptr<Turn>& t, const std::string& text);
  // On the compaction wait's timer, which holds mu.
  void compactTimedOut(const std::shared_ptr<Turn>& t);
  std::string modelLocked() const;  // the model option's current value

  // ---- turns, the log wait and interrupts (turns.cc) ----
  void start(const base::Context& ctx, std::vector<std::string> texts, TurnSource source,
             std::optional<harness::Memory> memory, std::shared_ptr<kimi::compaction> compact,
             const std::string& command);
  void awaitLocked(const std::shared_ptr<Turn>& t);
  void unawaitLocked(const std::shared_ptr<Turn>& t);
  void waitLogLocked(const std::shared_ptr<Turn>& t);
  // A step of the log wait has passed (on its timer, which holds mu).
  void logWaitedLocked(const std::shared_ptr<Turn>& t);
  static bool answeredEmpty(const Turn& t, const Reply& reply);
  // The running turn: active and not ended; null otherwise.
  std::shared_ptr<Turn> runningLocked() const;
  // Refuses with ErrNotAtPrompt when the run takes no input (queue shut, uncertain, not ready).
  void atPromptLocked() const;

  // ---- session updates (updates.cc) ----
  void notice(const base::Context& ctx, const Message& m) override;
  // Message chunks read from their lines (those of one message in a row together), each taken as
  // it came, once the session is open; false before, so that notice keeps the whole messages.
  bool chunk(const base::Context& ctx, const acpclient::MessageChunk& c,
             std::span<const size_t> ends) override;
  // One notification's params, once the session is open.
  void updateLocked(const Json& params);
  // A message chunk, once the session is open: its text on the running turn, when it is the
  // session's.
  void chunkLocked(const acpclient::MessageChunk& c);
  void textLocked(const std::shared_ptr<Turn>& t, const std::string& text);
  void toolUpdateLocked(const std::shared_ptr<Turn>& t, const Update& u);
  void delegationLocked(const std::shared_ptr<Turn>& t, const std::string& id, Call& c, bool whole,
                        const Update& u);

  // ---- Kimi's requests (asks.cc) ----
  void serve(const base::Context& ctx, const Message& m) override;
  void permission(const base::Context& ctx, const Message& m);
  void form(const base::Context& ctx, const Message& m);

  // ---- Kimi's event log (log.cc, follow.cc, tasks.cc) ----
  // log.cc
  // Opens the session's log at its end; null when none or more than one matches. Sets logDir.
  std::unique_ptr<LogTail> openLogLocked();
  void logEvent(const WireEvent& e);
  void promptLogged(int64_t n, const WireEvent& e);
  std::shared_ptr<Turn> claimLocked(const std::vector<std::string>& texts);
  std::shared_ptr<Turn> ownTurnLocked(int64_t n, TurnSource source, bool unprompted);
  std::shared_ptr<Turn> loggedLocked(int64_t n);
  void turnLogged(int64_t n, const WireEvent& e);
  // "agent.turn.started" and "agent.turn.ended" of Kimi's turn n.
  void agentTurnLogged(int64_t n, bool started, const WireEvent& e);
  // "agent.message.appended".
  void messageLogged(const WireEvent& e);
  // follow.cc
  void follow(const base::Context& ctx, std::unique_ptr<LogTail> log);
  // tasks.cc
  void loggedToolLocked(const std::shared_ptr<Turn>& t, int64_t n, const std::string& type,
                        const std::string& callID, const std::string& name, const Json& args,
                        const Json& output, bool isError);
  void backgroundCallLocked(const std::shared_ptr<Turn>& t, const std::string& toolID,
                            std::shared_ptr<Call> c, const std::string& taskID);
  void taskLogged(bool started, const WireEvent& e);
  void taskEndedLocked(const std::string& taskID, const std::shared_ptr<BgTask>& task);
  void subagentLogged(const WireEvent& e);
  void goalLogged(const WireEvent& e);
  // "context.append_loop_event": a tool call or its result.
  void toolLogged(const WireEvent& e);
  // Notes the Kimi turn of a tool call in callTurns, forgetting the oldest past kMaxCallTurns.
  void callTurnLocked(const std::string& callID, int64_t n);
  // Bounds what the log makes the run keep: tool calls' turns, tasks whose tool call is not
  // known yet, sub-agents seen in the log.
  static constexpr size_t kMaxCallTurns = 4096;
  static constexpr size_t kMaxTasks = 1024;
  static constexpr size_t kMaxLogSubagents = 1024;
  std::deque<std::string> callOrder;  // callTurns' keys, oldest first

  // ---- the record (after the Client's spec, wait, q, reading, mu, next, waits, session) ----
  const base::Duration compactWait;
  const Json servers;
  std::string version;
  std::vector<Option> options;
  std::string mode;  // Kimi's id of its current mode
  std::vector<Message> early;
  bool ready = false;
  std::optional<std::vector<harness::Command>> commands;
  bool instructed = false;
  int turns = 0;
  std::shared_ptr<Turn> active;
  bool tuning = false;
  int configuring = 0;
  std::map<std::string, std::shared_ptr<Ask>> asks;
  std::map<std::string, std::shared_ptr<Call>> calls;
  // `failed` is the Client's.
  const base::Duration poll;
  const std::string home;
  bool following = false;
  std::string logDir;
  bool logRunning = false;
  int64_t logTurn = -1;
  int64_t logOpen = -1;
  int64_t unclaimed = -1;
  std::vector<std::shared_ptr<Turn>> awaiting;
  std::map<int64_t, std::shared_ptr<Turn>> byKimi;
  std::map<std::string, int64_t> callTurns;
  std::map<std::string, std::shared_ptr<BgTask>> tasks;
  std::map<std::string, std::string> subagents;
  std::map<std::string, std::string> logSubagents;
  std::optional<harness::Goal> goal;
  // `now` is the Client's clock.
  std::string said;
  // `uncertain` and `writeMu` are the Client's.
  const base::Duration logWait;  // the cap of a log wait
};

}  // namespace quav::session::harness::kimi
