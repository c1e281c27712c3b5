/*
 * Checks the pure routines against tables of input and expected text, then drives a run and checks
 * what it emits. The run tests open turn t1, start calls and hand in results by calling the run's
 * Locked methods under its mutex, and feed task events as system records. Each change has to
 * arrive as the next observation on obs, so a test must take them in exact order; one left unread
 * shifts every later check. Quiet shows that nothing was emitted by feeding a warning and
 * requiring it to come next.
 */
#include "app/module/session/harness/claude/tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/harness.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::session::harness::claude {
namespace {

using json = nlohmann::json;
using testing::Feed;
using testing::Next;
using testing::OpenTurn;
using testing::PeerChannel;
using testing::ReadyRun;

// The three UTF-8 bytes of one character, U+2026. Limits in these tests count characters, so 199
// letters and this mark make 200 although they take 202 bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

// ---- the pure routines ----

TEST(ToolsSummaryTest, ByTool) {
  const std::string two = "git status\ngit diff";
  // Long enough to pass the 200-character limit of a summary, so the clipped form can be checked
  // exactly.
  const std::string long_cmd(300, 'x');
  struct Case {
    std::string name;
    json input;
    std::string summary, description, background;
  } cases[] = {
      // The comparison with the description is made before the command is clipped.
      {"Bash",
       {{"command", two}, {"description", "git status"}},
       "git status " + kEllipsis,
       "git status",
       ""},
      {"Bash", {{"command", "ls"}, {"description", "ls"}}, "ls", "", ""},
      {"Bash", {{"command", "make"}, {"run_in_background", true}}, "make", "", "shell"},
      {"Bash", {{"command", "make"}, {"run_in_background", "true"}}, "make", "", ""},
      {"Bash", {{"command", 5}, {"description", "count"}}, "", "count", ""},
      {"Bash", {{"command", long_cmd}}, std::string(199, 'x') + kEllipsis, "", ""},
      {"Monitor", {{"description", "watch the log"}}, "watch the log", "", "monitor"},
      {"Monitor",
       {{"command", "tail -f x"}, {"description", "watch"}},
       "tail -f x",
       "watch",
       "monitor"},
      {"Grep", {{"pattern", "TODO"}, {"path", "/w/src"}}, "TODO  src", "", ""},
      {"Glob", {{"pattern", "*.cc"}}, "*.cc", "", ""},
      {"Read", {{"file_path", "/w/a/b.txt"}}, "a/b.txt", "", ""},
      {"Read", {{"file_path", "/etc/passwd"}}, "/etc/passwd", "", ""},
      {"Read", {{"file_path", "/w"}}, "/w", "", ""},
      {"Write", {{"file_path", "/wx/b"}}, "/wx/b", "", ""},
      {"NotebookEdit", {{"notebook_path", "/w/n.ipynb"}}, "n.ipynb", "", ""},
      {"Skill", {{"skill", "pdf"}}, "pdf", "", ""},
      {"WebFetch", {{"url", "https://x.test/"}, {"description", "d"}}, "https://x.test/", "d", ""},
      {"WebSearch", {{"query", "q"}}, "q", "", ""},
      {"mcp__quav__read_session", {{"session_id", "s1"}, {"after", 12.9}}, "s1 after 12", "", ""},
      {"mcp__quav__read_session", {{"session_id", "s1"}, {"after", "12"}}, "s1", "", ""},
      {"mcp__other__tool", {{"query", "q"}, {"name", "n"}}, "q", "", ""},
      {"mcp__other__tool", {{"prompt", "p"}, {"description", "d"}}, "p", "d", ""},
      {"Other", {{"description", "only a description"}}, "only a description", "", ""},
      {"Other", {{"description", "first\nsecond"}}, "first " + kEllipsis, "", ""},
  };
  // The folder is "/w" for all rows. "/w/a/b.txt" is inside and becomes "a/b.txt", while "/wx/b"
  // merely starts with the same letters and "/w" is the folder itself, so both stay whole.
  for (const auto& c : cases) {
    ToolShown got = toolSummary(c.name, c.input.dump(), "/w");
    EXPECT_EQ(got.summary, c.summary) << c.name << " " << c.input;
    EXPECT_EQ(got.description, c.description) << c.name << " " << c.input;
    EXPECT_EQ(got.background, c.background) << c.name << " " << c.input;
  }
}

TEST(ToolsSummaryTest, MalformedInputReadsAsEmpty) {
  // Covers text that does not parse as well as valid JSON that is not an object, such as an array
  // or a string; both must take the same path through Object.
  for (const char* input : {"", "not json", "[1,2]", "\"text\"", "{\"command\":"}) {
    ToolShown got = toolSummary("Bash", input, "/w");
    EXPECT_EQ(got.summary, "") << input;
    EXPECT_EQ(got.description, "") << input;
    EXPECT_TRUE(editsOf("Write", input, "/w").empty()) << input;
  }
}

// Members are taken by their exact names, the last one given when a name is repeated; one in
// another case is not the member, and one of another kind reads as empty.
TEST(ToolsSummaryTest, NamesAreExactAndTheLastOfARepeatedOneCounts) {
  struct Case {
    std::string name;
    // Raw text and not a json value, because a json object could not hold the repeated names that
    // some rows need.
    std::string input;
    std::string summary;
  } cases[] = {
      {"Bash", R"({"Command":"ls","COMMAND":"ls"})", ""},
      {"Bash", R"({"command":"a","command":"b"})", "b"},
      {"Bash", R"({"command":"a","command":7})", ""},
      {"Grep", R"({"pattern":"p","Path":"/w/x"})", "p"},
      {"WebFetch", R"({"url":{"href":"u"}})", ""},
      {"Other", R"({"File_Path":"f","name":["n"],"prompt":"p"})", "p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolSummary(c.name, c.input, "/w").summary, c.summary) << c.name << " " << c.input;
  }
  // The wrongly cased names are also checked through the other routines, since each of them reads
  // the input by itself.
  EXPECT_EQ(toolSummary("Bash", R"({"Description":"d","command":"ls"})", "/w").description, "");
  EXPECT_TRUE(editsOf("Write", R"({"File_Path":"/w/a"})", "/w").empty());
  EXPECT_EQ(shellInput(R"({"Command":"ls","bash_id":"b1"})"), shellInput(R"({"bash_id":"b1"})"));
  EXPECT_FALSE(backgroundCall("Bash", R"({"Run_In_Background":true})"));
  // The first block has no type and "c" is no object, so both are skipped. The second is a text
  // block whose text reads as empty, and a single empty block joins to an empty string.
  EXPECT_EQ(resultText(R"([{"Type":"text","text":"a"},{"type":"text","Text":"b"},"c"])"), "");
}

TEST(ToolsEditsTest, Cases) {
  struct Case {
    std::string name;
    json input;
    std::string folder;
    // An empty vector means no edit is reported, which is expected for a relative path without a
    // folder, an empty or mistyped path, a key that belongs to another tool and a tool that only
    // reads.
    std::vector<std::string> want;
  } cases[] = {
      {"Write", {{"file_path", "/w//a/./b.txt"}}, "", {"/w/a/b.txt"}},
      {"Edit", {{"file_path", "src/../a.cc"}}, "/w", {"/w/a.cc"}},
      {"Edit", {{"file_path", "a.cc"}}, "", {}},
      {"MultiEdit", {{"file_path", ""}}, "/w", {}},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "/w/", {"/w/n.ipynb"}},
      {"NotebookEdit", {{"file_path", "/w/n.ipynb"}}, "/w", {}},
      {"Read", {{"file_path", "/w/a"}}, "/w", {}},
      {"Write", {{"file_path", 3}}, "/w", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editsOf(c.name, c.input.dump(), c.folder), c.want) << c.name << " " << c.input;
  }
}

TEST(ToolsTextTest, ShellInputResultTextAndOutputFile) {
  // The command wins over bash_id and its outer spaces are cut. The next rows show that an empty
  // or mistyped command passes the choice on to the ids.
  EXPECT_EQ(shellInput(R"({"command":"  ls  ","bash_id":"b1"})"), "ls");
  EXPECT_EQ(shellInput(R"({"command":"","bash_id":"b1"})"), "b1");
  EXPECT_EQ(shellInput(R"({"command":7,"shell_id":"s2"})"), "s2");
  EXPECT_EQ(shellInput(R"({"other":"x"})"), "");
  // Shell input has a larger limit than a summary: 3999 letters and the mark make 4000 characters.
  EXPECT_EQ(shellInput(json{{"command", std::string(5000, 'y')}}.dump()),
            std::string(3999, 'y') + kEllipsis);

  EXPECT_EQ(resultText(R"("plain\nresult")"), "plain\nresult");
  // The image block is skipped although it has a text member, and so is the bare 7. Neither leaves
  // an empty line between "a" and "b".
  EXPECT_EQ(
      resultText(
          R"([{"type":"text","text":"a"},{"type":"image","text":"x"},7,{"type":"text","text":"b"}])"),
      "a\nb");
  // One block outside an array is not accepted as content, even when it is a well-formed text
  // block.
  EXPECT_EQ(resultText(R"({"type":"text","text":"a"})"), "");
  EXPECT_EQ(resultText("[broken"), "");
  EXPECT_EQ(resultText(""), "");

  struct Case {
    std::string text;
    // No value means that no file was named, which differs from an empty path; outputFileOf never
    // returns an empty one.
    std::optional<std::string> want;
  } files[] = {
      {"Command running in background with ID: b1. Output is being written to: /tmp/t/b1.output",
       "/tmp/t/b1.output"},
      {"Output is being written to: /tmp/o.txt. Check later.", "/tmp/o.txt"},
      {"Output is being written to: /tmp/o.txt\nmore", "/tmp/o.txt"},
      {"Output is being written to: /tmp/o..", "/tmp/o."},
      {"Output is being written to:  \nOutput is being written to: /b", "/b"},
      {"Output is being written to: ", std::nullopt},
      {"no file here", std::nullopt},
  };
  // In the row with two marks the first is followed by white space only, so the search has to go
  // on to the second and return "/b".
  for (const auto& c : files) EXPECT_EQ(outputFileOf(c.text), c.want) << c.text;
}

TEST(ToolsReadSessionTest, Range) {
  struct Case {
    std::string text;
    bool error;
    std::string want;
  } cases[] = {
      {R"({"messages":[{"seq":7,"text":"hi"}]})", false, "7-7"},
      {R"({"messages":[{"seq":3},{"seq":5},{"seq":9}],"more":true})", false, "3-9"},
      {R"({"messages":[]})", false, ""},
      {R"({"messages":[{"seq":"3"}]})", false, ""},
      {R"({"messages":[{"seq":1.5}]})", false, ""},
      {R"({"other":1})", false, ""},
      {"not json", false, ""},
      {"session not found\nsecond line", true, "session not found " + kEllipsis},
  };
  // The error row is plain text and comes back clipped to its first line, while the same kind of
  // text without the error flag gives an empty string because it is not JSON.
  for (const auto& c : cases) EXPECT_EQ(readSessionResult(c.text, c.error), c.want) << c.text;
}

TEST(ToolsBackgroundCallTest, Cases) {
  struct Case {
    std::string name, input;
    bool want;
  } cases[] = {
      {"Monitor", "", true},
      {"Bash", R"({"run_in_background":true})", true},
      {"Task", R"({"run_in_background":true})", true},
      {"Agent", R"({"run_in_background":true})", true},
      {"Bash", R"({"run_in_background":false})", false},
      {"Bash", R"({"command":"ls"})", false},
      {"Read", R"({"run_in_background":true})", false},
      {"Bash", "broken", false},
  };
  // Monitor is true with an empty input because its name alone decides. For Bash the input
  // decides, and a broken one reads as not in the background.
  for (const auto& c : cases) EXPECT_EQ(backgroundCall(c.name, c.input), c.want) << c.name;
}

// ---- the calls of a run ----

class ToolsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = ReadyRun(peer);
    // The run is made ready before the receiver is taken, and turn t1 is opened after that; calls
    // belong to t1 unless a test names another turn.
    obs = run->Observations();
    OpenTurn(*run, "t1");
  }

  void Use(const std::string& id, const std::string& name, const json& input,
           const std::string& turn = "t1") {
    // toolUseLocked expects the mutex to be held, so it is taken here. Tests must not hold it when
    // they call Use or Result, as a second lock on the same thread would not be granted.
    std::lock_guard lock(run->mu);
    run->toolUseLocked(turn, id, name, input.dump());
  }
  void Result(const std::string& id, bool is_error, const std::string& text) {
    std::lock_guard lock(run->mu);
    run->toolResultLocked(id, is_error, text);
  }
  void System(json j) {
    j["type"] = "system";
    Feed(*run, j);
  }
  // The next observation, which must be a KindTool.
  harness::Tool NextTool(const std::string& turn = "t1") {
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindTool) << KindName(o.Kind);
    EXPECT_EQ(o.TurnID, turn);
    // An observation without a tool gives a default one, so a wrong kind shows up as failed
    // expectations and not as access to an empty optional.
    return o.Tool.value_or(harness::Tool{});
  }
  // Asserts that nothing was emitted since the last observation taken: a warning fed now is
  // the next observation.
  void Quiet() {
    // The marker warning is taken off the stream again below, so a test can go on reading after
    // this check.
    System({{"subtype", "informational"}, {"content", "mark"}});
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindWarning) << KindName(o.Kind);
    EXPECT_EQ(o.Text, "mark");
  }

  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

