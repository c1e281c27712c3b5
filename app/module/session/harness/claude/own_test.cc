// Tests of the slash commands the adapter answers itself.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/module/session/harness/claude/own_testing.h"
#include "app/module/session/harness/claude/render.h"
#include "app/module/session/harness/claude/run.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
using testing::Live;
using testing::Next;
using testing::Sent;

// Three bytes but one rune, so 79 letters and this fill the 80 that said allows.
const std::string kEllipsis = "\xE2\x80\xA6";

// Compares the whole catalogue in order, so a new command, or one moved, has to be entered here
// too.
TEST(OwnTest, CatalogueAndCommandLines) {
  std::vector<std::string> names, hints;
  for (const harness::Command& c : ownCommands()) {
    names.push_back(c.Name);
    hints.push_back(c.ArgumentHint);
    EXPECT_FALSE(c.Description.empty()) << c.Name;
    EXPECT_TRUE(c.Aliases.empty()) << c.Name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mcp", "status", "memory", "skills", "hooks",
                                             "permissions", "diff", "plan", "btw", "rewind"}));
  EXPECT_EQ(hints,
            (std::vector<std::string>{"[reconnect|enable|disable <server>|all | login <server>]",
                                      "", "", "", "", "", "", "", "<question>", "[N [confirm]]"}));

  // The rows cover a tab as separator, white space at both ends, a missing slash, a doubled slash
  // and empty text; the mcp row shows that spacing inside the arguments survives.
  struct Case {
    std::string text, name, args;
  } cases[] = {
      {"/status", "status", ""},
      {"  /mcp   disable  my  server \n", "mcp", "disable  my  server"},
      {"/btw\twhat is x?", "btw", "what is x?"},
      {"status", "status", ""},
      {"//x y", "/x", "y"},
      {"/rewind 2 ", "rewind", "2"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandLine(c.text), std::pair(c.name, c.args)) << c.text;
  }

  // The live run is needed only because controlCommand is a method. It just builds functions here,
  // so nothing is sent and no turn opens.
  Live l;
  for (const harness::Command& c : ownCommands()) {
    EXPECT_TRUE(l.run->controlCommand("/" + c.Name + " x").has_value()) << c.Name;
  }
  // A different case, a longer name and a bare slash are no own commands, nor are /review and
  // /compact.
  for (const char* other : {"/Status", "/review src", "/compact", "/", "/statusx"}) {
    EXPECT_FALSE(l.run->controlCommand(other).has_value()) << other;
  }
}

