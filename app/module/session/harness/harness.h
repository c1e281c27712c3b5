// The boundary between the session service and the adapters, one adapter per kind of agent
// program. The session service drives every agent through Adapter and Run alone, and finds the
// optional capabilities by asking whether an adapter or a run also is one (Capability below).
// Failures are exceptions: the sentinels below say what the session service must tell apart
// (whether anything was sent), and Refusal carries an agent's own refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/module/session/harness/capability.h"
#include "app/module/session/harness/input.h"
#include "app/module/session/harness/observation.h"
#include "app/module/session/harness/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::session::harness {

using StringMap = std::map<std::string, std::string>;

// ---- Failures ----

inline constexpr base::Sentinel ErrCannot{"adapter: the harness cannot do this"};
inline constexpr base::Sentinel ErrNotAtPrompt{"adapter: the harness is not at a prompt"};
inline constexpr base::Sentinel ErrNoTurn{"adapter: the harness runs no turn"};
inline constexpr base::Sentinel ErrNoOpenRequest{"adapter: no such open request"};
inline constexpr base::Sentinel ErrAnswerNotDelivered{"adapter: answer frame was not delivered"};
inline constexpr base::Sentinel ErrAnswerUncertain{"adapter: answer frame delivery is uncertain"};
inline constexpr base::Sentinel ErrNoForkRecord{
    "adapter: the harness keeps no record of the conversation to fork"};
inline constexpr base::Sentinel ErrModeAtStart{
    "adapter: the harness takes this mode only at a start"};
inline constexpr base::Sentinel ErrGoalsOff{
    "adapter: the harness's configuration turned goals off"};
inline constexpr base::Sentinel ErrNoPersonConversation{
    "adapter: the file holds no conversation of the person"};
inline constexpr base::Sentinel ErrHistoryTooLarge{"adapter: the history file is over 128 MiB"};

// The agent declined an operation. Its text is "harness refused <Op>: <Message>", with
// " (<Code>)" after Op when the agent gave a code.
class Refusal : public base::Error {
 public:
  Refusal(std::string op, std::string code, std::string message);

  const std::string Op;       // interrupt, set_model, set_effort, set_mode, goal, respond, ...
  const std::string Code;     // the agent's code; may be empty
  const std::string Message;  // the agent's words
};

// A profile source that could not be read, with where it was read: "uploaded", a file's path, or
// empty when no place could be found. An importer shows the place beside the failure.
class ProfileRefusal : public base::Error {
 public:
  ProfileRefusal(std::string text, std::string origin)
      : base::Error(std::move(text)), Origin(std::move(origin)) {}
  const std::string Origin;
};

// ---- Records passed across ----

// A named harness profile as a run sees it. The launch environment is Env with the run's Env()
// laid over it.
struct Profile {
  std::string Name;
  std::string SettingsPath;  // a settings file the agent is pointed at
  JSONValues Settings;
  JSONValues Config;  // configuration overrides
  StringMap Env;
  bool operator==(const Profile&) const = default;
};

// Start by branching an existing native conversation.
struct Fork {
  std::string Conversation;
  std::string Through;  // the native message or turn id up to which the branch keeps it
  bool operator==(const Fork&) const = default;
};

struct ToolServer {
  std::string Name;
  std::vector<std::string> Command;  // program and arguments
  StringMap Env;
  StringMap Bypass;  // extra variables that apply only when the run's mode is bypass
  bool operator==(const ToolServer&) const = default;
};

// The host's help for a run.
struct Assist {
  ToolServer Tools;              // the host's own tool server (quav)
  std::vector<ToolServer> More;  // those of plugins
  std::string Model;             // a model the run must use
  std::string Effort;
  std::string Profile;
  std::string Mode;
  std::string Unavailable;         // when set, the run must not start and this says why
  std::vector<std::string> Allow;  // tools the agent may run without asking
  std::string Instructions;
  std::function<void(const std::string& runtime_id)> Started;  // once the run has started
};

// The tool servers an adapter gives its agent in that mode: Tools then More, without those
// lacking a name or a command; in bypass mode a server's Bypass is laid over its Env; Bypass is
// cleared in every server returned. None without an Assist.
std::vector<ToolServer> Servers(const std::optional<Assist>& assist, std::string_view mode);

// The agent process's standard input and output, one line at a time. The session service
// supplies it in RunSpec::Channel.
class LineChannel {
 public:
  virtual ~LineChannel() = default;
  // The process's standard output, one element per line (line end removed); waits until the
  // process has started.
  virtual Receiver<std::string> Lines(const base::Context& ctx) = 0;
  // Writes one line to the process's standard input; waits until the process has started.
  // Nothing written: an error wrapping ErrAnswerNotDelivered; maybe part of the line written:
  // one wrapping ErrAnswerUncertain.
  virtual void Send(const base::Context& ctx, std::string_view line) = 0;
};

