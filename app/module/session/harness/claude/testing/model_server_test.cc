/*
 * Runs a ModelServer in each test, talks to it over HTTP with the real client, and checks both the
 * events it streams and the requests it recorded. Say and Conversation build a request body, Post
 * sends it, and Events and Deltas take the streamed reply apart. Scripted answers are handed out
 * in the order of the posts, so the order of the calls in a test decides which answer each of them
 * sees.
 */
#include "app/module/session/harness/claude/testing/model_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/fixture/scripted_server_testing.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::session::harness::claude::testing {
namespace {

using fixture::Events;
using fixture::MakeRequest;
using fixture::Types;
using json = nlohmann::json;
using ::testing::ElementsAre;

// Shared by the requests below; it limits the wait, so that a reply that does not come can't hang
// the tests.
const base::Context kBounded = base::Context().WithTimeout(20 * base::kSecond);

httpclient::Response Post(ModelServer& server, const json& body) {
  httpclient::Client client;
  // The query is there on purpose: these posts also check that the server routes on the path
  // without it.
  httpclient::Request request =
      MakeRequest("POST", server.Url() + "/v1/messages?beta=true", body.dump());
  request.header.Set("Content-Type", "application/json");
  return client.Do(kBounded, request);
}

// The stream flag is what makes this a request of the conversation; without it the server treats
// the body as a side call.
json Conversation(const json& messages) {
  return {{"model", "claude-test-1"}, {"stream", true}, {"messages", messages}};
}

json Say(const std::string& text) {
  // The array is spelled out because braces around a single element would not clearly make a list.
  return Conversation(json::array({{{"role", "user"}, {"content", text}}}));
}

std::vector<std::string> Deltas(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const json& e : events) {
    if (e["type"] == "content_block_delta") {
      const json& d = e["delta"];
      // Text deltas and tool input deltas keep their content under different keys. Empty pieces
      // are kept, so the number of deltas can be checked too.
      out.push_back(d.contains("text") ? d["text"] : d["partial_json"]);
    }
  }
  return out;
}

