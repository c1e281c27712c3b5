/*
 * Pins the overrides, the environment and the exact refusal sentences that a Codex profile yields,
 * then the smaller helpers by themselves. The overlay tests build a Profile with Codex() and call
 * its CodexOverlay method with a profile name; the others call CodexKey, Forbidden, DottedTOML,
 * TomlKey and TomlOfJSON directly. Whole maps are compared in several places, so an additional
 * override or variable fails a test just as a missing one does. The tests share no state.
 */
#include "app/module/session/codex_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/module/session/profile.h"
#include "base/error.h"
#include "base/error_testing.h"

namespace quav::session {
namespace {

using ::testing::StartsWith;
using Map = std::map<std::string, std::string>;

// The auth values are JSON text, so a string needs its own quotes inside the raw literal: R"("k")"
// is the string k, while "42" is a number.
Profile Codex(std::string config, Map auth = {}, Map env = {}) {
  Profile p;
  p.Config = std::move(config);
  p.Auth = std::move(auth);
  p.Env = std::move(env);
  return p;
}

TEST(CodexOverlay, AnAPIKeyGetsAProviderOfTheProfilesOwn) {
  // The blanks lie inside the JSON string, so they survive parsing and it is CodexKey that trims
  // them.
  Overlay o = Codex("", {{"OPENAI_API_KEY", R"("  sk-work-1  ")"}}).CodexOverlay("work");
  EXPECT_EQ(o.Overrides,
            (Map{
                {"model_provider", R"("quav-work")"},
                {"model_providers.quav-work.base_url", R"("https://api.openai.com/v1")"},
                {"model_providers.quav-work.env_key", R"("QUAV_PROFILE_WORK_API_KEY")"},
                {"model_providers.quav-work.name", R"("work")"},
                {"model_providers.quav-work.wire_api", R"("responses")"},
            }));
  EXPECT_EQ(o.Env, (Map{{"QUAV_PROFILE_WORK_API_KEY", "sk-work-1"}}));
}

// A dot is replaced in both names, but a letter outside ASCII just in the variable, where 中文
// becomes two underscores between the one that ends QUAV_PROFILE_ and the one that starts
// _API_KEY, four in a row.
TEST(CodexOverlay, ProfileNamesBecomeProviderAndVariableNames) {
  struct Case {
    std::string name, provider, variable;
  } cases[] = {
      {"team.eu-2", "quav-team_eu-2", "QUAV_PROFILE_TEAM_EU_2_API_KEY"},
      {"café", "quav-café", "QUAV_PROFILE_CAF__API_KEY"},
      {"中文", "quav-中文", "QUAV_PROFILE____API_KEY"},
  };
  for (const Case& c : cases) {
    Overlay o = Codex("", {{"OPENAI_API_KEY", R"("k")"}}).CodexOverlay(c.name);
    // Overrides holds TOML spellings, hence the quotes around the expected text.
    EXPECT_EQ(o.Overrides["model_provider"], "\"" + c.provider + "\"") << c.name;
    EXPECT_EQ(o.Overrides["model_providers." + c.provider + ".name"], "\"" + c.name + "\"");
    EXPECT_EQ(o.Env, (Map{{c.variable, "k"}})) << c.name;
  }
}

TEST(CodexOverlay, TheConfigDecidesBaseAddressAndProvider) {
  const Map key = {{"OPENAI_API_KEY", R"("k")"}};
  Overlay base_url = Codex("openai_base_url = \"https://proxy.test/v1\"\n", key).CodexOverlay("w");
  EXPECT_EQ(base_url.Overrides["model_providers.quav-w.base_url"], R"("https://proxy.test/v1")");

  // Naming "openai" still leads to the provider quav-w, yet the base_url that the config gave
  // under that name is kept over the default address.
  Overlay own = Codex(
                    "model_provider = \"openai\"\n[model_providers.quav-w]\n"
                    "base_url = \"https://mine.test\"\n",
                    key)
                    .CodexOverlay("w");
  EXPECT_EQ(own.Overrides["model_providers.quav-w.base_url"], R"("https://mine.test")");
  EXPECT_EQ(own.Overrides["model_provider"], R"("quav-w")");

  Overlay azure = Codex(
                      "model_provider = \"azure\"\n[model_providers.azure]\n"
                      "env_key = \"AZURE_KEY\"\nbase_url = \"https://az.test\"\n",
                      key)
                      .CodexOverlay("w");
  // The whole map is compared to show that a provider of the config's own gets no name or wire_api
  // added.
  EXPECT_EQ(azure.Overrides, (Map{{"model_provider", R"("azure")"},
                                  {"model_providers.azure.base_url", R"("https://az.test")"},
                                  {"model_providers.azure.env_key", R"("AZURE_KEY")"}}));
  EXPECT_EQ(azure.Env, (Map{{"AZURE_KEY", "k"}}));

  // With no env_key in the config, the variable is derived from the profile's name and the
  // provider is told of it, the one override added.
  Overlay azure_bare = Codex("model_provider = \"azure\"\n", key).CodexOverlay("w");
  EXPECT_EQ(azure_bare.Overrides,
            (Map{{"model_provider", R"("azure")"},
                 {"model_providers.azure.env_key", R"("QUAV_PROFILE_W_API_KEY")"}}));
  EXPECT_EQ(azure_bare.Env, (Map{{"QUAV_PROFILE_W_API_KEY", "k"}}));
}

TEST(CodexOverlay, WithoutAKeyTheConfigAndEnvPassAsTheyAre) {
  // auth_mode and last_refresh are passed over whatever they hold, so this auth.json gives no key
  // and no provider is set up.
  Overlay o = Codex("model = \"o3\"\n[features]\nweb_search = true\n",
                    {{"auth_mode", R"("apikey")"}, {"last_refresh", "12"}}, {{"A", "1"}})
                  .CodexOverlay("w");
  EXPECT_EQ(o.Overrides, (Map{{"features.web_search", "true"}, {"model", R"("o3")"}}));
  EXPECT_EQ(o.Env, (Map{{"A", "1"}}));
}

TEST(CodexOverlay, ValuesKeepTheirTOMLKinds) {
  // Dates and times stay unquoted and 2.0 does not shrink to 2. The array of tables is one
  // override, spelled whole with < and > escaped, while [a.b] is walked down to a.b.c.
  Overlay o = Codex(
                  "i = 7\nf = 1.5\nwhole = 2.0\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
                  "at = 07:32:00.5\nlist = [1, \"two\"]\n"
                  "tables = [{a = 1}, {b = \"<x>\"}]\n[a.b]\nc = false\n")
                  .CodexOverlay("w");
  EXPECT_EQ(o.Overrides, (Map{{"a.b.c", "false"},
                              {"at", "07:32:00.5"},
                              {"day", "1979-05-27"},
                              {"f", "1.5"},
                              {"i", "7"},
                              {"list", R"([1, "two"])"},
                              {"tables", R"([{a = 1}, {b = "\u003cx\u003e"}])"},
                              {"when", "1979-05-27T07:32:00Z"},
                              {"whole", "2.0"}}));
}

TEST(CodexOverlay, Refusals) {
  const Map key = {{"OPENAI_API_KEY", R"("k")"}};
  // The path in a sentence is the flattened one, so a table is reported through its member, as in
  // sandbox_workspace_write.network_access. The dotted key fails already while flattening, and
  // model_provider = 3 is refused because its case has an API key.
  struct Case {
    std::string config;
    Map auth;
    std::string sentence;
  } cases[] = {
      {"approval_policy = \"never\"\n",
       {},
       "its config.toml sets approval_policy, which says who approves what the harness does: the "
       "agent's mode decides that, so leave it out of the profile"},
      {"[sandbox_workspace_write]\nnetwork_access = true\n",
       {},
       "its config.toml sets sandbox_workspace_write.network_access, which says who approves "
       "what the harness does: the agent's mode decides that, so leave it out of the profile"},
      {"[projects.\"/src\"]\ntrust_level = \"trusted\"\n",
       {},
       "its config.toml sets projects./src.trust_level, the folders codex trusts, which the "
       "agent's folder trust decides (quav agent edit --folder-trust), so leave it out of the "
       "profile"},
      {"[projects.src]\ntrust_level = \"trusted\"\n",
       {},
       "its config.toml sets projects.src.trust_level, the folders codex trusts, which the "
       "agent's folder trust decides (quav agent edit --folder-trust), so leave it out of the "
       "profile"},
      {"\"a.b\" = 1\n",
       {},
       "its config.toml names \"a.b\", whose dot codex's -c would read as a table: name it "
       "without one"},
      {"model_provider = 3\n", key, "its config.toml's model_provider is not a string"},
      {"",
       {{"tokens", R"({"id_token":"x"})"}},
       "its auth.json is a ChatGPT sign-in, which codex reads only from its own CODEX_HOME, "
       "where the person's history is too: give the profile an API key (OPENAI_API_KEY), or no "
       "auth.json to sign in as codex itself does"},
      {"", {{"OPENAI_API_KEY", "42"}}, "its auth.json's OPENAI_API_KEY is not a string"},
      {"",
       {{"OPENAI_API_KEY", R"("k")"}, {"org", R"("x")"}},
       "its auth.json holds org, which a run is not given: a profile's auth.json gives codex its "
       "OPENAI_API_KEY alone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FailureText([&] { Codex(c.config, c.auth).CodexOverlay("w"); }), c.sentence)
        << c.config;
  }
  // Just the beginning is compared, since the rest is the TOML parser's own description and
  // position.
  EXPECT_THAT(base::FailureText([] { Codex("a = = 1").CodexOverlay("w"); }),
              StartsWith("its config.toml does not read: "));
  // A header nesting far too deeply is refused before anything walks its tree.
  std::string deep = "[a";
  // Makes 200001 nested tables, far beyond the limit; walking them by recursion could exhaust the
  // stack.
  for (int i = 0; i < 200000; ++i) deep += ".a";
  EXPECT_EQ(base::FailureText([&] { Codex(deep + "]\nx = 1\n").CodexOverlay("w"); }),
            "its config.toml does not read: nesting deeper than 1000 levels");
  std::string fine = "[a";
  // 501 levels stay below the limit, and the single x = 1 at the bottom flattens to a single
  // override.
  for (int i = 0; i < 500; ++i) fine += ".a";
  EXPECT_EQ(Codex(fine + "]\nx = 1\n").CodexOverlay("w").Overrides.size(), 1u);
  // A table under profiles lies under no approval key.
  EXPECT_EQ(base::FailureText([] { Codex("[profiles.fast]\nmodel = \"o4\"\n").CodexOverlay("w"); }),
            "");
}

TEST(CodexKey, SignInsAndKeys) {
  // A null tokens member is no sign-in, so the key beside it is used and trimmed.
  EXPECT_EQ(CodexKey({{"tokens", "null"}, {"OPENAI_API_KEY", R"(" sk ")"}}), "sk");
  // A null key counts as none, and auth_mode alone does not make a sign-in.
  EXPECT_EQ(CodexKey({{"OPENAI_API_KEY", "null"}, {"auth_mode", R"("chatgpt")"}}), "");
  EXPECT_EQ(CodexKey({}), "");
  // Keys are looked at in byte order: OPENAI_API_KEY before tokens.
  EXPECT_EQ(base::FailureText([] {
              // Both members would be refused; 'O' (0x4F) sorts before 't' (0x74), so the key's
              // sentence is the one thrown.
              CodexKey({{"tokens", "{}"}, {"OPENAI_API_KEY", "[]"}});
            }),
            "its auth.json's OPENAI_API_KEY is not a string");
}

TEST(Forbidden, ApprovalKeysAndWhatLiesUnderThem) {
  struct Case {
    // The cases cover trimming and case (" DefaultMode "), a longer word with the same start
    // ("permissionsx") and the empty key, which equals no entry.
    std::string key;
    bool forbidden;
  } cases[] = {
      {"permissions", true},     {"permissions.allow", true},
      {" DefaultMode ", true},   {"sandbox_workspace_write.network_access", true},
      {"profile", true},         {"profiles.work.model", false},
      {"permissionsx", false},   {"model", false},
      {"APPROVAL_POLICY", true}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Forbidden(c.key), c.forbidden) << c.key;
}

TEST(DottedTOML, GoldenLines) {
  // The lines follow byte order, so "model" precedes "model_providers.my.name", which it begins. A
  // dotted top-level key is split into parts, whereas the nested object under features stays one
  // inline table.
  EXPECT_EQ(DottedTOML(R"({"model":"o3","features":{"web_search":true},"n":1.50,"skip":null,)"
                       R"("model_providers.my.name":"My","a b":{"x y":[1,"<&>"]},"e":-2E+3})"),
            "\"a b\" = {\"x y\" = [1, \"\\u003c\\u0026\\u003e\"]}\n"
            "e = -2E+3\n"
            "features = {web_search = true}\n"
            "model = \"o3\"\n"
            "model_providers.my.name = \"My\"\n"
            "n = 1.50\n");
  EXPECT_EQ(DottedTOML("{}"), "");
  EXPECT_EQ(DottedTOML(R"({"a..b":1})"), "a.\"\".b = 1\n");
}

TEST(DottedTOML, Failures) {
  // A null member at the top is left out, but one inside a list or object fails, and the message
  // names just the top-level key: t, not t.a.
  EXPECT_EQ(base::FailureText([] { DottedTOML(R"({"list":[1,null]})"); }),
            "config: list: null has no TOML value");
  EXPECT_EQ(base::FailureText([] { DottedTOML(R"({"t":{"a":null}})"); }),
            "config: t: null has no TOML value");
  EXPECT_THAT(base::FailureText([] { DottedTOML(R"({"a":)"); }), StartsWith("config: "));
  // Valid JSON that is not an object is refused as well, with the same prefix as the cut-off text
  // above.
  EXPECT_THAT(base::FailureText([] { DottedTOML("[1]"); }), StartsWith("config: "));
}

TEST(TomlSpelling, KeysAndValues) {
  EXPECT_EQ(TomlKey("web_search-2"), "web_search-2");
  EXPECT_EQ(TomlKey(""), "\"\"");
  EXPECT_EQ(TomlKey("a b"), "\"a b\"");
  // Bare keys are limited to ASCII letters, so é is quoted, though its bytes are kept as they are.
  EXPECT_EQ(TomlKey("é"), "\"é\"");
  EXPECT_EQ(TomlOfJSON("1.0e-7"), "1.0e-7");
  EXPECT_EQ(TomlOfJSON(R"("tab\there \"q\"")"), R"("tab\there \"q\"")");
  EXPECT_EQ(TomlOfJSON(R"({"b":2,"a":[true,false]})"), "{a = [true, false], b = 2}");
  EXPECT_EQ(TomlOfJSON("[]"), "[]");
  // The "config: " prefix is missing because DottedTOML adds it, not TomlOfJSON.
  EXPECT_EQ(base::FailureText([] { TomlOfJSON("null"); }), "null has no TOML value");
}

}  // namespace
}  // namespace quav::session