TEST(OwnTest, SaidAndWords) {
  TurnState person;
  // Stands for a slash command passed on to the program: said still shows its text, words gives
  // nothing.
  TurnState command;
  command.command = "review";
  TurnState compact;
  compact.command = "compact";
  compact.compact = true;
  const std::string hundred(100, 'a');
  struct Case {
    const char* name;
    // Held as JSON and dumped for each call, since both functions take the content as raw JSON
    // text.
    json content;
    TurnSource source;
    TurnState t;
    // The last row's number is neither text nor blocks. It still gives "(no words)" from said,
    // because the turn is the person's own, while the compaction and host rows give an empty text.
    std::string said, words;
  } cases[] = {
      {"plain text", "  fix\n\n the   bug  ", SourcePerson, person, "fix the bug",
       "fix\n\n the   bug"},
      {"blocks, input blocks passed over",
       json::array({{{"type", "text"}, {"text", "<from>x</from>"}},
                    {{"type", "text"}, {"text", ""}},
                    {{"type", "text"}, {"text", " look here "}},
                    {{"type", "text"}, {"text", "later"}}}),
       SourcePerson, person, "look here", "look here"},
      {"only input blocks", json::array({{{"type", "text"}, {"text", "<memory>m</memory>"}}}),
       SourcePerson, person, "(no words)", ""},
      {"long message", hundred, SourcePerson, person, std::string(79, 'a') + kEllipsis, hundred},
      {"slash command sent on", "/review src", SourcePerson, command, "/review src", ""},
      {"compaction", "/compact", SourcePerson, compact, "", ""},
      {"host event", "the build broke", SourceHost, person, "", ""},
      {"not readable", json(5), SourcePerson, person, "(no words)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(said(c.content.dump(), c.source, c.t), c.said) << c.name;
    EXPECT_EQ(words(c.content.dump(), c.source, c.t), c.words) << c.name;
  }
}

// One step of the program's side: the request it expects and how it answers.
struct Step {
  json sent;                  // as Live::Request gives it
  std::optional<json> reply;  // a success with this response
  std::string refusal = {};   // else a refusal with this error text
};

// Runs the command as its own turn, plays the program through the steps, and checks the turn's
// observations in their order; gives the command result.
Observation Command(Live& l, const std::string& text, const std::vector<Step>& steps) {
  std::optional<CommandFunc> fn = l.run->controlCommand(text);
  if (!fn) {
    ADD_FAILURE() << text << " is no own command";
    return {};
  }
  // Returns as soon as the turn is open; the command then runs on its own task while this thread
  // plays the program's side.
  l.run->runControl(base::Context(), commandLine(text).first, *fn);
  for (const Step& s : steps) {
    // Requests are taken in the order of the steps, so a command that sends its requests in
    // another order fails here.
    auto [line, sent] = l.Request();
    EXPECT_EQ(sent, s.sent) << text;
    // A step without a reply is a refusal, even when its text is empty.
    if (s.reply) {
      l.peer->Succeed(line, *s.reply);
    } else {
      l.peer->Refuse(line, s.refusal);
    }
  }
  // A command without steps must answer by itself: were it to send a request, nobody would reply
  // and the result would not come.
  std::vector<Observation> os = Next(l.obs, 4);
  EXPECT_EQ(testing::Kinds(os), (std::vector<ObservationKind>{KindTurnOpened, KindCommandResult,
                                                              KindTurnEnded, KindReady}))
      << text;
  // The checks below index the list, so a short one has to stop here.
  if (os.size() != 4) return {};
  // The fields read below are shared with the run's task.
  std::lock_guard lock(l.run->mu);
  const std::string id = os[0].TurnID;
  // Compared with the run's counter and not a fixed number, so that several commands can run in
  // turn on one Live.
  EXPECT_EQ(id, "t" + std::to_string(l.run->turns)) << text;
  EXPECT_EQ(os[1].TurnID, id) << text;
  EXPECT_EQ(os[1].Command, commandLine(text).first) << text;
  EXPECT_EQ(os[2].TurnID, id) << text;
  EXPECT_EQ(os[2].End, EndCompleted) << text;
  // An empty turn means the prompt is free, so the next command will be accepted.
  EXPECT_TRUE(l.run->turn.empty()) << text;
  return os[1];
}

TEST(OwnTest, QueriesAnswerAsTurnsOfTheirOwn) {
  Live l;
  Observation r =
      Command(l, "/status",
              {{Sent("get_status"),
                json{{"sections",
                      {{{"title", "Model"}, {"rows", {{{"label", "Id"}, {"value", "opus"}}}}}}}}}});
  EXPECT_EQ(r.Text, "Model:\n- Id: opus");
  EXPECT_TRUE(r.Offers.empty());

  // Between them the rows cover an empty object, a response that is no object, refusals with and
  // without a text, a null field, and arguments that the command ignores.
  struct Case {
    const char* command;
    const char* subtype;
    Step step;
    std::string text;
  } cases[] = {
      {"/memory",
       "get_memory_dialog",
       {Sent("get_memory_dialog"), json::object()},
       "Instruction files:\n- none"},
      {"/skills",
       "get_skills_dialog",
       {Sent("get_skills_dialog"), json("not an object")},
       "No skills."},
      {"/hooks",
       "get_hooks_listing",
       {Sent("get_hooks_listing"), std::nullopt, "hooks are off"},
       "claude refused get_hooks_listing: hooks are off"},
      {"/permissions",
       "list_permission_rules",
       {Sent("list_permission_rules"), std::nullopt, ""},
       "claude refused list_permission_rules"},
      {"/diff",
       "get_workspace_diff",
       {Sent("get_workspace_diff"), json{{"diff", nullptr}}},
       "No changes."},
      {"/plan extra words",
       "get_plan",
       {Sent("get_plan"), json{{"exists", true}, {"content", "do it"}}},
       "do it"},
  };
  // All rows share one Live, so each also shows that the row before it, refused or not, left the
  // prompt free.
  for (const Case& c : cases) {
    Observation got = Command(l, c.command, {c.step});
    EXPECT_EQ(got.Text, c.text) << c.command;
    EXPECT_TRUE(got.Offers.empty()) << c.command;
  }
}

TEST(OwnTest, RefusedUnlessAtThePrompt) {
  struct Case {
    const char* name;
    // Puts the run into one state that runControl must refuse. Each case gets a fresh Live, so no
    // state carries over to the next.
    std::function<void(ClaudeRun&)> state;
  } cases[] = {
      {"turn open", [](ClaudeRun& r) { r.turn = "t1"; }},
      {"turn pending", [](ClaudeRun& r) { r.pending = PendingTurn{}; }},
      {"tuning", [](ClaudeRun& r) { r.tuning = true; }},
      {"not ready", [](ClaudeRun& r) { r.ready = false; }},
      {"stopped", [](ClaudeRun& r) { r.stopped = true; }},
  };
  for (const Case& c : cases) {
    Live l;
    {
      // The lock is dropped again before runControl, which takes mu itself and would otherwise
      // wait on this thread.
      std::lock_guard lock(l.run->mu);
      c.state(*l.run);
    }
    try {
      l.run->runControl(base::Context(), "status", *l.run->controlCommand("/status"));
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrNotAtPrompt)) << c.name;
    }
    std::lock_guard lock(l.run->mu);
    // A refusal uses no turn number and leaves the turn's state as it was.
    EXPECT_EQ(l.run->turns, 0) << c.name;
    EXPECT_TRUE(l.run->t.command.empty()) << c.name;
  }
  // Nothing was emitted or sent: the first observation and line are those of a command that ran.
  Live l;
  {
    std::lock_guard lock(l.run->mu);
    // Refuses one command, then clears the turn and runs another on the same Live. Command reads
    // from the very first observation, so anything left by the refused one would be seen.
    l.run->turn = "t1";
  }
  EXPECT_THROW(l.run->runControl(base::Context(), "plan", *l.run->controlCommand("/plan")),
               base::Error);
  {
    std::lock_guard lock(l.run->mu);
    l.run->turn.clear();
  }
  EXPECT_EQ(Command(l, "/plan", {{Sent("get_plan"), json::object()}}).Text,
            "No plan yet: claude writes one in plan mode.");
}

