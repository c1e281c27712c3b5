// What a person reads of the session commands: `quav` run on a pseudo terminal (so that it words
// its results) against `quav serve` in a home folder of its own, sessions on the echo harness of
// a hosted agent working in a git repository (and on the real Claude Code against the scripted
// model server, for the MCP servers a run loaded), GitHub through the fake gh, the local zone
// fixed. Piped output and --json stay JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/terminal_testing.h"
#include "app/internal/platform/process.h"
#include "app/internal/platform/pty.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/record.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using testing::Said;

// The longest patch the host shows, its least.
constexpr int kPatchBytes = 4096;

// Runs quav with the configuration flags and the arguments on a terminal of its own, as a
// person types it, the local zone nine hours ahead of UTC: what it wrote (line ends as "\n") and
// its exit code.
Said OnTerminal(const std::map<std::string, std::string>& flags,
                const std::vector<std::string>& args) {
  // POSIX writes the TZ offset as what is added to local time to reach UTC, so its sign is
  // reversed: JST-9 is UTC plus nine hours. A scripted 2020-01-02T03:04:00Z therefore prints as
  // 2020-01-02 12:04 whatever zone the machine running the tests is in, and the exact times in the
  // expected texts depend on it.
  return testing::OnTerminal(flags, args, {{"TZ", "JST-9"}});
}

// Fixture for the tests that run against a real host. SetUp leaves each test with a started host,
// a git repository holding one commit on main, and an agent named demo that works in it on the
// echo harness. A test then makes its session through NewSession, which records the id in
// session_, and compares what Words returns, in which the names that change from run to run have
// been replaced by fixed ones.
class RenderingsTest : public testing::AgentHostTest {
 protected:
  // The order matters: the configuration file, the fake gh's folder and host_env_ are in place
  // before Start brings up the host, and the agent is created last because its --workdir is the
  // repository that Git has just made.
  void SetUp() override {
    // The echo harness, and Claude Code where it is installed, reaching only the scripted model
    // server; gh is the fake one, answering from fake_.
    json harnesses = {{"echo", {{"adapter", "echo"}, {"command", json::array({"cat"})}}}};
    // The macro is an empty string where Claude Code is not configured in the build. Only the echo
    // harness is then written to the configuration, and a test that needs the other one has to
    // check for it itself, by skipping or by asserting.
    if (!std::string(QUAV_CLAUDE_PROGRAM).empty()) {
      harnesses["claude"] = {{"adapter", "claude"},
                             {"command", json::array({QUAV_CLAUDE_PROGRAM})}};
    }
    base::MakeDirs(folders_.config(), 0700);
    // changes_patch_bytes takes the same constant that ChangesAndFilesWithoutTerminalEscapes
    // measures the printed patch against, so the limit and the check change together. The gh path
    // points into the source tree, so no gh installed on the machine is used.
    base::WriteFileAtomic(
        folders_.config() + "/entrypoint.json",
        json{{"session", {{"harnesses", harnesses}, {"changes_patch_bytes", kPatchBytes}}},
             {"project", {{"gh", base::testing::SourceDir() + "/app/caller/github/testdata/gh"}}}}
            .dump());
    // The folder the fake gh shares with the tests: APullRequestOpenedThenLinked writes its
    // scripted answers here, the script keeps its own state file here, and the log of calls is
    // read back from here. FAKE_DIR below carries the path to it.
    fake_ = Home() + "/fake";
    base::MakeDirs(fake_, 0700);
    // The environment handed to the host. The base URL turns Claude Code to the scripted model
    // server, so a run needs no network and no real account.
    host_env_ = {{"FAKE_DIR", fake_},
                 {"ANTHROPIC_BASE_URL", model_.Url()},
                 {"ANTHROPIC_API_KEY", "sk-test-123"}};
    Start();
    work_ = Home() + "/demo";
    // The expected texts depend on these commands. `-b main` fixes the branch name against the
    // machine's git settings, because results say "on main". The name and mail are set in the
    // repository so that the commit works without a global configuration. The two lines of a.txt
    // decide the blob hash 814f4a4 that the changes test expects in its diff, so other bytes here
    // change that text.
    Git("mkdir -p '" + work_ + "' && cd '" + work_ +
        "' && git init -q -b main && git config user.email a@example.com && "
        "git config user.name A && printf 'one\\ntwo\\n' > a.txt && git add a.txt && "
        "git commit -qm first");
    // Created after the repository exists. Tests rely on the name demo, the echo harness and this
    // folder in their expected texts, and NewSession uses this agent unless it is given another.
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", work_});
  }

  // Runs a shell script and reports its output when it fails. ASSERT_EQ needs a function that
  // returns void, and it leaves only this helper: the calling test goes on after a failed script,
  // with the failure recorded.
  void Git(const std::string& script) {
    auto [out, code] = testing::RunShell(script + " 2>&1");
    ASSERT_EQ(code, 0) << out;
  }

  // Runs one command on a terminal (the argument SE stands for the session's id): what it wrote,
  // the session's id written SE, its runs', requests', the home folder's and the data folder's
  // names written RT, RQ, HOME and DATA, and its exit code.
  Said Words(const std::vector<std::string>& args) {
    // Only an argument that is exactly "SE" is replaced; an SE inside a longer argument stays as
    // written. Until session_ is set the replacement is an empty argument, so a test makes its
    // session before it uses SE.
    std::vector<std::string> argv;
    for (const std::string& a : args) argv.push_back(a == "SE" ? session_ : a);
    Said s = OnTerminal(folders_.flags(), argv);
    s.out = Shown(s.out);
    return s;
  }
  // The text with the names Words replaces replaced.
  std::string Shown(std::string text) {
    // The check keeps an empty pattern out of regex_replace. An empty pattern matches at every
    // position, so "ab" would become "SEaSEbSE". It matters in ASessionsLife, whose first command
    // runs before there is a session.
    if (!session_.empty()) text = std::regex_replace(text, std::regex(session_), "SE");
    // Run and request ids are a prefix and 32 hexadecimal digits that differ at each run of the
    // test. Unlike the session's id they are replaced by pattern, so two different runs in one
    // text both read RT.
    text = std::regex_replace(text, std::regex("rt_[0-9a-f]{32}"), "RT");
    text = std::regex_replace(text, std::regex("rq_[0-9a-f]{32}"), "RQ");
    // The home folder is replaced before the data folder, so a path that lay under both would read
    // HOME and not DATA. AWorktreeRemovedAndMadeAgain relies on worktree paths coming out with
    // DATA/ in front.
    text = std::regex_replace(text, std::regex(Home()), "HOME");
    return std::regex_replace(text, std::regex(folders_.data()), "DATA");
  }

  // A new session of the agent, with that title and any more flags of `session create`; its id is
  // what Words writes SE. Its record.
  json NewSession(const std::string& title, const std::string& agent = "demo",
                  std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"session", "create", agent, "--title", title};
    // The extra flags go after the title, so a call such as NewSession("Tree", "demo",
    // {"--worktree"}) runs `session create demo --title Tree --worktree`.
    args.insert(args.end(), more.begin(), more.end());
    json made = Json(args)["session"];
    // The session made last is the one called SE. After a second call the id of the first is no
    // longer replaced in texts and can no longer be passed as SE. A record without an id gives an
    // empty string here, which the expectation below reports.
    session_ = made.value("id", "");
    EXPECT_FALSE(session_.empty());
    return made;
  }
  // Waits until the session's run is at its prompt.
  void AtPrompt() {
    // Asks for the session's view again and again until both conditions hold. A session that has
    // no run yet has no runtime member; the empty object used in its place reads as 0 for state
    // and readiness, which matches neither, so the polling goes on. Running out of time is
    // recorded as a failure but does not end the test.
    EXPECT_TRUE(Eventually([&] {
      json viewed = Json({"session", "view", session_});
      const json& run = viewed["summary"].value("runtime", json::object());
      return run.value("state", 0) == 2 && run.value("readiness", 0) == 1;
    }));
  }
  // The ids of the session's held requests in that state.
  std::vector<std::string> Held(int state) {
    // Reads the requests through the JSON of `session requests` and keeps the ids in the order
    // listed. A reply without items gives an empty list. State 1 is the one that the terminal
    // words as OPEN, and the tests below wait on Held(1) before they look at the text.
    std::vector<std::string> ids;
    for (const json& r : Json({"session", "requests", session_}).value("items", json::array())) {
      if (r.value("state", 0) == state) ids.push_back(r.value("id", ""));
    }
    return ids;
  }

  // One command and all it must print. The exit code defaults to 0, so only a case that expects a
  // refusal names one, for example 5 for a failed precondition or 3 for something not found.
  struct Case {
    std::vector<std::string> args;
    std::string said;
    int code = 0;
  };
  // Runs the cases in order against the same host, so each sees what the ones before it changed:
  // after a case that renames the session, the next must expect the new title. The comparison is
  // of the whole output, error messages included. A mismatch is recorded with its command line and
  // the remaining cases still run, so one early failure can cause later ones.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      Said s = Words(c.args);
      EXPECT_EQ(s.out, c.said) << line;
      EXPECT_EQ(s.code, c.code) << line << s.out;
    }
  }

  // The agent demo's repository. Tests change files in it behind the session's back to give the
  // commands something to show.
  std::string work_;
  // Set by NewSession, or by hand in ASessionsLife, and empty before that. Words and Shown both
  // translate between it and SE.
  std::string session_;
  std::string fake_;  // the fake gh's answers and logs
  // Being a member, it is constructed before SetUp runs, so its address is known when host_env_ is
  // filled and before the host starts.
  session::harness::claude::testing::ModelServer model_;
};

// `session shutdown` prints this before its result, and also when it turns out that there is no
// run to stop, so both shutdown cases of ASessionsLife put it in front of their own line.
const char kForce[] =
    "Force shutdown: the run stops whatever holds it open; a message starts it again, or quav "
    "session start.\n";

// Takes one session from creation to deletion, each command depending on the state the former
// left. The session is created through Words and not NewSession because the text of the creation
// is itself under test.
TEST_F(RenderingsTest, ASessionsLife) {
  // session_ is still empty here, so Shown leaves the new id in the text. The id is then picked
  // out by its pattern, stored for the commands that follow, and replaced by SE by hand before the
  // comparison.
  Said made = Words({"session", "create", "demo", "--title", "Fix login"});
  std::smatch id;
  ASSERT_TRUE(std::regex_search(made.out, id, std::regex("se_[0-9a-f]{32}"))) << made.out;
  session_ = id.str();
  EXPECT_EQ(std::regex_replace(made.out, std::regex(session_), "SE"),
            "Session Fix login created as the Agent demo, with echo in HOME/demo (SE)\nSend a "
            "message with quav session send SE --text TEXT; its run starts "
            "when needed\n");
  Check({
      {{"session", "start", "SE"},
       "Started session Fix login: starting\n"
       "Once it rests, its run stops after session.linger; a message starts it again: quav "
       "session send SE --text TEXT\n"},
  });
  // Start answers as soon as the run is "starting". The next expected text says that the agent
  // uses the new model now, which takes a run that is already up, so the test waits for the prompt
  // first.
  AtPrompt();
  // The versions count the edits of the session: the model makes it 2 and the title makes it 3, so
  // an edit added before these shifts both numbers. The title in later lines is Renamed for the
  // same reason. The second shutdown shows the answer when the first has already stopped the run,
  // and delete comes last because it names the session by id and leaves nothing for a later case
  // to act on.
  Check({
      {{"session", "edit", "SE", "--model", "echo-2"},
       "Fix login: model echo-2; the agent uses it now (version 2).\n"},
      {{"session", "edit", "SE", "--title", "Renamed"}, "Renamed: title Renamed (version 3).\n"},
      {{"session", "diagnostics", "SE"},
       "Run RT, harness version 0 (kept on this device only)\nNo troubles noted.\nNo error "
       "output.\n"},
      {{"session", "clones"},
       "No repository is cloned on this device (session.clone_root says where clones are kept); "
       "a session made from a Project's repository clones it\n"},
      {{"session", "shutdown", "SE"}, std::string(kForce) + "Run of Renamed stopped\n"},
      {{"session", "shutdown", "SE"}, std::string(kForce) + "Session Renamed has no run to stop\n"},
      {{"session", "archive", "SE"},
       "Session Renamed archived; quav session unarchive brings it back\n"},
      {{"session", "unarchive", "SE"}, "Session Renamed is unarchived\n"},
      {{"session", "delete", "SE", "--yes"},
       "Session SE deleted from this device; its upload takes it off the server, and the "
       "memories learned from it stay\n"},
  });
}

