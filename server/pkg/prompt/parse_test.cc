/*
 * Checks which template texts parsing rejects, with the exact message for each, and how parsed
 * files combine into one set. Malformed input goes through ParseFailure, which turns a thrown
 * ParseError into a string that tables can compare, so an empty string stands for success. The set
 * tests parse several in-memory files and render a template by name, because the definition that
 * won shows in its output. Must comes last, with a death test for faulty input and an ordinary
 * test for good input.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/pkg/prompt/prompt.h"

namespace quav::prompt {
namespace {

using List = Value::List;
using Map = Value::Map;

// The message of parsing the files, or "" when they parse.
std::string ParseFailure(const Files& files, std::string_view pattern = "t/*.tmpl") {
  // Only ParseError becomes a result here. An exception of another type leaves the helper and
  // fails the calling test, so a wrong error class cannot go unnoticed.
  try {
    // The returned Set is dropped; the call matters only for whether it throws.
    Set::Parse(files, pattern);
  } catch (const ParseError& e) {
    return e.text();
  }
  return "";
}

// A variable ends with the block or definition that declares it, so `$x` read after that {{end}},
// or inside a {{define}}, is undefined. A name defined twice in one file fails, and text outside
// the definitions counts as a definition of the file's base name, which is why the text before
// {{define "x.tmpl"}} causes a clash.
TEST(ParseTest, Failures) {
  struct Case {
    // A std::string rather than a literal, because the last entry is put together from repeated
    // parentheses.
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{{.X", "template: x.tmpl:1: unclosed action"},
      {"x{{", "template: x.tmpl:1: unclosed action"},
      {"{{if .X}}a", "template: x.tmpl:1: unexpected EOF"},
      {"{{range .L}}{{with .X}}", "template: x.tmpl:1: unexpected EOF"},
      {"a\n{{end}}", "template: x.tmpl:2: unexpected {{end}}"},
      {"{{else}}", "template: x.tmpl:1: unexpected {{else}}"},
      {"{{printf \"x\"}}", "template: x.tmpl:1: function \"printf\" not defined"},
      {"{{or .A .B}}", "template: x.tmpl:1: function \"or\" not defined"},
      {"{{$x}}", "template: x.tmpl:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: x.tmpl:1: undefined variable \"$x\""},
      {"{{range $x := .L}}{{end}}{{$x}}", "template: x.tmpl:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}", "template: x.tmpl:1: undefined variable \"$x\""},
      {"a\n{{/* c }}", "template: x.tmpl:2: unclosed comment"},
      {"{{/* a */}}{{/* b", "template: x.tmpl:1: unclosed comment"},
      {"{{/* c */ .X}}", "template: x.tmpl:1: comment ends before closing delimiter"},
      {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
       "template: x.tmpl:1: template: multiple definition of template \"a\""},
      {"text{{define \"x.tmpl\"}}2{{end}}",
       "template: x.tmpl:1: template: multiple definition of template \"x.tmpl\""},
      {"{{if}}{{end}}", "template: x.tmpl:1: missing value for if"},
      {"{{}}", "template: x.tmpl:1: missing value for command"},
      {"{{range $i, $x, $y := .L}}{{end}}", "template: x.tmpl:1: too many declarations in range"},
      {"{{with $i, $x := .L}}{{end}}", "template: x.tmpl:1: too many declarations in with"},
      {"{{range $i, 3}}{{end}}", "template: x.tmpl:1: range can only initialize variables"},
      {"{{range $i, $x := }}{{end}}", "template: x.tmpl:1: missing value for range"},
      {"{{$x = 1}}", "template: x.tmpl:1: assignment to a variable is not supported"},
      {"{{.X | 3}}", "template: x.tmpl:1: non executable command in pipeline stage 2"},
      {"{{| .X}}", "template: x.tmpl:1: unexpected \"|\" in command"},
      {"{{(.X}}", "template: x.tmpl:1: unclosed left paren"},
      {"{{.X)}}", "template: x.tmpl:1: unexpected right paren"},
      {"{{\"abc}}", "template: x.tmpl:1: unterminated quoted string"},
      {"{{\"a\nb\"}}", "template: x.tmpl:1: unterminated quoted string"},
      {"{{`abc}}", "template: x.tmpl:1: unterminated raw quoted string"},
      {"{{\"\\q\"}}", "template: x.tmpl:1: invalid syntax"},
      {"{{\"\\uD800\"}}", "template: x.tmpl:1: invalid syntax"},
      {"{{'a'}}", "template: x.tmpl:1: character constants are not supported"},
      {"{{3x}}", "template: x.tmpl:1: bad number syntax: \"3x\""},
      {"{{1+2}}", "template: x.tmpl:1: bad number syntax: \"1+\""},
      {"{{-}}", "template: x.tmpl:1: illegal number syntax: \"-\""},
      {"{{0x}}", "template: x.tmpl:1: illegal number syntax: \"0x\""},
      {"{{08}}", "template: x.tmpl:1: illegal number syntax: \"08\""},
      {"{{1__0}}", "template: x.tmpl:1: illegal number syntax: \"1__0\""},
      {"{{99999999999999999999}}",
       "template: x.tmpl:1: integer overflow: \"99999999999999999999\""},
      {"{{9223372036854775808}}", "template: x.tmpl:1: 9223372036854775808 overflows int"},
      {"{{.X-}}", "template: x.tmpl:1: bad character U+002D '-'"},
      {"{{.X\"}}", "template: x.tmpl:1: bad character U+0022 '\"'"},
      {"{{.X ~}}", "template: x.tmpl:1: unexpected \"~\" in operand"},
      {"{{.X \x01}}", "template: x.tmpl:1: unrecognized character in action: U+0001"},
      {"{{not :}}", "template: x.tmpl:1: expected :="},
      {"{{a:b}}", "template: x.tmpl:1: function \"a\" not defined"},
      {"{{range .L}}{{else if .X}}{{end}}", "template: x.tmpl:1: unexpected <if> in input"},
      {"{{with .X}}{{else with .Y}}{{end}}", "template: x.tmpl:1: unexpected <with> in else"},
      {"{{if .X}}{{else}}{{else}}{{end}}", "template: x.tmpl:1: expected end; found {{else}}"},
      {"{{range .L}}{{else}}{{else}}{{end}}", "template: x.tmpl:1: expected end; found {{else}}"},
      {"{{end 1}}", "template: x.tmpl:1: unexpected \"1\" in end"},
      {"{{.X.}}", "template: x.tmpl:1: unexpected <.> in operand"},
      {"{{\"a\".X}}", "template: x.tmpl:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{template .X}}", "template: x.tmpl:1: unexpected \".X\" in template clause"},
      {"{{define .X}}{{end}}", "template: x.tmpl:1: unexpected \".X\" in define clause"},
      {"{{define \"d\" 1}}{{end}}", "template: x.tmpl:1: unexpected \"1\" in define clause"},
      {"{{define \"d\"}}x", "template: x.tmpl:1: unexpected EOF"},
      {"{{define \"d\"}}x{{else}}{{end}}",
       "template: x.tmpl:1: unexpected {{else}} in define clause"},
      {"{{if .X}}{{define \"d\"}}{{end}}{{end}}",
       "template: x.tmpl:1: unexpected <define> in command"},
      {"{{if\n.X\n!}}",
       "template: x.tmpl:3: unexpected \"!\" in operand in action started at x.tmpl:1"},
      {"{{.X\n", "template: x.tmpl:2: unclosed action started at x.tmpl:1"},
      {"{{.X | quote | averyveryverylongname}}",
       "template: x.tmpl:1: function \"averyveryverylongname\" not defined"},
      {"{{define \"d\" \"averyveryverylong\"}}{{end}}",
       "template: x.tmpl:1: unexpected \"\\\"averyvery\"... in define clause"},
      {"{{" + std::string(101, '(') + ".X" + std::string(101, ')') + "}}",
       "template: x.tmpl:1: max expression depth exceeded"},
  };
  for (const auto& c : cases) {
    // The base name of the path gives the "x.tmpl" in the messages; the folder is there to match
    // the default pattern. The label is cut to 60 characters, since the parenthesis entry is 208
    // long.
    EXPECT_EQ(ParseFailure({{"t/x.tmpl", c.text}}), c.want) << c.text.substr(0, 60);
  }
}

