// Profile import: the one candidate a settings document makes, what it drops and why, what it
// builds, and the refusals of the read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/settings.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace quav::session::harness::claude {
namespace {

constexpr const char* kNoProfile =
    "the settings' env names no endpoint, key or model: claude signs in with its own account, so "
    "no profile is needed";
constexpr const char* kNotString = "it is not a string, which claude's env takes";
constexpr const char* kGeneral =
    "not where claude calls, with which key or on which model, which is all a profile takes";

ProfileCandidate Candidate(const std::string& text) {
  std::optional<JSONValues> doc = jsonMembers(text, false);
  if (!doc) throw base::Error("not an object: " + text);
  return claudeCandidate(*doc);
}

TEST(ProfilesHostLabel, TakesTheFirstPartOfANamedHost) {
  struct Case {
    const char* address;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", "api"},
      {"https://API.Example.COM:8443", "api"},
      {"http://localhost:8080", "localhost"},
      {"http://127.0.0.1:3000", ""},
      {"http://[::1]:3000", ""},
      {"https://10.0.0.1.example", "10"},
      {"https://gateway", "gateway"},
      {"api.example.com", ""},  // no scheme: no host
      {"", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostLabel(c.address), c.want) << c.address;
}

TEST(ProfilesCandidate, DescribesWhatADocumentMakes) {
  struct Want {
    std::string name{};
    std::string blocked{};
    std::string base_url{};
    std::map<std::string, std::string> models{};
    bool has_secret = false;
    std::string secret_hint{};
    std::string secret_source{};
    std::vector<std::string> opt_ins{};
    std::vector<std::string> unvalidated{};
    std::vector<ProfileDrop> dropped{};
  };
  struct Case {
    const char* name;
    std::string text;
    Want want;
  };
  const std::vector<Case> cases = {
      {"a key for a named host",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://api.example.com", "ANTHROPIC_API_KEY": "sk-ant-0123456789"}})",
       {.name = "claude-api",
        .base_url = "https://api.example.com",
        .has_secret = true,
        .secret_hint = "sk-…6789",
        .secret_source = "env.ANTHROPIC_API_KEY"}},
      {"the token is preferred to the key",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "short", "ANTHROPIC_API_KEY": "sk-ant-0123456789"}})",
       {.name = "claude-default",
        .has_secret = true,
        .secret_hint = "(5 characters)",
        .secret_source = "env.ANTHROPIC_AUTH_TOKEN"}},
      {"a loopback host without the placeholder",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:15721", "ANTHROPIC_AUTH_TOKEN": "real"}})",
       {.name = "claude-default",
        .base_url = "http://127.0.0.1:15721",
        .has_secret = true,
        .secret_hint = "(4 characters)",
        .secret_source = "env.ANTHROPIC_AUTH_TOKEN"}},
      {"a local proxy's placeholder",
       R"({"env": {"ANTHROPIC_BASE_URL": "http://localhost:15721", "ANTHROPIC_AUTH_TOKEN": "XGQFV_EPLCOVZ"}})",
       {.name = "claude-localhost",
        .blocked = "this is a local proxy's placeholder (a program such as CC Switch takes the "
                   "settings over, with a key it manages itself), not a configuration of its own",
        .base_url = "http://localhost:15721",
        .has_secret = true,
        .secret_hint = "XGQ…COVZ",
        .secret_source = "env.ANTHROPIC_AUTH_TOKEN"}},
      {"models, and a model that is a number",
       R"({"model": "opus", "env": {"ANTHROPIC_MODEL": 4, "ANTHROPIC_DEFAULT_OPUS_MODEL": "big", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME": "Big", "ANTHROPIC_SMALL_FAST_MODEL": ""}})",
       {.name = "claude-default",
        .models = {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "big"}, {"model", "opus"}},
        .dropped = {{"env.ANTHROPIC_MODEL", kNotString}}}},
      {"drops in byte order, env first",
       R"({"statusLine": {}, "permissions": {}, "hooks": {}, "zeta": 1, "Apple": 2, "env": {"b": null, "a": {}, "ANTHROPIC_MODEL": "m"}})",
       {.name = "claude-default",
        .models = {{"ANTHROPIC_MODEL", "m"}},
        .dropped = {{"env.a", kNotString},
                    {"env.b", kNotString},
                    {"Apple", kGeneral},
                    {"hooks",
                     "already in effect from claude's own settings: laid over them they would run "
                     "twice"},
                    {"permissions",
                     "who approves what claude does is the agent's mode, not a profile's"},
                    {"statusLine", "runs a command, and is the person's own"},
                    {"zeta", kGeneral}}}},
      {"every well-known reason",
       R"({"defaultMode": 1, "dangerouslySkipPermissions": 1, "skipDangerousModePermissionPrompt": 1, "permissionPromptTool": 1, "mcpServers": 1, "enabledPlugins": 1, "sandbox": 1, "env": {"CLAUDE_CODE_USE_BEDROCK": "1"}})",
       {.name = "claude-default",
        .dropped = {{"dangerouslySkipPermissions",
                     "who approves what claude does is the agent's mode, not a profile's"},
                    {"defaultMode",
                     "who approves what claude does is the agent's mode, not a profile's"},
                    {"enabledPlugins", "already read from claude's own settings"},
                    {"mcpServers", "already read from claude's own settings"},
                    {"permissionPromptTool",
                     "who approves what claude does is the agent's mode, not a profile's"},
                    {"sandbox", "a run's sandbox is not what a profile says"},
                    {"skipDangerousModePermissionPrompt",
                     "who approves what claude does is the agent's mode, not a profile's"}}}},
      {"an env that is not a table",
       R"({"env": null, "model": "m"})",
       {.name = "claude-default",
        .blocked = kNoProfile,
        .models = {{"model", "m"}},
        .dropped = {{"env", "it is not a table of strings"}}}},
      {"only a variable of no endpoint",
       R"({"env": {"DISABLE_TELEMETRY": "1", "HTTPS_PROXY": "http://p"}})",
       {.name = "claude-default", .blocked = kNoProfile}},
      {"only a key helper",
       R"({"apiKeyHelper": "print-key", "modelOverrides": [1]})",
       {.name = "claude-default", .opt_ins = {"apiKeyHelper"}, .unvalidated = {"modelOverrides"}}},
      {"a key helper that is not a text",
       R"({"apiKeyHelper": 7})",
       {.name = "claude-default", .blocked = kNoProfile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileCandidate got = Candidate(c.text);
    EXPECT_EQ(got.ID, "settings");
    EXPECT_EQ(got.Kind, "settings");
    EXPECT_EQ(got.Name, c.want.name);
    EXPECT_EQ(got.Blocked, c.want.blocked);
    EXPECT_EQ(got.BaseURL, c.want.base_url);
    EXPECT_EQ(got.Models, c.want.models);
    EXPECT_EQ(got.HasSecret, c.want.has_secret);
    EXPECT_EQ(got.SecretHint, c.want.secret_hint);
    EXPECT_EQ(got.SecretSource, c.want.secret_source);
    EXPECT_EQ(got.OptIns, c.want.opt_ins);
    if (c.want.opt_ins.empty()) {
      EXPECT_TRUE(got.OptInWarnings.empty());
    } else {
      EXPECT_EQ(got.OptInWarnings.at("apiKeyHelper"),
                "apiKeyHelper is a command that claude runs to get a key: take it only if you "
                "trust it");
    }
    EXPECT_EQ(got.Unvalidated, c.want.unvalidated);
    EXPECT_EQ(got.Dropped, c.want.dropped);
    EXPECT_TRUE(got.EnvVar.empty());
    EXPECT_TRUE(got.Warnings.empty());
  }
}