TEST_F(RenderingsTest, TheConversationSlashCommandsCompactionAndGoals) {
  NewSession("Talk");
  // The first two are slash commands that a person would finish in a window; sent from a terminal
  // they answer with the quav command that does the same. /new is carried out at once, with --yes
  // given on the command line.
  Check({
      {{"session", "send", "SE", "--text", "/rename"},
       "Name the session with /rename NAME.\nRename it with quav session edit SE --title "
       "TITLE.\n"},
      {{"session", "send", "SE", "--text", "/config"},
       "Open the session's settings to change its model, effort or mode.\nChange them with quav "
       "session edit SE --model NAME --effort LEVEL; quav session view SE shows them.\n"},
      {{"session", "send", "SE", "--text", "/new", "--yes"},
       "Started a new conversation; the agent no longer sees the one before.\n"},
  });
  AtPrompt();
  Json({"session", "send", session_, "--text", "hello"});
  // The echo harness answers with the message behind "echo: ", so the whole reply is known in
  // advance. The exchange also gives the compaction below a conversation to work on.
  EXPECT_EQ(Reply(session_), "echo: hello");
  AtPrompt();
  Check({
      // The compaction is waited for; then there is nothing left, and without the wait the
      // answer is the compaction under way.
      {{"session", "compact", "SE"}, "Compacted the context.\n"},
  });
  // Waits again so that the second compaction starts from a run at rest. Without that, the answer
  // could depend on how far the first had come.
  AtPrompt();
  Check({
      {{"session", "compact", "SE", "--no-wait"},
       "Compacting the context; quav session messages SE shows how it ends.\n"},
  });
  // The compaction above was started with --no-wait, so its command returned while the work could
  // still be going on. The goal is set only once the run is back at its prompt.
  AtPrompt();
  Check({
      {{"session", "goal", "SE", "set", "Ship it"},
       "Goal active: Ship it\n  0 tokens used of 200000\n"},
  });
  // The agent works on the goal by itself while the test looks, so the state, the token count and
  // the time spent cannot be fixed. The pattern allows active or complete, any number of tokens
  // and a time in seconds that may be absent. regex_match demands that the whole output fit it, so
  // an extra line would still fail.
  Said shown = Words({"session", "goal", "SE", "show"});
  EXPECT_TRUE(std::regex_match(shown.out,
                               std::regex("Goal (active|complete): Ship it\n  [0-9]+ tokens used "
                                          "of 200000(, [0-9]+s)?\n")))
      << shown.out;
  // Clearing and showing use the same words when nothing is set, so the second case shows that the
  // goal is really gone and not only that the command answered.
  Check({
      {{"session", "goal", "SE", "clear"}, "No goal.\n"},
      {{"session", "goal", "SE", "show"}, "No goal.\n"},
  });
  AtPrompt();  // a busy run would defer the commands that stop it to after its turn
  Said commands = Words({"session", "commands", "SE"});
  EXPECT_EQ(commands.code, 0);
  // Only the rows above "/context" are compared word for word: those are quav's own commands, in a
  // fixed order. What follows is the harness's and may vary, so the last expectation asks only
  // that such rows are there. If "/context" were not listed, find would give npos and the whole
  // output would be compared, which fails visibly.
  EXPECT_EQ(commands.out.substr(0, commands.out.find("/context")),
            "COMMAND                                     BY       TAGS         NOW  DESCRIPTION\n"
            "/model [model]                              quav     free         -    Choose the "
            "model; without one, pick it from the list\n"
            "/effort [level]                             quav     free         -    Choose the "
            "reasoning effort; without one, pick it from the list\n"
            "/clear (/new, /reset)                       quav     free         -    Start a new "
            "conversation; the agent no longer sees this one\n"
            "/config (/settings)                         quav     free         -    Open the "
            "session's settings: model, effort and mode\n"
            "/rename [name] (/name)                      quav     free         -    Rename the "
            "session\n"
            "/fork [name]                                quav     free         -    Fork the "
            "session: a new one that goes on from here, this one unchanged\n"
            "/compact [instructions]                     quav     model        -    Summarize the "
            "conversation so far to free up context\n"
            "/goal [objective | pause | resume | clear]  quav     model        -    Set a goal the "
            "agent works on by itself until it is met\n");
  EXPECT_NE(commands.out.find("harness"), std::string::npos) << commands.out;
}

// A conversation reads as text at a terminal of any width: each message whole under who wrote it
// and when, its lines kept, wrapped to the width; so does the last reply a waiting session shows,
// under the local time it waits since. Chinese says the same in its words.
TEST_F(RenderingsTest, TheConversationReadsWholeWrappedToTheTerminal) {
  NewSession("Talk");
  // The first line is 69 characters, so behind the two-space margin it takes 71 columns: it fits
  // in 120 and must wrap in 40. The line break, the blank line and the two leading spaces are
  // there to be kept; the last line comes out with four spaces, two of the margin and two of its
  // own.
  const std::string text =
      "The first line is long enough to pass sixty columns and wrap at forty\nsecond line\n\n"
      "  indented";
  Json({"session", "send", session_, "--text", text});
  ASSERT_EQ(Reply(session_), "echo: " + text);
  json page = Json({"session", "messages", session_});
  // The message and its reply. An ASSERT because both numbers below are read from this page.
  ASSERT_EQ(page["items"].size(), 2u) << page.dump();
  // The sequence number of the person's own message. Passed as --after it leaves only the reply to
  // be shown, which is what one of the cases expects.
  const std::string mine = std::to_string(page["items"][0].value("seq", 0));
  // Where the next page begins. Every form of `session messages` below ends by naming this same
  // number, whether it shows both messages or only the last.
  const std::string next = std::to_string(page.value("next", 0));

  // Wrapping worked out at 40 columns: with the margin, "The first line is long enough to pass"
  // takes 39, and "sixty" would make it 45, so it moves to the next line.
  const std::string you_40 =
      "you  HH:MM\n"
      "  The first line is long enough to pass\n"
      "  sixty columns and wrap at forty\n"
      "  second line\n"
      "\n"
      "    indented\n";
  // The "echo: " in front moves the break one word earlier: margin, prefix and the 32 characters
  // up to "to" fill exactly 40 columns, so a line may use the full width. In the waiting list the
  // margin is four, the same words would take 42, and the break comes before "to".
  const std::string agent_40 =
      "agent demo  HH:MM\n"
      "  echo: The first line is long enough to\n"
      "  pass sixty columns and wrap at forty\n"
      "  second line\n"
      "\n"
      "    indented\n";
  const std::string agent_120 =
      "agent demo  HH:MM\n"
      "  echo: The first line is long enough to pass sixty columns and wrap at forty\n"
      "  second line\n"
      "\n"
      "    indented\n";
  const std::string after = "\nWhat comes next: quav session messages SE --after " + next +
                            " (--wait-ms 30000 waits for it)\n";
  // A local type that hides the fixture's Case here, because these cases also vary the terminal's
  // width and its language. English is the default, so only the Chinese case names an environment.
  struct Case {
    std::vector<std::string> args;
    int cols;
    std::string want;
    std::map<std::string, std::string> env = testing::English();
  } cases[] = {
      // First, while the reply is unread.
      {{"session", "waiting"},
       40,
       "SE  Talk  ready  since HH:MM\n"
       "  last reply:\n"
       "    echo: The first line is long enough\n"
       "    to pass sixty columns and wrap at\n"
       "    forty\n"
       "    second line\n"
       "\n"
       "      indented\n"},
      {{"session", "messages", "SE"}, 40, you_40 + "\n" + agent_40 + after},
      {{"session", "messages", "SE"},
       120,
       "you  HH:MM\n"
       "  The first line is long enough to pass sixty columns and wrap at forty\n"
       "  second line\n"
       "\n"
       "    indented\n"
       "\n" +
           agent_120 + after},
      {{"session", "messages", "SE", "--latest", "--limit", "1"}, 40, agent_40 + after},
      {{"session", "messages", "SE", "--after", mine}, 120, agent_120 + after},
      {{"session", "messages", "SE", "--latest", "--limit", "1"},
       40,
       "智能体 demo  HH:MM\n" + agent_40.substr(agent_40.find('\n') + 1) +
           "\n接下来的消息：quav session messages SE --after " + next +
           "（加 --wait-ms 30000 会等它到来）\n",
       testing::Chinese()},
  };
  // Words is not used because it fixes the width and the language. The loop does the same work by
  // hand: SE is replaced by the id, the time zone is added to the language's variables, and Shown
  // replaces the names in the output.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line + "at " + std::to_string(c.cols));
    std::vector<std::string> argv;
    for (const std::string& a : c.args) argv.push_back(a == "SE" ? session_ : a);
    std::map<std::string, std::string> env = c.env;
    env["TZ"] = "JST-9";
    Said s = testing::OnTerminal(folders_.flags(), argv, env, c.cols);
    EXPECT_EQ(s.code, 0) << s.out;
    // Any two digits, a colon and two digits are read as a time and replaced, since the moment of
    // sending is not known. The message text holds no such group, so nothing else is touched.
    EXPECT_EQ(std::regex_replace(Shown(s.out), std::regex("[0-9]{2}:[0-9]{2}"), "HH:MM"), c.want);
  }
}

// Where a table cuts a cell it says once, under it, how to see it whole; a table that cuts
// nothing says nothing of it.
TEST_F(RenderingsTest, ATableThatCutsACellSaysHowToSeeItWhole) {
  // A title short enough that the table cuts no cell. Both the ellipsis and the note must then be
  // absent.
  NewSession("Short");
  const std::string note = "Cells ending in \u2026 are cut short: --json shows them whole\n";
  Said whole = Words({"session", "list"});
  EXPECT_EQ(whole.out.find("\u2026"), std::string::npos) << whole.out;
  EXPECT_EQ(whole.out.find(note), std::string::npos) << whole.out;
  // A second session with a title too long for its column; the first stays in the list. SE now
  // means this one.
  NewSession("A title long enough to be cut short in the session list");
  Said cut = Words({"session", "list"});
  // The cell keeps 27 characters and then the ellipsis, 28 columns in all: "A title long enough to
  // be " is 26 and the c of "cut" is the last one to fit.
  EXPECT_NE(cut.out.find("A title long enough to be c\u2026"), std::string::npos) << cut.out;
  // Compares the end of the output with the note, which shows that it stands below the table and
  // that nothing follows it.
  EXPECT_EQ(cut.out.substr(cut.out.size() - note.size()), note) << cut.out;
  Said chinese = testing::OnTerminal(folders_.flags(), {"session", "list"}, testing::Chinese());
  EXPECT_NE(chinese.out.find("以 \u2026 结尾的单元格被截短了：加 --json 可看到全文\n"),
            std::string::npos)
      << chinese.out;
  // The step works: the JSON has the title whole.
  EXPECT_EQ(Json({"session", "view", session_})["summary"]["session"].value("title", ""),
            "A title long enough to be cut short in the session list");
}