TEST(OwnTest, DeadlinesAnswerThatClaudeDidNotAnswer) {
  // Declared before the Live that holds its address, so it is destroyed after it.
  base::FakeTime clock(base::Time{});
  Live l({}, &clock);
  // A query waits 30 s.
  l.run->runControl(base::Context(), "diff", *l.run->controlCommand("/diff"));
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("get_workspace_diff"));
  // The deadline must already be waiting on the clock before time is moved; otherwise the step
  // could pass before the wait has begun.
  clock.AwaitSleepers(1);
  clock.Advance(30 * base::kSecond);
  std::vector<Observation> os = Next(l.obs, 4);
  EXPECT_EQ(testing::Kinds(os), (std::vector<ObservationKind>{KindTurnOpened, KindCommandResult,
                                                              KindTurnEnded, KindReady}));
  // A passed deadline is an answer: the kinds above show a result and a normal end, not the failed
  // turn an interrupt gives.
  EXPECT_EQ(os[1].Text, "claude did not answer get_workspace_diff in time.");
  l.peer->Succeed(line, json::object());  // a late answer changes nothing

  // A side question waits 180 s: at 179 s its answer still counts, at 180 s it gives up.
  l.run->runControl(base::Context(), "btw", *l.run->controlCommand("/btw why?"));
  std::tie(line, sent) = l.Request();
  EXPECT_EQ(sent, Sent("side_question", {{"question", "why?"}}));
  clock.AwaitSleepers(1);
  // Far beyond the 30 s of the other commands, so this also shows that btw gets its own limit.
  clock.Advance(179 * base::kSecond);
  l.peer->Succeed(line, {{"response", " because\n"}});
  os = Next(l.obs, 4);
  EXPECT_EQ(os[1].Text, " because\n");

  l.run->runControl(base::Context(), "btw", *l.run->controlCommand("/btw and?"));
  std::tie(line, sent) = l.Request();
  clock.AwaitSleepers(1);
  // Counted from the start of this command, although the clock has already moved 209 s in the two
  // before it.
  clock.Advance(180 * base::kSecond);
  os = Next(l.obs, 4);
  EXPECT_EQ(os[1].Kind, KindCommandResult);
  EXPECT_EQ(os[1].Text, "claude did not answer side_question in time.");
}

