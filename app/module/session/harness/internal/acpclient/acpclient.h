// The client side of the Agent Client Protocol (JSON-RPC 2.0, one object per line, protocol
// version 1) that the dsh and kimi runs share: writing messages, requests and the wait for their
// replies, the answer to the agent's own requests, the read loop that sorts the agent's lines,
// the guard against a message that may have reached the agent only in part, and the report of a
// run that did not start. An adapter's run derives from Client, fills in the hooks, and keeps
// its own turn state under the same `mu`.
//
// Locks: `mu` guards the transport's fields below and the adapter's run state; `writeMu` only
// serialises whole writes on the channel. When both are held, `mu` is taken first (an answer to
// a permission ask may be written under `mu`); the write path never takes `mu`. Observations are
// emitted under `mu` where their order matters; emitting never blocks.
//
// Tasks: the read loop, the handshake it starts, the watcher that cancels the read context when
// the observation queue is shut, timers (`after`, `afterLocked`) and tasks (`spawn`) of the
// adapter all run on `work`; `close` cancels the run's context, joins them all and the queue's
// pump, and starts no task after, so nothing of a run outlives its Close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/obsq/obsq.h"
#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace quav::session::harness::acpclient {

using rpcjson::Json;

// The version of the protocol the client speaks.
inline constexpr int64_t kProtocolVersion = 1;

// The answer time limit when an adapter is given none (zero or negative).
inline constexpr base::Duration kDefaultWait = 30 * base::kSecond;

// What an adapter fixes of the transport.
struct Params {
  std::string adapter;  // "dsh", "kimi": the head of every error text of a run ("dsh: ...")
  std::string agent;    // "dsh", "Kimi": "... Kimi did not answer within 30s"
  base::Duration wait = kDefaultWait;  // bounds every demand; kDefaultWait when not positive
  // Whether an error reply's text also carries its "data"."details" (": " and the details, when
  // not empty), as Kimi's replies do.
  bool errorDetails = false;
  // Whether the adapter takes message chunks through Client::chunk, read from their lines by
  // ReadChunkLine, rather than as whole messages through Client::notice.
  bool chunks = false;
};

// ---- messages ----

struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string details;  // "data"."details"
};

// One decoded line: a reply (an id, no method), a request of the agent (an id and a method) or a
// notification (no id). Member names are matched without regard to case.
struct Message {
  bool hasID = false;    // "id" is there and not null
  Json id;               // as sent; written back unchanged in an answer
  int64_t idNumber = 0;  // "id" as a whole number, which a reply is matched by; 0 for another kind
  std::string method;
  Json params;                    // null when absent
  std::optional<Json> result;     // "result", when there
  std::optional<RpcError> error;  // "error", when it is an object
};

// None for a line that is not one JSON object.
std::optional<Message> DecodeMessage(std::string_view line);

// What a waiting request receives.
struct Reply {
  Json result;      // null when absent
  std::string err;  // the error's message (with details when Params::errorDetails); empty: none
  int64_t code = 0;
  bool error() const { return !err.empty() || code != 0; }
};

// A reply message as its waiter receives it: the error's details are added to its message when
// `details` (Params::errorDetails).
Reply ToReply(const Message& m, bool details);

// Whether a failed send surely left nothing with the agent: not delivered, and not uncertain.
bool NotDelivered(const std::exception& e);

// The failure `demand` throws for an error reply: its text is "<method>: <err>", and it carries
// the reply so the caller can read the agent's message and code.
class ReplyError : public base::Error {
 public:
  ReplyError(const std::string& text, Reply r) : base::Error(text), reply(std::move(r)) {}
  Reply reply;
};

// A choice of a config option; a choice may itself be a group of choices.
struct ConfigChoice {
  std::string value;
  std::string name;
  std::vector<ConfigChoice> options;  // a group's choices
};

// One entry of "configOptions".
struct ConfigOption {
  std::string id;
  std::string category;
  std::string currentValue;
  std::vector<ConfigChoice> options;
};

// The entries of a "configOptions" list; empty when it does not read. Entries without an id are
// passed over.
std::vector<ConfigOption> ReadConfigOptions(const Json* list);
// The same of a reply's "configOptions"; empty when the reply is not an object.
std::vector<ConfigOption> ReadResultConfigOptions(const Json& result);
// The "protocolVersion" of the reply to initialize; 0 when it is not a number.
int64_t ReadProtocolVersion(const Json& result);

// What a reply that opens or loads a session gives: its id, its config options, and the id of
// its current mode ("modes"."currentModeId"). None when the result is not an object.
struct SessionResult {
  std::string sessionID;
  std::vector<ConfigOption> options;
  std::string mode;
};
std::optional<SessionResult> ReadSessionResult(const Json& result);