TEST(ProfilesCandidate, BuildsANewDocumentEachTime) {
  struct Case {
    const char* name;
    std::string text;
    bool take_secret;
    std::vector<std::string> opt_ins;
    JSONValues want;
  };
  const std::vector<Case> cases = {
      {"everything taken",
       R"({"env": {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_BASE_URL": "https://h", "N": 1}, "model": 1.50, "modelOverrides": {"a": 1e3}, "apiKeyHelper": "h", "hooks": {}})",
       true,
       {"apiKeyHelper"},
       {{"env", R"({"ANTHROPIC_API_KEY":"k","ANTHROPIC_BASE_URL":"https://h"})"},
        {"model", "1.50"},
        {"modelOverrides", R"({"a": 1e3})"},
        {"apiKeyHelper", R"("h")"}}},
      {"no credential, no opt-in",
       R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t", "ANTHROPIC_API_KEY": "k", "ANTHROPIC_MODEL": "m"}, "apiKeyHelper": "h"})",
       false,
       {},
       {{"env", R"({"ANTHROPIC_MODEL":"m"})"}}},
      {"nothing left in env", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})", false, {}, {}},
      {"a variable of no endpoint is still copied",
       R"({"env": {"DISABLE_TELEMETRY": "1"}})",
       false,
       {},
       {{"env", R"({"DISABLE_TELEMETRY":"1"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileCandidate got = Candidate(c.text);
    ASSERT_TRUE(got.Build);
    ProfileBody body = got.Build(c.take_secret, c.opt_ins);
    EXPECT_EQ(body.Settings, c.want);
    EXPECT_TRUE(body.Auth.empty());
    EXPECT_TRUE(body.Config.empty());
    EXPECT_TRUE(body.Env.empty());
    // A second build is the same, and does not depend on the first.
    EXPECT_EQ(got.Build(c.take_secret, c.opt_ins).Settings, c.want);
  }
}

class ProfilesRead : public ::testing::Test {
 protected:
  std::string cfg() const { return base::JoinPath(tmp.path(), "cfg"); }
  std::string file() const { return base::JoinPath(cfg(), "settings.json"); }
  StringMap env() const { return {{"CLAUDE_CONFIG_DIR", cfg()}}; }
  void Settings(const std::string& text) const {
    base::MakeDirs(cfg());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }

  base::TempDir tmp;
};

TEST_F(ProfilesRead, ReadsTheUserSettingsOrAnUploadedText) {
  Settings(R"({"env": {"ANTHROPIC_MODEL": "m"}} trailing words are not read)");
  ProfileRead read = Adapter().ReadProfiles(env(), {});
  EXPECT_EQ(read.Origin, file());
  ASSERT_EQ(read.Candidates.size(), 1u);
  EXPECT_EQ(read.Candidates[0].Models.at("ANTHROPIC_MODEL"), "m");
  EXPECT_TRUE(read.Dropped.empty());

  // An upload of exactly 1 MiB is read.
  std::string text = R"({"model": "up"})";
  text.resize(1 << 20, ' ');
  ProfileSource source;
  source.Uploaded = true;
  source.Text = text;
  read = Adapter().ReadProfiles(env(), source);
  EXPECT_EQ(read.Origin, "uploaded");
  ASSERT_EQ(read.Candidates.size(), 1u);
  EXPECT_EQ(read.Candidates[0].Models.at("model"), "up");
}

TEST_F(ProfilesRead, Refusals) {
  std::string big = R"({"model": "up"})";
  big.resize((1 << 20) + 1, ' ');
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the user settings file
    std::optional<std::string> upload;
    StringMap env;
    std::string text;
    std::string origin;
    bool fifo = false;
  };
  const std::vector<Case> cases = {
      {"an upload over 1 MiB", std::nullopt, big, env(),
       "claude: the settings text is larger than 1 MiB", "uploaded"},
      {"an upload of a list", std::nullopt, "[1]", env(),
       "claude: the settings are not a JSON object", "uploaded"},
      {"no location",
       std::nullopt,
       std::nullopt,
       {{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", ""}},
       "claude: the user settings location is not available",
       ""},
      {"no file", std::nullopt, std::nullopt, env(),
       "claude: there is no settings file at " + file(), file()},
      {"a file over 1 MiB", big, std::nullopt, env(),
       "claude: the settings file at " + file() + " could not be read within 1 MiB", file()},
      {"a named pipe", std::nullopt, std::nullopt, env(),
       "claude: the settings file at " + file() + " could not be read within 1 MiB", file(), true},
      {"null", "null", std::nullopt, env(), "claude: the settings are not a JSON object", file()},
      {"a list", "[{}]", std::nullopt, env(), "claude: the settings are not a JSON object", file()},
      {"broken", "{\"env\": ", std::nullopt, env(), "claude: the settings are not a JSON object",
       file()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file().c_str());
    if (c.file) Settings(*c.file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    }
    ProfileSource source;
    if (c.upload) {
      source.Uploaded = true;
      source.Text = *c.upload;
    }
    try {
      Adapter().ReadProfiles(c.env, source);
      ADD_FAILURE() << "read";
    } catch (const ProfileRefusal& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.Origin, c.origin);
    }
  }
}

}  // namespace
}  // namespace quav::session::harness::claude
