// The inside of the dsh adapter: the run record, the records dsh's messages are read into, and
// the routines of each part of a run, grouped by the file that holds them. Only the adapter's
// own sources, tests and fuzz target include it.
//
// One run is one `dsh --profile acp` process, spoken to through the ACP transport (Client): its
// read loop hands each reply of a prompt to promptReplyLocked, each request of dsh to `serve`,
// the message chunks (read narrowly from their lines, those of one message in a row together,
// which make one update) to `chunk` and each other notification to `notice`; the handshake
// `begin` runs on a task of its own. The session service's tasks call Submit, Respond, Interrupt
// and Tune.
//
// Locks: the transport's `mu` guards the run's state below as well (turns, asks, calls,
// options); routines whose name ends in "Locked" expect it held. Observations are emitted under
// `mu`, so their order is the order the state changed; a turn's end is one batch. An answer to a
// permission ask is written under `mu` (mu before writeMu, as the transport requires).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/dsh/dsh.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/acpclient/acpclient.h"

namespace quav::session::harness::dsh {

using acpclient::Json;

// Bounds on what a run keeps of dsh's output within one turn: the texts of its messages (what
// comes beyond a message's bound is not kept), the number of messages, the tool calls (ended
// ones are forgotten first) and the open permission asks of the run.
inline constexpr size_t kMaxMessageBytes = 4 << 20;
inline constexpr size_t kMaxMessages = 1024;
inline constexpr size_t kMaxCalls = 1024;
inline constexpr size_t kMaxAsks = 256;
// The most of a file's content a permission ask shows as its diff.
inline constexpr size_t kDiffBytes = 2000;

// ---- fixed tables (adapter.cc) ----

// What a host mode tells dsh (sandbox) and how the run names it (approval/sandbox).
struct ModeSetting {
  std::string approval;
  std::string sandbox;
};
// The setting of a host mode; nullptr for a mode dsh has no setting for.
const ModeSetting* modeSetting(std::string_view mode);
// The efforts Tune accepts.
const std::vector<std::string>& dshEfforts();

// ---- launch (adapter.cc) ----

// The overlay folder's default: "quav/dsh" in the user's cache folder.
std::string defaultPatchDir();
// Puts the overlay file in the folder (made owner-only) unless it is there with exactly the
// overlay text; returns its path.
std::string writePatch(const std::string& dir);
// The "mcpServers" list of a run: each tool server with its program made an absolute path found
// on PATH and its variables sorted by name. Throws "dsh: the tool server <name>: <cause>".
Json toolServers(const RunSpec& spec);

// ---- dsh's records (decode in the files that read them) ----

// The result of "session/new" and "session/resume"; none when it is not an object (or null).
struct SessionReply {
  std::string sessionID;
  std::vector<acpclient::ConfigOption> options;
};
std::optional<SessionReply> ReadSessionReply(const Json& result);

// A permission ask of dsh ("session/request_permission"): what it is about and the options that
// allow and deny it (a once-option wins over an always-option of the same side).
struct PermissionAsk {
  std::string sessionID;
  std::string callID;
  std::string title;
  Json rawInput;  // an object, or null
  std::string allow;
  std::string deny;
};
PermissionAsk ReadPermissionAsk(const Json& params);

// A configuration key of a session: the option that answers it and the refusal's name.
struct ConfigKey {
  std::string_view id;
  std::string_view category;
  std::string_view op;
};
inline constexpr ConfigKey kModelKey{"model", "model", "set_model"};
inline constexpr ConfigKey kEffortKey{"reasoning_effort", "thought_level", "set_effort"};

// The first option that answers the key; nullptr when none does.
const acpclient::ConfigOption* findOption(const std::vector<acpclient::ConfigOption>& options,
                                          const ConfigKey& key);
// The value of the option that the wanted text names (by value, name or model id); empty when
// none.
std::string choose(const acpclient::ConfigOption& option, std::string_view wanted);
// The model id a value holds: the last text of a JSON list of texts, else the value itself.
std::string modelID(std::string_view value);

// ---- the run's parts ----

// One turn: one "session/prompt".
struct Turn : acpclient::TurnBase {
  std::string id;                         // "t1", "t2", ...
  std::optional<harness::Memory> memory;  // injection id and refs, until reported taken
  std::vector<std::string> order;         // message keys, in the order dsh first used them
  std::map<std::string, std::string> texts;
  // The message the last chunk went on, so that a run of chunks on one message looks nothing
  // up: the id the chunk gave (or the one it was given for none), the message's id as reported
  // ("t1/m1") and its text in `texts`.
  std::string chunkedID;
  std::string chunkedMessage;
  std::string* chunked = nullptr;
  std::vector<std::string> running;  // tool calls started and not yet ended
  bool stopping = false;             // an interrupt sent "session/cancel"
  bool ended = false;                // the closing batch went out
};

// One tool call of the active turn.
struct Call {
  std::string name;
  std::string summary;
  std::string description;
  std::string input;  // the command, for command calls
  Json raw;           // "rawInput" as last received
};

// What a call's "rawInput" says of it.
struct Described {
  std::string summary;
  std::string description;
  std::string input;
};
Described describe(const Json& raw);

// One open permission ask.
struct Ask {
  Json id;  // dsh's request id, to answer it
  std::string turn;
  std::string allow;
  std::string deny;
};

// The held request's text and detail of a call (asks.cc).
std::string askText(const Call& call);
RequestDetail askDetail(const Call& call, const std::string& dir);

class DshRun : public acpclient::Client, public Interrupter, public Tuner, public Finisher {
 public:
  DshRun(RunSpec spec, base::TimeSource* clock, base::Duration wait, std::string patch,
         Json servers);
  ~DshRun() override;