// The "stopReason" of a prompt's reply; empty when it names none or is not an object.
std::string ReadStopReason(const Json& result);

// The "update" of a "session/update" notification.
struct Update {
  std::string kind;       // "sessionUpdate"
  std::string messageID;  // "messageId"
  Json content;           // "content", as sent; null when absent
  std::string callID;     // "toolCallId"
  std::string title;
  std::string status;
  Json rawInput;  // "rawInput" when an object; null otherwise
  std::optional<int64_t> used;
  std::optional<int64_t> size;
  std::vector<ConfigOption> options;  // "configOptions"
  Json raw;                           // the whole update, for what an adapter reads beyond these
};

// The session id and the update of a "session/update"'s params; none when "update" is not an
// object.
struct SessionUpdate {
  std::string sessionID;
  Update update;
};
std::optional<SessionUpdate> ReadSessionUpdate(const Json& params);

// An "agent_message_chunk" update, the one a run receives many of in a row: its members are read
// where they stand in the params, and nothing is copied (the chunk views the params, which must
// outlive it). None when the params read as no session update, or as one of another kind; else
// what ReadSessionUpdate and acp::ContentText of its content would give.
struct MessageChunk {
  std::string_view sessionID;
  std::string_view messageID;
  std::string_view text;  // the content's text
};
std::optional<MessageChunk> ReadMessageChunk(const Json& params);

// An "agent_message_chunk" notification read straight from its line, without the tree a whole
// decode makes: what the read loop hands an adapter that takes chunks (Params::chunks). Its ids
// are its own; its text views the line where it stands there as it is, else `room`. Reused from
// line to line, it keeps their room, and the bytes of the last line it read whole before and
// after the text (`head`, `tail`): a line of the same bytes but the text's (as an agent writes the
// chunks of one message) is read from those, its text alone looked at.
struct ChunkLine {
  std::string sessionID;
  std::string messageID;
  std::string_view text;
  std::string room;
  std::string head;
  std::string tail;
  MessageChunk view() const { return MessageChunk{sessionID, messageID, text}; }
};
// Reads the line into `out`. True only for a line that DecodeMessage reads as a notification (no
// id) of "session/update" whose params ReadMessageChunk reads, and `out` then holds what that
// gives, its text good while the line is. False for every other line, and for such a line that
// names a member of the chunk in another case or gives it twice, which the whole decode reads by
// its own rule for names; `out` then holds nothing of use.
bool ReadChunkLine(std::string_view line, ChunkLine& out);

// The "mcpServers" entry of a tool server: {"args", "command", "env": [{"name","value"}],
// "name"}.
Json ToolServerEntry(const std::string& name, const std::string& command,
                     const std::vector<std::string>& args, const StringMap& env);

// The params of "initialize" that both adapters send; an adapter may add members.
Json InitializeParams();

// A prompt's content: [{"text": text, "type": "text"}], one block for each text, in order.
Json PromptBlocks(const std::vector<std::string>& texts);
Json PromptBlocks(const std::string& text);

// The texts of content blocks and tool contents are read with acp::ContentText and
// acp::ContentsText (internal/acp), which take the parsed values too.

// ---- the run's transport ----

// An adapter's turn record derives from this so a prompt's waiter can carry it.
struct TurnBase {
  virtual ~TurnBase() = default;
};

// Where one reply is put for its one waiter (guarded by mu; `replied` is notified).
struct ReplySlot {
  std::optional<Reply> got;
};

// A timer of the run (Client::after, Client::afterLocked); an empty one was never set.
class Timer {
 public:
  Timer() = default;
  // Stops the timer and empties it: its wait ends at once, and its callback does not run unless
  // it has begun (for afterLocked: unless it has begun before the stop, made with mu held).
  void stop() {
    if (stop_) stop_->request_stop();
    stop_.reset();
  }
  // Whether the timer is set: the run was not closed when it was, and it was not stopped since.
  // It may have fired.
  explicit operator bool() const { return stop_ != nullptr; }

 private:
  friend class Client;
  std::shared_ptr<std::stop_source> stop_;
};

class Client : public Run {
 public:
  // `clock` is the adapter's (null: the system's); the run's context, its queue and its timers
  // are measured on it.
  Client(RunSpec spec, Params params, base::TimeSource* clock);
  // A derived run must call close() in its own destructor, before its members go.
  ~Client() override;

  Receiver<Observation> Observations() override { return q->Out(); }

 protected:
  // ---- for the adapter ----

  // Starts the read loop (and through it the handshake `begin`); call once, at the end of Open.
  void start();
  // Close: shuts the queue, cancels the run's context, joins every task and the queue's pump.
  // Idempotent.
  void close();
  // Finish: once the read loop has returned, the queue finishes (everything delivered, then the
  // stream ends).
  void finish();

