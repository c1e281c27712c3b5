// Slash commands: splitting a line, the review target, the words of codex's terminal, the
// catalogue and its listing, and own commands run in a turn of their own.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

// For expected values: comparing parsed trees leaves spacing and the order of members out of it.
Json J(const char* text) { return Json::parse(text); }

// Keeps the order, which the catalogue tests check along with the names.
std::vector<std::string> Names(const std::vector<harness::Command>& commands) {
  std::vector<std::string> out;
  for (const harness::Command& c : commands) out.push_back(c.Name);
  return out;
}

// What the handler of an own command answers, called outside a turn.
CommandOut Answer(AppServerRun& run, const std::string& line) {
  std::optional<CommandFunc> fn = run.control(line);
  EXPECT_TRUE(fn.has_value()) << line;
  // Without a handler the expectation above has already failed; an empty answer avoids reading an
  // empty optional.
  return fn ? (*fn)(base::Context()) : CommandOut{};
}

// The cases cover trimming at both ends, spacing kept inside the rest, white space beyond ASCII,
// and the single slash that is dropped.
TEST(CommandsTest, ALineSplitsIntoItsWordAndTheRest) {
  struct Case {
    const char* line;
    const char* word;
    const char* rest;
  };
  for (const Case& c : std::vector<Case>{
           {"/status", "status", ""},
           {"  /review   base  main \n", "review", "base  main"},
           {"/mcp\u3000enable\u00a0docs", "mcp", "enable\u00a0docs"},  // Unicode white space
           {"skills", "skills", ""},
           {"//x y", "/x", "y"},  // one slash is dropped, no more
           {"/Status", "Status", ""},
           {"/", "", ""},
       }) {
    auto [word, rest] = commandLine(c.line);
    EXPECT_EQ(word, c.word) << c.line;
    EXPECT_EQ(rest, c.rest) << c.line;
  }
  // Blanks of different kinds side by side part two fields once, and those at the ends give no
  // empty ones.
  EXPECT_EQ(fields(" enable \u2003 docs\t"), (std::vector<std::string>{"enable", "docs"}));
}

// The hashes stand at the limits: 7 and 40 digits make a commit, 6 do not. A form with a word too
// few or too many falls back to instructions with its spacing intact.
TEST(CommandsTest, AReviewAsksForWhatItsRestNames) {
  struct Case {
    const char* rest;
    const char* target;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"({"type":"uncommittedChanges"})"},
           {"uncommitted", R"({"type":"uncommittedChanges"})"},
           {"base main", R"({"type":"baseBranch","branch":"main"})"},
           {"commit 1a2b3c4", R"({"type":"commit","sha":"1a2b3c4"})"},
           {"commit 1A2B3C4D5E6F7A8B9C0D1E2F3A4B5C6D7E8F9A0B",
            R"({"type":"commit","sha":"1A2B3C4D5E6F7A8B9C0D1E2F3A4B5C6D7E8F9A0B"})"},
           {"commit xyz", R"({"type":"custom","instructions":"commit xyz"})"},
           {"commit 1a2b3c", R"({"type":"custom","instructions":"commit 1a2b3c"})"},
           {"base", R"({"type":"custom","instructions":"base"})"},
           {"base main now", R"({"type":"custom","instructions":"base main now"})"},
           {"look at  the tests", R"({"type":"custom","instructions":"look at  the tests"})"},
       }) {
    EXPECT_EQ(reviewTarget(c.rest), J(c.target)) << c.rest;
  }
}

