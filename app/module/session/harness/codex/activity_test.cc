// Sub-agent activity read from rollouts: the rows the conversation's rollout gives, the model
// and token use each sub-agent's own rollout gives, and what a later look reads again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/platform/beneath.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/jsonl/follow.h"
#include "app/module/session/harness/internal/jsonl/scan.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::session::harness::codex {
namespace {

namespace fs = std::filesystem;

constexpr char kConv[] = "0199b000-1111-4222-8333-444455556666";

std::string Meta(const std::string& id = kConv) {
  return R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/w"}})";
}
// A SubAgentActivity item of the conversation.
std::string Activity(const std::string& agent, const std::string& kind, const std::string& at,
                     const std::string& path = "/root/worker", const std::string& thread = kConv) {
  return R"({"timestamp":")" + at +
         R"(","type":"event_msg","payload":{"type":"item_completed","thread_id":")" + thread +
         R"(","item":{"type":"SubAgentActivity","kind":")" + kind + R"(","agent_thread_id":")" +
         agent + R"(","agent_path":")" + path + R"("}}})";
}
// A tool call and its output; the arguments and the output are JSON texts inside strings.
std::string Call(const std::string& call, const std::string& name, const std::string& arguments) {
  return R"({"timestamp":"2026-01-02T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":")" +
         name + R"(","call_id":")" + call + R"(","arguments":)" + Json(arguments).dump() + "}}";
}
std::string Output(const std::string& call, const std::string& output) {
  return R"({"timestamp":"2026-01-02T10:00:02Z","type":"response_item","payload":{"type":"function_call_output","call_id":")" +
         call + R"(","output":)" + Json(output).dump() + "}}";
}
std::string Spawn(const std::string& call, const std::string& agent, const std::string& type) {
  return Call(call, "spawn_agent", R"({"agent_type":")" + type + R"(","message":"go"})") + "\n" +
         Output(call, R"({"agent_id":")" + agent + R"("})");
}
// What the sub-agent's own rollout says of its model and token use.
std::string Context(const std::string& model) {
  return R"({"timestamp":"2026-01-02T10:00:03Z","type":"turn_context","payload":{"model":")" +
         model + R"("}})";
}
std::string Tokens(int64_t input, int64_t cached, int64_t write, int64_t output, int64_t total) {
  return R"({"timestamp":"2026-01-02T10:00:04Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"cache_write_input_tokens":)" + std::to_string(write) + R"(,"output_tokens":)" +
         std::to_string(output) + R"(,"total_tokens":)" + std::to_string(total) + "}}}}";
}

base::Time At(const char* text) { return *base::ParseRFC3339(text); }

