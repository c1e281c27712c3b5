/*
 * Tests the reading and dispatch of command lines at two levels: readArgs, readGlobal, checkFlags
 * and the mode words are called directly, while whole command lines go through Run. For the latter
 * the RunTest fixture lends its string streams to an Env, and Go returns the exit code with what
 * was written to each stream. Commands are replaced by lambdas, either in the Hooks that Tree
 * fills or in the function fields of Env, so a test decides how a command ends and sees what
 * dispatch handed it. Changes to the Env last through the rest of a test, so the order of runs
 * within one matters.
 */
#include "app/ui/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "app/pkg/client/error.h"
#include "app/ui/cli/hooks.h"
#include "base/duration.h"
#include "base/error.h"
#include "server/api/model/common.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The usage error's text of reading args, or "" when they read.
// The flags of route commands that need a value, as the command tree would say.
bool TakesValue(std::string_view flag) { return flag == "limit" || flag == "name"; }

// Reading goes through readArgs and then readGlobal, because a bad --timeout is refused only by
// the second; one table can thus cover both. An exception other than usageErr is not caught here
// and fails the test that called.
std::string ReadFailure(const std::vector<std::string>& args) {
  try {
    parsedArgs p = readArgs(args, TakesValue);
    Global g = readGlobal(p.flags, {"data-dir"});
    return "";
  } catch (const usageErr& e) {
    return e.msg;
  }
}

// Pins how words are split into positionals, flags and help. The map holds long names, so -L 5 and
// --limit 5 both end up under "limit", and a repeated flag keeps its values in order.
TEST(ReadArgs, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    flagMap flags;
    bool help;
  };
  // What follows a flag decides its value. --limit takes -5 and --name takes -p, since neither
  // word is a known flag, while --limit -L is refused below and needs the form --limit=-L.
  // --create leaves y as a positional because it is known to take no value; the unknown --bogus
  // takes v, and gets "true" when nothing or another flag follows. After "--" even --json and -h
  // are positionals.
  const Case cases[] = {
      {{"session", "list", "-L", "5"}, {"session", "list"}, {{"limit", {"5"}}}, false},
      {{"x", "-P", "p1"}, {"x"}, {{"project", {"p1"}}}, false},
      {{"x", "-L=7"}, {"x"}, {{"limit", {"7"}}}, false},
      {{"x", "--limit", "-5"}, {"x"}, {{"limit", {"-5"}}}, false},
      {{"x", "--limit=-L"}, {"x"}, {{"limit", {"-L"}}}, false},
      {{"x", "--name", "-"}, {"x"}, {{"name", {"-"}}}, false},
      {{"x", "--name", "-p"}, {"x"}, {{"name", {"-p"}}}, false},
      {{"x", "--name="}, {"x"}, {{"name", {""}}}, false},
      {{"x", "---name=a"}, {"x"}, {{"name", {"a"}}}, false},
      {{"--", "--json", "-h"}, {"--json", "-h"}, {}, false},
      {{"-", "a"}, {"-", "a"}, {}, false},
      {{"a", "-h"}, {"a"}, {}, true},
      {{"--help", "a"}, {"a"}, {}, true},
      {{"x", "--tag", "a", "--tag", "b"}, {"x"}, {{"tag", {"a", "b"}}}, false},
      {{"x", "--preview"}, {"x"}, {{"preview", {"true"}}}, false},
      {{"x", "--preview=false"}, {"x"}, {{"preview", {"false"}}}, false},
      {{"x", "--create", "y"}, {"x", "y"}, {{"create", {"true"}}}, false},
      {{"x", "--started-by-ui", "y"}, {"x", "y"}, {{"started-by-ui", {"true"}}}, false},
      {{"x", "--grace", "5s"}, {"x"}, {{"grace", {"5s"}}}, false},
      // Flags that nothing knows, with nothing to take: kept for the command to refuse.
      {{"--bogus"}, {}, {{"bogus", {"true"}}}, false},
      {{"--bogus", "--help"}, {}, {{"bogus", {"true"}}}, true},
      {{"--bogus", "v"}, {}, {{"bogus", {"v"}}}, false},
  };
  for (const Case& c : cases) {
    // Prints the arguments of the row with a failed expectation, which otherwise would show only
    // the shared line in this loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    parsedArgs p = readArgs(c.args, TakesValue);
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.help, c.help);
  }
}