TEST(CommandsTest, TheWordsOfCodexsTerminalAnswerWithTheirHints) {
  // 13 words with a hint and 35 without. A word listed twice would not raise the count.
  EXPECT_EQ(terminalWords().size(), 48u);
  auto peer = std::make_shared<Peer>();
  // The read task is off and the peer says nothing: these answers must come without a request to
  // codex.
  auto run = StartedRun(peer, {}, nullptr, false);
  EXPECT_EQ(Answer(*run, "/quit").text,
            "/quit is a command of codex's terminal, which a session in quav does not have. Shut "
            "the session down from its menu.");
  // What follows the word is ignored.
  EXPECT_EQ(Answer(*run, "/undo now").text,
            "/undo is a command of codex's terminal, which a session in quav does not have. codex "
            "can rewind only the conversation, never the files, and a session keeps its "
            "conversation.");
  // This word has no hint, so the text must end at the full stop, without the space that would
  // lead to one.
  CommandOut vim = Answer(*run, "/vim");
  EXPECT_EQ(vim.text,
            "/vim is a command of codex's terminal, which a session in quav does not have.");
  EXPECT_TRUE(vim.offers.empty());
  // Neither review, nor init, nor an unknown word is answered by the adapter.
  EXPECT_FALSE(run->control("/review base main"));
  EXPECT_FALSE(run->control("/init"));
  EXPECT_FALSE(run->control("/explain this"));
  // Words match by exact case.
  EXPECT_FALSE(run->control("/Quit"));
}

TEST(CommandsTest, TheRunsFolderAndRolloutAreAnsweredFromTheRecord) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  // The folder need not exist, since /pwd repeats the run's record and does not look at the disk.
  spec.WorkingDir = "/work/repo";
  auto run = StartedRun(peer, spec, nullptr, false);
  EXPECT_EQ(Answer(*run, "/pwd extra").text, "Working directory: /work/repo");
  EXPECT_EQ(Answer(*run, "/rollout").text,
            "codex has not named the file of this conversation yet.");
  {
    // Set after the first answer, to show that the path is looked up anew for each command. mu
    // guards the field.
    std::lock_guard lock(run->mu);
    run->rollout = "/home/u/.codex/sessions/rollout-1.jsonl";
  }
  EXPECT_EQ(Answer(*run, "/rollout").text,
            "codex keeps this conversation in /home/u/.codex/sessions/rollout-1.jsonl");
}

TEST(CommandsTest, InitIsAnsweredOnlyWhereAnAgentsFileIsThere) {
  base::TempDir dir;
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = dir.path();
  auto run = StartedRun(peer, spec, nullptr, false);
  // Asked before the file is made, so the answer further down can come only from the file.
  EXPECT_FALSE(run->initExists());
  std::string path = base::JoinPath(dir.path(), "AGENTS.md");
  // An empty file is enough, since initExists looks for the name and not at the content.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(run->initExists(),
            "AGENTS.md already exists here; /init writes one only where there is none.");
}

// Skills as codex lists them: the catalogue keeps the enabled ones with a path and a one-word
// name, the first of a name only, never review.
constexpr const char* kSkills = R"({"data":[
  {"cwd":"/r","skills":[
    {"name":"status","description":"long","path":"/s/status/SKILL.md","enabled":true},
    {"name":"review","description":"x","path":"/s/review/SKILL.md","enabled":true},
    {"name":"off","path":"/s/off/SKILL.md","enabled":false},
    {"name":"nowhere","path":"","enabled":true},
    {"name":"two words","path":"/s/two/SKILL.md","enabled":true},
    {"name":"","path":"/s/blank/SKILL.md","enabled":true},
    "not a skill"]},
  {"cwd":"/r2","skills":[
    {"name":"deploy","description":"d","shortDescription":"short",
     "interface":{"shortDescription":"from the interface"},"path":"/s/deploy/SKILL.md",
     "enabled":true},
    {"name":"status","path":"/other/status/SKILL.md","enabled":true},
    {"name":"lint","description":"checks","path":"/s/lint/SKILL.md","enabled":true}]}]})";