// Fixes the depth limit from both sides: 100 levels parse, for nested blocks and for parentheses
// alike, and 101 do not.
TEST(ParseTest, DeepButBoundedNestingParses) {
  std::string text;
  // The "(" stands after the closing braces, so it is plain text that the block writes, not
  // grouping.
  for (int i = 0; i < 100; ++i) text += "{{if .T}}(";
  for (int i = 0; i < 100; ++i) text += "){{end}}";
  Set set = Set::Parse({{"t/x.tmpl", text}}, "t/*.tmpl");
  // T must be true: a false value would skip the outermost block and leave the output empty.
  EXPECT_EQ(set.Text("x.tmpl", Map{{"T", true}}), std::string(100, '(') + std::string(100, ')'));
  // Here the parentheses are inside one action and group its pipeline, so they do not appear in
  // the output and just the value of .T is printed.
  Set parens =
      Set::Parse({{"t/x.tmpl", "{{" + std::string(100, '(') + ".T" + std::string(100, ')') + "}}"}},
                 "t/*.tmpl");
  EXPECT_EQ(parens.Text("x.tmpl", Map{{"T", true}}), "true");

  // None of these blocks is closed. Getting the depth message rather than "unexpected EOF" shows
  // that the limit stops the parser before it reaches the end of the text.
  std::string nested_ifs;
  for (int i = 0; i < 101; ++i) nested_ifs += "{{if .T}}";
  EXPECT_EQ(ParseFailure({{"t/x.tmpl", nested_ifs}}),
            "template: x.tmpl:1: max expression depth exceeded");
}

