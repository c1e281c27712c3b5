// Kept out of memory: the verdicts, the refusal, and the secretary's redactions.
#include "app/ui/mcp/keptout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"

namespace quav::mcp {
namespace {

using ::testing::ElementsAre;
using testing::Rig;
using testing::SessionRec;

// Three projects cover the outcomes: one without an organization, one whose organization has
// memory off and one whose organization leaves it on. The sessions differ in where their project
// comes from: se_off is registered through Local, se_far through Copy, and se_new has no project
// at all.
class KeptOutTest : public ::testing::Test {
 protected:
  KeptOutTest() {
    rig_.Project("pr_personal");
    rig_.Project("pr_off", "org_off");
    rig_.Project("pr_on", "org_on");
    rig_.Org("org_off", true);
    rig_.Org("org_on", false);
    rig_.Local(SessionRec("se_off", "pr_off"));
    rig_.Local(SessionRec("se_new"));
    rig_.Copy(SessionRec("se_far", "pr_off"));
    // The copy shares the Client pointer, so both profiles talk to the same host and differ only
    // in the flag.
    secretary_ = rig_.c;
    secretary_.secretary = true;
  }

  Rig rig_;
  conn secretary_;
};

// Covers the three lookups of one reader, then the switch that turns a reader off.
TEST_F(KeptOutTest, VerdictsOfProjectsOrganizationsAndSessions) {
  keptReader on(rig_.c, true);
  base::Context ctx;
  struct Case {
    keptVerdict got;
    bool kept;
    bool unknown;
    std::string org;
  };
  // All rows go through the same reader, in order, so the later pr_off answers come from its
  // remembered verdict. The two missing rows differ in org: a project that cannot be read names
  // none, while org() already knows the id it was asked for. se_nowhere is not found by either
  // lookup, which means no project and so not kept, unlike pr_missing, which is a failure.
  const Case cases[] = {
      {on.project(ctx, "pr_personal"), false, false, ""},
      {on.project(ctx, "pr_off"), true, false, "org_off"},
      {on.project(ctx, "pr_on"), false, false, "org_on"},
      {on.project(ctx, ""), false, false, ""},
      {on.project(ctx, "pr_missing"), true, true, ""},
      {on.org(ctx, "org_off"), true, false, "org_off"},
      {on.org(ctx, "org_missing"), true, true, "org_missing"},
      {on.session(ctx, "se_off"), true, false, "org_off"},
      {on.session(ctx, "se_far"), true, false, "org_off"},
      {on.session(ctx, "se_new"), false, false, ""},
      {on.session(ctx, "se_nowhere"), false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.kept, c.kept) << c.org;
    EXPECT_EQ(c.got.unknown, c.unknown) << c.org;
    EXPECT_EQ(c.got.org, c.org);
  }
  // rig_.c is not in the secretary profile, so this reader is off and answers without a lookup,
  // even for a project that is kept out.
  keptReader off = newKeptReader(rig_.c);
  EXPECT_FALSE(off.project(ctx, "pr_off").kept) << "outside the secretary profile: never kept";
  EXPECT_TRUE(newKeptReader(secretary_).project(ctx, "pr_off").kept);
}

TEST_F(KeptOutTest, EachProjectIsAskedOncePerReader) {
  keptReader on(rig_.c, true);
  for (int i = 0; i < 3; ++i) on.project(base::Context(), "pr_off");
  // One verdict takes two host requests, the project and then its organization's settings. Three
  // calls must still leave one of each, since the second and third are answered from projects_.
  EXPECT_EQ(rig_.host.RequestsOf("project GetProject").size(), 1u);
  EXPECT_EQ(rig_.host.RequestsOf("memory ListOrgSettings").size(), 1u);
}

TEST_F(KeptOutTest, NotServedSettingsKeepNothingOutAndOtherFailuresKeepItOutAsUnknown) {
  // The code is UNAVAILABLE here and in the second refusal below; the link.not_served detail is
  // what makes this one mean that nothing is kept out.
  rig_.host.Refuse("memory ListOrgSettings", api::Code::UNAVAILABLE, "not served", "",
                   "link.not_served");
  keptReader on(rig_.c, true);
  EXPECT_FALSE(on.project(base::Context(), "pr_off").kept);
  rig_.host.Refuse("memory ListOrgSettings", api::Code::UNAVAILABLE, "down");
  // A new reader is needed, because the first has remembered its not kept verdict for pr_off and
  // would not see the new failure.
  keptReader again(rig_.c, true);
  const keptVerdict v = again.project(base::Context(), "pr_off");
  EXPECT_TRUE(v.kept);
  EXPECT_TRUE(v.unknown);
  // The project was read and only the settings failed, so the organization is still named in the
  // verdict and in its note.
  EXPECT_EQ(v.org, "org_off");
  EXPECT_EQ(v.note(), (Json{{"why",
                             "whether its organization keeps itself out of memory could "
                             "not be read: nothing it says is given to you"},
                            {"org", "org_off"}}));
}

TEST_F(KeptOutTest, ASessionWhoseLookupFailsIsKeptOutAsUnknown) {
  // INTERNAL does not count as not found. The copy lookup has no se_off either, but sessionProject
  // throws this first failure, which session() turns into kept and unknown.
  rig_.host.Refuse("session GetSession", api::Code::INTERNAL, "store down");
  keptReader on(rig_.c, true);
  const keptVerdict v = on.session(base::Context(), "se_off");
  EXPECT_TRUE(v.kept);
  EXPECT_TRUE(v.unknown);
  EXPECT_EQ(describe(v.refusal("se_off")),
            "failed precondition: whether the organization of session se_off keeps itself out "
            "of memory could not be read, so you do not read it now (session_id)");
}

TEST_F(KeptOutTest, RefuseKeptActsInTheSecretaryProfileOnly) {
  EXPECT_NO_THROW(refuseKept(base::Context(), rig_.c, "se_off"));
  try {
    refuseKept(base::Context(), secretary_, "se_off");
    // Reached only when nothing was thrown. The try block is used instead of a throw assertion so
    // that the message can be compared too.
    ADD_FAILURE() << "not refused";
  } catch (const client::Error& e) {
    EXPECT_EQ(describe(e),
              "failed precondition: session se_off of organization org_off keeps itself out of "
              "memory (memory.off): you do not read it; tell the person to read it themselves "
              "(session_id)");
  }
  // A session without a project has no organization to keep it out, so the secretary may read it.
  EXPECT_NO_THROW(refuseKept(base::Context(), secretary_, "se_new"));
  EXPECT_EQ(keptVerdict{.kept = true}.name("se_1"), "session se_1 of an organization");
}

// Mixes keys that survive stripping (id, project_id, harness, state, version) with workdir and
// model, which must go, and a title that must be replaced.
Json SessionObject(const std::string& id, const std::string& project) {
  return {{"id", id},   {"project_id", project}, {"title", "secret plans"}, {"harness", "echo"},
          {"state", 1}, {"workdir", "/home/x"},  {"version", "3"},          {"model", "m"}};
}

TEST_F(KeptOutTest, TheSecretarysAnswersAreStripped) {
  Json moved = {
      {"session", SessionObject("se_off", "pr_off")}, {"receipt", {{"a", 1}}}, {"extra", 1}};
  // Must leave the object whole, because the same object is stripped by the secretary's call next.
  redactMoved(base::Context(), rig_.c, moved);
  EXPECT_TRUE(moved.contains("extra")) << "the session profile strips nothing";
  redactMoved(base::Context(), secretary_, moved);
  // Compares the whole object, so a key that wrongly survives fails the test as surely as one that
  // is lost.
  EXPECT_EQ(moved, (Json{{"session",
                          {{"title", "session se_off of organization org_off"},
                           {"id", "se_off"},
                           {"project_id", "pr_off"},
                           {"harness", "echo"},
                           {"state", 1},
                           {"version", "3"}}},
                         {"receipt", {{"a", 1}}},
                         {"kept_out_of_memory",
                          {{"why",
                            "its organization keeps itself out of memory (memory.off): "
                            "nothing it says is given to you"},
                           {"org", "org_off"}}}}));

  // The first item belongs to the organization with memory off, the second to the one with it on,
  // so one call shows both stripping and leaving alone. Each session object sits two levels down,
  // inside the item's summary.
  Json waiting = {{"items",
                   {{{"session",
                      {{"session", SessionObject("se_off", "pr_off")},
                       {"status", 5},
                       {"unread", true},
                       {"runtime", {{"x", 1}}}}},
                     {"requests", {{{"id", "rq_1"}}, {{"id", "rq_2"}}}},
                     {"last_reply", "the plan is"},
                     {"since", "t"}},
                    {{"session", {{"session", SessionObject("se_ok", "pr_on")}, {"status", 4}}},
                     {"requests", Json::array()},
                     {"last_reply", "fine"}}}}};
  redactWaiting(base::Context(), secretary_, waiting);
  const Json& first = waiting["items"][0];
  EXPECT_EQ(first["requests"], Json::array());
  EXPECT_EQ(first["requests_open"], 2);
  EXPECT_FALSE(first.contains("last_reply"));
  // At the item level only requests, requests_open and last_reply are changed; other keys stay.
  EXPECT_EQ(first["since"], "t");
  std::vector<std::string> summary;
  for (auto it = first["session"].begin(); it != first["session"].end(); ++it) {
    summary.push_back(it.key());
  }
  // The keys come out in sorted order. runtime is gone because redactWaiting keeps only status and
  // unread beside the session and its note.
  EXPECT_THAT(summary, ElementsAre("kept_out_of_memory", "session", "status", "unread"));
  EXPECT_EQ(waiting["items"][1]["last_reply"], "fine") << "another organization's is left";

  // Here session is a plain id. The first is looked up through the reader; the empty one is
  // skipped before any lookup, so its title stays.
  Json inbox = {{"items",
                 {{{"session", "se_far"}, {"title", "secret"}, {"adaptive_card", "{}"}},
                  {{"session", ""}, {"title", "a chat"}}}}};
  redactInbox(base::Context(), secretary_, inbox);
  EXPECT_EQ(inbox["items"][0]["title"], "session se_far of organization org_off");
  EXPECT_EQ(inbox["items"][0]["adaptive_card"], "{}");
  EXPECT_TRUE(inbox["items"][0].contains("kept_out_of_memory"));
  EXPECT_EQ(inbox["items"][1]["title"], "a chat");
}

TEST_F(KeptOutTest, AFlowRunsViewIsStripped) {
  // Each level holds keys to strip beside one that must stay: the innermost run, for example,
  // loses title and item and keeps id and state.
  Json run = {
      {"id", "fr_1"},
      {"title", "t"},
      {"inputs", "{}"},
      {"outputs", "{}"},
      {"reason", "r"},
      {"state", 1},
      {"outer", {{"run", "fr_0"}, {"title", "o"}}},
      {"nodes",
       {{{"node", "n1"},
         {"reason", "r"},
         {"tries",
          {{{"number", 1},
            {"output", "o"},
            {"ask", "a"},
            {"reason", "r"},
            {"runs", {{{"id", "fr_2"}, {"title", "t"}, {"item", "i"}, {"state", 2}}}}}}}}}}};
  // The verdict is made by hand, since redactRun asks the host nothing.
  redactRun(keptVerdict{.kept = true, .org = "org_off"}, run);
  EXPECT_EQ(run,
            (Json{{"id", "fr_1"},
                  {"state", 1},
                  {"outer", {{"run", "fr_0"}}},
                  {"nodes",
                   {{{"node", "n1"},
                     {"tries", {{{"number", 1}, {"runs", {{{"id", "fr_2"}, {"state", 2}}}}}}}}}},
                  {"kept_out_of_memory",
                   {{"why",
                     "its organization keeps itself out of memory (memory.off): "
                     "nothing it says is given to you"},
                    {"org", "org_off"}}}}));
  // The flow is not in the rig, so GetFlow fails and the whole listing counts as unknown; the
  // empty subject is never asked.
  EXPECT_TRUE(runsKept(base::Context(), secretary_, "fl_missing", "").unknown);
}

}  // namespace
}  // namespace quav::mcp
