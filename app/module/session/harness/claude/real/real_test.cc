// The agent program `claude` itself, run as the adapter runs it (the same arguments, the same
// stream-JSON lines), against the scripted model server. These tests pin what the adapter relies
// on in the real program: the handshake's answers, streamed replies, permission requests and
// their answers, interrupts and resumed conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/temp_dir.h"

namespace quav::session::harness::claude::real {
namespace {

namespace fs = std::filesystem;
using fixture::FileText;
using fixture::IndexOf;
using fixture::kProgramWait;
using fixture::ProgramLines;
using json = nlohmann::json;
using ::testing::ElementsAre;
using testing::ModelServer;

std::string NewUUID() {
  std::random_device rd;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string out;
  for (int i = 0; i < 32; ++i) {
    int v = nibble(rd);
    if (i == 12) v = 4;
    if (i == 16) v = 8 | (v & 3);
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

// What a line is, for reading a run's lines in order: its type, and its subtype or its stream
// event's type ("system:init", "stream_event:content_block_delta", "result:success").
std::string KindOf(const json& line) {
  std::string kind = line.value("type", "");
  if (kind == "stream_event") return kind + ":" + line["event"].value("type", "");
  if (line.contains("subtype") && line["subtype"].is_string())
    return kind + ":" + line["subtype"].get<std::string>();
  if (kind == "control_request") return kind + ":" + line["request"].value("subtype", "");
  if (kind == "control_response") return kind + ":" + line["response"].value("subtype", "");
  return kind;
}

// One run of the program, in a home and working folder of its own.
class Program {
 public:
  Program(const std::string& root, const ModelServer& server,
          const std::vector<std::string>& conversation)
      : home_(root + "/home"), dir_(root + "/work") {
    fs::create_directories(home_);
    fs::create_directories(dir_);
    // The adapter's arguments for a run in mode "ask" in a folder that is not trusted.
    std::vector<std::string> args = {QUAV_CLAUDE_PROGRAM,
                                     "-p",
                                     "--input-format",
                                     "stream-json",
                                     "--output-format",
                                     "stream-json",
                                     "--verbose",
                                     "--include-partial-messages",
                                     "--permission-prompt-tool",
                                     "stdio",
                                     "--setting-sources",
                                     "user",
                                     "--permission-mode",
                                     "manual"};
    args.insert(args.end(), conversation.begin(), conversation.end());
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "SHELL=/bin/bash",
        "HOME=" + home_,
        "TMPDIR=" + root,
        "ANTHROPIC_BASE_URL=" + server.Url(),
        "ANTHROPIC_API_KEY=sk-test-123",
        "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=true",
    };
    lines_ = std::make_unique<ProgramLines>(args, env, dir_, root + "/stderr", KindOf);
  }

  const std::string& home() const { return home_; }
  const std::string& dir() const { return dir_; }

  void Send(const json& line) { lines_->Send(line); }

  // Sends a control request of ours; gives its id.
  std::string Request(json request) {
    std::string id = "quav-" + std::to_string(++requests_);
    Send({{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}});
    return id;
  }

  // A person's message, as the adapter frames it; gives its uuid.
  std::string Say(const std::string& text) {
    std::string uuid = NewUUID();
    Send({{"type", "user"},
          {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}},
          {"uuid", uuid}});
    return uuid;
  }

  void Answer(const std::string& request_id, const json& response) {
    Send({{"type", "control_response"},
          {"response",
           {{"subtype", "success"}, {"request_id", request_id}, {"response", response}}}});
  }

  // Reads lines until one of the kind `kind` (a kind as KindOf gives it, or a type alone) that
  // matches `also` when given comes; gives it,
  // or nothing (with a failure naming what came) when the program ends or the wait runs out.
  std::optional<json> Until(const std::string& kind,
                            const std::function<bool(const json&)>& also = nullptr) {
    return lines_->Until(
        [&](const std::string& k, const json& j) {
          return (k == kind || j.value("type", "") == kind) && (!also || also(j));
        },
        kind);
  }

  // The handshake the adapter makes: "initialize", then "get_settings".
  void Handshake() {
    std::string init = Request({{"subtype", "initialize"}});
    std::optional<json> answer = Until("control_response:success", [&](const json& j) {
      return j["response"]["request_id"] == init;
    });
    ASSERT_TRUE(answer);
    // What the adapter reads of it: the version, the mode (the program's "default" for the
    // "manual" asked), the slash commands and the models with their effort levels.
    const json& r = (*answer)["response"]["response"];
    EXPECT_EQ(r.value("claude_code_version", ""), QUAV_CLAUDE_VERSION);
    EXPECT_EQ(r.value("current_permission_mode", ""), "default");
    ASSERT_TRUE(r["commands"].is_array());
    EXPECT_FALSE(r["commands"].empty());
    EXPECT_TRUE(r["commands"][0]["name"].is_string());
    ASSERT_TRUE(r["models"].is_array());
    ASSERT_FALSE(r["models"].empty());
    for (const json& m : r["models"]) {
      EXPECT_TRUE(m["value"].is_string()) << m.dump();
      EXPECT_TRUE(m["resolvedModel"].is_string()) << m.dump();
      EXPECT_TRUE(m.contains("supportsEffort")) << m.dump();
    }
    std::string settings = Request({{"subtype", "get_settings"}});
    std::optional<json> got = Until("control_response:success", [&](const json& j) {
      return j["response"]["request_id"] == settings;
    });
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)["response"]["response"]["applied"].contains("model")) << got->dump();
  }