TEST(OwnTest, InterruptEndsTheCommandWithoutAResult) {
  Live l;
  l.run->runControl(base::Context(), "diff", *l.run->controlCommand("/diff"));
  // Waits for the request, so that the command is surely under way and waiting for its answer when
  // it is cancelled.
  auto [line, sent] = l.Request();
  EXPECT_EQ(Next(l.obs).Kind, KindTurnOpened);
  std::function<void()> cancel;
  {
    std::lock_guard lock(l.run->mu);
    // Copied out under the lock but called after it is released, because ending the turn takes mu
    // as well.
    cancel = l.run->t.control;
    EXPECT_EQ(l.run->t.command, "diff");
  }
  ASSERT_TRUE(cancel);
  cancel();
  // The failure comes straight before the prompt, with no command result between them.
  std::vector<Observation> os = Next(l.obs, 2);
  EXPECT_EQ(testing::Kinds(os), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].Error, "interrupted");
  EXPECT_EQ(os[0].End, EndStopped);
  EXPECT_EQ(os[0].TurnID, "t1");
  // The answer that comes late is dropped; the next command is t2.
  l.peer->Succeed(line, {{"diff", nullptr}});
  // Were the late answer reported, it would come ahead of this command's opening and break the
  // order that Command checks.
  Observation r = Command(l, "/status", {{Sent("get_status"), json::object()}});
  EXPECT_EQ(r.TurnID, "t2");
}

TEST(OwnTest, RunEndDuringACommandReportsNothingMore) {
  Live l;
  l.run->runControl(base::Context(), "plan", *l.run->controlCommand("/plan"));
  // The request must be out first, so that the run closes while the command is waiting for a
  // reply.
  l.Request();
  EXPECT_EQ(Next(l.obs).Kind, KindTurnOpened);
  l.run->Close();
  // The run's end closes the turn; the command's task adds nothing after it.
  std::vector<ObservationKind> rest;
  // Reads until Recv gives nothing, so anything added after the turn's end would be collected too.
  while (std::optional<Observation> o = l.obs.Recv(base::Context().WithTimeout(testing::kWait))) {
    rest.push_back(o->Kind);
  }
  // Exactly one failure: no command result, no second end from the command's task and no prompt,
  // as the run is closing.
  EXPECT_EQ(rest, std::vector<ObservationKind>{KindTurnFailed});
}

TEST(OwnTest, SideQuestion) {
  Live l;
  // The empty list of steps says that no request is expected without a question.
  EXPECT_EQ(Command(l, "/btw", {}).Text, "Ask with /btw <question>.");
  // The question loses its outer spaces but keeps the two inside. A response of white space alone
  // counts as none.
  EXPECT_EQ(
      Command(l, "/btw   what  now ",
              {{Sent("side_question", {{"question", "what  now"}}), json{{"response", " \n"}}}})
          .Text,
      "claude gave no answer.");
  // A response that is not an object reads as an empty one and ends in the same text.
  EXPECT_EQ(Command(l, "/btw x", {{Sent("side_question", {{"question", "x"}}), json("odd")}}).Text,
            "claude gave no answer.");
  EXPECT_EQ(
      Command(l, "/btw x", {{Sent("side_question", {{"question", "x"}}), std::nullopt, "busy"}})
          .Text,
      "claude refused side_question: busy");
  // A question that is not valid UTF-8 still goes, its bad byte replaced.
  EXPECT_EQ(Command(l, "/btw why\xff?",
                    {{Sent("side_question", {{"question", "why\xEF\xBF\xBD?"}}),
                      json{{"response", "ok"}}}})
                .Text,
            "ok");
}

// Adds marks oldest first, as the run keeps them, so the last one added becomes message 1. With
// three marks message 2 is uuid-2 counted from either end; the listing test is where the order
// shows.
void Marks(Live& l, int n) {
  std::lock_guard lock(l.run->mu);
  for (int i = 1; i <= n; ++i) {
    l.run->marks.push_back(Mark{"uuid-" + std::to_string(i), "said " + std::to_string(i)});
  }
}