  // ---- launch and life (adapter.cc, open.cc) ----
  std::vector<std::string> Args() override;
  StringMap Env() override;
  std::vector<std::string> Unset() override { return {}; }
  void Close() override;
  void Finish() override;
  void Tune(const base::Context& ctx, const Settings& settings) override;
  // Starts the read loop and with it the handshake.
  void Begin() { start(); }

  // ---- turns (turns.cc) ----
  void Submit(const base::Context& ctx, const Input& in) override;

  // ---- permission asks and interrupts (asks.cc) ----
  void Respond(const base::Context& ctx, const std::string& request_id,
               const Answer& answer) override;
  void Interrupt(const base::Context& ctx) override;

  // ---- the transport's hooks, public for the tests and the fuzz target ----
  void begin(const base::Context& ctx) override;  // open.cc
  void promptReplyLocked(const std::shared_ptr<acpclient::TurnBase>& turn,
                         const acpclient::Reply& reply) override;               // turns.cc
  void notice(const base::Context& ctx, const acpclient::Message& m) override;  // turns.cc
  bool chunk(const base::Context& ctx, const acpclient::MessageChunk& c,
             std::span<const size_t> ends) override;                           // turns.cc
  void serve(const base::Context& ctx, const acpclient::Message& m) override;  // asks.cc
  void endedLocked() override;                                                 // turns.cc

  // ---- settings (open.cc) ----
  // Sets the model and the effort that are not empty from dsh's options, stopping at the first
  // failure; *sent tells whether a set request went out. The failure is returned, not thrown.
  std::exception_ptr configure(const base::Context& ctx, const std::string& model,
                               const std::string& effort, bool* sent);
  Observation settingsLocked() const;
  // The model id of dsh's model option as it stands; empty when there is none.
  const std::string& modelLocked() const;

  // ---- turns (turns.cc) ----
  Observation turnEnd(const Turn& turn, const acpclient::Reply& reply) const;
  void finishLocked(const std::shared_ptr<Turn>& turn, Observation last);
  void takenLocked(Turn& turn);
  // Message chunks of the run's session on the active turn, once it is open and not ended: their
  // texts joined in c.text, each ending where `ends` says (Client::chunk).
  void chunkLocked(const acpclient::MessageChunk& c, std::span<const size_t> ends);
  // Message chunks' texts on the turn's message with that id (the last one when empty), as one
  // update.
  void messageLocked(Turn& turn, std::string_view id, std::string_view text,
                     std::span<const size_t> ends);
  void toolLocked(Turn& turn, const acpclient::Update& u);

  // The transport's state, for the tests and the fuzz target.
  using acpclient::Client::emit;
  using acpclient::Client::mu;
  using acpclient::Client::q;
  using acpclient::Client::reading;
  using acpclient::Client::readLine;
  using acpclient::Client::readLines;
  using acpclient::Client::replied;
  using acpclient::Client::session;
  using acpclient::Client::spec;
  using acpclient::Client::uncertain;
  using acpclient::Client::wait;
  using acpclient::Client::write;

  // ---- the run's own state ----
  const std::string patch;  // the overlay's path; empty when the run has no instructions
  const Json servers;       // "mcpServers"
  // Guarded by mu:
  std::vector<acpclient::ConfigOption> options;  // dsh's, as last reported
  int64_t turns = 0;                             // turns submitted; names the next
  std::shared_ptr<Turn> active;                  // the turn in progress
  bool tuning = false;                           // a Tune is setting options
  std::map<std::string, Ask> asks;               // open permission asks, by request key
  std::map<std::string, Call> calls;             // tool calls of the active turn, by id
  // modelLocked's: the model option's value it last read, and the model id it holds.
  mutable std::string modelValue;
  mutable std::string modelValueID;
};

}  // namespace quav::session::harness::dsh