TEST(ParseTest, PatternFailures) {
  const Files files = {{"t/x.tmpl", "x"}};
  // The matcher's own text arrives without a "template:" prefix, because Parse passes the text on
  // unchanged in a ParseError.
  EXPECT_EQ(ParseFailure(files, "t/["), "syntax error in pattern");
  // With no files the matching loop in Parse has nothing to do; the error comes from the trial
  // match against an empty path made before it.
  EXPECT_EQ(ParseFailure({}, "t/["), "syntax error in pattern");
  EXPECT_EQ(ParseFailure(files, "prompts/*.tmpl"),
            "template: pattern matches no files: `prompts/*.tmpl`");
  EXPECT_EQ(ParseFailure({}, "prompts/*.tmpl"),
            "template: pattern matches no files: `prompts/*.tmpl`");
  // A backquote inside the pattern rules out the raw form, so the message falls back to a quoted
  // literal.
  EXPECT_EQ(ParseFailure(files, "a`b"), "template: pattern matches no files: \"a`b\"");
  EXPECT_EQ(ParseFailure(files, "t/*.tmpl"), "");
}

TEST(SetTest, DefinitionsAcrossFiles) {
  struct Case {
    const char* what;
    Files files;
    const char* name;
    const char* want;
    // Rows that leave this out match files directly in t. '*' does not cross a slash, so rows with
    // deeper files give their own pattern.
    const char* pattern = "t/*.tmpl";
  };
  // Paths sort element by element, so t/a/x.tmpl comes before t/a-b/x.tmpl and the second wins;
  // comparing whole strings would reverse them, since '-' is less than '/'. In the file of
  // definitions two line feeds lie outside the definitions, and Text removes one, leaving "\n".
  const Case cases[] = {
      {"a file calls a definition of another",
       {{"t/a.tmpl", "A{{template \"y\" .}}"}, {"t/b.tmpl", "{{define \"y\"}}Y{{.}}{{end}}"}},
       "a.tmpl",
       "AY1"},
      {"a later file's definition replaces an earlier one",
       {{"t/a.tmpl", "{{define \"x\"}}from a{{end}}"},
        {"t/b.tmpl", "{{define \"x\"}}from b{{end}}"}},
       "x",
       "from b"},
      {"a blank definition replaces nothing",
       {{"t/a.tmpl", "{{define \"x\"}}from a{{end}}"}, {"t/b.tmpl", "{{define \"x\"}} \n {{end}}"}},
       "x",
       "from a"},
      {"a blank definition stands when there is nothing else",
       {{"t/a.tmpl", "{{define \"x\"}} {{end}}"}},
       "x",
       " "},
      {"a file of definitions writes its white space",
       {{"t/defs.tmpl", "{{define \"d\"}}D{{end}}\n{{define \"e\"}}E{{end}}\n"}},
       "defs.tmpl",
       "\n"},
      {"a definition named like its blank file",
       {{"t/a.tmpl", "{{define \"a.tmpl\"}}A{{end}}\n"}},
       "a.tmpl",
       "A"},
      {"templates are named by the file's base name",
       {{"t/one/x.tmpl", "one"}, {"t/two/y.tmpl", "two"}},
       "y.tmpl",
       "two",
       "t/*/*.tmpl"},
      {"of two files with one base name, the later in path order",
       {{"t/a/x.tmpl", "a"}, {"t/a-b/x.tmpl", "a-b"}},
       "x.tmpl",
       "a-b",
       "t/*/*.tmpl"},
      {"files outside the pattern are not parsed",
       {{"t/a.tmpl", "ok"}, {"u/bad.tmpl", "{{"}, {"t/a.txt", "{{"}},
       "a.tmpl",
       "ok"},
  };
  for (const auto& c : cases) {
    Set set = Set::Parse(c.files, c.pattern);
    // The data is 1, which is where the 1 in "AY1" comes from. Text hides execution errors, so a
    // missing template would show up as an empty string.
    EXPECT_EQ(set.Text(c.name, 1), c.want) << c.what;
  }
}