  // Every line read so far, and their kinds.
  const std::vector<json>& All() const { return lines_->All(); }
  const std::vector<std::string>& Kinds() const { return lines_->Kinds(); }

  // Ends the run as the adapter does at close: the input ends and the program leaves.
  int Close() { return lines_->Close(); }

 private:
  std::string home_, dir_;
  std::unique_ptr<ProgramLines> lines_;
  int requests_ = 0;
};

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  }

  std::unique_ptr<Program> Start(const std::vector<std::string>& conversation, const char* name) {
    std::string root = tmp_.path() + "/" + name;
    fs::create_directories(root);
    return std::make_unique<Program>(root, server_, conversation);
  }

  std::unique_ptr<Program> StartFresh(std::string& id, const char* name = "run1") {
    id = NewUUID();
    return Start({"--session-id", id}, name);
  }

  base::TempDir tmp_{"quav-claude-real"};
  ModelServer server_;
};

std::vector<std::string> TextDeltas(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& j : lines) {
    if (KindOf(j) == "stream_event:content_block_delta" &&
        j["event"]["delta"]["type"] == "text_delta") {
      out.push_back(j["event"]["delta"]["text"]);
    }
  }
  return out;
}

TEST_F(RealProgram, StreamedReplyArrivesAsStreamEventsThenTheMessageThenOneResult) {
  server_.Add(testing::Text("Hello there!", 3));
  std::string id;
  auto run = StartFresh(id);
  run->Handshake();
  std::string uuid = run->Say("hi");
  std::optional<json> result = run->Until("result:success");
  ASSERT_TRUE(result);
  ASSERT_TRUE(run->Until("command_lifecycle", [&](const json& j) {
    return j["command_uuid"] == uuid && j["state"] == "completed";
  }));

  EXPECT_EQ((*result)["result"], "Hello there!");
  EXPECT_EQ((*result)["session_id"], id);
  EXPECT_FALSE((*result)["is_error"].get<bool>());
  EXPECT_THAT(TextDeltas(run->All()), ElementsAre("Hell", "o th", "ere!"));

  // The order the adapter's turn handling relies on: the message is queued and started before
  // anything of its turn, the init comes with the turn, the deltas come before the whole
  // message, and the result ends it.
  const std::vector<std::string>& kinds = run->Kinds();
  std::vector<std::string> lifecycle;
  for (const json& j : run->All()) {
    if (KindOf(j) == "command_lifecycle") {
      EXPECT_EQ(j["command_uuid"], uuid);
      lifecycle.push_back(j["state"]);
    }
    if (j.contains("session_id")) {
      EXPECT_EQ(j["session_id"], id) << j.dump();
    }
  }
  EXPECT_THAT(lifecycle, ElementsAre("queued", "started", "completed"));
  size_t init = IndexOf(kinds, "system:init"),
         delta = IndexOf(kinds, "stream_event:content_block_delta"),
         assistant = IndexOf(kinds, "assistant"), end = IndexOf(kinds, "result:success");
  EXPECT_LT(init, delta);
  EXPECT_LT(delta, assistant);
  EXPECT_LT(assistant, end);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "result:success"), 1);
  for (const json& j : run->All()) {
    if (KindOf(j) == "assistant") {
      EXPECT_EQ(j["message"]["content"][0]["text"], "Hello there!");
    }
  }

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> said = requests[0].Said();
  ASSERT_FALSE(said.empty());
  EXPECT_THAT(said.back(), ::testing::HasSubstr("user: "));
  EXPECT_THAT(said.back(), ::testing::HasSubstr("hi"));
  EXPECT_EQ(server_.Unscripted(), 0);
  EXPECT_EQ(run->Close(), 0);
}

