#include "app/module/session/profile_draft.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/error_testing.h"
#include "server/api/model/session.h"

namespace quav::session {
namespace {

std::string Refusal(const std::string& harness, const std::string& adapter,
                    const api::ProfileDraft& d) {
  return base::TextOf(base::Thrown([&] { DraftProfile(harness, adapter, &d); }));
}

TEST(DraftTable, ReadsObjectsAndRefusesEverythingElse) {
  EXPECT_EQ(draftTable("settings", std::nullopt), std::nullopt);
  EXPECT_EQ(draftTable("settings", " \n\t"), std::nullopt);
  EXPECT_EQ(draftTable("auth", R"({"n": 1.50, "s": "x"})"),
            (harness::JSONValues{{"n", "1.50"}, {"s", "\"x\""}}));
  for (const char* bad : {"[1]", "null", "3", "{", "{} {}"}) {
    EXPECT_EQ(base::TextOf(base::Thrown([&] { draftTable("settings", bad); })),
              "the draft's settings is not a JSON object")
        << bad;
  }
  EXPECT_EQ(base::TextOf(base::Thrown([&] { draftTable("auth", "[]"); })),
            "the draft's auth is not a JSON object");
}

TEST(DraftProfile, NothingLaidOnIsNoProfile) {
  EXPECT_EQ(DraftProfile("codex", "codex", nullptr), std::nullopt);
  api::ProfileDraft d;
  EXPECT_EQ(DraftProfile("codex", "codex", &d), std::nullopt);
  d.Settings = "   ";
  d.Config = "";
  d.Env = std::map<std::string, std::string>{};
  EXPECT_EQ(DraftProfile("claude", "claude", &d), std::nullopt);
}

TEST(DraftProfile, AClaudeDraftKeepsItsSettingsAndEnv) {
  api::ProfileDraft d;
  d.Settings = R"({"model": "opus"})";
  d.Env = std::map<std::string, std::string>{{"ANTHROPIC_BASE_URL", "https://gw.example"}};
  std::optional<harness::Profile> p = DraftProfile("claude", "claude", &d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "draft");
  EXPECT_EQ(p->SettingsPath, "");
  EXPECT_EQ(p->Settings, (harness::JSONValues{{"model", "\"opus\""}}));
  EXPECT_TRUE(p->Config.empty());
  EXPECT_EQ(p->Env.at("ANTHROPIC_BASE_URL"), "https://gw.example");
}

TEST(DraftProfile, RefusalsAreThePersonsSentences) {
  api::ProfileDraft array;
  array.Settings = "[1]";
  EXPECT_EQ(Refusal("claude", "claude", array), "the draft's settings is not a JSON object");

  api::ProfileDraft settings;
  settings.Settings = R"({"model": "o3"})";
  EXPECT_EQ(Refusal("codex", "codex", settings),
            "profile draft of harness codex: settings is the claude adapter's, and codex runs "
            "on codex; codex takes auth and config, every adapter env");

  api::ProfileDraft approving;
  approving.Settings = R"({"permissions": {"allow": []}})";
  EXPECT_NE(Refusal("claude", "claude", approving)
                .find("profile draft of harness claude sets permissions, which says who approves"),
            std::string::npos);

  api::ProfileDraft signin;
  signin.Auth = R"({"tokens": {"id_token": "x"}})";
  // The profile check computes the overlay first, so its description leads.
  EXPECT_EQ(Refusal("codex", "codex", signin)
                .rfind("profile draft of harness codex: its auth.json is a ChatGPT sign-in", 0),
            0u)
      << Refusal("codex", "codex", signin);

  api::ProfileDraft kimi;
  kimi.Config = "model = \"k2\"";
  EXPECT_NE(Refusal("kimi", "kimi", kimi).find("config is the codex adapter's"), std::string::npos);
}

TEST(DraftProfile, ACodexDraftWithAKeyGetsAProviderOfItsOwn) {
  api::ProfileDraft d;
  d.Auth = R"({"OPENAI_API_KEY": "sk-draft"})";
  std::optional<harness::Profile> p = DraftProfile("codex", "codex", &d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "draft");
  EXPECT_EQ(p->Config.at("model_provider"), "\"quav-draft\"");
  EXPECT_EQ(p->Config.at("model_providers.quav-draft.env_key"), "\"QUAV_PROFILE_DRAFT_API_KEY\"");
  EXPECT_EQ(p->Env, (harness::StringMap{{"QUAV_PROFILE_DRAFT_API_KEY", "sk-draft"}}));
  EXPECT_TRUE(p->Settings.empty());
}

}  // namespace
}  // namespace quav::session