TEST_F(ToolsRunTest, ForegroundCallRunsThenCompletes) {
  {
    std::lock_guard lock(run->mu);
    // Set before the first call because toolUseLocked reads cwd when a call starts, to shorten the
    // summary and to resolve the edited path.
    run->cwd = "/w";
  }
  Use("u1", "Edit", {{"file_path", "src/a.cc"}, {"old_string", "x"}});
  harness::Tool t = NextTool();
  EXPECT_EQ(t.ID, "u1");
  EXPECT_EQ(t.Name, "Edit");
  EXPECT_EQ(t.Summary, "src/a.cc");  // shown as the agent gave it
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.Input, "");  // not a shell tool
  EXPECT_EQ(t.Edits, std::vector<std::string>{"/w/src/a.cc"});

  // Started while u1 is still running and finished before it, which shows that results are matched
  // by id and not by order.
  Use("u2", "Bash", {{"command", "echo hi"}});
  t = NextTool();
  EXPECT_EQ(t.Input, "echo hi");
  Result("u2", false, "hi\n\n");
  t = NextTool();
  EXPECT_EQ(t.ID, "u2");
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Output, "hi");

  Result("u1", true, "old_string not found");
  t = NextTool();
  EXPECT_EQ(t.ID, "u1");
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Output, "");  // only shell output is kept

  // Nothing for an ended call, an unknown id, a repeated id, a hidden tool, or no turn.
  Result("u2", true, "late");
  Result("nope", false, "x");
  Use("u2", "Bash", {{"command", "again"}});
  Use("u3", "AskUserQuestion", json::object());
  Use("u4", "Task", {{"prompt", "p"}});
  Use("u5", "Bash", {{"command", "ls"}}, "");
  Use("", "Bash", {{"command", "ls"}});
  Quiet();
  // The ended calls u1 and u2 stay in tools; that is how the late result and the repeated id above
  // are recognised and dropped.
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->tools.size(), 2u);
}

