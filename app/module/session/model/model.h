// The session module's own records: what the data-access layer reads from and writes to the
// session tables, and what the session service works on. Plain values; the few methods decode
// the JSON texts a message keeps as stored. The records kept as JSON texts in a column declare
// their stored shape once (kJsonMembers: names in the stored order, what is left out when empty).
// Enumeration numbers are those of the API's session enumerations, so a value passes between the
// two unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::session::model {

enum class State : int32_t { kUnset = 0, kActive = 1, kArchived = 3 };
enum class RuntimeState : int32_t {
  kUnset = 0,
  kStarting = 1,
  kReady = 2,
  kExited = 3,
  kFailed = 4
};
enum class Readiness : int32_t { kUnknown = 0, kAtPrompt = 1, kBusy = 2, kWaiting = 3 };
enum class RuntimeActivity : int32_t {
  kUnset = 0,
  kRetrying = 1,
  kWaitingNetwork = 2,
  kFetchingMemory = 3,
  kCompacting = 4,
  kGoal = 5,
  kCheckingGoal = 6,
  kStopping = 7
};
enum class EndReason : int32_t {
  kUnknown = 0,
  kCompleted = 1,
  kStopped = 2,
  kSignedOut = 3,
  kCredentials = 4,
  kUnreachable = 5,
  kRefused = 6,
  kModelUnavailable = 7,
  kContextFull = 8,
  kLimited = 9,
  kOther = 10
};
enum class TurnState : int32_t {
  kUnset = 0,
  kRunning = 1,
  kEnded = 2,
  kFailed = 3,
  kSuperseded = 4
};
enum class TurnSource : int32_t { kUnknown = 0, kPerson = 1, kHost = 2, kGoal = 3, kHarness = 4 };
enum class Author : int32_t { kUnset = 0, kPerson = 1, kAgent = 2, kHost = 3 };
// 5 has no name: the schema allows it and no operation writes it.
enum class RequestState : int32_t {
  kUnset = 0,
  kOpen = 1,
  kAnswered = 2,
  kExpired = 3,
  kCancelled = 4
};
enum class TrustDecision : int32_t { kUnset = 0, kTrust = 1, kDistrust = 2 };
enum class TrustSource : int32_t { kUnset = 0, kPerson = 1, kAutomatic = 2, kImported = 3 };

// "live" or "imported"; '' is written as "live".
using Origin = std::string;
inline constexpr char kOriginLive[] = "live";
inline constexpr char kOriginImported[] = "imported";

// The mode words of a run's Mode and a session's ModeChoice, '' first.
inline constexpr const char* kModes[] = {"", "plan", "ask", "edits", "auto", "dont_ask", "bypass"};
// The goal status words, in the order the API numbers them from 1.
inline constexpr const char* kGoalStatuses[] = {"active",        "paused",         "blocked",
                                                "usage_limited", "budget_limited", "complete"};

struct Goal {
  std::string Objective;
  std::string Status;
  int64_t TokenBudget = 0;  // 0 is none
  int64_t TokensUsed = 0;
  base::Duration TimeUsed{};  // stored as whole milliseconds, cut toward zero
  bool ByAgent = false;
  base::Time UpdatedAt{};
  std::string MessageID;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"objective", &Goal::Objective},
      base::record_json::Member{"status", &Goal::Status},
      base::record_json::Member{"token_budget", &Goal::TokenBudget, base::record_json::kOmitEmpty},
      base::record_json::Member{"tokens_used", &Goal::TokensUsed},
      base::record_json::Member{"time_used_ms", &Goal::TimeUsed, base::record_json::kMillis},
      base::record_json::Member{"by_agent", &Goal::ByAgent},
      base::record_json::Member{"updated_at", &Goal::UpdatedAt, base::record_json::kUnixMillis},
      base::record_json::Member{"message_id", &Goal::MessageID, base::record_json::kOmitEmpty},
  };
};