// Of the entries in kSkills three are kept: status, deploy and lint. The others fail on the
// reserved name, the flag, the empty path, the white space, the empty name, the wrong type, or,
// for the second status, the repeated name.
TEST(CommandsTest, TheCatalogueLetsSkillsShadowOwnCommandsButNeverReview) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  auto obs = run->Observations();
  {
    std::lock_guard lock(run->mu);
    run->reportCommandsLocked(J(kSkills));
  }
  Observation o = testing::Next(obs);
  ASSERT_EQ(o.Kind, KindCommands);
  // Ten own commands and three skills. The own status, which would stand after review, is gone;
  // the skill of that name comes at the end with the others, in codex's order.
  EXPECT_EQ(Names(o.Commands),
            (std::vector<std::string>{"review", "mcp", "diff", "init", "hooks", "apps", "plugins",
                                      "skills", "pwd", "rollout", "status", "deploy", "lint"}));
  EXPECT_EQ(o.Commands[0], ownCommands()[0]);
  EXPECT_EQ(o.Commands[0].ArgumentHint, "[base BRANCH | commit SHA | instructions]");
  // Index 10 is the status skill: its long description shows, as it has no short one.
  EXPECT_EQ(o.Commands[10].Description, "long");
  // deploy carries all three descriptions, and the interface's wins.
  EXPECT_EQ(o.Commands[11].Description, "from the interface");
  {
    std::lock_guard lock(run->mu);
    ASSERT_TRUE(run->skills);
    // The map holds the path of the first status, not "/other/status/SKILL.md".
    EXPECT_EQ(*run->skills, (std::map<std::string, std::string>{{"deploy", "/s/deploy/SKILL.md"},
                                                                {"lint", "/s/lint/SKILL.md"},
                                                                {"status", "/s/status/SKILL.md"}}));
  }

  // The skill takes the word: the line goes to codex as a turn naming it.
  EXPECT_FALSE(run->control("/status"));
  // The blanks around the arguments do not hinder finding the skill's word.
  auto [method, build] = run->command("/status  now ");
  EXPECT_EQ(method, "turn/start");
  Json params = build("thr-1");
  ASSERT_TRUE(params["input"].is_array());
  // The skill's item comes last, after the line's text.
  EXPECT_EQ(params["input"].back(),
            J(R"({"type":"skill","name":"status","path":"/s/status/SKILL.md"})"));
  // A word that is no skill goes as a turn with nothing added.
  auto [plain_method, plain] = run->command("/explain");
  EXPECT_EQ(plain_method, "turn/start");
  Json plain_params = plain("thr-1");
  // Checks just that no skill item was added; the shape of the text item is left open here.
  if (const Json* input = List(plain_params, "input")) {
    for (const Json& item : *input) EXPECT_NE(Text(item, "type"), "skill");
  }
  // review stays codex's review.
  auto [review, review_params] = run->command("/review commit 1a2b3c4");
  EXPECT_EQ(review, "review/start");
  EXPECT_EQ(review_params("thr-1"), J(R"({"threadId":"thr-1","delivery":"inline",
                  "target":{"type":"commit","sha":"1a2b3c4"}})"));

  // A result that does not read is a catalogue of the own commands alone.
  {
    std::lock_guard lock(run->mu);
    // A new catalogue replaces the old one instead of adding to it, so the three skills are gone
    // afterwards.
    run->reportCommandsLocked(J(R"({"data":"nothing"})"));
  }
  o = testing::Next(obs);
  EXPECT_EQ(o.Commands, ownCommands());
  EXPECT_EQ(ownCommands().size(), 11u);
  // With the skill gone, the adapter answers the word again.
  EXPECT_TRUE(run->control("/status"));
  std::lock_guard lock(run->mu);
  // Set but empty differs from unset: the failure of a later listing would now report nothing.
  EXPECT_TRUE(run->skills && run->skills->empty());
}