TEST_F(ToolsRunTest, ErrorOfTheInterruptedTurnIsStopped) {
  Use("u1", "Bash", {{"command", "sleep 100"}});
  // Belongs to another turn than the one interrupted below, so the same kind of error must end it
  // as failed and not as stopped.
  Use("u2", "Bash", {{"command", "sleep 100"}}, "t0");
  NextTool();
  NextTool("t0");
  {
    std::lock_guard lock(run->mu);
    run->interrupting = "t1";
  }
  Result("u1", true, "Interrupted");
  EXPECT_EQ(NextTool().Status, "stopped");
  Result("u2", true, "exit 1");
  EXPECT_EQ(NextTool("t0").Status, "failed");
}

TEST_F(ToolsRunTest, ReadSessionShowsTheRangeRead) {
  Use("u1", "mcp__quav__read_session", {{"session_id", "s9"}, {"after", 4}});
  harness::Tool t = NextTool();
  EXPECT_EQ(t.Summary, "s9 after 4");
  Result("u1", false, R"({"messages":[{"seq":5,"text":"one"}]})");
  t = NextTool();
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Output, "5-5");
}

TEST_F(ToolsRunTest, BackgroundShellThroughItsTask) {
  base::TempDir tmp("quav-tools");
  const std::string file = tmp.path() + "/b1.output";
  {
    std::lock_guard lock(run->mu);
    // Use calls toolUseLocked directly, which does not touch asked, so the id is put in by hand.
    // The end of the turn is later checked to clear it.
    run->asked.insert("u1");  // as the assistant event records it
  }
  Use("u1", "Bash",
      {{"command", "make all"}, {"description", "Build"}, {"run_in_background", true}});
  harness::Tool t = NextTool();
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.Background, "shell");
  EXPECT_EQ(t.Description, "Build");

  // The result names the output file and leaves the call running.
  Result("u1", false,
         "Command running in background with ID: b1. Output is being written to: " + file + ".");
  // Only one observation follows this result: the one for the new file. The sentence's closing dot
  // must not become part of the path.
  t = NextTool();
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.OutputFile, file);
  EXPECT_EQ(t.Output, "");

  System({{"subtype", "task_started"},
          {"task_id", "b1"},
          {"task_type", "local_bash"},
          {"tool_use_id", "u1"},
          {"description", "Build"}});
  // The count of background work comes before the tool's own observation, both when the task
  // starts and when it ends.
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindBackground);
  EXPECT_EQ(o.Background, 1);
  t = NextTool();
  EXPECT_EQ(t.ID, "u1");
  EXPECT_EQ(t.Task, "b1");
  EXPECT_EQ(t.Background, "shell");
  EXPECT_EQ(t.Status, "running");

  // A normal turn end leaves it running.
  {
    std::lock_guard lock(run->mu);
    Observation end;
    end.Kind = KindTurnEnded;
    run->endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(end));
    EXPECT_TRUE(run->asked.empty());
  }
  // No tool observation stands between the end of the call to endTurnLocked and this one, which is
  // the proof that the background call was not stopped.
  EXPECT_EQ(Next(obs).Kind, KindTurnEnded);
  EXPECT_EQ(Next(obs).Kind, KindReady);

  // Written before the end event because taskEndedLocked reads the file at that moment. The
  // trailing newlines are missing from the expected output.
  base::WriteFileAtomic(file, "compiling\nlinked\n\n");
  // "running" is not an end status, so this update emits nothing and the next observation is
  // already the count of 0.
  System({{"subtype", "task_updated"}, {"task_id", "b1"}, {"patch", {{"status", "running"}}}});
  System({{"subtype", "task_notification"}, {"task_id", "b1"}, {"status", "completed"}});
  o = Next(obs);
  EXPECT_EQ(o.Kind, KindBackground);
  EXPECT_EQ(o.Background, 0);
  t = NextTool();
  EXPECT_EQ(t.Status, "completed");
  EXPECT_EQ(t.Output, "compiling\nlinked");
  // The first end removed b1 from tasks, so this second one finds nothing and can't turn a
  // completed call into a failed one.
  System({{"subtype", "task_notification"}, {"task_id", "b1"}, {"status", "failed"}});
  Quiet();
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->tasks.empty());
}