// The wording is compared whole, so a changed message must be changed here too.
TEST(ReadArgs, Refusals) {
  // The hint about --limit=VALUE appears when a known option stands where the value should be;
  // with nothing after the flag the message is the short one. -nL is refused as one word and not
  // split into letters. --grace needs a value although TakesValue does not name it, so that rule
  // comes from the native tables. -1s is taken as the value of --timeout and then refused as a
  // duration, not as a flag.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-p"}, "unknown flag -p"},
      {{"-l", "3"}, "unknown flag -l"},
      {{"-nL"}, "unknown flag -nL"},
      {{"-h=x"}, "--help takes no value"},
      {{"--help=x"}, "--help takes no value"},
      {{"--json=true"}, "--json takes no value"},
      {{"--archive=1"}, "--archive takes no value"},
      {{"x", "--limit"}, "--limit needs a value"},
      {{"x", "--grace"}, "--grace needs a value"},
      {{"x", "--grace", "--json"},
       "--grace needs a value (use --grace=VALUE for a literal option)"},
      {{"x", "-L"}, "--limit needs a value"},
      {{"x", "--limit", "-L"}, "--limit needs a value (use --limit=VALUE for a literal option)"},
      {{"x", "--limit", "--json"},
       "--limit needs a value (use --limit=VALUE for a literal option)"},
      {{"x", "--limit", "-h=1"}, "--limit needs a value (use --limit=VALUE for a literal option)"},
      {{"--timeout", "0s"}, "--timeout \"0s\" is not a positive duration (such as 30s, 5m, 2h)"},
      {{"--timeout", "soon"},
       "--timeout \"soon\" is not a positive duration (such as 30s, 5m, 2h)"},
      {{"--timeout", "-1s"}, "--timeout \"-1s\" is not a positive duration (such as 30s, 5m, 2h)"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ReadFailure(args), want);
  }
}

TEST(ReadGlobal, LastValueWinsAndLeavesTheRest) {
  // No takes_value is given here, so --tag is a flag nobody knows and still takes the "t" that
  // follows it, while --dry-run is followed by another flag and takes nothing.
  parsedArgs p =
      readArgs({"x", "--json", "--json", "--timeout", "5s", "--timeout", "10s", "--host", "h1",
                "--data-dir", "/a", "--data-dir", "/b", "--tag", "t", "--dry-run", "--yes"});
  // "socket" is named as a configuration flag but not given on the line; the comparison of
  // ConfFlags below shows that such a name adds no entry.
  Global g = readGlobal(p.flags, {"data-dir", "socket"});
  EXPECT_TRUE(g.JSON);
  EXPECT_TRUE(g.DryRun);
  EXPECT_TRUE(g.Yes);
  EXPECT_EQ(g.Host, "h1");
  EXPECT_EQ(g.Timeout, 10 * base::kSecond);
  EXPECT_TRUE(g.TimeoutSet);
  EXPECT_EQ(g.ConfFlags, (std::map<std::string, std::string>{{"data-dir", "/b"}}));
  // readGlobal removes what it reads, repeated values included. What stays is left for the
  // command, whose own check would refuse a global flag that remained.
  EXPECT_EQ(p.flags, (flagMap{{"tag", {"t"}}}));
  // The occurrences keep every flag as it came, the global ones too.
  ASSERT_EQ(p.occurrences.size(), 10u);
  // A flag without a value is recorded with "true", the same text the flag map holds for it.
  EXPECT_EQ(p.occurrences.front(), (flagOccurrence{"json", "true"}));

  parsedArgs none = readArgs({"x"});
  // Without --timeout the limit is 30 seconds and TimeoutSet stays false, which lets a command
  // tell the default from a typed --timeout 30s.
  Global d = readGlobal(none.flags, {});
  EXPECT_FALSE(d.JSON);
  EXPECT_EQ(d.Timeout, 30 * base::kSecond);
  EXPECT_FALSE(d.TimeoutSet);
  EXPECT_TRUE(d.ConfFlags.empty());
}

