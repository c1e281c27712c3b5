// The reporting commands: how codex's answers are worded, and the handlers against the program
// played by the test (status, diff through git, apps, skills).
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Peer;
using testing::StartedRun;

// Checks the reporting commands in two ways: the pure renderers are fed JSON and compared with
// exact text, and the run's handlers are driven through a full exchange. In an exchange the
// handler runs on a std::async thread and blocks on its requests, while the test thread takes each
// one from Peer in the expected order and replies or fails it. The future's get() comes after the
// last expected request has been answered, so the number of requests served is itself part of what
// is tested. The diff tests put ServeGit, Repo and Diff on top of this to play a git repository;
// the skill tests use AnswerRelists for two requests whose order is not fixed.
Json J(const char* text) { return Json::parse(text); }

// The local time zone set for one test.
class Zone {
 public:
  // TZ belongs to the whole process, so the change reaches all code that formats local time while
  // the object lives. tzset() makes the C library take up the new value.
  explicit Zone(const char* tz) {
    // The old value is copied before setenv, which may overwrite or free the string getenv pointed
    // to.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again rather than set to an empty string, which the C
  // library would read as a zone setting.
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to "".
  std::optional<std::string> old_;
};

TEST(StatusTest, RenderersWordCodexsAnswers) {
  // POSIX zone strings count west of Greenwich as positive, so "CET-1" is UTC+1, with no summer
  // time. The resetsAt value 1772370300 is 13:05 UTC on 2026-03-01 and is therefore expected as
  // 14:05 CET.
  Zone zone("CET-1");
  using Render = std::string (*)(const Json&);
  struct Case {
    Render render;
    const char* result;
    const char* text;
  };
  // Rows worth knowing before a renderer is changed: 7.9 percent is cut to 7, not rounded; a null
  // windowDurationMins drops the window label; an app without isAccessible is not called
  // unconnected; a plugin without "installed" counts as available; available plugins are summed
  // over the marketplaces, "more" and "x" giving 2; and a skill's short description wins over the
  // long one.
  for (const Case& c : std::vector<Case>{
           // accounts
           {renderAccount, R"({})", "none needed by its provider"},
           {renderAccount, R"({"account":null,"requiresOpenaiAuth":true})", "not signed in"},
           {renderAccount, R"({"account":{"type":"apiKey"}})", "an API key"},
           {renderAccount, R"({"account":{"type":"chatgpt","email":"a@b.c","planType":"plus"}})",
            "a@b.c (plus)"},
           {renderAccount, R"({"account":{"type":"chatgpt","email":"a@b.c"}})", "a@b.c"},
           {renderAccount, R"({"account":{"type":"chatgpt"}})", "chatgpt"},
           // usage limits, in the local zone (CET, one hour east)
           {renderLimits, R"({})", ""},
           {renderLimits, R"({"rateLimits":{}})", ""},
           {renderLimits,
            R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300,
                "resetsAt":1772370300},"secondary":{"usedPercent":7.9,"windowDurationMins":null}}})",
            "- 5h window: 42% used, resets 2026-03-01 14:05 CET\n- 7% used"},
           {renderLimits,
            R"({"rateLimits":{"secondary":{"usedPercent":3,"windowDurationMins":10080}}})",
            "- 7d window: 3% used"},
           // hooks
           {renderHooks, R"({"data":[]})", "No hooks."},
           {renderHooks, R"({"data":[{"hooks":[],"warnings":["slow hook"],"errors":[]}]})",
            "Hooks:\nWarning: slow hook"},
           {renderHooks,
            R"({"data":[{"hooks":[
                {"eventName":"PreToolUse","matcher":"shell","handlerType":"command",
                 "command":"./check.sh","source":"project","enabled":true},
                {"eventName":"Stop","handlerType":"mcpTool","server":"docs","tool":"note",
                 "enabled":false},
                {"eventName":"Start","handlerType":"prompt","enabled":true}],
               "warnings":["w"],"errors":[{"message":"bad toml","path":"/r/.codex/hooks.toml"}]},
              {"hooks":[{"eventName":"End","handlerType":"command","command":"x","enabled":true}]}]})",
            "Hooks:\n- PreToolUse [shell]: ./check.sh (project)\n- Stop: docs.note, off\n"
            "- Start: prompt\nWarning: w\nError: /r/.codex/hooks.toml: bad toml\n- End: x"},
           // apps
           {renderApps, R"({"data":[]})", "No apps."},
           {renderApps,
            R"({"data":[{"name":"Drive","description":"files","isEnabled":true,"isAccessible":true},
                        {"name":"Mail","isEnabled":true,"isAccessible":false},
                        {"name":"Chat","description":"talk","isEnabled":false}]})",
            "Apps:\n- Drive (on): files\n- Mail (on, not connected)\n- Chat (off): talk"},
           // plugins
           {renderPlugins, R"({})", "No plugins installed."},
           {renderPlugins,
            R"({"marketplaces":[{"name":"main","plugins":[
                 {"name":"git","version":"1.2","installed":true,"enabled":true},
                 {"name":"web","installed":true,"enabled":false},
                 {"name":"more","installed":false}]},
               {"name":"extra","plugins":[{"name":"x","installed":false}]}],
               "marketplaceLoadErrors":[{"message":"offline"}]})",
            "Plugins installed:\n- git 1.2 (main)\n- web (main, off)\n2 more available to "
            "install.\nA marketplace did not load: offline"},
           {renderPlugins, R"({"marketplaces":[{"name":"m","plugins":[{"name":"a"}]}]})",
            "No plugins installed.\n1 more available to install."},
           // skills
           {renderSkills, R"({"data":[{"skills":[]}]})", "No skills."},
           {renderSkills,
            R"({"data":[{"skills":[
                 {"name":"lint","description":"long","shortDescription":"short","enabled":true},
                 {"name":"fmt","enabled":false,"interface":{"shortDescription":"formats"}}]},
               {"skills":[{"name":"two words","path":"","enabled":false}]}]})",
            "Skills:\n- lint: short\n- fmt (off): formats\n- two words (off)"},
       }) {
    // The input JSON is added to the failure message because the rows have no names of their own.
    EXPECT_EQ(c.render(J(c.result)), c.text) << c.result;
  }
  // The argument is in minutes, and the largest unit that divides it evenly is used: 10080 / 1440
  // is 7 days, 1500 is no whole number of days but 25 hours, and 90 is no whole number of hours,
  // so it stays in minutes.
  EXPECT_EQ(window(300), "5h");
  EXPECT_EQ(window(10080), "7d");
  EXPECT_EQ(window(90), "90m");
  EXPECT_EQ(window(1440), "1d");
  EXPECT_EQ(window(1500), "25h");
  // The search must go past a data entry with no skills, and names are compared with case.
  EXPECT_TRUE(hasSkill(J(R"({"data":[{"skills":[]},{"skills":[{"name":"fmt"}]}]})"), "fmt"));
  EXPECT_FALSE(hasSkill(J(R"({"data":[{"skills":[{"name":"fmt"}]}]})"), "Fmt"));
}

