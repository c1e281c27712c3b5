// The sentence generator as the build runs it: a real process over a small catalogue and
// sentence files in a temporary folder, refusing faulty files with the file, the line and the
// fault.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::fail::say {
namespace {

constexpr const char* kCatalogue =
    "# key code field arguments english\n"
    "aa.gone\tNOT_FOUND\t-\tid:%v\tno thing {id}\n"
    "aa.busy\tUNAVAILABLE\t-\t-\tbusy\n"
    "bb.late\tUNAVAILABLE\t-\tcause:nested\tlate: {cause}\n";

constexpr const char* kHeader = "# key\taction\ten\ten_next\tzh\tzh_next\n";

class GenSayTest : public ::testing::Test {
 protected:
  void SetUp() override { base::WriteFileAtomic(dir_.path() + "/catalogue.tsv", kCatalogue); }

  // The module is both the file's name and the prefix its keys must have: a bb.late row written to
  // aa.tsv is refused.
  void Write(const std::string& module, const std::string& rows) {
    base::WriteFileAtomic(dir_.path() + "/" + module + ".tsv", kHeader + rows);
  }

  // Runs the generator over the named modules' files; the exit status, and its output.
  std::pair<int, std::string> Generate(const std::vector<std::string>& modules,
                                       const std::string& options = "") {
    // The shell splits this string at blanks, so options may hold several arguments, but a module
    // name or path must hold no blank.
    std::string cmd = std::string(QUAV_PYTHON) + " " + base::testing::SourceDir() +
                      "/tools/gen_say.py" + " --catalogue " + dir_.path() +
                      "/catalogue.tsv --out " + dir_.path() + "/tables.cc " + options;
    for (const auto& m : modules) cmd += " " + dir_.path() + "/" + m + ".tsv";
    // Standard error is redirected after standard output so that both land in the file. Each run
    // overwrites it, so a second Generate in one test reads only its own output.
    cmd += " >" + dir_.path() + "/output 2>&1";
    int status = std::system(cmd.c_str());
    std::string output = base::ReadFile(dir_.path() + "/output");
    // std::system gives a wait status, not an exit code, hence the macros. The -1 matches neither
    // the 0 nor the 1 the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  base::TempDir dir_{"quav-gen-say"};
};

// Rows ascend by key, unlike the catalogue's, and cover both of its aa keys, so this file passes
// by itself unless --strict is given.
const char* kGoodA =
    "aa.busy\twait\tbusy\tWait a minute.\t忙\t请等一分钟。\n"
    "aa.gone\t-\tno thing {id}\t-\t没有 {id}\t-\n";

// The generated tables read back from their source: the pool's literals joined, and each table's
// (offset, length) pairs resolved to the texts of the pool, a row a vector.
std::map<std::string, std::vector<std::vector<std::string>>> ReadBack(const std::string& cc) {
  std::string pool;
  std::map<std::string, std::vector<std::vector<std::uint64_t>>> numbers;
  std::string table;
  std::istringstream in(cc);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("constexpr ")) {
      // The name runs from the k after a blank up to the bracket: " kEn[]" gives kEn. The lines
      // that follow count as that table's until a closing brace in the first column.
      size_t name = line.find(" k") + 1;
      table = line.substr(name, line.find('[') - name);
    } else if (table == "kPool" && line.starts_with("    \"")) {
      // Five bytes are skipped, four blanks and the opening quote: with the closing quote at index
      // 8, three bytes are taken.
      pool += line.substr(5, line.rfind('"') - 5);  // the test's texts need no escapes
    } else if (!table.empty() && line.starts_with("    {")) {
      std::vector<std::uint64_t> row;
      // Each run of digits becomes one number, whatever the punctuation: {{0, 4}, {4, 14}} gives
      // 0, 4, 4, 14. A digit inside an identifier would count too.
      for (size_t i = 0; i < line.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) continue;
        row.push_back(0);
        for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          row.back() = row.back() * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
      }
      numbers[table].push_back(row);
    } else if (line.starts_with("}")) {
      table.clear();
    }
  }
  // Pairs are resolved only after the whole source is read, so the pool may stand before or after
  // the tables that point into it.
  std::map<std::string, std::vector<std::vector<std::string>>> texts;
  for (const auto& [name, rows] : numbers) {
    for (const auto& row : rows) {
      std::vector<std::string> out;
      for (size_t i = 0; i + 1 < row.size(); i += 2) {
        // substr would quietly shorten a text that runs past the pool's end, so the range is
        // checked here. Offsets and lengths count bytes: 忙 takes three in UTF-8.
        EXPECT_LE(row[i] + row[i + 1], pool.size()) << name;
        out.push_back(pool.substr(row[i], row[i + 1]));
      }
      texts[name].push_back(out);
    }
  }
  return texts;
}

