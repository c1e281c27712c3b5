// The one record by which a run reports what happens in its agent, and the records it carries.
// An adapter fills only the fields its kind uses and leaves the rest at their zero values; the
// run's queue stamps Seq and At. A time field left at base::Time{} is "not set".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace quav::session::harness {

enum ObservationKind : int {
  KindReady = 1,
  KindTurnOpened = 2,
  KindMessage = 3,
  KindHeld = 4,
  KindResolved = 5,
  KindTurnEnded = 6,
  KindTurnFailed = 7,
  KindConversation = 8,
  KindContext = 9,
  KindInjection = 10,
  KindNotice = 11,
  KindRequestClosed = 12,
  KindRuntimeFailed = 13,
  KindCommandResult = 14,
  KindActivity = 15,
  KindWarning = 16,
  KindSettings = 17,
  KindGoal = 18,
  KindCompaction = 19,
  KindSubagent = 20,
  KindRefusal = 21,
  KindCommands = 22,
  KindConversationArchived = 23,
  KindJoined = 24,
  KindJoinDropped = 25,
  KindBackground = 26,
  KindTool = 27,
  KindFolder = 28,
  KindTitle = 29,
};

// The constant's name ("KindReady"), or "Kind(<number>)" for a number without one; for logs.
std::string KindName(ObservationKind kind);

// The numbers equal those of the session model and of the API.
enum EndReason : int {
  EndUnset = 0,
  EndCompleted = 1,
  EndStopped = 2,
  EndSignedOut = 3,
  EndCredentials = 4,
  EndUnreachable = 5,
  EndRefused = 6,
  EndModel = 7,
  EndContextFull = 8,
  EndLimited = 9,
  EndOther = 10,
};

// Who started a turn. The session model counts the same sources from 1.
enum TurnSource : int {
  SourcePerson = 0,
  SourceHost = 1,
  SourceGoal = 2,
  SourceAgent = 3,
};

// What a run is busy with besides its turn.
enum Activity : int {
  ActivityNone = 0,  // clears the activity
  ActivityRetrying = 1,
  ActivityWaitingNetwork = 2,
  ActivityCompacting = 3,
  ActivityCheckingGoal = 4,
};

enum Resolution : int {
  ResolutionAnswered = 0,
  ResolutionExpired = 1,
  ResolutionCancelled = 2,
};

// 0 reads as done.
enum Compaction : int {
  CompactionDone = 1,
  CompactionCancelled = 2,
  CompactionNothing = 3,
  CompactionFailed = 4,
};

enum Author : int {
  AuthorAgent = 0,
  AuthorPerson = 1,
};

// The conversation's goal as the agent keeps it.
struct Goal {
  std::string Objective;
  std::string Status;  // the agent's word for the goal's state
  int64_t TokenBudget = 0;
  int64_t TokensUsed = 0;
  base::Duration TimeUsed{0};
  bool ByAgent = false;  // the agent set or changed it
  base::Time UpdatedAt{};
  bool operator==(const Goal&) const = default;
};

struct SubagentUsage {
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Output = 0;
  bool operator==(const SubagentUsage&) const = default;
};

struct Subagent {
  std::string ID;
  std::string Label;
  std::string Status;
  std::string Kind;
  std::string Model;
  std::string RunID;
  std::string RunLabel;
  std::string Phase;
  base::Time StartedAt{};
  base::Time EndedAt{};
  int64_t Tokens = 0;
  std::optional<SubagentUsage> Usage;
  int ToolUses = 0;
  bool operator==(const Subagent&) const = default;
};

// One tool call.
struct Tool {
  std::string ID;  // the adapter's id of the call
  std::string Name;
  std::string Summary;  // a short line of what it does
  std::string Description;
  std::string Status;
  std::string Background;  // the background task's name, when the call runs in the background
  std::string Task;
  std::string Input;               // at most 4000 characters (ToolInput)
  std::string Output;              // the output's tail (ToolOutputTail)
  std::string OutputFile;          // a file the output is written to
  std::vector<std::string> Edits;  // paths the call edited
  bool operator==(const Tool&) const = default;
};

// Token use of a turn.
struct Usage {
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  bool Partial = false;  // the counts are not complete
  bool operator==(const Usage&) const = default;
};

// What a held request is about.
struct RequestDetail {
  std::string Tool;     // the tool asking
  std::string Command;  // a shell command
  std::string Dir;      // the folder it runs in
  std::vector<std::string> Paths;
  std::string Diff;
  std::string Reason;
  std::string BlockedPath;  // a path outside what the agent may touch
  std::vector<std::string> Actions;
  std::string Subagent;  // the subagent asking
  std::string Plan;
  std::string PlanFile;
  bool Review = false;
  std::string Folder;  // a folder to trust
  bool operator==(const RequestDetail&) const = default;
};

// A slash command the agent offers.
struct Command {
  std::string Name;
  std::string Description;
  std::string ArgumentHint;
  std::vector<std::string> Aliases;
  bool operator==(const Command&) const = default;
};

// JSON keys: "label", "description", "preview" (left out when empty).
struct QuestionOption {
  std::string Label;
  std::string Description;
  std::string Preview;
  bool operator==(const QuestionOption&) const = default;
};

// One question of a group the agent asks. JSON keys: "question", "header", "options",
// "multi_select", "allow_other".
struct Question {
  std::string Question;  // its text, also its key among the answers
  std::string Header;    // a short label
  std::vector<QuestionOption> Options;
  bool MultiSelect = false;
  bool AllowOther = false;  // a free-text answer is allowed
  bool operator==(const harness::Question&) const = default;
};

