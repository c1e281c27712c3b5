// Profile import: the candidates config.toml and auth.json make, what each leaves out and why,
// where its key comes from, what it builds, and the refusals of the read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace quav::session::harness::codex {
namespace {

// These texts repeat the wording in profiles.cc, whose constants are private to that file. A
// change of wording there has to be made here as well.
constexpr const char* kAuthKey = "auth.json OPENAI_API_KEY";
constexpr const char* kGeneral =
    "not where codex calls, with which key or on which model, which is all a profile takes";
constexpr const char* kMode = "who approves what codex does is the agent's mode, not a profile's";
constexpr const char* kChatGPT =
    "auth.json holds a ChatGPT sign-in, which codex reads only from its own folder: it is not "
    "taken";
constexpr const char* kPlaceholder =
    "this is a local proxy's placeholder (a program such as CC Switch takes the configuration "
    "over, with a key it manages itself), not a configuration of its own";

// Takes the upload path with an empty environment, so tests using it depend on no folder or
// variable.
ProfileRead Uploaded(const std::string& config, const std::string& auth = "") {
  ProfileSource s;
  s.Uploaded = true;
  s.Text = config;
  s.AuthText = auth;
  return Adapter().ReadProfiles({}, s);
}

std::vector<std::string> IDs(const ProfileRead& r) {
  std::vector<std::string> out;
  for (const ProfileCandidate& c : r.Candidates) out.push_back(c.ID);
  return out;
}

// The reference points into r, so r has to stay alive and unassigned while it is used. A missing
// id throws, which fails the test instead of handing back a wrong candidate.
const ProfileCandidate& Find(const ProfileRead& r, const std::string& id) {
  for (const ProfileCandidate& c : r.Candidates) {
    if (c.ID == id) return c;
  }
  throw base::Error("no candidate " + id);
}

TEST(ProfilesRead, AKeyAloneMakesTheDefault) {
  // Inside the raw string, \n is a JSON escape that decodes to a real line break, so the key has
  // white space on both sides. The results below show it trimmed.
  ProfileRead r = Uploaded("", R"({"OPENAI_API_KEY": " sk-abcdefghijklmnop\n"})");
  EXPECT_EQ(r.Origin, "uploaded");
  EXPECT_TRUE(r.Dropped.empty());
  ASSERT_EQ(IDs(r), std::vector<std::string>{"default"});
  const ProfileCandidate& c = r.Candidates[0];
  EXPECT_EQ(c.Kind, "default");
  EXPECT_EQ(c.Name, "codex-default");
  EXPECT_EQ(c.Blocked, "");
  EXPECT_TRUE(c.HasSecret);
  EXPECT_EQ(c.SecretHint, "sk-…mnop");
  EXPECT_EQ(c.SecretSource, kAuthKey);
  EXPECT_TRUE(c.Warnings.empty());
  // The key appears as JSON text, quotes included, and the config is empty because no setting was
  // given.
  EXPECT_EQ(c.Build(true, {}),
            (ProfileBody{{}, {{"OPENAI_API_KEY", R"("sk-abcdefghijklmnop")"}}, "", {}}));
  // Without the secret nothing is left, so the body equals a default one.
  EXPECT_EQ(c.Build(false, {}), ProfileBody{});
}

// One document that exercises most branches: taken and dropped keys at the top level, in agents,
// in a profile and in a provider; a token with blanks around it; a header to keep and one to drop;
// and a second provider that neither the top level nor the profile mentions.
const char* const kFull = R"(model = "gpt-5"
model_reasoning_effort = "high"
model_context_window = 400000
approval_policy = "never"
notify = ["say", "done"]

[agents]
default_subagent_model = "gpt-mini"
max_threads = 4

[projects."/a"]
trust_level = "trusted"
[projects."/b"]
trust_level = "trusted"
[projects."/c"]
trust_level = "untrusted"

[profiles.p]
model = "o3"
model_provider = "c"
approval_policy = "on-request"
review_model = "r"

[model_providers.c]
name = "C"
base_url = "https://c.example/v1"
env_key = "C_KEY"
experimental_bearer_token = "  tok-0123456789abcdef  "
http_headers = { "X-Api-Key" = "k", "X-Team" = "blue" }
env_http_headers = { "X-Org" = "C_ORG" }
command = "helper"

[model_providers.l]
base_url = "http://localhost:1234/v1"
env_key = "L_KEY"
)";