// One command line through Run, with its streams.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// googletest builds a new fixture for each test, so a changed env_ never reaches the next test,
// only later runs in the same one.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    // Env holds pointers to the fixture's own streams, which live as long as env_ does.
    env_.Stdout = &out_;
    env_.Stderr = &err_;
    env_.Stdin = &in_;
    env_.Version = "v0.0.100+0123456789ab";
    env_.Variant = "headless";
    // The headless build is the default for these tests; the refusals of web and desktop and the
    // note in their help depend on it.
    env_.Headless = true;
    env_.ConfFlags = {"data-dir"};
  }

  Ran Go(const std::vector<std::string>& args, const Hooks& hooks = {}) {
    // Emptying both buffers first makes the result hold the output of this run alone, so a test
    // may call Go repeatedly and compare whole texts.
    out_.str("");
    err_.str("");
    // The cli:: is needed: inside a class derived from testing::Test, a plain Run would find that
    // class's own private member first.
    int code = cli::Run(args, env_, hooks);
    return {code, out_.str(), err_.str()};
  }

  // A tree of one command, "project list", whose running fails as given.
  Hooks Tree(std::function<outcome()> execute) {
    // Hooks left out here stay empty, which is why `schema` finds no command in the dispatch
    // table.
    Hooks h;
    // Knows the full noun alone. Tests that type "pj" succeed because dispatch has turned the
    // alias into "project" before it asks.
    h.HasNoun = [](const std::string& n) { return n == "project"; };
    h.HasVerb = [](const std::string& n, const std::string& v) {
      return n == "project" && v == "list";
    };
    h.NounHelp = [](const std::string& n, std::ostream& out) { out << "help of " << n << "\n"; };
    h.Help = [](const std::string& n, const std::string& v, std::ostream& out) {
      out << "help of " << n << " " << v << "\n";
    };
    // The lambda keeps its own copy of execute, so the returned Hooks stay usable after this
    // function's parameter is gone.
    h.Execute = [execute](const std::string&, const std::string&, const std::vector<std::string>&,
                          flagMap&, const std::vector<flagOccurrence>&, const Global&,
                          const Env&) { return execute(); };
    return h;
  }

  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  Env env_;
};

// The number 400 is the same for every code, so differing exit codes in the tests can come only
// from the api::Code.
client::Error Refusal(api::Code code) {
  api::Error wire;
  wire.Code = code;
  wire.Message = "refused";
  return client::Error(wire, 400, "");
}

TEST_F(RunTest, TypedFailuresMapToExitCodes) {
  // Several codes share an exit code: the three conflicts give 4, for example. The cast of 99 is
  // valid because the enum has a fixed underlying type, and it must give 8, not the 5 the command
  // chose.
  const std::pair<api::Code, int> cases[] = {
      {api::Code::INVALID_ARGUMENT, 2}, {api::Code::NOT_FOUND, 3},
      {api::Code::ALREADY_EXISTS, 4},   {api::Code::VERSION_CONFLICT, 4},
      {api::Code::COMMAND_REUSED, 4},   {api::Code::FAILED_PRECONDITION, 5},
      {api::Code::UNAUTHENTICATED, 6},  {api::Code::PERMISSION_DENIED, 6},
      {api::Code::UNAVAILABLE, 7},      {api::Code::RESOURCE_EXHAUSTED, 7},
      {api::Code::UNSPECIFIED, 8},      {api::Code::INTERNAL, 8},
      {static_cast<api::Code>(99), 8},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    // The command chose 5; the typed failure decides, also wrapped in another failure.
    Ran r = Go({"pj", "list"}, Tree([code = code] {
                 // The typed refusal is the cause inside an untyped base::Error. The exit code has
                 // to be found by following the causes, while the text said is the outer one:
                 // "refused" must not show up on standard error.
                 std::exception_ptr inner = std::make_exception_ptr(Refusal(code));
                 return outcome{5, std::make_exception_ptr(base::Error("listing: x", inner))};
               }));
    EXPECT_EQ(r.code, want);
    EXPECT_EQ(r.err, "quav: listing: x\n");
    EXPECT_EQ(r.out, "");
  }
}