// The sessions that session wait and host events name are named as the session list names
// them, by their titles; the person signed out reads "you" where the host says "local", and an
// agent's view names the scope it holds.
TEST_F(RenderingsTest, SessionsByTitleAndThePersonAsYou) {
  NewSession("Fix login");
  Json({"session", "send", session_, "--text", "hi"});
  ASSERT_EQ(Reply(session_), "echo: hi");
  // One session is asked of the host by itself.
  Said one = Words({"session", "wait"});
  // The header must come first and the session's row directly after it. Status and unread are
  // matched loosely because they depend on how far the run has come; the title and the id are what
  // the test is about.
  EXPECT_TRUE(std::regex_search(
      one.out, std::regex("^TITLE +STATUS +UNREAD +ID\nFix login +[a-z ]+ +(unread|-) +SE\n")))
      << one.out;
  // More are read from the host's listing of its sessions.
  for (int n = 1; n <= 5; ++n) {
    // These are made through Json and not NewSession, so session_ stays the id of "Fix login".
    // That is why the pattern below accepts either SE or a plain id beginning with se_ in the last
    // column.
    Json({"session", "create", "demo", "--title", "More " + std::to_string(n)});
  }
  Said wait = Words({"session", "wait"});
  EXPECT_EQ(wait.code, 0) << wait.out;
  // Six rows are looked for, each on a line of its own since the pattern begins with a line break.
  // Their order is left open.
  for (const std::string title : {"Fix login", "More 1", "More 2", "More 3", "More 4", "More 5"}) {
    EXPECT_TRUE(
        std::regex_search(wait.out, std::regex("\n" + title + " +[a-z ]+ +(unread|-) +(SE|se_)")))
        << title << "\n"
        << wait.out;
  }
  // The command would go on listening; --timeout ends it after three seconds, and what it printed
  // until then is checked for titles in quotes.
  Said events = Words({"host", "events", "--timeout", "3s"});
  EXPECT_NE(events.out.find("sessions: \"Fix login\" "), std::string::npos) << events.out;
  EXPECT_NE(events.out.find("\"More 4\" "), std::string::npos) << events.out;
  EXPECT_EQ(events.out.find(session_), std::string::npos) << events.out;

  // A subject belongs to a project, so the project is made first and its id given to `subject
  // create`. Both ids are needed: the subject's for the op, the project's for the agent's scope at
  // the end.
  const std::string project = Json({"project", "create", "Work"})["project"].value("id", "");
  const std::string subject =
      Json({"subject", "create", project, "Plans"})["subject"].value("id", "");
  // Creates a session through an op on a host that is signed out, where the requester and the
  // agent's owner are the person at this terminal. The text must say "yours" and "you", and the
  // word "local" must not appear in it at all.
  Said sent = Words({"op", "send", "--kind", "create", "--agent", "demo", "--subject-id", subject,
                     "--title", "By op"});
  EXPECT_EQ(sent.code, 0) << sent.out;
  EXPECT_NE(sent.out.find("\n  agent:        demo (yours)\n"), std::string::npos) << sent.out;
  EXPECT_TRUE(std::regex_search(sent.out, std::regex("\n  sent by:      you, [0-9]{2}:[0-9]{2}\n")))
      << sent.out;
  EXPECT_EQ(sent.out.find("local"), std::string::npos) << sent.out;

  // The view names the scope by the project's id, not its title. Shown does not replace project
  // ids, so the expected text is put together with the real one.
  Json({"agent", "edit", "demo", "--scope", project});
  Check({{{"agent", "view", "demo"},
          "Agent demo of this device; it starts in HOME/demo with echo and asks before acting\n"
          "Signed out, you hand it work on this device; its scope, " +
              project +
              ", lets others hand it work once you sign in (quav auth login) and the account "
              "lists it\n"}});
}

// The harness list names each mode as --mode takes it: every one it shows makes an agent.
TEST_F(RenderingsTest, TheHarnessListsModesAreWhatModeTakes) {
  if (std::string(QUAV_CLAUDE_PROGRAM).empty()) GTEST_SKIP() << "Claude Code is not installed";
  Said list = Words({"harness", "list"});
  std::smatch row;
  // Finds the claude row, with or without its "(default)" mark, and captures the modes. The group
  // takes lower-case letters, underscores, commas and spaces up to the end of the line, so it
  // cannot run into the next row.
  ASSERT_TRUE(std::regex_search(
      list.out, row, std::regex("\nclaude (?:\\(default\\) )? *claude +\\S+ +([a-z_, ]+)\n")))
      << list.out;
  // The listed spelling must be the one --mode takes, with an underscore. The next line rules out
  // the form with a space.
  EXPECT_NE(row[1].str().find("dont_ask"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("dont ask"), std::string::npos) << list.out;
  // The column reads like "a, b, c". Splitting at the commas leaves " b" with a leading space,
  // which erase removes before the value is given to --mode.
  std::istringstream modes(row[1].str());
  int n = 0;
  for (std::string mode; std::getline(modes, mode, ',');) {
    mode.erase(0, mode.find_first_not_of(' '));
    // Each mode gets an agent of its own, m1, m2 and so on, so that no creation fails because the
    // name is taken. An exit code of 0 is the proof that the mode was accepted.
    Said made = Quav({"agent", "create", "m" + std::to_string(++n), "--harness", "claude",
                      "--workdir", work_, "--mode", mode});
    EXPECT_EQ(made.code, 0) << mode << ": " << made.out;
  }
  // Without a lower bound the test would also pass if the pattern caught only part of the column,
  // since the loop checks just what it is given.
  EXPECT_GE(n, 5);
}

TEST_F(RenderingsTest, TheViewSaysWhatItsHarnessUses) {
  NewSession("View me");
  Json({"session", "start", session_});
  // The last line of the view tells what the running harness reports of itself, so the run must be
  // at its prompt before the view is asked for.
  AtPrompt();
  Said viewed = Words({"session", "view", "SE"});
  EXPECT_EQ(viewed.code, 0);
  // Only the first line, the last and the one about the run are compared. The fields between them
  // are left open, so one can be added without a change here.
  EXPECT_EQ(viewed.out.substr(0, viewed.out.find('\n') + 1), "View me (SE)\n");
  const std::string tail =
      "\nIts harness reports it uses model echo-1, effort medium, permission mode default (it "
      "asks before it acts).\n";
  EXPECT_TRUE(viewed.out.ends_with(tail)) << viewed.out;
  EXPECT_NE(viewed.out.find("\n  run:          running, at its prompt\n"), std::string::npos)
      << viewed.out;
}

TEST_F(RenderingsTest, HeldRequestsSayHowToAnswerThem) {
  NewSession("Ask me");
  Check({{{"session", "requests", "SE"}, "no held requests\n"}});
  // The echo harness takes a message beginning with "ask" as an order to hold a confirmation with
  // the rest as its text. "write notes.md" further down makes it hold a permission with a tool, a
  // file and a diff in the same way.
  Json({"session", "send", session_, "--text", "ask Which way?"});
  // The request appears only when the run has read the message, so the test polls. The ASSERT
  // matters because Held(1)[0] is read below.
  ASSERT_TRUE(Eventually([&] { return Held(1).size() == 1; }));
  Check({{{"session", "requests", "SE"},
          "  confirmation RQ: Which way? (OPEN)\n"
          "    answer: quav session respond SE RQ --choice yes|no\n"}});
  Json({"session", "respond", session_, Held(1)[0], "--choice", "yes"});
  // The turn that was waiting for the answer has to end first, so that the next message starts one
  // of its own.
  AtPrompt();
  Json({"session", "send", session_, "--text", "write notes.md"});
  // Held(1) counts open requests only. The first is answered by now, so a count of one means the
  // permission has arrived.
  ASSERT_TRUE(Eventually([&] { return Held(1).size() == 1; }));
  // The open request stands first although it is the newer one, with all that is needed to decide
  // on it. The answered one is kept as a single line that no longer says how to answer. The two
  // choices carry a word of explanation here, which the yes and no of a plain confirmation do not.
  Check({{{"session", "requests", "SE"},
          "  permission RQ: Allow echo to write notes.md? (OPEN)\n"
          "    tool: Write\n"
          "    files: notes.md\n"
          "    diff:\n"
          "      --- notes.md\n"
          "      +++ notes.md\n"
          "      @@ -1,3 +1,3 @@\n"
          "       # notes\n"
          "      -a line echo replaces\n"
          "      +a line echo writes\n"
          "       the end\n"
          "    answer: quav session respond SE RQ --choice allow|deny\n"
          "      allow: let the agent do it\n"
          "      deny: refuse: the agent goes on without it\n"
          "  confirmation RQ: Which way? (ANSWERED)\n"}});
}

TEST_F(RenderingsTest, ChangesAndFilesWithoutTerminalEscapes) {
  NewSession("Edit");
  // A change whose text holds a clipboard write and a screen clear.
  Git("printf 'one\\n\\033]52;c;aGk=\\007two\\033[2J\\nthree\\n' > '" + work_ + "/a.txt'");
  // The file now holds 30 bytes: 4 for "one", 12 for the clipboard sequence, 3 for "two", 4 for
  // the screen clear, 1 line break and 6 for "three". The size counts them all, while the printed
  // text leaves the sequences out. That is why the diff shows "-two" and "+two", which look the
  // same but differ in the file. The path outside the repository is answered in words and the
  // command still exits with 0.
  Check({
      {{"session", "changes", "SE", "--path", "a.txt"},
       "1 file changed on main in HOME/demo against HEAD: +2 -1\n"
       "  modified a.txt +2 -1\n"
       "\n"
       "diff --git a/a.txt b/a.txt\n"
       "index 814f4a4..cdd1c40 100644\n"
       "--- a/a.txt\n"
       "+++ b/a.txt\n"
       "@@ -1,2 +1,3 @@\n"
       " one\n"
       "-two\n"
       "+two\n"
       "+three\n"},
      {{"session", "file", "SE", "--path", "a.txt"},
       "HOME/demo/a.txt (application/octet-stream, 30 bytes)\n\none\ntwo\nthree\n"},
      {{"session", "find-files", "SE", "--query", "a.t"}, "HOME/demo\na.txt\t30 bytes\n"},
      {{"session", "stat-files", "SE", "--paths", "a.txt", "--paths", "/etc/passwd"},
       "a.txt\tHOME/demo/a.txt\n/etc/passwd\tnot a file of its folder\n"},
  });
  // A patch longer than the host shows is cut at a line end, and says so on a line of its own.
  Git("cd '" + work_ + "' && seq 1 2000 > big.txt && git add big.txt && git commit -qm big && " +
      "seq 1 2000 | sed 's/$/ x/' > big.txt");
  // big.txt was committed with 2000 lines and then each line was changed, which makes +2000 -2000.
  // With a.txt's +2 -1 the total is +2002 -2001. The counts cover the whole change although --path
  // limits the patch to one file and the patch itself is cut.
  Said cut = Words({"session", "changes", "SE", "--path", "big.txt"});
  EXPECT_EQ(cut.code, 0);
  const std::string head =
      "2 files changed on main in HOME/demo against HEAD: +2002 -2001\n"
      "  modified a.txt +2 -1\n"
      "  modified big.txt +2000 -2000\n"
      "\n"
      "diff --git a/big.txt b/big.txt\n";
  EXPECT_EQ(cut.out.substr(0, head.size()), head);
  const std::string note = "[cut at session.changes_patch_bytes]\n";
  // The line break before the note shows that the patch ends with a whole line. On failure only
  // the last 80 bytes are printed, since the output runs to thousands.
  ASSERT_TRUE(cut.out.ends_with("\n" + note)) << cut.out.substr(cut.out.size() - 80);
  // The place where the patch begins: head ends with the patch's first line, so that line's length
  // is taken off again. What lies between this place and the note is the part that the limit
  // applies to.
  size_t patch = head.size() - std::string("diff --git a/big.txt b/big.txt\n").size();
  EXPECT_LE(cut.out.size() - note.size() - patch, static_cast<size_t>(kPatchBytes));
}

TEST_F(RenderingsTest, AWorktreeRemovedAndMadeAgain) {
  // --worktree gives the session a checkout of its own, and its workdir is that folder and not
  // work_. Its path falls under the data folder, as the assertion after Shown checks.
  const std::string folder = NewSession("Tree", "demo", {"--worktree"}).value("workdir", "");
  const std::string shown = Shown(folder);
  ASSERT_TRUE(shown.starts_with("DATA/")) << folder;
  // The worktree is removed while it holds nothing new, so nothing is kept of it. Restoring it
  // must give the same folder as before, because a run refers to it by path.
  Check({
      {{"session", "remove-worktree", "SE", "--yes"},
       "Removed the worktree of Tree; it held nothing its base did not\n"},
      {{"session", "restore-worktree", "SE"}, "Made the worktree of Tree again in " + shown + "\n"},
  });
  // What it holds beyond its base is kept as a snapshot commit, named by its first 12 digits.
  base::WriteFileAtomic(folder + "/notes.md", "kept\n");
  // notes.md was written but neither added nor committed; an untracked file is already enough for
  // the removal to keep a snapshot.
  Said removed = Words({"session", "remove-worktree", "SE", "--yes"});
  // The snapshot is looked up in work_: a worktree shares its repository's refs, so the ref
  // outlives the removed folder. The output of rev-parse ends with a line break, which does not
  // matter since only the first 12 digits are used.
  auto [snapshot, found] =
      testing::RunShell("git -C '" + work_ + "' rev-parse refs/quav/snapshots/" + session_);
  ASSERT_EQ(found, 0) << snapshot;
  EXPECT_EQ(removed.out, "Removed the worktree of Tree; what it held is kept as " +
                             snapshot.substr(0, 12) + " (refs/quav/snapshots/SE)\n");
  EXPECT_EQ(removed.code, 0);
  Check({{{"session", "restore-worktree", "SE"},
          "Made the worktree of Tree again in " + shown + "\n"}});
  // The restored worktree has the file back with its content, although it was never committed by
  // hand.
  EXPECT_EQ(base::ReadFile(folder + "/notes.md"), "kept\n");
}

TEST_F(RenderingsTest, APullRequestOpenedThenLinked) {
  // GitHub's o/r is a bare repository beside the work one, by the work repository's own
  // configuration, so the push lands there; gh answers as GitHub would.
  const std::string origin = "https://github.com/o/r.git";
  // The repository that stands in for the one on GitHub. It lies under the test's home, so the
  // push can be checked on disk afterwards.
  const std::string bare = Home() + "/o-r.git";
  // insteadOf makes git read and write the bare folder wherever the configured address is used,
  // while the remote still names o/r, which is the name the results show. main is pushed and
  // fetched first so that the feature branch has a base there. u1 is written and left uncommitted;
  // it is the "1 changed file" of the first result.
  Git("git init -q --bare '" + bare + "' && cd '" + work_ + "' && git remote add origin " + origin +
      " && git config 'url." + bare + ".insteadOf' " + origin +
      " && git push -q origin main && git fetch -q origin && git switch -q -c feature && " +
      "echo f > f && git add f && git commit -qm 'add the feature' && echo u > u1");
  auto [head, got] = testing::RunShell("git -C '" + work_ + "' rev-parse HEAD");
  ASSERT_EQ(got, 0) << head;
  // Takes off the line break that rev-parse prints. The value goes into a JSON string below and is
  // compared with the pushed commit later.
  head.erase(head.find_last_not_of('\n') + 1);
  // A small script with a memory: `pr list` answers with an empty list until `pr create` has left
  // the file "opened" in FAKE_DIR, and with open.json from then on. The first command therefore
  // finds nothing and opens a request, and the second finds that one. `pr create` reads its input
  // to the end before it answers.
  base::WriteFileAtomic(fake_ + "/gh.answers", R"(case "$1 $2" in
  "repo view") echo '{"nameWithOwner":"o/r","isFork":false,"defaultBranchRef":{"name":"main"}}'
               exit 0;;
  "pr list") if [ -f "$FAKE_DIR/opened" ]; then cat "$FAKE_DIR/open.json"; else echo '[]'; fi
             exit 0;;
  "pr create") cat >/dev/null; touch "$FAKE_DIR/opened"; echo 'https://github.com/o/r/pull/7'
               exit 0;;
