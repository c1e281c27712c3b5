/*
 * Feeds JSON messages of type "system" into a ClaudeRun and checks the observations that come out,
 * along with the state the run keeps under run->mu. The fixture builds a ready run over a
 * PeerChannel and takes its observation receiver once, so a test reads one queue in the order
 * things were emitted. Because of that, each test has to take what a message produced before it
 * looks at the next one, and anything extra shows up as a wrong kind further on. Tests that look
 * at or change fields of the run hold its mutex while they do.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/claude_testing.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/harness.h"

namespace quav::session::harness::claude {
namespace {

using json = nlohmann::json;
using testing::Feed;
using testing::Kinds;
using testing::Next;
using testing::OpenTurn;
using testing::PeerChannel;
using testing::ReadyRun;

// The names of the reported commands: those before the adapter's own ones, which follow them
// (the names the tests report are none of the adapter's own).
std::vector<std::string> Reported(const std::vector<harness::Command>& list) {
  std::vector<std::string> out;
  for (const harness::Command& c : list) {
    for (const harness::Command& own : ownCommands()) {
      if (own.Name == c.Name) return out;
    }
    out.push_back(c.Name);
  }
  return out;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = ReadyRun(peer);
    obs = run->Observations();
  }

  // Takes the message by value, so that adding the type leaves the caller's object as it was;
  // kInit and the messages sent twice rely on that.
  void System(json j) {
    j["type"] = "system";
    Feed(*run, j);
  }
  // Asserts that nothing was emitted since the last observation taken.
  void Quiet() {
    // Silence can't be observed directly, so a message known to give one warning is sent as a
    // marker. Had anything been emitted before it, Next would return that first and the kind or
    // the text would not match. The marker is taken here, so the queue is empty again afterwards.
    System({{"subtype", "informational"}, {"content", "mark"}});
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindWarning) << KindName(o.Kind);
    EXPECT_EQ(o.Text, "mark");
  }
  // Ends the open turn directly on the run, as cancelled. The mutex is held across the call
  // because endTurnLocked expects its caller to have it.
  void EndTurn() {
    std::lock_guard lock(run->mu);
    Observation end;
    end.Kind = KindTurnEnded;
    run->endTurnLocked(ResolutionCancelled, "turn_ended", true, std::move(end));
  }

  std::shared_ptr<PeerChannel> peer = std::make_shared<PeerChannel>();
  std::shared_ptr<ClaudeRun> run;
  Receiver<Observation> obs;
};

// A complete init message without its type, which System adds. The command list holds "review"
// both with and without a slash, so that the tests can tell the reported list from the compared
// one.
const json kInit = {{"subtype", "init"},
                    {"session_id", "c1"},
                    {"cwd", "/w"},
                    {"model", "m-big"},
                    {"permissionMode", "default"},
                    {"claude_code_version", "2.1.328"},
                    {"slash_commands", {"/review", "compact", "review"}}};

// The init tests run inside a turn: an init at an idle prompt first opens a turn of the
// program's own, which is not what they are about.
TEST_F(SystemTest, InitReportsWhatChanged) {
  OpenTurn(*run, "t1");
  System(kInit);
  // One init gives up to four observations, one per group of facts, and their order is part of
  // what is checked.
  std::vector<Observation> os = Next(obs, 4);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindConversation, KindFolder, KindSettings,
                                                     KindCommands}));
  EXPECT_EQ(os[0].Conversation, "c1");
  EXPECT_EQ(os[1].Path, "/w");
  EXPECT_EQ(os[2].Model, "m-big");
  EXPECT_EQ(os[2].Mode, "default");
  EXPECT_EQ(os[2].Version, "2.1.328");
  // One name with and without its slash: one name to compare, two entries shown.
  EXPECT_EQ(Reported(os[3].Commands), (std::vector<std::string>{"review", "compact", "review"}));
  EXPECT_EQ(os[3].Commands.size(), 3 + ownCommands().size());
  {
    std::lock_guard lock(run->mu);
    // The names kept for comparison have lost their slash, are sorted and hold no duplicates:
    // "/review", "compact", "review" become "compact", "review". This is why the reordered list
    // sent next counts as the same.
    EXPECT_EQ(run->names, (std::vector<std::string>{"compact", "review"}));
    EXPECT_EQ(run->conv, "c1");
    EXPECT_EQ(run->cwd, "/w");
  }

  // The same facts again, with the names reordered: nothing.
  json same = kInit;
  same["slash_commands"] = {"compact", "/review"};
  System(same);
  Quiet();

  // The mode alone; a later version does not replace the first.
  json mode = kInit;
  mode["permissionMode"] = "plan";
  mode["claude_code_version"] = "2.1.400";
  System(mode);
  Observation s = Next(obs);
  EXPECT_EQ(s.Kind, KindSettings);
  EXPECT_EQ(s.Mode, "plan");
  // An empty field in a settings observation means that it did not change; here only the mode went
  // from "default" to "plan".
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Version, "");

  // Missing fields change nothing; an init without slash_commands leaves the list alone.
  System({{"subtype", "init"}});
  Quiet();
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->version, "2.1.328");
  EXPECT_EQ(run->names, (std::vector<std::string>{"compact", "review"}));
}

// The conversation is reported only when its id is news to the run. The first init repeats the id
// the run already has and stays silent, while the one after the reset brings "c2" and is reported.
TEST_F(SystemTest, InitOfTheFreshConversationAndAfterAReset) {
  OpenTurn(*run, "t1");
  json init = {{"subtype", "init"}, {"session_id", "11111111-1111-4111-8111-111111111111"}};
  System(init);  // the run's own --session-id
  Quiet();
  // The reset emits nothing of its own, since the next observation taken is already the one for
  // "c2". It only sets resetting, which the following init clears.
  System({{"subtype", "conversation_reset"}});
  {
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(run->resetting);
  }
  init["session_id"] = "c2";
  System(init);
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindConversation);
  EXPECT_EQ(o.Conversation, "c2");
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(run->resetting);
}

TEST_F(SystemTest, CommandsChangedAlwaysReportsWithDescriptions) {
  OpenTurn(*run, "t1");
  json changed = {{"subtype", "commands_changed"},
                  {"commands",
                   {{{"name", "/deploy"},
                     {"description", "Ship it"},
                     {"argumentHint", "<env>"},
                     {"aliases", {"ship"}}},
                    {{"name", "/"}},
                    {{"name", "lint"}}}}};
  // The same message goes in twice and must be reported both times, unlike a repeated init, which
  // is compared with the known names first.
  for (int i = 0; i < 2; ++i) {
    System(changed);
    Observation o = Next(obs);
    ASSERT_EQ(o.Kind, KindCommands);
    ASSERT_GE(o.Commands.size(), 2u);
    // Three entries give two names: "/deploy" loses its slash, and the bare "/" has nothing left
    // after it and is dropped.
    EXPECT_EQ(Reported(o.Commands), (std::vector<std::string>{"deploy", "lint"}));
    EXPECT_EQ(o.Commands[0].Description, "Ship it");
    EXPECT_EQ(o.Commands[0].ArgumentHint, "<env>");
    EXPECT_EQ(o.Commands[0].Aliases, std::vector<std::string>{"ship"});
  }
  // An init listing other names shows the known descriptions.
  System({{"subtype", "init"}, {"slash_commands", {"lint", "/deploy", "new"}}});
  Observation o = Next(obs);
  ASSERT_EQ(o.Kind, KindCommands);
  ASSERT_GE(o.Commands.size(), 3u);
  EXPECT_EQ(Reported(o.Commands), (std::vector<std::string>{"lint", "deploy", "new"}));
  // The order is the init's, so "deploy" is now at index 1. An init carries names only; the
  // description was kept from the commands_changed message, and "new" has none to show.
  EXPECT_EQ(o.Commands[1].Description, "Ship it");
  EXPECT_EQ(o.Commands[2].Description, "");
}

TEST_F(SystemTest, CompactionReportsOneOutcomeATurn) {
  OpenTurn(*run, "t1");
  System({{"subtype", "status"}, {"status", "compacting"}});
  // The repeated status emits nothing: a second activity would turn up in front of the compaction
  // taken below.
  System({{"subtype", "status"}, {"status", "compacting"}});
  Observation a = Next(obs);
  EXPECT_EQ(a.Kind, KindActivity);
  EXPECT_EQ(a.Activity, ActivityCompacting);
  EXPECT_EQ(a.TurnID, "t1");

  System({{"subtype", "compact_boundary"},
          {"compact_metadata", {{"pre_tokens", 150000}, {"post_tokens", 20000}}}});
  std::vector<Observation> os = Next(obs, 2);
  // The boundary gives two observations: the outcome, with the tokens before and after, and the
  // new size of the context, which belongs to no turn.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindCompaction, KindContext}));
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Compaction, CompactionDone);
  EXPECT_EQ(os[0].TokensBefore, 150000);
  EXPECT_EQ(os[0].Tokens, 20000);
  EXPECT_EQ(os[1].TurnID, "");
  EXPECT_EQ(os[1].Tokens, 20000);
  EXPECT_TRUE(os[1].Compacted);

  // A failure that arrives after the boundary of the same turn is dropped, because that turn has
  // already reported its compaction as done.
  System({{"subtype", "status"}, {"status", nullptr}, {"compact_result", "failed"}});
  Quiet();
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->t.boundary);
}

TEST_F(SystemTest, CompactionFailures) {
  struct Case {
    std::string error;
    bool interrupted;
    Compaction want;
    std::string text;
  } cases[] = {
      {"", true, CompactionCancelled, ""},
      {"Error: Not enough messages to compact.", false, CompactionNothing, ""},
      {"API error 500", false, CompactionFailed, "API error 500"},
      {"", false, CompactionFailed, "the compaction failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    OpenTurn(*run, id);
    {
      std::lock_guard lock(run->mu);
      // Sets the field by hand in place of a real interrupt: it holds the id of the turn being
      // interrupted, and empty means none.
      run->interrupting = c.interrupted ? id : "";
    }
    System({{"subtype", "status"}, {"compact_result", "failed"}, {"compact_error", c.error}});
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindCompaction) << c.error;
    EXPECT_EQ(o.TurnID, id);
    EXPECT_EQ(o.Compaction, c.want) << c.error;
    EXPECT_EQ(o.Error, c.text) << c.error;
  }
}

TEST_F(SystemTest, RetriesSuggestAnEnd) {
  struct Case {
    json fields;
    EndReason want;
  } cases[] = {
      {{{"error_status", 429}, {"error", "rate_limit"}}, EndUnset},
      {{{"error", "authentication_failed"}}, EndCredentials},
      {{{"error_status", 403}, {"error", "forbidden"}}, EndCredentials},
      {{{"error", "fetch failed: ECONNRESET"}}, EndUnreachable},
      {{{"error", "UNKNOWN"}}, EndUnreachable},
      {{{"error_status", 503}, {"error", "network"}}, EndUnset},
      {{{"error", ""}}, EndUnset},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    OpenTurn(*run, id);
    json j = c.fields;
    j["subtype"] = "api_retry";
    j["attempt"] = 2;
    j["max_retries"] = 10;
    System(j);
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindActivity);
    EXPECT_EQ(o.Activity, ActivityRetrying);
    EXPECT_EQ(o.TurnID, id);
    EXPECT_EQ(o.Attempt, 2);
    EXPECT_EQ(o.Attempts, 10);
    EXPECT_EQ(o.End, c.want) << c.fields;
    // Declared inside the loop body, so the mutex is free again before the next pass opens its
    // turn.
    std::lock_guard lock(run->mu);
    // The suggested end is kept on the turn as well as reported.
    EXPECT_EQ(run->t.retryEnd, c.want) << c.fields;
    EXPECT_TRUE(run->t.retrying);
  }
}

TEST_F(SystemTest, SubagentsForegroundEndWithTheTurnBackgroundOnesStay) {
  OpenTurn(*run, "t1");
  {
    std::lock_guard lock(run->mu);
    // Marks tool use "u2" as asked to run in the background. The task started with that id joins
    // the background set and uses up the entry; "u1" is not listed, so its task stays in the
    // foreground.
    run->asked.insert("u2");
  }
  System({{"subtype", "task_started"},
          {"task_id", "a1"},
          {"task_type", "local_agent"},
          {"tool_use_id", "u1"},
          {"subagent_type", "explore"},
          {"description", "Find the parser"}});
  System({{"subtype", "task_started"},
          {"task_id", "a2"},
          {"task_type", "local_agent"},
          {"tool_use_id", "u2"},
          {"description", "Write docs"}});
  std::vector<Observation> os = Next(obs, 3);
  // The foreground task gives just its subagent. The background one gives the new count first and
  // then its subagent.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSubagent, KindBackground, KindSubagent}));
  EXPECT_EQ(os[0].TurnID, "t1");
  harness::Subagent want;
  want.ID = "a1";
  want.Label = "Find the parser";
  want.Status = "running";
  want.Kind = "explore";
  // Compares the whole value, so fields not set above must still have their defaults.
  EXPECT_EQ(*os[0].Subagent, want);
  EXPECT_EQ(os[1].Background, 1);
  EXPECT_EQ(os[2].Subagent->ID, "a2");
  {
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(run->asked.empty());
    EXPECT_EQ(run->background, std::set<std::string>{"a2"});
  }

  EndTurn();
  os = Next(obs, 3);
  // Ending the turn stops "a1", and that is emitted before the end of the turn itself. Nothing is
  // said of "a2", which goes on running.
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindSubagent, KindTurnEnded, KindReady}));
  EXPECT_EQ(os[0].Subagent->ID, "a1");
  EXPECT_EQ(os[0].Subagent->Status, "stopped");

  System({{"subtype", "task_notification"}, {"task_id", "a2"}, {"status", "completed"}});
  os = Next(obs, 2);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindBackground, KindSubagent}));
  EXPECT_EQ(os[0].Background, 0);
  // The task outlived the turn it was started in, so its end is reported without a turn id.
  EXPECT_EQ(os[1].TurnID, "");
  EXPECT_EQ(os[1].Subagent->ID, "a2");
  EXPECT_EQ(os[1].Subagent->Status, "completed");

  // Once ended, it is no longer known.
  System({{"subtype", "task_notification"}, {"task_id", "a2"}, {"status", "failed"}});
  Quiet();
}

// No turn is open here, and is_backgrounded alone puts the task in the background. Each case uses
// the id "s" again, which works because an ended task is forgotten.
TEST_F(SystemTest, SubagentEndStatuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"failed", "failed"}, {"completed", "completed"}, {"killed", "stopped"}, {"", "stopped"}};
  for (const auto& [status, want] : cases) {
    System({{"subtype", "task_started"},
            {"task_id", "s"},
            {"task_type", "local_agent"},
            {"is_backgrounded", true}});
    EXPECT_EQ(Next(obs).Kind, KindBackground);
    EXPECT_EQ(Next(obs).Kind, KindSubagent);
    System({{"subtype", "task_notification"}, {"task_id", "s"}, {"status", status}});
    EXPECT_EQ(Next(obs).Kind, KindBackground);
    Observation o = Next(obs);
    ASSERT_EQ(o.Kind, KindSubagent);
    EXPECT_EQ(o.Subagent->Status, want) << status;
  }
}

TEST_F(SystemTest, BackgroundCountFollowsEveryReport) {
  auto changed = [&](std::vector<std::string> ids) {
    // Starts as an explicit array, so that no ids give an empty list and not null.
    json tasks = json::array();
    for (const std::string& id : ids) tasks.push_back({{"task_id", id}});
    System({{"subtype", "background_tasks_changed"}, {"tasks", tasks}});
  };
  // The entry with an empty id is not counted: three entries make 2.
  changed({"a", "b", ""});
  Observation o = Next(obs);
  EXPECT_EQ(o.Kind, KindBackground);
  EXPECT_EQ(o.Background, 2);
  changed({"b", "a"});
  // Replaces "b" with "c" in the set although the count stays at 2 and nothing is emitted; the
  // updates for "c" below depend on it.
  changed({"a", "c"});  // the same count
  Quiet();
  // Neither update moves the count: "c" is still running, and "x" was never in the set.
  System({{"subtype", "task_updated"}, {"task_id", "c"}, {"patch", {{"status", "running"}}}});
  System({{"subtype", "task_updated"}, {"task_id", "x"}, {"patch", {{"status", "completed"}}}});
  Quiet();
  // Leaves just "a", hence a count of 1, which the empty list after it takes to 0.
  System({{"subtype", "task_updated"}, {"task_id", "c"}, {"patch", {{"status", "completed"}}}});
  o = Next(obs);
  EXPECT_EQ(o.Background, 1);
  changed({});
  o = Next(obs);
  EXPECT_EQ(o.Kind, KindBackground);
  EXPECT_EQ(o.Background, 0);
}

TEST_F(SystemTest, WarningsAndRefusals) {
  OpenTurn(*run, "t1");
  System({{"subtype", "informational"}, {"content", "  \n"}});
  System({{"subtype", "informational"}, {"content", " Low disk \n"}});
  System({{"subtype", "model_refusal_fallback"},
          {"fallback_model", "m-small"},
          {"content", "switched"}});
  System({{"subtype", "model_refusal_no_fallback"}, {"content", "refused"}});
  System({{"subtype", "no_such_subtype"}, {"content", "x"}});
  // Five messages give three observations: the blank warning and the unknown subtype are dropped.
  // Blankness is the only thing tested, as the text that passes keeps its surrounding white space.
  std::vector<Observation> os = Next(obs, 3);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindWarning, KindRefusal, KindRefusal}));
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Text, " Low disk \n");
  EXPECT_EQ(os[1].Model, "m-small");
  EXPECT_EQ(os[1].Text, "switched");
  EXPECT_EQ(os[2].Model, "");
  EXPECT_EQ(os[2].Text, "refused");
  Quiet();
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->t.refused);
}

}  // namespace
}  // namespace quav::session::harness::claude