TEST(StatusTest, StatusTellsTheSessionAccountAndLimits) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  {
    // These fields are shared with the run's own threads under its mutex. The scope ends before
    // status() starts, so the test does not hold the lock while it waits for requests.
    std::lock_guard lock(run->mu);
    run->approval = "on-request";
    run->sandbox = "workspaceWrite";
    run->tokens = 1234;
  }
  // launch::async is required: a deferred call would not start until get(), and the TakeRequest
  // below would wait for a request nobody had sent.
  auto got = std::async(std::launch::async, [&] { return run->status(base::Context()); });
  Json read = peer->TakeRequest("thread/read");
  EXPECT_EQ(read["params"], J(R"({"threadId":"thr-main"})"));
  peer->Reply(read, J(R"({"thread":{"model":"gpt-5","reasoningEffort":"high",
                                    "cliVersion":"0.169.0","cwd":"/r"}})"));
  Json account = peer->TakeRequest("account/read");
  EXPECT_EQ(account["params"], Json::object());
  // A refused account is told as a line in its own section, and the report goes on to the limits.
  peer->Fail(account, -32603, "no account store");
  Json limits = peer->TakeRequest("account/rateLimits/read");
  // Unlike account/read, which sends an empty object, this request carries no parameters.
  EXPECT_TRUE(limits["params"].is_null());
  peer->Reply(limits,
              J(R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300}}})"));
  EXPECT_EQ(got.get(),
            "Session:\n- Version: 0.169.0\n- Model: gpt-5 (high effort)\n- Approval: on-request\n"
            "- Sandbox: workspaceWrite\n- Directory: /r\n- Context: 1234 tokens\n\nAccount:\n"
            "- codex refused account/read: no account store\n\nUsage limits:\n"
            "- 5h window: 42% used");

  // A model without an effort, no tokens yet, and no limits to tell.
  {
    // The sandbox is left as set above, so its line must remain while the cleared approval and the
    // zero token count drop theirs.
    std::lock_guard lock(run->mu);
    run->approval.clear();
    run->tokens = 0;
  }
  got = std::async(std::launch::async, [&] { return run->status(base::Context()); });
  peer->Reply(peer->TakeRequest("thread/read"), J(R"({"thread":{"model":"gpt-5"}})"));
  peer->Reply(peer->TakeRequest("account/read"),
              J(R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})"));
  // Refused limits remove the whole section, where a refused account keeps its heading and gives
  // the error.
  peer->Fail(peer->TakeRequest("account/rateLimits/read"), -32600, "unsupported");
  EXPECT_EQ(got.get(),
            "Session:\n- Model: gpt-5\n- Sandbox: workspaceWrite\n\nAccount:\n- an API key");

  // Without the thread there is nothing else to say.
  got = std::async(std::launch::async, [&] { return run->status(base::Context()); });
  // The refusal ends the report: get() has to return although no account or limits request is
  // answered here.
  peer->Fail(peer->TakeRequest("thread/read"), -32600, "thread not found");
  EXPECT_EQ(got.get(), "codex refused thread/read: thread not found");
}

