// Tool servers: listed and switched for the session service, and the mcp command for the
// person, against the program played by the test.
#include <future>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "base/utf8.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

// Plays codex's side of the server requests and checks the parameters sent, the words shown to the
// person and the records given to the session service. A call that sends a request blocks until it
// is answered, so it runs in std::async while the test thread takes each request from the peer and
// replies or fails it. Reading the future then gives the result or rethrows the failure. Calls
// that are refused before any request are made on the test thread itself. Servers() supplies one
// list that most of the tests share.
Json J(const char* text) { return Json::parse(text); }

// The host's own server is "quav".
std::shared_ptr<AppServerRun> McpRun(const std::shared_ptr<Peer>& peer,
                                     base::TimeSource* clock = nullptr) {
  RunSpec spec;
  // The Assist has to exist before its server name can be set; without one the run would have no
  // server of its own.
  spec.Assist = harness::Assist{};
  spec.Assist->Tools.Name = "quav";
  return StartedRun(peer, spec, clock);
}

// 250 characters of one and two bytes in turn, 375 bytes in UTF-8. A cut that counted bytes would
// end at another place, or in the middle of an "é".
std::string LongError() {
  std::string s;
  for (int i = 0; i < 250; ++i) s += i % 2 ? "é" : "e";
  return s;
}

// Seven servers, each for a rule of its own: the host's, one with tools, one to sign in to, one
// starting, one switched off, one whose name isn't a bare key and whose error is too long, and one
// that needs a sign-in by its runtime state alone. Expected lists elsewhere depend on this order.
std::string Servers() {
  return R"({"data":[
    {"name":"quav","runtimeStatus":"ready","authStatus":"unsupported","tools":{"note":{}}},
    {"name":"docs","runtimeStatus":"ready","tools":{"search":{},"fetch":{},"Zap":{}}},
    {"name":"cloud","runtimeStatus":"ready","authStatus":"notLoggedIn","toolsError":"401"},
    {"name":"slow","runtimeStatus":"starting","tools":{}},
    {"name":"off","runtimeStatus":"disabled"},
    {"name":"a.b","runtimeStatus":"failed","toolsError":")" +
         LongError() + R"("},
    {"name":"gate","runtimeStatus":"authenticationRequired","toolsError":"sign in"}]})";
}

// Works on the result alone, without a run, so the offers still contain quav and a.b; the command
// filters them later.
TEST(McpTest, ServersAreWordedForThePerson) {
  std::string cut;
  // Kept apart from `cut`, which is built up by hand and so doesn't lean on the function under
  // test.
  std::string long_error = LongError();
  // The first 199 characters and "…".
  for (int i = 0; i < 199; ++i) cut += i % 2 ? "é" : "e";
  cut += "…";
  auto [text, offers] = renderServers(J(Servers().c_str()), false);
  EXPECT_EQ(
      text,
      "MCP servers:\n- quav: ready, 1 tool\n- docs: ready, 3 tools\n- cloud: needs a sign-in\n"
      "- slow: starting\n- off: disabled\n- a.b: failed (" +
          cut + ")\n- gate: authenticationRequired (sign in)");
  // The offers follow the list's order. cloud has two, the sign-in first; off is the one server
  // offered "enable".
  std::vector<std::string> words;
  for (const ServerOffer& o : offers) words.push_back(o.verb + " " + o.name);
  EXPECT_EQ(words, (std::vector<std::string>{"disable quav", "disable docs", "login cloud",
                                             "disable cloud", "disable slow", "enable off",
                                             "disable a.b", "disable gate"}));
  auto [verbose, unused] = renderServers(J(Servers().c_str()), true);
  // Compared up to cloud, which is enough to see both tool lines. The tools come sorted, Zap ahead
  // of the small letters, not in the order codex sent them.
  EXPECT_EQ(verbose.substr(0, verbose.find("\n- cloud")),
            "MCP servers:\n- quav: ready, 1 tool\n  note\n- docs: ready, 3 tools\n"
            "  Zap, fetch, search");
  EXPECT_EQ(renderServers(J(R"({"data":[]})"), true).first, "No MCP servers.");
  // A string isn't a result that can be read; the text treats it like an empty list and doesn't
  // throw.
  EXPECT_EQ(renderServers(J(R"("odd")"), false).first, "No MCP servers.");
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  // A line end of two characters leaves no "\r" behind.
  EXPECT_EQ(firstLine("one\r\ntwo"), "one");
  EXPECT_EQ(firstLine("alone"), "alone");
}