esac
)");
  // What the fake gh lists once the request is open. The head commit must be the real one of the
  // feature branch, so this is written after the commit has been made.
  base::WriteFileAtomic(fake_ + "/open.json",
                        R"([{"number":7,"url":"https://github.com/o/r/pull/7","isDraft":false,)"
                        R"("baseRefName":"main","headRefName":"feature","headRefOid":")" +
                            head + R"(","isCrossRepository":false}])");
  NewSession("Feature");
  // The branch had not been pushed, so the command pushes it first and says so. The uncommitted u1
  // is mentioned because the pull request does not contain it.
  Check({
      {{"session", "pull-request", "SE"},
       "Opened pull request #7 of o/r (feature → main): https://github.com/o/r/pull/7\n"
       "pushed feature first\n"
       "1 changed file is not committed and is not in it\n"},
  });
  // Asked again with a title, the open one is linked, nothing pushed and nothing of it changed.
  Git("echo u > '" + work_ + "/u2'");
  // u2 has joined u1, so two files are now left out and the sentence turns to the plural. The
  // request is already open, so --title has no effect, which the last line tells the person.
  Check({
      {{"session", "pull-request", "SE", "--title", "Better"},
       "Linked the open pull request #7 of o/r (feature → main): https://github.com/o/r/pull/7\n"
       "2 changed files are not committed and are not in it\n"
       "Its title, description and target were left as they are\n"},
  });
  // The branch in the bare repository must stand at the commit made above, which shows that the
  // push took place and went where insteadOf points.
  auto [pushed, code] = testing::RunShell("git -C '" + bare + "' rev-parse refs/heads/feature");
  EXPECT_EQ(pushed, head + "\n");
  EXPECT_EQ(code, 0);
  // Counts the calls of `pr create` in the fake gh's log. The dot in the pattern matches whatever
  // single character separates the two words there. The command ran twice, so a count of 1 shows
  // that the second only linked.
  auto [opened, grep] = testing::RunShell("grep -c '^pr.create' '" + fake_ + "/gh.log'");
  EXPECT_EQ(opened, "1\n") << "opened once";
}

