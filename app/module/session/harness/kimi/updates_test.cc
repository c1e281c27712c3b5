// Kimi's session updates as observations: text, tool calls, sub-agents, context, settings and
// commands.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/fixture/fuzz_channel.h"
#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using testing::Chunk;
using testing::Kinds;
using testing::Next;
using testing::Rig;
using testing::Until;

// A tool update; rawInput and content only when given.
Json ToolUpdate(const std::string& kind, const std::string& id, const std::string& title,
                const std::string& status, Json rawInput = nullptr, std::string content = {}) {
  // The status is written even when empty; the other optional fields are left out, so a test can
  // tell an absent field from an empty one.
  Json u = {{"sessionUpdate", kind}, {"toolCallId", id}, {"status", status}};
  if (!title.empty()) u["title"] = title;
  if (!rawInput.is_null()) u["rawInput"] = std::move(rawInput);
  if (!content.empty()) {
    // Content is a list of wrapped blocks; one text block is enough for these tests.
    u["content"] = Json::array(
        {Json{{"type", "content"}, {"content", {{"type", "text"}, {"text", content}}}}});
  }
  return u;
}

// Two text chunks grow one message, and the tool call between them and "Done" closes it, which
// moves the numbering from m1 to m2.
TEST(UpdatesTest, TextBecomesMessagesSplitByToolCalls) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  rig.peer->Update(Chunk("Hello"));
  rig.peer->Update(Chunk(", world"));
  // An image chunk has no text to add. It must neither emit anything nor close the message.
  rig.peer->Update(Json{{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "image"}, {"data", "x"}}}});
  rig.peer->Update(ToolUpdate("tool_call", "c1", "Read", "in_progress", {{"path", "a.md"}}));
  rig.peer->Update(Chunk("Done"));
  // Each text chunk emits the message's whole text so far, so the list is collapsed to one entry
  // per message before the kinds are compared.
  std::vector<Observation> os = testing::Collapsed(rig.Sync());
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindMessage, KindTool, KindMessage}));
  EXPECT_EQ(os[0].MessageID, "t1/m1");
  EXPECT_EQ(os[0].Text, "Hello, world");
  EXPECT_FALSE(os[0].Final);
  EXPECT_EQ(os[2].MessageID, "t1/m2");
  EXPECT_EQ(os[2].Text, "Done");
}

// A reader that appends is given a chunk on a message already shown alone: on the text last
// reported it makes the message's text so far; a tool call between starts a new message.
TEST(UpdatesTest, ChunksAloneMakeTheTextsSoFar) {
  Rig rig;
  RunSpec spec;
  // With Appending set, a message's later chunks carry only their own text instead of the text so
  // far.
  spec.Appending = true;
  rig.Ready(spec);
  rig.Prompt();
  struct Step {
    Json update;
    std::string message, whole;  // none for an update that is not text
    bool append = false;
  };
  // The first chunk of each message expects append false and later ones true. The accented letter
  // and the emoji are several bytes long, so counting characters in place of bytes would show up
  // here.
  const std::vector<Step> steps = {
      {Chunk("Hello"), "t1/m1", "Hello", false},
      {Chunk(", caf\xC3\xA9"), "t1/m1", "Hello, caf\xC3\xA9", true},
      {Chunk(" \xF0\x9F\x98\x80"), "t1/m1", "Hello, caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {ToolUpdate("tool_call", "c1", "Read", "in_progress", {{"path", "a.md"}}), "", ""},
      {Chunk("Done"), "t1/m2", "Done", false},
      {Chunk("."), "t1/m2", "Done.", true},
  };
  std::map<std::string, std::string> kept;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.update.dump());
    rig.peer->Update(step.update);
    // One observation is taken before the next update is sent, so every step is judged alone.
    Observation o = Next(rig.obs);
    if (step.message.empty()) {
      // The tool call only has to be something other than a message; its effect shows in the next
      // step, where "Done" starts m2.
      EXPECT_NE(o.Kind, KindMessage);
      continue;
    }
    ASSERT_EQ(o.Kind, KindMessage);
    EXPECT_EQ(o.MessageID, step.message);
    EXPECT_EQ(o.Append, step.append);
    // Plays the reader's part: text marked Append is added to what is kept under that message id,
    // other text replaces it. Both ways must end at the whole text.
    std::string& text = kept[o.MessageID];
    text = o.Append ? text + o.Text : o.Text;
    EXPECT_EQ(text, step.whole);
  }
}

