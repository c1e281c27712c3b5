// The model list: what the settings and variables configure, why the provider is not asked, and
// the provider's listing over a loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::session::harness {

// GoogleTest finds this by the namespace of its argument, so it has to stand beside ModelList and
// outside the inner namespace. Without it a failed comparison would not show the fields in
// readable form.
void PrintTo(const ModelList& l, std::ostream* os) {
  *os << "{Models:";
  for (const auto& m : l.Models) *os << " " << m;
  *os << "; Labels:";
  for (const auto& [k, v] : l.Labels) *os << " " << k << "=" << v;
  *os << "; Default: " << l.Default << "; Status: " << l.Status << "; Reason: " << l.Reason << "}";
}

namespace claude {
namespace {

using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

constexpr const char* kOwnAccount =
    "signed in with the program's own account; its models are not listed";

// Each test has a configuration folder of its own, so its cache key is its own too. Every model
// variable is given (empty), so the host's own environment plays no part.
class ModelsTest : public ::testing::Test {
 protected:
  // The overrides are laid on last and win over the blanks. An empty entry counts as found in
  // ListModels, so the search stops before the process's environment.
  StringMap Env(const StringMap& over = {}) const {
    StringMap env = {{"CLAUDE_CONFIG_DIR", cfg()}};
    for (std::string_view name : modelVariables) env[std::string(name)] = "";
    for (const auto& [k, v] : over) env[k] = v;
    return env;
  }
  std::string cfg() const { return base::JoinPath(tmp.path(), "cfg"); }
  // Written to the folder that CLAUDE_CONFIG_DIR names in Env, which is where the adapter looks
  // for the user's settings.
  void Settings(const std::string& text) const {
    Write(base::JoinPath(cfg(), "settings.json"), text);
  }
  static void Write(const std::string& path, const std::string& text) {
    base::MakeDirs(base::DirPath(path));
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next call reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A new adapter for each call. What carries over between calls is the process-wide cache.
  ModelList List(const StringMap& env, const std::optional<Profile>& profile = std::nullopt) {
    return Adapter().ListModels(base::Context(), "claude", env, profile);
  }

  base::TempDir tmp;
};

ModelList Configured(std::vector<std::string> models, std::string default_model, std::string reason,
                     std::map<std::string, std::string> labels = {}) {
  // The fields are filled in the order of the struct, which is not the order of the parameters:
  // the labels come second here and last above.
  return ModelList{std::move(models), std::move(labels), std::move(default_model), "configured",
                   std::move(reason)};
}

TEST(ModelsTruthy, ReadsTheUsualYeses) {
  for (const char* yes : {"1", "true", " Yes ", "ON", "\ttrue\n"}) EXPECT_TRUE(truthy(yes)) << yes;
  // Only the ends are trimmed, so "1 1" keeps its inner space and does not match.
  for (const char* no : {"", "0", "no", "y", "enabled", "1 1"}) EXPECT_FALSE(truthy(no)) << no;
}

// Every case ends in a reason for not asking the provider, so none of them reaches the cache or
// the network.
TEST_F(ModelsTest, ConfiguredLists) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // the user settings file
    StringMap env;
    std::optional<Profile> profile;
    ModelList want;
  };
  Profile only_env;  // names no settings file: a profile even with nothing in it
  only_env.Env = {{"ANTHROPIC_MODEL", "p-main"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "p-small"}};
  // The values of a profile's settings are raw JSON text, which is why a string has its own quotes
  // inside the literal.
  Profile pinned;
  pinned.Settings = {
      {"env", R"({"ANTHROPIC_MODEL": "opus", "ANTHROPIC_DEFAULT_OPUS_MODEL": "big"})"}};
  // Nothing else is set in this profile, so with its file missing it is treated as absent and the
  // usual aliases come back.
  Profile unreadable;
  unreadable.SettingsPath = base::JoinPath(tmp.path(), "missing.json");
  // The alias has no pin to resolve to, so both the default and the list end up empty.
  Profile alias_default;
  alias_default.Settings = {{"model", R"("sonnet")"}};