TEST(ProfilesRead, TheDefaultEachProfileAndEachProviderNobodyNames) {
  ProfileRead r = Uploaded(kFull);
  // c is the profile's provider, so only l is offered on its own.
  ASSERT_EQ(IDs(r), (std::vector<std::string>{"default", "profile:p", "provider:l"}));
  // Entries follow the TOML table's sorted key order, not the order of the file. The profiles and
  // model_providers tables do not appear, since their drops belong to the candidates.
  EXPECT_EQ(r.Dropped, (std::vector<ProfileDrop>{
                           {"agents.max_threads",
                            "the agent roles name files and folders of their own, which a "
                            "profile does not carry"},
                           {"approval_policy", kMode},
                           {"notify", "runs a command"},
                           {"projects",
                            "the folders codex trusts are the agent's folder trust, not a "
                            "profile's (3 folders)"},
                       }));

  const ProfileCandidate& def = Find(r, "default");
  // Four of the settings above survive for display; approval_policy and notify are absent because
  // they were never taken.
  EXPECT_EQ(def.Models, (std::map<std::string, std::string>{
                            {"model", "gpt-5"},
                            {"model_reasoning_effort", "high"},
                            {"model_context_window", "400000"},
                            {"agents.default_subagent_model", "gpt-mini"},
                        }));
  EXPECT_FALSE(def.HasSecret);
  EXPECT_EQ(def.Blocked, "");
  EXPECT_TRUE(def.Dropped.empty());
  // The writer puts keys in sorted order, so model_context_window precedes model_reasoning_effort
  // although the input has them the other way round. No provider table is written, because the top
  // level names no provider.
  EXPECT_EQ(def.Build(true, {}).Config, R"(model = "gpt-5"
model_context_window = 400000
model_reasoning_effort = "high"

[agents]
default_subagent_model = "gpt-mini"
)");

  const ProfileCandidate& p = Find(r, "profile:p");
  EXPECT_EQ(p.Kind, "profile");
  EXPECT_EQ(p.Name, "p");
  // The profile's "o3" replaces the shared "gpt-5".
  EXPECT_EQ(p.Models.at("model"), "o3");
  EXPECT_EQ(p.BaseURL, "https://c.example/v1");
  // The bearer token is the key; the variable is not asked for beside it.
  EXPECT_TRUE(p.HasSecret);
  EXPECT_EQ(p.SecretHint, "tok…cdef");
  EXPECT_EQ(p.SecretSource, "model_providers.c.experimental_bearer_token");
  EXPECT_EQ(p.EnvVar, "");
  // Provider drops come before the profile's own. The bearer token is not listed, because it is
  // taken as the secret and not left out. review_model is taken at the top level but not in a
  // profile, hence the general reason.
  EXPECT_EQ(p.Dropped, (std::vector<ProfileDrop>{
                           {"model_providers.c.command",
                            "not verified for a profile: it may run a command or name a file"},
                           {"model_providers.c.http_headers.X-Api-Key",
                            "it looks like a credential: keep its value in an environment "
                            "variable and name it in env_http_headers"},
                           {"profiles.p.approval_policy", kMode},
                           {"profiles.p.review_model", kGeneral},
                       }));
  ProfileBody body = p.Build(true, {});
  EXPECT_EQ(body.Auth, (JSONValues{{"OPENAI_API_KEY", R"("tok-0123456789abcdef")"}}));
  // Settings the profile does not set, such as the context window and the agents' model, come from
  // the top level. Of the two http_headers only X-Team remains, and provider l is not included.
  EXPECT_EQ(body.Config, R"(model = "o3"
model_context_window = 400000
model_provider = "c"
model_reasoning_effort = "high"

[agents]
default_subagent_model = "gpt-mini"

[model_providers.c]
base_url = "https://c.example/v1"
env_key = "C_KEY"
name = "C"

[model_providers.c.env_http_headers]
X-Org = "C_ORG"

[model_providers.c.http_headers]
X-Team = "blue"
)");
  // The token may travel only in Auth; finding it in the config text would mean it leaks even when
  // the secret is declined.
  EXPECT_EQ(body.Config.find("tok-"), std::string::npos);
  EXPECT_TRUE(p.Build(false, {}).Auth.empty());

  const ProfileCandidate& l = Find(r, "provider:l");
  EXPECT_EQ(l.Kind, "provider");
  EXPECT_EQ(l.BaseURL, "http://localhost:1234/v1");
  EXPECT_EQ(l.EnvVar, "L_KEY");
  EXPECT_FALSE(l.HasSecret);
  // No warning about a missing model, because the provider candidate inherits the top-level
  // "gpt-5".
  EXPECT_TRUE(l.Warnings.empty());
  EXPECT_EQ(l.Blocked, "");
}

