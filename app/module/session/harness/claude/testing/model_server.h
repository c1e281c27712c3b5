// A scripted model server for tests that run the agent program `claude` for real: a loopback
// HTTP server that speaks enough of the Messages API for the program to hold a conversation
// (point ANTHROPIC_BASE_URL at Url() and set any ANTHROPIC_API_KEY). A test queues the answers
// the model gives, one per request of the conversation, and reads back what the program sent.
#pragma once

#include <string>
#include <vector>

#include "app/module/session/harness/fixture/scripted_server.h"
#include "base/context.h"

namespace quav::session::harness::claude::testing {

// One scripted answer of the model. Made by the functions below.
struct Scripted {
  enum class Kind { kText, kToolUse, kError };
  Kind kind = Kind::kText;
  std::string text;   // the reply's text (kText)
  int deltas = 1;     // how many text deltas the text is cut into (kText)
  std::string tool;   // the tool's name (kToolUse)
  std::string input;  // the tool's input, a JSON object (kToolUse)
  int status = 0;     // the HTTP status (kError)
  std::string error;  // the error body, the API's error JSON (kError)
  bool held = false;  // the answer waits for ModelServer::Release
};

// A streamed text reply, cut into `deltas` deltas of about equal length (at least one).
Scripted Text(std::string text, int deltas = 3);
// A streamed reply that uses one tool; the request that carries the tool's result is answered
// with `after` as a streamed text reply.
std::vector<Scripted> ToolUse(std::string tool, std::string input_json, std::string after);
// An error answer: the status and the body, e.g. {"type":"error","error":{...}}.
Scripted Failure(int status, std::string error_json);
// The same answer, held back until the test releases it.
Scripted Held(Scripted answer);

// A content block of a message as the program sent it: its type, and its text ("text"; the
// joined texts of a "tool_result"; the input JSON of a "tool_use"), with the tool use's id and
// name where it has them.
struct Block {
  std::string type;
  std::string text;
  std::string tool_use_id;  // "tool_use": its id; "tool_result": the use it answers
  std::string name;         // "tool_use"
  bool is_error = false;    // "tool_result"
};

struct Message {
  std::string role;
  std::vector<Block> blocks;
  // The texts of its "text" blocks, joined with "\n".
  std::string Text() const;
};

// One request of the conversation (a streamed POST /v1/messages).
struct Request {
  std::string target;
  std::string model;
  std::vector<Message> messages;
  std::string body;  // as sent
  // The conversation's turns as "role: text": messages without text, and the program's own of
  // role "system" (its environment), left out.
  std::vector<std::string> Said() const;
};

// The server. Add, Requests, Unscripted, WaitRequests, WaitHeld and Release are the script's.
class ModelServer : public fixture::Script<Scripted, Request> {
 public:
  // Serves GET /v1/models with these model ids.
  explicit ModelServer(std::vector<std::string> models = {"claude-test-1"});
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
  std::string Url() const;

  // Every request the server read, the program's side calls and probes included.
  std::vector<httpclient::testing::Exchange> Exchanges() const;

 private:
  httpclient::testing::Answer Handle(const httpclient::testing::Exchange& request,
                                     const base::Context& server_ctx);
  httpclient::testing::Answer Converse(const std::string& body, const base::Context& server_ctx);

  const std::vector<std::string> models_;
  // Last, so that it stops (joining the handlers) before anything else goes.
  fixture::Loopback server_;
};

}  // namespace quav::session::harness::claude::testing
