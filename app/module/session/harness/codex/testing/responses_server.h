// A scripted model server for tests that run the agent program `codex` for real: a loopback
// HTTP server that speaks enough of the Responses API (POST <base>/responses, answered with
// server-sent events) for the program to hold a conversation. Config() gives the config.toml
// that points the program at it; the key comes from the variable kKeyVariable. A test queues
// the answers the model gives, one per request of the conversation, and reads back what the
// program sent.
#pragma once

#include <string>
#include <vector>

#include "app/module/session/harness/fixture/scripted_server.h"
#include "base/context.h"

namespace quav::session::harness::codex::testing {

// The variable the program reads the provider's key from, and a key for it.
inline constexpr const char* kKeyVariable = "QUAV_TEST_API_KEY";
inline constexpr const char* kKey = "sk-test-123";
// The model the configuration names.
inline constexpr const char* kModel = "quav-test-model";

// One scripted answer of the model. Made by the functions below.
struct Scripted {
  enum class Kind { kText, kCommand, kError, kCut };
  Kind kind = Kind::kText;
  std::string text;     // the reply's text (kText)
  int deltas = 1;       // how many text deltas the text is cut into (kText)
  std::string command;  // the shell command the model asks to run (kCommand)
  int status = 0;       // the HTTP status (kError)
  std::string error;    // the error body (kError)
  bool held = false;    // the answer waits for ResponsesServer::Release
};

// A streamed text reply, cut into `deltas` deltas of about equal length (at least one), at
// character boundaries.
Scripted Text(std::string text, int deltas = 3);
// A call of the program's command tool that runs `command`; the request that carries the
// command's output is answered with `after` as a streamed text reply.
std::vector<Scripted> Command(std::string command, std::string after);
// An error answer: the status and the body, e.g. {"error":{"message":...}}.
Scripted Failure(int status, std::string error_json);
// A stream that ends before the response completes (the program retries it).
Scripted Cut();
// The same answer, held back until the test releases it.
Scripted Held(Scripted answer);

// One element of a request's "input" as the program sent it.
struct Item {
  std::string type;       // "message", "function_call", "function_call_output", ...
  std::string role;       // a message's: "developer", "user", "assistant"
  std::string text;       // a message's texts joined with "\n"
  std::string call_id;    // a function call's and its output's
  std::string name;       // a function call's tool
  std::string arguments;  // a function call's arguments, a JSON text
  std::string output;     // a function call output's text
};

// One request of the conversation (a streamed POST <base>/responses).
struct Request {
  std::string target;
  std::string model;
  std::vector<Item> input;
  std::string body;  // as sent
  // The conversation's messages as "role: text", the program's own developer messages and
  // its environment context left out.
  std::vector<std::string> Said() const;
  // The output sent for a function call; null when there is none.
  const Item* OutputOf(const std::string& call_id) const;
};

// The server. Add, Requests, Unscripted, WaitRequests, WaitHeld and Release are the script's.
class ResponsesServer : public fixture::Script<Scripted, Request> {
 public:
  ResponsesServer();
  ResponsesServer(const ResponsesServer&) = delete;
  ResponsesServer& operator=(const ResponsesServer&) = delete;

  // "http://127.0.0.1:<port>/v1", the provider's base_url.
  std::string Url() const;
  // A config.toml for the program's home: the model and a provider of this server, with the
  // program's own retries of failed requests and of streams cut short (none by default, so a
  // failure ends a turn at once), and its calls to anywhere but this server turned off. `top`
  // is put among the top-level keys (model_reasoning_effort = "low", say).
  std::string Config(int request_retries = 0, int stream_retries = 0,
                     const std::string& top = "") const;

  // Every request the server read.
  std::vector<httpclient::testing::Exchange> Exchanges() const;

 private:
  httpclient::testing::Answer Handle(const httpclient::testing::Exchange& request,
                                     const base::Context& server_ctx);
  httpclient::testing::Answer Converse(const httpclient::testing::Exchange& request,
                                       const base::Context& server_ctx);

  // Last, so that it stops (joining the handlers) before anything else goes.
  fixture::Loopback server_;
};

}  // namespace quav::session::harness::codex::testing