// Five updates make four observations, since progress without new input is silent.
TEST(UpdatesTest, ToolCallRunsAndCompletes) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  rig.peer->Update(ToolUpdate("tool_call", "c1", "Bash", "in_progress",
                              {{"command", "make"}, {"description", "build"}}));
  // The call is known and this update has no raw input, so it reports nothing. Its empty title
  // leaves the name "Bash".
  rig.peer->Update(ToolUpdate("tool_call_update", "c1", "", "in_progress"));
  rig.peer->Update(ToolUpdate("tool_call_update", "c1", "", "completed", nullptr, "ok\nbuilt"));
  // An update for a call never seen makes it, and reports it running.
  rig.peer->Update(ToolUpdate("tool_call_update", "c2", "Write", "in_progress",
                              {{"path", "out.txt"}, {"content", "x"}}));
  rig.peer->Update(ToolUpdate("tool_call_update", "c2", "", "failed", nullptr, "denied"));
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTool, KindTool, KindTool, KindTool}));
  EXPECT_EQ(os[0].Tool->Status, "running");
  EXPECT_EQ(os[0].Tool->Name, "Bash");
  EXPECT_EQ(os[0].Tool->Summary, "make");
  EXPECT_EQ(os[0].Tool->Description, "build");
  EXPECT_EQ(os[0].Tool->Input, "make");
  EXPECT_EQ(os[1].Tool->Status, "completed");
  // The output is shown because the call has input text, the command "make".
  EXPECT_EQ(os[1].Tool->Output, "ok\nbuilt");
  EXPECT_EQ(os[2].Tool->ID, "c2");
  EXPECT_EQ(os[2].Tool->Status, "running");
  // The relative path is resolved to an absolute one before it is reported as an edit.
  EXPECT_THAT(os[2].Tool->Edits, ::testing::ElementsAre("/tmp/out.txt"));
  EXPECT_EQ(os[3].Tool->Status, "failed");
  EXPECT_EQ(os[3].Tool->Output, "");  // no input text: no output shown
  // calls and running belong to the run and are guarded by mu, so the test takes the lock before
  // looking.
  std::lock_guard lock(rig.run->mu);
  // Completed and failed calls alike must be gone from both; a leftover would keep a finished call
  // counted as running.
  EXPECT_TRUE(rig.run->calls.empty());
  EXPECT_TRUE(rig.run->active->running.empty());
}

TEST(UpdatesTest, ArgumentsFromContentUntilRawInputComes) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  rig.peer->Update(
      ToolUpdate("tool_call", "c1", "Grep", "in_progress", nullptr, R"({"pattern":"TODO"})"));
  rig.peer->Update(ToolUpdate("tool_call_update", "c1", "", "in_progress", {{"pattern", "FIXME"}}));
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTool, KindTool}));
  EXPECT_EQ(os[0].Tool->Summary, "TODO");
  EXPECT_EQ(os[1].Tool->Summary, "FIXME");
}

// Covers both ways text becomes a command result: a command whose every chunk is one, and a
// command answered with the unknown-command text.
TEST(UpdatesTest, CommandAnswersAreCommandResults) {
  Rig rig;
  rig.Ready();
  Input in;
  in.Kind = InputCommand;
  in.Text = "/status";
  rig.run->Submit(base::Context(), in);
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  Json prompt = rig.peer->TakeRequest("session/prompt");
  // The two chunks must stay two results; joined as a message they would lose the boundary between
  // them.
  rig.peer->Update(Chunk("Model: k2"));
  rig.peer->Update(Chunk("Context: 12%"));
  rig.peer->Reply(prompt, Json{{"stopReason", "end_turn"}});
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindCommandResult, KindCommandResult,
                                                     KindTurnEnded, KindReady}));
  EXPECT_EQ(os[0].Command, "status");
  // The second result holds its own text alone, not the text so far as a message would.
  EXPECT_EQ(os[1].Text, "Context: 12%");

  // A command Kimi does not know is answered by Kimi with its unknown-command text.
  in.Text = "/frobnicate now";
  rig.run->Submit(base::Context(), in);
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  prompt = rig.peer->TakeRequest("session/prompt");
  {
    // The prompt is still awaited here, which gives the empty check at the end its meaning. The
    // inner scope frees mu before the next update, which needs it.
    std::lock_guard lock(rig.run->mu);
    EXPECT_EQ(rig.run->awaiting.size(), 1u);
  }
  // The text has to begin the chunk to be recognised. It also ends the waiting, though the prompt
  // gets no reply in this test.
  rig.peer->Update(Chunk("Unknown ACP command: /frobnicate"));
  os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindCommandResult}));
  // The name is kept without the slash and without the argument "now".
  EXPECT_EQ(os[0].Command, "frobnicate");
  std::lock_guard lock(rig.run->mu);
  EXPECT_TRUE(rig.run->awaiting.empty());
}