  // Sends one message (a "jsonrpc":"2.0" member is added). Throws ErrAnswerUncertain at once
  // once a write may have gone out in part; the first failed send that was not cleanly "not
  // delivered" sets that and emits the one KindRuntimeFailed "<adapter>: a message to <agent>
  // may have been sent in part; no more input will be sent". Rethrows the send's error.
  void write(const base::Context& ctx, const Json& message);
  // Sends a request with the next id (1, 2, ...) and registers its waiter, carrying `turn` when
  // it is a turn's prompt. On a failed write the waiter is forgotten and the error rethrown.
  std::pair<int64_t, std::shared_ptr<ReplySlot>> request(const base::Context& ctx,
                                                         const std::string& method,
                                                         const Json& params,
                                                         std::shared_ptr<TurnBase> turn = nullptr);
  void forget(int64_t id);
  // Waits for the slot's reply, without holding mu. True with the reply; false when the context
  // ended, the queue shut or the read loop returned first.
  bool awaitReply(const base::Context& ctx, const std::shared_ptr<ReplySlot>& slot, Reply* out);
  // A request whose reply is awaited within the answer time limit: the result of a success;
  // throws ReplyError for an error reply, "<method>: <agent> did not answer within <wait>" when
  // the limit passed, "<method>: <agent> ended" when the read loop returned, and the context's
  // own error when it was cancelled.
  Json demand(const base::Context& ctx, const std::string& method, const Json& params);
  // The handshake's "initialize" with these params: its result, once it names kProtocolVersion;
  // throws "<agent> speaks ACP version <n>, not 1" when it names another (0: none), and as
  // demand does.
  Json initialize(const base::Context& ctx, const Json& params);
  // "session/set_config_option" of the session: the option `id` set to `value`. Gives the
  // options the reply lists, empty when it lists none; throws as demand does.
  std::vector<ConfigOption> setConfigOption(const base::Context& ctx, const std::string& session,
                                            const std::string& id, const std::string& value);
  // Answers a request of the agent: {"id", "jsonrpc", "result"}.
  void answer(const base::Context& ctx, const Json& id, const Json& result);
  // Answers a request of the agent with {"error": {"code", "message"}, "id", "jsonrpc"}.
  void answerError(const base::Context& ctx, const Json& id, int64_t code,
                   const std::string& message);
  // Refuses a request the adapter does not handle: -32601 "quav does not handle <method>", and a
  // KindWarning "<adapter> asked for <method>, which quav does not handle; it was refused."
  // (the adapter's name: "kimi asked for ...").
  void refuse(const base::Context& ctx, const Message& m);
  // Writes the person's answer to a request of the agent that was held for them, and reports it:
  // once the answer went out, `over` runs (the adapter forgets the request) and KindResolved of
  // the turn and request is emitted; once it may have gone out in part, `over` runs, a
  // KindRequestClosed (cancelled, "delivery_uncertain") is emitted and the failure rethrown; an
  // answer that surely reached nothing is only rethrown, and the request stays open. REQUIRES mu,
  // held across the write so that neither is overtaken by the end of the request's turn.
  void answerHeldLocked(const base::Context& ctx, const Json& id, const Json& result,
                        const std::string& turn, const std::string& requestID,
                        const std::function<void()>& over);
  // An interrupt's wait for the end of its turn, without mu held: returns once `ended()` holds
  // (checked under mu; what ends the turn notifies `replied`). Throws base::ErrCanceled once the
  // run is closed, the context's error when it ends first, and the refusal "<agent> did not end
  // the turn within <wait>" once the answer time limit has passed.
  void awaitTurnEnd(const base::Context& ctx, const std::function<bool()>& ended);
  // Reports once that the run did not start: KindRuntimeFailed "<adapter>: <text>"; nothing when
  // a start failure was reported already or a write may have gone out in part.
  void failStart(const std::string& text);
  // REQUIRES mu.
  void failStartLocked(const std::string& text);

  void emit(Observation&& o) { q->Emit(std::move(o)); }
  void emit(const Observation& o) { q->Emit(o); }
  void emit(std::vector<Observation> os) { q->Emit(std::move(os)); }

  // Runs fn once on a task of the run after d on the run's clock (given the run's context),
  // unless the run closes or the timer is stopped first. Empty when the run is closed.
  Timer after(base::Duration d, std::function<void(const base::Context&)> fn);
  // As after, with fn run under mu, and only if the timer was not stopped by then: a timer
  // stopped with mu held never fires after. Does not take mu itself: may be called with it held.
  Timer afterLocked(base::Duration d, std::function<void()> fn);
  // Runs fn on a task of the run, given the run's context. False when the run is closed.
  bool spawn(std::function<void(const base::Context&)> fn);

