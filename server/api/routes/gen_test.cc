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

Outcome Generate(const std::string& dir, const std::string& table) {
  std::string cmd = std::string(QUAV_PYTHON) + " " + base::testing::SourceDir() +
                    "/tools/gen_routes.py " + table + " " + dir + "/gen 2>&1";
  Outcome run;
  std::tie(run.output, run.status) = base::testing::RunShell(cmd);
  return run;
}

constexpr size_t kCLI = 4, kSummary = 5;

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
      {"session\tCreateSession\t", kSummary, "-", ""},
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