// Plays git behind command/exec for n requests: `git` answers each one's arguments (those after
// "git --no-optional-locks") with an exit code and an output, or none to refuse it. Gives the
// arguments in the order they came.
struct Exec {
  // A default Exec is a git run that succeeded and printed nothing.
  int64_t code = 0;
  std::string out;
};
using Git = std::function<std::optional<Exec>(const std::vector<std::string>&)>;

// Must run while the command waits on another thread, and n must be exact: with too few the
// command is left waiting for an answer, with too many TakeRequest waits for a request that does
// not come.
std::vector<std::vector<std::string>> ServeGit(Peer& peer, int n, const Git& git) {
  std::vector<std::vector<std::string>> seen;
  for (int i = 0; i < n; ++i) {
    Json req = peer.TakeRequest("command/exec");
    const Json& p = req["params"];
    EXPECT_EQ(p["cwd"], "/r");
    EXPECT_EQ(p["timeoutMs"], 5000);
    // One byte more than the 60000 at which the long-diff test sees the text cut, so an output
    // over the limit still arrives longer than the limit.
    EXPECT_EQ(p["outputBytesCap"], 60001);
    EXPECT_EQ(p["sandboxPolicy"], J(R"({"type":"readOnly"})"));
    std::vector<std::string> argv = p["command"].get<std::vector<std::string>>();
    EXPECT_GE(argv.size(), 2u);
    // EXPECT_GE records a failure but does not stop the function, so this return guards the
    // indexing and the erase below.
    if (argv.size() < 2) return seen;
    EXPECT_EQ(argv[0], "git");
    EXPECT_EQ(argv[1], "--no-optional-locks");
    argv.erase(argv.begin(), argv.begin() + 2);
    seen.push_back(argv);
    std::optional<Exec> e = git(argv);
    // A refusal fails the request itself. A git that ran and exited non-zero is an ordinary reply
    // carrying that exit code, and the command treats the two differently.
    if (!e) {
      peer.Fail(req, -32000, "exec failed");
      continue;
    }
    Json r = Json::object();
    r["exitCode"] = e->code;
    r["stdout"] = e->out;
    r["stderr"] = "";
    peer.Reply(req, r);
  }
  return seen;
}

using Args = std::vector<std::string>;

