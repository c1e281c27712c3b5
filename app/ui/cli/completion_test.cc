#include "app/ui/cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/cli.h"
#include "app/ui/cli/tables.h"
#include "base/file.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Puts the route table's operation of that service and name under its command-line words.
command& Put(commandTree& tree, std::string_view service, std::string_view name) {
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      if (s.Name != service) continue;
      for (const routes::Op& op : s.Ops) {
        if (op.Name != name) continue;
        std::string_view words = op.CLI;
        size_t space = words.find(' ');
        command& c =
            tree[std::string(words.substr(0, space))][std::string(words.substr(space + 1))];
        c.op = op;
        return c;
      }
    }
  }
  ADD_FAILURE() << "no operation " << service << "." << name;
  static command none;
  return none;
}

// A small tree of real operations: a noun with an alias, a route command that is also native,
// a command's own switch and positional field.
commandTree CompletionTree() {
  commandTree t;
  Put(t, "project", "ListProjects");
  Put(t, "project", "UpdateProject");
  Put(t, "webhooks", "DecideConnectionRequest");
  Put(t, "session", "CreateSession").args = {"agent-name"};
  command& compact = Put(t, "session", "CompactSession");
  compact.switches["no-wait"] = "return once the compaction began";
  // A command's switch of a global flag's name: the global flag's kind wins.
  compact.switches["timeout"] = "a switch of the command";
  return t;
}

std::string Script(const std::string& shell, const std::vector<std::string>& conf = {}) {
  std::ostringstream out;
  printCompletion(CompletionTree(), shell, out, conf);
  return out.str();
}

using base::testing::ShellQuoted;

const std::vector<std::string> kConf{"data-dir", "log-level"};
const std::vector<std::string> kGlobal{"--json",    "--dry-run", "--yes",      "--host",
                                       "--timeout", "--help",    "--data-dir", "--log-level"};

// Runs the script's function in a real shell on a command line whose last word is the one under
// the cursor, and answers what it offers.
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    base::WriteFileAtomic(dir_.path() + "/quav.bash", Script("bash", kConf), 0644);
    base::WriteFileAtomic(dir_.path() + "/quav.zsh", Script("zsh", kConf), 0644);
    // The words of the line become COMP_WORDS, the last under the cursor.
    const std::string call =
        "shift\n"
        "COMP_WORDS=(\"$@\")\n"
        "COMP_CWORD=$(($# - 1))\n"
        "_quav\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    base::WriteFileAtomic(dir_.path() + "/drive.bash", "source \"$1\" || exit 9\n" + call, 0644);
    // zsh's completion system is not loaded (compinit is slow and writes a dump); its compdef,
    // which bashcompinit's complete calls, only notes that quav was registered. zsh runs bash
    // completion functions through compgen in sh emulation (arrays from 0).
    base::WriteFileAtomic(dir_.path() + "/drive.zsh",
                          "compdef() { [ \"$2\" = quav ] && registered=1; }\n"
                          "source \"$1\" || exit 9\n"
                          "[ -n \"$registered\" ] || exit 7\n"
                          "emulate -L sh\n" +
                              call,
                          0644);
  }

  // The words offered for the line in the shell ("bash" or "zsh"), sorted. zsh's own matching
  // keeps those that begin with the cursor's word, so that is done here for it.
  std::vector<std::string> Offered(const std::vector<std::string>& words,
                                   const std::string& shell = "bash") {
    std::string cmd = (shell == "bash" ? "bash --noprofile --norc " : "zsh -f ") +
                      ShellQuoted(dir_.path() + "/drive." + shell) + " " +
                      ShellQuoted(dir_.path() + "/quav." + shell) + " quav";
    for (const std::string& w : words) cmd += " " + ShellQuoted(w);
    cmd += " 2>&1";
    auto [out, status] = base::testing::RunShell(cmd);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.starts_with(words.back())) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  base::TempDir dir_{"quav-completion"};
};

TEST_F(ShellCompletion, TopWordsNounsAndVerbs) {
  std::vector<std::string> top = Offered({""});
  EXPECT_THAT(top, IsSupersetOf({"help", "serve", "completion", "schema", "version", "project",
                                 "session", "webhook", "pj", "hook"}));
  EXPECT_THAT(top, Not(::testing::Contains("terminal")));  // no noun of this tree
  EXPECT_THAT(Offered({"s"}), ElementsAre("schema", "serve", "session"));

  EXPECT_THAT(Offered({"project", ""}), ElementsAre("edit", "list"));
  EXPECT_THAT(Offered({"pj", ""}), ElementsAre("edit", "list"));
  // A route command that is also native is listed once.
  EXPECT_THAT(Offered({"webhook", ""}), ElementsAre("decide"));
  EXPECT_THAT(Offered({"hook", "d"}), ElementsAre("decide"));
  EXPECT_THAT(Offered({"session", "c"}), ElementsAre("compact", "create"));
  EXPECT_THAT(Offered({"help", ""}), IsEmpty());
  EXPECT_THAT(Offered({"bogus", ""}), IsEmpty());
  EXPECT_THAT(Offered({"project", "bogus", ""}), IsEmpty());
}