TEST_F(RenderingsTest, TheMCPServersOfRunningSessions) {
  // An ASSERT and not a skip: this test fails where the expected version of Claude Code is not
  // found, unlike the one about modes.
  ASSERT_TRUE(
      session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  // No session has been started yet, so there is nothing to ask for its servers and the answer
  // explains where the list would come from.
  Check({{{"agent", "mcp", "demo"},
          "No session of demo is running: its MCP servers are those its running sessions "
          "loaded.\n"}});
  NewSession("Plain");
  Json({"session", "start", session_});
  AtPrompt();
  // A running session whose harness has no such list still gets a line of its own, so it can be
  // told from an agent with no session running.
  Check(
      {{{"agent", "mcp", "demo"}, "Plain (SE), echo: its harness lists no MCP servers to quav\n"}});

  // Claude Code loads a server of the person's own that cannot start, beside quav's own.
  base::WriteFileAtomic(Home() + "/.claude.json",
                        R"({"mcpServers": {"broken": {"command": "false", "args": []}}})");
  // The settings file must exist before the session starts, because its servers are loaded with
  // the run. The command `false` ends at once without speaking the protocol, which gives the
  // "Connection closed" that the table shows.
  Json({"agent", "create", "helper", "--harness", "claude", "--workdir", Home() + "/work"});
  NewSession("Tools", "helper");
  Json({"session", "start", session_});
  std::string tools;
  // The servers connect in the background, so the test polls until both have settled: "broken" as
  // failed and "quav" as connected. Comparing the table earlier would catch one of them midway.
  // Starting the real program can be slow, hence the two minutes.
  ASSERT_TRUE(Eventually(
      [&] {
        std::map<std::string, json> servers;
        for (const json& s : Json({"agent", "mcp", "helper"}).value("sessions", json::array())) {
          for (const json& m : s.value("servers", json::array())) servers[m.value("name", "")] = m;
        }
        // The number of tools quav offers is taken from the answer rather than written here, so
        // adding a tool does not break the expected tables. It is read at each poll, and the last
        // value is the one used.
        tools = std::to_string(servers["quav"].value("tools", 0));
        return servers["broken"].value("status", "") == "failed" &&
               servers["quav"].value("status", "") == "connected";
      },
      std::chrono::seconds(120)))
      << Quav({"agent", "mcp", "helper", "--json"}).out;
  // resize cuts a longer string as readily as it pads a shorter one, so the length is checked
  // first. Padding to five, the width of the heading TOOLS, turns "12" into "12" and three spaces,
  // and the two spaces between columns follow in the expected text.
  ASSERT_LE(tools.size(), 5u);
  tools.resize(5, ' ');  // under TOOLS
  // The second case changes what the table holds: the disabled server offers only "enable" and
  // loses its note, and the ACTIONS column narrows to its heading, so the spacing differs from the
  // first table. The action prints its result and then the new table. The third is refused with
  // exit code 5, the code of a failed precondition.
  Check({
      {{"agent", "mcp", "helper"},
       "Tools (SE), claude:\n"
       "NAME    STATUS     TOOLS  ACTIONS             NOTE\n"
       "broken  failed     0      reconnect, disable  Connection closed\n"
       "quav    connected  " +
           tools + "  -                   quav's own, kept on\n"},
      {{"session", "mcp", "SE", "--server", "broken", "--action", "disable"},
       "Disabled broken.\n"
       "\n"
       "Tools (SE), claude:\n"
       "NAME    STATUS     TOOLS  ACTIONS  NOTE\n"
       "broken  disabled   0      enable   -\n"
       "quav    connected  " +
           tools + "  -        quav's own, kept on\n"},
      // quav's own server stays on.
      {{"session", "mcp", "SE", "--server", "quav", "--action", "reconnect"},
       "quav: failed precondition: the claude harness does not reconnect quav\n",
       5},
  });
}

TEST_F(RenderingsTest, WhatThisHostDoesNotServeIsSaidSo) {
  NewSession("Meta");
  // The account's meta, pins and subjects of sessions are the account's: a host signed out says
  // how to sign in.
  const std::string signed_out =
      "quav: failed precondition: this host is signed out; run quav auth login\n";
  // All of these exit with 5. The first five share one text because the refusal has the same
  // cause; `session continue` is refused for a reason of its own, which shows that the command
  // itself works signed out.
  Check({
      {{"session", "label", "SE", "--label", "ui"}, signed_out, 5},
      {{"session", "clear", "SE", "--yes"}, signed_out, 5},
      {{"session", "pin", "SE"}, signed_out, 5},
      {{"session", "unpin", "SE"}, signed_out, 5},
      {{"session", "yours"}, signed_out, 5},
      // Continuing is served: a session no outage stopped is refused.
      {{"session", "continue", "SE"},
       "quav: failed precondition: this session was not stopped by its harness's outage: its last "
       "turn did not fail for refused credentials, a sign-in, a usage limit or an unreachable "
       "gateway\n",
       5},
  });
}

// The results that read as their fields read as words at a terminal, in a few lines, in English
// and in Chinese: a sent message, the view of a session and its mode, the session list within a
// terminal's width, its messages with the next page's command below them, an agent, a project
// made, the sign-in, speech, memory, the secretary, the harnesses, the host, the plugins
// offered, an agent's changes, and a session seen, forked or written to. Piped, the same reads
// are their JSON.
TEST_F(RenderingsTest, ResultsThatWereFieldsReadAsWords) {
  // Longer than the title column of the list, so the same session shows that sentences give a
  // title whole while tables cut it.
  const std::string title = "A title long enough to be cut short in the session list, surely";
  NewSession(title);
  Json({"config", "set", "secretary.enabled", "true"});
  // The secretary needs a moment after it is enabled. One of the cases expects it to be ready, so
  // the test waits here and not inside the loop.
  ASSERT_TRUE(Eventually([&] {
    return Json({"secretary", "status"})["secretary"].value("state", 0) == 1;
  }));
  // One finished exchange, so that the lists, the messages and `session wait` have something to
  // show.
  Json({"session", "send", session_, "--text", "hello"});
  ASSERT_NE(Reply(session_), "");
  base::MakeDirs(Home() + "/other", 0700);

  // By default the whole output must equal `said`. A case whose text holds an id, a time or
  // something that varies sets `part` and only has to contain it. `piped` has the command run a
  // second time, so it is set for reads and not for commands that create or change something.
  struct Worded {
    std::vector<std::string> args;
    std::string said;  // all it says, or with `part` a part of it
    bool part = false;
    bool piped = false;  // a read whose piped output is checked to be JSON
  };
  // The sentence that ends each result about an agent here. It depends on the agent having no
  // scope and the host being signed out.
  const std::string signed_out_agent =
      "Signed out, you hand it work on this device; once you sign in (quav auth login) the "
      "account lists it, and a scope lets others hand it work too\n";
  // Builds the cases anew for each pass. n is worked into the names and messages, because the
  // second pass runs on the same host: "other1" already exists by then, so it creates "other2",
  // and likewise "Alpha1" and "Alpha2".
  auto cases = [&](const std::string& n) {
    return std::vector<Worded>{
        {{"session", "send", "SE", "--text", "hi " + n},
         fmt::format("Sent to {}\nIts reply: quav session messages SE --wait-ms 30000\n", title)},
        {{"session", "view", "SE"}, title + " (SE)\n  agent:        demo, on echo\n", true, true},
        {{"session", "mode", "SE", "--mode", "bypass"},
         "in bypass mode: its agent acts without asking\n",
         true},
        {{"session", "list"},
         "TITLE                         AGENT  STATUS  CHANGED  ID\n"
         "A title long enough to be c…  demo",
         true,
         true},
        {{"session", "messages", "SE"}, "quav session messages SE --after ", true, true},
        {{"agent", "view", "demo"},
         "Agent demo of this device; it starts in HOME/demo with echo and asks before acting\n" +
             signed_out_agent,
         false,
         true},
        {{"agent", "create", "other" + n, "--harness", "echo", "--workdir", Home() + "/other"},
         "Agent other" + n +
             " created on this device; it starts in HOME/other with echo and asks before "
             "acting\n" +
             signed_out_agent},
        {{"project", "create", "Alpha" + n},
         ": kept on this device while you are signed out\nStart a subject in it: quav subject "
         "create ",
         true},
        {{"auth", "status"},
         "Signed out: this device works on its own, and keeps its work here\n",
         true,
         true},
        {{"speech", "status"}, "Speech to text ", true, true},
        {{"memory", "status"},
         "Signed out: no session is uploaded or learned from until you sign in (quav auth "
         "login)\n",
         false,
         true},
        {{"secretary", "status"}, "The secretary is ready on this device, on ", true, true},
        {{"harness", "list"},
         "echo: resumes its conversations; runs without a terminal",
         true,
         true},
        {{"host", "status"},
         "Started without a UI: off: the system does not start it, the first quav command does",
         true,
         true},
        {{"plugin", "offered"},
         "No plugin index is set: quav config set plugin.index ADDRESS names one\n",
         false,
         true},
        // An agent changed, paused or resumed is worded as one created, signed out too.
        {{"agent", "edit", "demo", "--instructions", "Be brief " + n},
         "Agent demo changed; it starts in HOME/demo with echo and asks before acting\n" +
             signed_out_agent},
        {{"agent", "pause", "demo"},
         "Agent demo paused; it starts in HOME/demo with echo and asks before acting\n" +
             signed_out_agent},
        {{"agent", "resume", "demo"},
         "Agent demo resumed; it starts in HOME/demo with echo and asks before acting\n" +
             signed_out_agent},
        {{"session", "seen", "SE"}, "Session " + title + " marked seen\n"},
        {{"session", "fork", "SE"}, "Forked " + title + " as ", true},
        {{"session", "wait"}, "\nA title long enough to be cut short in \u2026  ", true, true},
        // Typed now, or held while a turn runs: either way, said of the session by its title.
        {{"session", "queue", "SE", "--text", "later " + n}, title, true},
    };
  };
  // A field line of the generic form: a dotted key, a colon.
  const std::regex field("(^|\n)[a-z_]+\\.[a-z_0-9.]+:");
  // Each pass sets one language and a number for the names. The passes share the host and the
  // session, so the commands of the first have already taken effect when the second begins.
  for (const auto& [lang, n] : std::vector<std::pair<std::string, std::string>>{
           {"en_US.UTF-8", "1"}, {"zh_CN.UTF-8", "2"}}) {
    for (const Worded& c : cases(n)) {
      std::string line = lang + ":";
      for (const std::string& a : c.args) line += " " + a;
      std::vector<std::string> argv;
      for (const std::string& a : c.args) argv.push_back(a == "SE" ? session_ : a);
      // By the POSIX rule an empty LC_ALL or LC_MESSAGES counts as not set. Both are emptied so
      // that a value inherited from the machine does not override LANG.
      Said s = testing::OnTerminal(
          folders_.flags(), argv,
          {{"TZ", "JST-9"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", lang}});
      const std::string out = Shown(s.out);
      EXPECT_EQ(s.code, 0) << line << "\n" << out;
      if (c.part) {
        EXPECT_NE(out.find(c.said), std::string::npos) << line << "\n" << out;
      } else {
        EXPECT_EQ(out, c.said) << line;
      }
      // No line may begin with a dotted key and a colon, such as "summary.state:". Worded fields
      // like "  agent:" are not caught, since they are indented and have no dot.
      EXPECT_FALSE(std::regex_search(out, field)) << line << "\n" << out;
      EXPECT_EQ(out.find("run(s)"), std::string::npos) << line << "\n" << out;
      EXPECT_EQ(out.find("structured_supported"), std::string::npos) << line << "\n" << out;
      // Within a terminal's width.
      std::istringstream lines(out);
      for (std::string row; std::getline(lines, row);) {
        // size counts bytes, and the ellipsis takes three of them for one column. A row within 100
        // bytes is therefore within 100 columns too.
        if (c.args[0] == "session" && c.args[1] == "list") {
          EXPECT_LE(row.size(), 100u) << line << "\n" << out;
        }
      }
      // The same command again, this time without a terminal. Its standard output must parse as
      // JSON; with exceptions turned off, parse returns a discarded value on bad input, so a
      // failure is reported with the command and its output.
      if (!c.piped) continue;
      Said piped = Quav(argv);
      EXPECT_EQ(piped.code, 0) << line << piped.out;
      EXPECT_FALSE(json::parse(piped.printed, nullptr, false).is_discarded()) << line << piped.out;
    }
  }
  // A plugin install that names neither a folder nor an offered plugin keeps the host's words
  // and says which flags give them.
  Said neither = Words({"plugin", "install"});
  EXPECT_NE(neither.out.find("quav: invalid argument: give path or offered, one of the two\n"
                             "quav: quav plugin install --path FOLDER installs from a folder; "
                             "quav plugin install --offered NAME installs a plugin that quav "
                             "plugin offered lists\n"),
            std::string::npos)
      << neither.out;
}

TEST_F(RenderingsTest, PipedOrJSONOutputIsNeverWorded) {
  NewSession("Plain");
  // Quav runs without a terminal, so JSON is expected although no flag asks for it. Below, the
  // same view on a terminal with --json must give JSON as well: either one is enough to turn the
  // wording off.
  Said piped = Quav({"session", "view", session_});
  EXPECT_EQ(piped.code, 0);
  json parsed = json::parse(piped.printed, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << piped.out;
  EXPECT_EQ(parsed["summary"]["session"].value("title", ""), "Plain");
  Said asked = Words({"session", "view", "SE", "--json"});
  EXPECT_EQ(asked.out.substr(0, 2), "{\n") << asked.out;
  // A refusal names its field for scripts only.
  Check({{{"session", "view", "se_nope"},
          "quav: not found: no session se_nope on this device\n",
          3}});
  // Off the terminal the message ends with the field in brackets and goes to the error stream.
  // Standard output stays empty, so a script that parses it does not mistake a refusal for a
  // result. The exit code is the same 3 as at a terminal.
  Said refused = Quav({"session", "view", "se_nope"});
  EXPECT_EQ(refused.err, "quav: not found: no session se_nope on this device (id)\n");
  EXPECT_EQ(refused.printed, "");
  EXPECT_EQ(refused.code, 3);
}

// The operation of the command's words in the route table.
const routes::Op& OpOf(std::string_view words) {
  // Goes through the host's services and then the server's, and returns the first operation whose
  // CLI words are equal to the given ones as a whole. If none is, the throw below ends the test,
  // so a mistyped command shows at once instead of leaving an answer scripted for nothing.
  for (auto services : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& sv : services) {
      for (const routes::Op& op : sv.Ops) {
        if (op.CLI == words) return op;
      }
    }
  }
  throw base::Error("no command " + std::string(words));
}

// The account's answers come from a scripted host: the commands reach it as they reach a resident
// host, and its answers are what the account server would give through one.
class AccountRenderingsTest : public ::testing::Test {
 protected:
  // The one person whom the host can name by default. Texts show her as "ann" in place of this id.
  static constexpr std::string_view kAnn = "ac_00000000000000000000000000000a11";
  // The constructor's list does not hold this id, so he reads "someone" unless a test scripts a
  // list that names him.
  static constexpr std::string_view kBob = "ac_00000000000000000000000000000b0b";

  // A standing answer to the question of who the ids belong to, given whatever ids are asked for.
  // A test that needs other people scripts the same operation again, which takes the place of this
  // one.
  AccountRenderingsTest() {
    host_.Answer("identity ListPeople", R"({"items":[{"id":")" + std::string(kAnn) +
                                            R"(","username":"ann","display_name":"Ann"}]})");
  }

  Said Words(const std::vector<std::string>& args) {
    // The fixture's own flags with the socket turned to the scripted host, so each command reaches
    // host_. Unlike the other fixture's Words it replaces no names: the ids in scripted answers
    // are fixed and appear as they are.
    std::map<std::string, std::string> flags = folders_.flags();
    flags["socket"] = host_.socket();
    return OnTerminal(flags, args);
  }
  // Scripts the answer of the operation of those words: the JSON given, with the members it
  // leaves out that the answer must hold written as their zero values.
  void Answer(std::string_view words, std::string_view json) {
    // The short JSON is read into a record of the operation's result type and written out again,
    // which fills in what was left out. For example, the meta of se_2 in a later test gives no
    // project and no version, and its --json output holds both as empty strings. Tests can thus
    // name only the members they care about.
    const routes::Op& op = OpOf(words);
    std::shared_ptr<void> r = api::model::NewRecord(*op.result_type);
    api::model::ReadJSON(json, *op.result_type, r.get());
    // The scripted host looks answers up by service and operation name, such as "sessions
    // UpdateSessionMeta", while tests speak of the command's words; the route table connects the
    // two.
    host_.Answer(std::string(op.Service) + " " + std::string(op.Name),
                 api::model::WriteJSON(*op.result_type, r.get()));
  }

  // An answer and the words it must turn into. When `json` is left empty, the --json form is not
  // run.
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // of the command's own operation
    std::string said;
    std::string json = {};  // what --json prints of the answer, when given
  };
  void Check(const std::vector<Case>& cases) {
    // The answer is scripted right before its command, so the same command can appear several
    // times with different answers. The first two arguments are taken as the command's words, so
    // the method serves commands of exactly two words.
    for (const Case& c : cases) {
      std::string words = c.args[0] + " " + c.args[1];
      Answer(words, c.answer);
      Said s = Words(c.args);
      EXPECT_EQ(s.out, c.said) << words;
      EXPECT_EQ(s.code, 0) << words << s.out;
      // The --json form is a second run against the same answer. It sends the operation once more,
      // which a test that counts requests afterwards has to allow for.
      if (c.json.empty()) continue;
      std::vector<std::string> args = c.args;
      args.push_back("--json");
      Said j = Words(args);
      EXPECT_EQ(j.out, c.json) << words << " --json";
      EXPECT_EQ(j.code, 0) << words << " --json" << j.out;
    }
  }

  // Gives the commands folders of their own. Their flags are used as they are except for the
  // socket.
  testing::HostFolders folders_;
  client::testing::ScriptedHost host_;
};

