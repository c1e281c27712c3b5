// Subagents and workflow agents read from the program's files, folded incrementally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/history.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/internal/jsonl/jsonl.h"
#include "base/context.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"

namespace quav::session::harness::claude {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Names both the transcript file and the sessionId that the built lines carry; the two must agree,
// since a line with another sessionId is passed over when the file is read.
constexpr char kConv[] = "5e55a000-1111-4222-8333-444455556666";
constexpr char kStart[] = "2026-05-01T12:00:00.000Z";
// Ten minutes after kStart, so an end worked out from a duration of 45 or 90 seconds can't be
// mistaken for one taken from the time of the closing line.
constexpr char kLater[] = "2026-05-01T12:10:00.000Z";

// Dereferences the parse result without a check, so the text must be a valid RFC 3339 time.
base::Time T(const char* text) { return *base::ParseRFC3339(text); }

// The extra keys are merged last and replace the defaults of the same name. The tests use this to
// give a line another sessionId.
std::string Line(const std::string& type, const std::string& at, json extra) {
  json j = {{"type", type}, {"sessionId", kConv}, {"timestamp", at}};
  j.update(extra);
  return j.dump();
}

// An assistant line calling the Task tool.
std::string Call(const std::string& id, json input, const std::string& at = kStart,
                 const std::string& name = "Task") {
  // nlohmann::json turns a braced list of string-keyed pairs into an object, so json::array is
  // spelled out to keep the content a list of blocks even with a single block in it.
  return Line(
      "assistant", at,
      {{"message",
        {{"role", "assistant"},
         {"content",
          json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}});
}

// A user line carrying the result of a call.
std::string Result(const std::string& id, json result, const std::string& at = kLater,
                   bool error = false) {
  // The outcome travels in two places: is_error inside the message block marks a failure, while
  // toolUseResult beside the message carries the agent's id and numbers. The latter may also be a
  // plain string.
  return Line("user", at,
              {{"message",
                {{"role", "user"},
                 {"content", json::array({{{"type", "tool_result"},
                                           {"tool_use_id", id},
                                           {"is_error", error},
                                           {"content", "done"}}})}}},
               {"toolUseResult", result}});
}

// The task id is fixed at "t1", so a test that wants a match by task rather than by tool use must
// give its agent that id. The rest goes in just before the closing tag.
std::string Notice(const std::string& use, const std::string& status,
                   const std::string& rest = "") {
  return "<task-notification>\n<task-id>t1</task-id>\n<tool-use-id>" + use +
         "</tool-use-id>\n<status>" + status + "</status>\n" + rest + "</task-notification>";
}

// A queued task notice as the program writes it when the agent is busy.
std::string Queued(const std::string& text, json usage, const std::string& at = kLater) {
  return Line("attachment", at,
              {{"attachment", {{"type", "queued_command"}, {"prompt", text}, {"usage", usage}}}});
}

// GoogleTest builds a new fixture for each test, so no state crosses tests. Within one test the
// same adapter answers each Rows call, which lets the tests see what it remembers between reads.
class ActivityTest : public ::testing::Test {
 protected:
  std::string Rel() const { return "projects/-work/" + std::string(kConv) + ".jsonl"; }
  std::string Path() const { return dir.path() + "/" + Rel(); }
  // A new file (another inode) put in the transcript's place.
  void Write(const std::vector<std::string>& lines) {
    fs::create_directories(dir.path() + "/projects/-work");
    {
      // The inner block closes the stream before the rename, so the whole text is written out by
      // the time the file appears under its real name.
      std::ofstream out(Path() + ".new", std::ios::binary | std::ios::trunc);
      for (const std::string& l : lines) out << l << "\n";
    }
    fs::rename(Path() + ".new", Path());
  }
  // Keeps the same file and only makes it longer, unlike Write. The adapter can then go on from
  // where it stopped instead of starting over.
  void Append(const std::vector<std::string>& lines) {
    std::ofstream out(Path(), std::ios::binary | std::ios::app);
    for (const std::string& l : lines) out << l << "\n";
  }
  // The spec gives "/nowhere" although the transcript lies under "-work", so the file has to be
  // found through the conversation id and the config directory. Errors from the adapter pass
  // straight through to the test.
  std::vector<Subagent> Rows(bool live = true) {
    return adapter.Subagents(
        base::Context(),
        ActivitySpec{kConv, "/nowhere", {{"CLAUDE_CONFIG_DIR", dir.path()}}, live});
  }
  // The folder of a workflow run's journal and agent files.
  std::string RunDir(const std::string& run) const {
    return dir.path() + "/projects/-work/" + kConv + "/subagents/workflows/" + run;
  }

  // Declared before the adapter, so it is destroyed after it: members go in reverse order.
  base::TempDir dir{"claude_activity"};
  Adapter adapter;
};

// The result of a background call only reports that the agent was launched. The row takes its id
// and model from there, but its end and its numbers have to wait for the notice.
TEST_F(ActivityTest, BackgroundCallEndedByTaskNotice) {
  Write({Call("toolu_bg", {{"description", "Scan repo"}, {"run_in_background", true}}),
         Result("toolu_bg",
                {{"agentId", "agent_bg"}, {"resolvedModel", "model-s"}, {"totalTokens", 9}})});
  std::vector<Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "agent_bg");
  EXPECT_EQ(rows[0].Label, "Scan repo");
  EXPECT_EQ(rows[0].Status, "unknown");
  EXPECT_EQ(rows[0].Model, "model-s");
  EXPECT_EQ(rows[0].StartedAt, T(kStart));
  EXPECT_EQ(rows[0].EndedAt, base::Time{});
  // The 9 tokens in the launch result are not taken as the agent's total.
  EXPECT_EQ(rows[0].Tokens, 0);

  // The notice arrives as a queued command; its usage part fills what its numbers leave out.
  Append({Queued(Notice("toolu_bg", "completed",
                        "<total_tokens>1</total_tokens><usage><total_tokens>1234</total_tokens>"
                        "<tool_uses> 7 </tool_uses><tool_uses>9</tool_uses></usage>"),
                 {{"durationMs", 45000}, {"toolUses", 0}})});
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "completed");
  // The 1234 inside the usage element wins over the 1 that stands before it.
  EXPECT_EQ(rows[0].Tokens, 1234);
  // The attachment's toolUses of 0 counts as not given, so the text decides: the first tool_uses
  // is taken with its spaces trimmed, and the later 9 is ignored.
  EXPECT_EQ(rows[0].ToolUses, 7);
  // The attachment's 45000 ms is added to the start. Without a duration the end would be the
  // notice's own time, kLater.
  EXPECT_EQ(rows[0].EndedAt, T(kStart) + seconds(45));
}

TEST_F(ActivityTest, CallsAndResults) {
  // Covers both tool names that make an agent, "Task" and "Agent", next to "Bash", which makes
  // none. The last call resumes a1, and its result is an error given as plain text, so the id can
  // come only from the resume input.
  Write({
      Call("toolu_a", {{"subagent_type", "Explore"}}),
      Call("toolu_b", {{"description", "Fix"}}, kStart, "Agent"),
      Call("toolu_c", {{"description", "Bash is no agent"}}, kStart, "Bash"),
      Result("toolu_a", {{"agentId", "a1"},
                         {"totalDurationMs", 90000},
                         {"totalTokens", 500},
                         {"totalToolUseCount", 3},
                         {"usage",
                          {{"input_tokens", 1},
                           {"cache_creation_input_tokens", 2},
                           {"cache_read_input_tokens", 3},
                           {"output_tokens", 4}}}}),
      Result("toolu_b", {{"agentId", "a2"}, {"isAsync", true}}),
      Call("toolu_d", {{"description", "Again"}, {"resume", "a1"}}, kLater),
      Result("toolu_d", json("a plain text result"), "2026-05-01T12:11:00Z", true),
  });
  std::vector<Subagent> rows = Rows();
  // Four calls leave two rows: Bash adds none, and the resumed call takes over the row of a1
  // instead of adding a third.
  ASSERT_EQ(rows.size(), 2u);
  // The resumed agent's row replaced the first one in its place.
  EXPECT_EQ(rows[0].ID, "a1");
  EXPECT_EQ(rows[0].Label, "Again");
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].StartedAt, T(kLater));
  // A plain text result has no duration, so the end falls back to the time of the result line.
  EXPECT_EQ(rows[0].EndedAt, T("2026-05-01T12:11:00Z"));
  EXPECT_EQ(rows[1].ID, "a2");
  // An isAsync result is treated like a background launch: the agent was started, but nothing
  // tells how it ended.
  EXPECT_EQ(rows[1].Status, "unknown");

  // Without the resume, the first call's own numbers: the end 90 s after the start.
  Write({Call("toolu_a", {{"subagent_type", "Explore"}}),
         Result("toolu_a", {{"agentId", "a1"},
                            {"totalDurationMs", 90000},
                            {"totalTokens", 500},
                            {"totalToolUseCount", 3},
                            {"usage",
                             {{"input_tokens", 1},
                              {"cache_creation_input_tokens", 2},
                              {"cache_read_input_tokens", 3},
                              {"output_tokens", 4}}}})});
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // With no description in the call, the label falls back to the subagent_type.
  EXPECT_EQ(rows[0].Label, "Explore");
  EXPECT_EQ(rows[0].Status, "completed");
  EXPECT_EQ(rows[0].EndedAt, T(kStart) + seconds(90));
  EXPECT_EQ(rows[0].Tokens, 500);
  EXPECT_EQ(rows[0].ToolUses, 3);
  // The fields run input, cache read, cache creation, output, so the 3 read from the cache comes
  // before the 2 written to it, the reverse of the JSON above.
  EXPECT_EQ(rows[0].Usage, (SubagentUsage{1, 3, 2, 4}));
}

