// The command line's fixed tables and text patterns: short and alternative flag names, noun
// aliases, operations that run differently, the sentences of agent and permission modes, and the
// patterns that clean help texts or find things in results. The tables are constant data; each
// pattern is compiled the first time it is asked for, never at program start.
//
//   if (auto longName = cli::shortFlag("L"); !longName.empty()) ...   // "limit"
//   std::string doc = cli::removeDesignNotes(op.doc);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quav::api {
struct ExternalIdentity;
struct StartExternalAuthResult;
}  // namespace quav::api

namespace quav::cli {

using NamePair = std::pair<std::string_view, std::string_view>;

// A one-letter flag written with one hyphen, and the long flag it stands for.
inline constexpr std::array<NamePair, 7> kShortFlags{{
    {"n", "name"},
    {"d", "description"},
    {"t", "title"},
    {"P", "project"},
    {"L", "limit"},
    {"s", "state"},
    {"h", "help"},
}};

// Another name accepted for the flag of a request field, and the field's own flag.
inline constexpr std::array<NamePair, 12> kFlagAliases{{
    {"project", "project-id"},
    {"status", "work-status"},
    {"label", "labels"},
    {"unlabel", "unlabels"},
    {"session", "session-id"},
    {"org", "org-id"},
    {"subject", "subject-id"},
    {"budget", "token-budget"},
    {"conversation", "conversations"},
    {"agent", "agent-name"},
    {"session-ref", "session-refs"},
    {"person", "people"},
}};

// A noun that stands for another.
inline constexpr std::array<NamePair, 2> kNounAliases{{
    {"pj", "project"},
    {"hook", "webhook"},
}};

// Operations refused when the host serving the command was composed in this process for it.
inline constexpr std::array<std::string_view, 5> kResidentOnly{
    "StartSession", "OpenTerminal", "LearnFromSession", "StreamEvents", "GetMemoryStatus"};

// Operations run without the command's time limit.
inline constexpr std::array<std::string_view, 1> kUntimed{"StreamEvents"};

// The time limit of an operation when no --timeout was given, in seconds. The sign-in and its
// codes outlast the host's own 30 s for what it asks the account server (twice for a sign-in,
// whose hand-over of work done signed out may follow), so that a server that stays silent is
// reported as the host found it, not as a host that did not answer.
inline constexpr std::array<std::pair<std::string_view, int64_t>, 7> kLongCalls{{
    {"ApplyUpdate", 600},
    {"CreateSessionPullRequest", 660},
    {"SignIn", 75},
    {"SendEmailCode", 45},
    {"SendResetCode", 45},
    {"StartSignInFactor", 45},
    {"SendSignInFactorCode", 45},
}};

// The host's waits of a hand-off ask that gives none, as the host fills them in: for the agent
// to be at its prompt, then for its answer. Without --timeout the command waits both and
// kHandoffBeyondWaits more (the host's own reads and writes), so that the host's answer, a
// hand-off or none, always comes back.
inline constexpr int64_t kHandoffPromptWaitMs = 60'000;
inline constexpr int64_t kHandoffAnswerWaitMs = 180'000;
// The longest wait the host takes; it refuses a longer one at once.
inline constexpr int64_t kHandoffWaitMostMs = 600'000;
inline constexpr base::Duration kHandoffBeyondWaits = 30 * base::kSecond;

// What an agent in each mode does, by the agent mode's number.
inline constexpr std::array<std::pair<int64_t, std::string_view>, 6> kModeSentences{{
    {3, "plans and reads, and acts on nothing"},
    {1, "asks before acting"},
    {4, "makes its own edits without asking, and asks before anything else"},
    {5, "has its harness weigh each call and refuse what it judges risky, asking nothing"},
    {6, "refuses what it would ask about, asking nothing"},
    {2, "acts without asking"},
}};

// What Claude Code does under each of its permission modes, by the mode's own name.
inline constexpr std::array<NamePair, 6> kPermissionWords{{
    {"default", "it asks before it acts"},
    {"acceptEdits", "it edits files without asking, and asks before anything else"},
    {"plan", "it plans, and asks before it acts on the plan"},
    {"auto",
     "it weighs each call itself, runs what it judges lower-risk and refuses the rest, "
     "asking nothing"},
    {"bypassPermissions", "it acts without asking"},
    {"dontAsk", "it refuses what it would ask about"},
}};

// The long flag of a short letter ("L" gives "limit"); empty for a letter that is none.
std::string_view shortFlag(std::string_view letter);
// The field flag an alias stands for ("org" gives "org-id"); empty for a name that is no alias.
std::string_view flagAlias(std::string_view alias);
// The noun an alias stands for ("pj" gives "project"); empty for a word that is no alias.
std::string_view nounAlias(std::string_view alias);

bool residentOnly(std::string_view op);
bool untimed(std::string_view op);
// The limit of an operation in kLongCalls; nothing for any other.
std::optional<base::Duration> longCallLimit(std::string_view op);

// The sentence of an agent mode; empty for a mode without one (0 and unknown numbers).
std::string_view modeSentence(int64_t mode);
// The words of a permission mode; empty for an unknown mode.
std::string_view permissionWords(std::string_view mode);

// The patterns' texts (RE2 syntax) and the patterns, compiled on first use and kept.
//
// Design notes in operation docs: a parenthesised phase or slice number, the same words after a
// comma, a parenthesised docs/ path, a docs/ path of a Markdown file after a comma.
inline constexpr std::string_view kDesignNotePattern =
    R"re(\s*\((?:phase|slice) [0-9]+[a-z]?\)|,? (?:phase|slice) [0-9]+[a-z]?\b|\s*\(docs/[^)]*\)|,? docs/[a-z]+/ ?[a-z0-9_-]+\.md(?: §[0-9.]+)?)re";
// Sentences of a doc that are for programmers, not people; among them those that list the API's
// refusals ("Refusals: none beyond transport.") and those that name an operation in backquotes
// ("as the server's `StartSecondFactor`"), which no one at the command line can look up.
inline constexpr std::string_view kPersonSentencePattern =
    R"re(\b[A-Z]+_[A-Z_]+\b|\bUNAUTHENTICATED\b|\bUNAVAILABLE\b|^Errors\b|^Refusals:|^Also\b|\b[0-9]{3} with\b|command id|^[A-Z][a-z]+[A-Z][A-Za-z]*\b|^As [A-Z][a-z]+[A-Z]|`[A-Z][a-z]+[A-Z][A-Za-z]*`)re";
// A trailing parenthesised snake_case reason key.
inline constexpr std::string_view kReasonKeyPattern =
    R"re(\s*\([a-z][a-z0-9]*(?:_[a-z0-9]+)+\)$)re";
// An account id, alone or followed by a colon and more; group 1 is the id.
inline constexpr std::string_view kAccountIDPattern = R"re(^(ac_[0-9a-f]{32})(:.*)?$)re";
// A mention of an account in a text; group 1 is the id.
inline constexpr std::string_view kMentionPattern = R"re(<@(ac_[0-9a-f]{32})>)re";
// The code a person sends the bot during plugin setup.
inline constexpr std::string_view kBindCodePattern =
    R"re(\b[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re";
// A terminal escape sequence: CSI, OSC (ended by BEL or ST, or unended) or a two-byte escape.
inline constexpr std::string_view kEscapePattern =
    R"re(\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)?|[@-_]))re";
// A whole text that is a pull request's address on GitHub: groups 1 to 3 are the owner, the
// repository's name and the number.
inline constexpr std::string_view kPullRequestPattern =
    R"re(^https://github\.com/([A-Za-z0-9-]+)/([A-Za-z0-9._-]+)/pull/([0-9]+)$)re";
// A JSON member password, current_password or new_password with a string value: group 1 is the
// member's name, its colon and the white space after it, group 2 the value with its quotes.
inline constexpr std::string_view kPasswordPattern =
    R"re(("(?:password|current_password|new_password)"\s*:\s*)("(?:[^"\\]|\\.)*"))re";
// The same for the members sign, url and value.
inline constexpr std::string_view kSignedFieldsPattern =
    R"re(("(?:sign|url|value)"\s*:\s*)("(?:[^"\\]|\\.)*"))re";

const re2::RE2& designNotePattern();
const re2::RE2& personSentencePattern();
const re2::RE2& reasonKeyPattern();
const re2::RE2& accountIDPattern();
const re2::RE2& mentionPattern();
const re2::RE2& bindCodePattern();
const re2::RE2& escapePattern();
const re2::RE2& pullRequestPattern();
const re2::RE2& passwordPattern();
const re2::RE2& signedFieldsPattern();

// The text with every match of designNotePattern removed.
std::string removeDesignNotes(std::string_view text);
// The text with every terminal escape sequence removed.
std::string removeEscapes(std::string_view text);
// The members whose string values a printed request shows as "***": the passwords (what
// passwordPattern finds) and the signed fields (what signedFieldsPattern finds).
inline constexpr std::array<std::string_view, 3> kPasswordMembers{"password", "current_password",
                                                                  "new_password"};
inline constexpr std::array<std::string_view, 3> kSignedMembers{"sign", "url", "value"};

// The JSON text with the string value of every member of those names replaced by "***", the
// member's name, colon and blanks kept. It walks the text string by string, so a text inside a
// value is never taken for a name; a value that is not a string is left alone.
std::string maskMembers(std::string_view json, std::span<const std::string_view> names);

// The external identity seen to appear for each sign-in started with an external provider: the
// connect wait stores it, the connect rendering takes it out. Attempts are told apart by their
// authorize address, which is new for every start. Used from any thread.
class seenIdentityMap {
 public:
  void store(const api::StartExternalAuthResult& started,
             std::shared_ptr<const api::ExternalIdentity> seen);
  // The identity stored for the attempt, removed; null when none is.
  std::shared_ptr<const api::ExternalIdentity> take(const api::StartExternalAuthResult& started);

 private:
  std::mutex mu_;  // guards seen_
  std::map<std::string, std::shared_ptr<const api::ExternalIdentity>, std::less<>> seen_;
};

// The one map of the process, empty at start.
seenIdentityMap& seenIdentities();

}  // namespace quav::cli