TEST_F(AccountRenderingsTest, BoardMetaPinsAndOps) {
  const std::string ann(kAnn), bob(kBob);
  // Work status 2 is worded "in progress". can_operate is given without can_edit, which yields the
  // plain "you operate it"; with both, as in a later test, it becomes "it is yours: you operate
  // it". The assigner is the person whom the host cannot name.
  const std::string meta = R"({"session":"se_1","device":"Laptop","owner":")" + ann +
                           R"(","agent":"rev","assigned_by":")" + bob +
                           R"(","project":"pr_1","subject":"sj_1","work_status":2,
      "labels":["ui"],"version":"v3","created_at":"2020-01-01T03:04:00Z",
      "updated_at":"2020-01-02T03:04:00Z","can_operate":true})";
  // Kind 2 and state 1 come out as an input that is accepted. It still waits for its device, so
  // the view gives the expiry and the command that takes it back.
  const std::string op = R"({"id":"op_1","session_id":"se_1","seq":4,"kind":2,"state":1,
      "requester":")" + ann +
                         R"(","owner":")" + ann +
                         R"(","device":"Laptop","text":"fix it",
      "created_at":"2020-01-02T03:04:00Z","expires_at":"2020-01-03T03:04:00Z"})";
  // Times are shifted by nine hours: 03:04Z reads 12:04 and the copy's 00:00Z reads 09:00. The
  // "More" line repeats the flags of the command, --label ui, so that the next page keeps the
  // filter. A pin comes without the session's title, so "(on Laptop)" stands in the title column.
  Check({
      {{"session", "board", "--label", "ui"},
       R"({"items":[{"meta":)" + meta + R"(,"shown":{"title":"Fix login","state":1,"status":4}}],
           "page":{"next_cursor":"C2"},"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "IN PROGRESS (1)\n"
       "TITLE      NOW   AGENT  OWNER  LABELS  CHANGED           ID\n"
       "Fix login  idle  rev    ann    ui      2020-01-02 12:04  se_1\n"
       "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"
       "More: quav session board --label ui --cursor C2\n"},
      {{"session", "meta", "se_1"},
       R"({"meta":)" + meta + "}",
       "Session se_1\n"
       "  in:           subject sj_1, project pr_1\n"
       "  agent:        ann:rev, on device Laptop\n"
       "  assigned by:  someone, 2020-01-01 12:04\n"
       "  work status:  in progress\n"
       "  labels:       ui\n"
       "  you operate it\n"
       "  version v3, changed 2020-01-02 12:04\n"},
      {{"session", "pins"},
       R"({"items":[{"session":"se_1","device":"Laptop","pinned_at":"2020-01-02T03:04:00Z"}]})",
       "TITLE        STATE  SUBJECT  DEVICE  PINNED            ID\n"
       "(on Laptop)  -      -        Laptop  2020-01-02 12:04  se_1\n"},
      {{"op", "view", "op_1"},
       R"({"op":)" + op + "}",
       "Op op_1: input, accepted\n"
       "  session:      se_1 (op 4 of it), on device Laptop\n"
       "  text:         fix it\n"
       "  sent by:      ann, 2020-01-02 12:04\n"
       "  waits for its device until 2020-01-03 12:04: quav op cancel op_1 takes it back\n"},
      {{"op", "list", "--session-id", "se_1"},
       R"({"items":[)" + op + R"(],"page":{}})",
       "SEQ  KIND   STATE     WHAT    BY   SENT              REASON  ID\n"
       "4    input  accepted  fix it  ann  2020-01-02 12:04  -       op_1\n"},
  });
  // The people of each answer were asked once, by their ids.
  std::vector<client::testing::Logged> asked = host_.RequestsOf("identity ListPeople");
  // Five commands ran, and the answer about pins holds no person, which leaves four questions. The
  // second belongs to `session meta`: its owner and its assigner are asked for together in one
  // request.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[1].query, "ids=" + ann + "&ids=" + bob);
}

TEST_F(AccountRenderingsTest, UsageSkillsAndCopies) {
  const std::string ann(kAnn);
  // The tokens add up as 1,000 + 200,000 + 500 + 2,345 = 203,845, and the context of 45,000 out of
  // 200,000, which is 22.5 percent, shows as 22%. An agent without an owner reads "solo" instead
  // of "owner:solo". The escape in the skill's content is gone from the printed text while its
  // line break stays. After messages with more to come, the hint names the last sequence number
  // shown, 3.
  Check({
      {{"session", "turns"},
       R"({"items":[{"session":"se_1","device":"Laptop","payer":")" + ann +
           R"(","turn":{"id":"tu_1","opened_at":"2020-01-02T03:04:00Z","injections":[],"memory_refs":[],"usage":{"input":1000,
           "cache_read":200000,"cache_write":500,"output":2345},"context_tokens":45000,
           "context_window":200000}}],"pulled_at":"2020-01-02T03:04:00Z",
           "pull_after":"2020-01-02T04:04:00Z"})",
       "TITLE        PAYER  STARTED BY  OPENED            TOKENS   CONTEXT                  TURN\n"
       "(on Laptop)  ann    ann         2020-01-02 12:04  203,845  45,000 of 200,000 (22%)  "
       "tu_1\n"
       "Pulled from the server at 2020-01-02 12:04; the next pull begins at 2020-01-02 13:04\n"},
      {{"session", "usage"},
       R"({"items":[],"too_soon":true,"pull_after":"2020-01-02T04:04:00Z"})",
       "Too soon: the next pull begins at 2020-01-02 13:04\n"},
      {{"skill", "uses", "sk_1"},
       R"({"agents":[{"owner":")" + ann + R"(","agent":"reviewer"}],"unknown":[{"owner":"",
           "agent":"solo"}]})",
       "AGENT         SELECTS IT\n"
       "ann:reviewer  yes\n"
       "solo          unknown: its device says nothing\n"
       "quav skill delete --unselect takes it off each, tells their owners, then deletes it\n"},
      {{"device", "skills", "dv_1"},
       R"({"harnesses":[{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","description":"Fixes"}]}]})",
       "codex: 1 skill in /c\nNAME  PATH          DESCRIPTION\nfix   fix/SKILL.md  Fixes\n"},
      {{"device", "skill", "dv_1", "--harness", "codex", "--path", "fix/SKILL.md"},
       R"({"harness":{"harness":"codex","folder":"/c","skills":[{"name":"fix",
           "path":"fix/SKILL.md","content":"# Fix\u001b[2J\nsteps"}]}})",
       "fix, a skill codex reads: /c/fix/SKILL.md\n\n# Fix\nsteps\n"},
      {{"skill", "github", "--url", "https://github.com/a/b"},
       R"({"source":{"url":"https://github.com/a/b"},"candidates":[{"path":"s",
           "url":"https://github.com/a/b/tree/main/s"}]})",
       "https://github.com/a/b holds no SKILL.md of its own; 1 folder under it do:\n"
       "PATH  ADDRESS\n"
       "s     https://github.com/a/b/tree/main/s\n"},
      {{"copy", "view", "se_1"},
       R"({"session":{"id":"se_1","title":"Fix login","state":1},"device":"Laptop","level":3,
           "status":{"status":3},"uploaded_at":"2020-01-02T03:04:00Z"})",
       "Session se_1: Fix login\n"
       "  on device:    Laptop, active\n"
       "  now:          working\n"
       "  copy as of:   2020-01-02 12:04 (its device's last upload)\n"
       "  it is yours\n"
       "Its messages: quav copy messages se_1\n"},
      {{"copy", "messages", "se_1"},
       R"({"items":[{"seq":3,"author":1,"created_at":"2020-01-02T03:04:00Z",
           "text":"hello\nthere"}],"more":true})",
       "you  2020-01-02 12:04\n  hello\n  there\n\nMore follow: --after 3\n"},
      {{"copy", "list", "se_1"},
       R"({"items":[{"session":"se_1","device":"Laptop","title":"Fix login","state":1,
           "status":4}]})",
       "SESSION  TITLE      STATE   NOW   DEVICE  UPLOADED\n"
       "se_1     Fix login  active  idle  Laptop  -\n"},
      {{"copy", "commands", "se_1"},
       R"({"items":[{"name":"review","aliases":[],"description":"Review","handler":2,
           "tags":[]}]})",
       "COMMAND  BY       TAGS  NOW  DESCRIPTION\n/review  harness        -    Review\n"
       "Send one with quav op send --kind input --session-id se_1 --text \"/COMMAND\": its "
       "device carries it out as a line typed there.\n"},
  });
}

// The receipt of a write the account server applied.
constexpr std::string_view kReceipt =
    R"({"command_id":"cli-0000000000000001","outcome":1,"version":"1",)"
    R"("recorded_at":"2020-01-02T03:04:00Z"})";

TEST_F(AccountRenderingsTest, OpsSentCancelledAttachedAndMessaged) {
  const std::string ann(kAnn), bob(kBob);
  // Names both people, in place of the constructor's answer, since these ops are about who asked
  // for a session and whose it is.
  host_.Answer("identity ListPeople", R"({"items":[{"id":")" + ann +
                                          R"(","username":"ann","display_name":"Ann"},{"id":")" +
                                          bob + R"(","username":"bob","display_name":"Bob"}]})");
  // An op of that kind and state, with more members.
  auto op = [&](std::string_view id, int kind, int state, std::string_view owner,
                std::string_view more) {
    // The doubled braces are fmt's way to write a single one. `more` is put in as it is, directly
    // behind the last member, so it has to begin with a comma or be empty.
    return fmt::format(
        R"({{"op":{{"id":"{}","session_id":"se_1","seq":5,"kind":{},"state":{},"requester":"{}",)"
        R"("owner":"{}","device":"Laptop","created_at":"2020-01-02T03:04:00Z",)"
        R"("expires_at":"2020-01-03T03:04:00Z"{}}},"receipt":{}}})",
        id, kind, state, ann, owner, more, kReceipt);
  };
  // The text begins with two blank lines and has a second one after the first words; the view
  // shows only "first line". State 3 is running, which decides what the last line of the view and
  // the cancel below say.
  const std::string running = op("op_2", 2, 3, ann, R"(,"text":"\n\nfirst line\nsecond")");
  // The same command words different outcomes by the op's state and owner. A running op cannot be
  // taken back, so cancel reports the stop sent after it, while state 6 was cancelled before its
  // device took it. The scripted cancel answer is `running` with its closing brace cut off and a
  // stop added. An owner of "local" means that this device applies the op itself. In the two
  // messages, the project line appears only where a project is given, and outcome 2 is the
  // duplicate.
  Check({
      {{"op", "send", "--kind", "input", "--session-id", "se_1", "--text", "first line"},
       running,
       "Op op_2: input, running\n"
       "  session:      se_1 (op 5 of it), on device Laptop\n"
       "  text:         first line\n"
       "  sent by:      ann, 2020-01-02 12:04\n"
       "  its device has it: quav op cancel op_2 sends a stop\n"},
      // The signed-out host's own op says where it is applied.
      {{"op", "send", "--kind", "answer", "--session-id", "se_1", "--request-id", "rq_1",
        "--choice", "allow"},
       op("op_3", 4, 1, "local", R"(,"request_id":"rq_1","choice":"allow")"),
       "Op op_3: answer, accepted\n"
       "  session:      se_1 (op 5 of it), on device Laptop\n"
       "  answers:      rq_1 with allow\n"
       "  sent by:      ann, 2020-01-02 12:04\n"
       "  this device applies it while its host serves (quav serve), until 2020-01-03 12:04: "
       "quav op view op_3 follows it\n"},
      // A session made for someone else.
      {{"op", "send", "--kind", "create", "--agent", "rev", "--subject-id", "sj_1"},
       fmt::format(
           R"({{"op":{{"id":"op_4","session_id":"se_9","seq":1,"kind":1,"state":4,)"
           R"("requester":"{}","owner":"{}","agent":"rev","subject_id":"sj_1","project_id":"pr_1",)"
           R"("title":"Fix the\u001b[2J login","device":"Laptop","created_at":"2020-01-02T03:04:00Z"}},)"
           R"("receipt":{}}})",
           bob, ann, kReceipt),
       "Op op_4: create, succeeded\n"
       "  session:      se_9 (op 1 of it), on device Laptop\n"
       "  agent:        ann:rev\n"
       "  in:           subject sj_1, project pr_1\n"
       "  title:        Fix the login\n"
       "  sent by:      bob, 2020-01-02 12:04\n"
       "  the session is made, ann's, assigned by bob to ann:rev\n"
       "    ann: quav session view se_9 on that device\n"
       "    bob: quav copy view se_9 reads it, quav op send --kind input --session-id se_9 "
       "writes to it\n"},
      {{"op", "cancel", "op_2"},
       running.substr(0, running.size() - 1) +
           R"(,"stop":{"id":"op_5","session_id":"se_1","kind":3,"state":1}})",
       "Op op_2 is with its device (running): sent stop op_5, which interrupts it, or fails it "
       "when it has not run\n"},
      {{"op", "cancel", "op_2"},
       op("op_2", 2, 6, ann, ""),
       "Cancelled op op_2 before its device took it\n"},
      {{"op", "attach", "--session-id", "se_1", "--name", "notes.txt", "--data", "aGk="},
       R"({"file":{"id":"of_1","name":"notes\u001b]52;c;aGk=\u0007.txt","size":2,"sha256":"x"},)"
       R"("receipt":)" +
           std::string(kReceipt) + "}",
       "File of_1: notes.txt, 2 bytes, kept on the server until the op that sends it ends\n"
       "  send it:      quav op send --kind input --session-id ID --file-ids of_1 [--text T]\n"},
      {{"op", "message", "--from-session-id", "se_a", "--session-id", "se_b", "--text", "hi",
        "--reply-wanted"},
       R"({"message":{"id":"am_1","from_session_id":"se_a","session_id":"se_b",
           "project_id":"pr_1","outcome":2,"created_at":"2020-01-02T03:04:00Z",
           "reply_wanted":true},"receipt":)" +
           std::string(kReceipt) + "}",
       "Message am_1: a duplicate of the message sent before, nothing sent again\n"
       "  from:         session se_a\n"
       "  to:           session se_b\n"
       "  in:           project pr_1\n"
       "  reply wanted: yes, that agent is asked to answer\n"
       "  its device types it when that agent can take it: quav op view am_1 follows it\n"},
      {{"op", "message", "--from-session-id", "se_a", "--session-id", "se_b", "--text", "hi"},
       R"({"message":{"id":"am_2","from_session_id":"se_a","session_id":"se_b","outcome":1,
           "created_at":"2020-01-02T03:04:00Z","reply_wanted":false},"receipt":)" +
           std::string(kReceipt) + "}",
       "Message am_2: accepted\n"
       "  from:         session se_a\n"
       "  to:           session se_b\n"
       "  its device types it when that agent can take it: quav op view am_2 follows it\n"},
  });
}