TEST_F(ActivityTest, NoticeStatusWords) {
  struct Case {
    std::string status;
    std::string want;
  };
  // "killed" and "stopped" fold into one status. An empty status is not an end, so the row must
  // stay as the launch result left it.
  for (const Case& c : std::vector<Case>{{"completed", "completed"},
                                         {"failed", "failed"},
                                         {"killed", "stopped"},
                                         {"stopped", "stopped"},
                                         {"", "running"}}) {
    SCOPED_TRACE(c.status);
    // The notice names tool use "other" (not a call) and task "t1": no row has that id yet, so
    // the row is matched by its id after the result named it.
    Write({Call("toolu_x", {{"description", "bg"}, {"run_in_background", true}}),
           Result("toolu_x", {{"agentId", "t1"}}),
           Line("user", kLater,
                {{"message", {{"role", "user"}, {"content", "  " + Notice("other", c.status)}}}})});
    std::vector<Subagent> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // "running" in the table means that the notice ended nothing. The row then still reads
    // "unknown", because a background call whose result has arrived is no longer known to run.
    EXPECT_EQ(rows[0].Status, c.want == "running" ? "unknown" : c.want);
    // These notices carry no duration, so the end is the time of the line they came in.
    EXPECT_EQ(rows[0].EndedAt, c.want == "running" ? base::Time{} : T(kLater));
  }
}

