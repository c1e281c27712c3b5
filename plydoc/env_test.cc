/*
 * Checks the env file parser, the folder loader, the variable table, interpolation and the lenient
 * reference scan, from single strings up to whole trees. Most tests run a table of cases and print
 * the input when one fails. Refusals go through a helper that runs a callable and gives back the
 * error's code and message, which are compared exactly unless the tail comes from a wrapped cause.
 * The loader tests write real files into temporary folders, while the table and interpolation
 * tests build their variables in memory.
 */
#include "plydoc/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plydoc/error.h"
#include "plydoc/fixture_test.h"
#include "plydoc/source.h"

namespace plydoc {
namespace {

using fixture::Failure;
using fixture::TempDir;
using namespace std::string_literals;

TEST(ParseEnvFile, Values) {
  struct Case {
    std::string text;
    std::string want;  // the value of A
  };
  // Quotes come off only as a matching pair, so a mixed pair and a lone quote stay in the value.
  // An unquoted "# note" belongs to the value too, since only a line that starts with '#' is a
  // comment, and "$HOME" is kept as text because the parser substitutes nothing.
  const Case cases[] = {
      {"A= 1", "1"},
      {"A='x'", "x"},
      {"A=\"x\"", "x"},
      {"A=\" spaced  out \"", " spaced  out "},
      {"A='x\"", "'x\""},
      {"A='", "'"},
      {"A=''", ""},
      {"A=", ""},
      {"A=x # note", "x # note"},
      {"A=a=b", "a=b"},
      {"A=$HOME", "$HOME"},
      {"A=1\r", "1"},
      {"  A=1  ", "1"},
      {"A=\xc2\xa0"
       "1\xe3\x80\x80",
       "1"},  // Unicode spaces are trimmed too
  };
  for (const auto& c : cases) {
    // The size is asserted, not just expected, because the lines below index the first pair.
    auto pairs = parseEnvFile("f.env", c.text);
    ASSERT_EQ(pairs.size(), 1u) << c.text;
    EXPECT_EQ(pairs[0].name, "A") << c.text;
    EXPECT_EQ(pairs[0].value, c.want) << c.text;
  }
}

TEST(ParseEnvFile, LinesCommentsAndOrder) {
  // B stands before A in the text, so the checks tell file order from sorted order. The input also
  // mixes both line endings and an indented comment, which is recognised only after the trim.
  auto pairs = parseEnvFile("f.env", "# head\r\n\r\n  # indented comment\nB=2\r\nA=1\n\n");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].name, "B");
  EXPECT_EQ(pairs[0].value, "2");
  EXPECT_EQ(pairs[1].name, "A");
  EXPECT_TRUE(parseEnvFile("f.env", "").empty());
}

TEST(ParseEnvFile, Refusals) {
  struct Case {
    std::string text;
    std::string_view code;
    std::string msg;
  };
  // Skipped lines count towards the number: in "# c\n\nA" the bad line is the third. There is no
  // "export" form, so that word and the space become part of an invalid name.
  const Case cases[] = {
      {"A = 1", E_PARSE, "f.env:1: invalid variable name \"A \""},
      {"# c\n\nA", E_PARSE, "f.env:3: not a NAME=value line: \"A\""},
      {"export A=1", E_PARSE, "f.env:1: invalid variable name \"export A\""},
      {"1A=x", E_PARSE, "f.env:1: invalid variable name \"1A\""},
      {"=x", E_PARSE, "f.env:1: invalid variable name \"\""},
      {"A=1\nB=2\n\nA=3", E_ENV_CONFLICT,
       "variable \"A\" defined twice in \"f.env\" (lines 1 and 4)"},
      // A NUL byte ends the text of any variable a process is given: in a name or a value alike,
      // refused rather than passed on cut short. The value is not quoted: it may be a secret.
      {"A\0B=1"s, E_PARSE, "f.env:1: invalid variable name \"A\\x00B\""},
      {"OK=1\nA=x\0y"s, E_PARSE, "f.env:2: invalid value of variable \"A\" (it holds a NUL byte)"},
      {"A=\"\0\""s, E_PARSE, "f.env:1: invalid value of variable \"A\" (it holds a NUL byte)"},
      {"A=x \0"s, E_PARSE, "f.env:1: invalid value of variable \"A\" (it holds a NUL byte)"},
  };
  for (const auto& c : cases) {
    auto [code, msg] = Failure([&] { parseEnvFile("f.env", c.text); });
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(msg, c.msg) << c.text;
  }
}