TEST_F(RealProgram, ToolUseAsksPermissionAndTheAnswerDecides) {
  struct Case {
    const char* name;
    json response;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"allow", nullptr, true},
      {"deny", {{"behavior", "deny"}, {"message", "The person declined this request."}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json input = {{"command", "echo quav-ran > ran.txt"}, {"description", "Write a file"}};
    server_.Add(testing::ToolUse("Bash", input.dump(), "Finished."));
    std::string id;
    auto run = StartFresh(id, c.name);
    run->Handshake();
    size_t before = server_.Requests().size();
    run->Say("write the file");

    std::optional<json> ask = run->Until("control_request:can_use_tool");
    ASSERT_TRUE(ask);
    const json& request = (*ask)["request"];
    EXPECT_EQ(request["tool_name"], "Bash");
    EXPECT_EQ(request["input"]["command"], input["command"]);
    EXPECT_TRUE(request["tool_use_id"].is_string());
    EXPECT_EQ(request["description"], "Write a file");
    EXPECT_EQ(request["blocked_path"], run->dir() + "/ran.txt");
    json response = c.response.is_null()
                        ? json{{"behavior", "allow"}, {"updatedInput", request["input"]}}
                        : c.response;
    run->Answer((*ask)["request_id"], response);

    std::optional<json> result = run->Until("result:success");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["result"], "Finished.");

    std::vector<testing::Request> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    testing::Block tool_result;
    for (const testing::Message& m : requests.back().messages) {
      for (const testing::Block& b : m.blocks) {
        if (b.type == "tool_result") tool_result = b;
      }
    }
    ASSERT_EQ(tool_result.type, "tool_result");
    EXPECT_EQ(tool_result.tool_use_id, request["tool_use_id"]);
    EXPECT_EQ(tool_result.is_error, !c.ran) << tool_result.text;
    EXPECT_EQ(fs::exists(run->dir() + "/ran.txt"), c.ran);
    if (c.ran) {
      EXPECT_EQ(FileText(run->dir() + "/ran.txt"), "quav-ran\n");
    } else {
      EXPECT_THAT(tool_result.text, ::testing::HasSubstr("The person declined this request."));
    }
    EXPECT_EQ(run->Close(), 0);
  }
  EXPECT_EQ(server_.Unscripted(), 0);
}