TEST_F(ActivityTest, LiveOrNotAndTheConversation) {
  // The first two lines, one of another session and one of a sidechain, must not add a row ahead
  // of the call, which is expected at index 0.
  Write({Line("user", kStart, {{"sessionId", "another"}}),
         Line("assistant", kStart, {{"isSidechain", true}}),
         Call("toolu_r", {{"description", "Run"}})});
  EXPECT_EQ(Rows(true)[0].Status, "running");
  // The same file gives another status here: a call without a result counts as running only while
  // the session is live.
  EXPECT_EQ(Rows(false)[0].Status, "unknown");

  // A file in which no line belongs to the conversation is an error of its own, not an empty list.
  Write({Line("user", kStart, {{"sessionId", "another"}})});
  EXPECT_TRUE(base::Throws([&] { Rows(); }, ErrNoPersonConversation));
  // The broken line ends in a newline and has a good one after it, so it can't pass for a line
  // still being written, and the whole answer fails.
  Write({Call("toolu_r", {{"description", "Run"}}), "{\"type\":\"user\",", Call("toolu_s", {})});
  EXPECT_TRUE(base::Throws([&] { Rows(); }, jsonl::ErrInvalid));
  // A sessionId of the wrong type makes the line invalid, since it can't be told whose line it is.
  // A timestamp of the wrong type is forgiven, as the DecodeLine test shows.
  Write({R"({"type":"user","sessionId":7})"});
  EXPECT_TRUE(base::Throws([&] { Rows(); }, jsonl::ErrInvalid));

  // An empty id or one with a path separator gives the same ENOENT as a well-formed id that has no
  // transcript, so callers have one case to handle.
  for (const std::string bad : {"", "x/y", "x\\y"}) {
    EXPECT_TRUE(base::ThrowsErrno(
        [&] {
          adapter.Subagents(base::Context(),
                            ActivitySpec{bad, "/", {{"CLAUDE_CONFIG_DIR", dir.path()}}, true});
        },
        ENOENT));
  }
  EXPECT_TRUE(base::ThrowsErrno(
      [&] {
        adapter.Subagents(base::Context(),
                          ActivitySpec{"missing", "/", {{"CLAUDE_CONFIG_DIR", dir.path()}}, true});
      },
      ENOENT));
}