TEST_F(ToolsRunTest, TaskOfACallNeverSeen) {
  System({{"subtype", "task_started"},
          {"task_id", "b7"},
          {"task_type", "local_bash"},
          {"tool_use_id", "gone"},
          {"description", "Run the tests\nverbosely"}});
  // The tool_use_id "gone" matches no stored call, so the call is made from the task itself and
  // takes the turn that is open, t1.
  harness::Tool t = NextTool();
  EXPECT_EQ(t.ID, "task:b7");
  EXPECT_EQ(t.Name, "Bash");
  EXPECT_EQ(t.Summary, "Run the tests " + kEllipsis);
  // Summary and description would both come from the same event text, so the description is left
  // out.
  EXPECT_EQ(t.Description, "");
  EXPECT_EQ(t.Background, "shell");
  EXPECT_EQ(t.Task, "b7");

  System({{"subtype", "task_started"},
          {"task_id", "m1"},
          {"task_type", "monitor_ws"},
          {"description", "Watch"}});
  t = NextTool();
  EXPECT_EQ(t.ID, "task:m1");
  EXPECT_EQ(t.Name, "Monitor");
  EXPECT_EQ(t.Background, "monitor");

  // Statuses that are not an end change nothing; killed stops it.
  System({{"subtype", "task_updated"}, {"task_id", "b7"}, {"patch", {{"status", "pending"}}}});
  // Sent right after the "pending" update; had that one emitted anything, the observation read
  // below would not show "stopped".
  System({{"subtype", "task_updated"}, {"task_id", "b7"}, {"patch", {{"status", "killed"}}}});
  t = NextTool();
  EXPECT_EQ(t.ID, "task:b7");
  EXPECT_EQ(t.Status, "stopped");

  // Tasks of subagents, of no call, and of other types are left alone here.
  System({{"subtype", "task_started"},
          {"task_id", "b8"},
          {"task_type", "local_bash"},
          {"owned_by_subagent", true}});
  System({{"subtype", "task_notification"}, {"task_id", "zz"}, {"status", "completed"}});
  Quiet();
  std::lock_guard lock(run->mu);
  // taskStartedLocked handles a subagent's task by ignoring it, before any call is made for it.
  EXPECT_FALSE(run->tools.contains("task:b8"));
}

