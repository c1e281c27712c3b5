// The route table's generator as the build runs it, over the real table with one row changed: a
// faulty summary stops it with the row's line and the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"

namespace quav::routes {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', at)) {
    out.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  out.push_back(line.substr(at));
  return out;
}

std::string Row(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& c : cells) out += (out.empty() ? "" : "\t") + c;
  return out;
}

Outcome Generate(const std::string& dir, const std::string& table, const std::string& idl = "") {
  std::string cmd = std::string(QUAV_PYTHON) + " " + base::testing::SourceDir() +
                    "/tools/gen_routes.py " + table + " " + dir + "/gen" +
                    (idl.empty() ? "" : " --idl " + idl) + " 2>&1";
  Outcome run;
  std::tie(run.output, run.status) = base::testing::RunShell(cmd);
  return run;
}

constexpr size_t kCLI = 4, kSummary = 5, kSummaryZh = 6;

// Writes the table of lines to path with one cell of the first row that begins with `row` given
// the text `with`; the row's line number, 0 when no row begins so.
size_t WriteChanged(const std::vector<std::string>& lines, const std::string& path,
                    std::string_view row, size_t column, const std::string& with) {
  std::ofstream out(path, std::ios::trunc);
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (at == 0 && line.starts_with(row)) {
      at = i + 1;
      std::vector<std::string> cells = Cells(line);
      cells.at(column) = with;
      line = Row(cells);
    }
    out << line << "\n";
  }
  return at;
}

TEST(GenRoutesTest, AFaultySummaryStopsItWithItsLine) {
  struct Case {
    const char* row;   // the start of the row changed
    size_t column;     // the cell replaced
    std::string with;  // its new text
    std::string says;  // after "<file>:<line>: "; empty when the table passes
  };
  const Case cases[] = {
      {"session\tCreateSession\t", kCLI, "-", "a summary without command-line words"},
      {"session\tCreateSession\t", kSummary, "Start a \x1b[1mchat\x1b[0m.",
       "summary 'Start a \\x1b[1mchat\\x1b[0m.' holds a control character"},
      {"session\tCreateSession\t", kSummary, "Start a chat\x7f.",
       "summary 'Start a chat\\x7f.' holds a control character"},
      {"session\tCreateSession\t", kSummary, std::string(201, 'a'),
       "summary of 201 characters, more than 200"},
      {"session\tCreateSession\t", kSummary, std::string(200, 'a'), ""},
      // The second of the two services whose rows share these words.
      {"project\tListOrgSettings\t", kSummary, "List them.",
       "summary of 'org settings' differs from the one on line "},
      // The two languages come together: a noun's help is said in one of them whole.
      {"session\tCreateSession\t", kSummary, "-",
       "a summary in one language only: give summary and summary_zh together"},
      {"session\tCreateSession\t", kSummaryZh, "-",
       "a summary in one language only: give summary and summary_zh together"},
      {"session\tCreateSession\t", kSummaryZh, "开始\x7f。",
       "summary_zh '开始\\x7f。' holds a control character"},
      {"session\tCreateSession\t", kSummaryZh, std::string(201, 'a'),
       "summary_zh of 201 characters, more than 200"},
      {"project\tListOrgSettings\t", kSummaryZh, "列出它们。",
       "summary_zh of 'org settings' differs from the one on line "},
  };
  const std::string real = base::testing::SourceDir() + "/server/api/routes/routes.tsv";
  const std::vector<std::string> lines = Lines(real);
  base::TempDir dir("gen-routes");
  const std::string path = dir.path() + "/routes.tsv";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.with);
    size_t at = WriteChanged(lines, path, k.row, k.column, k.with);
    ASSERT_NE(at, 0u) << "no row begins with " << k.row;
    Outcome run = Generate(dir.path(), path);
    if (k.says.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(path + ":" + std::to_string(at) + ": " + k.says), std::string::npos)
        << run.output;
  }
  // The real table passes.
  Outcome run = Generate(dir.path(), real);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.path() + "/gen/table.cc"));
}

// Every flag of a route command says what its value is: a field of a request with command-line
// words that has no doc comment stops the build with its file and line; the command id and the
// path parameters, which take no flag row, need none.
TEST(GenRoutesTest, AFlagWithoutWordsStopsItWithItsLine) {
  const std::string table = base::testing::SourceDir() + "/server/api/routes/routes.tsv";
  const std::string real = base::testing::SourceDir() + "/server/api/idl/session.thrift";
  const std::vector<std::string> lines = Lines(real);
  base::TempDir dir("gen-routes");
  std::string others;
  for (const auto& entry : fs::directory_iterator(base::testing::SourceDir() + "/server/api/idl")) {
    if (entry.path().filename() != "session.thrift") others += " " + entry.path().string();
  }
  struct Case {
    std::string_view field;  // the field line of CreateSessionRequest whose words go
    std::string says;        // empty when the table passes
  };
  const Case cases[] = {
      {"  4: optional string title",
       "CreateSessionRequest.title, a flag of quav session create, "
       "has no words: say what its value is in a /// comment above it"},
      {"", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.field));
    const std::string path = dir.path() + "/session.thrift";
    std::ofstream out(path, std::ios::trunc);
    size_t at = 0;
    bool in_record = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("struct ")) in_record = lines[i] == "struct CreateSessionRequest {";
      // The doc comment right above the field is left out.
      if (in_record && !k.field.empty() && i + 1 < lines.size() &&
          lines[i + 1].starts_with(k.field) && lines[i].find("///") != std::string::npos) {
        continue;
      }
      if (in_record && !k.field.empty() && lines[i].starts_with(k.field)) at = i;
      out << lines[i] << "\n";
    }
    out.close();
    Outcome run = Generate(dir.path(), table, path + others);
    if (k.says.empty()) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    ASSERT_NE(at, 0u) << "no field line begins with " << k.field;
    EXPECT_EQ(run.status, 1);
    // The field's line in the file written, one doc line shorter before it.
    EXPECT_NE(run.output.find(path + ":" + std::to_string(at) + ": " + k.says), std::string::npos)
        << run.output;
  }
}

// The operations' record types are indices that one switch turns into descriptions: the table
// holds no array of their addresses, which the loader would write at each start.
TEST(GenRoutesTest, RecordTypesAreNoArrayOfAddresses) {
  base::TempDir dir("gen-routes");
  Outcome run = Generate(dir.path(), base::testing::SourceDir() + "/server/api/routes/routes.tsv");
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(dir.path() + "/gen/table.cc");
  std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(table.find("\n    &"), std::string::npos);
  EXPECT_NE(table.find("\n    case 0: return &api::k"), std::string::npos);
}

}  // namespace
}  // namespace quav::routes