// What Open is given, built by the session service for each start.
struct RunSpec {
  std::string RuntimeID;  // rt_...
  std::string SessionID;  // se_...
  int64_t Generation = 0;
  std::string Harness;  // the configured harness's name
  std::string WorkingDir;
  std::string Resume;  // the native conversation to resume; empty for a fresh one
  std::string Effort;  // empty: the agent's default
  std::string Model;   // empty: the agent's default
  std::string Mode;    // plan, ask, edits, auto, dont_ask, bypass
  std::optional<harness::Profile> Profile;
  std::shared_ptr<LineChannel> Channel;
  std::optional<harness::Assist> Assist;
  std::string Program;     // the program that starts
  StringMap Env;           // configured and profile environment
  bool Trusted = false;    // the person trusts the working folder for this harness
  bool Unarchive = false;  // take the conversation out of the agent's archive on resume
  std::optional<harness::Fork> Fork;
  bool Untitled = false;  // the session still has its default title
  // The reader keeps each message's text: an update that only adds to the text last reported
  // for its message may carry the added text alone, with Append set.
  bool Appending = false;
};

// What an adapter's runs can do; constant for an adapter.
struct Features {
  bool Messages = false;
  bool HeldRequests = false;
  bool Resume = false;
  bool Fork = false;
  std::vector<std::string> Efforts;  // another effort is refused
  bool Model = false;                // a model may be named
  std::vector<std::string> Models;   // offered without listing
  std::vector<std::string> Modes;    // the mode words the adapter maps
  bool Interrupt = false;
  bool Compact = false;
  bool CompactInstructions = false;
  bool LiveSettings = false;
  bool LiveMode = false;
  bool Goals = false;
  bool Commands = false;
  bool ModeKept = false;     // the agent keeps the mode its conversation began in
  bool MemoryTaken = false;  // the run reports KindInjection when a memory block went in
  bool operator==(const Features&) const = default;

  // The words of the flags that are set, as a harness's capabilities are listed: messages,
  // held_requests, fork, model, interrupt, compact, compact_instructions, live_settings,
  // live_mode, goal, commands, mode_kept (in this order).
  std::vector<std::string> Listed() const;
  // Whether the effort is one of Efforts.
  bool TakesEffort(std::string_view effort) const;
  // Whether a run may start in the mode: always when Modes is empty.
  bool TakesMode(std::string_view mode) const;
};

// A reply to a held request.
struct Answer {
  std::string Choice;        // allow, deny, deny_stop, ... for a permission ask
  std::string Text;          // a reason, or a reply
  harness::Answers Answers;  // answers to a group of questions
  bool Clarify = false;      // the person will say more in a message; closes as cancelled
  bool operator==(const Answer&) const = default;
};

// What Tune applies; an empty field leaves that setting unchanged.
struct Settings {
  std::string Model;
  std::string Effort;
  std::string Mode;
  bool operator==(const Settings&) const = default;
};

enum GoalAction : int {
  GoalSet = 1,
  GoalPause = 2,
  GoalResume = 3,
  GoalClear = 4,
};

struct GoalChange {
  GoalAction Action = GoalSet;
  std::string Objective;   // needed by set
  int64_t Budget = 0;      // token budget
  bool Automatic = false;  // the host, not the person, asks for it
  bool operator==(const GoalChange&) const = default;
};

// An action on a run's tool server: enable, disable, reconnect, login, ...
using MCPAction = std::string;

// A tool server of a live run.
struct MCPServer {
  std::string Name;
  std::string Status;  // the agent's word for its state
  std::string Error;
  int Tools = 0;
  bool Own = false;                // the host's own server
  std::vector<MCPAction> Actions;  // the actions it takes now
  bool operator==(const MCPServer&) const = default;
};

// ---- The two required interfaces ----

// One live agent process. The session service calls it from several tasks at once.
class Run {
 public:
  virtual ~Run() = default;
  // Arguments to add to the harness's configured command for this start.
  virtual std::vector<std::string> Args() = 0;
  // No further input is taken; the observation stream is shut.
  virtual void Close() = 0;
  // Environment variables to set for this start.
  virtual StringMap Env() = 0;
  // Every event of the run, in order; the same stream on every call.
  virtual Receiver<Observation> Observations() = 0;
  // Answers a held request.
  virtual void Respond(const base::Context& ctx, const std::string& request_id,
                       const Answer& answer) = 0;
  // Input that starts a turn.
  virtual void Submit(const base::Context& ctx, const Input& in) = 0;
  // Names to remove from the inherited environment for this start.
  virtual std::vector<std::string> Unset() = 0;
};

// One kind of agent program.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual harness::Features Features() = 0;
  // Prepares a run for one start of an agent process; does not start the process.
  virtual std::shared_ptr<Run> Open(const base::Context& ctx, const RunSpec& spec) = 0;
};

// ---- Optional capabilities of an adapter ----

class ActivityReader {
 public:
  virtual ~ActivityReader() = default;
  virtual std::vector<harness::Subagent> Subagents(const base::Context& ctx,
                                                   const ActivitySpec& spec) = 0;
};

