// What Kimi's log tells of tools, background tasks, sub-agents and the goal.
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/follow_testing.h"
#include "base/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using testing::Kinds;
using testing::LogRig;
using testing::Next;

// The default turn 4 matches the turn that TaskRig opens. The run reports such a call under turn
// and call id joined, so c1 is expected back as 4:c1. The turn goes in as a string here, while the
// turn.started record of TaskRig gives it as a number.
std::string ToolCall(const std::string& id, const std::string& name, const Json& args,
                     int turn = 4) {
  return Json{{"type", "context.append_loop_event"},
              {"event",
               {{"type", "tool.call"},
                {"turnId", std::to_string(turn)},
                {"toolCallId", id},
                {"name", name},
                {"args", args}}}}
      .dump();
}
// The record names no turn, so the run has to find the call by toolCallId alone. The output is
// Json, so a test can pass a plain string or a whole object.
std::string ToolResult(const std::string& id, const Json& output, bool isError = false) {
  return Json{{"type", "context.append_loop_event"},
              {"event",
               {{"type", "tool.result"},
                {"toolCallId", id},
                {"result", {{"output", output}, {"isError", isError}}}}}}
      .dump();
}
// The defaults describe a detached task that has just started: no status, no exit code and no
// output tail. A task.terminated record fills in what its test is about.
std::string Task(const std::string& type, const std::string& id, const std::string& status = "",
                 std::optional<int> exitCode = std::nullopt, bool detached = true,
                 const std::string& tail = "") {
  Json info = {{"taskId", id}, {"detached", detached}, {"status", status}};
  // A missing exit code is written as an explicit null and not left out of the record.
  info["exitCode"] = exitCode ? Json(*exitCode) : Json(nullptr);
  return Json{{"type", type}, {"info", info}, {"outputTail", tail}}.dump();
}

// A run following its log, in a turn Kimi began itself (its number 4): t1.
struct TaskRig : LogRig {
  // The log exists, still empty, before the run is made ready, and the turn is appended after
  // that, so it is read as news. Its KindTurnOpened is not taken here: it stays queued for whoever
  // reads the observations first.
  TaskRig() {
    WriteLog("");
    Ready();
    Append(R"({"type":"agent.turn.started","turnId":4})");
    Tick();
  }
  // A Bash call of the turn, reported running.
  void Bash(const std::string& id, const std::string& command = "make &") {
    Append(ToolCall(id, "Bash", Json{{"command", command}}));
    Tick();
    std::vector<Observation> os = SoFar();
    // The first call in a test still finds the turn opened by the constructor ahead of its own
    // report; later calls do not. Dropping it leaves exactly one observation to check in both
    // cases.
    if (!os.empty() && os[0].Kind == KindTurnOpened) os.erase(os.begin());
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_EQ(os.size(), 1u);
    ASSERT_TRUE(os[0].Tool);
    EXPECT_EQ(os[0].Tool->ID, "4:" + id);
    EXPECT_EQ(os[0].Tool->Status, "running");
  }
  // The log's path up to its last slash, which is the directory the tasks directory lies in:
  // /a/b/log gives /a/b.
  std::string LogDir() { return log.substr(0, log.rfind('/')); }
};

