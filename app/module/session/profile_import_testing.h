// A profile-import adapter and the host's profile table as its settings keep it, for the tests
// of the profile import, through the importer or over the session routes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/port/host.h"
#include "app/port/testing/host.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::testing {

inline constexpr char kSecret[] = "sk-live-0123456789abcdef";

// A Claude-like adapter whose configuration holds the candidates a test gives it.
class ImportingAdapter : public harness::Adapter, public harness::ProfileImporter {
 public:
  harness::Features Features() override { return {}; }
  std::shared_ptr<harness::Run> Open(const base::Context&, const harness::RunSpec&) override {
    return nullptr;
  }
  harness::ProfileRead ReadProfiles(const harness::StringMap& env,
                                    const harness::ProfileSource& source) override {
    std::lock_guard lock(mu);
    envs.push_back(env);
    sources.push_back(source);
    if (source.Uploaded && source.Text == "not json") {
      throw base::Error("the settings are not a JSON object");
    }
    if (!source.Uploaded && missing) {
      throw harness::ProfileRefusal("there is no settings file at /home/me/.claude/settings.json",
                                    "/home/me/.claude/settings.json");
    }
    harness::ProfileRead r;
    r.Origin = source.Uploaded ? "uploaded" : "/home/me/.claude/settings.json";
    r.Dropped = {{"statusLine", "it runs a program of the person's"}};
    r.Candidates = candidates;
    return r;
  }
  std::mutex mu;  // guards candidates, envs, sources and missing
  std::vector<harness::ProfileCandidate> candidates;
  bool missing = false;  // the agent's own settings file is not there
  std::vector<harness::StringMap> envs;
  std::vector<harness::ProfileSource> sources;
};

// A candidate whose settings set the model and whose env carries the secret when asked; the
// opt-in "hooks" adds a settings member.
inline harness::ProfileCandidate Work(std::string model = "\"opus\"") {
  harness::ProfileCandidate c;
  c.ID = "settings";
  c.Kind = "anthropic";
  c.Name = "My Work  profile!";
  c.BaseURL = "https://gateway.example/v1";
  c.Models = {{"ANTHROPIC_MODEL", "opus"}};
  c.HasSecret = true;
  c.SecretHint = "sk-l…cdef";
  c.SecretSource = "env.ANTHROPIC_API_KEY";
  c.EnvVar = "ANTHROPIC_API_KEY";
  c.OptIns = {"hooks"};
  c.OptInWarnings = {{"hooks", "hooks run programs"}};
  c.Warnings = {"the gateway was not checked"};
  c.Unvalidated = {"ANTHROPIC_BASE_URL"};
  c.Build = [model](bool secret, const std::vector<std::string>& opt_ins) {
    harness::ProfileBody b;
    b.Settings["model"] = model;
    b.Settings["env"] = R"({"ANTHROPIC_BASE_URL":"https://gateway.example/v1","home":"/x"})";
    if (secret) b.Env["ANTHROPIC_API_KEY"] = kSecret;
    b.Env["approval_policy"] = "never";
    for (const std::string& o : opt_ins) {
      if (o == "hooks") b.Settings["hooks"] = R"({"Stop":[]})";
    }
    return b;
  };
  return c;
}

// session.profiles as the host's settings keep it, and as the import reads it.
class Settings : public port::testing::FakeProfileTableWrites {
 public:
  std::pair<std::string, std::string> Read() {
    std::lock_guard lock(mu);
    ++reads;
    return {text, std::to_string(revision)};
  }
  int reads = 0;  // guarded by mu
};

}  // namespace quav::session::testing