TEST_F(ToolsRunTest, MonitorCallTakesTheMonitorKind) {
  Use("u1", "Monitor", {{"command", "tail -f log"}});
  EXPECT_EQ(NextTool().Background, "monitor");
  // local_bash alone would give "shell"; the name of the stored call decides instead.
  System({{"subtype", "task_started"},
          {"task_id", "k1"},
          {"task_type", "local_bash"},
          {"tool_use_id", "u1"},
          {"description", "Follow the log"}});
  harness::Tool t = NextTool();
  EXPECT_EQ(t.Background, "monitor");
  // The call came without a description, so the task supplies one that differs from the summary.
  // The input from the call itself is kept.
  EXPECT_EQ(t.Description, "Follow the log");
  EXPECT_EQ(t.Input, "tail -f log");
}

TEST_F(ToolsRunTest, TurnEndStopsForegroundCallsRunEndStopsAll) {
  // The ids are used out of order, b before a, so that the order of the stops below can't be
  // mistaken for the order of the calls.
  Use("b", "Bash", {{"command", "sleep 1"}});
  Use("a", "Read", {{"file_path", "/x"}});
  Use("c", "Bash", {{"command", "sleep 2"}}, "t0");
  Use("d", "Bash", {{"command", "serve"}, {"run_in_background", true}});
  // Takes the four start observations; the third belongs to c, the one call made under t0.
  for (int i = 0; i < 4; ++i) NextTool(i == 2 ? "t0" : "t1");
  {
    std::lock_guard lock(run->mu);
    Observation end;
    end.Kind = KindTurnEnded;
    run->endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(end));
  }
  // The calls of the ending turn that run in the foreground, in ascending key order.
  harness::Tool t = NextTool();
  EXPECT_EQ(t.ID, "a");
  EXPECT_EQ(t.Status, "stopped");
  t = NextTool();
  EXPECT_EQ(t.ID, "b");
  EXPECT_EQ(t.Status, "stopped");
  // Neither c nor d was stopped: c belongs to another turn, and d is spared by its background kind
  // alone, as no task has started for it.
  EXPECT_EQ(Next(obs).Kind, KindTurnEnded);
  EXPECT_EQ(Next(obs).Kind, KindReady);

  {
    std::lock_guard lock(run->mu);
    // With all set, the empty turn id does not matter, and the two calls left over end in key
    // order, c and then d.
    run->stopToolsLocked("", true);
  }
  t = NextTool("t0");
  EXPECT_EQ(t.ID, "c");
  t = NextTool();
  EXPECT_EQ(t.ID, "d");
  EXPECT_EQ(t.Status, "stopped");
  Quiet();
}

}  // namespace
}  // namespace quav::session::harness::claude