TEST(OwnTest, RewindListsAndChecksItsArguments) {
  Live l;
  Observation r = Command(l, "/rewind", {});
  EXPECT_EQ(r.Text, "Nothing to rewind: this run has sent none of your messages yet.");
  EXPECT_TRUE(r.Offers.empty());

  Marks(l, 3);
  // The newest mark, "said 3", must come out as number 1, and each number must come with its own
  // offer.
  r = Command(l, "/rewind", {});
  EXPECT_EQ(r.Text,
            "Your messages this run sent, the newest first; a rewind puts the files back as they "
            "were before one, and keeps the conversation:\n1. said 3\n2. said 2\n3. said 1");
  EXPECT_EQ(r.Offers, (std::vector<std::string>{"/rewind 1", "/rewind 2", "/rewind 3"}));

  const std::string usage =
      "Use /rewind for your messages, /rewind N for what putting the files back before message N "
      "changes, then /rewind N confirm.";
  // A text that reads as a number but is out of range gets the "No message" answer, "-1" included.
  // One that does not read as a number gets the usage text, among them "+-1" and the number that
  // overflows.
  struct Case {
    const char* args;
    std::string text;
  } cases[] = {
      {"0", "No message 0: /rewind lists 3."},
      {"4", "No message 4: /rewind lists 3."},
      {"-1", "No message -1: /rewind lists 3."},
      {"x", usage},
      {"2 now", usage},
      {"2 confirm again", usage},
      {"2x", usage},
      {"+-1", usage},
      {"99999999999999999999", usage},
  };
  for (const Case& c : cases) {
    // None of these may reach the program, hence no steps.
    r = Command(l, std::string("/rewind ") + c.args, {});
    EXPECT_EQ(r.Text, c.text) << c.args;
    EXPECT_TRUE(r.Offers.empty()) << c.args;
  }
}

TEST(OwnTest, RewindPutsFilesBack) {
  RunSpec spec;
  // Needed for the shortened paths: only files below this directory are shown relative to it.
  spec.WorkingDir = "/w/proj";
  Live l(spec);
  Marks(l, 3);
  // The two requests differ in dry_run alone; pairing each row with one of them proves that
  // nothing but the word confirm asks for a real rewind.
  const json dry = Sent("rewind_files", {{"user_message_id", "uuid-2"}, {"dry_run", true}});
  const json wet = Sent("rewind_files", {{"user_message_id", "uuid-2"}, {"dry_run", false}});
  // The rows without counts expect (+0 -0) and no sentence on links, so a missing count reads as
  // 0. One and two skipped links check both forms of the wording.
  struct Case {
    const char* args;
    Step step;
    std::string text;
    std::vector<std::string> offers;
  } cases[] = {
      {"2",
       {dry, json{{"canRewind", true},
                  {"filesChanged", {"/w/proj/src/a.go"}},
                  {"insertions", 3},
                  {"deletions", 1}}},
       "Putting the files back as they were before message 2 (said 2) changes 1 file (+3 -1):\n- "
       "src/a.go\nThe conversation stays as it is.",
       {"/rewind 2 confirm"}},
      {"+2",
       {dry, json{{"canRewind", true}, {"filesChanged", {"/w/other/b", "rel/c"}}}},
       "Putting the files back as they were before message 2 (said 2) changes 2 files (+0 -0):\n- "
       "/w/other/b\n- rel/c\nThe conversation stays as it is.",
       {"/rewind 2 confirm"}},
      {"2",
       {dry, json{{"canRewind", true}, {"filesChanged", json::array()}}},
       "Nothing changed before message 2 (said 2): no file to put back.",
       {}},
      {"2",
       {dry, json{{"canRewind", false}, {"error", "no checkpoint"}}},
       "Cannot put the files back before message 2 (said 2): no checkpoint",
       {}},
      {"2", {dry, json("?")}, "Cannot put the files back before message 2 (said 2).", {}},
      {"2", {dry, std::nullopt, "not now"}, "claude refused rewind_files: not now", {}},
      {"2 confirm",
       {wet, json{{"canRewind", true}}},
       "Put the files back as they were before message 2 (said 2). The conversation stays as it "
       "is: the agent still sees the changes it made.",
       {}},
      {"2 confirm",
       {wet, json{{"canRewind", true}, {"skippedLinks", 1}}},
       "Put the files back as they were before message 2 (said 2). The conversation stays as it "
       "is: the agent still sees the changes it made. 1 linked file left as it is.",
       {}},
      {"2 confirm",
       {wet, json{{"canRewind", true}, {"skippedLinks", 2}}},
       "Put the files back as they were before message 2 (said 2). The conversation stays as it "
       "is: the agent still sees the changes it made. 2 linked files left as they are.",
       {}},
  };
  // A preview leaves the marks as they are, so message 2 means the same mark in every row.
  for (const Case& c : cases) {
    Observation r = Command(l, std::string("/rewind ") + c.args, {c.step});
    EXPECT_EQ(r.Text, c.text) << c.args;
    EXPECT_EQ(r.Offers, c.offers) << c.args;
  }
}

