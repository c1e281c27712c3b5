/*
 * Plays the model's side of a conversation over HTTP, rendering queued Scripted answers as
 * server-sent events or as an error reply. An exchange enters at Handle, which passes on only a
 * POST to the responses path; Converse then parses the body into a Request, hands it to Take and
 * switches on the kind of the answer it gets. Take also returns a number, from which the ids in
 * the reply are formed. The queue and the recorded requests belong to the base class, so the
 * handlers here touch that shared state only through Take.
 */
#include "app/module/session/harness/codex/testing/responses_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "app/internal/httpclient/test_server.h"

namespace quav::session::harness::codex::testing {
namespace {

using fixture::Event;
using fixture::JsonReply;
using fixture::Streamed;
using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using json = nlohmann::json;

void Created(std::string& out, const std::string& id) {
  Event(out, "response.created", {{"response", {{"id", id}, {"status", "in_progress"}}}});
}

void Completed(std::string& out, const std::string& id) {
  Event(out, "response.completed",
        {{"response",
          {{"id", id},
           {"status", "completed"},
           {"usage",
            {{"input_tokens", 10},
             {"input_tokens_details", {{"cached_tokens", 0}}},
             {"output_tokens", 5},
             {"output_tokens_details", {{"reasoning_tokens", 0}}},
             {"total_tokens", 15}}}}}});
}

// The item is announced empty, filled by the deltas and then repeated whole when done, all under
// the same message id. Three deltas give seven events: created, added, three deltas, done,
// completed.
std::string TextEvents(const std::string& response, const std::string& message,
                       const std::string& text, int deltas) {
  std::string out;
  Created(out, response);
  Event(out, "response.output_item.added",
        {{"output_index", 0},
         {"item",
          {{"type", "message"},
           {"id", message},
           {"role", "assistant"},
           {"status", "in_progress"},
           {"content", json::array()}}}});
  for (const std::string& piece : fixture::Pieces(text, deltas)) {
    Event(out, "response.output_text.delta",
          {{"item_id", message}, {"output_index", 0}, {"content_index", 0}, {"delta", piece}});
  }
  Event(out, "response.output_item.done",
        {{"output_index", 0},
         {"item",
          {{"type", "message"},
           {"id", message},
           {"role", "assistant"},
           {"status", "completed"},
           {"content", {{{"type", "output_text"}, {"text", text}}}}}}});
  Completed(out, response);
  return out;
}

std::string CommandEvents(const std::string& response, const std::string& item,
                          const std::string& call, const std::string& command) {
  // The arguments are a string that holds JSON, not a nested object, so a reader parses twice;
  // dump also escapes quotes in the command. The command ls becomes {"cmd":"ls"} inside that
  // string.
  json done = {{"type", "function_call"},
               {"id", item},
               {"call_id", call},
               {"name", "exec_command"},
               {"arguments", json{{"cmd", command}}.dump()},
               {"status", "completed"}};
  json added = done;
  added["arguments"] = "";
  added["status"] = "in_progress";
  std::string out;
  Created(out, response);
  Event(out, "response.output_item.added", {{"output_index", 0}, {"item", added}});
  Event(out, "response.output_item.done", {{"output_index", 0}, {"item", done}});
  Completed(out, response);
  return out;
}

// Content may be a plain string or a list of parts. Parts without a string text are passed over,
// so "a", an image part and "b" give "a" and "b" with one newline between; any other shape gives
// an empty string.
std::string Joined(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const json& part : content) {
    if (!part.is_object()) continue;
    const json text = part.value("text", json());
    if (!text.is_string()) continue;
    if (!out.empty()) out += '\n';
    out += text.get<std::string>();
  }
  return out;
}

// Missing and null both read as empty, and a value that is no string comes back as its JSON text,
// 5 as "5", so an oddly typed field is recorded instead of throwing.
std::string StringOf(const json& j, const char* key) {
  if (!j.contains(key)) return "";
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The body has to be an object already, because value() throws on anything else; Converse checks
// that first. Elements that are no objects are dropped, so positions in the result can be lower
// than in the request.
std::vector<Item> Input(const json& body) {
  std::vector<Item> out;
  const json input = body.value("input", json::array());
  if (!input.is_array()) return out;
  for (const json& i : input) {
    if (!i.is_object()) continue;
    Item item;
    item.type = StringOf(i, "type");
    // The short form {"role":"user","content":"hi"} names no type; it counts as a message, and
    // this must be settled before the text is read below.
    if (item.type.empty() && i.contains("role")) item.type = "message";
    item.role = StringOf(i, "role");
    if (item.type == "message") item.text = Joined(i.value("content", json()));
    item.call_id = StringOf(i, "call_id");
    item.name = StringOf(i, "name");
    item.arguments = StringOf(i, "arguments");
    if (item.type == "function_call_output") item.output = Joined(i.value("output", json()));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Scripted Text(std::string text, int deltas) {
  Scripted s;
  s.kind = Scripted::Kind::kText;
  s.text = std::move(text);
  s.deltas = std::max(deltas, 1);
  return s;
}

std::vector<Scripted> Command(std::string command, std::string after) {
  Scripted s;
  s.kind = Scripted::Kind::kCommand;
  s.command = std::move(command);
  return {std::move(s), Text(std::move(after))};
}

Scripted Failure(int status, std::string error_json) {
  Scripted s;
  s.kind = Scripted::Kind::kError;
  s.status = status;
  s.error = std::move(error_json);
  return s;
}

Scripted Cut() {
  Scripted s;
  s.kind = Scripted::Kind::kCut;
  return s;
}

Scripted Held(Scripted answer) {
  answer.held = true;
  return answer;
}

std::vector<std::string> Request::Said() const {
  std::vector<std::string> out;
  for (const Item& i : input) {
    if (i.type != "message" || i.role == "developer" || i.role == "system") continue;
    // The environment context arrives under the role user, so the role test above lets it through
    // and only its opening tag tells it apart.
    if (i.text.starts_with("<environment_context>")) continue;
    out.push_back(i.role + ": " + i.text);
  }
  return out;
}

// The pointer leads into this request's input and is good only while that stays unchanged; with a
// repeated call_id the first output wins.
const Item* Request::OutputOf(const std::string& call_id) const {
  for (const Item& i : input) {
    if (i.type == "function_call_output" && i.call_id == call_id) return &i;
  }
  return nullptr;
}

// The handler captures this, so the object must stay at its address. The base class is built
// before server_, so the script exists when the first request comes in.
ResponsesServer::ResponsesServer()
    : server_([this](const Exchange& request,
                     const base::Context& server_ctx) { return Handle(request, server_ctx); },
              [](const std::string& what) {
                return json{{"error", {{"message", what}}}}.dump();
              }) {}

std::string ResponsesServer::Url() const { return server_.Origin() + "/v1"; }

std::string ResponsesServer::Config(int request_retries, int stream_retries,
                                    const std::string& top) const {
  // Plugins would fetch their marketplace from the network at every start, and analytics would
  // report there: both off, so that the program talks to this server only.
  return fmt::format(R"(model = "{model}"
model_provider = "quav-test"
check_for_update_on_startup = false
{top}
[analytics]
enabled = false

[features]
plugins = false

[model_providers.quav-test]
name = "quav-test"
base_url = "{url}"
wire_api = "responses"
env_key = "{key}"
supports_websockets = false
request_max_retries = {request_retries}
stream_max_retries = {stream_retries}
)",
                     fmt::arg("model", kModel), fmt::arg("url", Url()),
                     fmt::arg("key", kKeyVariable), fmt::arg("request_retries", request_retries),
                     fmt::arg("stream_retries", stream_retries), fmt::arg("top", top));
}

// Includes those refused with 404 or 400, which leave no Request.
std::vector<Exchange> ResponsesServer::Exchanges() const { return server_.Exchanges(); }

Answer ResponsesServer::Handle(const Exchange& request, const base::Context& server_ctx) {
  // Without a query find gives npos and substr keeps the whole target; /v1/responses?a=1 is cut to
  // /v1/responses.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "POST" && path == "/v1/responses") return Converse(request, server_ctx);
  return JsonReply(404, R"({"error":{"message":"not found","type":"invalid_request_error"}})");
}

Answer ResponsesServer::Converse(const Exchange& exchange, const base::Context& server_ctx) {
  // With exceptions off, broken JSON parses to a discarded value, which is no object either; a
  // refused body returns before Take, so it uses up no scripted answer.
  const json body = json::parse(exchange.body, nullptr, false);
  if (!body.is_object()) {
    return JsonReply(
        400, R"({"error":{"message":"the body is not JSON","type":"invalid_request_error"}})");
  }
  Request req;
  req.target = exchange.target;
  req.model = StringOf(body, "model");
  req.input = Input(body);
  req.body = exchange.body;
  std::optional<Taken> taken = Take(std::move(req), Text("unscripted", 1), server_ctx);
  if (!taken) return {"", true};
  const Scripted& answer = taken->answer;
  const int n = taken->n;
  const std::string response = fmt::format("resp_{}", n);
  switch (answer.kind) {
    case Scripted::Kind::kText:
      return Streamed(TextEvents(response, fmt::format("msg_{}", n), answer.text, answer.deltas));
    case Scripted::Kind::kCommand:
      return Streamed(CommandEvents(response, fmt::format("fc_{}", n), fmt::format("call_{}", n),
                                    answer.command));
    case Scripted::Kind::kError:
      return JsonReply(answer.status, answer.error);
    case Scripted::Kind::kCut: {
      std::string out;
      Created(out, response);
      return Streamed(out);
    }
  }
  return {"", true};
}

}  // namespace quav::session::harness::codex::testing