TEST(LoadEnvFiles, ReadsEveryEnvFileInNameOrderAndRecordsThem) {
  TempDir dir;
  dir.Write("b.env", "B=from b\n");
  dir.Write(".env", "DOT=1\n");
  dir.Write("a.env", "A=from a\n");
  // The upper-case suffix must not be taken for an env file, so C must be missing from the result.
  dir.Write("c.ENV", "C=not an env file\n");
  // A directory with a matching name must be passed over; if it were taken for a file, loading
  // would fail when reading it.
  std::filesystem::create_directory(dir.path() + "/d.env");
  osSource os;
  recorder rec;
  loader load(os, mapEnv({}), &rec);
  envFiles got = load.loadEnvFiles(dir.path());
  // The whole map is compared, so a variable from a file that should have been skipped would show
  // up here.
  EXPECT_EQ(got.files, (envMap{{"A", "from a"}, {"B", "from b"}, {"DOT", "1"}}));
  EXPECT_EQ(got.origin.at("A"), dir.path() + "/a.env");
  EXPECT_EQ(got.origin.at("DOT"), dir.path() + "/.env");
  ASSERT_EQ(rec.order.size(), 3u);
  // The files were written in another order. The dot sorts before the letters, which puts ".env"
  // ahead of "a.env".
  EXPECT_EQ(rec.order[0], dir.path() + "/.env");
  EXPECT_EQ(rec.order[1], dir.path() + "/a.env");
  const docRecord& a = rec.docs.at(dir.path() + "/a.env");
  EXPECT_EQ(a.format, "env");
  // The record holds the file's bytes as read, line end included, and not the parsed pairs.
  EXPECT_EQ(a.data, "A=from a\n");
  EXPECT_TRUE(a.parsed().is_null());
}

TEST(LoadEnvFiles, Refusals) {
  TempDir dir;
  dir.Write("b.env", "X=2\n");
  dir.Write("a.env", "X=1\n");
  osSource os;
  // With no recorder the loader skips recording and otherwise works the same.
  loader load(os, mapEnv({}), nullptr);
  auto [code, msg] = Failure([&] { load.loadEnvFiles(dir.path()); });
  EXPECT_EQ(code, E_ENV_CONFLICT);
  // The message names a.env first although b.env was written first, because the loader sorts the
  // names before reading.
  EXPECT_EQ(msg, "variable \"X\" defined in both \"" + dir.path() + "/a.env\" and \"" + dir.path() +
                     "/b.env\"");

  std::tie(code, msg) = Failure([&] { load.loadEnvFiles(dir.path() + "/missing"); });
  EXPECT_EQ(code, E_PARSE);
  // Only the start is compared, since the rest is the text of the underlying failure.
  EXPECT_TRUE(msg.starts_with("cannot read config directory \"" + dir.path() + "/missing\": "))
      << msg;

  TempDir bad;
  // The byte 0xFF cannot occur in valid UTF-8, so the file is refused as a whole before its lines
  // are parsed.
  bad.Write("x.env", "A=\xff\n");
  std::tie(code, msg) = Failure([&] { load.loadEnvFiles(bad.path()); });
  EXPECT_EQ(code, E_PARSE);
  EXPECT_EQ(msg, bad.path() + "/x.env: content is not valid UTF-8");

  TempDir unreadable;
  // The link points nowhere: the folder listing still gives its name, but opening it fails, which
  // leads to the "cannot read env file" wrapping.
  std::filesystem::create_symlink(unreadable.path() + "/nowhere", unreadable.path() + "/l.env");
  std::tie(code, msg) = Failure([&] { load.loadEnvFiles(unreadable.path()); });
  EXPECT_EQ(code, E_PARSE);
  EXPECT_TRUE(msg.starts_with("cannot read env file \"" + unreadable.path() + "/l.env\": ")) << msg;
}