// The same list as above, now through a run: quav is the host's own and a.b isn't a bare key, so
// neither is offered, though both would still be in the text.
TEST(McpTest, TheCommandOffersOnlyServersItCanSwitch) {
  auto peer = std::make_shared<Peer>();
  auto run = McpRun(peer);
  auto got = std::async(std::launch::async, [&] { return run->mcp(base::Context(), ""); });
  Json list = peer->TakeRequest("mcpServerStatus/list");
  // The servers asked for are those of the run's own thread.
  EXPECT_EQ(list["params"], J(R"({"threadId":"thr-main"})"));
  peer->Reply(list, J(Servers().c_str()));
  CommandOut out = got.get();
  EXPECT_EQ(out.offers, (std::vector<std::string>{"/mcp disable docs", "/mcp login cloud",
                                                  "/mcp disable cloud", "/mcp disable slow",
                                                  "/mcp enable off", "/mcp disable gate"}));
  EXPECT_EQ(out.text.substr(0, 13), "MCP servers:\n");

  // Too few words, too many or an unknown one all lead to the usage text. No request goes out, so
  // the call returns without the peer.
  for (const char* rest : {"list", "enable", "verbose docs", "login a b"}) {
    CommandOut usage = run->mcp(base::Context(), rest);
    EXPECT_EQ(usage.text,
              "Use /mcp, /mcp verbose for each server's tools, /mcp enable <server> or /mcp "
              "disable <server>, or /mcp login <server> for one that asks a sign-in.")
        << rest;
    EXPECT_TRUE(usage.offers.empty());
  }
  // Refused by its name before the write; a request here would leave the call waiting, as nobody
  // answers it.
  EXPECT_EQ(run->mcp(base::Context(), "enable a.b").text, "No server is named a.b.");

  got = std::async(std::launch::async, [&] { return run->mcp(base::Context(), "verbose"); });
  peer->Fail(peer->TakeRequest("mcpServerStatus/list"), -32603, "no thread");
  out = got.get();
  // The refusal takes the place of the list, and there is nothing to offer.
  EXPECT_EQ(out.text, "codex refused mcpServerStatus/list: no thread");
  EXPECT_TRUE(out.offers.empty());
}

// Three switches, each with another step failing or answered: the reload, none, and the write. The
// list is asked for after each of them.
TEST(McpTest, SwitchingAServerWritesTheConfigurationAndReloads) {
  auto peer = std::make_shared<Peer>();
  auto run = McpRun(peer);
  // A disable written to a file whose reload fails: the session takes it at its next start.
  auto got =
      std::async(std::launch::async, [&] { return run->mcp(base::Context(), "disable docs"); });
  Json write = peer->TakeRequest("config/value/write");
  EXPECT_EQ(write["params"],
            J(R"({"keyPath":"mcp_servers.docs.enabled","value":false,"mergeStrategy":"upsert"})"));
  peer->Reply(write, J(R"({"filePath":"/home/u/.codex/config.toml","status":"ok"})"));
  Json reload = peer->TakeRequest("config/mcpServer/reload");
  // The reload takes no parameters, and they are sent as null, not as an empty object.
  EXPECT_TRUE(reload["params"].is_null());
  peer->Fail(reload, -32603, "servers busy");
  // The failed reload doesn't end the command; the list is still asked for and shown below the
  // lead.
  peer->Reply(peer->TakeRequest("mcpServerStatus/list"),
              J(R"({"data":[{"name":"docs","runtimeStatus":"disabled"}]})"));
  CommandOut out = got.get();
  EXPECT_EQ(out.text,
            "Disabled docs in codex's configuration (/home/u/.codex/config.toml): every codex "
            "session, codex's own terminal too, leaves it off until /mcp enable docs. This session "
            "takes it at its next start: codex refused config/mcpServer/reload: servers busy\n\n"
            "MCP servers:\n- docs: disabled");
  // docs now reads as disabled, so the offer is the way back.
  EXPECT_EQ(out.offers, (std::vector<std::string>{"/mcp enable docs"}));

  // An enable without a file named, reloaded.
  got = std::async(std::launch::async, [&] { return run->mcp(base::Context(), "enable docs"); });
  write = peer->TakeRequest("config/value/write");
  EXPECT_EQ(write["params"]["value"], true);
  // A reply without "filePath" still counts as written; the text then names codex's configuration
  // with no path in brackets.
  peer->Reply(write, Json::object());
  peer->Reply(peer->TakeRequest("config/mcpServer/reload"), Json::object());
  peer->Reply(peer->TakeRequest("mcpServerStatus/list"), J(R"({"data":[]})"));
  EXPECT_EQ(got.get().text, "Enabled docs in codex's configuration.\n\nNo MCP servers.");

  // A refused write names the first line of codex's message; no reload is asked for.
  got = std::async(std::launch::async, [&] { return run->mcp(base::Context(), "enable docs"); });
  peer->Fail(peer->TakeRequest("config/value/write"), -32600, "read-only config\ndetails");
  // The list fails as well, so the answer has both failures, with a blank line between. "details"
  // from the write's second line isn't shown.
  peer->Fail(peer->TakeRequest("mcpServerStatus/list"), -32603, "down");
  EXPECT_EQ(got.get().text,
            "Could not enable docs: read-only config\n\ncodex refused mcpServerStatus/list: down");
}