TEST_F(RealProgram, InterruptDuringAHeldReplyEndsTheTurnAndTheRunGoesOn) {
  server_.Add(testing::Held(testing::Text("too late", 1)));
  server_.Add(testing::Text("Next answer.", 2));
  std::string id;
  auto run = StartFresh(id);
  run->Handshake();
  std::string uuid = run->Say("take your time");
  ASSERT_TRUE(server_.WaitHeld(base::Context().WithTimeout(kProgramWait)));

  std::string interrupt = run->Request({{"subtype", "interrupt"}});
  ASSERT_TRUE(run->Until("control_response:success",
                         [&](const json& j) { return j["response"]["request_id"] == interrupt; }));
  // The interrupt is answered first, then the turn ends as failed, aborted.
  std::optional<json> ended = run->Until("result");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["subtype"], "error_during_execution");
  EXPECT_TRUE((*ended)["is_error"].get<bool>());
  EXPECT_EQ((*ended)["terminal_reason"], "aborted_streaming");
  EXPECT_EQ((*ended)["user_message_uuid"], uuid);
  server_.Release();

  // The run takes the next message as a new turn.
  std::string next_uuid = run->Say("and now?");
  std::optional<json> next = run->Until(
      "result:success", [](const json& j) { return j.value("result", "") == "Next answer."; });
  ASSERT_TRUE(next);
  ASSERT_TRUE(run->Until("command_lifecycle", [&](const json& j) {
    return j["command_uuid"] == next_uuid && j["state"] == "completed";
  }));
  std::vector<std::string> results;
  for (const json& j : run->All()) {
    if (j.value("type", "") == "result") results.push_back(KindOf(j));
  }
  EXPECT_THAT(results, ElementsAre("result:error_during_execution", "result:success"));
  // The interrupted message, although started, is reported "cancelled", after its turn's result
  // and before the next message is queued.
  std::vector<std::string> order;
  for (const json& j : run->All()) {
    if (KindOf(j) == "command_lifecycle") {
      order.push_back((j["command_uuid"] == uuid ? "first " : "next ") +
                      j["state"].get<std::string>());
    } else if (j.value("type", "") == "result") {
      order.push_back("result");
    }
  }
  EXPECT_THAT(order, ElementsAre("first queued", "first started", "result", "first cancelled",
                                 "next queued", "next started", "result", "next completed"));
  EXPECT_EQ(run->Close(), 0);
}

TEST_F(RealProgram, ResumedConversationSendsTheEarlierTurns) {
  server_.Add(testing::Text("Noted: 42.", 2));
  server_.Add(testing::Text("It was 42.", 2));
  std::string id;
  auto first = StartFresh(id, "first");
  first->Handshake();
  first->Say("remember the number 42");
  ASSERT_TRUE(first->Until("result:success"));
  EXPECT_EQ(first->Close(), 0);

  // The program keeps the conversation where the adapter looks for it.
  bool kept = false;
  for (const auto& project : fs::directory_iterator(first->home() + "/.claude/projects")) {
    kept = kept || fs::is_regular_file(project.path() / (id + ".jsonl"));
  }
  EXPECT_TRUE(kept);

  // The second run in the same home and folder.
  auto second = std::make_unique<Program>(tmp_.path() + "/first", server_,
                                          std::vector<std::string>{"--resume", id});
  second->Handshake();
  second->Say("which number was it?");
  std::optional<json> result = second->Until("result:success");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"], "It was 42.");
  EXPECT_EQ((*result)["session_id"], id);

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> said = requests[1].Said();
  ASSERT_GE(said.size(), 3u) << ::testing::PrintToString(said);
  EXPECT_THAT(said[said.size() - 3], ::testing::StartsWith("user: "));
  EXPECT_THAT(said[said.size() - 3], ::testing::HasSubstr("remember the number 42"));
  EXPECT_EQ(said[said.size() - 2], "assistant: Noted: 42.");
  EXPECT_THAT(said.back(), ::testing::StartsWith("user: "));
  EXPECT_THAT(said.back(), ::testing::HasSubstr("which number was it?"));
  EXPECT_EQ(second->Close(), 0);
}

// The program retries a model error of its own accord (a 400 at once, a 401 after a pause, five
// times and more): the adapter sees the turn end well once an answer comes.
TEST_F(RealProgram, ModelErrorIsRetriedByTheProgram) {
  server_.Add(testing::Failure(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad prompt"}})"));
  server_.Add(testing::Text("Recovered.", 1));
  std::string id;
  auto run = StartFresh(id);
  run->Handshake();
  run->Say("try twice");
  std::optional<json> result = run->Until("result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["subtype"], "success");
  EXPECT_FALSE((*result)["is_error"].get<bool>()) << result->dump();
  EXPECT_EQ((*result)["result"], "Recovered.");
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Unscripted(), 0);
  EXPECT_EQ(run->Close(), 0);
}

}  // namespace
}  // namespace quav::session::harness::claude::real
