// A scripted model server for tests that run the agent program `claude` for real: a loopback
// HTTP server that speaks enough of the Messages API for the program to hold a conversation
// (point ANTHROPIC_BASE_URL at Url() and set any ANTHROPIC_API_KEY). A test queues the answers
// the model gives, one per request of the conversation, and reads back what the program sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace quav::httpclient::testing {
class TestServer;
struct Exchange;
struct Answer;
}  // namespace quav::httpclient::testing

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
};

class ModelServer {
 public:
  // Serves GET /v1/models with these model ids.
  explicit ModelServer(std::vector<std::string> models = {"claude-test-1"});
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
  std::string Url() const;

  void Add(Scripted answer);
  void Add(const std::vector<Scripted>& answers);

  // The conversation's requests so far, in order.
  std::vector<Request> Requests() const;
  // Every request the server read, the program's side calls and probes included.
  std::vector<httpclient::testing::Exchange> Exchanges() const;
  // Conversation requests that found the script empty (answered with a short text).
  int Unscripted() const;

  // True once `n` conversation requests have come; false when ctx ends first.
  bool WaitRequests(const base::Context& ctx, size_t n) const;
  // True once a held answer's request has come and waits; false when ctx ends first.
  bool WaitHeld(const base::Context& ctx) const;
  // Lets the oldest held answer that is waiting, or the next one to come, go.
  void Release();

 private:
  httpclient::testing::Answer Handle(const httpclient::testing::Exchange& request,
                                     const base::Context& server_ctx);
  httpclient::testing::Answer Converse(const std::string& body, const base::Context& server_ctx);

  const std::vector<std::string> models_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable_any cv_;
  std::deque<Scripted> script_;
  std::vector<Request> requests_;
  int unscripted_ = 0;
  int next_id_ = 0;   // ids of messages and tool uses
  int held_ = 0;      // held answers reached so far
  int released_ = 0;  // Release calls so far
  int waiting_ = 0;   // held answers reached and waiting now
  // Last, so that it stops (joining the handlers) before the fields above go.
  std::unique_ptr<httpclient::testing::TestServer> server_;
};

}  // namespace quav::session::harness::claude::testing