// Each update is turned away at a different check, and together they must leave no observation at
// all.
TEST(UpdatesTest, IgnoredUpdates) {
  Rig rig;
  rig.Ready();
  // A well-formed chunk for another session stops at the session comparison.
  rig.peer->Update(Chunk("not ours"), "other-session");
  // No prompt was sent, so there is no turn for a tool call or for text to belong to.
  rig.peer->Update(ToolUpdate("tool_call", "c1", "Bash", "in_progress", {{"command", "ls"}}));
  rig.peer->Update(Chunk("no turn runs"));
  // A size without a used count is not worth a context report.
  rig.peer->Update(Json{{"sessionUpdate", "usage_update"}, {"size", 100}});
  // This mode is the one the run already holds, so nothing changes. The empty option list below is
  // dropped as well, instead of wiping the options held.
  rig.peer->Update(Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "default"}});
  rig.peer->Update(
      Json{{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array()}});
  rig.peer->Notify("session/other", Json::object());
  // The method and session are right but there is no update to read, so readUpdate fails before
  // the lock is taken.
  rig.peer->Notify("session/update", Json{{"sessionId", testing::kSession}});
  rig.peer->Say("not json at all");
  EXPECT_TRUE(rig.Sync().empty());
}

// Context is reported with or without a turn, while settings and commands are reported as they
// change once the run is ready.
TEST(UpdatesTest, ContextSettingsAndCommands) {
  Rig rig;
  rig.Ready();
  // No turn runs and no size is given, so the report has an empty turn id and window 0.
  rig.peer->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 1200}});
  std::vector<Observation> idle = rig.Sync();
  ASSERT_EQ(Kinds(idle), (std::vector<ObservationKind>{KindContext}));
  EXPECT_EQ(idle[0].TurnID, "");
  EXPECT_EQ(idle[0].Tokens, 1200);
  EXPECT_EQ(idle[0].Window, 0);
  rig.Prompt();
  rig.peer->Update(Json{{"sessionUpdate", "usage_update"}, {"used", 1500}, {"size", 262144}});
  // The mode comes as an id and is reported by its label, "Ask When Needed".
  rig.peer->Update(Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "yolo"}});
  Json options = testing::DefaultOptions();
  // Only the second option is changed, and it shows up as the Effort in the settings.
  options[1]["currentValue"] = "on";
  rig.peer->Update(Json{{"sessionUpdate", "config_option_update"}, {"configOptions", options}});
  // The run is ready, so the list is emitted at once; earlier it would only have been kept.
  rig.peer->Update(Json{{"sessionUpdate", "available_commands_update"},
                        {"availableCommands", {{{"name", "init"}, {"description", "Init"}}}}});
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os),
            (std::vector<ObservationKind>{KindContext, KindSettings, KindSettings, KindCommands}));
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Window, 262144);
  EXPECT_EQ(os[1].Mode, "Ask When Needed");
  EXPECT_EQ(os[2].Effort, "on");
  ASSERT_EQ(os[3].Commands.size(), 1u);
  EXPECT_EQ(os[3].Commands[0].Description, "Init");
}

// Three calls cover a sub-agent that goes on in the background, one that completes and one whose
// output gives no status. None of them may appear as an ordinary tool.
TEST(UpdatesTest, AgentToolIsReportedAsASubagent) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  // The input comes with the second update: the sub-agent is reported running then.
  rig.peer->Update(ToolUpdate("tool_call", "a1", "Agent", "pending"));
  rig.peer->Update(ToolUpdate("tool_call_update", "a1", "", "in_progress",
                              {{"subagent_type", "coder"}, {"description", "Fix the bug"}}));
  // The call ends but the sub-agent does not, so no end is reported. That is why a1 has one
  // observation and the others two.
  rig.peer->Update(ToolUpdate("tool_call_update", "a1", "", "completed", nullptr,
                              "agent_id: x\nstatus: running"));
  // A kind read from the title; its end read from the output.
  rig.peer->Update(ToolUpdate("tool_call", "a2", "Agent", "pending"));
  // An empty object still counts as raw input and opens the sub-agent. With no subagent_type in
  // it, the kind is cut out of the title: "explore".
  rig.peer->Update(ToolUpdate("tool_call_update", "a2", "Launching explore agent", "in_progress",
                              Json::object()));
  rig.peer->Update(
      ToolUpdate("tool_call_update", "a2", "", "completed", nullptr, "result\nstatus: completed"));
  rig.peer->Update(ToolUpdate("tool_call", "a3", "Agent", "in_progress", Json::object()));
  // The call itself completed, yet without a status line in the output the sub-agent is reported
  // as failed.
  rig.peer->Update(ToolUpdate("tool_call_update", "a3", "", "completed", nullptr, "no status"));
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSubagent, KindSubagent, KindSubagent,
                                                     KindSubagent, KindSubagent}));
  EXPECT_EQ(os[0].Subagent->ID, "a1");
  EXPECT_EQ(os[0].Subagent->Kind, "coder");
  EXPECT_EQ(os[0].Subagent->Label, "Fix the bug");
  EXPECT_EQ(os[0].Subagent->Status, "running");
  EXPECT_EQ(os[1].Subagent->ID, "a2");
  EXPECT_EQ(os[1].Subagent->Kind, "explore");
  EXPECT_EQ(os[2].Subagent->Status, "completed");
  EXPECT_EQ(os[4].Subagent->ID, "a3");
  EXPECT_EQ(os[4].Subagent->Status, "failed");
  std::lock_guard lock(rig.run->mu);
  EXPECT_EQ(rig.run->subagents.size(), 1u);  // a1 goes on in the background
  EXPECT_TRUE(rig.run->subagents.contains("a1"));
}