TEST(CommandsTest, RequestsWhileListingGiveOneMorePassThatReloads) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = "/r";
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();
  // listCommands waits for codex's reply, so it runs on a thread of its own while the test plays
  // the program.
  auto listing = std::async(std::launch::async, [&] { run->listCommands(false); });
  Json first = peer->TakeRequest("skills/list");
  EXPECT_EQ(first["params"], J(R"({"cwds":["/r"],"forceReload":false})"));
  // The first request is still unanswered, so both calls find a listing under way and return at
  // once, leaving one mark between them.
  run->listCommands(true);
  run->listCommands(true);
  // A failure before any catalogue still reports the own commands.
  peer->Fail(first, -32000, "busy");
  Observation o = testing::Next(obs);
  ASSERT_EQ(o.Kind, KindCommands);
  EXPECT_EQ(o.Commands, ownCommands());
  Json second = peer->TakeRequest("skills/list");
  // The second pass reloads although the first was not forced.
  EXPECT_EQ(second["params"], J(R"({"cwds":["/r"],"forceReload":true})"));
  peer->Reply(second, J(R"({"data":[{"skills":[{"name":"lint","path":"/l","enabled":true}]}]})"));
  o = testing::Next(obs);
  EXPECT_EQ(Names(o.Commands).back(), "lint");
  // Waits until the listing has ended. A call made before that would only ask the old one for
  // another pass.
  listing.get();

  // No third pass was made: the next listing is a first pass again. Its failure leaves the
  // catalogue as it was and reports nothing.
  auto again = std::async(std::launch::async, [&] { run->listCommands(false); });
  Json third = peer->TakeRequest("skills/list");
  // false shows that the mark for another pass was cleared; a leftover one would not show here but
  // as a further request.
  EXPECT_EQ(third["params"]["forceReload"], false);
  peer->Fail(third, -32000, "busy");
  again.get();
  // Emitted after the failed listing has returned. That it is the next observation proves the
  // failure reported nothing, with no need to wait for a silence.
  Observation marker;
  marker.Kind = KindWarning;
  marker.Text = "marker";
  run->emit(marker);
  EXPECT_EQ(testing::Next(obs).Text, "marker");
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(run->listing);
  EXPECT_EQ(run->skills->count("lint"), 1u);
}

TEST(CommandsTest, AnOwnCommandRunsInATurnOfItsOwn) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = "/r";
  auto run = StartedRun(peer, spec);
  auto obs = run->Observations();
  run->runControl(base::Context(), "pwd", *run->control("/pwd"));
  // Reads up to the prompt's return, so the kinds below are the whole course of one command: the
  // result stands between the turn's opening and its end.
  std::vector<Observation> got = testing::Until(obs, KindReady);
  ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnOpened, KindCommandResult,
                                                               KindTurnEnded, KindReady}));
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].Source, SourcePerson);
  EXPECT_EQ(got[1].TurnID, "t1");
  EXPECT_EQ(got[1].Command, "pwd");
  EXPECT_EQ(got[1].Text, "Working directory: /r");
  EXPECT_EQ(got[2].TurnID, "t1");
  EXPECT_EQ(got[2].End, EndCompleted);

  // The next command is accepted once the turn ended, and carries its offers.
  CommandFunc offering = [&](const base::Context&) { return CommandOut{"text", {"/mcp"}}; };
  // Reading KindReady came first; before the turn had ended, the call would be refused.
  run->runControl(base::Context(), "mcp", offering);
  got = testing::Until(obs, KindReady);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].TurnID, "t2");
  EXPECT_EQ(got[1].Offers, (std::vector<std::string>{"/mcp"}));
}

// Starts from a run at its prompt and breaks one condition in each case, so a refusal points to
// that condition alone.
TEST(CommandsTest, AnOwnCommandIsRefusedWhenTheRunIsNotAtItsPrompt) {
  struct Case {
    const char* name;
    std::function<void(AppServerRun&)> set;  // with mu held
  };
  base::FakeTime clock(base::Time{});
  for (const Case& c : std::vector<Case>{
           {"no thread yet", [](AppServerRun& r) { r.thread.clear(); }},
           {"a turn open", [](AppServerRun& r) { r.active = std::make_shared<RootTurn>(); }},
           {"delivery uncertain", [](AppServerRun& r) { r.deliveryUncertain = true; }},
           {"a start unconfirmed",
            [&](AppServerRun& r) {
              // The deadline lies 60 s ahead on the run's own clock, which the test does not move,
              // so the start is still unconfirmed when runControl checks.
              r.unconfirmed = UnconfirmedStart{std::make_shared<RootTurn>(), 3,
                                               base::Later(clock.Steady(), 60 * base::kSecond)};
            }},
           {"the queue closed", [](AppServerRun& r) { r.q->Close(); }},
       }) {
    auto peer = std::make_shared<Peer>();
    auto run = StartedRun(peer, {}, &clock, false);
    bool ran = false;
    CommandFunc fn = [&](const base::Context&) {
      ran = true;
      return CommandOut{};
    };
    {
      // Released before runControl is called, which takes mu itself.
      std::lock_guard lock(run->mu);
      c.set(*run);
    }
    EXPECT_TRUE(base::Throws([&] { run->runControl(base::Context(), "pwd", fn); }, ErrNotAtPrompt))
        << c.name;
    run->Close();
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(run->turns, 0) << c.name;  // no turn was opened, so nothing was emitted
  }
}

