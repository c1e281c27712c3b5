/*
 * Tests how a harness profile is read from JSON, written back, shown with its keys masked, and
 * checked against the adapter it is meant for. DecodeProfile feeds most of the tests: it turns the
 * JSON into a Profile, whose members stay JSON text, and the other functions work on that. The
 * checks report by throwing, and base::FailureText turns the failure into text, so whole sentences
 * are compared and an empty one means that the profile was accepted.
 */
#include "app/module/session/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/error_testing.h"

namespace quav::session {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Map = std::map<std::string, std::string>;

TEST(ProfileJSON, ConfigAsTextObjectOrNothing) {
  // Text is kept as it stands, while an object is written out as TOML with its numbers digit for
  // digit, so 1.50 does not become 1.5.
  EXPECT_EQ(DecodeProfile(R"({"config":"model = \"o3\"\n"})").Config, "model = \"o3\"\n");
  EXPECT_EQ(DecodeProfile(R"({"config":{"model":"o3","n":1.50}})").Config,
            "model = \"o3\"\nn = 1.50\n");
  EXPECT_EQ(DecodeProfile(R"({"config":null,"env":{"A":"1"}})").Config, "");
  EXPECT_EQ(base::FailureText([] { DecodeProfile(R"({"config":3})"); }),
            "config is the text of a config.toml, not 3");
  // TOML has no null, so it is refused even inside an array, and the message names the key where
  // it was found.
  EXPECT_EQ(base::FailureText([] { DecodeProfile(R"({"config":{"a":[null]}})"); }),
            "config: a: null has no TOML value");
  // A member name that is not known is refused, so a setting placed beside settings instead of
  // inside it is not silently lost.
  EXPECT_THAT(base::FailureText([] { DecodeProfile(R"({"settings":{},"model":"x"})"); }),
              HasSubstr("unknown field \"model\""));
  EXPECT_THAT(base::FailureText([] { DecodeProfile(R"({"settings":[1]})"); }), HasSubstr("object"));
}

TEST(ProfileJSON, MembersKeepTheirNumbersAndRoundTrip) {
  Profile p =
      DecodeProfile(R"({"settings":{"model":"opus","n":1.50,"deep":{"x":[1e2,null]}},)"
                    R"("auth":{"OPENAI_API_KEY":"sk"},"config":{"model":"o3"},"env":{"A":"1"}})");
  // Values stay raw JSON text: strings keep their quotes, and 1.50 and 1e2 keep their spelling.
  // Parsing them to numbers would lose that and break the round trip.
  EXPECT_EQ(p.Settings,
            (Map{{"deep", R"({"x":[1e2,null]})"}, {"model", R"("opus")"}, {"n", "1.50"}}));
  EXPECT_EQ(p.Auth, (Map{{"OPENAI_API_KEY", R"("sk")"}}));
  // A config given as an object is written back as TOML text. The profile still decodes to an
  // equal value, though the JSON is not the one first read.
  std::string written = EncodeProfile(p);
  EXPECT_EQ(written,
            R"({"settings":{"deep":{"x":[1e2,null]},"model":"opus","n":1.50},)"
            R"("auth":{"OPENAI_API_KEY":"sk"},"config":"model = \"o3\"\n","env":{"A":"1"}})");
  EXPECT_EQ(DecodeProfile(written), p);
  EXPECT_EQ(EncodeProfile(Profile{}), "{}");
}

TEST(Profile, EmptyMeansNothingToLayOn) {
  EXPECT_TRUE(Profile{}.Empty());
  // A config of nothing but blanks and line breaks counts as empty. A variable with an empty value
  // does not, since setting it still changes the environment.
  EXPECT_TRUE(DecodeProfile(R"({"config":"  \n\n "})").Empty());
  EXPECT_FALSE(DecodeProfile(R"({"env":{"A":""}})").Empty());
}

TEST(Profile, TextFormsMaskKeys) {
  // The null under tokens is there for the last check: it stays null when masked, so a reader can
  // tell an absent value from a hidden one.
  Profile p = DecodeProfile(
      R"({"auth":{"OPENAI_API_KEY":"sk-secret-1","tokens":null},"env":{"TOKEN":"sk-secret-2"},)"
      R"("settings":{"model":"opus"}})");
  std::ostringstream os;
  os << p;
  // Both ways to text are tested, because a log line may use either. Names in auth and env stay
  // readable and their values are hidden, while settings are shown in full, so a key placed there
  // would not be masked.
  for (const std::string& text : {p.String(), os.str()}) {
    EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
    EXPECT_THAT(text, HasSubstr("OPENAI_API_KEY"));
    EXPECT_THAT(text, HasSubstr("TOKEN"));
    EXPECT_THAT(text, HasSubstr("opus"));
  }
  // The written form keeps them: it is what the configuration stores.
  EXPECT_THAT(EncodeProfile(p), HasSubstr("sk-secret-1"));
  EXPECT_EQ(MaskedProfiles({{"codex", {{"work", p}}}}),
            R"({"codex":{"work":{"settings":{"model":"opus"},)"
            R"("auth":{"OPENAI_API_KEY":"********","tokens":null},"env":{"TOKEN":"********"}}}})");
}