// Builds a table in which all file variables share one made-up path as their origin.
vars Table(envMap proc, envMap files) {
  envMap origin;
  for (const auto& [k, v] : files) origin[k] = "/cfg/vars.env";
  // The members are given in declaration order, with an empty `used` set last; `captured` stays
  // null, so lookups go through the function. `files` may be moved here because the loop above has
  // finished reading it.
  return vars{std::move(files), std::move(origin), mapEnv(std::move(proc)), {}};
}

TEST(Vars, ProcessWinsAndEveryLookupIsRecorded) {
  vars t = Table({{"BOTH", "proc"}, {"EMPTY", ""}}, {{"BOTH", "file"}, {"F", "f"}});
  EXPECT_EQ(t.lookup("BOTH"), "proc");
  // An empty process value is a value: the lookup gives "" and not nothing.
  EXPECT_EQ(t.lookup("EMPTY"), "");
  EXPECT_EQ(t.lookup("F"), "f");
  EXPECT_EQ(t.lookup("NONE"), std::nullopt);
  // Names are compared exactly, so the lower-case spelling is a different variable, and it is
  // recorded as one below.
  EXPECT_EQ(t.lookup("both"), std::nullopt);
  EXPECT_EQ(t.used, (std::set<std::string, std::less<>>{"BOTH", "EMPTY", "F", "NONE", "both"}));

  EXPECT_EQ(t.where("BOTH")->origin, "process");
  EXPECT_EQ(t.where("F")->origin, "file");
  EXPECT_EQ(t.where("F")->file, "/cfg/vars.env");
  EXPECT_FALSE(t.where("NONE"));
  vars fresh = Table({}, {{"F", "f"}});
  // Asks only for the origin, on a new table, so that an entry in `used` could come from nowhere
  // else.
  fresh.where("F");
  EXPECT_TRUE(fresh.used.empty());
}

TEST(Interpolate, Strings) {
  struct Case {
    std::string in;
    Value want;
  };
  // The type of `want` matters as much as its text. "${UNSET:-8080}" is one whole reference and
  // becomes an integer, while "port ${UNSET:-8080}" has text around it and stays a string. "01",
  // "True", "+1" and "1e400" are whole references too, but their values are not numbers or
  // literals that JSON typing takes, so they remain strings.
  const Case cases[] = {
      {"plain", "plain"},
      {"$HOST:$PORT", "h:80"},
      {"${HOST}x", "hx"},
      {"$HOST-x", "h-x"},
      {"${HOST}_x", "h_x"},
      {"${UNSET:-8080}", int64_t{8080}},
      {"port ${UNSET:-8080}", "port 8080"},
      {"${UNSET:-a:b-c}", "a:b-c"},
      {"${UNSET:-}", ""},
      {"${EMPTY:-d}", ""},
      {"${UNSET:-$HOST}", "$HOST"},  // a default is not interpolated
      {"${UNSET:-a}b}", "ab}"},      // the first } closes the reference
      {"$VAL", "$HOST"},             // values are never scanned again
      {"$$HOST", "$HOST"},
      {"$$", "$"},
      {"a$$b", "a$b"},
      {"${N01}", "01"},
      {"${NTRUE}", "True"},
      {"${NPLUS}", "+1"},
      {"${NBIG}", "1e400"},
      {"$EMPTY", ""},
      {"${N1E3}", 1000.0},
      {"${NNEG0}", int64_t{0}},
      {"${NNULL}", Value()},
      {"${NFALSE}", false},
      {"$PORT", int64_t{80}},
      {"$PORT$PORT", "8080"},
      {"${NFLOAT}", 1.5},
  };
  // HOST, PORT, EMPTY and VAL come from the process side and the N names from the files, so both
  // paths of the lookup are used.
  vars t =
      Table({{"HOST", "h"}, {"PORT", "80"}, {"EMPTY", ""}, {"VAL", "$HOST"}}, {{"N01", "01"},
                                                                               {"NTRUE", "True"},
                                                                               {"NPLUS", "+1"},
                                                                               {"NBIG", "1e400"},
                                                                               {"N1E3", "1e3"},
                                                                               {"NNEG0", "-0"},
                                                                               {"NNULL", "null"},
                                                                               {"NFALSE", "false"},
                                                                               {"NFLOAT", "1.5"}});
  for (const auto& c : cases) EXPECT_EQ(interpolateString(c.in, t), c.want) << c.in;
}