TEST(CommandsTest, AnInterruptEndsTheCommandsTurnWithoutAResult) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  run->runControl(base::Context(), "status", *run->control("/status"));
  EXPECT_EQ(testing::Next(obs).Kind, KindTurnOpened);
  // Once the request is out, the handler is waiting for codex and the turn is surely open.
  Json read = peer->TakeRequest("thread/read");
  // Further turns wait for this one.
  EXPECT_TRUE(base::Throws([&] { run->runControl(base::Context(), "pwd", *run->control("/pwd")); },
                           ErrNotAtPrompt));
  std::function<void()> stop;
  {
    std::lock_guard lock(run->mu);
    ASSERT_TRUE(run->active);
    // Copied out under mu and called after its release, as the command's task needs mu to end the
    // turn.
    stop = run->active->control;
  }
  ASSERT_TRUE(stop);
  stop();
  std::vector<Observation> got = testing::Until(obs, KindReady);
  // The opening was read above. No KindCommandResult comes: the handler does word its failure, but
  // runControl drops that text after an interrupt.
  ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  EXPECT_EQ(got[0].TurnID, "t1");
  EXPECT_EQ(got[0].Error, "interrupted");
  EXPECT_EQ(got[0].End, EndStopped);
  // The reply that comes after changes nothing.
  peer->Reply(read, J(R"({"thread":{"model":"m"}})"));
  // Accepted as t2, so neither the interrupt nor the late reply left the run away from its prompt.
  run->runControl(base::Context(), "pwd", *run->control("/pwd"));
  got = testing::Until(obs, KindReady);
  EXPECT_EQ(got[0].TurnID, "t2");
  EXPECT_EQ(got[1].Command, "pwd");
}

// A fake clock stands in for the 30 s that kCommandLimit allows.
TEST(CommandsTest, ACommandThatCodexLeavesUnansweredEndsAtItsLimit) {
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock);
  auto obs = run->Observations();
  run->runControl(base::Context(), "status", *run->control("/status"));
  peer->TakeRequest("thread/read");
  // Waits until something sleeps on the clock, so the time moves while the command is waiting.
  clock.AwaitSleepers(1);
  clock.Advance(30 * base::kSecond);
  std::vector<Observation> got = testing::Until(obs, KindReady);
  // Unlike an interrupt, the limit gives a completed turn with a result, because the handler
  // turned the timeout into text.
  ASSERT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindTurnOpened, KindCommandResult,
                                                               KindTurnEnded, KindReady}));
  EXPECT_EQ(got[1].Text, "codex did not answer thread/read in time.");
  EXPECT_EQ(got[2].End, EndCompleted);
}

TEST(CommandsTest, ARefusalIsWordedWithCodexsMessageAlone) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  CommandFunc hooks = *run->control("/hooks");
  // Called outside a turn, and on another thread because it blocks until the peer answers.
  auto got = std::async(std::launch::async, [&] { return hooks(base::Context()); });
  Json req = peer->TakeRequest("hooks/list");
  // "/" is the folder StartedRun fills in when the spec names none.
  EXPECT_EQ(req["params"], J(R"({"cwds":["/"]})"));
  peer->Fail(req, -32600, "hooks are off\nsee the log");
  // The error's code stays out of the text, and the line break in codex's message is kept.
  EXPECT_EQ(got.get().text, "codex refused hooks/list: hooks are off\nsee the log");
  EXPECT_EQ(refused("x/y", base::Error(base::ErrDeadlineExceeded)),
            "codex did not answer x/y in time.");
  // The deadline error sits inside another one here, and the wording must not change for that.
  EXPECT_EQ(refused("x/y", base::Error("wrapped", std::make_exception_ptr(
                                                      base::Error(base::ErrDeadlineExceeded)))),
            "codex did not answer x/y in time.");
  // A cancelled wait is no timeout, so it gets the general wording with the error's own message.
  EXPECT_EQ(refused("x/y", base::Error(base::ErrCanceled)), "codex refused x/y: context canceled");
}

}  // namespace
}  // namespace quav::session::harness::codex