TEST(ProfilesRead, ABlockedDefaultIsLeftOutUnlessItIsAlone) {
  // Nothing at the top level is taken, so the default has no setting and no key and is blocked. As
  // a profile and a provider are on offer, it is left out of the list.
  ProfileRead r = Uploaded(R"([profiles.p]
model_provider = "c"
[model_providers.c]
base_url = "https://c.example"
[model_providers.l]
base_url = "https://l.example"
)");
  ASSERT_EQ(IDs(r), (std::vector<std::string>{"profile:p", "provider:l"}));
  EXPECT_EQ(Find(r, "provider:l").Warnings,
            std::vector<std::string>{"no model is named: give the profile one"});

  // A comment is not blank text, so it goes through the parser and comes out as an empty document.
  // The blocked default is now the only candidate and is kept.
  r = Uploaded("# nothing yet\n");
  ASSERT_EQ(IDs(r), std::vector<std::string>{"default"});
  EXPECT_EQ(r.Candidates[0].Blocked,
            "nothing here says where codex calls, with which key or on which model");

  // A non-null tokens member counts as a sign-in. With no key beside it, the default is blocked
  // with the sign-in text and also carries the warning.
  r = Uploaded("", R"({"tokens": {"access_token": "a"}})");
  ASSERT_EQ(IDs(r), std::vector<std::string>{"default"});
  EXPECT_EQ(r.Candidates[0].Blocked,
            "this is a ChatGPT sign-in, which codex reads only from its own folder, where the "
            "person's history is too: it cannot be imported");
  EXPECT_EQ(r.Candidates[0].Warnings, std::vector<std::string>{kChatGPT});
}

// Walks the order in which a key is chosen and the warnings and blocks around it. Each row gives
// the two texts, the candidate to look at and the fields expected of it.
TEST(ProfilesRead, WhereAProvidersKeyComesFrom) {
  struct Case {
    const char* name;
    std::string config;
    std::string auth;
    const char* id;
    bool has_secret;
    std::string source;
    std::string env_var;
    std::vector<std::string> warnings;
    std::string blocked;
  };
  const std::string key = R"({"OPENAI_API_KEY": "sk-file-0123456789"})";
  const std::vector<Case> cases = {
      {"OpenAI's key, by the provider's leave",
       "model = \"m\"\n[model_providers.a]\nbase_url = \"https://a.example\"\nrequires_openai_auth "
       "= true\n",
       key,
       "provider:a",
       true,
       kAuthKey,
       "",
       {},
       ""},
      {"a variable, with auth.json's key passed over",
       "model = \"m\"\n[model_providers.a]\nbase_url = \"https://a.example\"\nenv_key = "
       "\"A_KEY\"\n",
       key,
       "provider:a",
       false,
       "",
       "A_KEY",
       {},
       ""},
      {"no way to take auth.json's key",
       "model = \"m\"\n[model_providers.a]\nbase_url = \"https://a.example\"\n",
       key,
       "provider:a",
       false,
       "",
       "",
       {"auth.json's key is not used by this provider, which names no env_key and does not "
        "require OpenAI auth: it is not taken"},
       ""},
      {"a provider nobody defines",
       "[profiles.p]\nmodel_provider = \"x\\\"y\"\n",
       "",
       "profile:p",
       false,
       "",
       "",
       {R"(model_providers does not define "x\"y": the profile names it as it is, which only a )"
        "provider of codex's own answers"},
       ""},
      {"a local proxy's placeholder as auth.json's key",
       "openai_base_url = \"http://127.0.0.1:15721/v1\"\n",
       R"({"OPENAI_API_KEY": "XGQFV_EPLCOVZ"})",
       "default",
       true,
       kAuthKey,
       "",
       {},
       kPlaceholder},
      {"a local proxy's placeholder as a bearer token",
       "model = \"m\"\n[model_providers.a]\nbase_url = \"http://localhost:8080\"\n"
       "experimental_bearer_token = \"XGQFV_EPLCOVZ\"\n",
       "",
       "provider:a",
       true,
       "model_providers.a.experimental_bearer_token",
       "",
       {},
       kPlaceholder},
      {"the placeholder on another host",
       "model = \"m\"\n[model_providers.a]\nbase_url = \"http://proxy.example\"\n"
       "experimental_bearer_token = \"XGQFV_EPLCOVZ\"\n",
       "",
       "provider:a",
       true,
       "model_providers.a.experimental_bearer_token",
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileRead r = Uploaded(c.config, c.auth);
    const ProfileCandidate& got = Find(r, c.id);
    EXPECT_EQ(got.HasSecret, c.has_secret);
    EXPECT_EQ(got.SecretSource, c.source);
    EXPECT_EQ(got.EnvVar, c.env_var);
    EXPECT_EQ(got.Warnings, c.warnings);
    EXPECT_EQ(got.Blocked, c.blocked);
    // Build adds the key exactly when HasSecret is set. This holds for the blocked rows too:
    // Blocked is a message for the caller and does not change what Build returns.
    EXPECT_EQ(!got.Build(true, {}).Auth.empty(), c.has_secret);
  }
}