class ActivityTest : public ::testing::Test {
 protected:
  // Writes the rollout of thread `id` below `folder`; gives its path relative to the home.
  std::string Write(const std::vector<std::string>& lines, const std::string& id = kConv,
                    const std::string& folder = "sessions/2026/01/02") {
    fs::create_directories(home() + "/" + folder);
    const std::string rel = folder + "/rollout-2026-01-02T10-00-00-" + id + ".jsonl";
    std::ofstream out(home() + "/" + rel, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
    return rel;
  }
  void Append(const std::string& rel, const std::vector<std::string>& lines) {
    std::ofstream out(home() + "/" + rel, std::ios::binary | std::ios::app);
    for (const std::string& l : lines) out << l << "\n";
  }
  std::vector<harness::Subagent> Rows(bool live = true, const base::Context& ctx = {}) {
    return subagents(ctx, Spec(live), cache);
  }
  ActivitySpec Spec(bool live = true) const {
    return ActivitySpec{kConv, "/w", {{"CODEX_HOME", home()}}, live};
  }
  const std::string& home() const { return dir.path(); }

  base::TempDir dir{"codex_activity"};
  jsonl::Cache<rolloutState> cache{32};
};

TEST_F(ActivityTest, RowsFromSpawnsAndActivity) {
  Write({Meta(), Spawn("c1", "agent-a", "explorer"),
         Activity("agent-a", "started", "2026-01-02T10:00:05Z", "/root/team/scout"),
         Activity("agent-a", "completed", "2026-01-02T10:01:00Z", "/root/team/scout"),
         // Dated before its start: the end time is not believed.
         Activity("agent-b", "started", "2026-01-02T10:02:00Z", "helper"),
         Activity("agent-b", "completed", "2026-01-02T10:01:59Z", "helper"),
         Activity("agent-c", "started", "1999-12-31T23:59:59Z", ""),
         Activity("agent-c", "failed", "not a time", ""),
         Activity("agent-d", "closed", "2026-01-02T10:03:00Z"),
         Activity("agent-e", "paused", "2026-01-02T10:03:00Z"),
         // Another thread's item, and an item without a sub-agent, are not this conversation's.
         Activity("agent-f", "started", "2026-01-02T10:03:00Z", "x", "another-thread"),
         Activity("", "started", "2026-01-02T10:03:00Z")});
  const std::vector<harness::Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ID, "agent-a");
  EXPECT_EQ(rows[0].Label, "scout");
  EXPECT_EQ(rows[0].Status, "completed");
  EXPECT_EQ(rows[0].StartedAt, At("2026-01-02T10:00:05Z"));
  EXPECT_EQ(rows[0].EndedAt, At("2026-01-02T10:01:00Z"));
  EXPECT_EQ(rows[1].Label, "helper");
  EXPECT_EQ(rows[1].Status, "completed");
  EXPECT_EQ(rows[1].StartedAt, At("2026-01-02T10:02:00Z"));
  EXPECT_EQ(rows[1].EndedAt, base::Time{});
  EXPECT_EQ(rows[2].Label, "");
  EXPECT_EQ(rows[2].Status, "failed");
  EXPECT_EQ(rows[2].StartedAt, base::Time{});
  EXPECT_EQ(rows[2].EndedAt, base::Time{});
  EXPECT_EQ(rows[3].Status, "closed");
  EXPECT_EQ(rows[3].Label, "worker");
  EXPECT_EQ(rows[3].EndedAt, At("2026-01-02T10:03:00Z"));
  EXPECT_EQ(rows[4].Status, "unknown");
  for (const harness::Subagent& r : rows) {
    EXPECT_TRUE(r.Kind.empty() && r.RunID.empty() && r.Phase.empty() && r.ToolUses == 0) << r.ID;
  }
}

TEST_F(ActivityTest, RowsFromToolCalls) {
  Write(
      {Meta(),
       // A spawn gives a running row under the call's agent type; a second output of a
       // known id changes nothing.
       Spawn("c1", "agent-a", "explorer"), Spawn("c2", "agent-b", "worker"),
       Call("c3", "functions.spawn_agent", R"({"agent_type":"again"})"),
       Output("c3", R"({"agent_id":"agent-a"})"),
       // An output whose call was never seen, and a call of another tool, are passed over.
       Output("c9", R"({"agent_id":"agent-z"})"),
       Call("c4", "exec_command", R"({"agent_type":"no"})"),
       Output("c4", R"({"agent_id":"agent-y"})"),
       // Arguments that are no object leave the call unfollowed.
       Call("c5", "spawn_agent", "not json"), Output("c5", R"({"agent_id":"agent-x"})"),
       // Output that is not a JSON text inside a string is passed over.
       Call("c6", "spawn_agent", "{}"),
       R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c6","output":{"agent_id":"agent-w"}}})",
       // wait: each named sub-agent gets its status word.
       Call("c7", "wait", R"({"ids":["agent-a","agent-b"]})"),
       Output(
           "c7",
           R"({"status":{"agent-a":{"completed":"all done"},"agent-b":"shutdown","agent-q":"running"}})")});
  std::vector<harness::Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "agent-a");
  EXPECT_EQ(rows[0].Label, "explorer");
  EXPECT_EQ(rows[0].Status, "completed");
  EXPECT_EQ(rows[1].ID, "agent-b");
  EXPECT_EQ(rows[1].Label, "worker");
  EXPECT_EQ(rows[1].Status, "closed");

  jsonl::Cache<rolloutState> fresh{32};
  Append(Write({Meta(), Spawn("c1", "agent-a", "explorer"), Spawn("c2", "agent-b", "worker")}),
         {// A wait whose status is no map changes nothing.
          Call("w1", "wait_agent", "{}"), Output("w1", R"({"status":"completed"})"),
          // close_agent closes whatever the status says; without a status nothing changes.
          Call("k1", "close_agent", R"({"id":"agent-a"})"),
          Output("k1", R"({"status":{"errored":"boom"}})"),
          Call("k2", "close_agent", R"({"agent_id":"agent-b"})"), Output("k2", "{}"),
          // resume_agent takes the status word, for the agent_id over the id.
          Call("r1", "resume_agent", R"({"agent_id":"agent-b","id":"agent-a"})"),
          Output("r1", R"({"status":{"errored":"gone"}})")});
  rows = subagents({}, Spec(), fresh);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "closed");
  EXPECT_EQ(rows[1].Status, "failed");
}