TEST_F(AccountRenderingsTest, PeopleTheHostCannotNameAreToldApartByTheirIds) {
  // Nobody is named: both people read "someone", yet a session made for another stays theirs.
  host_.Answer("identity ListPeople", R"({"items":[]})");
  // A finished create op with free choice of who asked and who owns it. Only those two ids differ
  // between the cases below.
  auto made = [](std::string_view requester, std::string_view owner) {
    return fmt::format(R"({{"op":{{"id":"op_4","session_id":"se_9","seq":1,"kind":1,"state":4,)"
                       R"("requester":"{}","owner":"{}","agent":"rev","device":"Laptop",)"
                       R"("created_at":"2020-01-02T03:04:00Z"}},"receipt":{}}})",
                       requester, owner, kReceipt);
  };
  const std::vector<std::string> create{"op",      "send", "--kind",       "create",
                                        "--agent", "rev",  "--subject-id", "sj_1"};
  // Both cases share this opening, in which the two people cannot be told apart.
  const std::string head =
      "Op op_4: create, succeeded\n"
      "  session:      se_9 (op 1 of it), on device Laptop\n"
      "  agent:        someone:rev\n"
      "  sent by:      someone, 2020-01-02 12:04\n";
  // The decision is made on the ids, not on the names shown. With kBob asking and kAnn owning, the
  // ids differ, so the text explains to both how to reach the session, though each reads
  // "someone". With kAnn as both, the single short line is enough.
  Check({
      {create, made(kBob, kAnn),
       head + "  the session is made, someone's, assigned by someone to someone:rev\n"
              "    someone: quav session view se_9 on that device\n"
              "    someone: quav copy view se_9 reads it, quav op send --kind input --session-id "
              "se_9 writes to it\n"},
      {create, made(kAnn, kAnn),
       head + "  the session is made: quav session view se_9 on that device\n"},
  });
}

TEST_F(AccountRenderingsTest, CopiesActivityRequestsAndTurns) {
  // In the first answer only running tasks are counted and listed, so the ended monitor is left
  // out, while both subagents keep their rows. The tokens add up as 1,000 + 2,000 + 300 + 400 =
  // 3,700. Line breaks and tabs inside a label become one space, so a row stays a row. In the
  // second answer tasks and usage are absent, and so are their lines. An empty text or error reads
  // "-", and "More follow" names the last sequence number, 4.
  Check({
      {{"copy", "activity", "se_1"},
       R"({"activity":{"observed_at":"2020-01-02T03:04:00Z",
           "git":{"state":1,"added":12,"removed":3,"files":2,"binary_files":0},
           "subagents":{"state":1,"items":[
             {"id":"a","label":"review\nthe diff","status":"running","model":"m1","run_label":"r1"},
             {"id":"b","label":"tests","status":"done"}]},
           "tasks":{"state":1,"items":[
             {"id":"t1","kind":"shell","label":"make\ttest","status":"running",
              "started_at":"2020-01-02T03:04:00Z"},
             {"id":"t2","kind":"monitor","label":"old","status":"ended",
              "started_at":"2020-01-02T03:04:00Z"}]},
           "usage":{"turns":2,"unknown":0,"partial":0,"input":1000,"cache_read":2000,
             "cache_write":300,"output":400,"reasoning":0}}})",
       "Session se_1, as its device read it at 2020-01-02 12:04\n"
       "  changes:      +12 −3 in 2 files\n"
       "  subagents:    2 subagents, 1 running\n"
       "  background:   1 shell or monitor running\n"
       "\n"
       "SUBAGENT         STATUS   MODEL  RUN\n"
       "review the diff  running  m1     r1\n"
       "tests            done     -      -\n"
       "\n"
       "KIND   SINCE             RUNS\n"
       "shell  2020-01-02 12:04  make test\n"
       "\n"
       "Its 2 turns used 3,700 tokens: 1,000 new input, 2,000 read from the cache, 300 written "
       "to it, 400 output\n"},
      {{"copy", "activity", "se_1"},
       R"({"activity":{"observed_at":"2020-01-02T03:04:00Z",
           "git":{"state":3,"added":0,"removed":0,"files":0,"binary_files":0,"reason":"no_turn"},
           "subagents":{"state":2,"items":[]}}})",
       "Session se_1, as its device read it at 2020-01-02 12:04\n"
       "  changes:      none can be read: git could not be read there\n"
       "  subagents:    its harness does not report them\n"},
      {{"copy", "requests", "se_1"},
       R"({"items":[{"id":"rq_1","seq":3,"kind":"permission","state":1,
           "created_at":"2020-01-02T03:04:00Z","text":"Allow\n  write \u001b[2Jnotes.md?",
           "choices":[]},
           {"id":"rq_2","seq":4,"kind":"question","state":2,
           "created_at":"2020-01-02T03:04:00Z","text":"","choices":[]}],"more":true})",
       "SEQ  KIND        STATE     AT                TEXT\n"
       "3    permission  open      2020-01-02 12:04  Allow write notes.md?\n"
       "4    question    answered  2020-01-02 12:04  -\n"
       "More follow: --after 4\n"},
      {{"copy", "requests", "se_1"}, R"({"items":[]})", "No held requests in this copy\n"},
      {{"copy", "turns", "se_1"},
       R"({"items":[{"seq":7,"turn":"tu_1","state":3,"opened_at":"2020-01-02T03:04:00Z",
           "error":"model\noverloaded","injections":[],"memory_refs":[]},
           {"seq":9,"turn":"tu_2","state":2,"opened_at":"2020-01-02T03:04:00Z","injections":[],
           "memory_refs":[]}],"more":false})",
       "SEQ  TURN  STATE   OPENED            ERROR\n"
       "7    tu_1  failed  2020-01-02 12:04  model overloaded\n"
       "9    tu_2  ended   2020-01-02 12:04  -\n"},
      {{"copy", "turns", "se_1"}, R"({"items":[]})", "No turns in this copy yet\n"},
  });
}

TEST_F(AccountRenderingsTest, HarnessSkillsSubjectSessionsAndProjectLabels) {
  const std::string ann(kAnn);
  // The flag `more` turns the count into "the first 3 skills". A skill that cannot be read has its
  // error in the description column, and one without a description has "-". A title of several
  // lines shows only its first in the table. A session whose meta is given without `shown` has its
  // device for a title and no state. Each empty list says what to do next instead of printing a
  // bare header.
  Check({
      {{"harness", "skills"},
       R"({"harnesses":[
           {"harness":"claude","adapter":"claude","folder":"/h/.claude/skills","skills":[],
            "error":"permission denied","more":false},
           {"harness":"codex","adapter":"codex","folder":"/h/.codex/skills","more":true,"skills":[
             {"name":"fix","description":"Fixes\u001b]52;c;aGk=\u0007 bugs","path":"fix/SKILL.md",
              "content":""},
             {"name":"odd","description":"","path":"odd/SKILL.md","content":"",
              "error":"no front matter"},
             {"name":"bare","description":"","path":"bare/SKILL.md","content":""}]},
           {"harness":"kimi","adapter":"kimi","folder":"/h/.kimi/skills","skills":[],
            "more":false}]})",
       "claude: its skills cannot be read: permission denied\n"
       "\n"
       "codex: the first 3 skills in /h/.codex/skills\n"
       "NAME  PATH           DESCRIPTION\n"
       "fix   fix/SKILL.md   Fixes bugs\n"
       "odd   odd/SKILL.md   unreadable: no front matter\n"
       "bare  bare/SKILL.md  -\n"
       "\n"
       "kimi: no skills in /h/.kimi/skills\n"},
      {{"harness", "skills"},
       R"({"harnesses":[]})",
       "No harness of this host reads skills of its own.\n"},
      {{"subject", "sessions", "sj_1"},
       R"({"items":[
           {"meta":{"session":"se_1","device":"Laptop","owner":")" +
           ann + R"(","agent":"rev",
             "work_status":3,"labels":[],"created_at":"2020-01-01T03:04:00Z"},
            "shown":{"title":"Fix login\nand more","state":3}},
           {"meta":{"session":"se_2","device":"Laptop","owner":")" +
           ann + R"(","agent":"rev",
             "work_status":1,"labels":[],"created_at":"2020-01-02T03:04:00Z"}}],
           "page":{"next_cursor":"C2"},"copy_synced_at":"2020-01-03T00:00:00Z"})",
       "TITLE        STATE     AGENT  OWNER  STATUS     CREATED           ID\n"
       "Fix login    archived  rev    ann    in review  2020-01-01 12:04  se_1\n"
       "(on Laptop)  -         rev    ann    todo       2020-01-02 12:04  se_2\n"
       "From this host's copy, last current 2020-01-03 09:00: the server cannot be reached\n"
       "More: quav subject sessions sj_1 --cursor C2\n"},
      {{"subject", "sessions", "sj_1"},
       R"({"items":[],"page":{}})",
       "No sessions in this subject you may read: start one with quav op send --kind create "
       "--subject-id ID --agent NAME\n"},
      {{"project", "labels", "pr_1"},
       R"({"items":[{"label":"ui","used_at":"2020-01-02T03:04:00Z"},
           {"label":"backend","used_at":"2020-01-01T03:04:00Z"}]})",
       "LABEL    LAST USED\n"
       "ui       2020-01-02 12:04\n"
       "backend  2020-01-01 12:04\n"},
      {{"project", "labels", "pr_1"},
       R"({"items":[]})",
       "No labels used in this project yet: give one with quav session label ID --label NAME\n"},
  });
}