TEST(Interpolate, Refusals) {
  struct Case {
    std::string in;
    std::string_view code;
    std::string msg;
  };
  // Syntax errors come before lookups: "${A:=x}" is refused for its modifier although A is not set
  // either. In "${A:}" the colon ends the body, which is the same error.
  const Case cases[] = {
      {"${}", E_SUBSTITUTION, "empty \"${}\" in \"${}\""},
      {"a${B", E_SUBSTITUTION, "unterminated \"${\" in \"a${B\""},
      {"${A:=x}", E_SUBSTITUTION, "reserved modifier in \"${A:=x}\" (only \":-\" is defined)"},
      {"${A:}", E_SUBSTITUTION, "reserved modifier in \"${A:}\" (only \":-\" is defined)"},
      {"${A?}", E_SUBSTITUTION, "invalid variable name \"A?\" in \"${A?}\""},
      {"${A-B}", E_SUBSTITUTION, "invalid variable name \"A-B\" in \"${A-B}\""},
      {"${A B}", E_SUBSTITUTION, "invalid variable name \"A B\" in \"${A B}\""},
      {"${:-x}", E_SUBSTITUTION, "invalid variable name \"\" in \"${:-x}\""},
      {"$1", E_SUBSTITUTION, "malformed \"$\" reference in \"$1\""},
      {"cost $", E_SUBSTITUTION, "trailing \"$\" in \"cost $\""},
      {"x $MISSING y", E_MISSING_VAR,
       "variable \"MISSING\" is not set (referenced in \"x $MISSING y\")"},
      {"${MISSING}", E_MISSING_VAR,
       "variable \"MISSING\" is not set (referenced in \"${MISSING}\")"},
  };
  // The table is empty, so a well-formed reference without a default can only end as a missing
  // variable.
  vars t = Table({}, {});
  for (const auto& c : cases) {
    auto [code, msg] = Failure([&] { interpolateString(c.in, t); });
    EXPECT_EQ(code, c.code) << c.in;
    EXPECT_EQ(msg, c.msg) << c.in;
  }
}

TEST(Interpolate, TreesKeepKeysAndTheInput) {
  vars t = Table({{"P", "1"}}, {});
  // "${P}" alone becomes the integer 1, while "x$P" becomes the string "x1". The key "$key" and
  // the items that are not strings must come through as they are.
  Value in(Object{{"$key", "$P"}, {"list", Array{"${P}", "x$P", int64_t{3}, true, Value()}}});
  Value before = in;
  Value got = interpolate(in, t);
  EXPECT_EQ(got, Value(Object{{"$key", int64_t{1}},
                              {"list", Array{int64_t{1}, "x1", int64_t{3}, true, Value()}}}));
  // Interpolation works on a copy, so the input must still equal the one saved beforehand.
  EXPECT_EQ(in, before);
  // The failing string is the second item, which shows that an error deep in the tree reaches the
  // caller.
  EXPECT_EQ(Failure([&] { interpolate(Value(Array{"ok", "$NOPE"}), t); }).first, E_MISSING_VAR);
}

TEST(TypedScalar, OnlyJSONForms) {
  EXPECT_EQ(typedScalar("null"), Value());
  EXPECT_EQ(typedScalar("true"), Value(true));
  EXPECT_EQ(typedScalar("-12"), Value(int64_t{-12}));
  // This is 2^63, one more than the largest signed 64-bit integer, so it is read as a
  // floating-point number.
  EXPECT_EQ(typedScalar("9223372036854775808"), Value(9223372036854775808.0));
  // Near misses of the JSON forms, by letter case, a leading zero or plus, missing digits,
  // hexadecimal or a leading space. The last one has the right form but is too large for a double.
  for (const char* s : {"", "Null", "TRUE", "01", "+1", "1.", ".5", "1e", "0x10", " 1", "1e400"}) {
    EXPECT_FALSE(typedScalar(s)) << s;
  }
}

