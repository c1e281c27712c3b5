/*
 * Renders small templates against fixed data and compares output and error text with exact
 * strings. SetOf parses a text as the lone file x.tmpl, and Render executes it and keeps both the
 * output and the message of an ExecError. Tables of successful cases go through ExpectRenders,
 * which also demands that no error occurred, while tests of Text compare its answer directly, as
 * Text hides errors. Data supplies the shared values, extended where a test needs another entry.
 * The last tests cover the recursion limit and rendering one set from several threads.
 */
#include "server/pkg/prompt/prompt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quav::prompt {
namespace {

using List = Value::List;
using Map = Value::Map;

// The one template file x.tmpl, as a set of its own.
Set SetOf(std::string text) { return Set::Parse({{"t/x.tmpl", std::move(text)}}, "t/*.tmpl"); }

// Both members can be filled at once: a failed run keeps the output written before the failure.
struct Outcome {
  std::string out;
  std::string error;  // empty when it ran to the end
};

// ParseError is not caught here, so a text that does not parse fails the test instead of passing
// for a run that ended in an error.
Outcome Render(const std::string& text, const Value& data, std::string_view name = "x.tmpl") {
  Outcome o;
  try {
    // Execute appends straight into the result, so what was written survives the throw. The Set is
    // a temporary that lives until the call is over.
    SetOf(text).Execute(name, data, o.out);
  } catch (const ExecError& e) {
    o.error = e.text();
  }
  return o;
}

// The data most cases read.
Value Data() {
  // No entry is called Missing, so `.Missing` reads an absent key, while `.Nil` is present and
  // null. R is a record, whose unknown fields are failures; U is a map, whose unknown keys are
  // merely absent. The keys of M differ in case, which makes byte order visible, and Mixed holds a
  // text and an int, which join rejects.
  return Map{
      {"S", "text"},
      {"N", 2},
      {"Zero", 0},
      {"F", 1.5},
      {"T", true},
      {"Nil", nullptr},
      {"L", List{"a", "b", "c"}},
      {"Empty", List{}},
      {"M", Map{{"b", 2}, {"a", 1}, {"B", 0}}},
      {"R", Value::Record("card", {{"Name", "Ann"}, {"Kind", "chat"}})},
      {"U", Map{{"Name", "Bo"}, {"Tags", List{"x"}}}},
      {"Rows", List{List{"x", "y"}, List{"z"}}},
      {"People", List{Map{{"Name", "Ann"}}, Map{{"Name", "Bo"}}}},
      {"Holes", List{"a", nullptr}},
      {"Mixed", List{"a", 1}},
  };
}

struct Case {
  const char* what;
  const char* text;
  const char* want;
};

// A pointer range lets tables of different lengths share one function. EXPECT checks do not stop
// the loop, so one run reports all the failing rows.
void ExpectRenders(const Case* begin, const Case* end, const Value& data) {
  for (const Case* c = begin; c != end; ++c) {
    // A row is parsed into a set of its own, so a {{define}} in one row cannot be seen by another.
    Outcome o = Render(c->text, data);
    // Without this check, a failed run whose partial output happened to equal the wanted text
    // would pass.
    EXPECT_EQ(o.error, "") << c->what;
    EXPECT_EQ(o.out, c->want) << c->what << ": " << c->text;
  }
}

TEST(TextTest, DropsOneTrailingLineFeed) {
  // The line feed is removed from the finished output, so it does not matter whether plain text,
  // an action or a block wrote it. Just one byte goes: "abc\n\n" becomes "abc\n", and "abc\r\n"
  // keeps its "\r".
  const Case cases[] = {
      {"one line feed goes", "abc\n", "abc"},
      {"of two, one stays", "abc\n\n", "abc\n"},
      {"a carriage return before it stays", "abc\r\n", "abc\r"},
      {"nothing written", "", ""},
      {"only a line feed", "\n", ""},
      {"from an action", "{{.S}}\n", "text"},
      {"written by an action", "{{.S}}{{\"\\n\"}}", "text"},
      {"inside a control", "{{if .T}}x\n{{end}}", "x"},
      {"no line feed", "abc", "abc"},
  };
  // Text is called rather than Render because Execute leaves the line feed in place.
  for (const auto& c : cases) EXPECT_EQ(SetOf(c.text).Text("x.tmpl", Data()), c.want) << c.what;
}

TEST(TextTest, UnknownNameAnswersEmpty) {
  Set set = SetOf("abc");
  // Text swallows the ExecError, so an unknown name looks the same as a template that writes
  // nothing; Execute, used below, tells the two apart.
  EXPECT_EQ(set.Text("nope", Data()), "");
  // The empty name is looked up like other names and does not stand for the set's first template.
  EXPECT_EQ(set.Text("", Data()), "");
  std::string out;
  try {
    set.Execute("nope", Data(), out);
    ADD_FAILURE() << "an unknown name ran";
  } catch (const ExecError& e) {
    EXPECT_STREQ(e.what(), "template: no template \"nope\" associated with template \"x.tmpl\"");
  }
  EXPECT_EQ(out, "");
}

TEST(TextTest, FailureAnswersWhatWasWrittenBefore) {
  // In the row about iterations the first range writes "[x y];[z];", then `.X` is asked of the
  // text "a" and stops the run. The line feed rule applies after a failure too: "before\n" is
  // answered as "before". In the called template, output of caller and callee goes to one string,
  // which gives "out in ".
  const Case cases[] = {
      {"record without the field", "before {{.R.Missing}} after", "before "},
      {"its line feed dropped too", "before\n{{.R.Missing}}", "before"},
      {"first iterations kept", "{{range .Rows}}{{.}};{{end}}{{range .L}}{{.X}}{{end}}",
       "[x y];[z];"},
      {"inside a called template",
       "{{define \"d\"}}in {{.X.Y}} never{{end}}out {{template \"d\" .R}} never", "out in "},
      {"a function given the wrong kind", "x{{quote .N}}y", "x"},
      {"failure at the start", "{{.R.Missing}}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SetOf(c.text).Text("x.tmpl", Data()), c.want) << c.what;
}

TEST(FunctionsTest, JoinAndQuote) {
  const Case cases[] = {
      {"join three", "{{join .L \", \"}}", "a, b, c"},
      {"join none", "{{join .Empty \", \"}}", ""},
      {"join one", "{{join .U.Tags \", \"}}", "x"},
      {"join of an absent list", "{{join .Missing \", \"}}", ""},
      {"join with an empty separator", "{{join .L \"\"}}", "abc"},
      {"quote a tab and é", "{{quote \"\\té\"}}", "\"\\té\""},
      {"quote quotes and a line feed", "{{quote \"\\\"hi\\\"\\n\"}}", "\"\\\"hi\\\"\\n\""},
      {"quote a backslash", "{{quote `a\\b`}}", "\"a\\\\b\""},
      {"quote controls", "{{quote \"\\a\\b\\f\\r\\v\\x01\\x7f\"}}",
       "\"\\a\\b\\f\\r\\v\\x01\\x7f\""},
      {"quote a bad byte", "{{quote .Bad}}", "\"a\\xffb\""},
      {"quote an unprintable character", "{{quote \"\\u00ad\\U0001F600\\U000E0001\"}}",
       "\"\\u00ad😀\\U000e0001\""},
      {"quote in a pipeline", "{{.S | quote}}", "\"text\""},
      {"quote of join", "{{quote (join .L \"-\")}}", "\"a-b-c\""},
  };
  Map data = Data().AsMap();
  // The literal is split because a hex escape takes in all the hex digits that follow: "\xffb"
  // would be read as one escape, not as the byte 0xFF and a b.
  data["Bad"] =
      "a\xff"
      "b";
  ExpectRenders(std::begin(cases), std::end(cases), data);
  // A quotation mark, hi, a quotation mark and a line feed: character by character.
  EXPECT_EQ(SetOf("{{quote .Q}}").Text("x.tmpl", Map{{"Q", "\"hi\"\n"}}),
            std::string({'"', '\\', '"', 'h', 'i', '\\', '"', '\\', 'n', '"'}));
}

TEST(FunctionsTest, EqNotAnd) {
  // N is 2, so `eq .N 1 2 3` is true through its middle candidate. `and` answers one of its
  // arguments, not a bool: `and .Zero .S` prints 0. A piped value becomes the last argument, so
  // `.N | and .T` means `and .T .N` and prints 2. In `and .Zero (quote .N)` the quote would fail
  // on an int, so the row passes only if that argument is not evaluated.
  const Case cases[] = {
      {"eq texts", "{{eq .S \"text\"}}", "true"},
      {"eq other texts", "{{eq .S \"other\"}}", "false"},
      {"eq any of several", "{{eq .N 1 2 3}}", "true"},
      {"eq none of several", "{{eq .N 1 3}}", "false"},
      {"eq floats", "{{eq .F 1.5}}", "true"},
      {"eq bools", "{{eq .T true}}", "true"},
      {"eq absent and text", "{{eq .Missing \"x\"}}", "false"},
      {"eq absent and null", "{{eq .Missing .Nil}}", "true"},
      {"eq absent and list", "{{eq .Missing .L}}", "false"},
      {"eq records", "{{eq .R .R}}", "true"},
      {"eq from a pipeline", "{{\"a\" | eq \"a\"}}", "true"},
      {"eq zero", "{{if eq .Zero 0}}zero{{end}}", "zero"},
      {"not false", "{{not .Zero}}", "true"},
      {"not true", "{{not .L}}", "false"},
      {"not absent", "{{not .Missing}}", "true"},
      {"and gives the last when all are true", "{{and .N .S}}", "text"},
      {"and gives the first false", "{{and .Zero .S}}", "0"},
      {"and of empty text", "{{and .S \"\"}}", ""},
      {"and of one", "{{and .T}}", "true"},
      {"and of absent", "{{and .Missing .S}}", "<no value>"},
      {"and from a pipeline", "{{.N | and .T}}", "2"},
      {"and stops at the first false", "{{and .Zero (quote .N)}}", "0"},
      {"and in if", "{{if and .T (not .Zero)}}y{{end}}", "y"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), Data());
}

TEST(EngineTest, TrimMarkers) {
  // A minus is a trim marker only when white space separates it from the action's content: {{-3}}
  // prints -3 and keeps the spaces around it, while {{- -3 -}} trims both sides and still prints
  // -3. A line feed serves as that space too. The no-break space is not among the trimmed
  // characters and stays.
  const Case cases[] = {
      {"both sides", "a  {{- .S -}}  b", "atextb"},
      {"every kind of white space before", "a \t\r\n{{- .S}}", "atext"},
      {"every kind of white space after", "{{.S -}} \n\t\r b", "textb"},
      {"between actions", "{{.S}} \n {{- .N}}", "text2"},
      {"only white space", "a.{{- .N -}}.b", "a.2.b"},
      {"not a no-break space", "a\u00a0{{- .N}}", "a\u00a02"},
      {"at the ends of the file", "  \n{{- .S -}}\n  ", "text"},
      {"a comment with trim markers", "x {{- /* note */ -}} \n y", "xy"},
      {"a comment writes nothing", "x\n{{/* note */}}\ny", "x\n\ny"},
      {"a multi-line comment", "x{{/* one\ntwo */}}y", "xy"},
      {"a minus without a space is a number", "a {{-3}} b", "a -3 b"},
      {"a negative number between markers", "a {{- -3 -}} b", "a-3b"},
      {"a number before the marker", "x {{3 -}} y", "x 3y"},
      {"several spaces before the marker", "{{.S   -}} y", "texty"},
      {"a line feed as the marker's space", "a {{-\n.S\n-}} b", "atextb"},
      {"inside a definition", "{{define \"d\" -}}\n  body\n{{- end}}{{template \"d\"}}", "body"},
      {"text with braces", "a }} b {x} {", "a }} b {x} {"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), Data());
}

TEST(EngineTest, Printing) {
  // Null prints as <no value> on its own but as <nil> inside a list. Integer literals print in
  // decimal: 0x1F is 16 + 15 = 31, 017 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. The least int is
  // accepted with its sign, though the same digits without it overflow. `(and .T .U).Name` works
  // because `and` answers its last argument, the map U, when all are true.
  const Case cases[] = {
      {"text as it is", "{{.S}}", "text"},
      {"no escaping", "{{.H}}", "<b>&amp;\"'</b>"},
      {"int", "{{.N}}", "2"},
      {"float", "{{.F}}", "1.5"},
      {"bool", "{{.T}}", "true"},
      {"list", "{{.L}}", "[a b c]"},
      {"map in key order", "{{.M}}", "map[B:0 a:1 b:2]"},
      {"record", "{{.R}}", "{Ann chat}"},
      {"null", "{{.Nil}}", "<no value>"},
      {"absent", "{{.Missing}}", "<no value>"},
      {"field of absent", "{{.Missing.X.Y}}", "<no value>"},
      {"null in a list", "{{.Holes}}", "[a <nil>]"},
      {"text literal", "{{\"a\\tb\"}}", "a\tb"},
      {"raw literal", "{{`raw\\n`}}", "raw\\n"},
      {"raw literal without carriage returns", "{{`a\r\nb`}}", "a\nb"},
      {"int literal", "{{-7}}", "-7"},
      {"the least int literal", "{{-9223372036854775808}}", "-9223372036854775808"},
      {"hex literal", "{{0x1F}}", "31"},
      {"octal literal", "{{017}}", "15"},
      {"binary literal", "{{0b101}}", "5"},
      {"underscores", "{{1_000}}", "1000"},
      {"float literal", "{{1e6}}", "1e+06"},
      {"float literal with a point", "{{2.50}}", "2.5"},
      {"bool literal", "{{false}}", "false"},
      {"a list in a map", "{{.U.Tags}}", "[x]"},
      {"parenthesised field", "{{(.U).Name}}", "Bo"},
      {"field of a parenthesised call", "{{(and .T .U).Name}}", "Bo"},
  };
  Map data = Data().AsMap();
  data["H"] = "<b>&amp;\"'</b>";
  ExpectRenders(std::begin(cases), std::end(cases), data);
  EXPECT_EQ(Render("{{.}}", Value()).out, "<no value>");
  // A field of a null starting value prints <no value>, unlike `.Nil.X`, a field of a null entry,
  // which is a failure.
  EXPECT_EQ(Render("{{.X}}", Value()).out, "<no value>");
  EXPECT_EQ(Render("{{.}}", "top").out, "top");
}

TEST(EngineTest, DefineAndTemplate) {
  // Inside a called template both `.` and `$` are the value passed in, and null when none is
  // given. A call may stand before its definition, since the whole file is parsed before anything
  // runs.
  const Case cases[] = {
      {"with a value", "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\" .S}}", "[text]"},
      {"without a value", "{{define \"d\"}}[{{.}}]{{end}}{{template \"d\"}}", "[<no value>]"},
      {"$ is the value given", "{{define \"d\"}}{{$}}{{end}}{{template \"d\" .N}}", "2"},
      {"fields of the value", "{{define \"d\"}}{{.Name}}{{end}}{{template \"d\" .U}}", "Bo"},
      {"nested",
       "{{define \"a\"}}<{{template \"b\" .}}>{{end}}{{define \"b\"}}{{.}}{{end}}"
       "{{template \"a\" .L}}",
       "<[a b c]>"},
      {"a name with a space",
       "{{define \"kept org\"}}org {{.}}{{end}}{{template \"kept org\" \"x\"}}", "org x"},
      {"a raw name", "{{define `d`}}x{{end}}{{template `d`}}", "x"},
      {"a definition writes nothing where it stands", "a{{define \"d\"}}D{{end}}b", "ab"},
      {"a pipeline as the value", "{{define \"d\"}}{{.}}{{end}}{{template \"d\" quote .S}}",
       "\"text\""},
      {"called before it is defined", "{{template \"d\" 1}}{{define \"d\"}}{{.}}{{end}}", "1"},
      {"inside range", "{{define \"d\"}}({{.}}){{end}}{{range .L}}{{template \"d\" .}}{{end}}",
       "(a)(b)(c)"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), Data());
  Set set = SetOf("a{{define \"d\"}}D{{.N}}{{end}}b");
  // A definition can be rendered directly by its name. The a and b around it belong to x.tmpl and
  // are not written.
  EXPECT_EQ(set.Text("d", Data()), "D2");
}

TEST(EngineTest, IfTruth) {
  struct Truth {
    const char* what;
    Value value;
    bool want;
  };
  // Emptiness, not content, decides for texts, lists and maps: "0" and a list holding 0 are true,
  // "" and an empty list are false. A record is true even without fields, unlike an empty map.
  const Truth cases[] = {
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"one", 1, true},
      {"minus one", -1, true},
      {"float zero", 0.0, false},
      {"a half", 0.5, true},
      {"empty text", "", false},
      {"text 0", "0", true},
      {"a space", " ", true},
      {"empty list", List{}, false},
      {"list of zero", List{0}, true},
      {"empty map", Map{}, false},
      {"map of zero", Map{{"a", 0}}, true},
      {"record without fields", Value::Record("r", {}), true},
      {"null", nullptr, false},
  };
  // One set serves all the rows, since rendering does not change it; the data alone varies.
  Set set = SetOf("{{if .V}}T{{else}}F{{end}}");
  for (const auto& c : cases) {
    EXPECT_EQ(set.Text("x.tmpl", Map{{"V", c.value}}), c.want ? "T" : "F") << c.what;
  }
  // With no entry V the condition is an absent value, which counts as false just as the null row
  // does.
  EXPECT_EQ(set.Text("x.tmpl", Map{}), "F") << "absent";
}

TEST(EngineTest, IfElseChains) {
  // A single {{end}} closes the whole chain, however many {{else if}} parts it has.
  Set set =
      SetOf("{{if eq .V 1}}one{{else if eq .V 2}}two{{else if eq .V 3}}three{{else}}many{{end}}");
  // The value 4 matches none of the three conditions and so reaches the final else.
  const std::pair<int, const char*> cases[] = {{1, "one"}, {2, "two"}, {3, "three"}, {4, "many"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(set.Text("x.tmpl", Map{{"V", v}}), want) << v;

  // In the nested row T is true and Zero is false, so "b" is written: an else belongs to the
  // nearest open if. A chain whose conditions all fail and that has no else writes nothing,
  // leaving just the ".".
  const Case more[] = {
      {"if without else, false", "a{{if .Zero}}x{{end}}b", "ab"},
      {"else if without else", "{{if .Zero}}x{{else if .Missing}}y{{end}}.", "."},
      {"trimmed branches", "{{if .T -}}\n  yes\n{{- else -}}\n  no\n{{- end}}", "yes"},
      {"nested if", "{{if .T}}{{if .Zero}}a{{else}}b{{end}}{{end}}", "b"},
  };
  ExpectRenders(std::begin(more), std::end(more), Data());
}

TEST(EngineTest, With) {
  // `with` moves `.` to its value in the main branch only. In the else branch `.` is still the
  // outer data, so `{{.S}}` prints "text" there. Values are judged as in if, which is why the
  // zero, the empty list and the absent key take the else.
  const Case cases[] = {
      {"dot is the value", "{{with .U}}{{.Name}}{{else}}none{{end}}", "Bo"},
      {"else when absent", "{{with .Missing}}{{.Name}}{{else}}none{{end}}", "none"},
      {"else when empty", "{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"else keeps the outer dot", "{{with .Zero}}x{{else}}{{.S}}{{end}}", "text"},
      {"$ stays the data", "{{with .U}}{{$.S}} {{.Name}}{{end}}", "text Bo"},
      {"with a variable", "{{with $u := .U}}{{$u.Name}}{{end}}", "Bo"},
      {"text value", "{{with .S}}{{.}}{{end}}", "text"},
      {"nothing without else", "a{{with .Nil}}x{{end}}b", "ab"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), Data());
}

TEST(EngineTest, Range) {
  // Byte order puts capitals first, so M is walked as B, a, b with the values 0, 1, 2. List
  // indexes start at 0, and 0 is false, so `{{if $i}}, {{end}}` writes the separator before b and
  // c but not before a. In the nested row $i stays the outer index while the inner range moves
  // `.`, giving "0x 0y 1z ".
  const Case cases[] = {
      {"list", "{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
      {"index and element", "{{range $i, $x := .L}}{{$i}}={{$x}} {{end}}", "0=a 1=b 2=c "},
      {"element only", "{{range $x := .L}}{{$x}}{{end}}", "abc"},
      {"map values in key order", "{{range .M}}{{.}}{{end}}", "012"},
      {"map keys in byte order", "{{range $k, $v := .M}}{{$k}}={{$v}};{{end}}", "B=0;a=1;b=2;"},
      {"else on empty", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"else on absent", "{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"else on null", "{{range .Nil}}x{{else}}none{{end}}", "none"},
      {"else on an empty map", "{{range .E}}x{{else}}none{{end}}", "none"},
      {"else with variables", "{{range $i, $x := .Empty}}{{$x}}{{else}}none{{end}}", "none"},
      {"empty without else", "a{{range .Empty}}x{{end}}b", "ab"},
      {"$ inside", "{{range .L}}{{$.N}}{{.}}{{end}}", "2a2b2c"},
      {"nested", "{{range $i, $r := .Rows}}{{range $r}}{{$i}}{{.}} {{end}}{{end}}", "0x 0y 1z "},
      {"maps in a list", "{{range .People}}{{.Name}},{{end}}", "Ann,Bo,"},
      {"null elements", "{{range .Holes}}[{{.}}]{{end}}", "[a][<no value>]"},
      {"a variable in the body each time", "{{range .L}}{{$y := .}}<{{$y}}>{{end}}", "<a><b><c>"},
      {"joined with separators", "{{range $i, $x := .L}}{{if $i}}, {{end}}{{quote $x}}{{end}}",
       "\"a\", \"b\", \"c\""},
  };
  Map data = Data().AsMap();
  // A map without entries, the counterpart of the empty list that Data already has.
  data["E"] = Map{};
  ExpectRenders(std::begin(cases), std::end(cases), data);
}

TEST(EngineTest, Variables) {
  // A declaration inside a block makes a new variable: $x is 2 until the inner {{end}} and 1 again
  // after it, hence "21". A variable declared in an if's condition covers both branches, so the
  // else can print the 0 that made the condition false.
  const Case cases[] = {
      {"a declaration writes nothing", "{{$x := .S}}[{{$x}}]", "[text]"},
      {"fields of a variable", "{{$x := .U}}{{$x.Name}}", "Bo"},
      {"fields of $", "{{$.S}}", "text"},
      {"shadowed until end", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"declared in if, seen in else", "{{if $x := .Zero}}yes{{else}}no {{$x}}{{end}}", "no 0"},
      {"a null variable is absent", "{{$x := .Nil}}{{$x}}", "<no value>"},
      {"with shadows range's variable",
       "{{range $x := .L}}{{with $x := 1}}{{$x}}{{end}}{{$x}}{{end}}", "1a1b1c"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), Data());
}

TEST(EngineTest, ExecutionFailures) {
  struct Failure {
    const char* what;
    const char* text;
    // The output up to the failure, empty when the first action to run is the one that fails.
    const char* out;
    const char* error;
  };
  // Lines count from 1 and columns are byte offsets from 0. For a chain of fields the column is
  // that of the last dot, even when an earlier field fails: in the definition row X is missing and
  // its dot is at 19, yet 21, the dot of `.Y`, is reported. An argument of the wrong type is
  // located at the argument, an error raised by eq at the start of the call. The quoted context is
  // cut to 20 characters followed by "...".
  const Failure cases[] = {
      {"record without the field", "a{{.R.Missing}}b", "a",
       "template: x.tmpl:1:5: executing \"x.tmpl\" at <.R.Missing>: can't evaluate field Missing "
       "in type card"},
      {"field of null", "a{{.Nil.X}}b", "a",
       "template: x.tmpl:1:7: executing \"x.tmpl\" at <.Nil.X>: nil pointer evaluating interface "
       "{}.X"},
      {"field of text", "{{.S.X}}", "",
       "template: x.tmpl:1:4: executing \"x.tmpl\" at <.S.X>: can't evaluate field X in type "
       "string"},
      {"on a later line", "one\n  {{.R.Nope}}", "one\n  ",
       "template: x.tmpl:2:6: executing \"x.tmpl\" at <.R.Nope>: can't evaluate field Nope in type "
       "card"},
      {"in a definition", "{{define \"d\"}}in {{.X.Y}}{{end}}out {{template \"d\" .R}}", "out in ",
       "template: x.tmpl:1:21: executing \"d\" at <.X.Y>: can't evaluate field X in type card"},
      {"quote of an int", "x{{quote .N}}y", "x",
       "template: x.tmpl:1:9: executing \"x.tmpl\" at <.N>: wrong type for value; expected "
       "string; got int"},
      {"quote of absent", "{{quote .Missing}}", "",
       "template: x.tmpl:1:8: executing \"x.tmpl\" at <.Missing>: invalid value; expected string"},
      {"quote of a number literal", "{{quote 3}}", "",
       "template: x.tmpl:1:8: executing \"x.tmpl\" at <3>: expected string; found 3"},
      {"join of an int", "{{join .N \",\"}}", "",
       "template: x.tmpl:1:7: executing \"x.tmpl\" at <.N>: wrong type for value; expected "
       "[]string; got int"},
      {"join of a list of other things", "{{join .Mixed \",\"}}", "",
       "template: x.tmpl:1:7: executing \"x.tmpl\" at <.Mixed>: wrong type for value; expected "
       "[]string; got []interface {}"},
      {"eq of an int and a float", "{{eq .N 1.0}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <eq .N 1.0>: error calling eq: incompatible "
       "types for comparison"},
      {"eq of lists", "{{eq .L .L}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <eq .L .L>: error calling eq: non-comparable "
       "type [a b c]: []interface {}"},
      {"eq of a list and a map", "{{eq .L .M}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <eq .L .M>: error calling eq: non-comparable "
       "types [a b c]: []interface {}, map[string]interface {}: map[B:0 a:1 b:2]"},
      {"eq of one", "{{eq .S}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <eq .S>: error calling eq: missing argument "
       "for comparison"},
      {"a long context is cut", "{{eq .N \"a long string to compare\"}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <eq .N \"a long string...>: error calling "
       "eq: incompatible types for comparison"},
      {"not of none", "{{not}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <not>: wrong number of args for not: want 1 "
       "got 0"},
      {"not of two", "{{not 1 2}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <not>: wrong number of args for not: want 1 "
       "got 2"},
      {"and of none", "{{and}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <and>: wrong number of args for and: want at "
       "least 1 got 0"},
      {"join of one", "{{join .L}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <join>: wrong number of args for join: want "
       "2 "
       "got 1"},
      {"and evaluates up to the first false", "{{and .T (quote .N)}}", "",
       "template: x.tmpl:1:16: executing \"x.tmpl\" at <.N>: wrong type for value; expected "
       "string; got int"},
      {"arguments to a map key", "{{.S 1}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <.S>: S is not a method but has arguments"},
      {"arguments to a record field", "{{.R.Name 1}}", "",
       "template: x.tmpl:1:4: executing \"x.tmpl\" at <.R.Name>: Name has arguments but cannot be "
       "invoked as function"},
      {"a pipeline into a field", "{{.S | .N}}", "",
       "template: x.tmpl:1:7: executing \"x.tmpl\" at <.N>: N is not a method but has arguments"},
      {"arguments to a literal", "{{1 2}}", "",
       "template: x.tmpl:1:2: executing \"x.tmpl\" at <1>: can't give argument to non-function 1"},
      {"range over text", "a{{range .S}}x{{end}}", "a",
       "template: x.tmpl:1:9: executing \"x.tmpl\" at <.S>: range can't iterate over text"},
      {"range over an int", "{{range .N}}x{{end}}", "",
       "template: x.tmpl:1:8: executing \"x.tmpl\" at <.N>: range can't iterate over 2"},
      {"an undefined template", "a{{template \"nope\"}}", "a",
       "template: x.tmpl:1:12: executing \"x.tmpl\" at <{{template \"nope\"}}>: template \"nope\" "
       "not defined"},
  };
  for (const auto& c : cases) {
    Outcome o = Render(c.text, Data());
    EXPECT_EQ(o.out, c.out) << c.what;
    // Output and message are both compared, so a row fixes where writing stops as well as what is
    // reported.
    EXPECT_EQ(o.error, c.error) << c.what;
  }
}

TEST(EngineTest, UndeclaredBranchVariableFailsWhenRun) {
  // Declared in the if branch, which did not run: known when parsing, missing when running.
  Outcome o = Render("{{if .Zero}}{{$v := 1}}{{else}}<{{$v}}>{{end}}", Data());
  // The "<" comes before the read of $v and is written; the ">" after it is not.
  EXPECT_EQ(o.out, "<");
  // Column 34 adds up as 12 bytes for the if action, 11 for the declaration, 8 for {{else}}, 1 for
  // "<" and 2 for the opening braces.
  EXPECT_EQ(o.error, "template: x.tmpl:1:34: executing \"x.tmpl\" at <$v>: undefined variable: $v");
}

TEST(EngineTest, EndlessRecursionStopsWithAFailure) {
  // The template r calls itself without a condition and writes its x before the call, so the
  // number of x tells how many levels ran.
  Outcome o = Render("{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\"}}", Value());
  // A thousand levels write their x, and the next call fails instead of going deeper.
  EXPECT_EQ(o.out, std::string(1000, 'x'));
  // Just the part that states the limit is searched for; the rest of the message is left open.
  EXPECT_NE(o.error.find("exceeded maximum template depth (1000)"), std::string::npos) << o.error;
}

TEST(EngineTest, RendersFromManyThreadsAtOnce) {
  // The definition "item" gets a list element through $r, so `.Name` and `.Kind` read that record.
  // $i is 0 for the first element, which leaves out the "; " before it.
  Set set = SetOf(
      "{{define \"item\"}}{{.Name}}={{quote .Kind}}{{end}}"
      "{{range $i, $r := .Items}}{{if $i}}; {{end}}{{template \"item\" $r}}{{end}}");
  Value data = Map{{"Items", List{Value::Record("card", {{"Name", "a"}, {"Kind", "x"}}),
                                  Value::Record("card", {{"Name", "b"}, {"Kind", "y\n"}})}}};
  // The line feed in the second record's Kind comes out as a backslash and an n, because quote
  // escapes it.
  const std::string want = "a=\"x\"; b=\"y\\n\"";
  std::vector<std::thread> threads;
  // Several threads may add to this count at once; with a plain int that would be a data race.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The lambda holds set, data, want and wrong by reference, so the threads must be joined
    // before these leave scope.
    threads.emplace_back([&] {
      // Eight threads with 200 rounds make 1600 renders of one shared set. Mismatches are only
      // counted here and checked after the join.
      for (int i = 0; i < 200; ++i)
        if (set.Text("x.tmpl", data) != want) ++wrong;
    });
  }
  // Joining must come before the count is judged, as it is final only then. Destroying a
  // std::thread that is still joinable would also end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One more render on this thread shows that the set still gives the same text after the
  // concurrent use.
  EXPECT_EQ(set.Text("x.tmpl", data), want);
}

}  // namespace
}  // namespace quav::prompt