// A failure with no typed error in it leaves the code to the command: 5 goes in and 5 comes out.
TEST_F(RunTest, OtherFailuresKeepTheChosenCode) {
  Ran r = Go({"project", "list"}, Tree([] {
               return outcome{5, std::make_exception_ptr(base::Error("no good"))};
             }));
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "quav: no good\n");
  r = Go({"project", "list"}, Tree([] { return outcome{0, nullptr}; }));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(RunTest, InterruptedRunExits130WithItsSecondLine) {
  std::stop_source stop;
  env_.Context = base::Context(stop.get_token());
  // The stop is requested before any run, so each run below counts as interrupted from its start,
  // whatever its command returns.
  stop.request_stop();
  // NOT_FOUND would give 3, and the command chose 3 as well; the interruption overrides both the
  // code and the message.
  Ran r = Go({"project", "list"}, Tree([] {
               return outcome{3, std::make_exception_ptr(Refusal(api::Code::NOT_FOUND))};
             }));
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "quav: interrupted\n");
  // Only the first line of the failure is replaced by "interrupted". The second line, which tells
  // the user that work continues, has to survive as it was written.
  r = Go({"project", "list"}, Tree([] {
           return outcome{7, std::make_exception_ptr(
                                 base::Error("waiting: stopped\nquav: the run goes on alone"))};
         }));
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "quav: interrupted\nquav: the run goes on alone\n");
  // Success is success, interrupted or not.
  r = Go({"version"});
  EXPECT_EQ(r.code, 0);
}