// A repository: HEAD when `commits`, the tracked diff, and the untracked files' diffs
// ("+<path>\n" each, none for `broken`).
Git Repo(bool commits, std::string tracked, std::vector<std::string> untracked,
         std::string broken = "") {
  // Captured by copy, because the returned function is used after Repo's parameters are gone.
  return [=](const Args& a) -> std::optional<Exec> {
    if (a == Args{"rev-parse", "--is-inside-work-tree"}) return Exec{0, "true\n"};
    if (a == Args{"rev-parse", "--verify", "-q", "HEAD"}) {
      // With -q, git reports an unborn HEAD by its exit code alone, without a message.
      return commits ? Exec{0, "abc\n"} : Exec{1, ""};
    }
    // Any base is accepted in a[1], HEAD or a tree hash; the tests check which one was asked for
    // through `seen`. The five-argument form further down cannot match here.
    if (a.size() == 3 && a[0] == "diff" && a[2] == "--") return Exec{0, tracked};
    if (a == Args{"ls-files", "--others", "--exclude-standard", "-z"}) {
      std::string out;
      // With -z each path ends in a NUL byte. It is built as a one-character string because
      // appending the literal "\0" would add nothing.
      for (const std::string& u : untracked) out += u + std::string(1, '\0');
      return Exec{0, out};
    }
    if (a.size() == 5 && a[0] == "diff" && a[1] == "--no-index" && a[3] == "/dev/null") {
      if (a[4] == broken) return std::nullopt;
      // git diff --no-index exits with 1 when the files differ, so here 1 means a diff was made,
      // not that git failed.
      return Exec{1, "+" + a[4] + "\n"};
    }
    // The test is marked as failed, and the request is still refused so that the command gets an
    // answer instead of waiting.
    ADD_FAILURE() << "unexpected git call " << a[0];
    return std::nullopt;
  };
}

// Runs one diff from start to end against `git`. `requests` must equal the number of git calls the
// command makes, and `seen` is replaced by this run's calls, not added to.
std::string Diff(AppServerRun& run, Peer& peer, int requests, const Git& git,
                 std::vector<Args>* seen = nullptr) {
  auto got = std::async(std::launch::async, [&] { return run.diff(base::Context()); });
  std::vector<Args> asked = ServeGit(peer, requests, git);
  if (seen) *seen = asked;
  return got.get();
}

TEST(StatusTest, DiffShowsTrackedAndUntrackedChanges) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = "/r";
  auto run = StartedRun(peer, spec);

  // One request is enough here: a non-zero exit from the work tree check ends the command.
  EXPECT_EQ(Diff(*run, *peer, 1,
                 [](const Args&) {
                   return Exec{128, "fatal: not a repo"};
                 }),
            "Not inside a git repository.");
  EXPECT_EQ(Diff(*run, *peer, 1, [](const Args&) { return std::nullopt; }),
            "codex refused command/exec: exec failed");
  std::vector<Args> seen;
  // The four calls are the work tree check, the HEAD check, the tracked diff and the list of
  // untracked files, which makes seen[2] the tracked diff.
  EXPECT_EQ(Diff(*run, *peer, 4, Repo(true, "", {}), &seen), "No changes.");
  EXPECT_EQ(seen[2], (Args{"diff", "HEAD", "--"}));

  // Without commits the diff is against the empty tree; untracked files follow.
  EXPECT_EQ(Diff(*run, *peer, 5, Repo(false, "-old\n+new\n", {"new.txt"}), &seen),
            "-old\n+new\n+new.txt");
  EXPECT_EQ(seen[2], (Args{"diff", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "--"}));
  // The fifth call is the one for the untracked file. The "--" keeps a path that begins with a
  // dash from being read as an option.
  EXPECT_EQ(seen[4], (Args{"diff", "--no-index", "--", "/dev/null", "new.txt"}));

  // Twenty untracked files are tried (one whose diff fails is left out); the rest are named.
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back(fmt::format("f{:02}", i));
  std::string want;
  for (int i = 0; i < 20; ++i) {
    // The refused f03 still uses up one of the twenty tries; f20 does not move up to take its
    // place.
    if (i != 3) want += fmt::format("+f{:02}\n", i);
  }
  for (int i = 20; i < 25; ++i) want += fmt::format("untracked, not shown: f{:02}\n", i);
  // The command's answer ends without a line break, so the last one is dropped here too.
  want.pop_back();
  // 24 requests: the 4 fixed ones and 20 untracked diffs.
  EXPECT_EQ(Diff(*run, *peer, 24, Repo(true, "", many, "f03")), want);
}

