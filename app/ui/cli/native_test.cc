/*
 * Pins the behaviour of the native command tables through the functions that read them: lookup by
 * words or by name, the checks of flag values and arguments, the synopsis and the printed help.
 * The cases run against the real tables rather than fixtures, so an edit to a command's flags,
 * defaults or wording can fail a test here. Two helpers carry the checks: one turns a command name
 * into its entry, the other runs the validation of a whole command and turns a thrown usage error
 * into text. Help is printed into a string stream and compared literally, spacing included.
 */
#include "app/ui/cli/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quav::cli {
namespace {

// Takes the full table name, such as "webhook decide" with its one space, not split words as
// nativeFor does.
const nativeEntry& Entry(std::string_view name) {
  const nativeEntry* e = nativeByName(name);
  if (e == nullptr) ADD_FAILURE() << "no native " << name;
  return *e;
}

// The usage error's text, or "" when the line passes.
std::string Refusal(std::string_view name, const std::vector<std::string>& args,
                    const flagMap& flags = {}) {
  // Returning normally is how validate accepts a line, so "" stands for a pass. Only usageErr is
  // caught; an exception of another type leaves the helper and fails the test.
  try {
    validate(Entry(name), args, flags);
    return "";
  } catch (const usageErr& e) {
    return e.msg;
  }
}

TEST(Natives, Lookup) {
  // The exact size makes adding or removing a native command a deliberate change here too.
  ASSERT_EQ(natives().size(), 18u);
  EXPECT_EQ(globalFlags().size(), 6u);
  EXPECT_EQ(nativeFor({}), nullptr);
  // A first word that names an entry wins, so "anything" is left over as an argument instead of
  // being tried as a verb.
  EXPECT_EQ(nativeFor({"serve", "anything"})->name, "serve");
  EXPECT_EQ(nativeFor({"host", "stop"})->name, "host stop");
  // A noun alone is no entry, and a noun with a verb outside the native table is none either.
  EXPECT_EQ(nativeFor({"host"}), nullptr);
  EXPECT_EQ(nativeFor({"host", "status"}), nullptr);
  auto verbs = nativeVerbDefs("memory");
  // Asserted rather than expected, because the next check dereferences begin(). The map is ordered
  // by verb, so "export" comes before "import".
  ASSERT_EQ(verbs.size(), 2u);
  EXPECT_EQ(verbs.begin()->first, "export");
  EXPECT_EQ(nativeVerbDefs("host").count("restart"), 1u);
  // "serve" is a complete one-word name, not a noun with verbs, so the answer is an empty map.
  EXPECT_TRUE(nativeVerbDefs("serve").empty());
  // The global flags are found first, then the native flags in table order.
  EXPECT_EQ(tokenFlag("timeout")->kind, valueKind::kPositiveDuration);
  EXPECT_EQ(tokenFlag("from")->value, "DIR");  // release-manifest's, before plugin setup's
  // The doc text shows which declaration was found, so table order matters for a name that several
  // commands declare.
  EXPECT_EQ(tokenFlag("version")->doc, "The release's version; absent: this quav's.");
  EXPECT_EQ(tokenFlag("limit"), nullptr);
  EXPECT_EQ(defaultFor(Entry("plugin setup"), "wait"), "15m");
  // An undeclared flag gives an empty view, the same answer as a declared flag without a default.
  EXPECT_EQ(defaultFor(Entry("plugin setup"), "bogus"), "");
}

TEST(Natives, FlagValuesByKind) {
  struct Case {
    std::string_view command;
    std::string_view flag;
    std::string value;
    // Holds the message without its closing pointer to the command's help, which the loop adds.
    std::string error;  // "" passes
  };
  // The rows sit on the edges of each kind: a plain duration may be zero but not negative, a count
  // starts at 1 and may carry a plus sign, a percentage includes both 0 and 100, and a switch
  // accepts "true" although its refusal says it takes no value.
  const Case cases[] = {
      {"serve", "grace", "0", ""},
      {"serve", "grace", "1h30m", ""},
      {"serve", "grace", "-1s", "--grace \"-1s\" is not a duration (such as 30s, 5m, 2h)"},
      {"serve", "grace", "soon", "--grace \"soon\" is not a duration (such as 30s, 5m, 2h)"},
      {"serve", "started-by-ui", "true", ""},
      {"serve", "started-by-ui", "yes", "--started-by-ui takes no value"},
      {"memory import", "preview", "False", ""},
      {"memory import", "preview", "no", "--preview must be true or false"},
      {"release-notes", "keep", "+3", ""},
      {"release-notes", "keep", "0", "--keep \"0\" is not a number above 0"},
      {"release-notes", "keep", "2.5", "--keep \"2.5\" is not a number above 0"},
      {"release-notes", "ships", "server", ""},
      {"release-notes", "ships", "desktop", "--ships must be client or server"},
      {"release-channel", "rollout", "0", ""},
      {"release-channel", "rollout", "100", ""},
      {"release-channel", "rollout", "101", "--rollout \"101\" is not 0 to 100"},
      {"release-channel", "rollout", "-1", "--rollout \"-1\" is not 0 to 100"},
      {"mcp", "profile", "secretary", ""},
      {"mcp", "profile", "admin", "--profile must be one of session, person, secretary"},
      {"install", "channel", "", ""},
  };
  for (const Case& c : cases) {
    // The trace names the failing row, since all rows share one expectation. A command that
    // declares arguments gets the placeholder "a"; without it, a good value such as memory import
    // --preview=False would still be refused for its missing FILE.
    SCOPED_TRACE(std::string(c.command) + " --" + std::string(c.flag) + "=" + c.value);
    // A refusal points at the command's help in one line, never prints it.
    EXPECT_EQ(Refusal(c.command,
                      Entry(c.command).args.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"a"},
                      {{std::string(c.flag), {c.value}}}),
              c.error.empty() ? "" : c.error + "; run quav " + std::string(c.command) + " -h");
  }
  try {
    // This overload sees only the flag, so its message ends without "; run quav ... -h". Zero is
    // refused here, while --grace, a plain duration, accepts it.
    validate(*tokenFlag("timeout"), "0s");
    // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
    ADD_FAILURE() << "a zero time-out passed";
  } catch (const usageErr& e) {
    EXPECT_EQ(e.msg, "--timeout \"0s\" is not a positive duration (such as 30s, 5m, 2h)");
  }
}

