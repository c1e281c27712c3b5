// The plugin settings, and the module's routes served on a Unix socket over a real service on a
// fresh store.
#include "app/module/plugin/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/plugin/service/service.h"
#include "app/module/plugin/settings.h"
#include "app/port/plugin.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/http.h"
#include "base/temp_dir.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings_testing.h"

namespace quav::plugin {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;
using ::testing::HasSubstr;

// The declared keys come first, then what an empty document resolves to, then a table of documents
// that must be accepted or refused.
TEST(PluginSettings, ThreeKeysAndTheirChecks) {
  const auto [keys, restart, advanced] = settings::testing::DeclaredKeys(*Settings());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "run", "max_failures"}));
  EXPECT_EQ(restart, (std::vector<std::string>{"run", "max_failures"}));
  EXPECT_EQ(advanced, (std::vector<std::string>{"index", "max_failures"}));
  settings::Resolved r = settings::testing::ResolveDocument(Settings(), "{}");
  EXPECT_EQ(r.String(*Settings(), "index"), "");
  EXPECT_TRUE(r.Bool(*Settings(), "run"));
  EXPECT_EQ(r.Int(*Settings(), "max_failures"), 5);
  struct Case {
    std::string doc;
    bool accepted;
  };
  // Plain http is refused whatever the case of the scheme and despite leading blanks, while an
  // https address, an absolute folder and an empty index pass. For max_failures, 0 and 101 are
  // refused and 100 is accepted, so the upper end belongs to the range.
  for (const Case& c : std::vector<Case>{{R"({"index":"http://x.test/p"})", false},
                                         {R"({"index":"HTTP://x.test/p"})", false},
                                         {R"({"index":"  http://x.test/p"})", false},
                                         {R"({"index":"https://x.test/p"})", true},
                                         {R"({"index":"/srv/plugins"})", true},
                                         {R"({"index":""})", true},
                                         {R"({"max_failures":0})", false},
                                         {R"({"max_failures":101})", false},
                                         {R"({"max_failures":100})", true}}) {
    // Each document is nested under "plugin" before it is resolved. An empty failure text counts
    // as accepted.
    const std::string failure = base::FailureText(
        [&] { settings::testing::ResolveDocument(Settings(), R"({"plugin":)" + c.doc + "}"); });
    EXPECT_EQ(failure.empty(), c.accepted) << c.doc << ": " << failure;
    // Only the refused index rows must carry this message; a refused max_failures just has to
    // fail.
    if (!c.accepted && c.doc.find("index") != std::string::npos) {
      EXPECT_THAT(failure, HasSubstr("an offer over plain http:// could be changed on the way; use "
                                     "https:// or a folder"));
    }
  }
}

// The routes, with a door in front that marks requests carrying "Caller: <name>" as that
// plugin's, as the host's socket door does for a plugin's token.
class RoutesTest : public ::testing::Test {
 protected:
  class Door : public base::http::Handler {
   public:
    explicit Door(std::shared_ptr<base::http::Handler> next) : next_(std::move(next)) {}
    void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
      // This runs for a request without the header too: an empty name makes WithCaller strip the
      // mark, so the module sees no plugin behind it.
      service::WithCaller(r, r.header.Get("Caller"));
      next_->ServeHTTP(w, r);
    }

   private:
    std::shared_ptr<base::http::Handler> next_;
  };

  // Builds the stack from the store outward: the store, the module over it, the server with the
  // door before the module's handler, then the socket. It ends by installing plugin p through the
  // route itself, so the tests start with p and its two text settings s and t in place.
  void SetUp() override {
    st_ = store::Open(store::testing::TestOptions(tmp_.path() + "/owner"));
    service::Options o;
    o.DataDir = tmp_.path() + "/owner";
    m_ = New(st_.get(), std::move(o));
    server_ = std::make_unique<httpapi::Server>(std::make_shared<Door>(m_->Handler));
    server_->ListenUnix(tmp_.path() + "/api.sock");
    // The source lies under src, apart from the data folder under owner, because an install
    // refuses a source that overlaps the place the plugin goes to.
    const std::string dir = tmp_.path() + "/src/p";
    base::MakeDirs(dir, 0755);
    base::WriteFileAtomic(dir + "/plugin.json",
                          R"({"name":"p","command":["x"],"settings":[{"name":"s","kind":"text"},)"
                          R"({"name":"t","kind":"text"}]})",
                          0644);
    Response r = Do("POST", "/plugin/v1/plugins",
                    json{{"write_meta", {{"command_id", "i1"}}}, {"path", dir}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The server is closed before the module whose handler it serves.
  void TearDown() override {
    server_->Close();
    m_->Close();
  }
  // Makes a client for each request. A caller travels as the Caller header that the door turns
  // into a mark; an empty one sends no header at all.
  Response Do(std::string_view method, std::string_view target, std::string_view body = {},
              std::string caller = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!caller.empty()) headers.emplace_back("Caller", caller);
    return Client::Unix(tmp_.path() + "/api.sock").Do(method, target, body, headers);
  }
  // Reads error.reason.key of a refusal, or an empty string when the reason has no key. A body
  // that is not JSON throws, which fails the test.
  static std::string ReasonOf(const Response& r) {
    return json::parse(r.body)["error"]["reason"].value("key", "");
  }

  // The order of these members matters. They are destroyed in reverse: the server first, then the
  // module, then the store the module holds a bare pointer to, and the temporary folder last.
  base::TempDir tmp_{"plugin_routes"};
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<Module> m_;
  std::unique_ptr<httpapi::Server> server_;
};

// The mux is compared with the shared route table, so a route added on one side alone fails. The
// count catches a route added or dropped on both sides at once.
TEST_F(RoutesTest, TheElevenRoutesOfTheTable) {
  std::vector<std::string> want;
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "plugin") continue;
    for (const routes::Op& op : s.Ops) want.push_back(op.Pattern());
  }
  auto* mux = dynamic_cast<routes::Mux*>(m_->Handler.get());
  // The cast gives null when the handler is not a Mux, and the test must stop before using it.
  ASSERT_NE(mux, nullptr);
  EXPECT_EQ(mux->Patterns().size(), 11u);
  EXPECT_THAT(mux->Patterns(), ::testing::UnorderedElementsAreArray(want));
}

TEST_F(RoutesTest, TheVoiceIsReadOfTheModulesService) {
  port::PluginVoice* voice = m_->Voice.get();
  // Without the voice plugin it has no settings.
  EXPECT_TRUE(voice->VoiceSettings().empty());
}

TEST_F(RoutesTest, TheToolsAreThoseOfTheModulesService) {
  port::PluginTools* tools = m_->Tools.get();
  // SetUp has already installed p, but p's manifest declares no tools, so the list is empty.
  EXPECT_TRUE(tools->Tools().empty());  // before any plugin is installed
  const std::string dir = tmp_.path() + "/src/q";
  base::MakeDirs(dir, 0755);
  base::WriteFileAtomic(dir + "/plugin.json",
                        R"({"name":"q","tools":[{"name":"search","command":["s"]}]})", 0644);
  // The command id differs from the i1 of SetUp because writes are idempotent by that id: this has
  // to count as a new command.
  Response r = Do("POST", "/plugin/v1/plugins",
                  json{{"write_meta", {{"command_id", "i2"}}}, {"path", dir}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The pointer taken before the install sees q as well, since Tools() reads the installed rows
  // and their manifests at each call.
  std::vector<port::PluginTool> got = tools->Tools();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Plugin, "q");
  EXPECT_EQ(got[0].Name, "search");
}

// The body names plugin q and setting t while the path names p and s. The path must win: s takes
// the value and t stays empty.
TEST_F(RoutesTest, ThePathNamesThePluginAndTheSetting) {
  Response r = Do("PUT", "/plugin/v1/plugins/p/settings/s",
                  R"({"write_meta":{"command_id":"c1"},"name":"q","setting":"t","value":"v"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json settings = json::parse(r.body)["plugin"]["settings"];
  EXPECT_EQ(settings[0].value("value", ""), "v");
  // The fallback "x" tells a missing value from an empty one: the answer must carry t's value as
  // an empty string.
  EXPECT_EQ(settings[1].value("value", "x"), "");
}

TEST_F(RoutesTest, OnlyAPluginCallsItsOwnOperations) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/plugin/v1/self"},
                                                        {"PUT", "/plugin/v1/self/settings/s"},
                                                        {"POST", "/plugin/v1/self/status"}}) {
    // No caller is given, and the body is not JSON on purpose: the answer must be 403 and not a
    // complaint about the body, so the caller is checked first.
    Response r = Do(method, target, "not json");
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(ReasonOf(r), "plugin.only_plugin_calls_own_operations") << target;
  }
  // The text alone is 1 << 20 = 1048576 bytes, so the JSON around it takes the body over the
  // limit. The request carries a caller, so it is refused for its size and nothing else.
  Response big =
      Do("POST", "/plugin/v1/self/status", json{{"text", std::string(1 << 20, 'a')}}.dump(), "p");
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_THAT(big.body, HasSubstr("request body is over 1048576 bytes"));
  Response ok = Do("POST", "/plugin/v1/self/status", R"({"text":"fine"})", "p");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // What p reported about itself shows in what is read of p without a caller.
  EXPECT_EQ(json::parse(Do("GET", "/plugin/v1/plugins/p").body)["plugin"].value("status", ""),
            "fine");
}

}  // namespace
}  // namespace quav::plugin