TEST(TasksTest, AShellCommandSentToTheBackgroundRunsUntilTheLogEndsIt) {
  TaskRig rig;
  rig.Bash("c1");
  // The result ends the call's own round trip but says that the command still runs. The two lines,
  // task_id and status, make it a background shell tied to task b1 instead of a completed call.
  rig.Append(ToolResult("c1", "task_id: b1\nstatus: running\n"));
  rig.Tick();
  Observation running = Next(rig.obs);
  ASSERT_TRUE(running.Tool);
  EXPECT_EQ(running.TurnID, "t1");
  EXPECT_EQ(running.Tool->ID, "4:c1");
  EXPECT_EQ(running.Tool->Status, "running");
  EXPECT_EQ(running.Tool->Background, "shell");
  EXPECT_EQ(running.Tool->Task, "b1");
  // The result carries no path: the file is expected beside the log, under the id of the task.
  EXPECT_EQ(running.Tool->OutputFile, rig.LogDir() + "/tasks/b1/output.log");

  rig.Append(Task("task.started", "b1"));
  // A task that is not detached is not counted: the count below goes to 1 for b1 and never to 2.
  rig.Append(Task("task.started", "fg", "", std::nullopt, /*detached=*/false));
  // The status killed is reported as stopped, and the record's tail becomes the tool's output.
  rig.Append(Task("task.terminated", "b1", "killed", std::nullopt, true, "last words"));
  rig.Tick();
  std::vector<Observation> os = rig.SoFar();
  // One tick reads all three records, and the order is part of the check: the count rises, the
  // tool ends, and only then does the count fall.
  EXPECT_EQ(Kinds(os), (std::vector<ObservationKind>{KindBackground, KindTool, KindBackground}));
  ASSERT_EQ(os.size(), 3u);
  EXPECT_EQ(os[0].Background, 1);
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[1].Tool->Status, "stopped");
  EXPECT_EQ(os[1].Tool->Output, "last words");
  // The task's records do not name the tool, so the name has to come from the call that started
  // it.
  EXPECT_EQ(os[1].Tool->Name, "Bash");
  EXPECT_EQ(os[2].Background, 0);

  // A result shown as it came: an object as its JSON text.
  rig.Bash("c2", "ls");
  rig.Append(ToolResult("c2", Json{{"files", 2}}));
  rig.Tick();
  Observation done = Next(rig.obs);
  ASSERT_TRUE(done.Tool);
  EXPECT_EQ(done.Tool->Status, "completed");
  EXPECT_EQ(done.Tool->Output, R"({"files":2})");
}

TEST(TasksTest, ATaskThatEndsBeforeItsToolResultIsReportedEndedAtOnce) {
  TaskRig rig;
  base::MakeDirs(rig.LogDir() + "/tasks/b2");
  // The file is in place before the task's end is read, since the end record below has an empty
  // tail and the output can only come from here.
  std::ofstream(rig.LogDir() + "/tasks/b2/output.log") << "from the file\n";
  rig.Bash("c1");
  rig.Append(Task("task.started", "b2"));
  // b3 never ends in this test, which keeps the count at 1 after b2 is gone.
  rig.Append(Task("task.started", "b3"));
  rig.Append(Task("task.terminated", "b2", "completed", 2));
  rig.Tick();
  std::vector<Observation> os = rig.SoFar();
  // No tool is reported yet: until the result of c1 arrives, nothing links b2 to a call. Only the
  // counts change, to 1, 2 and back to 1.
  ASSERT_EQ(Kinds(os),
            (std::vector<ObservationKind>{KindBackground, KindBackground, KindBackground}));
  EXPECT_EQ(os[0].Background, 1);
  EXPECT_EQ(os[1].Background, 2);
  EXPECT_EQ(os[2].Background, 1);

  // The two lines come in the other order than in the test above and without a final newline; both
  // forms must be understood.
  rig.Append(ToolResult("c1", "status: running\ntask_id: b2"));
  rig.Tick();
  os = rig.SoFar();
  ASSERT_EQ(os.size(), 1u);  // no running report first
  ASSERT_TRUE(os[0].Tool);
  EXPECT_EQ(os[0].Tool->Status, "failed");  // completed, but with exit code 2
  EXPECT_EQ(os[0].Tool->Task, "b2");
  // The text comes from output.log, less its final newline.
  EXPECT_EQ(os[0].Tool->Output, "from the file");

  // A failed result that names a task starts none.
  rig.Bash("c3");
  rig.Append(ToolResult("c3", "task_id: b9\nstatus: running\n", /*isError=*/true));
  rig.Tick();
  os = rig.SoFar();
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].Tool->Status, "failed");
  EXPECT_EQ(os[0].Tool->Background, "");
}

TEST(TasksTest, SubagentsOfTheLog) {
  TaskRig rig;
  rig.Append(ToolCall("c9", "Agent", Json{{"description", "look around"}}));
  rig.Append(R"({"type":"subagent.spawned","subagentId":"sa1","parentToolCallId":"c9",)"
             R"("description":"look around","subagentName":"explorer","model":"k2"})");
  rig.Tick();
  std::vector<Observation> os = rig.SoFar();
  // The turn opened by TaskRig is still unread, hence the first kind. The Agent call and the
  // spawned record together give a single sub-agent report and no plain tool.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnOpened, KindSubagent}));
  ASSERT_TRUE(os[1].Subagent);
  // The id is made from the parent call, not from sa1, which the log uses only to tie later
  // records to this sub-agent.
  EXPECT_EQ(os[1].Subagent->ID, "4:c9");
  EXPECT_EQ(os[1].Subagent->Label, "look around");
  EXPECT_EQ(os[1].Subagent->Kind, "explorer");
  EXPECT_EQ(os[1].Subagent->Model, "k2");
  EXPECT_EQ(os[1].Subagent->Status, "running");
  rig.Append(R"({"type":"subagent.failed","subagentId":"sa1"})");
  // The first end stands: a completed record after the failed one gives no second report and does
  // not change the status.
  rig.Append(R"({"type":"subagent.completed","subagentId":"sa1"})");
  rig.Tick();
  os = rig.SoFar();
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Subagent->ID, "4:c9");
  EXPECT_EQ(os[0].Subagent->Status, "failed");
}