TEST(Natives, ArgumentsAndFlags) {
  EXPECT_EQ(Refusal("completion", {"fish"}),
            "SHELL must be one of bash|zsh; run quav completion -h");
  // A wrong number of arguments, too few here and too many below, is answered with the synopsis
  // instead of a pointer to the help.
  EXPECT_EQ(Refusal("completion", {}), "usage: quav completion bash|zsh");
  EXPECT_EQ(Refusal("completion", {"zsh"}), "");
  EXPECT_EQ(Refusal("version", {"x"}), "usage: quav version");
  // Choices are matched by position: "r1" is free text for REQUEST, and only the second argument
  // is held to approve or deny.
  EXPECT_EQ(Refusal("webhook decide", {"r1", "maybe"}),
            "DECISION must be one of approve|deny; run quav webhook decide -h");
  // Two unknown flags: the first in sort order is named.
  EXPECT_EQ(Refusal("serve", {}, {{"zz", {"1"}}, {"aa", {"1"}}}),
            "unknown flag --aa; run quav serve -h");
  // The values of a flag are checked in the order given; the first bad one is said.
  EXPECT_EQ(Refusal("release-manifest", {"n"}, {{"check", {"true"}}, {"from", {"a", "b"}}}), "");
  // "5" passes and "x" stops the check, so the "0", also a bad count, is never reported.
  EXPECT_EQ(Refusal("release-notes", {"n"}, {{"keep", {"5", "x", "0"}}}),
            "--keep \"x\" is not a number above 0; run quav release-notes -h");
  // Flags are checked before the number of arguments.
  EXPECT_EQ(Refusal("completion", {}, {{"bogus", {"1"}}}),
            "unknown flag --bogus; run quav completion -h");
}

TEST(Natives, Synopsis) {
  // An argument with fixed choices is shown as those choices joined by bars; one without, like
  // REQUEST below, is shown by its name.
  EXPECT_EQ(synopsis(Entry("completion")), "quav completion bash|zsh");
  EXPECT_EQ(synopsis(Entry("serve")), "quav serve [--grace D] [--started-by-ui]");
  EXPECT_EQ(synopsis(Entry("webhook decide")), "quav webhook decide REQUEST approve|deny");
  EXPECT_EQ(flagNames(Entry("release-channel")),
            (std::vector<std::string>{"--channel", "--expires", "--min-version", "--pause",
                                      "--resume", "--rollout", "--version"}));
}