struct Worktree {
  std::string Repository;
  std::string Base;
  std::string BaseCommit;
  bool Carried = false;
  std::string Dir;
  std::optional<int64_t> RemovedAt;  // epoch milliseconds
  std::string Snapshot;
  std::string ForkedFrom;
  std::string Clone;
  std::optional<int64_t> FetchedAt;  // epoch milliseconds
  bool FetchFailed = false;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"repository", &Worktree::Repository},
      base::record_json::Member{"base", &Worktree::Base},
      base::record_json::Member{"base_commit", &Worktree::BaseCommit},
      base::record_json::Member{"carried", &Worktree::Carried, base::record_json::kOmitEmpty},
      base::record_json::Member{"dir", &Worktree::Dir, base::record_json::kOmitEmpty},
      base::record_json::Member{"removed_at", &Worktree::RemovedAt, base::record_json::kOmitEmpty},
      base::record_json::Member{"snapshot", &Worktree::Snapshot, base::record_json::kOmitEmpty},
      base::record_json::Member{"forked_from", &Worktree::ForkedFrom,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"clone", &Worktree::Clone, base::record_json::kOmitEmpty},
      base::record_json::Member{"fetched_at", &Worktree::FetchedAt, base::record_json::kOmitEmpty},
      base::record_json::Member{"fetch_failed", &Worktree::FetchFailed,
                                base::record_json::kOmitEmpty},
  };
};

struct PullRequest {
  std::string URL;
  std::string Repo;
  int64_t Number = 0;
  std::string Head;
  std::string Base;
  bool Draft = false;
  bool Existed = false;
  int64_t LinkedAt = 0;  // epoch milliseconds

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"url", &PullRequest::URL},
      base::record_json::Member{"repo", &PullRequest::Repo},
      base::record_json::Member{"number", &PullRequest::Number},
      base::record_json::Member{"head", &PullRequest::Head},
      base::record_json::Member{"base", &PullRequest::Base},
      base::record_json::Member{"draft", &PullRequest::Draft, base::record_json::kOmitEmpty},
      base::record_json::Member{"existed", &PullRequest::Existed, base::record_json::kOmitEmpty},
      base::record_json::Member{"linked_at", &PullRequest::LinkedAt},
  };
};

struct Repository {
  std::string Top;
  bool Worktree = false;
};

struct FlowStep {
  std::string Run;
  std::string Node;
  int32_t Attempt = 0;
  bool Test = false;
  int32_t AgentStep = 0;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"run", &FlowStep::Run},
      base::record_json::Member{"node", &FlowStep::Node},
      base::record_json::Member{"attempt", &FlowStep::Attempt},
      base::record_json::Member{"test", &FlowStep::Test, base::record_json::kOmitEmpty},
      base::record_json::Member{"agent_step", &FlowStep::AgentStep, base::record_json::kOmitEmpty},
  };
};

struct Session {
  std::string ID;
  std::string ProjectID;
  std::string Title;
  std::string Harness;
  std::string Model;
  std::string Effort;
  std::string ModeChoice;
  model::State State = model::State::kUnset;
  uint64_t Version = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::optional<base::Time> ArchivedAt;
  std::optional<base::Time> OpenedAt;
  std::string ArchivedReason;
  int64_t Generation = 0;
  std::string RuntimeID;
  model::Origin Origin;
  std::string ImportKey;
  int64_t LogsFrom = 0;
  std::string Workdir;
  std::string AgentName;
  std::string SubjectID;
  std::string CreatedBy;
  std::string Purpose;
  std::optional<model::Goal> Goal;
  std::string HarnessTitle;
  std::string ForkOf;
  std::string ForkConversation;
  std::string ForkTurn;
  bool FolderChosen = false;
  std::optional<model::Worktree> Worktree;
  std::string WorkPath;
  std::string Automation;
  std::optional<model::FlowStep> FlowStep;
  std::optional<model::PullRequest> PullRequest;
  std::optional<model::Repository> Repository;

  // Whether an edit changed what a client sees of the session: title, model, effort, state and
  // the archive time; no other field counts.
  bool Equal(const Session& other) const;
};

struct Runtime {
  std::string ID;
  std::string SessionID;
  int64_t Generation = 0;
  model::RuntimeState State = model::RuntimeState::kUnset;
  std::optional<int64_t> PID;
  base::Time StartedAt{};
  base::Time ObservedAt{};
  std::optional<base::Time> ExitedAt;
  std::optional<int32_t> ExitCode;
  std::optional<std::string> Error;
  int64_t LastSeq = 0;
  int64_t ObsSeq = 0;
  model::Readiness Readiness = model::Readiness::kUnknown;
  bool Stopped = false;
  std::string Mode;
  model::EndReason EndReason = model::EndReason::kUnknown;
  std::string StopIntent;
  std::string PIDIdentity;