  // Lines of the agent's output as the read loop takes them, all that waited at once: each
  // decoded and handed to the hook its kind calls for, in order, but the message chunks of one
  // message in a row, which go to `chunk` together when the adapter takes chunks; a line that does
  // not decode goes to unreadLocked, and a message a hook throws for is passed over. Called by the
  // read loop alone, but for tests and benchmarks that play lines to a run that was not started:
  // it keeps the loop's scratch.
  void readLines(const base::Context& ctx, std::span<const std::string_view> lines);
  // One line, as readLines takes it.
  void readLine(const base::Context& ctx, std::string_view line) {
    readLines(ctx, std::span<const std::string_view>(&line, 1));
  }

  base::TimeSource& clockRef() const;
  // "<adapter>: " and the text.
  std::string errText(std::string_view text) const;
  // The answer time limit as a duration text ("30s").
  std::string waitText() const;

  // ---- hooks the read loop calls ----

  // The handshake, on a task of its own with the read context; a failure thrown while that
  // context is live is reported with failStart and its text.
  virtual void begin(const base::Context& ctx) = 0;
  // A reply to a request that carried a turn (a prompt), before it is put on the waiter's slot.
  // REQUIRES mu.
  virtual void promptReplyLocked(const std::shared_ptr<TurnBase>& /*turn*/,
                                 const Reply& /*reply*/) {}
  // A request of the agent. The default refuses it.
  virtual void serve(const base::Context& ctx, const Message& m) { refuse(ctx, m); }
  // A notification of the agent.
  virtual void notice(const base::Context& /*ctx*/, const Message& /*m*/) {}
  // Message chunks of the agent, for a run whose Params::chunks is set, read from their lines by
  // ReadChunkLine: one chunk, or those of one session and message that came in a row in one
  // hand-over of lines, `c.text` their texts joined and `ends` where each chunk's text ends in it
  // (its last is c.text's size). Their texts are the read loop's, valid for the call. True when
  // the adapter took them all; false to have each line decoded whole and handed to notice, in
  // order, as any other notification.
  virtual bool chunk(const base::Context& /*ctx*/, const MessageChunk& /*c*/,
                     std::span<const size_t> /*ends*/) {
    return false;
  }
  // A line that is not a JSON object. REQUIRES mu.
  virtual void unreadLocked(std::string_view /*line*/) {}
  // The agent's output ended once a session was there: end the active turn as failed with
  // "<adapter> ended", EndOther, with whatever else the adapter emits. REQUIRES mu.
  virtual void endedLocked() = 0;
  // The text of the start failure when the agent's output ends before a session exists; the
  // default is "<agent> ended before its handshake". REQUIRES mu.
  virtual std::string endedBeforeHandshakeLocked();

  // ---- state ----

  RunSpec spec;
  const Params params;
  base::TimeSource* const clock;  // null: the system's
  const base::Duration wait;      // the answer time limit
  std::unique_ptr<obsq::Queue> q;
  base::Signal reading;  // notified when the read loop has returned

  mutable std::mutex mu;  // guards the fields below but `uncertain`, and the adapter's run state
  std::condition_variable_any replied;  // with mu: a reply came, the queue shut, reading ended
  int64_t next = 0;                     // the last request id handed out
  struct Waiter {
    std::shared_ptr<ReplySlot> slot;
    std::shared_ptr<TurnBase> turn;
  };
  std::map<int64_t, Waiter> waits;
  std::string session;  // the agent's session id; empty until the handshake stored it
  bool failed = false;  // a start failure was reported

  std::atomic<bool> uncertain{false};  // a write may have gone out in part; nothing more is sent
  std::mutex writeMu;                  // serialises whole writes on the channel

 private:
  void read(std::stop_token stop);
  // A timer whose fn runs under mu when `locked`.
  Timer setTimer(base::Duration d, std::function<void(const base::Context&)> fn, bool locked);
  void route(const base::Context& ctx, const Message& m);

  // A line of the hand-over decoded whole and handed to its hook.
  void readWhole(const base::Context& ctx, std::string_view line);

  // The read loop's: the last message chunk it read, and the chunks of one message in a row.
  ChunkLine chunk_;
  struct Joined {
    std::string sessionID;
    std::string messageID;
    std::string text;
    std::vector<size_t> ends;
    size_t from = 0;  // the first line's index in the hand-over
  };
  Joined joined_;
  std::stop_source cancel_;  // the run's own context, derived from no caller
  base::Context ctx_;
  bool started_ = false;  // guarded by mu
  base::Tasks work;       // last: every task of the run
};

}  // namespace quav::session::harness::acpclient