  // The expected models follow the order of building: aliases, pins, the main model, the settings
  // model, the subagent's and the small fast one. That is why p-small, a pin, comes before p-main.
  const std::vector<Case> cases = {
      {"nothing at all",
       std::nullopt,
       {},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "", kOwnAccount)},
      {"an opus pin",
       std::nullopt,
       {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "op-4"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku", "op-4"}, "", kOwnAccount, {{"opus", "op-4"}})},
      {"a fable pin",
       std::nullopt,
       {{"ANTHROPIC_DEFAULT_FABLE_MODEL", "fb-1"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku", "fable", "fb-1"}, "", kOwnAccount,
                  {{"fable", "fb-1"}})},
      {"settings model, main and helpers",
       R"({"model": "custom", "env": {"ANTHROPIC_SMALL_FAST_MODEL": "fast", "CLAUDE_CODE_SUBAGENT_MODEL": "sub"}})",
       {{"ANTHROPIC_MODEL", "main"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku", "main", "custom", "sub", "fast"}, "main",
                  kOwnAccount)},
      {"an alias as settings model is not listed twice",
       R"({"model": "opus"})",
       {},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "opus", kOwnAccount)},
      {"settings win over the environment; a number in them does not count",
       R"({"env": {"ANTHROPIC_MODEL": "from-settings", "CLAUDE_CODE_SUBAGENT_MODEL": 4}})",
       {{"ANTHROPIC_MODEL", "from-env"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "env-sub"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku", "from-settings", "env-sub"}, "from-settings",
                  kOwnAccount)},
      {"a profile's own variables only",
       R"({"env": {"ANTHROPIC_MODEL": "user-main"}})",
       {{"CLAUDE_CODE_SUBAGENT_MODEL", "user-sub"}},
       only_env,
       Configured({"p-small", "p-main"}, "p-main", kOwnAccount)},
      {"a profile pinning an alias",
       std::nullopt,
       {},
       pinned,
       Configured({"big"}, "big", kOwnAccount)},
      {"an alias default of a profile without its pin",
       std::nullopt,
       {},
       alias_default,
       Configured({}, "", kOwnAccount)},
      {"a profile whose settings file cannot be read is none",
       std::nullopt,
       {{"ANTHROPIC_MODEL", "m"}},
       unreadable,
       Configured({"sonnet", "opus", "haiku", "m"}, "m", kOwnAccount)},
      {"settings of null",
       "null",
       {},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "",
                  "the user settings are not a JSON object with model settings")},
      {"settings of another shape",
       R"({"model": 3})",
       {{"ANTHROPIC_MODEL", "m"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku", "m"}, "m",
                  "the user settings are not a JSON object with model settings")},
      {"a cloud provider",
       std::nullopt,
       {{"CLAUDE_CODE_USE_VERTEX", " Yes "}, {"ANTHROPIC_API_KEY", "k"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "", "models are listed only by that provider")},
      {"a key helper that is never run",
       R"({"apiKeyHelper": "touch )" + base::JoinPath(tmp.path(), "helper-ran") + R"("})",
       {},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "",
                  "credentials come from apiKeyHelper, which quav does not run")},
      {"a base with a user",
       std::nullopt,
       {{"ANTHROPIC_BASE_URL", "https://me@example.com"}, {"ANTHROPIC_API_KEY", "k"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "",
                  "the model provider URL must be HTTP or HTTPS without user information")},
      {"a base of ftp",
       std::nullopt,
       {{"ANTHROPIC_BASE_URL", "ftp://example.com"}, {"ANTHROPIC_API_KEY", "k"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "",
                  "the model provider URL must be HTTP or HTTPS without user information")},
      {"a base without a credential",
       std::nullopt,
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}},
       std::nullopt,
       Configured({"sonnet", "opus", "haiku"}, "",
                  "the configured provider has no token or API key for listing models")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(base::JoinPath(cfg(), "settings.json").c_str());
    // The cases share one folder, so the file of the case before is removed first; a case without
    // settings must find none.
    if (c.settings) Settings(*c.settings);
    EXPECT_EQ(List(Env(c.env), c.profile), c.want);
  }
  // The key helper named in the settings was not run.
  EXPECT_FALSE(std::ifstream(base::JoinPath(tmp.path(), "helper-ran")).good());
}

// Each trouble with the settings file gives a reason, but the aliases are still offered.
TEST_F(ModelsTest, SettingsThatCannotBeFoundOrRead) {
  // No home folder.
  ModelList list = List({{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", ""}});
  EXPECT_EQ(list.Reason, "the user settings location is not available");
  EXPECT_EQ(list.Models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));

  // Over 1 MiB, and a folder in the file's place.
  Settings(R"({"model": "m", "x": ")" + std::string(1 << 20, 'a') + R"("})");
  // The long value alone is 1,048,576 bytes, so the JSON around it takes the file just over the
  // limit.
  EXPECT_EQ(List(Env()).Reason, "the user settings could not be read within 1 MiB");
  ::unlink(base::JoinPath(cfg(), "settings.json").c_str());
  // The file had to be removed first, as a folder cannot be made where a file of that name stands.
  base::MakeDirs(base::JoinPath(cfg(), "settings.json"));
  EXPECT_EQ(List(Env()).Reason, "the user settings could not be read within 1 MiB");
  // A named pipe with no writer is refused, not waited on.
  ::rmdir(base::JoinPath(cfg(), "settings.json").c_str());
  // Opening such a pipe for reading normally blocks until a writer comes, so a plain open would
  // hang the test here.
  ASSERT_EQ(::mkfifo(base::JoinPath(cfg(), "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(List(Env()).Reason, "the user settings could not be read within 1 MiB");
}

// A provider on a loopback port: /v1/models in two pages chained by after_id, refusing any
// request without the key "sk-good" in X-Api-Key.
class ModelsListing : public ModelsTest {
 protected:
  ModelsListing()
      : server({}, [](const Exchange& ex, const base::Context&) {
          // The key is checked before the page, so a request with just a bearer gets a 401
          // whatever it asks for.
          if (ex.header.Get("X-Api-Key") != "sk-good") return Reply(401, R"({"error":"no"})");
          if (ex.target.find("after_id=first") != std::string::npos) {
            return Reply(200, R"({"data":[{"id":"second"}],"has_more":false})");
          }
          // The page names "first" as its last id and says that more follows, which should bring a
          // request with after_id=first. It also lists sonnet, which the configured list already
          // has.
          return Reply(200, R"({"data":[{"id":"first"},{"id":"sonnet"}],"has_more":true,)"
                            R"("last_id":"first"})");
        }) {}

  TestServer server;
};

// Three requests are expected: the bearer is refused, the key gets the first page, and the key
// gets the second.
TEST_F(ModelsListing, TriesTheTokenAsBearerThenAsKeyAndFollowsPages) {
  // Five header lines, of which one takes effect: the second has no colon, the third has a space
  // in its name, the fourth is overridden by the fixed version, and the last replaces the first.
  Settings(
      R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "x-team: blue\nbad line\nX Bad: 1\nanthropic-version: 1\nX-TEAM : red "}})");
  // The slash at the end, the query and the fragment of this address must not show up in the
  // requests.
  ModelList list = List(Env({{"ANTHROPIC_BASE_URL", server.Url("/gateway/?q=1#frag")},
                             {"ANTHROPIC_AUTH_TOKEN", "sk-good"}}));
  EXPECT_EQ(list.Status, "listed") << list.Reason;
  // The listed models come after the configured ones in page order, and sonnet is not repeated.
  EXPECT_EQ(list.Models, (std::vector<std::string>{"sonnet", "opus", "haiku", "first", "second"}));

  std::vector<Exchange> got = server.Exchanges();
  // An assertion that stops the test, because the entries are read by index below.
  ASSERT_EQ(got.size(), 3u);
  // The first set: the token as a bearer, refused.
  EXPECT_EQ(got[0].target, "/gateway/v1/models?limit=1000");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer sk-good");
  EXPECT_FALSE(got[0].header.Has("X-Api-Key"));
  // The second: the token as the key, with no bearer beside it.
  EXPECT_FALSE(got[1].header.Has("Authorization"));
  EXPECT_EQ(got[1].header.Get("X-Api-Key"), "sk-good");
  // This is the third request and the last, so the second page was asked with the key at once,
  // without trying the bearer again.
  EXPECT_NE(got[2].target.find("after_id=first"), std::string::npos) << got[2].target;
  for (const Exchange& ex : got) {
    // Comparing the whole list of values shows that the header went out once, and not beside the
    // custom one.
    EXPECT_EQ(ex.header.Values("Anthropic-Version"), std::vector<std::string>{"2023-06-01"});
    EXPECT_EQ(ex.header.Values("X-Team"), std::vector<std::string>{"red"});
  }

  // Asked again with the same settings: the cache answers, the provider is not asked.
  EXPECT_EQ(List(Env({{"ANTHROPIC_BASE_URL", server.Url("/gateway/?q=1#frag")},
                      {"ANTHROPIC_AUTH_TOKEN", "sk-good"}})),
            list);
  // The count has not moved although a new adapter was used, so the answer came from the shared
  // cache.
  EXPECT_EQ(server.Exchanges().size(), 3u);
}

// The server looks at the key alone and accepts the first try, so there are just the two page
// requests.
TEST_F(ModelsListing, AKeyAndATokenGoTogetherInOneSet) {
  ModelList list = List(Env({{"ANTHROPIC_BASE_URL", server.Url("")},
                             {"ANTHROPIC_AUTH_TOKEN", "tok"},
                             {"ANTHROPIC_API_KEY", "sk-good"}}));
  EXPECT_EQ(list.Status, "listed") << list.Reason;
  std::vector<Exchange> got = server.Exchanges();
  ASSERT_EQ(got.size(), 2u);
  // An address without a path gives the plain endpoint path.
  EXPECT_EQ(got[0].target, "/v1/models?limit=1000");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].header.Get("X-Api-Key"), "sk-good");
}

// A key without a token makes a single set of credentials, so after the 401 there is nothing else
// to try.
TEST_F(ModelsListing, ARefusedKeyKeepsTheConfiguredList) {
  ModelList list =
      List(Env({{"ANTHROPIC_BASE_URL", server.Url("")}, {"ANTHROPIC_API_KEY", "sk-bad"}}));
  EXPECT_EQ(list.Status, "configured");
  EXPECT_EQ(list.Models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));
  EXPECT_FALSE(list.Reason.empty());
  ASSERT_EQ(server.Exchanges().size(), 1u);
}

TEST_F(ModelsListing, AProviderThatDoesNotAnswerIsGivenUpAfterThreeSeconds) {
  // Nobody sets this signal, so the handler waits until the server's own context ends and the
  // caller sees no answer.
  TestServer silent({}, [](const Exchange&, const base::Context& server_ctx) {
    base::Signal never;
    never.Wait(server_ctx);
    return Reply(200, "{}");
  });
  // The bound is on the caller's clock, here a fake one that the test moves.
  base::FakeTime clock(base::FromUnixMilli(1'800'000'000'000));
  // ListModels blocks this thread on the fake clock, so another thread has to move it.
  std::jthread advance([&] {
    clock.AwaitSleepers(2);  // the caller, and the listing's request
    // At 2899 ms both still sleep. One more millisecond makes 2900, where the listing gives up,
    // 100 ms inside the caller's three seconds.
    clock.Advance(2899 * base::kMillisecond);
    EXPECT_EQ(clock.Sleepers(), 2);
    clock.Advance(base::kMillisecond);
  });
  // Called directly, because the List helper passes a context on the ordinary clock.
  ModelList list = Adapter().ListModels(
      base::Context().On(clock), "claude",
      Env({{"ANTHROPIC_BASE_URL", silent.Url("")}, {"ANTHROPIC_API_KEY", "k"}}), std::nullopt);
  advance.join();
  EXPECT_EQ(list.Status, "configured");
  // The reason names the host without its port, and the full three seconds instead of the 2900 ms
  // that passed.
  EXPECT_EQ(list.Reason, "the model provider 127.0.0.1 did not answer in 3s");
  EXPECT_EQ(list.Models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));
}

}  // namespace
}  // namespace claude
}  // namespace quav::session::harness