TEST_F(ActivityTest, ASpawnedRowTakesTheActivitysName) {
  Write({Meta(), Spawn("c1", "agent-a", "explorer"),
         Activity("agent-a", "started", "2026-01-02T10:00:05Z", "/root/scout")});
  // The row that only the spawn gave is relabelled and keeps running.
  const std::vector<harness::Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "scout");
  EXPECT_EQ(rows[0].Status, "running");
  // A conversation that is not live cannot have running sub-agents.
  EXPECT_EQ(Rows(false)[0].Status, "unknown");
  EXPECT_EQ(Rows(true)[0].Status, "running");
}

TEST(ActivityStatusTest, StatusWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("running")", "running"},
      {R"("pending_init")", "running"},
      {R"("shutdown")", "closed"},
      {R"("completed")", "unknown"},
      {R"({"completed":null})", "completed"},
      {R"({"errored":"x","completed":"y"})", "completed"},
      {R"({"errored":"x"})", "failed"},
      {R"({"other":1})", "unknown"},
      {"null", "unknown"},
      {"3", "unknown"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(activityStatus(raw), want) << raw;
}

TEST_F(ActivityTest, RolloutsThatGiveNoRows) {
  // Another thread's meta stops the reading there, on every look.
  const std::string rel = Write(
      {Meta(), Spawn("c1", "agent-a", "x"), Meta("another-thread"), Spawn("c2", "agent-b", "y")});
  EXPECT_TRUE(base::Throws([&] { Rows(); }, ErrNoPersonConversation));
  EXPECT_TRUE(base::Throws([&] { Rows(); }, ErrNoPersonConversation));
  Append(rel, {Meta(), Spawn("c3", "agent-c", "z")});
  EXPECT_TRUE(base::Throws([&] { Rows(); }, ErrNoPersonConversation));

  // A line that is no record, and a tool record that is no object, are invalid.
  for (const std::string& bad :
       {std::string("not json"), std::string(R"({"type":"response_item","payload":"text"})")}) {
    SCOPED_TRACE(bad);
    jsonl::Cache<rolloutState> fresh{32};
    Write({Meta(), Spawn("c1", "agent-a", "x"), bad, Spawn("c2", "agent-b", "y")});
    EXPECT_TRUE(base::Throws([&] { subagents({}, Spec(), fresh); }, jsonl::ErrInvalid));
    EXPECT_TRUE(base::Throws([&] { subagents({}, Spec(), fresh); }, jsonl::ErrInvalid));
  }
  // Before any meta of the conversation, tool records are not read at all.
  jsonl::Cache<rolloutState> fresh{32};
  Write({R"({"type":"response_item","payload":"text"})", Spawn("c1", "agent-a", "x")});
  EXPECT_TRUE(base::Throws([&] { subagents({}, Spec(), fresh); }, ErrNoPersonConversation));

  // No rollout, or an id that could not name one.
  fs::remove_all(home() + "/sessions");
  for (const char* id : {kConv, "", "a/b", "a\\b"}) {
    ActivitySpec spec = Spec();
    spec.Conversation = id;
    EXPECT_TRUE(platform::IsNotFound(base::Thrown([&] { subagents({}, spec, cache); }))) << id;
  }
}

TEST_F(ActivityTest, TheSubAgentsOwnRollouts) {
  const std::string long_id(81, 'a');
  Write({Meta(), Spawn("c1", "agent-a", "x"), Spawn("c2", "agent-b", "x"),
         Spawn("c3", "agent.c", "x"), Spawn("c4", long_id, "x"), Spawn("c5", "agent-e", "x")});
  // agent-a: the latest counts and model; the input less what was cached or written.
  Write(
      {Meta("agent-a"), Context("model-old"), Tokens(10, 0, 0, 1, 11), Context(" model-a "),
       Tokens(1000, 800, 300, 50, 1350),
       R"({"type":"event_msg","payload":{"type":"token_count","info":null}})",
       R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":0}}}})"},
      "agent-a", "archived_sessions");
  // agent-b: a rollout that is another thread's tells nothing.
  Write({Meta("agent-z"), Context("model-b"), Tokens(5, 1, 0, 1, 6)}, "agent-b");
  // Ids that could not name a file are never looked for.
  Write({Meta("agent.c"), Context("model-c")}, "agent.c");
  Write({Meta(long_id), Context("model-d")}, long_id);
  // agent-e: a model and no counts.
  Write({Meta("agent-e"), Context("model-e"), Tokens(5, 0, 0, 1, 0)}, "agent-e",
        "sessions/2026/01/01");
  std::vector<harness::Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Model, "model-a");
  EXPECT_EQ(rows[0].Tokens, 1350);
  ASSERT_TRUE(rows[0].Usage);
  EXPECT_EQ(*rows[0].Usage, (harness::SubagentUsage{0, 800, 300, 50}));
  EXPECT_EQ(rows[1].Model, "");
  EXPECT_FALSE(rows[1].Usage);
  EXPECT_EQ(rows[2].Model, "");
  EXPECT_EQ(rows[3].Model, "");
  EXPECT_EQ(rows[4].Model, "model-e");
  EXPECT_EQ(rows[4].Tokens, 0);
  EXPECT_FALSE(rows[4].Usage);

  // A changed rollout is read again; one that moved is found again.
  const std::string moved =
      Write({Meta("agent-e"), Tokens(100, 10, 0, 5, 105)}, "agent-e", "archived_sessions");
  fs::remove(home() + "/sessions/2026/01/01/rollout-2026-01-02T10-00-00-agent-e.jsonl");
  Append("archived_sessions/rollout-2026-01-02T10-00-00-agent-a.jsonl",
         {Tokens(2000, 100, 0, 70, 2070)});
  rows = Rows();
  EXPECT_EQ(rows[0].Tokens, 2070);
  EXPECT_EQ(*rows[0].Usage, (harness::SubagentUsage{1900, 100, 0, 70}));
  EXPECT_EQ(rows[4].Model, "");
  EXPECT_EQ(rows[4].Tokens, 105);
  EXPECT_EQ(*rows[4].Usage, (harness::SubagentUsage{90, 10, 0, 5}));
  (void)moved;
}

