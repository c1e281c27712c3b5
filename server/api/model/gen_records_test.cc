// The record generator as the build runs it: a real process over declaration files in a
// temporary folder, refusing faulty models with the file, the line and the fault.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/shell_testing.h"

namespace quav::api {
namespace {

namespace fs = std::filesystem;

// What one run of the generator left behind: its exit status, which the tests expect to be 1 for a
// refused model and 0 for an accepted one, and the text it printed.
struct Outcome {
  int status;
  // Standard output and standard error together, since Generate joins the two streams.
  std::string output;
};

// gtest makes a new fixture object for each test, so each test works in a temporary folder of its
// own that holds both the declarations and, under gen/, the outputs. Within one test the folder
// persists: a second Generate sees what the first one wrote.
class GenRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal. When it fails, the fatal assertion ends SetUp before dir_ is set, and
    // gtest skips the test's body.
    char tmpl[] = "/tmp/quav-gen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts a declaration file at a path relative to the folder, making its parent folders first.
  // Writing a name again replaces the old text, which the loop over faulty models and the rewrite
  // test rely on.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a generator process can read the file.
    std::ofstream(dir_ + "/" + name) << text;
  }

  // Gives a file's whole text. A file that cannot be opened reads as empty text, so a test that
  // expects something to be absent should also expect something present in the same file.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs the generator over the named files (relative to the folder) with the folder as the
  // source root and gen/ as the output.
  Outcome Generate(const std::vector<std::string>& files, const std::string& options = "") {
    // The parts are joined without quotes and split by the shell. That lets options carry several
    // words, such as "--index idx/all", but file names passed in must hold no spaces or shell
    // characters.
    std::string cmd = std::string(QUAV_PYTHON) + " " + base::testing::SourceDir() +
                      "/tools/gen_records.py --source-root " + dir_ + " --out " + dir_ + "/gen " +
                      options;
    // The order of the names is kept, and it matters: it decides which file gets which family
    // number, and which of two equal declarations is reported as the second.
    for (const auto& f : files) cmd += " " + dir_ + "/" + f;
    cmd += " 2>&1";
    Outcome run{-1, ""};
    // RunShell gives the output first and the status second, the reverse of Outcome's members, so
    // tie names them in that order.
    std::tie(run.output, run.status) = base::testing::RunShell(cmd);
    return run;
  }

  // Has no slash at its end; each use adds one.
  std::string dir_;
};

