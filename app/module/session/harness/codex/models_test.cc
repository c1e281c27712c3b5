// The model list: why only the configured models are given, the overlay of a profile's keys, and
// the provider's list over a loopback HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/modelcache/modelcache_testing.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::session::harness::codex {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::Exchange;
using httpclient::testing::Reply;
using httpclient::testing::TestProxy;
using httpclient::testing::TestServer;

// models.cc keeps its reasons in an unnamed namespace, out of reach from here. These copies pin
// the exact text a caller sees.
constexpr const char* kNoCredential = "the model provider has no credential for listing models";
constexpr const char* kOwnAccount =
    "signed in with the program's own account; its models are not listed";
constexpr const char* kBadURL =
    "the model provider URL must be HTTP or HTTPS without user information";
constexpr const char* kNotTOML = "the program's configuration is not valid TOML";
constexpr const char* kUnreadable = "the program's configuration could not be read within 1 MiB";

// The list expected when the provider's answer plays no part. The members are given by position,
// so a change in the order of ModelList's fields has to be followed here.
ModelList Configured(std::vector<std::string> models, std::string default_model,
                     std::string reason) {
  return ModelList{
      std::move(models), {}, std::move(default_model), "configured", std::move(reason)};
}

// The values are JSON texts, not plain strings: a model is passed as R"("p-model")", with its
// quotes, because the adapter parses each value.
Profile WithKeys(JSONValues config) {
  Profile p;
  p.Name = "p";
  p.Config = std::move(config);
  return p;
}