TEST_F(ActivityTest, ALaterLookFoldsOnlyWhatWasAppended) {
  const std::string rel = Write({Meta(), Spawn("c1", "agent-a", "alpha")});
  ASSERT_EQ(Rows().size(), 1u);
  // Bytes already folded are not read again: a label changed in place stays as it was read,
  // while the appended lines count.
  {
    std::fstream f(home() + "/" + rel, std::ios::binary | std::ios::in | std::ios::out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = text.find("alpha");
    ASSERT_NE(at, std::string::npos);
    ASSERT_LE(at + 5 + 64, text.size());
    f.seekp(static_cast<std::streamoff>(at));
    f << "omega";
  }
  Append(rel, {Spawn("c2", "agent-b", "beta")});
  std::vector<harness::Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Label, "alpha");
  EXPECT_EQ(rows[1].Label, "beta");
  // Half a line is left for later.
  std::ofstream(home() + "/" + rel, std::ios::binary | std::ios::app) << Meta("another");
  EXPECT_EQ(Rows().size(), 2u);
  // A replaced file is folded from its start.
  const std::string again = Write({Meta(), Spawn("c1", "agent-a", "omega")});
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "omega");
  (void)again;
}

TEST_F(ActivityTest, AnEndedContextGivesNoRows) {
  const std::string rel = Write({Meta("agent-a"), Context("model-a")}, "agent-a");
  std::stop_source stop;
  stop.request_stop();
  const base::Context ended(stop.get_token());
  std::vector<harness::Subagent> rows(1);
  rows[0].ID = "agent-a";
  // While its rollout is looked for.
  std::map<std::string, childRead> children;
  EXPECT_TRUE(
      base::Throws([&] { measureChildren(ended, home(), children, rows); }, base::ErrCanceled));
  EXPECT_TRUE(children.empty());
  // While it is read: what was not read is not kept, so the next look reads it.
  children["agent-a"].path = rel;
  EXPECT_TRUE(
      base::Throws([&] { measureChildren(ended, home(), children, rows); }, base::ErrCanceled));
  EXPECT_FALSE(children["agent-a"].file);
  EXPECT_EQ(rows[0].Model, "");
  measureChildren({}, home(), children, rows);
  EXPECT_EQ(rows[0].Model, "model-a");
  EXPECT_TRUE(children["agent-a"].read);
  EXPECT_TRUE(children["agent-a"].file);
  // Before the conversation's rollout is found.
  Write({Meta(), Spawn("c1", "agent-a", "x")});
  EXPECT_TRUE(base::Throws([&] { Rows(true, ended); }, base::ErrCanceled));
}

}  // namespace
}  // namespace quav::session::harness::codex