// The account's writes of a session's meta and pins, the sessions of subjects the person owns,
// and a session carried on after its harness's outage: each worded, and as JSON.
TEST_F(AccountRenderingsTest, MetaWritesPinsYoursAndContinue) {
  const std::string ann(kAnn), bob(kBob), receipt(kReceipt);
  // Differs from the meta of the earlier test in can_edit, in the work status 3, worded "in
  // review", and in having two labels. It is used both as the scripted answer and, through
  // metaJSON, as what --json must print.
  const std::string meta = R"({"session":"se_1","device":"Laptop","owner":")" + ann +
                           R"(","agent":"rev","assigned_by":")" + bob +
                           R"(","project":"pr_1","subject":"sj_1","work_status":3,
      "labels":["ui","backend"],"version":"v4","created_at":"2020-01-01T03:04:00Z",
      "updated_at":"2020-01-02T03:04:00Z","can_operate":true,"can_edit":true})";
  // The JSON of that meta at that depth of indentation.
  auto metaJSON = [&](std::string_view indent) {
    std::string out = fmt::format(
        R"({{
  "session": "se_1",
  "device": "Laptop",
  "owner": "{}",
  "agent": "rev",
  "assigned_by": "{}",
  "project": "pr_1",
  "subject": "sj_1",
  "work_status": 3,
  "labels": [
    "ui",
    "backend"
  ],
  "version": "v4",
  "created_at": "2020-01-01T03:04:00Z",
  "updated_at": "2020-01-02T03:04:00Z",
  "can_operate": true,
  "can_edit": true
}})",
        ann, bob);
    // The text above is written as if it stood at the left margin. Each line break gets the indent
    // behind it, so every line but the first moves; the first follows its key on the same line.
    // The receipt case needs two spaces, the listing six.
    return std::regex_replace(out, std::regex("\n"), "\n" + std::string(indent));
  };
  // Written for one place in the output, as a member of the outermost object, so its depth is
  // fixed.
  const std::string receiptJSON =
      "\"receipt\": {\n"
      "    \"command_id\": \"cli-0000000000000001\",\n"
      "    \"outcome\": 1,\n"
      "    \"version\": \"1\",\n"
      "    \"recorded_at\": \"2020-01-02T03:04:00Z\"\n"
      "  }";
  // What `session meta` prints for this session, repeated under the line that tells of the change.
  const std::string lines =
      "Session se_1\n"
      "  in:           subject sj_1, project pr_1\n"
      "  agent:        ann:rev, on device Laptop\n"
      "  assigned by:  someone, 2020-01-01 12:04\n"
      "  work status:  in review\n"
      "  labels:       ui, backend\n"
      "  it is yours: you operate it\n"
      "  version v4, changed 2020-01-02 12:04\n";
  // Each case also gives its --json form, so each command runs twice. The scripted answer does not
  // depend on what was sent, so these cases check only the wording; the request itself is checked
  // below.
  Check({
      {{"session", "label", "se_1", "--label", "backend", "--work-status", "in_review"},
       R"({"meta":)" + meta + R"(,"receipt":)" + receipt + "}",
       "Changed session se_1's meta\n" + lines,
       "{\n  \"meta\": " + metaJSON("  ") + ",\n  " + receiptJSON + "\n}\n"},
      {{"session", "clear", "se_1", "--yes"},
       R"({"receipt":)" + receipt + "}",
       "Cleared session se_1: no Subject or board lists it now\n",
       "{\n  " + receiptJSON + "\n}\n"},
      {{"session", "pin", "se_1"},
       R"({"pinned_at":"2020-01-02T03:04:00Z","receipt":)" + receipt + "}",
       "Pinned session se_1: it heads your projects sidebar\n",
       "{\n  \"pinned_at\": \"2020-01-02T03:04:00Z\",\n  " + receiptJSON + "\n}\n"},
      {{"session", "unpin", "se_1"},
       R"({"receipt":)" + receipt + "}",
       "Unpinned session se_1\n",
       "{\n  " + receiptJSON + "\n}\n"},
  });
  // The meta change asked for what the flags say.
  std::vector<client::testing::Logged> changed = host_.RequestsOf("sessions UpdateSessionMeta");
  // changed[0] is the worded run, the first of the two that Check made. The body has only the
  // label named by the flag although the scripted answer holds two, and the word in_review has
  // become the number 3.
  ASSERT_FALSE(changed.empty());
  json body = json::parse(changed[0].body, nullptr, false);
  EXPECT_EQ(body.value("labels", json()), json::array({"backend"})) << changed[0].body;
  EXPECT_EQ(body.value("work_status", 0), 3) << changed[0].body;

  // The listing of the sessions in subjects the person owns or handed over: one they read, one of
  // another's they may read only the meta of; never a line of the host's copy.
  const std::string other = R"({"session":"se_2","device":"Desk","owner":")" + bob +
                            R"(","agent":"ops","assigned_by":")" + ann +
                            R"(","subject":"sj_2","work_status":1,"labels":[],
      "created_at":"2020-01-01T03:04:00Z","updated_at":"2020-01-03T03:04:00Z"})";
  // The second session is given without `shown`, so its title is its device and its state "-". Its
  // owner is unknown to the host and reads "someone". In the JSON the members left out of it,
  // project, version, can_operate and can_edit, appear as their zero values. An empty listing is a
  // sentence at the terminal but still an object with items and page under --json.
  Check({
      {{"session", "yours"},
       R"({"items":[{"meta":)" + meta + R"(,"shown":{"title":"Fix login\nand more","state":3}},
           {"meta":)" +
           other + R"(}],"page":{"next_cursor":"C2"}})",
       "TITLE      STATE     AGENT  OWNER    ASSIGNED BY  SUBJECT  CHANGED           ID\n"
       "Fix login  archived  rev    ann      someone      sj_1     2020-01-02 12:04  se_1\n"
       "(on Desk)  -         ops    someone  ann          sj_2     2020-01-03 12:04  se_2\n"
       "More: quav session yours --cursor C2\n",
       "{\n  \"items\": [\n    {\n      \"meta\": " + metaJSON("      ") +
           ",\n      \"shown\": {\n        \"title\": \"Fix login\\nand more\",\n"
           "        \"state\": 3\n      }\n    },\n"
           "    {\n      \"meta\": {\n"
           "        \"session\": \"se_2\",\n"
           "        \"device\": \"Desk\",\n"
           "        \"owner\": \"" +
           bob +
           "\",\n"
           "        \"agent\": \"ops\",\n"
           "        \"assigned_by\": \"" +
           ann +
           "\",\n"
           "        \"project\": \"\",\n"
           "        \"subject\": \"sj_2\",\n"
           "        \"work_status\": 1,\n"
           "        \"labels\": [],\n"
           "        \"version\": \"\",\n"
           "        \"created_at\": \"2020-01-01T03:04:00Z\",\n"
           "        \"updated_at\": \"2020-01-03T03:04:00Z\",\n"
           "        \"can_operate\": false,\n"
           "        \"can_edit\": false\n"
           "      }\n    }\n  ],\n  \"page\": {\n    \"next_cursor\": \"C2\"\n  }\n}\n"},
      {{"session", "yours", "--cursor", "C2"},
       R"({"items":[],"page":{}})",
       "No sessions in a subject you own or handed over; your new chats are in quav session "
       "list --new-chat\n",
       "{\n  \"items\": [],\n  \"page\": {}\n}\n"},
  });

  // Carried on: the session named by its title, by its id and harness when untitled, by its id
  // alone when the host does not give it.
  const std::vector<std::string> carry = {"session", "continue", "se_1"};
  const std::string carried = R"({"receipt":)" + receipt + "}";
  // After continuing, the command asks for the session only to name it. `session view` is the
  // command of the operation GetSession, so this scripts the answer to that question.
  Answer("session view", R"({"summary":{"session":{"id":"se_1","title":"Fix login"}}})");
  Check({{carry, carried, "Session Fix login carries on: its harness was told it works again.\n",
          "{\n  " + receiptJSON + "\n}\n"}});
  Answer("session view", R"({"summary":{"session":{"id":"se_1","harness":"codex"}}})");
  Check({{carry, carried,
          "Session se_1 (untitled codex) carries on: its harness was told it works again.\n"}});
  // Even when the host refuses to give the session, the command has done its work: it falls back
  // to the bare id and, as Check demands, still exits with 0.
  host_.Refuse("session GetSession", api::Code::UNAVAILABLE, "the host is busy");
  Check({{carry, carried, "Session se_1 carries on: its harness was told it works again.\n"}});
  // The --json run asks for no name.
  EXPECT_EQ(host_.RequestsOf("session GetSession").size(), 3u);
}

// Each sequence is taken out with all that belongs to it, the colours, the clipboard write up to
// its closing byte and the screen clear, so none of its payload is left between the words. Line
// breaks stay, and each line of a plan, a diff or a preview is indented under its heading. A
// request with choices is answered with --choice; a question shows a complete --answers example
// built from its first option, and --clarify beside it.
TEST_F(AccountRenderingsTest, HeldRequestsReachTheTerminalWithoutItsEscapes) {
  // A harness's plan, diff, command and option preview holding a clipboard write and a screen
  // clear.
  Check({{{"session", "requests", "se_1"},
          R"({"items":[
              {"id":"rq_1","kind":"plan","text":"Run the \u001b[31mplan\u001b[0m?",
               "choices":["allow","deny"],"state":1,
               "detail":{"tool":"ExitPlanMode","command":"make\u001b]52;c;aGk=\u0007 test",
                 "plan":"# Plan\n\u001b]52;c;aGk=\u0007step one\n\u001b[2Jstep two\n",
                 "diff":"--- a\n+++ b\n-old\u001b[2J\n+new\u001b]52;c;aGk=\u0007\n"}},
              {"id":"rq_2","kind":"question","text":"Choose","choices":[],"state":1,
               "questions":[{"id":"q1","header":"Pick\u001b[1m","text":"Which\u001b[2J?",
                 "multi_select":false,"allow_other":false,"options":[{"label":"a",
                 "description":"first","preview":"line\u001b]52;c;aGk=\u0007 1\n\u001b[2Jline 2"}]}]}]})",
          "  plan rq_1: Run the plan? (OPEN)\n"
          "    tool: ExitPlanMode\n"
          "    command: make test\n"
          "    plan:\n"
          "      # Plan\n"
          "      step one\n"
          "      step two\n"
          "    diff:\n"
          "      --- a\n"
          "      +++ b\n"
          "      -old\n"
          "      +new\n"
          "    answer: quav session respond se_1 rq_1 --choice allow|deny\n"
          "      allow: approve the plan: the agent acts on it\n"
          "      deny: do not approve it: the agent does not act on it\n"
          "  question rq_2: Choose (OPEN)\n"
          "    q1 Pick (single-select): Which?\n"
          "      a: first\n"
          "        line 1\n"
          "        line 2\n"
          "    example (POSIX shell): quav session respond se_1 rq_2 "
          R"(--answers '{"question_id":"q1","selections":["a"]}')"
          "\n"
          "    chat about this instead: quav session respond se_1 rq_2 --clarify\n"}});
}

TEST_F(AccountRenderingsTest, ASessionOnAnotherDeviceIsSentThere) {
  // The host does not know the session, which is what makes the command look further: it finds the
  // session's device through the copy, that device's name and whether it is online through the
  // device list, and then sends an op. The answers for these steps are scripted below.
  host_.Refuse("session ArchiveSession", api::Code::NOT_FOUND, "no session se_far", "id");
  host_.Refuse("session ShutdownSession", api::Code::NOT_FOUND, "no session se_far", "id");
  // The way over the account is open only to a host that is signed in.
  Answer("auth status", R"({"status":{"signed_in":true,"device_id":"dv_here","other_owners":[]}})");
  Answer("copy view", R"({"session":{"id":"se_far","title":"Fix login"},"device":"dv_lap"})");
  // Called again to switch the device between online and offline, since the newer answer replaces
  // the older.
  auto devices = [&](bool online) {
    Answer("device list", std::string(R"({"items":[{"id":"dv_lap","name":"Laptop","online":)") +
                              (online ? "true" : "false") + "}]}");
  };
  // The op comes back with the command id it was sent with.
  host_.On("sessions SendSessionOp", [](const client::testing::Logged& l) {
    // Builds the answer from the request: the kind and the command id are copied over, as the
    // server would return them. The expiry, 00:07Z on March 5, becomes 09:07 local time in the
    // offline text.
    nlohmann::json sent = nlohmann::json::parse(l.body);
    api::SessionOpResult r;
    r.Op = std::make_shared<api::SessionOp>();
    r.Op->ID = "op_9";
    r.Op->Kind = static_cast<api::SessionOpKind>(sent.value("kind", 0));
    r.Op->ExpiresAt = "2020-03-05T00:07:00Z";
    r.Receipt = std::make_shared<api::Receipt>();
    r.Receipt->CommandID = sent["write_meta"].value("command_id", "");
    r.Receipt->Outcome = api::WriteOutcome::APPLIED;
    r.Receipt->RecordedAt = "2020-03-04T00:07:00Z";
    return client::testing::Canned{200, api::ToJSON(r)};
  });
  devices(true);
  Said online = Words({"session", "archive", "se_far"});
  EXPECT_EQ(online.out, "Sent to Laptop: \"Fix login\" is archived there in a moment.\n");
  EXPECT_EQ(online.code, 0);
  // From here on the laptop is offline. The op is sent all the same, but the text now says that it
  // waits, and until when.
  devices(false);
  Said offline = Words({"session", "shutdown", "se_far"});
  EXPECT_EQ(offline.out,
            "Sent to Laptop, which is offline: \"Fix login\" is shut down there when it is back "
            "online by Mar 5 09:07.\n");
  EXPECT_EQ(offline.code, 0);
  // With --json only the op that was sent.
  host_.ClearRequests();
  Said json = Words({"session", "archive", "se_far", "--json"});
  // The type is spelled out in full because the local variable `json` hides the alias of that name
  // here.
  nlohmann::json sent = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(sent.is_discarded()) << json.out;
  EXPECT_EQ(sent["op"].value("id", ""), "op_9");
  EXPECT_FALSE(sent.contains("at"));
  EXPECT_EQ(host_.RequestsOf("sessions SendSessionOp").size(), 1u);
}

}  // namespace
}  // namespace quav::cmd