TEST_F(GenRecordsTest, RefusesFaultyModels) {
  struct Case {
    const char* name;
    const char* text;
    // The start of the output after "gen_records: ". Being a prefix, it can stop early, as
    // "a.thrift:1: cannot read" does.
    const char* message;
  } cases[] = {
      {"syntax", "struct A {\n  1: string\n}\n", "a.thrift:3: want a field name, found '}'"},
      {"unknown type", "struct A {\n  1: Missing m\n}\n",
       "a.thrift:2: A.m: unknown type 'Missing'"},
      {"field id twice", "struct A {\n  1: string a\n  1: string b\n}\n",
       "a.thrift:3: A.b: field id 1 is used twice (also by a)"},
      {"field id zero", "struct A {\n  0: string a\n}\n",
       "a.thrift:2: A.a: field id 0 is not positive"},
      {"wire name twice", "struct A {\n  1: string a\n  2: i32 a\n}\n",
       "a.thrift:3: A.a: wire name is used twice"},
      {"wire name case", "struct A {\n  1: string commandId\n}\n",
       "a.thrift:2: A: wire name 'commandId' is not snake_case"},
      {"program names meet", "struct A {\n  1: string sha256\n  2: string sha_256\n}\n",
       "a.thrift:3: A.sha_256: program name Sha256 makes the member Sha256, which field sha256 "
       "has already"},
      {"getter meets a member", "struct A {\n  1: string x\n  2: string get_x\n}\n",
       "a.thrift:3: A.get_x: program name GetX makes the member GetX, which field x has already"},
      {"text form", "struct A {\n  1: string string\n}\n",
       "a.thrift:2: A.string: program name String makes the member String, which the text form "
       "has already"},
      {"record name", "struct account {\n}\n", "a.thrift:1: name 'account' is not UpperCamelCase"},
      {"reserved name", "struct HTTPStatus {\n}\n",
       "a.thrift:1: name 'HTTPStatus' is taken by the record runtime"},
      {"from-text name", "enum E {\n  A = 1\n} (from_string)\nstruct EFromString {\n}\n",
       "a.thrift:4: name 'EFromString' is taken by E's from-text operation"},
      {"name twice", "struct A {\n}\nenum A {\n  X = 1\n}\n",
       "a.thrift:3: A is declared twice (also a.thrift:1)"},
      {"value twice", "enum E {\n  A = 1,\n  A = 2,\n}\n", "a.thrift:3: E.A is declared twice"},
      {"number twice", "enum E {\n  A = 1,\n  B = 1,\n}\n",
       "a.thrift:3: E has the number 1 twice (A and B)"},
      {"value case", "enum E {\n  Low = 1\n}\n",
       "a.thrift:2: value name 'Low' is not UPPER_SNAKE_CASE"},
      {"value range", "enum E {\n  A = 9223372036854775808\n}\n",
       "a.thrift:2: E.A is out of the 64-bit range"},
      {"optional path", "struct A {\n  1: optional string a (path)\n}\n",
       "a.thrift:2: A.a: a path field is required"},
      {"path and query", "struct A {\n  1: string a (path, query)\n}\n",
       "a.thrift:2: A.a: a field is bound from the path or the query, not both"},
      {"empty written scalar", "struct A {\n  1: optional string a (empty_written)\n}\n",
       "a.thrift:2: A.a: empty_written is for lists, maps and records"},
      {"empty written required", "struct A {\n  1: list<string> a (empty_written)\n}\n",
       "a.thrift:2: A.a: empty_written is for optional fields"},
      {"secret number", "struct A {\n  1: optional i64 n (secret)\n}\n",
       "a.thrift:2: A.n: secret is for text and bytes, and lists and maps of them"},
      {"secret record", "struct A {\n  1: list<A> a (secret)\n}\n",
       "a.thrift:2: A.a: secret is for text and bytes, and lists and maps of them"},
      {"unknown annotation", "struct A {\n  1: string a (body)\n}\n",
       "a.thrift:2: A.a: unknown field annotation 'body'"},
      {"nested containers", "struct A {\n  1: list<list<string>> a\n}\n",
       "a.thrift:2: A.a: list<list<string>> nests a container in a container, which is not "
       "offered"},
      {"map key", "struct A {\n  1: map<i32,string> a\n}\n",
       "a.thrift:2: map keys are always string, not 'i32'"},
      {"required mark", "struct A {\n  1: required string a\n}\n",
       "a.thrift:2: required fields have no mark"},
      {"list of bool", "struct A {\n  1: list<bool> a\n}\n",
       "a.thrift:2: A.a: list<bool> is not offered"},
      {"enum annotation", "enum E {\n  A = 1\n} (to_string)\n",
       "a.thrift:3: unknown enumeration annotation 'to_string'"},
      {"include missing", "include \"b.thrift\"\n", "a.thrift:1: cannot read"},
  };
  for (const Case& c : cases) {
    // Replaces the text of the case before, so all cases share one file name and the messages can
    // spell it out.
    Write("a.thrift", c.text);
    Outcome run = Generate({"a.thrift"});
    EXPECT_EQ(run.status, 1) << c.name;
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the message. Text after it is allowed.
    EXPECT_EQ(run.output.rfind(std::string("gen_records: ") + c.message, 0), 0u)
        << c.name << ": " << run.output;
    // A refused model writes nothing, not even the output folder. The folder is shared by the
    // whole loop, so one case that did write gen/ would make this check fail for the later cases
    // too.
    EXPECT_FALSE(fs::exists(dir_ + "/gen")) << c.name;
  }
}