TEST_F(ShellCompletion, FlagsOfACommand) {
  std::vector<std::string> list = Offered({"project", "list", ""});
  EXPECT_THAT(list, IsSupersetOf({"--limit", "--state"}));
  EXPECT_THAT(list, Not(::testing::Contains("--json")));
  EXPECT_EQ(Offered({"pj", "list", ""}), list);
  // Its own switches are offered; positional fields are not.
  EXPECT_THAT(Offered({"session", "compact", "--no"}), ElementsAre("--no-wait"));
  EXPECT_THAT(Offered({"session", "create", "--agent"}), IsEmpty());
  EXPECT_THAT(Offered({"session", "create", "--t"}), ElementsAre("--timeout", "--title"));
  // After any number of positional arguments the flags come again.
  EXPECT_EQ(Offered({"project", "list", "a", "b", ""}), list);
  // A word beginning with "-" adds the global words, the host-setting flags among them.
  std::vector<std::string> dashed = Offered({"project", "list", "-"});
  EXPECT_THAT(dashed, IsSupersetOf(kGlobal));
  EXPECT_THAT(dashed, IsSupersetOf(list));
  EXPECT_THAT(Offered({"project", "-"}), UnorderedElementsAreArray(kGlobal));
}

TEST_F(ShellCompletion, ChoicesOfNativeArguments) {
  EXPECT_THAT(Offered({"completion", ""}), ElementsAre("bash", "zsh"));
  EXPECT_THAT(Offered({"completion", "z"}), ElementsAre("zsh"));
  EXPECT_THAT(Offered({"webhook", "decide", ""}), IsEmpty());
  EXPECT_THAT(Offered({"webhook", "decide", "req_1", ""}), ElementsAre("approve", "deny"));
  EXPECT_THAT(Offered({"webhook", "decide", "req_1", "--y"}), ElementsAre("--yes"))
      << "a word beginning with - offers flags, not choices";
}

TEST_F(ShellCompletion, FlagsBeforeTheCursorAreWalked) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;  // empty: nothing offered
    bool among = false;             // want is among what is offered, not all of it
  };
  for (const Case& c : std::vector<Case>{
           // Flags before the noun are passed over. --timeout takes a value: the global flag's
           // kind wins over the switch of that name a command of the tree has.
           {{"--json", "project", ""}, {"edit", "list"}},
           {{"--timeout", "5s", "project", ""}, {"edit", "list"}},
           {{"--timeout=5s", "pj", ""}, {"edit", "list"}},
           {{"--timeout", "=", "5s", "pj", ""}, {"edit", "list"}},
           // A value flag's next word is its value: nothing while the cursor is on it.
           {{"session", "create", "--title", ""}, {}},
           {{"session", "create", "--timeout", "=", ""}, {}},
           {{"session", "create", "--title", "x", "ag", "--ti"}, {"--timeout", "--title"}},
           // -L is the limit flag, taking its value; -l is no short flag.
           {{"project", "list", "-L", "5", "--st"}, {"--state"}},
           {{"project", "list", "-L", ""}, {}},
           {{"project", "list", "-l", "5", ""}, {}},
           // A recognised short option is no value; a negative number is one.
           {{"project", "list", "--limit", "-s", ""}, {}},
           {{"project", "list", "--limit", "-5", "--st"}, {"--state"}},
           {{"project", "list", "--limit", "--state", ""}, {}},
           // An alias stands for its field's flag; a bool flag takes no next word.
           {{"session", "create", "--agent", "a", "--ti"}, {"--timeout", "--title"}},
           {{"project", "list", "--personal", "--st"}, {"--state"}},
           {{"--personal", "project", ""}, {"edit", "list"}},
           // After --, or a flag no table knows, nothing.
           {{"project", "--", ""}, {}},
           {{"project", "list", "--bogus", ""}, {}},
           {{"project", "list", "--state=", ""}, {"--limit", "--state"}, true},
           // A switch takes no value; given one it ends completion.
           {{"session", "compact", "--no-wait", "--no"}, {"--no-wait"}},
           {{"session", "compact", "--no-wait=true", ""}, {}},
           {{"--json=x", "project", ""}, {}},
           // A native flag's kind wins over a request field's: --resume is a switch.
           {{"project", "list", "--resume=true", ""}, {}},
           // A cursor word holding "=" is no completion site.
           {{"project", "list", "--state=a"}, {}},
           {{"project", "list", "="}, {}},
       }) {
    std::string line;
    for (const std::string& w : c.words) line += "[" + w + "]";
    std::vector<std::string> got = Offered(c.words);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsEmpty()) << line;
    } else if (c.among) {
      EXPECT_THAT(got, IsSupersetOf(c.want)) << line;
    } else {
      EXPECT_EQ(got, c.want) << line;
    }
  }
}

