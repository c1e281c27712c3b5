/*
 * Plays the model's side of the Messages API from a script. The loopback server calls Handle for a
 * request, which routes on method and path; a streamed POST to /v1/messages goes on to Converse,
 * which records it, takes the next scripted answer and renders that as server-sent events or as an
 * error reply. Model lists, token counts and calls that are not streamed get fixed replies and use
 * up nothing of the script. The free functions Text, ToolUse, Failure and Held build the answers
 * that a test queues.
 */
#include "app/module/session/harness/claude/testing/model_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/internal/httpclient/test_server.h"

namespace quav::session::harness::claude::testing {
namespace {

using fixture::Event;
using fixture::JsonReply;
using fixture::Streamed;
using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using json = nlohmann::json;

// The input count is always 10, the same number that the count_tokens reply gives.
json Usage(int output) { return {{"input_tokens", 10}, {"output_tokens", output}}; }

// Opens the stream with an empty message: content arrives in the block events that follow, and the
// stop reason stays null until Stop sends it.
void Start(std::string& out, const std::string& id, const std::string& model) {
  Event(out, "message_start",
        {{"message",
          {{"id", id},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", json::array()},
           {"stop_reason", nullptr},
           {"usage", Usage(1)}}}});
}

// Closes the stream. The reason and the final token count travel in message_delta, which has to
// come before message_stop.
void Stop(std::string& out, const char* reason, int output) {
  Event(out, "message_delta",
        {{"delta", {{"stop_reason", reason}}}, {"usage", {{"output_tokens", output}}}});
  Event(out, "message_stop", json::object());
}

std::string TextEvents(const std::string& id, const std::string& model, const std::string& text,
                       int deltas) {
  std::string out;
  Start(out, id, model);
  Event(out, "content_block_start",
        {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  // There is one delta per piece, empty pieces included, and the number of pieces doubles as the
  // output token count: "Done." in three pieces is "D", "on", "e." and 3 tokens.
  const std::vector<std::string> pieces = fixture::Pieces(text, deltas);
  for (const std::string& piece : pieces) {
    Event(out, "content_block_delta",
          {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  }
  Event(out, "content_block_stop", {{"index", 0}});
  Stop(out, "end_turn", static_cast<int>(pieces.size()));
  return out;
}

std::string ToolEvents(const std::string& id, const std::string& model, const std::string& use,
                       const std::string& tool, const std::string& input) {
  std::string out;
  Start(out, id, model);
  Event(out, "content_block_start",
        {{"index", 0},
         {"content_block",
          {{"type", "tool_use"}, {"id", use}, {"name", tool}, {"input", json::object()}}}});
  // The block opens with an empty input, and the real one follows whole in a single delta. It is
  // sent as a string and not parsed here, so the reader gets exactly the text that the test wrote.
  Event(out, "content_block_delta",
        {{"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}});
  Event(out, "content_block_stop", {{"index", 0}});
  Stop(out, "tool_use", 1);
  return out;
}

// The content of a tool result may be a plain string or a list of blocks; anything else, null
// included, gives an empty string. Blocks other than text are skipped, so "a", an image and "b"
// give "a\nb".
std::string Joined(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const json& b : content) {
    if (!b.is_object() || b.value("type", "") != "text") continue;
    if (!out.empty()) out += '\n';
    out += b.value("text", "");
  }
  return out;
}

// Turns the messages of a request into the form the tests read. The body has to be a JSON object,
// which Handle checks before it calls Converse.
std::vector<Message> Messages(const json& body) {
  std::vector<Message> out;
  const json messages = body.value("messages", json::array());
  if (!messages.is_array()) return out;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    Message msg;
    msg.role = m.value("role", "");
    // A message with no content gets null here and is still recorded, with no blocks, so that the
    // positions of the messages after it hold.
    const json content = m.value("content", json());
    if (content.is_string()) {
      // Plain string content becomes a single text block, so readers need to handle just one form.
      Block block;
      block.type = "text";
      block.text = content.get<std::string>();
      msg.blocks.push_back(std::move(block));
    } else if (content.is_array()) {
      for (const json& b : content) {
        if (!b.is_object()) continue;
        Block block;
        block.type = b.value("type", "");
        if (block.type == "text") {
          block.text = b.value("text", "");
        } else if (block.type == "tool_use") {
          block.tool_use_id = b.value("id", "");
          block.name = b.value("name", "");
          // The input is written out again from the parsed value, compact and with sorted keys, so
          // it may differ in spacing from what was sent; Request::body has the original.
          block.text = b.value("input", json::object()).dump();
        } else if (block.type == "tool_result") {
          block.tool_use_id = b.value("tool_use_id", "");
          block.text = Joined(b.value("content", json()));
          block.is_error = b.value("is_error", false);
        }
        // Blocks of other types are kept too, with their type and no text.
        msg.blocks.push_back(std::move(block));
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace

Scripted Text(std::string text, int deltas) {
  Scripted s;
  s.kind = Scripted::Kind::kText;
  s.text = std::move(text);
  // Zero and negative counts become 1, so that the text is sent in at least one delta.
  s.deltas = std::max(deltas, 1);
  return s;
}

std::vector<Scripted> ToolUse(std::string tool, std::string input_json, std::string after) {
  Scripted s;
  s.kind = Scripted::Kind::kToolUse;
  s.tool = std::move(tool);
  s.input = std::move(input_json);
  // The two answers are tied together by their order alone: the second goes to the next request of
  // the conversation.
  return {std::move(s), Text(std::move(after))};
}

Scripted Failure(int status, std::string error_json) {
  Scripted s;
  s.kind = Scripted::Kind::kError;
  s.status = status;
  s.error = std::move(error_json);
  return s;
}

Scripted Held(Scripted answer) {
  // Changes its own copy, so the caller's answer can still be queued without being held.
  answer.held = true;
  return answer;
}

std::vector<std::string> Request::Said() const {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    // A message that only carries a tool use or its result has no text and drops out: "run it", a
    // tool use and its result leave just "user: run it".
    std::string text = m.Text();
    if (!text.empty()) out.push_back(m.role + ": " + text);
  }
  return out;
}

std::string Message::Text() const {
  std::string out;
  for (const Block& b : blocks) {
    if (b.type != "text") continue;
    if (!out.empty()) out += '\n';
    out += b.text;
  }
  return out;
}

// The handler captures this and reads models_, which is therefore initialised before the server.
// The second function wraps an error text in the API's error JSON.
ModelServer::ModelServer(std::vector<std::string> models)
    : models_(std::move(models)),
      server_([this](const Exchange& request,
                     const base::Context& server_ctx) { return Handle(request, server_ctx); },
              [](const std::string& what) {
                return json{{"type", "error"},
                            {"error", {{"type", "api_error"}, {"message", what}}}}
                    .dump();
              }) {}

std::string ModelServer::Url() const { return server_.Origin(); }

std::vector<Exchange> ModelServer::Exchanges() const { return server_.Exchanges(); }

Answer ModelServer::Handle(const Exchange& request, const base::Context& server_ctx) {
  // Without a query find returns npos and substr keeps the whole target; "/v1/messages?beta=true"
  // becomes "/v1/messages".
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "GET" && path == "/v1/models") {
    json data = json::array();
    for (const std::string& id : models_) {
      data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}});
    }
    return JsonReply(200, json{{"data", data}, {"has_more", false}}.dump());
  }
  if (request.method == "POST" && path == "/v1/messages/count_tokens") {
    return JsonReply(200, R"({"input_tokens":10})");
  }
  if (request.method == "POST" && path == "/v1/messages") {
    // With exceptions off, unreadable text gives a discarded value, which is not an object. Such a
    // request falls through to the side call below, with an empty model.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) return Converse(request.body, server_ctx);
    // A side call of the program (a title, a probe): a short fixed answer, off the script.
    const std::string model = body.is_object() ? body.value("model", "") : "";
    return JsonReply(200, json{{"id", "msg_side"},
                               {"type", "message"},
                               {"role", "assistant"},
                               {"model", model},
                               {"content", {{{"type", "text"}, {"text", "ok"}}}},
                               {"stop_reason", "end_turn"},
                               {"usage", Usage(1)}}
                              .dump());
  }
  return JsonReply(404,
                   R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})");
}

httpclient::testing::Answer ModelServer::Converse(const std::string& raw,
                                                  const base::Context& server_ctx) {
  // Parses again without a guard, as Handle has already read the same text as an object.
  const json body = json::parse(raw);
  Request req;
  req.target = "/v1/messages";
  req.model = body.value("model", "");
  req.messages = Messages(body);
  req.body = raw;
  // Copied out first, because req is moved into Take and the reply still has to name the model.
  const std::string model = req.model;
  // Records the request and takes the next answer; once the script is used up, the text
  // "unscripted" stands in for it.
  std::optional<Taken> taken = Take(std::move(req), Text("unscripted", 1), server_ctx);
  if (!taken) return {"", true};
  const Scripted& answer = taken->answer;
  // The message and the tool use share one number: with n at 2 they are "msg_2" and "toolu_2".
  const std::string id = fmt::format("msg_{}", taken->n);
  switch (answer.kind) {
    case Scripted::Kind::kText:
      return Streamed(TextEvents(id, model, answer.text, answer.deltas));
    case Scripted::Kind::kToolUse:
      return Streamed(
          ToolEvents(id, model, fmt::format("toolu_{}", taken->n), answer.tool, answer.input));
    case Scripted::Kind::kError:
      return JsonReply(answer.status, answer.error);
  }
  return {"", true};
}

}  // namespace quav::session::harness::claude::testing