TEST_F(ActivityTest, OnlyAppendedLinesAreFolded) {
  // JSON allows leading white space, so the 200 spaces still decode. They put distance between the
  // label edited below and the end of the part already folded.
  Write({Call("toolu_1", {{"description", "AAAA"}}),
         std::string(200, ' ') + Line("system", kStart, {{"pad", "x"}})});
  ASSERT_EQ(Rows()[0].Label, "AAAA");
  // Changed in place far from the end: never read again. The appended call is.
  {
    std::fstream f(Path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // Reading and writing share one file position, so the stream must be moved back before the
    // write. "BBBB" is as long as "AAAA", which leaves the size and the later offsets unchanged.
    f.seekp(static_cast<std::streamoff>(all.find("AAAA")));
    f << "BBBB";
  }
  Append({Call("toolu_2", {{"description", "Two"}})});
  std::vector<Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The old label shows that the row came from memory and not from a second read of the file.
  EXPECT_EQ(rows[0].Label, "AAAA");
  EXPECT_EQ(rows[1].Label, "Two");
  // A file rewritten is folded from its start.
  Write({Call("toolu_9", {{"description", "New"}})});
  rows = Rows();
  // The rows of the replaced file are dropped along with its lines; otherwise there would be
  // three.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Label, "New");
}

TEST_F(ActivityTest, LargeTranscriptDecodedSideBySide) {
  // Over the size from which lines are decoded on several threads; they are still folded in
  // file order.
  std::vector<std::string> lines;
  // One filler line is a little over 4000 bytes, so 1400 of them come to more than 5.6 million,
  // above the 5 MiB (5242880 bytes) asserted below.
  const std::string pad =
      Line("user", kStart, {{"message", {{"content", std::string(4000, 'p')}}}});
  for (int i = 0; i < 1400; ++i) {
    lines.push_back(pad);
    // True for 0, 100 and so on up to 1300, which gives 14 agents spread over the whole file, so
    // lines decoded by different threads have to be put back in order.
    if (i % 100 == 0) {
      const std::string id = "toolu_" + std::to_string(i);
      lines.push_back(Call(id, {{"description", "agent " + std::to_string(i)}}));
      lines.push_back(Result(id, {{"agentId", "ag" + std::to_string(i)}, {"totalTokens", i + 1}}));
    }
  }
  Write(lines);
  ASSERT_GT(fs::file_size(Path()), uintmax_t{5} << 20);
  std::vector<Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 14u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ID, "ag" + std::to_string(i * 100));
    EXPECT_EQ(rows[i].Label, "agent " + std::to_string(i * 100));
    // The count is tied to the index, so a result joined to the wrong call would show: row 3 comes
    // from i = 300 and must have 301 tokens.
    EXPECT_EQ(rows[i].Tokens, static_cast<int64_t>(i * 100 + 1));
  }
}