TEST(CheckProfile, Sentences) {
  const std::string d = "profile p of harness h";
  // Each case names the adapter the harness runs on, since the same member can be right for one
  // and refused for another. Variable names are matched without regard to case, but the sentence
  // repeats the spelling given. The env_key pair shows a rule that needs both halves: HOME is
  // refused when auth brings an OPENAI_API_KEY to put in it, and the same config without auth
  // passes.
  struct Case {
    std::string json, adapter, sentence;
  } cases[] = {
      {R"({"config":"  \n"})", "codex",
       d + " lays nothing on: give it settings, auth, config or env, or leave it out"},
      {R"({"settings":{"model":"opus"},"env":{"A":"1"}})", "claude", ""},
      {R"({"settings":{"permissions":{"allow":[]}}})", "claude",
       d + " sets permissions, which says who approves what the harness does: the agent's mode "
           "decides that (quav agent edit <agent> --mode), so leave it out of the profile"},
      {R"({"settings":{"defaultMode":"plan"}})", "claude",
       d + " sets defaultMode, which says who approves what the harness does: the agent's mode "
           "decides that (quav agent edit <agent> --mode), so leave it out of the profile"},
      {R"({"auth":{"OPENAI_API_KEY":"k"}})", "claude",
       d + ": auth is the codex adapter's, and h runs on claude; claude takes settings, every "
           "adapter env"},
      {R"({"settings":{"model":"x"},"auth":{"tokens":{}}})", "codex",
       d + ": settings is the claude adapter's, and h runs on codex; codex takes auth and "
           "config, every adapter env"},
      {R"({"env":{"codex_home":"/x"}})", "codex",
       d + " sets codex_home, which moves the harness's own files: a session's history, its "
           "resume and its import hang off it, so a profile may not move it"},
      {R"({"env":{"approval_policy":"never"}})", "codex",
       d + " sets approval_policy, which says who approves what the harness does: the agent's "
           "mode decides that"},
      {R"({"auth":{"OPENAI_API_KEY":"k"},"config":"model_provider = \"x\"\n[model_providers.x]\nenv_key = \"HOME\"\n"})",
       "codex",
       d + " sets HOME, which moves the harness's own files: a session's history, its resume "
           "and its import hang off it, so a profile may not move it"},
      {R"({"config":"model_provider = \"x\"\n[model_providers.x]\nenv_key = \"HOME\"\n"})", "codex",
       ""},
      {R"({"auth":{"tokens":{"id":"x"}}})", "codex",
       d + ": its auth.json is a ChatGPT sign-in, which codex reads only from its own "
           "CODEX_HOME, where the person's history is too: give the profile an API key "
           "(OPENAI_API_KEY), or no auth.json to sign in as codex itself does"},
      {R"({"env":{"KIMI_MODEL":"k2"}})", "kimi", ""},
      {R"({"env":{"A":"1"}})", "dsh", ""},
      {R"({"config":"model = \"x\""})", "kimi",
       d + ": config is the codex adapter's, and h runs on kimi; claude takes settings, every "
           "adapter env"},
      {R"({"env":{"UserProfile":"C:\\x"}})", "claude",
       d + " sets UserProfile, which moves the harness's own files: a session's history, its "
           "resume and its import hang off it, so a profile may not move it"},
  };
  for (const Case& c : cases) {
    // Decoding happens outside FailureText, so a mistake in the JSON of a case fails as an
    // exception and is not mistaken for a sentence of the check.
    Profile p = DecodeProfile(c.json);
    EXPECT_EQ(base::FailureText([&] { CheckProfile(p, "h", "p", c.adapter); }), c.sentence)
        << c.json;
  }
}

TEST(CheckProfileTable, HarnessesAndNames) {
  // Neither row is claude, so a profile for claude meets the unknown-harness sentence, which lists
  // the names that do exist.
  HarnessTable harnesses = {{"codex",
                             {.Adapter = "codex",
                              .Command = {"codex"},
                              .Env = {},
                              .Channel = {},
                              .ResumeArgs = {},
                              .Ready = {}}},
                            {"kimi",
                             {.Adapter = "kimi",
                              .Command = {"kimi"},
                              .Env = {},
                              .Channel = {},
                              .ResumeArgs = {},
                              .Ready = {}}}};
  Profile env = DecodeProfile(R"({"env":{"A":"1"}})");
  // The name limit is tested from both sides: 65 letters are refused and 64 pass, together with
  // Cyrillic and Chinese names. The last case has a valid name but a config on kimi, so the
  // failure comes from the check of the profile itself.
  struct Case {
    ProfileTable table;
    std::string sentence;
  } cases[] = {
      {{{"claude", {{"p", env}}}},
       "profiles name harness claude, which session.harnesses does not: codex, kimi"},
      {{{"kimi", {}}},
       "harness kimi has an empty profile table: give it a profile or leave it out"},
      {{{"kimi", {{"my work", env}}}},
       "profile name \"my work\" of harness kimi must be 1 to 64 letters or digits of any script, "
       "'.', '_' or '-', with no space"},
      {{{"kimi", {{std::string(65, 'a'), env}}}},
       "profile name \"" + std::string(65, 'a') +
           "\" of harness kimi must be 1 to 64 letters or digits of any script, '.', '_' or '-', "
           "with no space"},
      {{{"kimi", {{std::string(64, 'a'), env}, {"работа", env}, {"工作.v2_x-1", env}}}}, ""},
      {{{"kimi", {{"p", DecodeProfile(R"({"config":"a = 1"})")}}}},
       "profile p of harness kimi: config is the codex adapter's, and kimi runs on kimi; claude "
       "takes settings, every adapter env"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FailureText([&] { CheckProfileTable(c.table, harnesses); }), c.sentence);
  }
  // With no harnesses configured the list after the colon is empty, so the sentence ends in a
  // space.
  EXPECT_EQ(base::FailureText([&] {
              CheckProfileTable({{"kimi", {{"p", env}}}}, {});
            }),
            "profiles name harness kimi, which session.harnesses does not: ");
}

}  // namespace
}  // namespace quav::session