  // A run is live while starting or ready.
  bool Live() const;
};

struct TurnInjection {
  std::string InjectionID;
  std::vector<std::string> Refs;
  std::string Ranking;
  std::string Hook;
  base::Time At{};

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"injection_id", &TurnInjection::InjectionID},
      base::record_json::Member{"refs", &TurnInjection::Refs},
      base::record_json::Member{"ranking", &TurnInjection::Ranking},
      base::record_json::Member{"hook", &TurnInjection::Hook},
      base::record_json::Member{"at", &TurnInjection::At, base::record_json::kUnixMillis},
  };
};

struct Usage {
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  bool Partial = false;
};

struct SessionUsage {
  int64_t Turns = 0;
  int64_t Unknown = 0;
  int64_t Partial = 0;
  model::Usage Usage;
};

struct Turn {
  std::string ID;
  std::string SessionID;
  std::string RuntimeID;
  std::string ExtID;
  model::TurnState State = model::TurnState::kUnset;
  base::Time OpenedAt{};
  std::optional<base::Time> EndedAt;
  std::optional<std::string> Error;
  std::vector<TurnInjection> Injections;
  std::vector<std::string> MemoryRefs;
  int64_t Seq = 0;
  std::string NativeID;
  model::TurnSource Source = model::TurnSource::kUnknown;
  model::EndReason EndReason = model::EndReason::kUnknown;
  std::optional<model::Usage> Usage;
  bool Copied = false;
  std::string StartedBy;
  std::string StartedFrom;
  std::string StartedVia;
  int64_t ContextTokens = 0;
  int64_t ContextWindow = 0;
  std::string Model;
};

struct MessageMemory {
  std::vector<std::string> Chosen;
  std::vector<std::string> Recalled;
  std::string InjectionID;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"chosen", &MessageMemory::Chosen,
                                base::record_json::kNullWhenEmpty},
      base::record_json::Member{"recalled", &MessageMemory::Recalled,
                                base::record_json::kNullWhenEmpty},
      base::record_json::Member{"injection_id", &MessageMemory::InjectionID,
                                base::record_json::kOmitEmpty},
  };
};

struct Action {
  std::string Kind;
  std::string Value;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"kind", &Action::Kind},
      base::record_json::Member{"value", &Action::Value, base::record_json::kOmitEmpty},
  };
};

struct SessionRef {
  std::string ID;
  std::string Title;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"id", &SessionRef::ID},
      base::record_json::Member{"title", &SessionRef::Title},
  };
};

struct PersonRef {
  std::string Username;
  std::string AccountID;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"username", &PersonRef::Username},
      base::record_json::Member{"account_id", &PersonRef::AccountID, base::record_json::kOmitEmpty},
  };
};

struct Message {
  std::string ID;
  std::string SessionID;
  std::string RuntimeID;
  std::string ExtID;
  std::string TurnID;
  model::Author Author = model::Author::kUnset;
  std::string Text;
  std::string HostKind;
  std::string HostRef;
  int32_t Revision = 0;
  bool Final = false;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  int64_t Seq = 0;
  std::string AuthorAccountID;
  std::string FromSession;
  std::string FromAgent;
  std::string FromTitle;
  std::string ViaRun;
  std::string ViaTitle;
  std::string QuoteID;
  std::string QuoteExcerpt;
  // JSON texts of their columns as stored, '' for none; decoded on demand below.
  std::string SessionRefs;
  std::string People;
  std::string HostArgs;
  std::string Actions;
  std::string Memory;

  // The decoders never fail: text that does not decode counts as none.
  std::optional<std::map<std::string, std::string>> Args() const;
  std::vector<Action> ActionList() const;
  std::vector<SessionRef> SessionRefList() const;
  std::vector<PersonRef> PeopleList() const;
  std::optional<MessageMemory> MemoryOf() const;
};

