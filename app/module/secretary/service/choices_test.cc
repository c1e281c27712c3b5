// The secretary's effective choices as a host makes them from its configuration, the account's
// values, the harness table and the adapters of the agent programs.
#include "app/module/secretary/service/choices.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/conf/module_settings.h"
#include "app/module/secretary/settings.h"
#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/harness/offers.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::secretary::service {
namespace {

// A table of the harnesses named, each available on the adapter of its own name.
class ListedHarnesses : public session::harness::Table {
 public:
  explicit ListedHarnesses(std::vector<std::string> names) : names_(std::move(names)) {}
  // An empty table has no default and answers with an empty name.
  std::string Default() override { return names_.empty() ? "" : names_.front(); }
  // The order of the names is kept, so a case can list codex before claude and show that the order
  // of the table does not decide between them. The adapter's name equals the harness's, which
  // matches the names registered in SetUp.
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

// Load turns a JSON text into a configuration, and Of runs the choices over it with a table and
// the account's values. The adapters are the real ones, so the efforts, modes and model support
// that the choices are checked against are those of the programs.
class SecretaryChoicesTest : public ::testing::Test {
 protected:
  // Each call writes the same entrypoint.json anew in the fixture's folder, so a test may load
  // several configurations one after another.
  std::shared_ptr<conf::Config> Load(const std::string& entrypoint) {
    const std::string dir = tmp_.path();
    base::MakeDirs(dir + "/conf", 0700);
    base::WriteFileAtomic(dir + "/conf/entrypoint.json", entrypoint);
    // No environment: only the folder and the flags say anything.
    const conf::Inputs in{
        .Flags = {{"config", dir + "/conf"}, {"data-dir", dir + "/data"}},
        .Env = [](std::string_view) { return std::optional<std::string>(); },
        .GOOS = "linux",
        .Home = dir,
    };
    return conf::Config::Load({conf::Host(), conf::Harness(), secretary::Settings()}, in);
  }
  // The choices as a host reads them of the configuration and the table.
  Choices Of(const std::shared_ptr<conf::Config>& config, session::harness::Table& table,
             const Values& account) {
    // The settings and the offers live only for this call; the Choices come back by value. The
    // offers keep pointers to the table and to the fixture's adapters, which both outlast them.
    conf::ModuleSettings settings(config, secretary::Settings());
    session::harness::Offers offers(&table, &adapters_);
    return ChoicesOf(settings, &offers, account);
  }
  // Registered before each test, under the names that ListedHarnesses gives as adapters.
  void SetUp() override {
    adapters_.Register("claude", std::make_shared<session::harness::claude::Adapter>());
    adapters_.Register("codex", std::make_shared<session::harness::codex::Adapter>());
    adapters_.Register("kimi", std::make_shared<session::harness::kimi::Adapter>());
  }
  base::TempDir tmp_{"secretary_choices"};
  session::harness::Adapters adapters_;
};

// Runs one table of cases through the whole chain: which harness is taken in what order, and which
// reason stands when none is.
TEST_F(SecretaryChoicesTest, TheHarnessModelModeAndAccountValues) {
  const std::string unavailable_none =
      "no configured harness can run it: none is installed with an adapter this host has (quav "
      "harness list says which can be the secretary)";
  const struct {
    // Labels a failure, and also picks out the row with the further checks at the end of the loop.
    const char* name;
    std::vector<std::string> harnesses;
    const char* config;  // the secretary section
    Values account;
    const char* harness;
    // Only a beginning, because some reasons go on with the words of the check that refused, which
    // the test leaves open.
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
  // The table and the configuration are made afresh per row, so no row sees the settings of the
  // one before.
  for (const auto& c : cases) {
    ListedHarnesses table(c.harnesses);
    // The row gives the section alone: "{}" becomes {"secretary": {}}, which leaves all its
    // settings at their defaults.
    auto cfg = Load(std::string(R"({"secretary": )") + c.config + "}");
    const Choices got = Of(cfg, table, c.account);
    EXPECT_EQ(got.Harness, c.harness) << c.name << ": " << got.Unavailable;
    // Compares as many characters as the row gives. A row with an empty text matches any reason,
    // so there the harness compared above tells the outcome; its message prints the reason.
    EXPECT_EQ(got.Unavailable.substr(0, c.unavailable.size()), c.unavailable) << c.name;
    // A refused model ends ChoicesOf before the model, the profile and the mode are filled, so all
    // three must still be empty.
    if (std::string(c.name) == "a bad model") {
      EXPECT_EQ(got.Model, "");
      EXPECT_EQ(got.Mode, "");
      EXPECT_EQ(got.Profile, "");
    }
  }
}

// One call covers the ways an account value can go: refused by the field's check, accepted, and
// not consulted.
TEST_F(SecretaryChoicesTest, AccountValuesWinOnlyWhereTheyHold) {
  ListedHarnesses table({"claude"});
  auto cfg = Load(R"({"secretary": {"batch_items": 7, "enabled": true}})");
  const Choices got = Of(cfg, table,
                         {{"secretary.batch_items", "500"},  // outside 1 to 50: this host's 7
                          {"secretary.batch_chars", "3000"},
                          {"secretary.profile", "work"},  // never the account's
                          {"voice.feishu", "true"}});
  // "500" was refused, so the 7 of the configuration stands; "3000" below passed and replaced the
  // default.
  EXPECT_EQ(got.BatchItems, 7);
  EXPECT_EQ(got.BatchChars, 3000);
  // The account's "work" is passed over and this host sets no profile, so it stays empty and
  // claude is not refused for lacking one.
  EXPECT_EQ(got.Profile, "");
  EXPECT_TRUE(got.Enabled);
  // The account turns voice.feishu on but gives no voice.output, which reads as "with_text".
  EXPECT_EQ(got.Spoken, "with_text");
  EXPECT_EQ(got.Harness, "claude") << got.Unavailable;
}

// What this host would carry to the account: its own values only, not those at their defaults.
TEST_F(SecretaryChoicesTest, TheHostsOwnValuesAreThoseNotAtTheirDefaults) {
  auto cfg = Load(R"({"secretary": {"batch_items": 7, "enabled": true}})");
  conf::ModuleSettings settings(cfg, secretary::Settings());
  // The values come as text under their full names, "7" and "true", the same form in which the
  // account's values are passed to ChoicesOf.
  EXPECT_EQ(settings.NotDefault(),
            (std::map<std::string, std::string>{{"secretary.batch_items", "7"},
                                                {"secretary.enabled", "true"}}));
}

}  // namespace
}  // namespace quav::secretary::service