// Each row is expected to throw a ProfileRefusal with this exact text and with the origin
// "uploaded".
TEST(ProfilesRead, RefusesWhatDoesNotRead) {
  struct Case {
    std::string config;
    std::string auth;
    const char* want;
  };
  // Both oversized texts are one byte above the limit. The second is all spaces and would
  // otherwise count as no credentials, which shows that size is checked before blankness. The TOML
  // error sits on the third line, after an empty one, so the reported number counts blank lines.
  const std::vector<Case> cases = {
      {std::string((1 << 20) + 1, '#'), "", "a file's text is larger than 1 MiB"},
      {"", std::string((1 << 20) + 1, ' '), "a file's text is larger than 1 MiB"},
      {"model = \"m\"\n\nmodel_provider = = \"x\"\n", "", "config.toml is not valid TOML (line 3)"},
      {"", "null", "auth.json is not a JSON object"},
      {"", "[1]", "auth.json is not a JSON object"},
      {"", "{", "auth.json is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      Uploaded(c.config, c.auth);
      // Reached only if the read did not throw; without it a row that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const ProfileRefusal& e) {
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(e.Origin, "uploaded");
    }
  }
  // Blank credentials are none.
  EXPECT_EQ(IDs(Uploaded("model = \"m\"", " \n")), std::vector<std::string>{"default"});
}

// Covers the path that reads from disk. The steps build on one another: no folder known, an empty
// folder, a directory in place of config.toml, and finally auth.json alone.
TEST(ProfilesRead, TheProgramsOwnFiles) {
  base::TempDir tmp;
  const std::string home = base::JoinPath(tmp.path(), "home");
  base::MakeDirs(home);
  const StringMap env = {{"CODEX_HOME", home}};
  // Returns the text of the failure, so each refusal can be compared in one line. The default
  // ProfileSource is what selects the program's folder.
  auto refusal = [&](const StringMap& e) {
    return base::FailureText([&] { Adapter().ReadProfiles(e, ProfileSource{}); });
  };
  // With both variables empty there is no folder to derive, so the refusal names none.
  EXPECT_EQ(refusal({{"CODEX_HOME", ""}, {"USERPROFILE", ""}}),
            "the program's configuration location is not available");
  EXPECT_EQ(refusal(env), "there is neither config.toml nor auth.json under " + home);
  // A directory of that name exists but is not a regular file, so the error is not the tolerated
  // "missing" one. It is removed again afterwards so that the last step finds no config.toml at
  // all.
  base::MakeDirs(base::JoinPath(home, "config.toml"));
  EXPECT_EQ(refusal(env), "config.toml under " + home + " could not be read within 1 MiB");
  ::rmdir(base::JoinPath(home, "config.toml").c_str());

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(base::JoinPath(home, "auth.json")) << R"({"OPENAI_API_KEY": "sk-0123456789ab"})";
  ProfileRead r = Adapter().ReadProfiles(env, ProfileSource{});
  EXPECT_EQ(r.Origin, home);
  ASSERT_EQ(IDs(r), std::vector<std::string>{"default"});
  EXPECT_EQ(r.Candidates[0].SecretHint, "sk-…89ab");
}

TEST(ProfilesCredential, TellsHeadersThatCarryAKey) {
  // Mixed, lower and upper case are all present because the match ignores case, and each of the
  // six words is the reason for at least one name.
  for (const char* name : {"Authorization", "X-Api-Key", "x-auth-token", "Cookie", "X-PASSWORD",
                           "X-Client-Secret", "Proxy-Token"}) {
    EXPECT_TRUE(looksLikeCredential(name)) << name;
  }
  // Ordinary headers that must survive an import. The empty name is included as the edge case that
  // contains none of the words.
  for (const char* name : {"X-Team", "Accept", "User-Agent", "OpenAI-Organization", ""}) {
    EXPECT_FALSE(looksLikeCredential(name)) << name;
  }
}

}  // namespace
}  // namespace quav::session::harness::codex