TEST(Natives, HelpOfOneCommand) {
  std::ostringstream out;
  // With no configuration flags and an empty risk function, the text has neither a "Risk:" line
  // nor a configuration line. The command has no flags of its own, so the "Flags:" section is left
  // out as well.
  printNativeHelp(out, Entry("completion"), {}, {});
  EXPECT_EQ(out.str(),
            "usage: quav completion bash|zsh\n"
            "\n"
            "Print a shell completion script.\n"
            "\n"
            "Arguments:\n"
            "  SHELL  Shell to generate completion for.\n"
            "\n"
            "Flags on every command:\n"
            "  --json       switch             Print the contract's JSON (also the default on "
            "non-terminal stdout). (default false)\n"
            "  --dry-run    switch             Print the request instead of sending it, on "
            "commands that issue requests. (default false)\n"
            "  --yes        switch             Confirm a high-risk write. (default false)\n"
            "  --host URL   string             Talk to a host at URL instead of the one on the "
            "socket.\n"
            "  --timeout D  positive duration  Give up after duration D. (default 30s)\n"
            "  --help       switch             Show help and run nothing (-h also works). "
            "(default false)\n");

  // The route layout, its risk line from the tree, and the configuration flags, sorted.
  out.str("");
  // Stands in for the command tree. The entry name reaches it split into noun and verb, and an
  // empty answer means the tree has no such command.
  riskFor risk = [](const std::string& noun, const std::string& verb) {
    return noun == "memory" && verb == "import" ? std::string("write") : std::string();
  };
  printNativeHelp(out, Entry("memory import"), {"socket", "data-dir"}, risk);
  // Compares only the part before the global flags. Were that title absent, find would give npos
  // and substr the whole text, so the comparison would fail and show everything.
  EXPECT_EQ(out.str().substr(0, out.str().find("Flags on every command:")),
            "quav memory import FILE [FLAGS]\n"
            "\n"
            "Preview a whole export FILE (- is stdin) with --preview, which prints its "
            "fingerprint, then import it with --fingerprint F. It is sent in parts of at most "
            "500 memories and 512 KiB; a part refused stops the import, and the parts before it "
            "stay imported.\n"
            "\n"
            "Risk: write\n"
            "\n"
            "Arguments:\n"
            "  FILE  Export file; - reads stdin.\n"
            "\n"
            "Flags:\n"
            "  --preview        bool    Preview without importing; accepts =false. (default "
            "false)\n"
            "  --fingerprint F  string  Fingerprint returned by preview; required unless "
            "--preview.\n"
            "\n");
  // The configuration flags in one line, as the top help gives them, never one row each.
  std::string all = out.str();
  // The closing line names --config although the list passed in holds only socket and data-dir, so
  // its wording is not built from that list.
  EXPECT_THAT(all, ::testing::EndsWith(
                       "  --help       switch             Show help and run nothing (-h also "
                       "works). (default false)\n"
                       "  --data-dir, --config, --socket, --<module>-<setting>   host "
                       "configuration (quav config list shows every setting)\n"));
  EXPECT_EQ(all.find("  --socket VALUE"), std::string::npos);
  // Its doc names no design note the checkout lacks.
  out.str("");
  printNativeHelp(out, Entry("plugin setup"), {"socket"}, risk);
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Set up the Feishu plugin in one go. The secretary"));
  EXPECT_EQ(out.str().find("docs/"), std::string::npos);

  // A route-layout command the tree lacks has no risk line.
  out.str("");
  printNativeHelp(out, Entry("plugin setup"), {}, risk);
  // The function answers empty for this command, and the whole line is dropped rather than printed
  // without a level.
  EXPECT_EQ(out.str().find("Risk:"), std::string::npos);
}

TEST(Natives, FlagColumnsCountCharacters) {
  std::ostringstream out;
  // The accented letter is one character but two bytes in UTF-8. "--app-id ID" is 11 characters
  // wide and "--é" is 3, so the second row needs 8 spaces of padding plus the 2 between columns;
  // counting bytes would give one space too few. The first flag's empty default prints no
  // "(default ...)".
  printNativeFlags(out, "Flags:",
                   {{"app-id", "ID", valueKind::kString, "", "The Feishu app's id (cli_…)."},
                    {"é", "", valueKind::kSwitch, "false", "Accented."}});
  EXPECT_EQ(out.str(),
            "\nFlags:\n"
            "  --app-id ID  string  The Feishu app's id (cli_…).\n"
            "  --é          switch  Accented. (default false)\n");
}

}  // namespace
}  // namespace quav::cli