// Gives the run a server of its own, under the same name as the first entry of kServers, so that
// mcpOffers has one to leave out.
RunSpec WithOwnServer() {
  RunSpec spec;
  spec.Assist = harness::Assist{};
  spec.Assist->Tools.Name = "quav";
  return spec;
}

// One entry for each case mcpOffers tells apart: the run's own server, one without a name, one
// that needs a sign-in, a disabled one and a connected one.
const json kServers = {
    {"mcpServers",
     {{{"name", "quav"}, {"status", "connected"}, {"tools", {{{"name", "a"}}}}},
      {{"name", ""}, {"status", "failed"}},
      {{"name", "drive"}, {"status", "needs-auth"}},
      {{"name", "old"}, {"status", "disabled"}},
      {{"name", "git"}, {"status", "connected"}, {"tools", {{{"name", "a"}}, {{"name", "b"}}}}}}}};
// All five are listed, also the two that get no offers. The tool count appears for the servers
// that carry tools, with "tool" for one and "tools" for two.
const std::string kListing =
    "MCP servers:\n- quav: connected, 1 tool\n- : failed\n- drive: needs a sign-in\n- old: "
    "disabled\n- git: connected, 2 tools";
// One offer each for drive and old, two for git, in the order of the servers.
const std::vector<std::string> kOffers = {"/mcp login drive", "/mcp enable old",
                                          "/mcp reconnect git", "/mcp disable git"};

TEST(OwnTest, McpListsAndOffers) {
  Live l(WithOwnServer());
  Observation r = Command(l, "/mcp", {{Sent("mcp_status"), kServers}});
  EXPECT_EQ(r.Text, kListing);
  EXPECT_EQ(r.Offers, kOffers);

  // A status that cannot be decoded is reported like a failed request. Only the start of the text
  // is compared, as the rest is the decoder's own wording.
  r = Command(l, "/mcp", {{Sent("mcp_status"), json{{"mcpServers", 3}}}});
  EXPECT_EQ(r.Text.rfind("claude did not answer mcp_status: claude: ", 0), 0u) << r.Text;
  EXPECT_TRUE(r.Offers.empty());
  r = Command(l, "/mcp", {{Sent("mcp_status"), std::nullopt, "no"}});
  EXPECT_EQ(r.Text, "claude refused mcp_status: no");

  const std::string usage =
      "Use /mcp, /mcp reconnect <server>, /mcp enable <server> or /mcp disable <server>, all in "
      "place of a server for each one; or /mcp login <server> for one that asks a sign-in.";
  // Covers two verbs that lack their server, an unknown verb with an argument and an unknown one
  // alone. No steps, so the usage text comes without asking for the status.
  for (const char* args : {"login", "foo bar", "enable", "status"}) {
    r = Command(l, std::string("/mcp ") + args, {});
    EXPECT_EQ(r.Text, usage) << args;
    EXPECT_TRUE(r.Offers.empty()) << args;
  }
}

TEST(OwnTest, McpLogin) {
  Live l;
  const json sent = Sent("mcp_authenticate", {{"serverName", "drive"}});
  // The second and third rows leave out one of the two fields each, and both mean that no sign-in
  // is needed. A refusal is the only outcome without the offer of /mcp.
  struct Case {
    Step step;
    std::string text;
    std::vector<std::string> offers;
  } cases[] = {
      {{sent, json{{"authUrl", "https://a.example/x"}, {"requiresUserAction", true}}},
       "Sign drive in: [open the sign-in page](https://a.example/x) in a browser on this device, "
       "then run /mcp to see it connected.",
       {"/mcp"}},
      {{sent, json{{"authUrl", "https://a.example/x"}}}, "drive needs no sign-in.", {"/mcp"}},
      {{sent, json{{"requiresUserAction", true}}}, "drive needs no sign-in.", {"/mcp"}},
      {{sent, std::nullopt, "unknown server"},
       "claude refused mcp_authenticate: unknown server",
       {}},
  };
  for (const Case& c : cases) {
    Observation r = Command(l, "/mcp login drive", {c.step});
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Offers, c.offers);
  }
}