TEST(ModelServer, StreamsTextCutIntoDeltasOfWholeCharacters) {
  struct Case {
    std::string text;
    int deltas;
    std::vector<std::string> want;
  };
  // The expected pieces fit cuts at i * length / deltas, rounded down. For "ab" in 4 the cuts fall
  // at 0, 1, 1 and 2, which gives two empty pieces; an empty text still gives as many deltas as
  // asked for.
  const std::vector<Case> cases = {
      {"Hello there!", 3, {"Hell", "o th", "ere!"}},
      {"abc", 1, {"abc"}},
      {"ab", 4, {"", "a", "", "b"}},
      // Two-byte characters are never split: every delta is valid text.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
      {"", 2, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModelServer server;
    server.Add(Text(c.text, c.deltas));
    httpclient::Response r = Post(server, Say("hi"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream");
    std::vector<json> events = Events(r.body);
    EXPECT_EQ(Deltas(events), c.want);
    // Stops the test here if events are missing, as the index size() - 2 would wrap around below
    // two.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["type"], "message_start");
    EXPECT_EQ(events.front()["message"]["model"], "claude-test-1");
    EXPECT_EQ(events[events.size() - 2]["delta"]["stop_reason"], "end_turn");
    EXPECT_EQ(events.back()["type"], "message_stop");
  }
}

TEST(ModelServer, ToolUseThenTextAfterTheResultAndRecordsWhatCameBack) {
  ModelServer server;
  // ToolUse queues two answers, so the failure added after it is the third and goes to the third
  // post.
  server.Add(ToolUse("Bash", R"({"command":"echo hi"})", "Done."));
  server.Add(
      Failure(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"));

  std::vector<json> first = Events(Post(server, Say("run it")).body);
  EXPECT_THAT(Types(first),
              ElementsAre("message_start", "content_block_start", "content_block_delta",
                          "content_block_stop", "message_delta", "message_stop"));
  const json& use = first[1]["content_block"];
  EXPECT_EQ(use["type"], "tool_use");
  EXPECT_EQ(use["name"], "Bash");
  // Compared as parsed JSON, so spacing does not matter. The first delta can be parsed by itself
  // because the server sends the input in one piece.
  EXPECT_EQ(json::parse(Deltas(first)[0]), json::parse(R"({"command":"echo hi"})"));
  // Index 4 is the message_delta in the list of types checked above.
  EXPECT_EQ(first[4]["delta"]["stop_reason"], "tool_use");

  // The server makes up this id, and it is sent back with the result just as the program would do
  // it.
  const std::string id = use["id"];
  json with_result =
      Conversation(json::array({{{"role", "user"}, {"content", "run it"}},
                                {{"role", "assistant"},
                                 {"content",
                                  {{{"type", "tool_use"},
                                    {"id", id},
                                    {"name", "Bash"},
                                    {"input", {{"command", "echo hi"}}}}}}},
                                {{"role", "user"},
                                 {"content",
                                  {{{"type", "tool_result"},
                                    {"tool_use_id", id},
                                    {"content", {{{"type", "text"}, {"text", "hi"}}}},
                                    {"is_error", false}}}}}}));
  EXPECT_THAT(Deltas(Events(Post(server, with_result).body)), ElementsAre("D", "on", "e."));

  httpclient::Response failed = Post(server, Say("again"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(json::parse(failed.body)["error"]["type"], "invalid_request_error");

  std::vector<Request> requests = server.Requests();
  // The request that was answered with an error is recorded like the other two.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].model, "claude-test-1");
  ASSERT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(requests[1].messages[0].Text(), "run it");
  const Block& sent = requests[1].messages[1].blocks.at(0);
  EXPECT_EQ(sent.type, "tool_use");
  EXPECT_EQ(sent.tool_use_id, id);
  EXPECT_EQ(sent.name, "Bash");
  const Block& result = requests[1].messages[2].blocks.at(0);
  EXPECT_EQ(result.type, "tool_result");
  EXPECT_EQ(result.tool_use_id, id);
  EXPECT_EQ(result.text, "hi");
  EXPECT_FALSE(result.is_error);
  // None of the three posts had to fall back on the unscripted answer.
  EXPECT_EQ(server.Unscripted(), 0);
}

TEST(ModelServer, SideCallsAndProbesLeaveTheScriptAlone) {
  ModelServer server({"claude-a", "claude-b"});
  server.Add(Text("scripted", 1));
  httpclient::Client client;

  httpclient::Request models = MakeRequest("GET", server.Url() + "/v1/models?limit=100");
  httpclient::Response listed = client.Do(kBounded, models);
  EXPECT_EQ(listed.status, 200);
  json data = json::parse(listed.body)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["id"], "claude-b");

  json side = Say("a title please");
  // Removing the flag turns the same body into a side call, which gets the fixed "ok" while
  // "scripted" stays queued.
  side.erase("stream");
  httpclient::Response titled = Post(server, side);
  EXPECT_EQ(titled.status, 200);
  EXPECT_EQ(json::parse(titled.body)["content"][0]["text"], "ok");

  httpclient::Request count =
      MakeRequest("POST", server.Url() + "/v1/messages/count_tokens", Say("x").dump());
  EXPECT_EQ(client.Do(kBounded, count).status, 200);
  httpclient::Request other = MakeRequest("POST", server.Url() + "/v1/other", "{}");
  EXPECT_EQ(client.Do(kBounded, other).status, 404);
  // A body the server cannot read is a side call too, not a failure of the server.
  httpclient::Request garbled =
      MakeRequest("POST", server.Url() + "/v1/messages", R"({"stream": "yes")");
  // The closing brace is missing, so the body does not parse and gets the side call's reply with
  // status 200.
  EXPECT_EQ(client.Do(kBounded, garbled).status, 200);

  // The five requests so far were all off the script, so none of them was recorded as part of the
  // conversation.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_THAT(Deltas(Events(Post(server, Say("now")).body)), ElementsAre("scripted"));
  // The script is used up: the next one is answered, and counted.
  EXPECT_THAT(Deltas(Events(Post(server, Say("more")).body)), ElementsAre("unscripted"));
  EXPECT_EQ(server.Unscripted(), 1);
  // The unscripted request is recorded as well as counted.
  EXPECT_EQ(server.Requests().size(), 2u);
  // Exchanges covers everything that was read: five requests off the script and two of the
  // conversation make 7.
  EXPECT_GE(server.Exchanges().size(), 7u);
}

}  // namespace
}  // namespace quav::session::harness::claude::testing