TEST(TasksTest, ABackgroundAgentOfAPromptEndsInTheLogUnderItsCallsId) {
  LogRig rig;
  rig.WriteLog("");
  rig.Ready();
  rig.Prompt("explore");
  rig.peer->Update(Json{{"sessionUpdate", "tool_call"},
                        {"toolCallId", "call-a"},
                        {"title", "Agent"},
                        {"status", "in_progress"},
                        {"rawInput", {{"description", "scan"}, {"subagent_type", "explore"}}}});
  // The call completes, but its text says that the agent is still running, so this update must not
  // end the sub-agent. Only one sub-agent report comes of the two updates.
  rig.peer->Update(Json{
      {"sessionUpdate", "tool_call_update"},
      {"toolCallId", "call-a"},
      {"status", "completed"},
      {"content",
       Json::array(
           {{{"type", "content"},
             {"content", {{"type", "text"}, {"text", "agent a1 started\nstatus: running"}}}}})}});
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSubagent}));
  // A call seen over the peer keeps its bare id, without the turn prefix that calls read from the
  // log get.
  EXPECT_EQ(os[0].Subagent->ID, "call-a");

  // This record ties a1 to call-a. The sub-agent was already reported from the peer's update, so
  // nothing new may come of it.
  rig.Append(R"({"type":"subagent.spawned","subagentId":"a1","parentToolCallId":"call-a"})");
  rig.Tick();
  rig.ExpectNothingMore();
  rig.Append(R"({"type":"subagent.completed","subagentId":"a1"})");
  rig.Tick();
  os = rig.SoFar();
  ASSERT_EQ(os.size(), 1u);
  ASSERT_TRUE(os[0].Subagent);
  // The completion names only a1, yet it is reported under the prompt's turn and the call's id.
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Subagent->ID, "call-a");
  EXPECT_EQ(os[0].Subagent->Status, "completed");
}

TEST(TasksTest, TheGoal) {
  LogRig rig;
  rig.WriteLog("");
  rig.Ready();
  rig.Append(R"({"type":"goal.update","status":"active"})");  // no goal yet
  rig.Append(R"({"type":"goal.create","objective":"green tests","actor":"user",)"
             R"("status":"active","budgetLimits":{"tokenBudget":1000}})");
  // The update repeats neither objective nor budget and uses a status of Kimi's, stalled, which is
  // reported as blocked. The time is the largest signed 64-bit number, so turning milliseconds
  // into any finer unit would overflow.
  rig.Append(R"({"type":"goal.update","status":"stalled","tokensUsed":250,)"
             R"("wallClockMs":9223372036854775807})");
  rig.Tick();
  std::vector<Observation> os = rig.SoFar();
  // Three records give two observations, because the update before goal.create is dropped.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindGoal, KindGoal}));
  ASSERT_TRUE(os[0].Goal && os[1].Goal);
  EXPECT_EQ(os[0].Goal->Status, "active");
  EXPECT_FALSE(os[0].Goal->ByAgent);
  EXPECT_EQ(os[0].Goal->TokenBudget, 1000);
  EXPECT_EQ(os[0].Goal->UpdatedAt, rig.clock.Now());
  EXPECT_EQ(os[1].Goal->Status, "blocked");
  EXPECT_EQ(os[1].Goal->TokensUsed, 250);
  EXPECT_GT(os[1].Goal->TimeUsed, 100000 * base::kHour);  // held within range, not wrapped
  rig.Append(R"({"type":"goal.clear"})");
  rig.Tick();
  os = rig.SoFar();
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os[0].Kind, KindGoal);
  // A cleared goal is still reported as KindGoal, with the goal itself absent.
  EXPECT_FALSE(os[0].Goal);
}

}  // namespace
}  // namespace quav::session::harness::kimi
