// The secretary's effective choices as the host makes them from its configuration, the account's
// values, the harness table and the built-in adapters.
#include "app/daemon/secretary_wiring.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/daemon/assembly.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/harness.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

// A table of the harnesses named, each available on the adapter of its own name.
class ListedHarnesses : public session::harness::Table {
 public:
  explicit ListedHarnesses(std::vector<std::string> names) : names_(std::move(names)) {}
  // The first name listed stands as the default. In the "claude first" case that is codex while
  // claude is expected, so the preference for claude can't come from this default.
  std::string Default() override { return names_.empty() ? "" : names_.front(); }
  std::vector<session::harness::Info> List(const base::Context&) override {
    std::vector<session::harness::Info> out;
    for (const std::string& n : names_) {
      session::harness::Info i;
      i.Name = n;
      i.Adapter = n;
      i.Available = true;
      out.push_back(i);
    }
    return out;
  }

 private:
  std::vector<std::string> names_;
};

// Loads real configurations from a temporary folder, so that the choices are made from parsed
// settings and not from hand-built ones.
class SecretaryChoicesTest : public ::testing::Test {
 protected:
  // Takes the whole text of entrypoint.json. A second call in the same test replaces the file the
  // first one wrote, since both use the same folder.
  std::shared_ptr<conf::Config> Load(const std::string& entrypoint) {
    base::MakeDirs(tmp_.path() + "/conf", 0700);
    base::WriteFileAtomic(tmp_.path() + "/conf/entrypoint.json", entrypoint);
    conf::Inputs in;
    in.Flags["config"] = tmp_.path() + "/conf";
    in.Flags["data-dir"] = tmp_.path() + "/data";
    // Every environment variable reads as unset, and the platform and home are fixed below, so the
    // machine running the test doesn't change what is loaded.
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    return conf::Config::Load({conf::Host(), conf::Harness(), secretary::Settings()}, in);
  }
  base::TempDir tmp_{"secretary_choices"};
};

// Each case runs the choice from scratch. The first four show the order of preference: claude,
// then codex, then whatever else is listed, then none. In the others a refused value leaves no
// harness at all, even where another one is listed.
TEST_F(SecretaryChoicesTest, TheHarnessModelModeAndAccountValues) {
  const std::string unavailable_none =
      "no configured harness can run it: claude or codex on the claude or codex adapter, "
      "installed";
  const struct {
    const char* name;
    std::vector<std::string> harnesses;
    const char* config;  // the secretary section
    // Keyed by the full setting name, section included, with each value as text.
    secretary::service::Values account;
    // Empty where no harness may run the secretary.
    const char* harness;
    std::string unavailable;  // its beginning
  } cases[] = {
      {"claude first", {"codex", "claude", "kimi"}, "{}", {}, "claude", ""},
      {"then codex", {"codex", "kimi"}, "{}", {}, "codex", ""},
      {"then another", {"kimi"}, "{}", {}, "kimi", ""},
      {"none", {}, "{}", {}, "", unavailable_none},
      {"claude's effort refused, codex not tried",
       {"claude", "codex"},
       R"({"effort": "bogus"})",
       {},
       "",
       "the selected agent program does not support thinking effort \"bogus\""},
      {"a harness not configured",
       {"claude"},
       R"({"harness": "nonesuch"})",
       {},
       "",
       "secretary.harness names nonesuch, which is not a configured harness"},
      {"a bad model",
       {"claude"},
       "{}",
       {{"secretary.model", "no such model!"}},
       "",
       "secretary.model is not a model ID ("},
      {"the account's mode not a mode",
       {"claude"},
       "{}",
       {{"secretary.mode", "sideways"}},
       "",
       "the account's secretary.mode is not a mode ("},
  };
  const auto adapters = BuiltinAdapters();
  for (const auto& c : cases) {
    ListedHarnesses table(c.harnesses);
    // For the effort case this gives {"secretary": {"effort": "bogus"}}.
    auto cfg = Load(std::string(R"({"secretary": )") + c.config + "}");
    const secretary::service::Choices got =
        SecretaryChoicesFor(cfg, &table, adapters.get(), c.account);
    EXPECT_EQ(got.Harness, c.harness) << c.name << ": " << got.Unavailable;
    // Only as much of the message as the case spells out is compared, so its tail may change
    // freely. An empty expectation matches any message: where a harness is expected, the check
    // above decides.
    EXPECT_EQ(got.Unavailable.substr(0, c.unavailable.size()), c.unavailable) << c.name;
    // A refused model leaves the other choices empty too, not half filled in.
    if (std::string(c.name) == "a bad model") {
      EXPECT_EQ(got.Model, "");
      EXPECT_EQ(got.Mode, "");
      EXPECT_EQ(got.Profile, "");
    }
  }
}

// Sets the account's values against this host's, one setting for each outcome: out of range,
// accepted, not open to the account, and left unset by the account.
TEST_F(SecretaryChoicesTest, AccountValuesWinOnlyWhereTheyHold) {
  ListedHarnesses table({"claude"});
  const auto adapters = BuiltinAdapters();
  auto cfg = Load(R"({"secretary": {"batch_items": 7, "enabled": true}})");
  const secretary::service::Choices got =
      SecretaryChoicesFor(cfg, &table, adapters.get(),
                          {{"secretary.batch_items", "500"},  // outside 1 to 50: this host's 7
                           {"secretary.batch_chars", "3000"},
                           {"secretary.profile", "work"},  // never the account's
                           {"voice.feishu", "true"}});
  EXPECT_EQ(got.BatchItems, 7);
  // The configuration has no batch_chars, so the account's text "3000" is read as a number and
  // taken.
  EXPECT_EQ(got.BatchChars, 3000);
  // The account's "work" is dropped and this host names no profile, which leaves it empty.
  EXPECT_EQ(got.Profile, "");
  // The account says nothing about enabled, so this host's true holds.
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.Spoken, "with_text");
  EXPECT_EQ(got.Harness, "claude") << got.Unavailable;
}

}  // namespace
}  // namespace quav::daemon