class ActivityWorkflowTest : public ActivityTest {
 protected:
  void Journal(const std::string& run, const std::vector<json>& lines) {
    fs::create_directories(RunDir(run));
    std::ofstream out(RunDir(run) + "/journal.jsonl", std::ios::binary | std::ios::trunc);
    for (const json& l : lines) out << l.dump() << "\n";
  }
  // Sets a fixed modification time, because the adapter judges by size and time whether an agent
  // file changed. Two writes of equal length and equal sec look like the same file to it.
  void File(const std::string& run, const std::string& name, const std::string& bytes,
            int64_t sec = 1000) {
    const std::string p = RunDir(run) + "/" + name;
    // The temporary stream closes at the end of this statement. Were it still open, a later flush
    // would overwrite the time set below.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // The input side is fixed at 10 plus 5 read from the cache, so the token total of a row is 15
  // plus the given output.
  static std::string AgentLine(const std::string& at, const std::string& model, int out) {
    return json({{"type", "assistant"},
                 {"timestamp", at},
                 {"message",
                  {{"model", model},
                   {"usage",
                    {{"input_tokens", 10},
                     {"cache_creation_input_tokens", 0},
                     {"cache_read_input_tokens", 5},
                     {"output_tokens", out}}}}}})
        .dump();
  }
};

TEST_F(ActivityWorkflowTest, RunsAgentsAndMeasurements) {
  const std::string run = "wf_abc123";
  // The Workflow call gets no row itself; its results name the run whose journal is read.
  // "wf_abcde" is one character too short for a run id, and the last result can't rename a run
  // already known as "review".
  Write({Call("toolu_w", {{"description", "start workflow"}}, kStart, "Workflow"),
         Result("toolu_w", {{"runId", "wf_abcde"}, {"workflowName", "short"}}),
         Result("toolu_w", {{"runId", run}, {"workflowName", "review"}, {"taskType", "remote"}}),
         Result("toolu_w", {{"runId", run}, {"workflowName", "review"}}),
         Result("toolu_w",
                {{"runId", run}, {"workflowName", "again"}, {"taskType", "local_workflow"}})});
  // A start entry opens a row, and a result or failed entry closes it. The notes change nothing:
  // ag1 keeps its first label and phase, and a note without an agentId is passed over.
  Journal(run, {{{"type", "start"}, {"agentId", "ag1"}, {"label", "Reader"}, {"phase", "read"}},
                {{"type", "start"}, {"agentId", "ag.2"}, {"label", "Dotted"}},
                {{"type", "note"}, {"agentId", "ag1"}, {"label", "Renamed"}, {"phase", "other"}},
                {{"type", "note"}},
                {{"type", "result"}, {"agentId", "ag1"}},
                {{"type", "start"}, {"agentId", "ag3"}, {"label", "Failing"}},
                {{"type", "failed"}, {"agentId", "ag3"}}});
  File(run, "agent-ag1.meta.json", R"({"model":"meta-model"})");
  // The plain user lines at both ends carry the times, while model and usage come from the
  // assistant line between them. The "<synthetic>" line is newer but must supply neither.
  File(run, "agent-ag1.jsonl",
       json({{"type", "user"}, {"timestamp", "2026-05-01T12:01:00Z"}}).dump() + "\n" +
           AgentLine("2026-05-01T12:02:00Z", "model-x", 20) + "\n" +
           AgentLine("2026-05-01T12:03:00Z", "<synthetic>", 99) + "\n" +
           json({{"type", "user"}, {"timestamp", "2026-05-01T12:04:00Z"}}).dump() + "\n");
  // The dot makes "ag.2" an id that agentID refuses, so this file must stay unread although its
  // name fits and the journal lists the agent.
  File(run, "agent-ag.2.meta.json", R"({"model":"never"})");
  File(run, "agent-ag3.meta.json", R"({"model":"meta-3"})");
  std::vector<Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "ag1");
  EXPECT_EQ(rows[0].Label, "Reader");
  EXPECT_EQ(rows[0].Phase, "read");
  EXPECT_EQ(rows[0].RunID, run);
  EXPECT_EQ(rows[0].RunLabel, "review");
  EXPECT_EQ(rows[0].Status, "completed");
  // The transcript's model takes precedence over "meta-model" from the meta file.
  EXPECT_EQ(rows[0].Model, "model-x");
  EXPECT_EQ(rows[0].StartedAt, T("2026-05-01T12:01:00Z"));
  EXPECT_EQ(rows[0].EndedAt, T("2026-05-01T12:04:00Z"));
  EXPECT_EQ(rows[0].Usage, (SubagentUsage{10, 5, 0, 20}));
  // 10 input, 5 read from the cache, 0 written to it and 20 output; the 99 of the synthetic line
  // is left out.
  EXPECT_EQ(rows[0].Tokens, 35);
  EXPECT_EQ(rows[1].ID, "ag.2");
  EXPECT_EQ(rows[1].Model, "");  // never measured
  EXPECT_EQ(rows[1].Status, "running");
  EXPECT_EQ(rows[2].Status, "failed");
  EXPECT_EQ(rows[2].Model, "meta-3");  // no transcript: the meta file's model only
  EXPECT_EQ(rows[2].StartedAt, base::Time{});

