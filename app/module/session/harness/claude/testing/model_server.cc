#include "app/module/session/harness/claude/testing/model_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/internal/httpclient/test_server.h"
#include "base/wait.h"

namespace quav::session::harness::claude::testing {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using json = nlohmann::json;

const std::vector<std::pair<std::string, std::string>> kJSON = {
    {"Content-Type", "application/json"}};

// One server-sent event.
void Event(std::string& out, const char* name, const json& data) {
  out += fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
}

json Usage(int output) { return {{"input_tokens", 10}, {"output_tokens", output}}; }

void Start(std::string& out, const std::string& id, const std::string& model) {
  Event(out, "message_start",
        {{"type", "message_start"},
         {"message",
          {{"id", id},
           {"type", "message"},
           {"role", "assistant"},
           {"model", model},
           {"content", json::array()},
           {"stop_reason", nullptr},
           {"usage", Usage(1)}}}});
}

void Stop(std::string& out, const char* reason, int output) {
  Event(out, "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", reason}}},
         {"usage", {{"output_tokens", output}}}});
  Event(out, "message_stop", {{"type", "message_stop"}});
}

Answer Streamed(std::string events) {
  return Reply(200, events, {{"Content-Type", "text/event-stream"}});
}

std::string TextEvents(const std::string& id, const std::string& model, const std::string& text,
                       int deltas) {
  std::string out;
  Start(out, id, model);
  Event(out, "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block", {{"type", "text"}, {"text", ""}}}});
  // Cut at UTF-8 character starts, so that every delta is valid text.
  const size_t n = static_cast<size_t>(std::max(deltas, 1));
  size_t from = 0;
  for (size_t i = 1; i <= n; ++i) {
    size_t to = i == n ? text.size() : text.size() * i / n;
    while (to < text.size() && to > from && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80)
      ++to;
    if (to < from) to = from;
    Event(out, "content_block_delta",
          {{"type", "content_block_delta"},
           {"index", 0},
           {"delta", {{"type", "text_delta"}, {"text", text.substr(from, to - from)}}}});
    from = to;
  }
  Event(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  Stop(out, "end_turn", static_cast<int>(n));
  return out;
}

std::string ToolEvents(const std::string& id, const std::string& model, const std::string& use,
                       const std::string& tool, const std::string& input) {
  std::string out;
  Start(out, id, model);
  Event(out, "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block",
          {{"type", "tool_use"}, {"id", use}, {"name", tool}, {"input", json::object()}}}});
  Event(out, "content_block_delta",
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", input}}}});
  Event(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  Stop(out, "tool_use", 1);
  return out;
}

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

std::vector<Message> Messages(const json& body) {
  std::vector<Message> out;
  const json messages = body.value("messages", json::array());
  if (!messages.is_array()) return out;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    Message msg;
    msg.role = m.value("role", "");
    const json content = m.value("content", json());
    if (content.is_string()) {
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
          block.text = b.value("input", json::object()).dump();
        } else if (block.type == "tool_result") {
          block.tool_use_id = b.value("tool_use_id", "");
          block.text = Joined(b.value("content", json()));
          block.is_error = b.value("is_error", false);
        }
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
  s.deltas = std::max(deltas, 1);
  return s;
}

std::vector<Scripted> ToolUse(std::string tool, std::string input_json, std::string after) {
  Scripted s;
  s.kind = Scripted::Kind::kToolUse;
  s.tool = std::move(tool);
  s.input = std::move(input_json);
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
  answer.held = true;
  return answer;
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

ModelServer::ModelServer(std::vector<std::string> models)
    : models_(std::move(models)),
      server_(std::make_unique<httpclient::testing::TestServer>(
          httpclient::testing::TestServer::Options{},
          [this](const Exchange& request, const base::Context& server_ctx) {
            try {
              return Handle(request, server_ctx);
            } catch (const std::exception& e) {
              return Reply(500, json{{"type", "error"},
                                     {"error", {{"type", "api_error"}, {"message", e.what()}}}}
                                    .dump());
            }
          })) {}

ModelServer::~ModelServer() { server_.reset(); }

std::string ModelServer::Url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

void ModelServer::Add(Scripted answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

void ModelServer::Add(const std::vector<Scripted>& answers) {
  std::lock_guard lock(mu_);
  script_.insert(script_.end(), answers.begin(), answers.end());
}

std::vector<Request> ModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Exchange> ModelServer::Exchanges() const { return server_->Exchanges(); }

int ModelServer::Unscripted() const {
  std::lock_guard lock(mu_);
  return unscripted_;
}

bool ModelServer::WaitRequests(const base::Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return requests_.size() >= n; });
}

bool ModelServer::WaitHeld(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return waiting_ > 0; });
}

void ModelServer::Release() {
  std::lock_guard lock(mu_);
  ++released_;
  cv_.notify_all();
}

Answer ModelServer::Handle(const Exchange& request, const base::Context& server_ctx) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (request.method == "GET" && path == "/v1/models") {
    json data = json::array();
    for (const std::string& id : models_) {
      data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}});
    }
    return Reply(200, json{{"data", data}, {"has_more", false}}.dump(), kJSON);
  }
  if (request.method == "POST" && path == "/v1/messages/count_tokens") {
    return Reply(200, R"({"input_tokens":10})", kJSON);
  }
  if (request.method == "POST" && path == "/v1/messages") {
    json body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) return Converse(request.body, server_ctx);
    // A side call of the program (a title, a probe): a short fixed answer, off the script.
    const std::string model = body.is_object() ? body.value("model", "") : "";
    return Reply(200,
                 json{{"id", "msg_side"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", {{{"type", "text"}, {"text", "ok"}}}},
                      {"stop_reason", "end_turn"},
                      {"usage", Usage(1)}}
                     .dump(),
                 kJSON);
  }
  return Reply(404, R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})",
               kJSON);
}

httpclient::testing::Answer ModelServer::Converse(const std::string& raw,
                                                  const base::Context& server_ctx) {
  const json body = json::parse(raw);
  Request req;
  req.target = "/v1/messages";
  req.model = body.value("model", "");
  req.messages = Messages(body);
  req.body = raw;
  std::unique_lock lock(mu_);
  requests_.push_back(std::move(req));
  const std::string id = fmt::format("msg_{}", ++next_id_);
  const std::string model = requests_.back().model;
  Scripted answer;
  if (script_.empty()) {
    ++unscripted_;
    answer = Text("unscripted", 1);
  } else {
    answer = std::move(script_.front());
    script_.pop_front();
  }
  cv_.notify_all();
  if (answer.held) {
    const int mine = ++held_;
    ++waiting_;
    cv_.notify_all();
    bool released = base::Wait(cv_, lock, server_ctx, [&] { return released_ >= mine; });
    --waiting_;
    if (!released) return {"", true};
  }
  switch (answer.kind) {
    case Scripted::Kind::kText:
      return Streamed(TextEvents(id, model, answer.text, answer.deltas));
    case Scripted::Kind::kToolUse:
      return Streamed(
          ToolEvents(id, model, fmt::format("toolu_{}", next_id_), answer.tool, answer.input));
    case Scripted::Kind::kError:
      return Reply(answer.status, answer.error, kJSON);
  }
  return {"", true};
}

}  // namespace quav::session::harness::claude::testing