// A sign-in gives a link to open and "/mcp" as the next command; a refusal, a missing address or
// one that isn't a web page gives words alone.
TEST(McpTest, ASignInNamesItsPage) {
  auto peer = std::make_shared<Peer>();
  auto run = McpRun(peer);
  struct Case {
    const char* result;  // null: codex refuses
    const char* text;
    std::vector<std::string> offers;
  };
  // In the second case the space, ")" and "(" become %20, %29 and %28, while the square brackets
  // stay, as they don't end the link's target.
  for (const Case& c : std::vector<Case>{
           {R"({"authorizationUrl":"https://auth.example/o?x=1"})",
            "Sign cloud in: [open the sign-in page](https://auth.example/o?x=1) in a browser on "
            "this device, then run /mcp to see it connected.",
            {"/mcp"}},
           // What would end or break the link is escaped.
           {R"({"authorizationUrl":"https://auth.example/a b)[x](y"})",
            "Sign cloud in: [open the sign-in page](https://auth.example/a%20b%29[x]%28y) in a "
            "browser on this device, then run /mcp to see it connected.",
            {"/mcp"}},
           {R"({"loginId":"1"})", "codex named no sign-in page for cloud.", {}},
           // Only a web page is offered.
           {R"x({"authorizationUrl":"javascript:alert(1)"})x",
            "codex named no sign-in page for cloud.",
            {}},
           {nullptr, "codex refused mcpServer/oauth/login: no such server", {}},
       }) {
    auto got =
        std::async(std::launch::async, [&] { return run->mcp(base::Context(), "login cloud"); });
    Json req = peer->TakeRequest("mcpServer/oauth/login");
    // The thread is named along with the server, so the sign-in belongs to this run's thread.
    EXPECT_EQ(req["params"], J(R"({"name":"cloud","threadId":"thr-main"})"));
    if (c.result) {
      peer->Reply(req, J(c.result));
    } else {
      peer->Fail(req, -32600, "no such server");
    }
    CommandOut out = got.get();
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.offers, c.offers);
  }
}

// The record's members are, in order, name, status, error, number of tools, whether it is the
// host's own, and the actions allowed.
TEST(McpTest, TheSessionServiceSeesEachServersStateAndAction) {
  auto peer = std::make_shared<Peer>();
  auto run = McpRun(peer);
  auto got = std::async(std::launch::async, [&] { return run->MCPServers(base::Context()); });
  peer->Reply(peer->TakeRequest("mcpServerStatus/list"), J(Servers().c_str()));
  std::vector<MCPServer> servers = got.get();
  // An ASSERT, since the checks below index up to servers[6].
  ASSERT_EQ(servers.size(), 7u);
  // The host's own server is listed but has no action.
  EXPECT_EQ(servers[0], (MCPServer{"quav", "ready", "", 1, true, {}}));
  EXPECT_EQ(servers[1], (MCPServer{"docs", "ready", "", 3, false, {"disable"}}));
  // The "401" is gone: the status already says that a sign-in is needed. gate, last in the list,
  // loses its "sign in" the same way, though only its runtime state asks for one.
  EXPECT_EQ(servers[2], (MCPServer{"cloud", "needs-auth", "", 0, false, {"disable"}}));
  EXPECT_EQ(servers[3], (MCPServer{"slow", "pending", "", 0, false, {"disable"}}));
  EXPECT_EQ(servers[4], (MCPServer{"off", "disabled", "", 0, false, {"enable"}}));
  // a.b isn't the host's own, but its name can't stand in a configuration path, so it has no
  // action either.
  EXPECT_EQ(servers[5].Actions, std::vector<MCPAction>{});
  // 199 characters of the long error and the "…".
  EXPECT_EQ(base::RuneCount(servers[5].Error), 200u);
  EXPECT_EQ(servers[6], (MCPServer{"gate", "needs-auth", "", 0, false, {"disable"}}));

  got = std::async(std::launch::async, [&] { return run->MCPServers(base::Context()); });
  // An array is neither an object nor null, so reading it throws. The command would word the same
  // answer as no servers; the session service has to learn of it.
  peer->Reply(peer->TakeRequest("mcpServerStatus/list"), J(R"([1,2])"));
  EXPECT_TRUE(base::ThrowsText(
      [&] { got.get(); }, "mcpServerStatus/list answered in a shape this adapter does not know: "));
  got = std::async(std::launch::async, [&] { return run->MCPServers(base::Context()); });
  peer->Fail(peer->TakeRequest("mcpServerStatus/list"), -32603, "no thread");
  // codex's message comes through as it was, without the words about an unknown shape, which
  // belong to answers that can't be read.
  EXPECT_EQ(base::FailureText([&] { got.get(); }), "no thread");
}