TEST(StatusTest, ALongDiffIsCutAtALineBreak) {
  auto peer = std::make_shared<Peer>();
  RunSpec spec;
  spec.WorkingDir = "/r";
  auto run = StartedRun(peer, spec);
  std::string line(99, 'x');
  line += '\n';
  std::string big;
  for (int i = 0; i < 700; ++i) big += line;  // 70000 bytes, a line break every 100
  std::string cut = Diff(*run, *peer, 4, Repo(true, big, {"late.txt"}));
  // Line breaks sit at offsets 99, 199 and so on, the last within the first 60000 bytes at 59999.
  // The cut falls on that one, keeping the 59999 bytes before it, and the notice brings its own
  // line break.
  std::string want = big.substr(0, 59999) + "\n… the rest of the diff is not shown.";
  EXPECT_EQ(cut, want);
  // Past the limit, untracked files are only named (and cut away with the rest here): no diff
  // of them was asked for, as the request count above shows.

  // No line break at all: the cut falls at the limit, never inside a character.
  std::string wide;
  while (wide.size() < 70000) wide += "\xc3\xa9";  // é, two bytes each
  // The leading "x" puts each é at an odd offset. 1 + 29999 * 2 is 59999 bytes, and the next é
  // covers offsets 59999 and 60000, across the limit, so it must be left out whole.
  cut = Diff(*run, *peer, 4, Repo(true, "x" + wide, {}));
  EXPECT_EQ(cut, "x" + wide.substr(0, 59998) + "\n… the rest of the diff is not shown.");
}

TEST(StatusTest, GitHasFiveSecondsOfItsOwn) {
  // Declared before the run, which holds a pointer to it, so that it is destroyed after it.
  base::FakeTime clock(base::Time{});
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, &clock);
  auto got = std::async(std::launch::async, [&] { return run->diff(base::Context().On(clock)); });
  // Taken and left unanswered on purpose, so that only the timeout can end the command.
  peer->TakeRequest("command/exec");
  // Waits until the command sleeps on the fake clock. Advancing earlier could move the time before
  // its timer was set, and the timeout would then not come.
  clock.AwaitSleepers(1);
  clock.Advance(5 * base::kSecond);
  EXPECT_EQ(got.get(), "codex did not answer command/exec in time.");
}

TEST(StatusTest, AppsAreListedForTheThread) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto got = std::async(std::launch::async, [&] { return run->apps(base::Context()); });
  Json req = peer->TakeRequest("app/list");
  EXPECT_EQ(req["params"], J(R"({"threadId":"thr-main"})"));
  peer->Reply(req, J(R"({"data":[{"name":"Drive","isEnabled":false}]})"));
  EXPECT_EQ(got.get().text, "Apps:\n- Drive (off)");
  got = std::async(std::launch::async, [&] { return run->apps(base::Context()); });
  peer->Fail(peer->TakeRequest("app/list"), -32601, "unknown method");
  EXPECT_EQ(got.get().text, "codex refused app/list: unknown method");
}

// One skill that is on, one that is off, and one whose name holds a space, which the one-word
// command syntax cannot address.
constexpr const char* kListed = R"({"data":[{"skills":[
  {"name":"lint","description":"Lints","path":"/s/lint/SKILL.md","enabled":true},
  {"name":"fmt","path":"/s/fmt/SKILL.md","enabled":false},
  {"name":"two words","path":"/s/two/SKILL.md","enabled":true}]}]})";
// Besides switching lint off it leaves out "two words", so text made from this listing cannot be
// confused with text made from kListed.
constexpr const char* kLintOff = R"({"data":[{"skills":[
  {"name":"lint","description":"Lints","path":"/s/lint/SKILL.md","enabled":false},
  {"name":"fmt","path":"/s/fmt/SKILL.md","enabled":false}]}]})";

TEST(StatusTest, SkillsAreListedWithTheirSwitches) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto got =
      std::async(std::launch::async, [&] { return run->skillsCommand(base::Context(), ""); });
  Json list = peer->TakeRequest("skills/list");
  EXPECT_EQ(list["params"], J(R"({"cwds":["/"]})"));
  peer->Reply(list, J(kListed));
  CommandOut out = got.get();
  EXPECT_EQ(out.text, "Skills:\n- lint: Lints\n- fmt (off)\n- two words");
  // Each offer is the opposite of the skill's present state. "two words" gets none, since a
  // command with two words after the verb is rejected, as "enable a b" shows below.
  EXPECT_EQ(out.offers, (std::vector<std::string>{"/skills disable lint", "/skills enable fmt"}));

  // Too few words, too many, and an unknown verb. The calls are made directly on the test thread
  // with nobody answering, so they must be turned down before any request is sent.
  for (const char* rest : {"enable", "enable a b", "show lint"}) {
    EXPECT_EQ(run->skillsCommand(base::Context(), rest).text,
              "Use /skills, or /skills enable <skill> or /skills disable <skill>.");
  }
  got = std::async(std::launch::async,
                   [&] { return run->skillsCommand(base::Context(), "enable nope"); });
  // The name is looked up in a fresh listing; an unknown one ends the command without a write to
  // the configuration.
  peer->Reply(peer->TakeRequest("skills/list"), J(kListed));
  out = got.get();
  EXPECT_EQ(out.text, "No skill named nope here.");
  EXPECT_TRUE(out.offers.empty());
}