struct QuestionOption {
  std::string Label;
  std::string Description;
  std::string Preview;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"label", &QuestionOption::Label},
      base::record_json::Member{"description", &QuestionOption::Description,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"preview", &QuestionOption::Preview, base::record_json::kOmitEmpty},
  };
};

struct Question {
  std::string ID;
  std::string Question;
  std::string Header;
  std::vector<QuestionOption> Options;
  bool MultiSelect = false;
  bool AllowOther = false;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"id", &Question::ID},
      base::record_json::Member{"text", &Question::Question},
      base::record_json::Member{"header", &Question::Header, base::record_json::kOmitEmpty},
      base::record_json::Member{"options", &Question::Options, base::record_json::kNullWhenEmpty},
      base::record_json::Member{"multi_select", &Question::MultiSelect},
      base::record_json::Member{"allow_other", &Question::AllowOther},
  };
};

struct QuestionAnswer {
  std::string QuestionID;
  std::optional<std::vector<std::string>> Choices;  // absent when there is no list
  std::optional<std::string> Other;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"question_id", &QuestionAnswer::QuestionID},
      base::record_json::Member{"selections", &QuestionAnswer::Choices,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"text", &QuestionAnswer::Other, base::record_json::kOmitEmpty},
  };
};

struct RequestDetail {
  std::string Tool;
  std::string Command;
  std::string Dir;
  std::vector<std::string> Paths;
  std::string Diff;
  std::string Reason;
  std::string BlockedPath;
  std::vector<std::string> Actions;
  std::string Subagent;
  std::string Plan;
  std::string PlanFile;
  bool Review = false;
  std::string Folder;
  std::string Harness;
  std::string Operation;
  std::string Danger;
  std::string Target;
  std::string Outcome;
  std::vector<std::string> Agents;
  std::vector<std::string> AgentsUnknown;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"tool", &RequestDetail::Tool, base::record_json::kOmitEmpty},
      base::record_json::Member{"command", &RequestDetail::Command, base::record_json::kOmitEmpty},
      base::record_json::Member{"dir", &RequestDetail::Dir, base::record_json::kOmitEmpty},
      base::record_json::Member{"paths", &RequestDetail::Paths, base::record_json::kOmitEmpty},
      base::record_json::Member{"diff", &RequestDetail::Diff, base::record_json::kOmitEmpty},
      base::record_json::Member{"reason", &RequestDetail::Reason, base::record_json::kOmitEmpty},
      base::record_json::Member{"blocked_path", &RequestDetail::BlockedPath,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"actions", &RequestDetail::Actions, base::record_json::kOmitEmpty},
      base::record_json::Member{"subagent", &RequestDetail::Subagent,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"plan", &RequestDetail::Plan, base::record_json::kOmitEmpty},
      base::record_json::Member{"plan_file", &RequestDetail::PlanFile,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"review", &RequestDetail::Review, base::record_json::kOmitEmpty},
      base::record_json::Member{"folder", &RequestDetail::Folder, base::record_json::kOmitEmpty},
      base::record_json::Member{"harness", &RequestDetail::Harness, base::record_json::kOmitEmpty},
      base::record_json::Member{"operation", &RequestDetail::Operation,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"danger", &RequestDetail::Danger, base::record_json::kOmitEmpty},
      base::record_json::Member{"target", &RequestDetail::Target, base::record_json::kOmitEmpty},
      base::record_json::Member{"outcome", &RequestDetail::Outcome, base::record_json::kOmitEmpty},
      base::record_json::Member{"agents", &RequestDetail::Agents, base::record_json::kOmitEmpty},
      base::record_json::Member{"agents_unknown", &RequestDetail::AgentsUnknown,
                                base::record_json::kOmitEmpty},
  };
};

struct Request {
  std::string ID;
  std::string SessionID;
  std::string RuntimeID;
  std::string ExtID;
  std::string TurnID;
  std::string Kind;
  std::string Text;
  std::string ClosedReason;
  std::vector<std::string> Choices;
  std::vector<Question> Questions;
  std::vector<QuestionAnswer> Answers;
  model::RequestState State = model::RequestState::kUnset;
  std::optional<std::string> AnswerChoice;
  std::optional<std::string> AnswerText;
  base::Time CreatedAt{};
  std::optional<base::Time> ResolvedAt;
  int64_t Seq = 0;
  std::optional<RequestDetail> Detail;
};