// The include is resolved from a.thrift's folder, which is the source root itself, so ".." leaves
// it. The test writes no such file; the message is about the place, not about a failed read.
TEST_F(GenRecordsTest, FilesStayInsideTheSourceRoot) {
  Write("a.thrift", "include \"../elsewhere.thrift\"\n");
  Outcome run = Generate({"a.thrift"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.rfind("gen_records: a.thrift:1: ", 0), 0u) << run.output;
  // The message holds the temporary folder's path, which differs from run to run, so only the part
  // after it is compared.
  EXPECT_NE(run.output.find("/../elsewhere.thrift is outside the source root"), std::string::npos)
      << run.output;
}

TEST_F(GenRecordsTest, NamesAreUniqueAcrossFiles) {
  Write("a.thrift", "struct Same {\n}\n");
  Write("b.thrift", "// b\n\nstruct Same {\n  1: string x\n}\n");
  Outcome run = Generate({"a.thrift", "b.thrift"});
  EXPECT_EQ(run.status, 1);
  // The whole output is compared, so the fault must be reported once and with nothing else beside
  // it.
  EXPECT_EQ(run.output, "gen_records: b.thrift:3: Same is declared twice (also a.thrift:1)\n");
}

TEST_F(GenRecordsTest, ReferencesAcrossFilesAndIncludes) {
  Write("server/api/idl/base.thrift",
        "enum Tone {\n  LOW = 1\n}\nstruct Base {\n  1: string id\n}\n");
  // Names Base and Tone without an include: they are known only when base.thrift is given in the
  // same run. The field self refers to the record being declared.
  Write("server/api/idl/uses.thrift",
        "struct Uses {\n  1: Base base\n  2: optional list<Tone> tones\n  3: Uses self\n}\n");
  // The include path is relative to the including file's folder, hence the ".." out of other/. The
  // text also has a block comment and a # comment, which the generator must skip.
  Write("other/extra.thrift",
        "include \"../server/api/idl/base.thrift\"\n/* uses the base file's names */\n"
        "struct Extra {\n  1: optional map<string,Base> bases # by key\n}\n");
  // Without its file, a record of another file is unknown.
  Outcome alone = Generate({"server/api/idl/uses.thrift"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.output.find("unknown type 'Base'"), std::string::npos) << alone.output;

  Outcome model = Generate({"server/api/idl/base.thrift", "server/api/idl/uses.thrift"});
  ASSERT_EQ(model.status, 0) << model.output;
  // The idl folder of the declaration becomes model in the output path, while other/extra.thrift
  // below keeps its folder.
  std::string uses_h = Read("gen/server/api/model/uses.h");
  EXPECT_NE(uses_h.find("struct Base;"), std::string::npos);
  // An enumeration with a fixed underlying type can be declared without its values, so the header
  // can name Tone without including base.h. The records are held by shared_ptr, which likewise
  // needs only a declaration, even for a record that holds its own type.
  EXPECT_NE(uses_h.find("enum class Tone : int64_t;"), std::string::npos);
  EXPECT_NE(uses_h.find("std::shared_ptr<::quav::api::Uses> Self{};"), std::string::npos);
  EXPECT_EQ(uses_h.find("#include \"server/api/model/base.h\""), std::string::npos);
  // A source names other families' types by their descriptions and parses no other header.
  std::string uses_cc = Read("gen/server/api/model/uses.cc");
  EXPECT_EQ(uses_cc.find("#include \"server/api/model/base.h\""), std::string::npos);
  EXPECT_NE(uses_cc.find("extern const model::RecordDesc kBaseDescription;"), std::string::npos);
  EXPECT_NE(uses_cc.find("extern const model::EnumDesc kToneDescription;"), std::string::npos);

  // An included file is read for its names and not written out.
  Outcome extra = Generate({"other/extra.thrift"});
  // Succeeds on its own, unlike uses.thrift above, because the include makes Base known.
  ASSERT_EQ(extra.status, 0) << extra.output;
  EXPECT_TRUE(fs::exists(dir_ + "/gen/other/extra.h"));
  EXPECT_TRUE(fs::exists(dir_ + "/gen/other/extra.cc"));
  EXPECT_NE(Read("gen/other/extra.cc").find("extern const model::RecordDesc kBaseDescription;"),
            std::string::npos);
}

TEST_F(GenRecordsTest, IndexListsTheNamedFilesAlone) {
  Write("base.thrift", "enum Tone {\n  LOW = 1\n}\nstruct Base {\n}\n");
  Write("a.thrift",
        "include \"base.thrift\"\nstruct A {\n  1: Base b\n  2: string s (secret)\n}\n"
        "enum Mood {\n  CALM = 0\n}\nstruct B {\n}\n");
  // The index's name is taken relative to the output folder and gets the suffix .cc, so it is read
  // back from gen/idx/all.cc.
  Outcome run = Generate({"a.thrift"}, "--index idx/all");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string index = Read("gen/idx/all.cc");
  // In declaration order; the included file's names are not listed.
  size_t a = index.find("&kADescription,");
  size_t b = index.find("&kBDescription,");
  EXPECT_NE(a, std::string::npos) << index;
  EXPECT_LT(a, b) << index;
  EXPECT_NE(index.find("&kMoodDescription,"), std::string::npos) << index;
  EXPECT_EQ(index.find("&kBaseDescription,"), std::string::npos) << index;
  EXPECT_EQ(index.find("&kToneDescription,"), std::string::npos) << index;
  // The counts cover A and B as records and Mood as the one enumeration; Base and Tone would make
  // them 3 and 2.
  EXPECT_NE(index.find("return {kRecords, 2};"), std::string::npos) << index;
  EXPECT_NE(index.find("return {kEnums, 1};"), std::string::npos) << index;
  // The secret mark reaches the field's description.
  std::string a_cc = Read("gen/a.cc");
  // The field's row ends with its wire name as a comment, which is how the row is found.
  size_t s = a_cc.find("},  // s\n");
  ASSERT_NE(s, std::string::npos) << a_cc;
  // Cuts out the row from after the newline before it up to and including the closing brace at s.
  // With that newline at 100 and s at 180, it takes 80 characters from 101.
  std::string line = a_cc.substr(a_cc.rfind('\n', s) + 1, s - a_cc.rfind('\n', s));
  // The three flags follow FieldDesc's order: optional, empty_written, secret.
  EXPECT_NE(line.find("model::Kind::kString, model::Kind::kNone, false, false, true,"),
            std::string::npos)
      << line;
}

TEST_F(GenRecordsTest, FamiliesAreNumberedAndFieldsNameThemByIndex) {
  Write("a.thrift", "enum Tone {\n  LOW = 1\n}\nstruct A {\n  1: string name\n  2: B b\n}\n");
  Write("b.thrift",
        "include \"a.thrift\"\nstruct B {\n  1: optional Tone tone\n  2: string name\n}\n");
  Outcome run = Generate({"a.thrift", "b.thrift"}, "--family 7");
  ASSERT_EQ(run.status, 0) << run.output;
  std::string a = Read("gen/a.cc");
  std::string b = Read("gen/b.cc");
  // Each file is a family of its own, numbered from the first; a's fields name no enumeration.
  EXPECT_NE(a.find("constinit const Family kFamily7{kFamilyNames, kFamilyFields, kFamilyValues, "
                   "FamilyRecords, nullptr, FamilyOps, FamilyRecordFns};"),
            std::string::npos)
      << a;
  // The third table holds enumeration values and is null here because b declares no enumeration.
  // Family 7 is the other way round: it has values for Tone, but no enumeration lookup, since that
  // one serves fields.
  EXPECT_NE(b.find("constinit const Family kFamily8{kFamilyNames, kFamilyFields, nullptr, "),
            std::string::npos)
      << b;
  // Descriptions hold their names' places in the pool and indices into the tables, no address:
  // the name "Tone" sits at 0, "A" at 7, "name" at 8 and "Name" at 12; A is record 0 of its
  // family and B record 1.
  EXPECT_NE(a.find("    \"Tone\" \"LOW\" \"A\" \"name\" \"Name\" \"b\" \"B\";"), std::string::npos)
      << a;
  // Number 1, name at place 4 with 3 characters, family 7. The pool has no separators, so each
  // name needs its size.
  EXPECT_NE(a.find("{1, 4, 3, 7},  // LOW"), std::string::npos) << a;
  // Id 1, index 0, then the two names' places 8 and 12 with 4 characters each. After the family
  // come record and enumeration, both 65535 (kNoIndex) for a string, then slot operations 0 and
  // owner 0, which is A.
  EXPECT_NE(a.find("{1, 0, 8, 12, 4, 4, model::Kind::kString, model::Kind::kNone, false, false, "
                   "false, model::Binding::kNone, 7, 65535, 65535, 0, 0},  // name"),
            std::string::npos)
      << a;
  // Record index 1 leads through the switch checked next to B's description, although B belongs to
  // family 8: a family's record indices also cover records that its fields name from elsewhere.
  EXPECT_NE(a.find("model::Binding::kNone, 7, 1, 65535, 1, 0},  // b"), std::string::npos) << a;
  EXPECT_NE(a.find("    case 1: return &kBDescription;"), std::string::npos) << a;
  // Here the enumeration index is 0, as Tone is the first enumeration that b's fields name, and
  // slot operations 0 are those of the optional Tone.
  EXPECT_NE(b.find("model::Binding::kNone, 8, 65535, 0, 0, 0},  // tone"), std::string::npos) << b;
  EXPECT_NE(b.find("return &model::kSlotOps<std::optional<::quav::api::Tone>>;"), std::string::npos)
      << b;
  // An enumeration: name, family, from_string, its values' first index and count; a record:
  // name, family, its functions' index, its fields' first index and count.
  EXPECT_NE(a.find("constinit const model::EnumDesc kToneDescription{0, 4, 7, false, 0, 1};"),
            std::string::npos)
      << a;
  // The two sevens differ in meaning: the first is the place of "A" in the pool, the second the
  // family. Then come function index 0, first field 0 and two fields.
  EXPECT_NE(a.find("constinit const model::RecordDesc kADescription{7, 1, 7, 0, 0, 2, sizeof(A), "
                   "alignof(A)};"),
            std::string::npos)
      << a;
  // Only case 0 is there, since A is the family's one record of its own; B's functions belong to
  // its own family.
  EXPECT_NE(a.find("  switch (record) {\n    case 0: return A_fn(op, p, i);\n  }"),
            std::string::npos)
      << a;
  // No array of addresses, which the loader would write at each start: switches turn the
  // family's indices into descriptions, slot operations and the records' functions.
  EXPECT_EQ(a.find("\n    &"), std::string::npos) << a;
  EXPECT_EQ(b.find("\n    &"), std::string::npos) << b;

  // The numbers stay below what a program can link.
  Outcome over = Generate({"a.thrift", "b.thrift"}, "--family 99");
  // The family table has 100 places, numbered 0 to 99. The first file would take 99 and the second
  // 100, one past the end.
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.output,
            "gen_records: families 99 to 100 pass the 100 that a program can link "
            "(model::kMaxFamilies)\n");
}

TEST_F(GenRecordsTest, UnchangedOutputsAreNotRewritten) {
  Write("a.thrift", "struct A {\n  1: string a\n}\n");
  Write("b.thrift", "struct B {\n  1: string b\n}\n");
  ASSERT_EQ(Generate({"a.thrift", "b.thrift"}).status, 0);
  // Age the outputs, then change only b.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Sets the times an hour back, so that a rewrite shows as a different time however coarse the
  // file system's clock is.
  for (const char* f : {"gen/a.h", "gen/a.cc", "gen/b.h", "gen/b.cc"}) {
    fs::last_write_time(dir_ + "/" + f, old);
  }
  Write("b.thrift", "struct B {\n  1: string b\n  2: optional string c\n}\n");
  // Both files are generated again, so a's outputs keep their old time only if the generator
  // compares the new text with the file before writing.
  ASSERT_EQ(Generate({"a.thrift", "b.thrift"}).status, 0);
  EXPECT_EQ(fs::last_write_time(dir_ + "/gen/a.h"), old);
  EXPECT_EQ(fs::last_write_time(dir_ + "/gen/a.cc"), old);
  EXPECT_NE(fs::last_write_time(dir_ + "/gen/b.h"), old);
  // The accessor of the new optional field shows that b.h holds the new declaration and was not
  // merely touched.
  EXPECT_NE(Read("gen/b.h").find("IsSetC()"), std::string::npos);
}

}  // namespace
}  // namespace quav::api