// The two skills/list requests after a change, in whichever order they come: the catalogue's
// (which reloads) gets `catalogue`; the command's own gets `own`, or fails when it is null.
void AnswerRelists(Peer& peer, const char* catalogue, const char* own) {
  for (int i = 0; i < 2; ++i) {
    Json req = peer.TakeRequest("skills/list");
    if (req["params"].value("forceReload", false)) {
      peer.Reply(req, J(catalogue));
    } else if (own) {
      peer.Reply(req, J(own));
    } else {
      peer.Fail(req, -32000, "gone");
    }
  }
}

TEST(StatusTest, ASkillChangeIsWrittenAndTheCatalogueRelisted) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto obs = run->Observations();
  auto got = std::async(std::launch::async,
                        [&] { return run->skillsCommand(base::Context(), "disable lint"); });
  // The order is fixed up to the write: list to find the skill, then write, and only then the two
  // new listings.
  peer->Reply(peer->TakeRequest("skills/list"), J(kListed));
  Json write = peer->TakeRequest("skills/config/write");
  EXPECT_EQ(write["params"], J(R"({"name":"lint","enabled":false})"));
  peer->Reply(write, J(R"({"effectiveEnabled":false})"));
  AnswerRelists(*peer, kLintOff, kLintOff);
  CommandOut out = got.get();
  EXPECT_EQ(
      out.text,
      "Turned lint off in codex's configuration: codex leaves it out everywhere, its own "
      "terminal too, until /skills enable lint.\n\nSkills:\n- lint (off): Lints\n- fmt (off)");
  EXPECT_EQ(out.offers, (std::vector<std::string>{"/skills enable lint", "/skills enable fmt"}));
  // The catalogue was reported anew, without the skill turned off.
  Observation o = testing::Next(obs);
  ASSERT_EQ(o.Kind, KindCommands);
  // kLintOff has no enabled skill, so only the run's own commands are left in the catalogue.
  EXPECT_EQ(o.Commands, ownCommands());

  // A change that codex refuses keeps the listing taken before it.
  got = std::async(std::launch::async,
                   [&] { return run->skillsCommand(base::Context(), "enable fmt"); });
  peer->Reply(peer->TakeRequest("skills/list"), J(kListed));
  // Only the first line of the error reaches the text; "by another" is dropped. No listing is
  // served after the refusal, so the command has to reuse the one it already holds.
  peer->Fail(peer->TakeRequest("skills/config/write"), -32000, "config is locked\nby another");
  out = got.get();
  EXPECT_EQ(out.text,
            "Could not enable fmt: config is locked\n\nSkills:\n- lint: Lints\n- fmt (off)\n"
            "- two words");

  // A change whose listing afterwards fails says so after its lead line.
  got = std::async(std::launch::async,
                   [&] { return run->skillsCommand(base::Context(), "enable fmt"); });
  peer->Reply(peer->TakeRequest("skills/list"), J(kListed));
  // An empty object is enough for success: the reply need not repeat the resulting state.
  peer->Reply(peer->TakeRequest("skills/config/write"), Json::object());
  AnswerRelists(*peer, kListed, nullptr);
  out = got.get();
  EXPECT_EQ(out.text, "Turned fmt on in codex's configuration.\n\ncodex refused skills/list: gone");
  // Offers come from a listing, and the one taken before the change would show fmt's old state.
  EXPECT_TRUE(out.offers.empty());
  // The catalogue's reload is separate from the command's own listing, so it is reported even
  // though that listing failed.
  EXPECT_EQ(testing::Next(obs).Kind, KindCommands);
}

}  // namespace
}  // namespace quav::session::harness::codex