  // An agent file left unchanged (same size and time) is not read again; a changed one is.
  File(run, "agent-ag3.meta.json", R"({"model":"meta-9"})");
  // "meta-9" is as long as "meta-3" and File sets the same time again, so the remembered model is
  // still given.
  EXPECT_EQ(Rows()[2].Model, "meta-3");
  // Both size and time differ now, so the file is read again.
  File(run, "agent-ag3.meta.json", R"({"model":"meta-3b"})", 2000);
  EXPECT_EQ(Rows()[2].Model, "meta-3b");

  // A journal line that does not decode fails the answer; a run whose journal is missing has
  // no rows.
  std::ofstream(RunDir(run) + "/journal.jsonl", std::ios::app) << "{oops\n";
  EXPECT_TRUE(base::Throws([&] { Rows(); }, jsonl::ErrInvalid));
  // With the folder gone, the run still known from the transcript gives no rows and raises no
  // error.
  fs::remove_all(RunDir(run));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ActivityWorkflowTest, EndedContextStopsTheRead) {
  const std::string run = "wf_cancel";
  // The workflow result has no call before it, yet the run is still picked up: the runId in the
  // result is enough.
  Write({Call("toolu_1", {{"description", "One"}}),
         Result("toolu_w", {{"runId", run}, {"workflowName", "w"}})});
  Journal(run, {{{"type", "start"}, {"agentId", "ag1"}, {"label", "A"}}});
  ASSERT_EQ(Rows().size(), 2u);
  std::stop_source stop;
  // Stopped before the call begins, so the read has to notice the stop by itself and can't return
  // rows it already holds.
  stop.request_stop();
  const base::Context ended = base::Context().WithStop(stop.get_token());
  const ActivitySpec spec{kConv, "/", {{"CLAUDE_CONFIG_DIR", dir.path()}}, true};
  EXPECT_TRUE(base::Throws([&] { adapter.Subagents(ended, spec); }, base::ErrCanceled));
  EXPECT_TRUE(base::Throws([&] { adapter.ConversationTitle(ended, spec); }, base::ErrCanceled));
  // What was folded stays usable.
  Append({Call("toolu_2", {{"description", "Two"}})});
  // The two calls and the workflow agent. The cancelled read neither lost the first call nor kept
  // the appended one from being folded.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(ActivityWorkflowTest, AgentTranscriptReadFromItsEdges) {
  const std::string run = "wf_edges1";
  Write({Result("toolu_w", {{"runId", run}, {"workflowName", "w"}})});
  Journal(run, {{{"type", "start"}, {"agentId", "big"}, {"label", "Big"}},
                {{"type", "start"}, {"agentId", "early"}, {"label", "Early"}}});
  // The newest lines decide; the middle of a large transcript is never needed.
  std::string big = json({{"type", "user"}, {"timestamp", "2026-05-01T12:00:30Z"}}).dump() + "\n";
  big += AgentLine("2026-05-01T12:01:00Z", "old-model", 1) + "\n";
  // These 40 MiB are not JSON, so an attempt to decode the middle would meet an invalid line. The
  // good lines on either side must be enough.
  big += std::string(40 << 20, 'x') + "\n";
  big += AgentLine("2026-05-01T12:05:00Z", "new-model", 5) + "\n";
  File(run, "agent-big.jsonl", big);
  // A broken line in an agent's transcript costs only what it would have told, here the start
  // time. In the conversation's transcript or in a journal it fails the whole answer.
  File(run, "agent-early.jsonl", "{broken\n" + AgentLine("1999-12-31T23:00:00Z", "m", 1) + "\n");
  std::vector<Subagent> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Model, "new-model");
  EXPECT_EQ(rows[0].StartedAt, T("2026-05-01T12:00:30Z"));
  // 10 + 5 + 5 from the newest assistant line alone; usage is not summed over the transcript.
  EXPECT_EQ(rows[0].Tokens, 20);
  EXPECT_EQ(rows[0].EndedAt, base::Time{});  // still running: no end
  EXPECT_EQ(rows[1].Model, "m");
  EXPECT_EQ(rows[1].StartedAt, base::Time{});  // the first line has no time
}

