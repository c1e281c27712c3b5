/*
 * Pins what the "agents" module declares and how it treats configuration documents. Resolve runs a
 * whole document against Settings(), and the tests read typed values from the result or look at
 * the text of the refusal. Key order, defaults, both sides of the limits and the written form of a
 * table are covered, so a change to a declaration has to be matched here.
 */
#include "app/module/agent/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_testing.h"
#include "server/pkg/settings/settings_testing.h"
#include "server/pkg/settings/table.h"

namespace quav::agent {
namespace {

using ::testing::HasSubstr;

// Takes the whole configuration, with "agents" as a member of the outer object. A refused document
// throws.
settings::Resolved Resolve(std::string_view doc) {
  return settings::testing::ResolveDocument(Settings(), doc);
}

TEST(AgentSettings, FiveKeysInTheirOrder) {
  const auto [keys, restart, advanced] = settings::testing::DeclaredKeys(*Settings());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents_max", "skills_max", "skill_prompt_max_bytes",
                                            "offered", "max_tasks"}));
  // max_tasks is absent because it is declared without Restart.
  EXPECT_EQ(restart, (std::vector<std::string>{"agents_max", "skills_max", "skill_prompt_max_bytes",
                                               "offered"}));
  // offered is absent because it is declared without Advanced.
  EXPECT_EQ(advanced, (std::vector<std::string>{"agents_max", "skills_max",
                                                "skill_prompt_max_bytes", "max_tasks"}));
  EXPECT_EQ(Settings()->Field("offered")->Kind, settings::Kind::kTable);
  EXPECT_EQ(Settings()->Field("max_tasks")->Kind, settings::Kind::kInt);
}

// With no "agents" object at all, each key falls back to its declared default and the table to no
// rows.
TEST(AgentSettings, AnEmptyConfigurationsDefaults) {
  settings::Resolved r = Resolve("{}");
  const settings::Module& m = *Settings();
  EXPECT_EQ(r.Int(m, "agents_max"), 50);
  EXPECT_EQ(r.Int(m, "skills_max"), 50);
  EXPECT_EQ(r.Int(m, "skill_prompt_max_bytes"), 65536);
  EXPECT_EQ(r.Int(m, "max_tasks"), 2);
  EXPECT_TRUE(settings::TableOf<OfferedRow>(r, m, "offered").empty());
}

TEST(AgentSettings, BoundsAndTheOfferedCheck) {
  struct Case {
    std::string doc;  // the "agents" object
    bool accepted;
    std::string sentence;  // when refused, a part of the refusal
  };
  // One byte over the limit; a 64-byte name in the table below is the longest accepted.
  const std::string long_name(65, 'a');
  // Limits are tested in pairs where both sides matter: agents_max takes 1000 and refuses 1001. An
  // empty sentence on a refused case asks only that there be a refusal, whatever its wording.
  const Case cases[] = {
      {R"({"offered":{}})", true, ""},
      {R"({"offered":{"my.agent_1-x":{"project":"/w","harness":"echo"}}})", true, ""},
      {R"({"offered":{"My Agent":{"project":"/w","harness":"echo"}}})", false,
       R"(agent name "My Agent" must be 1 to 64 of a-z, 0-9, '.', '_' or '-')"},
      {R"({"offered":{"a\tb":{"project":"/w","harness":"echo"}}})", false, R"(agent name "a\tb")"},
      {R"({"offered":{"":{"project":"/w","harness":"echo"}}})", false, R"(agent name "" must)"},
      {"{\"offered\":{\"" + std::string(64, 'a') + R"(":{"project":"/w","harness":"echo"}}})", true,
       ""},
      {"{\"offered\":{\"" + long_name + R"(":{"project":"/w","harness":"echo"}}})", false,
       "agent name \"" + long_name + "\" must"},
      {R"({"offered":{"a":{"project":"/w"}}})", false, "agent a needs a project and a harness"},
      {R"({"offered":{"a":{"harness":"echo"}}})", false, "agent a needs a project and a harness"},
      {R"({"max_tasks":5})", true, ""},
      {R"({"max_tasks":21})", false, ""},
      {R"({"max_tasks":0})", false, ""},
      {R"({"agents_max":1000})", true, ""},
      {R"({"agents_max":1001})", false, ""},
      {R"({"skills_max":500})", true, ""},
      {R"({"skills_max":501})", false, ""},
      {R"({"skill_prompt_max_bytes":1024})", true, ""},
      {R"({"skill_prompt_max_bytes":1023})", false, ""},
      {R"({"skill_prompt_max_bytes":1048577})", false, ""},
  };
  for (const Case& c : cases) {
    // The case's object is wrapped first: {"max_tasks":21} is resolved as
    // {"agents":{"max_tasks":21}}. No exception gives an empty text.
    std::string failure = base::FailureText([&] { Resolve(R"({"agents":)" + c.doc + "}"); });
    if (c.accepted) {
      EXPECT_EQ(failure, "") << c.doc;
    } else {
      // Needed beside the substring check, since an empty sentence is found in any text, even the
      // empty one of an accepted document.
      EXPECT_NE(failure, "") << c.doc;
      EXPECT_THAT(failure, HasSubstr(c.sentence)) << c.doc;
    }
  }
}

TEST(AgentSettings, OfferedRowsReadAndWritten) {
  // The document gives b before a; the rows are kept by name, so the encoded text further down
  // starts with a.
  settings::Resolved r = Resolve(
      R"({"agents":{"offered":{"b":{"project":"/w/b","harness":"claude","description":"Bee"},)"
      R"("a":{"project":"/w/a","harness":"echo"}},"max_tasks":5}})");
  const settings::Module& m = *Settings();
  const auto& rows = settings::TableOf<OfferedRow>(r, m, "offered");
  EXPECT_EQ(rows, (std::map<std::string, OfferedRow>{
                      {"a", OfferedRow{"/w/a", "echo", ""}},
                      {"b", OfferedRow{"/w/b", "claude", "Bee"}},
                  }));
  // An empty description is left out.
  EXPECT_EQ(m.Field("offered")->encode(r.Get("agents", "offered")->V),
            R"({"a":{"project":"/w/a","harness":"echo"},)"
            R"("b":{"project":"/w/b","harness":"claude","description":"Bee"}})");
  // 5 differs from the default of 2, which shows that the document's value was read.
  EXPECT_EQ(r.Int(m, "max_tasks"), 5);
}

}  // namespace
}  // namespace quav::agent