// ExitPlanMode is a quiet tool: neither its start nor its end is a tool observation. What remains
// is the settings change.
TEST(UpdatesTest, LeavingPlanMode) {
  Rig rig;
  RunSpec spec;
  rig.Ready(spec);
  rig.Prompt();
  rig.peer->Update(
      ToolUpdate("tool_call", "p1", "ExitPlanMode", "in_progress", {{"plan", "do it"}}));
  // Both the completed status and the opening words "Exited plan mode" are needed for the mode to
  // change.
  rig.peer->Update(
      ToolUpdate("tool_call_update", "p1", "", "completed", nullptr, "Exited plan mode. Go."));
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSettings}));
  EXPECT_EQ(os[0].Mode, "Always Ask");
}

}  // namespace
// Chunks of a message that come in a row in one hand-over are taken each as it came: a run given
// them together reports what a run given them one by one reports, where each chunk of a command
// Kimi answers itself is a result of its own.
TEST(UpdatesTest, ChunksTogetherAreTakenAsOneByOne) {
  // Builds a whole notification as a line of JSON, since this test feeds the run's line reader
  // directly instead of going through a Rig.
  auto line = [](const Json& update) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "s"}, {"update", update}}}}
        .dump();
  };
  // The rows hold a letter of several bytes, an empty chunk, a tool call that splits the text, a
  // chunk of blanks, and the unknown-command text cut in two so that neither half begins with all
  // of it.
  const std::vector<std::string> lines = {
      line(Chunk("Hel")),
      line(Chunk("lo, caf\xC3\xA9")),
      line(Chunk("")),
      line(ToolUpdate("tool_call", "c1", "Read", "in_progress", {{"path", "a.md"}})),
      line(Chunk("Done")),
      line(Chunk(" \n")),
      line(Chunk("Unknown ACP")),
      line(Chunk(" command: /status"))};
  // The views point into `lines`, which must stay unchanged while they are in use.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  // Plays the same lines through a fresh run and returns what it reported, so no state passes from
  // one way of reading to the other.
  auto play = [&](bool together, bool appending, bool command) {
    RunSpec spec = fixture::SinkSpec("/");
    spec.Appending = appending;
    auto run = std::make_shared<Krun>(spec, Config{});
    {
      // Sets by hand what the handshake would. With an empty session the messages would be kept
      // for later and not reported.
      std::lock_guard lock(run->mu);
      run->session = "s";
      run->ready = true;
    }
    Receiver<Observation> out = run->Observations();
    const base::Context ctx;
    Input in;
    in.Text = command ? "/status" : "go";
    if (command) in.Kind = InputCommand;
    run->Submit(ctx, in);
    if (together) {
      run->readLines(ctx, views);
    } else {
      for (std::string_view l : views) run->readLine(ctx, l);
    }
    // The run emits this marker after all lines are read, so Until has a sure place to stop.
    Observation mark;
    mark.Kind = KindReady;
    run->emit(std::move(mark));
    std::vector<std::string> got;
    for (const Observation& o : Until(out, KindReady)) {
      // Kind, message id, append mark and text all go into the string, so a difference in how text
      // was cut counts even when the joined text is equal.
      got.push_back(std::to_string(static_cast<int>(o.Kind)) + " " + o.MessageID + " " +
                    (o.Append ? "+" : "=") + o.Text);
    }
    run->Close();
    return got;
  };
  // All four pairings are tried, since commands and appending take different branches in
  // textLocked.
  for (const bool command : {false, true}) {
    for (const bool appending : {true, false}) {
      SCOPED_TRACE(std::to_string(command) + std::to_string(appending));
      const std::vector<std::string> one_by_one = play(false, appending, command);
      EXPECT_EQ(play(true, appending, command), one_by_one);
      // Two empty lists would be equal as well; finding "Done" shows that the run really reported
      // the text.
      EXPECT_THAT(one_by_one, ::testing::Contains(::testing::HasSubstr("Done")));
    }
  }
}

}  // namespace quav::session::harness::kimi