TEST(McpTest, TheSessionServiceSwitchesOnlyServersItMay) {
  // Declared ahead of the run that is given its address, so it is still there when the run is
  // destroyed.
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = McpRun(peer, &clock);
  // The three refusals come before any request: the host's own server, a name that isn't a bare
  // key, and an action that isn't known. That is why they can be called without std::async.
  EXPECT_TRUE(
      base::Throws([&] { run->ControlMCPServer(base::Context(), "quav", "disable"); }, ErrCannot));
  EXPECT_TRUE(
      base::Throws([&] { run->ControlMCPServer(base::Context(), "a.b", "disable"); }, ErrCannot));
  EXPECT_TRUE(base::Throws([&] { run->ControlMCPServer(base::Context(), "docs", "reconnect"); },
                           ErrCannot));

  auto done = std::async(std::launch::async,
                         [&] { run->ControlMCPServer(base::Context(), "docs", "enable"); });
  Json write = peer->TakeRequest("config/value/write");
  EXPECT_EQ(write["params"],
            J(R"({"keyPath":"mcp_servers.docs.enabled","value":true,"mergeStrategy":"upsert"})"));
  peer->Reply(write, Json::object());
  peer->Reply(peer->TakeRequest("config/mcpServer/reload"), Json::object());
  // Returns nothing; it is here to wait for the call and to rethrow should it have failed.
  done.get();

  // A refused reload is the answer, after the write stood.
  done = std::async(std::launch::async,
                    [&] { run->ControlMCPServer(base::Context(), "docs", "disable"); });
  peer->Reply(peer->TakeRequest("config/value/write"), Json::object());
  peer->Fail(peer->TakeRequest("config/mcpServer/reload"), -32603, "busy");
  // Here the text carries the error's code, unlike the command's wording for the same refusal.
  EXPECT_EQ(base::FailureText([&] { done.get(); }),
            "harness refused config/mcpServer/reload (-32603): busy");

  // One limit of 30 s covers both requests.
  done = std::async(std::launch::async,
                    [&] { run->ControlMCPServer(base::Context(), "docs", "disable"); });
  write = peer->TakeRequest("config/value/write");
  // The limit has to be waiting on the fake clock before time moves, or the 20 s would not count
  // towards it.
  clock.AwaitSleepers(1);
  clock.Advance(20 * base::kSecond);
  peer->Reply(write, Json::object());
  // Taken but left unanswered, so the call can end only by its limit.
  peer->TakeRequest("config/mcpServer/reload");
  clock.AwaitSleepers(1);
  // 20 s and 10 s make the 30. With a limit of its own the reload would have 20 s left and the
  // call would go on waiting.
  clock.Advance(10 * base::kSecond);
  EXPECT_TRUE(base::Throws([&] { done.get(); }, base::ErrDeadlineExceeded));
  std::lock_guard lock(run->mu);
  // The request given up at the deadline must not leave its entry behind, or the run would go on
  // holding a wait that nobody reads.
  EXPECT_TRUE(run->waits.empty());
}

}  // namespace
}  // namespace quav::session::harness::codex