void Write(const std::string& path, const std::string& text) {
  base::MakeDirs(base::DirPath(path));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the adapter reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test has a home of its own, and so cache keys of its own. Every variable the list may
// read is given, empty unless a test sets it, so the host's own environment plays no part; the
// proxy is a closed loopback port, so a list that wrongly went out to a provider's public
// address would fail here rather than leave the machine.
class ModelsTest : public ::testing::Test {
 protected:
  StringMap Env(const StringMap& over = {}, const std::string& home = "") const {
    StringMap env = {{"CODEX_HOME", home.empty() ? Home() : home}};
    for (const char* name :
         {"OPENAI_BASE_URL", "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "HTTP_PROXY", "HTTPS_PROXY",
          "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
      env[name] = "";
    }
    env["HTTP_PROXY"] = env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    // Laid on last, so a test can replace any of the defaults above, including CODEX_HOME and the
    // closed proxy port.
    for (const auto& [k, v] : over) env[k] = v;
    return env;
  }
  std::string Home() const { return base::JoinPath(tmp.path(), "home"); }
  void File(const std::string& name, const std::string& text) const {
    Write(base::JoinPath(Home(), name), text);
  }
  ModelList List(const StringMap& env, const std::optional<Profile>& profile = std::nullopt) {
    return adapter.ListModels(base::Context(), "codex", env, profile);
  }

  Adapter adapter;
  base::TempDir tmp;
};

// Each case ends in a refusal before the cache is asked, so none needs a server. The expected
// reason also shows how far the call got: kNoCredential means that the configuration and the
// address were accepted.
TEST_F(ModelsTest, ConfiguredOnly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // under the home
    StringMap env;
    std::optional<Profile> profile;
    ModelList want;
  };
  // Some cases work as pairs. An ftp address in OPENAI_BASE_URL gives kBadURL, which proves the
  // variable is read; with openai_base_url set as well the same variable yields kNoCredential,
  // which proves the configured address won.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, std::nullopt, Configured({}, "", kNoCredential)},
      {"a key in auth.json that is not JSON",
       {{"auth.json", "OPENAI_API_KEY=sk"}},
       {},
       std::nullopt,
       Configured({}, "", kNoCredential)},
      {"a sign-in of the program's own account",
       {{"config.toml", R"(model = "gpt-5")"}, {"auth.json", R"({"tokens": {"id_token": "x"}})"}},
       {},
       std::nullopt,
       Configured({"gpt-5"}, "gpt-5", kOwnAccount)},
      {"the base address from the environment",
       {},
       {{"OPENAI_BASE_URL", "ftp://example.com"}},
       std::nullopt,
       Configured({}, "", kBadURL)},
      {"the configured base address wins over the environment",
       {{"config.toml", R"(openai_base_url = "http://127.0.0.1:1/v1")"}},
       {{"OPENAI_BASE_URL", "ftp://example.com"}},
       std::nullopt,
       Configured({}, "", kNoCredential)},
      {"a provider's address with a user",
       {{"config.toml",
         "model_provider = \"p\"\n[model_providers.p]\n"
         "base_url = \"https://me@example.com\"\nenv_key = \"K\""}},
       {{"K", "sk"}},
       std::nullopt,
       Configured({}, "", kBadURL)},
      {"an undefined provider is quoted",
       {{"config.toml", R"(model = "m")"
                        "\n"
                        R"(model_provider = "my \"p\"")"}},
       {},
       std::nullopt,
       Configured({"m"}, "m",
                  R"(the model provider "my \"p\"" is not defined in the configuration; only )"
                  "defined ones and openai are listed")},
      {"not TOML", {{"config.toml", "model = \n"}}, {}, std::nullopt, Configured({}, "", kNotTOML)},
      {"a model that is not a string",
       {{"config.toml", "model = 3\n"}},
       {},
       std::nullopt,
       Configured({}, "", kNotTOML)},
      {"an undefined profile",
       {{"config.toml", "model = \"m\"\nprofile = \"work\"\n"}},
       {},
       std::nullopt,
       Configured({}, "", "the configuration's profile is not defined")},
      {"the profile's model and provider",
       {{"config.toml",
         "model = \"a\"\nprofile = \"work\"\n[profiles.work]\nmodel = \"b\"\nmodel_provider = "
         "\"x\"\n"}},
       {},
       std::nullopt,
       Configured({"b"}, "b",
                  R"(the model provider "x" is not defined in the configuration; only defined )"
                  "ones and openai are listed")},
      {"a host profile that names no model",
       {{"config.toml", "model = \"m\"\n"}},
       {},
       WithKeys({{"model_reasoning_effort", R"("high")"}}),
       Configured({}, "", kNoCredential)},
      {"a host profile with no keys at all",
       {{"config.toml", "model = \"m\"\n"}},
       {},
       WithKeys({}),
       Configured({}, "", kNoCredential)},
      {"a host profile's model",
       {{"config.toml", "model = \"m\"\n"}},
       {},
       WithKeys({{"model", R"("p-model")"}}),
       Configured({"p-model"}, "p-model", kNoCredential)},
      {"a host profile whose keys break the configuration",
       {{"config.toml", "model = \"m\"\n"}},
       {},
       WithKeys({{"model", R"("p-model")"}, {"model_providers", "3"}}),
       Configured({}, "", "the profile's configuration keys could not be laid over the program's")},
      {"a catalog without repeats",
       {{"config.toml", "model = \"m\"\nmodel_catalog_json = \"catalog.json\"\n"},
        {"catalog.json",
         R"({"models": [{"slug": "c1"}, {"slug": "m"}, {"slug": ""}, {"slug": "c2"}, {"slug": "c1"}]})"}},
       {},
       std::nullopt,
       Configured({"m", "c1", "c2"}, "m", kNoCredential)},
      {"a catalog that is not JSON",
       {{"config.toml", "model = \"m\"\nmodel_catalog_json = \"catalog.json\"\n"},
        {"catalog.json", "models: [c1]"}},
       {},
       std::nullopt,
       Configured({"m"}, "m", "the configuration's model catalog could not be read")},
      {"a catalog that is not there",
       {{"config.toml", "model = \"m\"\nmodel_catalog_json = \"missing.json\"\n"}},
       {},
       std::nullopt,
       Configured({"m"}, "m", "the configuration's model catalog could not be read")},
      {"a provider without an address, signed in by its auth mode",
       {{"config.toml", "model_provider = \"p\"\n[model_providers.p]\nenv_key = \"K\"\n"},
        {"auth.json", R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": "sk-file"})"}},
       {{"K", "sk-env"}},
       std::nullopt,
       Configured({}, "", kOwnAccount)},
      {"a provider that takes OpenAI's key, with none in auth.json",
       {{"config.toml",
         "model_provider = \"p\"\n[model_providers.p]\n"
         "base_url = \"http://127.0.0.1:1\"\nrequires_openai_auth = true\n"},
        {"auth.json", R"({"auth_mode": "apikey"})"}},
       {},
       std::nullopt,
       Configured({}, "", kNoCredential)},
      {"a provider whose variable is empty",
       {{"config.toml",
         "model_provider = \"p\"\n[model_providers.p]\n"
         "base_url = \"http://127.0.0.1:1\"\nenv_key = \"K\"\n"},
        {"auth.json", R"({"OPENAI_API_KEY": "sk-file"})"}},
       {{"K", ""}},
       std::nullopt,
       Configured({}, "", kNoCredential)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps an auth.json or config.toml from one case out of the next. It
    // is made explicitly because the first case writes no file that would create it.
    const std::string home = base::JoinPath(tmp.path(), "case" + std::to_string(n++));
    base::MakeDirs(home);
    for (const auto& [name, text] : c.files) Write(base::JoinPath(home, name), text);
    EXPECT_EQ(List(Env(c.env, home), c.profile), c.want);
  }
}

TEST_F(ModelsTest, AConfigurationThatCannotBeFoundOrRead) {
  // The reason comes before any variable goes through the adapter's lookup, so this environment
  // can do without the proxy and certificate entries of Env().
  EXPECT_EQ(List({{"CODEX_HOME", ""}, {"USERPROFILE", ""}}),
            Configured({}, "", "the program's configuration location is not available"));

  // Over 1 MiB, a folder in the file's place, and a named pipe nobody writes to.
  File("config.toml", "model = \"" + std::string(1 << 20, 'm') + "\"\n");
  // The quoted name alone fills the limit of 1048576 bytes, and the 11 bytes of key, quotes and
  // newline around it push the file over.
  EXPECT_EQ(List(Env()), Configured({}, "", kUnreadable));
  const std::string path = base::JoinPath(Home(), "config.toml");
  // The path must be free before something of another kind can take it, hence the unlink here and
  // the rmdir before the pipe is made.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  base::MakeDirs(path);
  EXPECT_EQ(List(Env()), Configured({}, "", kUnreadable));
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open for reading would wait until a writer came. That this call returns at
  // all is thus part of what is checked.
  EXPECT_EQ(List(Env()), Configured({}, "", kUnreadable));
}

TEST(ModelsOverlay, LaysDottedKeysOverTheDocument) {
  // Chosen for its collisions: `model` is a table that a string will replace, x.y is a number
  // where a table will be needed, and provider q must survive a sibling being added.
  const std::string doc = R"(model = { old = 1 }
keep = "k"

[model_providers.q]
name = "Q"

[x]
y = 1
)";
  const std::string merged = overlaid(doc, {
                                               {"model", R"("new")"},
                                               {"model_providers.p.base_url", R"("http://h")"},
                                               {"model_providers.p.env_key", R"("PK")"},
                                               {"x.y.z", "true"},
                                               {"list", R"([1, "a", 2.5, {"k": "v"}])"},
                                               {"gone", "null"},
                                           });
  // The whole text is compared, which also fixes the layout: keys sorted, plain values before the
  // tables, and no trace of "gone", whose value was null.
  EXPECT_EQ(merged, R"(keep = "k"
list = [1, "a", 2.5, { k = "v" }]
model = "new"

[model_providers.p]
base_url = "http://h"
env_key = "PK"

[model_providers.q]
name = "Q"

[x.y]
z = true
)");
  std::optional<modelConfig> cfg = readModelConfig(merged);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Model, "new");
  EXPECT_EQ(cfg->ModelProviders["p"].BaseURL, "http://h");
  EXPECT_EQ(cfg->ModelProviders["p"].EnvKey, "PK");
  // Laying model_providers.p.base_url enters the existing model_providers table instead of
  // replacing it, so q is still there.
  EXPECT_EQ(cfg->ModelProviders.count("q"), 1u);

  // An empty document takes the keys alone; one that does not read is refused.
  EXPECT_EQ(overlaid("", {{"a.b", "1"}}), "[a]\nb = 1\n");
  // Unlike an empty document, a broken one throws. ListModels has read the document once before it
  // overlays, and reports such text with kNotTOML.
  EXPECT_THROW(overlaid("model = ", {{"a", "1"}}), base::Error);

  // Keys that cannot stand bare are quoted wherever they stand, and what is written reads again
  // as the same document.
  const std::string odd = overlaid(
      "",
      {{"x\ty.it's", R"("a\u007f\"b")"}, {"arr", R"([{"k k": {"n": 1}}, []])"}, {"empty.", "{}"}});
  EXPECT_EQ(odd, R"(arr = [{ "k k" = { n = 1 } }, []]

[empty.""]

["x\ty"]
"it's" = "a\u007F\"b"
)");
  // With no keys to lay on, the text is read and written again, so equality shows that the
  // writer's output is a fixed point, quoting included.
  EXPECT_EQ(overlaid(odd, {}), odd);
}

// A provider on a loopback port over TLS with a root of the test's own: /api/v1/models in two
// pages chained by "after", refusing any request without the bearer "sk-good", and a redirect
// under /moved.
class ModelsListing : public ModelsTest {
 protected:
  ModelsListing()
      : server(tls.Tls(), [](const Exchange& ex, const base::Context&) {
          // Tested ahead of the bearer, so the redirect is given whatever the key is.
          if (ex.target.starts_with("/moved")) {
            return Reply(302, "", {{"Location", "/api/v1/models"}});
          }
          if (ex.header.Get("Authorization") != "Bearer sk-good") return Reply(401, "{}");
          if (ex.target.find("after=first") != std::string::npos) {
            return Reply(200, R"({"data":[{"id":"second"}],"has_more":false})");
          }
          // last_id is "first" although the last row is "m". The second page is therefore reached
          // only by a client that follows last_id and not the id of the last row.
          return Reply(200, R"({"data":[{"id":"first"},{"id":"m"}],"has_more":true,)"
                            R"("last_id":"first"})");
        }) {
    Write(CAFile(), tls.ca.cert_pem());
  }
  std::string CAFile() const { return base::JoinPath(tmp.path(), "roots.pem"); }
  // Hides the fixture's Env rather than overriding it, so tests of this class get this one. The
  // roots are set after `over` and cannot be replaced through it; without them the server's
  // certificate would not be trusted.
  StringMap Env(const StringMap& over = {}) const {
    StringMap env = ModelsTest::Env(over);
    env["CODEX_CA_CERTIFICATE"] = CAFile();
    return env;
  }
  // config.toml naming the provider "corp" at the server.
  void Corp(const std::string& path) const {
    File("config.toml",
         "model = \"m\"\nmodel_provider = \"corp\"\n"
         "[model_providers.corp]\n"
         "base_url = \"" +
             server.Url(path) +
             "\"\n"
             "env_key = \"CORP_KEY\"\n");
  }

  // Has to stay declared before `server`: members are built in declaration order, and the server's
  // constructor takes its TLS settings from this object.
  modelcache::TlsProvider tls;
  TestServer server;
};

TEST_F(ModelsListing, ListsEveryPageWithTheProvidersHeadersAndQuery) {
  // The base address carries a trailing slash, a query and a fragment on purpose. None of them may
  // show up in the targets checked below.
  File("config.toml",
       "model = \"m\"\nmodel_provider = \"corp\"\n"
       "[model_providers.corp]\n"
       "base_url = \"" +
           server.Url("/api/v1/?old=1#frag") +
           "\"\n"
           "env_key = \"CORP_KEY\"\n"
           "query_params = { \"api-version\" = \"2025\", b = \"x y\" }\n"
           "http_headers = { \"x-team\" = \"blue\" }\n"
           "env_http_headers = { \"x-org\" = \"CORP_ORG\", \"x-none\" = \"CORP_NONE\" }\n");
  ModelList list = List(Env({{"CORP_KEY", "sk-good"}, {"CORP_ORG", "org-1"}, {"CORP_NONE", ""}}));
  // The reason is copied from the result, so it is left out of the comparison. "m" is both
  // configured and on the first page, yet appears once, in front.
  EXPECT_EQ(list, (ModelList{{"m", "first", "second"}, {}, "m", "listed", list.Reason}));
  std::vector<Exchange> got = server.Exchanges();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/api/v1/models?api-version=2025&b=x+y");
  // The cursor joins the configured parameters instead of replacing them, and the names are
  // sorted: after, api-version, b.
  EXPECT_EQ(got[1].target, "/api/v1/models?after=first&api-version=2025&b=x+y");
  for (const Exchange& ex : got) {
    EXPECT_EQ(ex.header.Get("Authorization"), "Bearer sk-good");
    EXPECT_EQ(ex.header.Values("X-Team"), std::vector<std::string>{"blue"});
    EXPECT_EQ(ex.header.Values("X-Org"), std::vector<std::string>{"org-1"});
    // CORP_NONE was given as an empty text, so the header must be absent and not merely empty.
    EXPECT_FALSE(ex.header.Has("X-None"));
  }
}

TEST_F(ModelsListing, TwoCallsWithinFiveMinutesReachTheProviderOnce) {
  base::FakeTime clock(base::FromUnixMilli(1'800'000'000'000));
  // The adapter keeps only a pointer to this local clock, so it may be used for List just as long
  // as this test body runs.
  adapter.Now = &clock;
  Corp("/api/v1");
  const StringMap env = Env({{"CORP_KEY", "sk-good"}});
  const ModelList first = List(env);
  EXPECT_EQ(first.Status, "listed") << first.Reason;
  // One listing costs two requests, one for each page. The counts below build on that.
  ASSERT_EQ(server.Exchanges().size(), 2u);
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(List(env), first);
  // Four minutes on, the answer comes from the cache and the count stays at 2.
  EXPECT_EQ(server.Exchanges().size(), 2u);
  // A changed key is another question.
  EXPECT_EQ(List(Env({{"CORP_KEY", "sk-other"}})).Status, "configured");
  // CORP_KEY is among the variables looked up, so its new value makes a new cache key. The server
  // answers 401 on the first page, which adds one request: 3.
  EXPECT_EQ(server.Exchanges().size(), 3u);
  // Past five minutes the provider is asked again.
  clock.Advance(std::chrono::minutes(2));
  // 4 + 2 = 6 minutes have passed since the first listing, so both pages are fetched again: 3 + 2
  // = 5.
  EXPECT_EQ(List(env), first);
  EXPECT_EQ(server.Exchanges().size(), 5u);
}

TEST_F(ModelsListing, ARefusedKeyAndARedirectKeepTheConfiguredList) {
  Corp("/api/v1");
  // The reason names the host alone, without its port or the key that was sent, and the configured
  // model is kept.
  EXPECT_EQ(List(Env({{"CORP_KEY", "sk-bad"}})),
            Configured({"m"}, "m", "the model provider 127.0.0.1 refused the credential (401)"));
  Corp("/moved");
  EXPECT_EQ(List(Env({{"CORP_KEY", "sk-good"}})),
            Configured({"m"}, "m",
                       "the model provider 127.0.0.1 answered with a redirect, which was refused"));
  // One request was refused and one redirected. Following the redirect would have made it three,
  // and with the good key it would have listed models.
  EXPECT_EQ(server.Exchanges().size(), 2u);  // the redirect was not followed
}

TEST_F(ModelsListing, OpenAIsKeyFromAuthJsonAndAProfilesOwnProvider) {
  // No provider is named, so this goes the way of openai: the address comes from openai_base_url
  // and the key from auth.json. The null tokens do not count as a sign-in.
  File("config.toml", "openai_base_url = \"" + server.Url("/api/v1") + "\"\n");
  File("auth.json", R"({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-good", "tokens": null})");
  ModelList list = List(Env());
  EXPECT_EQ(list.Status, "listed") << list.Reason;
  // No model is configured, so there is nothing to put in front and the provider's own order
  // remains.
  EXPECT_EQ(list.Models, (std::vector<std::string>{"first", "m", "second"}));

  // A host profile that brings a provider of its own in nested keys.
  Profile p = WithKeys({{"model", R"("pm")"},
                        {"model_provider", R"("mine")"},
                        {"model_providers.mine.base_url", "\"" + server.Url("/api/v1/") + "\""},
                        {"model_providers.mine.env_key", R"("MINE_KEY")"}});
  list = List(Env({{"MINE_KEY", "sk-good"}}), p);
  // The profile's model leads, and the rest follow in the provider's order across both pages.
  EXPECT_EQ(list, (ModelList{{"pm", "first", "m", "second"}, {}, "pm", "listed", list.Reason}));
}

TEST_F(ModelsListing, GoesThroughTheProxy) {
  // Forwards to the test server's port. The host models.test in the address below is a reserved
  // name that need not resolve, so the listing depends on the proxy.
  TestProxy proxy(server.port());
  File("config.toml",
       "model_provider = \"corp\"\n[model_providers.corp]\n"
       "base_url = \"" +
           server.Url("/api/v1", "models.test") +
           "\"\n"
           "experimental_bearer_token = \"sk-good\"\n");
  // Replaces the closed port that Env() sets as the default. If HTTPS_PROXY were ignored, the
  // listing would fail instead of quietly going direct.
  ModelList list = List(Env({{"HTTPS_PROXY", proxy.Url()}}));
  EXPECT_EQ(list.Status, "listed") << list.Reason;
  // The proxy is asked for the host by name, along with its port, so the name is passed on and not
  // resolved on this side first.
  EXPECT_EQ(proxy.Targets().front(), "models.test:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace quav::session::harness::codex