TEST(Completion, ScriptShape) {
  std::string bash = Script("bash");
  EXPECT_THAT(bash, StartsWith("_quav() {\n"));
  EXPECT_THAT(bash, ::testing::EndsWith("}\ncomplete -F _quav quav\n"));
  std::string zsh = Script("zsh");
  EXPECT_EQ(zsh, "autoload -U +X bashcompinit && bashcompinit\n" + bash);
  // Without an environment no host-setting flags are listed.
  EXPECT_THAT(
      bash, ::testing::HasSubstr("  global=\"--json --dry-run --yes --host --timeout --help\"\n"));
  EXPECT_THAT(Script("bash", {"b-flag", "a-flag"}),
              ::testing::HasSubstr("--help --a-flag --b-flag\"\n"));
}

TEST(Completion, UnknownShellIsRefusedWritingNothing) {
  for (const std::string shell : {"fish", "", "Bash"}) {
    std::ostringstream out;
    try {
      printCompletion(CompletionTree(), shell, out);
      ADD_FAILURE() << shell << " was accepted";
    } catch (const usageErr& e) {
      EXPECT_EQ(e.msg, "completion supports bash and zsh");
    }
    EXPECT_THAT(out.str(), IsEmpty());
  }
}

TEST_F(ShellCompletion, ZshOffersWhatBashOffers) {
  if (::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
  EXPECT_EQ(::system(("zsh -n " + ShellQuoted(dir_.path() + "/quav.zsh")).c_str()), 0);
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {""},
           {"pj", ""},
           {"project", "list", "-L", "5", "--st"},
           {"webhook", "decide", "req_1", ""},
           {"session", "create", "--title", ""},
           {"project", "-"},
       }) {
    EXPECT_EQ(Offered(words, "zsh"), Offered(words, "bash")) << words.size();
  }
  EXPECT_THAT(Offered({"pj", ""}, "zsh"), ElementsAre("edit", "list"));
}

// Every operation of the route table with two command-line words under them, the admin service's
// left out: the whole vocabulary, without the tree's customisations.
commandTree RouteTableTree() {
  commandTree t;
  for (const auto& list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& s : list) {
      if (s.Name == "admin") continue;
      for (const routes::Op& op : s.Ops) {
        std::string_view words = op.CLI;
        size_t space = words.find(' ');
        if (space == std::string_view::npos) continue;
        t[std::string(words.substr(0, space))][std::string(words.substr(space + 1))].op = op;
      }
    }
  }
  return t;
}

TEST(Completion, ScriptsOfAnEmptyTreeAndOfTheWholeRouteTableParse) {
  base::TempDir dir("quav-completion");
  for (const commandTree& tree : {commandTree{}, RouteTableTree()}) {
    std::ostringstream out;
    printCompletion(tree, "bash", out, kConf);
    base::WriteFileAtomic(dir.path() + "/quav.bash", out.str(), 0644);
    EXPECT_EQ(::system(("bash -n " + ShellQuoted(dir.path() + "/quav.bash")).c_str()), 0)
        << tree.size() << " nouns";
  }
}

TEST_F(ShellCompletion, TheWholeRouteTable) {
  std::ostringstream out;
  printCompletion(RouteTableTree(), "bash", out, kConf);
  base::WriteFileAtomic(dir_.path() + "/quav.bash", out.str(), 0644);
  EXPECT_THAT(Offered({"ses"}), ElementsAre("session"));
  EXPECT_THAT(Offered({"session", "sh"}), ElementsAre("shutdown"));
  EXPECT_THAT(Offered({"host", ""}),
              ElementsAre("backup", "doctor", "events", "logs", "restart", "status", "stop"));
  EXPECT_THAT(Offered({"memory", "import", "--"}), IsSupersetOf({"--fingerprint", "--preview"}));
  EXPECT_THAT(Offered({"webhook", "decide", "r", ""}), ElementsAre("approve", "deny"));
}

}  // namespace
}  // namespace quav::cli
