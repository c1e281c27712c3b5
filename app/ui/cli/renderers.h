// The worded renderings of route commands, by the command's two words ("session view"): the say
// renderers, which word a result from the request and the result alone, and the read renderers,
// which may ask the host for more first. The command tree files each into the command of the
// same words; a command without either is worded by printHuman. No words stand in both tables.
//
//   if (auto it = cli::sayers().find("session view"); it != cli::sayers().end())
//     it->second(std::cout, request, result);
//
// The renderers run only when the person reads on a terminal and did not ask for JSON; they
// write their lines to the writer given, each ending with a line feed, and report no failure. An
// extra call a read renderer makes that fails leaves it to word what it has. Text that a
// harness, a device, a person or GitHub wrote is made printable first.
//
// Both tables are made on first use and never change; any thread may read them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"

namespace quav::api {
struct ConnectionRequestPage;
enum class InboxReason : int64_t;
struct HarnessReport;
struct InboxLifecycle;
struct Message;
struct Runtime;
struct Session;
struct SessionGoal;
struct SessionUsage;
}  // namespace quav::api

namespace quav::cli {

using sayerTable = std::map<std::string, sayRenderer, std::less<>>;
using readerTable = std::map<std::string, readRenderer, std::less<>>;

const sayerTable& sayers();
const readerTable& readers();

// The renderer writing through writeEscaped (print.h): every entry of the two tables is one, so
// that no stored text reaches the terminal with its control characters acted on.
sayRenderer escapedSay(sayRenderer say);
readRenderer escapedRead(readRenderer read);

// The read renderer of session archive and unarchive, ending its line with the words: an answer
// passed on to another device prints that answer's sentence (sentElsewhereLine); a moved
// session prints "Session NAME WORDS"; an answer without a session prints nothing.
readRenderer saySessionMove(std::string words);

// The say renderer of "session goal ID show": the goal of the session that session view
// answered, in goalWords.
void sayGoalView(std::ostream& out, const rec& request, const result& res);

// The wait hook of session compact: follows the compaction's host note (through ListMessages,
// long polls of 25 s) until its outcome is known, and makes the result's message the latest
// version of it. Exit code 7 for a compaction that failed or was stopped (the result is still
// printed), and 7 with the failure for a listing that failed or a wait whose context ended.
outcome waitCompaction(const base::Context& ctx, const client::Client& c, const rec& request,
                       const result& res);

// A session as a person knows it: its title, else its id and " (untitled HARNESS)".
std::string sessionName(const std::string& id, const std::string& title,
                        const std::string& harness);
// The same for a session asked of the host by its id; the id itself when the host does not
// answer one.
std::string sessionNamed(const reader& rd, const std::string& id);

// Who wrote the messages of a conversation: the session's agent (empty when it is not known),
// the account of the person signed in, and the user names of the other people, by account id.
struct messageAuthorsOf {
  std::string agent;
  std::string me;
  std::map<std::string, std::string> names;
};
// The same asked of the host: the account and the names only when a message has an author
// account other than "local".
messageAuthorsOf messageAuthors(const reader& rd, std::string agent,
                                const std::vector<std::shared_ptr<api::Message>>& messages);

// The messages as a conversation is read: each under a line of who wrote it and when, whole,
// its lines kept and wrapped to the terminal (terminalWidth) two blanks in, a blank line between
// two; with the session, under a message each command it offers as the command that sends it.
void sayConversation(std::ostream& out, const std::vector<std::shared_ptr<api::Message>>& messages,
                     const messageAuthorsOf& who, std::string_view session);

// The titles of the sessions (empty for an untitled one), by id, asked of the host; an id it does
// not answer is left out.
std::map<std::string, std::string> sessionTitles(const reader& rd,
                                                 const std::vector<std::string>& ids);

// A run in words ("running, at its prompt", "failed: exit 2"), and with its agent mode when that
// is not ask ("running, working (edits: its agent makes ...)"); "no run" for none.
std::string stateWords(const api::Runtime& run);
std::string runWords(const api::Runtime* run);

// The one line said for a session operation that went to the device hosting the session (the
// result's `at`), its verb taken from the operation's kind: "Sent to Laptop: \"Fix login\" is
// archived there in a moment.", or for an offline device "... there when it is back online by
// Mar 5 09:07." (the operation's expiry in local time, when it reads as a time). Ends with a
// line feed.
std::string sentElsewhereLine(const result& res);

// The goal in two lines, "Goal paused: Fix the test\n  900 tokens used of 5000, 12m34s; the agent
// set it" (no final line feed); "No goal." for none.
std::string goalWords(const api::SessionGoal* goal);

// "Its 3 turns used 50,000 tokens: 1,200 new input, ..." for the usage of a session's turns.
std::string usageWords(const api::SessionUsage& usage);

// What the harness of a run reports it uses, and the changes that wait: up to four lines.
std::vector<std::string> harnessWords(const api::HarnessReport& report, bool live);

// Where a session with a worktree works: "It works in DIR, a worktree of REPO on a detached HEAD
// from BASE (quav session changes ID)", with the clone and its fetch when it has one.
std::string worktreeWords(const api::Session& session);

// A request to connect a GitHub installation as GitHub shows it now: who asked for what, the
// account it connects (its login, type, id and creation date), who proved it, what it covers and
// what it is granted, a lookalike login warned of, and an installation GitHub no longer shows.
void sayRequestPage(std::ostream& out, const api::ConnectionRequestPage& page);

// The words of an inbox reason ("a message"); empty for a reason that has none.
std::string_view inboxReasonWords(api::InboxReason reason);
// The phrase of a lifecycle event word ("removed_you" reads "removed you"); empty for another.
std::string_view lifecycleWords(std::string_view event);
// What happened to the object, with its counts and how it can come back: "removed you with 1
// chat, 2 sessions", "archived; Design signing in before 14:05 keeps it".
std::string lifecycleWhy(const api::InboxLifecycle& lifecycle);
// Who did it: "the server's operator", "ann's agent rev", "ann's secretary" or the actor.
std::string lifecycleBy(const api::InboxLifecycle& lifecycle);

}  // namespace quav::cli