TEST_F(RunTest, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has;  // a part of standard output; "" for none at all
    std::string err;
  };
  // Asking for help wins over an unknown flag, so --bogus --help exits with 0. Usage is checked
  // before the missing function is noticed: `install x` gives 1, plain `install` gives 7.
  // Arguments are counted from 1, which makes the bad byte argument 4. Its literal is written in
  // two pieces because "\xffb" in one piece would be read as a single, longer hex escape.
  const Case cases[] = {
      {{}, 0, "version  ", ""},
      {{"--bogus"}, 1, "", "quav: unknown flag --bogus; run quav help -h\n"},
      {{"--bogus", "--help"}, 0, "serve  ", ""},
      {{"help", "--bogus", "x"}, 0, "serve  ", ""},
      // help before a command is that command's help.
      {{"help", "pj"}, 0, "help of project\n", ""},
      {{"help", "pj", "list"}, 0, "help of project list\n", ""},
      {{"help", "version"}, 0, "usage: quav version\n\nPrint the version.\n", ""},
      {{"version"}, 0, "quav v0.0.100+0123456789ab headless\n", ""},
      {{"--json", "version"}, 0, "quav v0.0.100+0123456789ab headless\n", ""},
      {{"version", "x"}, 1, "", "quav: usage: quav version\n"},
      {{"version", "--bogus"}, 1, "", "quav: unknown flag --bogus; run quav version -h\n"},
      {{"version", "-h"}, 0, "usage: quav version\n\nPrint the version.\n", ""},
      {{"completion", "fish"},
       1,
       "",
       "quav: SHELL must be one of bash|zsh; run quav completion -h\n"},
      {{"completion"}, 1, "", "quav: usage: quav completion bash|zsh\n"},
      {{"serve"}, 1, "", "quav: usage: quav serve [--grace D] [--started-by-ui]\n"},
      {{"install"}, 7, "", "quav: this quav installs nothing\n"},
      {{"install", "x"},
       1,
       "",
       "quav: usage: quav install [--headless] [--channel NAME] "
       "[--index URL] [--command PATH] [--app-dir DIR]\n"},
      {{"release-notes", "n"}, 7, "", "quav: this quav makes no release notes\n"},
      {{"release-manifest", "n"}, 7, "", "quav: this quav makes no release manifests\n"},
      {{"release-channel", "f"}, 7, "", "quav: this quav writes no channel files\n"},
      {{"schema", "session.label"}, 1, "", "quav: no command session.label\n"},
      {{"bogus"}, 1, "", "quav: unknown command \"bogus\"; run quav help\n"},
      {{"pj"}, 0, "help of project\n", ""},
      {{"pj", "list", "--help"}, 0, "help of project list\n", ""},
      {{"pj", "bogus"}, 1, "", "quav: unknown command \"project\" \"bogus\"; run quav project\n"},
      {{"plugin", "setup", "feishu"},
       1,
       "",
       "quav: usage: quav plugin setup feishu [--from PATH] "
       "[--app-id ID] [--wait D]\n"},
      {{"mcp", "--profile", "me"},
       1,
       "",
       "quav: --profile must be one of session, person, secretary; run quav mcp -h\n"},
      // A two-word name given as one argument is that command, with nothing after it.
      {{"memory export"}, 1, "", "quav: usage: quav memory export FILE\n"},
      // JSON carries UTF-8 alone: a bad byte is refused, never sent as another text.
      {{"pj", "list", "--name",
        "a\xff"
        "b"},
       1,
       "",
       "quav: argument 4 is not valid UTF-8: \"a\\xffb\"\n"},
      {{"--internal-console-code-page"},
       1,
       "",
       "quav: unknown flag --internal-console-code-page; run quav help -h\n"},
  };
  // The tree's command always succeeds, so each failure in the table comes from dispatch or from a
  // native command.
  Hooks tree = Tree([] { return outcome{0, nullptr}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Go(c.args, tree);
    EXPECT_EQ(r.code, c.code);
    // HasSubstr("") matches any text, so a row that expects no output needs its own exact
    // comparison.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out_has));
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// A verb given as a command is pointed to the few commands that have it; a verb of many nouns,
// or a word of none, is only unknown.
TEST_F(RunTest, AVerbGivenAloneNamesTheCommandsThatHaveIt) {
  // The real command tree is used here, so the expected suggestions follow its verbs: giving
  // another noun a `doctor` or `export` verb changes these texts.
  const Hooks hooks = routeHooks();
  struct Case {
    std::string word;
    std::string lang;
    std::string err;
  } cases[] = {
      {"doctor", "en_US.UTF-8",
       "quav: unknown command \"doctor\"; run quav help\nquav: did you mean quav host doctor?\n"},
      {"doctor", "zh_CN.UTF-8",
       "quav: 未知命令 \"doctor\"；运行 quav help 查看全部命令\nquav: 你是要运行 quav host doctor "
       "吗？\n"},
      // A native command's verb too.
      {"stop", "en_US.UTF-8",
       "quav: unknown command \"stop\"; run quav help\nquav: did you mean quav host stop?\n"},
      {"export", "en_US.UTF-8",
       "quav: unknown command \"export\"; run quav help\nquav: did you mean quav flow export or "
       "quav memory export?\n"},
      {"status", "en_US.UTF-8", "quav: unknown command \"status\"; run quav help\n"},
      {"bogus", "en_US.UTF-8", "quav: unknown command \"bogus\"; run quav help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.lang);
    env_.Lang = c.lang;
    Ran r = Go({c.word}, hooks);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RunTest, HeadlessRefusesWebAndDesktop) {
  // One text serves both commands, since the refusal does not name the one that was typed.
  const std::string fixed =
      "quav: this is quav's headless build, with no web workbench or desktop window: open the "
      "workbench of another of this account's devices, or install the desktop build (install.sh "
      "--desktop)\nquav: this build is worked from the command line: quav --help opens with its "
      "first commands, and the host runs in a terminal (quav serve, or make run in a checkout)\n";
  for (const char* cmd : {"web", "desktop"}) {
    Ran r = Go({cmd});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, fixed);
  }
  // Their help says, after what the commands would do, that this build has none of it, in the
  // language of the rest of the screen.
  for (const char* cmd : {"web", "desktop"}) {
    // The note is matched with the blank line before it, which also pins that it follows other
    // help text as a paragraph of its own.
    for (const auto& [lang, note] :
         {std::pair{"C",
                    "\n\nThis build has no workbench (no quav web, quav desktop or desktop app "
                    "to install):\nwork from this command line"},
          std::pair{"zh_CN.UTF-8",
                    "\n\n这个版本没有工作台（没有 quav web、quav desktop，也没有可"
                    "安装的桌面应用）：\n请在命令行中使用"}}) {
      env_.Lang = lang;
      Ran r = Go({cmd, "--help"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(note)) << cmd << " " << lang << "\n" << r.out;
    }
  }
  // The loop above leaves the Chinese locale in env_, and the texts below are expected in English.
  env_.Lang = "C";
  // The first path is the desktop app found elsewhere, the second this headless binary. The
  // refusal tells the user to run the first and offers removing the second.
  env_.DesktopElsewhere = [] {
    return std::pair<std::string, std::string>("/opt/quav/quav", "/usr/local/bin/quav");
  };
  // With a desktop app found elsewhere, the help says nothing of a build without one.
  EXPECT_THAT(Go({"desktop", "--help"}).out, Not(HasSubstr("no workbench")));
  // --no-open is accepted and then plays no part: the command is refused with 7, not with a usage
  // error, and the advice names `web` as typed.
  Ran r = Go({"web", "--no-open"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err,
            "quav: this quav (/usr/local/bin/quav) is the headless build, found on your PATH "
            "before the desktop app installed at /opt/quav/quav: run /opt/quav/quav web, or open "
            "quav from the application menu; to have quav mean the app, remove "
            "/usr/local/bin/quav (an earlier install put it there)\n");
}

TEST_F(RunTest, NativeFunctionsGetTheirOptions) {
  ChannelChange change;
  std::string file;
  // Assigning the whole struct on each call means that fields found unset after the second run
  // were truly not given, and are not left from the first.
  env_.ReleaseChannel = [&](const Global&, const std::string& f, const ChannelChange& c,
                            std::ostream&) {
    file = f;
    change = c;
  };
  Ran r = Go({"release-channel", "ch.json", "--expires", "0", "--rollout", "40", "--pause",
              "--min-version", "none"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(file, "ch.json");
  // Zero already means that --expires was not given, as the second run shows, so a typed 0 arrives
  // as minus one nanosecond to stay distinct from it.
  EXPECT_EQ(change.Expires, -base::kNanosecond);
  EXPECT_EQ(change.Rollout, 40);
  EXPECT_EQ(change.Paused, true);
  // "none" arrives as a present but empty string, while leaving the flag out gives no value at
  // all. Code that reads the field must keep the two apart.
  EXPECT_EQ(change.MinVersion, "");
  EXPECT_EQ(change.Channel, "stable");

  r = Go({"release-channel", "ch.json", "--resume", "--version", "v2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(change.Expires, base::Duration{0});
  EXPECT_FALSE(change.Rollout.has_value());
  EXPECT_EQ(change.Paused, false);
  EXPECT_FALSE(change.MinVersion.has_value());
  EXPECT_EQ(change.Version, "v2");

  r = Go({"release-channel", "ch.json", "--pause", "--resume"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quav: --pause and --resume: give one\n");

  std::string profile;
  env_.MCP = [&](const Global&, const std::string& p, const std::string&) { profile = p; };
  EXPECT_EQ(Go({"mcp"}).code, 0);
  EXPECT_EQ(profile, "person");
  // Without --profile the choice depends on the environment: "person" when no session is set,
  // "session" once one is.
  env_.Session = "s1";
  EXPECT_EQ(Go({"mcp"}).code, 0);
  EXPECT_EQ(profile, "session");
  // A native function reports failure by throwing. An untyped error from it ends in exit code 7,
  // with its message said once.
  env_.MCP = [](const Global&, const std::string&, const std::string&) {
    throw base::Error("no host");
  };
  r = Go({"mcp"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, "quav: no host\n");

  // Starts at a value the command line does not ask for, so the check for two minutes proves that
  // Serve was called with it.
  base::Duration grace{-1};
  Global seen;
  env_.Serve = [&](const Global& g, base::Duration d, bool) {
    seen = g;
    grace = d;
    // What Serve returns becomes the exit code of the process, here 4 with no failure thrown.
    return 4;
  };
  r = Go({"serve", "--grace", "2m", "--data-dir", "/d", "--timeout", "3s"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(grace, 2 * base::kMinute);
  EXPECT_EQ(seen.ConfFlags.at("data-dir"), "/d");
  EXPECT_EQ(seen.Timeout, 3 * base::kSecond);
  // A negative grace is a usage error, so the code is 1 and not the 4 that Serve would have
  // returned.
  EXPECT_EQ(Go({"serve", "--grace", "-1s"}).code, 1);
}

TEST_F(RunTest, ConnectionsAreReleasedOnEveryWayOut) {
  int released = 0;
  env_.Connect = [&](const Global&) {
    Conn c;
    // Counts the calls, so the checks below catch a release that is forgotten as well as one made
    // twice.
    c.Release = [&] { ++released; };
    return c;
  };
  env_.Terminal = [](const Conn&, const std::string& id) {
    // Throws while the connection is open, the way out on which a release is most easily missed.
    // The typed refusal still gives 3.
    if (id == "bad") throw Refusal(api::Code::NOT_FOUND);
  };
  Ran r = Go({"terminal", "attach", "t1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(released, 1);
  r = Go({"terminal", "attach", "bad"});
  EXPECT_EQ(r.code, 3);
  // The count goes from 1 to 2: the failed run released its own connection exactly once.
  EXPECT_EQ(released, 2);
}

TEST(ModeWords, Table) {
  EXPECT_EQ(modeName(0), "ask");
  EXPECT_EQ(modeSays(0), "asks before acting");
  EXPECT_EQ(modeName(6), "dont_ask");
  EXPECT_EQ(modeSays(3), "plans and reads, and acts on nothing");
  EXPECT_EQ(modeSays(2), "acts without asking");
  // A number outside the table, above it or negative, must give the word "<unset>" and not read
  // past the table.
  EXPECT_EQ(modeName(9), "<unset>");
  EXPECT_EQ(modeSays(9), "runs in <unset>");
  EXPECT_EQ(modeSays(-1), "runs in <unset>");
}

TEST(CheckFlags, FirstUnknownInSortOrder) {
  EXPECT_NO_THROW(checkFlags({}, {}, "help"));
  try {
    // "zeta" is written first, but the map sorts its keys, so "beta" is the one reported; "ok" is
    // allowed and passed over. The third argument becomes the command in the help hint.
    checkFlags({{"zeta", {"1"}}, {"beta", {"1"}}, {"ok", {"1"}}}, {"ok"}, "x");
    // Reached only when checkFlags returns normally; without it a missing refusal would let the
    // test pass.
    FAIL();
  } catch (const usageErr& e) {
    EXPECT_EQ(e.msg, "unknown flag --beta; run quav x -h");
  }
}

}  // namespace
}  // namespace quav::cli