class TitleReader {
 public:
  virtual ~TitleReader() = default;
  virtual std::string ConversationTitle(const base::Context& ctx, const ActivitySpec& spec) = 0;
};

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  virtual std::vector<HistoryFile> HistoryFiles(const std::string& root) = 0;
  // The folder where the agent keeps its transcripts.
  virtual std::string HistoryRoot() = 0;
  // ErrNoPersonConversation for a file with nothing to import, ErrHistoryTooLarge past 128 MiB.
  virtual History ReadHistory(const std::string& root, const std::string& path) = 0;
};

class ModelLister {
 public:
  virtual ~ModelLister() = default;
  // Never fails: what is not known shows in Status and Reason.
  virtual ModelList ListModels(const base::Context& ctx, const std::string& program,
                               const StringMap& env, const std::optional<Profile>& profile) = 0;
};

class NativeHooksReader {
 public:
  virtual ~NativeHooksReader() = default;
  // Non-empty: the setting and the settings file that turn the agent's own hooks off.
  virtual std::string NativeHooksOff(const base::Context& ctx, const std::string& program,
                                     const std::string& dir, const StringMap& env) = 0;
};

class ProfileImporter {
 public:
  virtual ~ProfileImporter() = default;
  virtual ProfileRead ReadProfiles(const StringMap& env, const ProfileSource& source) = 0;
};

class SkillReader {
 public:
  virtual ~SkillReader() = default;
  virtual SkillsRead ReadSkills(const std::string& home) = 0;
  // The agent's home folder.
  virtual std::string SkillsRoot() = 0;
};

class Versioned {
 public:
  virtual ~Versioned() = default;
  // The agent version the adapter was tested against.
  virtual std::string Tested() = 0;
  // The arguments that make the program print its version.
  virtual std::vector<std::string> VersionArgs() = 0;
};

class Floored {
 public:
  virtual ~Floored() = default;
  virtual std::string Oldest() = 0;
  virtual std::string UpdateCommand() = 0;
};

// ---- Optional capabilities of a run ----

class Compactor {
 public:
  virtual ~Compactor() = default;
  virtual void Compact(const base::Context& ctx, const std::string& instructions) = 0;
};

class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt(const base::Context& ctx) = 0;
};

class Joiner {
 public:
  virtual ~Joiner() = default;
  // The join id that later KindJoined or KindJoinDropped observations carry.
  virtual std::string Join(const base::Context& ctx, const Input& in) = 0;
};

class Tuner {
 public:
  virtual ~Tuner() = default;
  virtual void Tune(const base::Context& ctx, const Settings& settings) = 0;
};

class Finisher {
 public:
  virtual ~Finisher() = default;
  // The stream ends once the agent's remaining output has been turned into observations.
  virtual void Finish() = 0;
};

class Goaler {
 public:
  virtual ~Goaler() = default;
  // The goal after the change; none once cleared.
  virtual std::optional<Goal> ChangeGoal(const base::Context& ctx, const GoalChange& change) = 0;
  virtual std::optional<Goal> ReadGoal(const base::Context& ctx) = 0;
};

class MCPRunner {
 public:
  virtual ~MCPRunner() = default;
  // ErrCannot for an action the server cannot take.
  virtual void ControlMCPServer(const base::Context& ctx, const std::string& server,
                                const MCPAction& action) = 0;
  virtual std::vector<MCPServer> MCPServers(const base::Context& ctx) = 0;
};

// The capability C of an adapter or run, or nullptr when it does not offer it.
template <class C, class T>
requires std::is_polymorphic_v<T> C* Capability(T& x) { return dynamic_cast<C*>(&x); }
template <class C, class T>
C* Capability(const std::shared_ptr<T>& x) {
  return x ? dynamic_cast<C*>(x.get()) : nullptr;
}

// ---- Harnesses and adapters ----

// One configured harness.
struct Info {
  std::string Name;               // its key in session.harnesses
  std::string Adapter;            // the adapter that drives it
  std::string Program;            // the resolved path of the command's first word
  std::vector<std::string> Args;  // the command's further words
  StringMap Env;
  std::vector<std::string> Profiles;  // harness profiles this device keeps for it
  bool Available = false;
  std::string Reason;  // why not, when not Available
  bool operator==(const Info&) const = default;
};

// The configured harnesses.
class Table {
 public:
  virtual ~Table() = default;
  virtual std::string Default() = 0;
  // Every configured harness, sorted by name.
  virtual std::vector<Info> List(const base::Context& ctx) = 0;
};

// The adapter table: adapter name to the adapter. Filled once at host start and only read after
// that, so lookups from many tasks need no lock.
class Adapters {
 public:
  // A second adapter under one name, an empty name or no adapter is a fault of the program.
  void Register(std::string name, std::shared_ptr<Adapter> adapter);
  // nullptr when no adapter has that name.
  std::shared_ptr<Adapter> Find(std::string_view name) const;
  // Sorted.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::shared_ptr<Adapter>, std::less<>> adapters_;
};

// Marks every harness whose adapter the table lacks as unavailable with
// "this host has no <adapter> adapter".
void MarkMissingAdapters(std::vector<Info>& infos, const Adapters& adapters);

}  // namespace quav::session::harness