TEST(ScanReferences, Lenient) {
  // The escaped "$$C" and the digit in "$1" give no entry, and the unclosed "${F" ends the scan.
  // The repeated A is listed twice, and "bad name" is kept although it could not be a variable.
  auto refs = scanReferences("$A ${B:-x} $$C ${D} ${E:=y} $1 ${bad name} $A ${F");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : refs) got.emplace_back(r.name, r.hasDefault);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A", false},
                                                            {"B", true},
                                                            {"D", false},
                                                            {"E", true},
                                                            {"bad name", false},
                                                            {"A", false}}));
  // A dollar sign at the very end has no character after it and is passed over as text.
  EXPECT_TRUE(scanReferences("no refs, $").empty());
}

TEST(MapEnv, ExactNames) {
  envSource env = mapEnv({{"Path", "x"}});
  EXPECT_EQ(env("Path"), "x");
  EXPECT_EQ(env("PATH"), std::nullopt);
}

// A table over captured variables reads them in place: the same answers as through `proc`, a
// file's value under a process one's name hidden, and every name recorded.
TEST(Vars, CapturedVariablesAnswerInPlaceOfTheFunction) {
  capturedEnv env(envMap{{"BOTH", "proc"}, {"EMPTY", ""}});
  // The function holds another value for BOTH, so the answer shows which of the two sources was
  // asked.
  vars t = Table({{"BOTH", "stale"}}, {{"BOTH", "file"}, {"F", "f"}});
  t.captured = &env;
  EXPECT_EQ(t.lookup("BOTH"), "proc");
  EXPECT_EQ(t.lookup("EMPTY"), "");
  EXPECT_EQ(t.lookup("F"), "f");
  EXPECT_EQ(t.lookup("NONE"), std::nullopt);
  EXPECT_EQ(t.used, (std::set<std::string, std::less<>>{"BOTH", "EMPTY", "F", "NONE"}));

  // A value from the function stays readable until the next look-up.
  vars p = Table({{"A", std::string(40, 'a')}}, {});
  std::optional<std::string_view> a = p.lookup("A");
  EXPECT_EQ(a, std::string(40, 'a'));
  // This looks up A again and then MISSING, so the view `a` must not be read after it.
  EXPECT_EQ(interpolateString("${A}-${MISSING:-d}", p), Value(std::string(40, 'a') + "-d"));
}

TEST(CapturedEnv, LaterEntriesWinAndNamesAreExact) {
  capturedEnv env;
  env.add("A", "1");
  // AB starts with A and has an empty value: a search for A must not stop here, and a search for
  // AB must give "" and not nothing.
  env.add("AB", "");
  env.add("B", "x=y");
  env.add("A", "2");
  EXPECT_EQ(env.find("A"), "2");
  EXPECT_EQ(env.find("AB"), "");
  EXPECT_EQ(env.find("B"), "x=y");
  EXPECT_EQ(env.find("a"), std::nullopt);
  EXPECT_EQ(env.find(""), std::nullopt);
  EXPECT_EQ(env.lookup()("A"), "2");
  EXPECT_EQ(env.lookup()("C"), std::nullopt);

  capturedEnv copied(envMap{{"Path", "p"}, {"X", "1"}});
  // The text "PathpX1" is short enough to lie inside the string object in common implementations,
  // so a move changes its address. The entries hold offsets and still fit.
  capturedEnv moved = std::move(copied);  // the entries stay readable wherever the object goes
  EXPECT_EQ(moved.find("Path"), "p");
  EXPECT_EQ(moved.find("PATH"), std::nullopt);
  EXPECT_EQ(moved.find("X"), "1");
}

}  // namespace
}  // namespace plydoc