TEST(SetTest, FailuresNameTheirFileAndTheSet) {
  // Lines are counted within the faulty file alone, whatever comes before it in the set.
  EXPECT_EQ(ParseFailure({{"t/a.tmpl", "ok"}, {"t/b.tmpl", "x\n{{end}}"}}),
            "template: b.tmpl:2: unexpected {{end}}");
  // Unknown names are told against the set's first file.
  Set set = Set::Parse({{"t/b.tmpl", "b"}, {"t/a.tmpl", "a"}}, "t/*.tmpl");
  // Parse sorts its matches, so a.tmpl names the set although b.tmpl is listed first.
  std::string out;
  try {
    set.Execute("zz", Value(), out);
    ADD_FAILURE() << "an unknown name ran";
  } catch (const ExecError& e) {
    EXPECT_STREQ(e.what(), "template: no template \"zz\" associated with template \"a.tmpl\"");
  }
  // A failure in a template called across files is located in the callee's file.
  Set calls = Set::Parse(
      {{"t/a.tmpl", "A{{template \"d\" .}}"}, {"t/b.tmpl", "\n{{define \"d\"}}[{{.X}}]{{end}}"}},
      "t/*.tmpl");
  // Execute appends, so the string is emptied for the last check to see just the next run's
  // output.
  out.clear();
  try {
    calls.Execute("a.tmpl", "text", out);
    ADD_FAILURE() << "no failure";
  } catch (const ExecError& e) {
    // Column 17 is a byte offset from 0 on the second line: {{define "d"}} takes 0 to 13, "[" is
    // at 14, the braces at 15 and 16, then comes the dot.
    EXPECT_STREQ(e.what(),
                 "template: b.tmpl:2:17: executing \"d\" at <.X>: can't evaluate field X in type "
                 "string");
  }
  EXPECT_EQ(out, "A[");
}

TEST(MustDeathTest, StopsTheProgramOnAFaultyTemplate) {
  // Must ends the process, so the call runs in a child process whose error output is matched
  // against a regular expression.
  EXPECT_DEATH(Must({{"prompts/a.tmpl", "{{if .X}}"}}, "prompts/*.tmpl"),
               "template: a.tmpl:1: unexpected EOF");
  // The star is escaped because it would otherwise repeat the slash before it.
  EXPECT_DEATH(Must({{"other/a.tmpl", "x"}}, "prompts/*.tmpl"),
               "template: pattern matches no files: `prompts/\\*.tmpl`");
}

TEST(MustTest, ParsesGoodFiles) {
  Set set = Must({{"prompts/a.tmpl", "{{quote .}}"}}, "prompts/*.tmpl");
  EXPECT_EQ(set.Text("a.tmpl", "x"), "\"x\"");
}

}  // namespace
}  // namespace quav::prompt