TEST_F(GenSayTest, WritesSortedTablesOfEveryFile) {
  Write("aa", kGoodA);
  // bb.x_2 has no row in the catalogue and is still accepted. The dot keeps {{node.field}} from
  // being a placeholder, so it passes through as written.
  Write("bb",
        "bb.late\tretry\tlate: {cause}\tTry again.\t晚了：{cause}\t请重试。\n"
        "bb.x_2\t-\t{{node.field}} stays\t-\t{{node.field}} 不变\t-\n");
  // The files are named in reverse order, so the sorted keys expected below can't come from the
  // order of the arguments. Catalog::Find searches the keys by halves and needs them sorted.
  auto [status, output] = Generate({"bb", "aa"});
  ASSERT_EQ(status, 0) << output;
  std::string cc = base::ReadFile(dir_.path() + "/tables.cc");
  using Rows = std::vector<std::vector<std::string>>;
  auto tables = ReadBack(cc);
  EXPECT_EQ(tables["kKeys"], (Rows{{"aa.busy"}, {"aa.gone"}, {"bb.late"}, {"bb.x_2"}})) << cc;
  // Row i here belongs to key i of kKeys, as sentence, next step and action; a dash in the file
  // becomes an empty text.
  EXPECT_EQ(tables["kEn"], (Rows{{"busy", "Wait a minute.", "wait"},
                                 {"no thing {id}", "", ""},
                                 {"late: {cause}", "Try again.", "retry"},
                                 {"{{node.field}} stays", "", ""}}))
      << cc;
  EXPECT_EQ(tables["kZh"], (Rows{{"忙", "请等一分钟。", "wait"},
                                 {"没有 {id}", "", ""},
                                 {"晚了：{cause}", "请重试。", "retry"},
                                 {"{{node.field}} 不变", "", ""}}))
      << cc;
}

TEST_F(GenSayTest, RefusesFaultyFiles) {
  struct Case {
    const char* name;
    const char* rows;  // of aa.tsv, after its header (line 1)
    // Matched as a substring, so it may stop early, as the last case does before the path.
    const char* message;
  } cases[] = {
      {"columns", "aa.busy\t-\tbusy\t-\t忙\n", "aa.tsv:2: 5 columns, want 6"},
      {"empty cell", "aa.busy\t-\tbusy\t\t忙\t-\n",
       "aa.tsv:2: en_next: empty, or blank at an end (write - for none)"},
      {"no sentence", "aa.busy\t-\t-\t-\t忙\t-\n", "aa.tsv:2: a key without its sentence"},
      {"bad key", "aa.Busy\t-\tbusy\t-\t忙\t-\n", "aa.tsv:2: bad key 'aa.Busy'"},
      {"other module", "bb.late\t-\tlate\t-\t晚\t-\n", "aa.tsv:2: key bb.late belongs in bb.tsv"},
      {"order", "aa.gone\t-\tno thing {id}\t-\t没有\t-\naa.busy\t-\tbusy\t-\t忙\t-\n",
       "aa.tsv:3: key aa.busy after aa.gone: rows go in ascending byte order"},
      {"twice", "aa.busy\t-\tbusy\t-\t忙\t-\naa.busy\t-\tbusy\t-\t忙\t-\n",
       "aa.tsv:3: key aa.busy twice"},
      {"action", "aa.busy\tlater\tbusy\t-\t忙\t-\n", "aa.tsv:2: unknown action 'later'"},
      {"next in one language", "aa.busy\t-\tbusy\tWait.\t忙\t-\n",
       "aa.tsv:2: a next step in one language only"},
      {"malformed placeholder", "aa.busy\t-\tbusy {Id}\t-\t忙\t-\n",
       "aa.tsv:2: en: a malformed placeholder at '{Id}'"},
      {"unclosed placeholder", "aa.busy\t-\tbusy\t-\t忙 {id\t-\n",
       "aa.tsv:2: zh: a malformed placeholder at '{id'"},
      {"escaped line break", "aa.busy\t-\tbusy\\nnow\t-\t忙\t-\n",
       "aa.tsv:2: en: an escaped line break"},
      {"placeholder only in zh", "aa.busy\t-\tbusy\t-\t忙 {id}\t-\n",
       "aa.tsv:2: zh uses ['id'], which en does not"},
      {"not an argument", "aa.busy\t-\tbusy {id}\t-\t忙\t-\n",
       "aa.tsv:2: ['id'] not among the arguments of aa.busy"},
      {"catalogue key missing", "aa.busy\t-\tbusy\t-\t忙\t-\n",
       "catalogue.tsv:2: aa.gone has no row in "},
  };
  for (const Case& c : cases) {
    Write("aa", c.rows);
    auto [status, output] = Generate({"aa"});
    EXPECT_EQ(status, 1) << c.name;
    // The message is what tells the cases apart: many of these files also lack aa.gone, which is
    // enough for status 1 whether or not the intended fault was noticed.
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
  }
}

// By default a module whose file isn't named may be absent, as bb is here; with --strict its
// missing key is a fault.
TEST_F(GenSayTest, StrictAsksEveryModuleOfTheCatalogue) {
  Write("aa", kGoodA);
  auto [status, output] = Generate({"aa"});
  EXPECT_EQ(status, 0) << output;
  // The names bound above can't be declared again in this scope, so std::tie assigns the second
  // result to them.
  std::tie(status, output) = Generate({"aa"}, "--strict");
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("catalogue.tsv:4: bb.late has no row in sentences/bb.tsv"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace quav::fail::say
