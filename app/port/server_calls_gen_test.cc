// The typed calls' generator as the build runs it, over the real route table with one row of the
// real table of calls changed: a faulty row stops it with the row's line and the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"

namespace quav::port {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 until a run fills it, so an unfilled outcome passes for neither the 0 nor the 1 the
  // test expects.
  int status = -1;
  std::string output;
};

// A file that cannot be opened gives no lines, which the test then notices because no row is found
// to replace.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The generator's error stream is folded into its output by 2>&1, since the test looks for the
// fault's text there. The generated sources go to the "gen" directory under `dir`.
Outcome Generate(const std::string& dir, const std::string& calls) {
  const std::string src = base::testing::SourceDir();
  const std::string cmd = std::string(QUAV_PYTHON) + " " + src + "/tools/gen_server.py calls " +
                          calls + " " + src + "/server/api/routes/routes.tsv " + dir + "/gen 2>&1";
  Outcome run;
  std::tie(run.output, run.status) = base::testing::RunShell(cmd);
  return run;
}

TEST(GenServerCallsTest, AFaultyRowStopsItWithItsLine) {
  struct Case {
    const char* row;                // the start of the row replaced
    // A vector rather than six fixed cells, so that a case can also give a row of the wrong width,
    // as the four-cell one does.
    std::vector<const char*> with;  // the cells of the whole row in its place
    const char* says;               // after "<file>:<line>: "
  };
  // Each case changes one row and leaves the rest of the real table intact, so the fault reported
  // can come only from that row. Renaming SignUp to Login, for instance, makes it collide with the
  // table's own Login.
  const Case cases[] = {
      {"OfferAgents\t",
       {"OfferAgents", "sessions", "OfferAgent", "yes", "-", "-"},
       "the route table has no sessions.OfferAgent"},
      {"OfferAgents\t",
       {"OfferAgents", "session", "-", "yes", "-", "-"},
       "'session' is not a service of the account server"},
      {"SignUp\t", {"SignUp", "identity", "-", "no", "-", "-"}, "token is 'no', not yes or -"},
      {"SignUp\t", {"Login", "identity", "SignUp", "-", "-", "-"}, "call Login twice"},
      {"SignUp\t", {"signUp", "identity", "SignUp", "-", "-", "-"}, "bad call name 'signUp'"},
      {"ReadSessionOpFile\t",
       {"ReadSessionOpFile", "sessions", "-", "yes", "20MB", "-"},
       "bad limit '20MB'"},
      {"SignUp\t", {"SignUp", "identity", "-", "-"}, "4 columns, want 6"},
      {"GetMe\t",
       {"GetMe", "identity", "-", "yes", "-", "typed"},
       "reading is 'typed', not route, apart, whole or -"},
  };
  const std::string real = base::testing::SourceDir() + "/app/port/server_calls.tsv";
  const std::vector<std::string> lines = Lines(real);
  base::TempDir dir("gen-server");
  for (const Case& k : cases) {
    std::string with;
    // Joins the cells with tabs: the separator is put before each cell except the first, when
    // `with` is still empty.
    for (const char* cell : k.with) with += (with.empty() ? "" : "\t") + std::string(cell);
    SCOPED_TRACE(with);
    const std::string path = dir.path() + "/server_calls.tsv";
    // Every case writes the same path, so the previous case's table is truncated first.
    std::ofstream out(path, std::ios::trunc);
    // The replaced row's line number, counted from 1 as the generator reports it; 0 means not
    // found yet.
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      // rfind from position 0 is a prefix test, and the tab that ends k.row keeps a longer name
      // with the same beginning from matching. Once `at` is set, later rows are copied unchanged.
      const bool hit = at == 0 && lines[i].rfind(k.row, 0) == 0;
      if (hit) at = i + 1;
      out << (hit ? with : lines[i]) << "\n";
    }
    // Flushes the table to disk before the generator, a separate process, reads it.
    out.close();
    // Without a replaced row the generator would see the unchanged table, and the case would test
    // nothing.
    ASSERT_NE(at, 0u) << "no row begins with " << k.row;
    Outcome run = Generate(dir.path(), path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(path + ":" + std::to_string(at) + ": " + k.says), std::string::npos)
        << run.output;
  }
  // The real table passes.
  Outcome run = Generate(dir.path(), real);
  // The control for the cases above: it shows that their failures come from the changed row and
  // not from the way the generator is run.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.path() + "/gen/server_calls.cc"));
}

}  // namespace
}  // namespace quav::port