struct Held {
  std::string ID;
  std::string SessionID;
  std::string CommandID;
  std::string Text;
  std::string Author;  // '' for the store's owner
  std::vector<std::string> MemoryRefs;
  std::vector<SessionRef> SessionRefs;
  std::vector<PersonRef> People;
  std::string QuoteID;
  std::string QuoteExcerpt;
  std::string Reason;
  base::Time CreatedAt{};
};

struct Approval {
  std::string RequestID;
  std::string SessionID;
  std::string Tool;
  std::string Method;
  std::string Path;
  std::string Body;
  std::string Version;
  base::Time ExpiresAt{};
  std::string Outcome;  // '' while open; then "done", "failed", "refused" or "expired"
  bool Told = false;
};

struct Activity {
  RuntimeActivity Kind = RuntimeActivity::kUnset;
  int32_t Attempt = 0;
  int32_t Attempts = 0;
  base::Time Since{};
  model::EndReason Reason = model::EndReason::kUnknown;
};

// Not stored: what a live run's adapter last reported.
struct Live {
  std::string Model;
  std::string Effort;
  std::string AnsweredBy;
  std::string PermissionMode;
  std::string Version;
  std::optional<model::Activity> Activity;
  std::string Diagnostic;
  bool Pending = false;
  std::string PendingModel;
  std::string PendingEffort;
  std::string NextModel;
  std::string NextEffort;
};

// A list of texts that, read back, passes over its elements of another kind instead of refusing
// them, as the stored command aliases always have been.
struct TextsOnly {
  using Texts = base::record_json::Codec<std::vector<std::string>>;
  static constexpr std::string_view kWant = Texts::kWant;
  static bool Empty(const std::vector<std::string>& v) { return v.empty(); }
  static void Write(base::record_json::Out& out, const std::vector<std::string>& v) {
    Texts::Write(out, v);
  }
  static void Read(base::record_json::In& in, std::vector<std::string>& v, std::string_view path);
};

struct CatalogCommand {
  std::string Name;
  std::string Description;
  std::string ArgumentHint;
  std::vector<std::string> Aliases;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"name", &CatalogCommand::Name},
      base::record_json::Member{"description", &CatalogCommand::Description,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"argument_hint", &CatalogCommand::ArgumentHint,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"aliases", &CatalogCommand::Aliases,
                                base::record_json::Via<TextsOnly>{}, base::record_json::kOmitEmpty},
  };
};

struct Catalog {
  std::string Harness;
  std::string Workdir;
  std::string Config;
  std::string Version;
  std::vector<CatalogCommand> Commands;
  base::Time UpdatedAt{};
};

struct FolderTrust {
  std::string Folder;
  std::string Harness;
  model::TrustDecision Decision = model::TrustDecision::kUnset;
  model::TrustSource Source = model::TrustSource::kUnset;
  base::Time DecidedAt{};
};

// The JSON texts of the stored shapes, keys in the stored order; '' when a value cannot be
// encoded (text that is not UTF-8).
std::string JSONText(const Goal& v);
std::string JSONText(const Worktree& v);
std::string JSONText(const PullRequest& v);
std::string JSONText(const FlowStep& v);
std::string JSONText(const std::vector<TurnInjection>& v);
std::string JSONText(const std::map<std::string, std::string>& v);
std::string JSONText(const std::vector<Action>& v);
std::string JSONText(const MessageMemory& v);
std::string JSONText(const std::vector<SessionRef>& v);
std::string JSONText(const std::vector<PersonRef>& v);
std::string JSONText(const std::vector<Question>& v);
std::string JSONText(const std::vector<QuestionAnswer>& v);
std::string JSONText(const RequestDetail& v);
std::string JSONText(const std::vector<CatalogCommand>& v);
std::string JSONText(const std::vector<std::string>& v);

// The stored goal read back; none when the text is empty or does not decode.
std::optional<Goal> GoalOf(const std::string& text);
// The stored commands read back; none when the text does not decode as a list of commands.
std::vector<CatalogCommand> CatalogCommandsOf(const std::string& text);

}  // namespace quav::session::model