// JSON keys: "choices", "other" (left out when none).
struct QuestionAnswer {
  std::vector<std::string> Choices;  // the chosen labels
  std::optional<std::string> Other;  // the free-text answer
  bool operator==(const QuestionAnswer&) const = default;
};

// Answers by question text.
using Answers = std::map<std::string, QuestionAnswer>;

// The JSON forms of questions and answers. The readers refuse text that is not JSON of that
// shape with a base::Error; keys they do not know are passed over, null reads as absent.
std::string QuestionsJSON(const std::vector<Question>& questions);
std::vector<Question> ParseQuestions(std::string_view json);
std::string AnswersJSON(const Answers& answers);
Answers ParseAnswers(std::string_view json);

// An optional record kept on the heap: what std::optional<T> offers, in the room of a pointer.
// An observation seldom carries its large records, and is moved a few times on its way from the
// adapter to the store, so they are kept apart from it. Converts to and from std::optional<T>.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}                        // NOLINT: as std::optional
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Boxed(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}        // NOLINT
  Boxed(std::optional<T>&& v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) { return set(v); }
  Boxed& operator=(T&& v) { return set(std::move(v)); }
  Boxed& operator=(const std::optional<T>& v) {
    if (!v) return *this = std::nullopt;
    return set(*v);
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (!v) return *this = std::nullopt;
    return set(std::move(*v));
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() & { return p_ ? *p_ : throw std::bad_optional_access(); }
  const T& value() const& { return p_ ? *p_ : throw std::bad_optional_access(); }
  template <class U>
  T value_or(U&& other) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(other));
  }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  operator std::optional<T>() const& {  // NOLINT: as the optional it stands for
    return p_ ? std::optional<T>(*p_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT
    return p_ ? std::optional<T>(std::move(*p_)) : std::nullopt;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ ? b.p_ && *a.p_ == *b.p_ : !b.p_;
  }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    return a.p_ ? b && *a.p_ == *b : !b;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  template <class U>
  Boxed& set(U&& v) {
    if (p_) {
      *p_ = std::forward<U>(v);
    } else {
      p_ = std::make_unique<T>(std::forward<U>(v));
    }
    return *this;
  }

  std::unique_ptr<T> p_;
};

struct Observation {
  int64_t Seq = 0;  // set by the queue: 1 for the run's first, one more for each
  ObservationKind Kind{};
  base::Time At{};  // set by the queue: when it was queued
  std::string TurnID;
  std::string MessageID;  // the same id again updates that message
  harness::Author Author = AuthorAgent;
  std::string Text;
  bool Final = false;  // the message text is complete
  // Text goes on the end of the message's text as last reported (RunSpec::Appending).
  bool Append = false;
  std::string RequestID;
  std::string RequestKind;  // question, permission, form ...; empty reads as question
  std::vector<std::string> Choices;
  std::vector<harness::Question> Questions;
  harness::Answers Answers;
  harness::Resolution Resolution = ResolutionAnswered;
  std::string ClosedReason;   // interrupted, clarify, delivery_uncertain, ...
  bool ClosedPrompt = false;  // closed before it was ever shown to the person
  std::string Error;
  std::string Conversation;  // the agent's native conversation id
  int64_t Tokens = 0;
  int64_t Window = 0;
  int Background = 0;  // tasks the agent runs in the background
  bool Compacted = false;
  std::string InjectionID;
  std::vector<std::string> Refs;
  std::string Ranking;
  std::string Hook;       // how the memory came into the turn, such as submit
  std::string Submitted;  // the text that opened the turn, as the agent reports it
  std::string Join;       // the join id of a message added to a running turn
  TurnSource Source = SourcePerson;
  std::string NativeTurn;
  EndReason End = EndUnset;
  std::string Model;
  std::string Effort;
  std::string Mode;  // the agent's own name of its mode
  std::string Version;
  Boxed<RequestDetail> Detail;
  std::string Command;              // the slash command a result answers
  std::vector<std::string> Offers;  // slash commands offered as next steps
  std::vector<harness::Command> Commands;
  harness::Activity Activity = ActivityNone;
  int Attempt = 0;
  int Attempts = 0;
  std::string Path;
  Boxed<harness::Goal> Goal;
  harness::Compaction Compaction{};
  int64_t TokensBefore = 0;
  Boxed<harness::Subagent> Subagent;
  Boxed<harness::Tool> Tool;
  std::optional<harness::Usage> Usage;
  bool operator==(const Observation&) const = default;
};

// How the session service reads the fields an adapter may leave unset.

// The end reason of a KindTurnEnded or KindTurnFailed: End when it names one (1 to 10); else
// EndCompleted for an ended turn, and for a failed one EndStopped when Error is exactly
// "interrupted", EndOther otherwise.
EndReason TurnEnd(const Observation& o);

// RequestKind, or "question" when it is empty.
std::string_view RequestKindOf(const Observation& o);

// A KindRequestClosed must carry Resolution 1 or 2; any other value throws base::Error
// "invalid unanswered closure state".
void CheckClosure(const Observation& o);

// The session model's numbers: turn sources 1 to 4; activities retrying 1, waiting for the
// network 2, compacting 4, checking the goal 6 (0 for none and for a number without a meaning).
int ModelTurnSource(TurnSource s);
int ModelActivity(Activity a);

}  // namespace quav::session::harness