TEST(OwnTest, McpSwitchesServers) {
  // The run's own server is set so that the offers after a switch can be compared with kOffers,
  // which leaves it out.
  Live l(WithOwnServer());
  const json status = Sent("mcp_status");
  // A switch that gets through is followed by one more status request, so its steps end with one.
  // If that last request is refused, the text is the action's own line, with no blank line after
  // it and no offers.
  struct Case {
    const char* command;
    // For "all" a status request also comes first, to find the targets. In the reconnect row the
    // disabled c is never sent, and the refusal of a does not keep b from being tried.
    std::vector<Step> steps;
    std::string text;
    std::vector<std::string> offers;
  } cases[] = {
      {"/mcp disable my  server",
       {{Sent("mcp_toggle", {{"serverName", "my  server"}, {"enabled", false}}), json::object()},
        {status, kServers}},
       "Disabled my  server: claude keeps it off in this folder until /mcp enable my  server.\n\n" +
           kListing,
       kOffers},
      {"/mcp enable old",
       {{Sent("mcp_toggle", {{"serverName", "old"}, {"enabled", true}}), json::object()},
        {status, std::nullopt, "busy"}},
       "Enabled old.",
       {}},
      {"/mcp enable all",
       {{status, kServers},
        {Sent("mcp_toggle", {{"serverName", "old"}, {"enabled", true}}), json::object()},
        {status, json{{"mcpServers", json::array()}}}},
       "Enabled old.\n\nNo MCP servers.",
       {}},
      {"/mcp enable all",
       {{status, json{{"mcpServers", {{{"name", "git"}, {"status", "connected"}}}}}}},
       "No server to enable.",
       {}},
      {"/mcp reconnect all",
       {{status, json{{"mcpServers",
                       {{{"name", "a"}, {"status", "failed"}},
                        {{"name", "b"}, {"status", "connected"}},
                        {{"name", "c"}, {"status", "disabled"}}}}}},
        {Sent("mcp_reconnect", {{"serverName", "a"}}), std::nullopt, "boom"},
        {Sent("mcp_reconnect", {{"serverName", "b"}}), json::object()},
        {status, std::nullopt, "later"}},
       "Could not reconnect a: boom\nReconnected b.",
       {}},
      {"/mcp disable all", {{status, std::nullopt, "no"}}, "claude refused mcp_status: no", {}},
  };
  for (const Case& c : cases) {
    Observation r = Command(l, c.command, c.steps);
    EXPECT_EQ(r.Text, c.text) << c.command;
    EXPECT_EQ(r.Offers, c.offers) << c.command;
  }
}

TEST(OwnTest, McpStopsAtAFailureThatIsNoRefusal) {
  // Complements the reconnect row of the test above, where a refusal lets the loop go on.
  Live l;
  // The first toggle is not delivered: the command ends there, b is never sent.
  l.run->runControl(base::Context(), "mcp", *l.run->controlCommand("/mcp disable all"));
  auto [line, sent] = l.Request();
  EXPECT_EQ(sent, Sent("mcp_status"));
  // Set before the reply is given, because the reply lets the command go straight on to its first
  // toggle. The status request has already been delivered, so the failure hits that toggle.
  l.peer->FailNext(testing::PeerChannel::Failure::kNotDelivered);
  // Neither server has a status, which is not "disabled", so both are targets of disable.
  l.peer->Succeed(line, json{{"mcpServers", {{{"name", "a"}}, {{"name", "b"}}}}});
  std::vector<Observation> os = Next(l.obs, 4);
  EXPECT_EQ(os[1].Kind, KindCommandResult);
  // Worded as no answer, not as a refusal, and a single line: had b been tried, or the closing
  // status fetched, more text would follow.
  EXPECT_EQ(os[1].Text, "claude did not answer mcp_toggle: launcher: frame was not delivered");
  EXPECT_TRUE(os[1].Offers.empty());
  // The turn ended in the normal way despite the failure, so the next command finds the prompt
  // free and gets through.
  EXPECT_EQ(Command(l, "/status", {{Sent("get_status"), json::object()}}).Text,
            "claude said nothing of its status.");
}

}  // namespace
}  // namespace quav::session::harness::claude
