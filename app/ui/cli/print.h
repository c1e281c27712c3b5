// The worded output of a route command's result when the command has no rendering of its own:
// the record flattened to "key: value" lines, its list of items as a column table, and the few
// result kinds that read better in sentences (held requests, waiting sessions, doctor checks,
// host logs, the commands a session's messages offer). Also the two renderings of "session
// import" and "device folders".
//
//   api::ListSessionsResult r = client.ListSessions(ctx, req);
//   cli::printHuman(std::cout, r);
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quav::api {
struct ChatMessage;
struct HeldRequest;
struct ImportConversationsRequest;
struct ImportConversationsResult;
struct ListDeviceFoldersRequest;
struct ListDeviceFoldersResult;
struct ListHostLogsResult;
struct ListMessagesResult;
struct ListWaitingResult;
struct RunDoctorResult;
namespace model {
struct RecordDesc;
}  // namespace model
}  // namespace quav::api

namespace quav::cli {

// One flattened line: the dotted key of a leaf and its text.
struct kv {
  std::string k;
  std::string v;
};

// The text as it may reach a person's terminal: every control character but the line feed and
// the tab shown escaped instead of acted on (C0 and DEL as "\x1b", C1 as "\u009b"), and so is
// every byte that is no UTF-8 ("\xff"); other text, Chinese and emoji included, unchanged. So
// no stored text can set a window title, clear the screen or write over a line.
std::string escapeControls(std::string_view text);

// Writes a message's text as a conversation shows it: whole, escaped (escapeControls), without the
// empty lines it begins or ends with, each of its lines kept and wrapped to the terminal's width
// (terminalWidth) `indent` blanks in; an empty line inside it stays empty. Nothing for no text.
void writeTextBlock(std::ostream& out, std::string_view text, int64_t indent);

// Runs write on a stream that passes what it is given on to out through escapeControls, a
// character cut between two writes held until it is whole; flushing it flushes out. Every worded
// rendering writes through one: the renderer tables' entries, printHuman and the host's events.
void writeEscaped(std::ostream& out, const std::function<void(std::ostream&)>& write);

// The command line's JSON output as it may reach a terminal: a JSON text (valid UTF-8, as the
// model's writer makes it) with each C1 control character, U+0080 to U+009F, written as its
// escape "\u0080" to "\u009f". Such a character can stand only inside a string, so the text
// reads back as the same value; the writer escapes the C0 controls already. The wire's JSON,
// which request hashes and stored receipts are made of, is never passed through it.
std::string escapeJSONControls(std::string json);

// Writes one held request for a person; session is the id the request's commands name. Without
// one, printHeldRequest writes them.
using HeldRequestPrinter = std::function<void(std::ostream& out, const api::HeldRequest& request,
                                              std::string_view session)>;

// Writes one held request for a person: its heading, closed reason and detail, its questions with
// their options and, while it is open, how to answer it with "quav session respond" naming
// session (the placeholder "SESSION_ID" when the caller does not know the session).
void printHeldRequest(std::ostream& out, std::string_view session, const api::HeldRequest& request);

// Writes a result (rec, a record of type desc) for a person. It changes the record (sender
// marks, imported titles, recovery codes cleared): call it only with a record that is printed
// and then dropped.
void printHuman(std::ostream& out, const api::model::RecordDesc& desc, void* rec,
                const HeldRequestPrinter& held = {});
template <class R>
void printHuman(std::ostream& out, R& result, const HeldRequestPrinter& held = {}) {
  printHuman(out, R::kDescription, &result, held);
}

// Appends the leaves of rec (a record of type desc) under the key prefix (empty at the top):
// nested records as "key.field", lists of records as "key.N" counted from 1, other lists as one
// leaf of their elements joined by ", ". Absent values add nothing.
void flatten(const api::model::RecordDesc& desc, const void* rec, std::string_view prefix,
             std::vector<kv>& out);

// Writes the list field `items` of rec as a column table, "Nothing to list" when it is empty.
void printTable(std::ostream& out, const api::model::RecordDesc& desc, const void* rec,
                std::string_view items = "items");

void printOffers(std::ostream& out, const api::ListMessagesResult& result);
void printLogs(std::ostream& out, const api::ListHostLogsResult& result);
void printDoctor(std::ostream& out, const api::RunDoctorResult& result);
void printWaiting(std::ostream& out, const api::ListWaitingResult& result,
                  const HeldRequestPrinter& held = {});

// "kept: ada's secretary is not live now; the message waits until it is"; names is not empty.
std::string waitingWords(const std::vector<std::string>& names);

// Appends who wrote a chat message to its author: " (secretary)", " (agent NAME)" or " (agent)".
void markSender(api::ChatMessage& message);

// The renderings of "session import" and "device folders".
void printImport(std::ostream& out, const api::ImportConversationsRequest& request,
                 const api::ImportConversationsResult& result);
void sayDeviceFolders(std::ostream& out, const api::ListDeviceFoldersRequest& request,
                      api::ListDeviceFoldersResult& result);

}  // namespace quav::cli