TEST(ActivityRoutines, PatternsAndTimes) {
  // White space may stand before the tag but other text may not, so a message that merely quotes a
  // notice is not taken for one.
  EXPECT_TRUE(taskNotice(" \n\t<task-notification>x"));
  EXPECT_FALSE(taskNotice("x<task-notification>"));
  // After "wf_" come at least six lowercase letters, digits or hyphens, and the whole id must
  // match, so a prefix or a trailing newline is refused.
  for (auto [id, want] : std::vector<std::pair<std::string, bool>>{{"wf_abcde", false},
                                                                   {"wf_abcdef", true},
                                                                   {"wf_ab-12-x", true},
                                                                   {"wf_ABCDEF", false},
                                                                   {"xwf_abcdef", false},
                                                                   {"wf_abcdef\n", false}}) {
    EXPECT_EQ(runID(id), want) << id;
  }
  // From 1 to 80 letters, digits, hyphens or underscores. The id becomes part of a file name, so
  // dots and slashes such as in "../x" must not get through.
  for (auto [id, want] : std::vector<std::pair<std::string, bool>>{{"a-b_C9", true},
                                                                   {"a.b", false},
                                                                   {"", false},
                                                                   {"../x", false},
                                                                   {std::string(80, 'a'), true},
                                                                   {std::string(81, 'a'), false}}) {
    EXPECT_EQ(agentID(id), want) << id;
  }
  EXPECT_EQ(stamp("2026-05-01T12:00:00Z"), T("2026-05-01T12:00:00Z"));
  // The offset is taken off: 14:00 at +02:00 is 12:00 UTC, and the half second is kept.
  EXPECT_EQ(stamp("2026-05-01T14:00:00.5+02:00"), T("2026-05-01T12:00:00.5Z"));
  // A time that parses but lies before 2000 counts as no time, just like text that doesn't parse.
  EXPECT_EQ(stamp("1999-12-31T23:59:59Z"), base::Time{});
  EXPECT_EQ(stamp("yesterday"), base::Time{});
  const base::Time s = T(kStart);
  const base::Time l = T(kLater);
  // A duration counts from the start and wins over the line's time; 0 means that none was given.
  EXPECT_EQ(endedAt(s, l, 90000), s + seconds(90));
  EXPECT_EQ(endedAt(s, l, 0), l);
  EXPECT_EQ(endedAt(l, s, 0), base::Time{});  // a line time before the start
  // Without a start there is nothing to add the duration to, so the line's time stands.
  EXPECT_EQ(endedAt({}, l, 5000), l);
  EXPECT_EQ(endedAt(s, {}, 0), base::Time{});
}

TEST(ActivityRoutines, DecodeLine) {
  // Valid JSON, but a line has to be an object.
  transcriptLine l = decodeLine(kConv, "[1]");
  EXPECT_TRUE(l.malformed);
  // A line of another session is skipped, not malformed, so it can't fail the whole read.
  l = decodeLine(kConv, R"({"type":"user","sessionId":"x"})");
  EXPECT_TRUE(l.skip);
  // The timestamp and totalTokens have the wrong type here. Each falls back to its zero value,
  // while the fields beside them, agentId and usage, are still read.
  l = decodeLine(
      kConv,
      std::string(R"({"type":"user","sessionId":")") + kConv +
          R"(","timestamp":17,"message":{"content":[{"type":"tool_result","tool_use_id":"t"}]},"toolUseResult":{"totalTokens":"many","agentId":"ag","usage":{"input_tokens":3}}})");
  ASSERT_FALSE(l.malformed);
  EXPECT_EQ(l.at, base::Time{});
  EXPECT_EQ(l.result.agentId, "ag");
  EXPECT_EQ(l.result.totalTokens, 0);
  ASSERT_TRUE(l.result.usage);
  EXPECT_EQ(l.result.usage->Input, 3);
  // Content that is a string holds no blocks to look through for calls, which noBlocks records.
  l = decodeLine(kConv, std::string(R"({"type":"assistant","sessionId":")") + kConv +
                            R"(","message":{"content":"<task-notification>"}})");
  EXPECT_TRUE(l.noBlocks);
  EXPECT_EQ(l.text, "");  // only a user line's text is a notice
}

}  // namespace
}  // namespace quav::session::harness::claude
