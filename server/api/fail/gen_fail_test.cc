// The catalogue's generator as the build runs it: a real process over a small catalogue in a
// temporary folder, naming the constructors by the name column or by their keys, and refusing a
// faulty name with the file, the line and the fault.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::fail {
namespace {

class GenFailTest : public ::testing::Test {
 protected:
  // Runs the generator over a catalogue of these rows; the exit status, and its output.
  std::pair<int, std::string> Generate(const std::string& rows) {
    base::WriteFileAtomic(dir_.path() + "/catalogue.tsv",
                          "# key code field arguments english [name]\n" + rows);
    std::string cmd = std::string(QUAV_PYTHON) + " " + base::testing::SourceDir() +
                      "/tools/gen_fail.py " + dir_.path() + "/catalogue.tsv " + dir_.path() +
                      "/out >" + dir_.path() + "/output 2>&1";
    int status = std::system(cmd.c_str());
    std::string output = base::ReadFile(dir_.path() + "/output");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  std::string Header() { return base::ReadFile(dir_.path() + "/out/catalogue.h"); }

  base::TempDir dir_{"quav-gen-fail"};
};

TEST_F(GenFailTest, NamesByTheNameColumnOrByTheKey) {
  auto [status, output] = Generate(
      "aa.gone\tNOT_FOUND\t-\tid:%v\tno thing {id}\tAaNoSuchThing\n"
      "aa.busy_now\tUNAVAILABLE\t-\t-\tbusy\n"
      "aa.busy_2\tUNAVAILABLE\t-\t-\tbusy again\tAaBusyAgain\n"
      "bb.late\tbare\t-\tcause:nested\tlate: {cause}\tBbLateBy2Hours\n"
      "bb.host_s_token\tUNAUTHENTICATED\t-\t-\tthe host's token\tBbHostToken\n");
  ASSERT_EQ(status, 0) << output;
  std::string h = Header();
  EXPECT_NE(h.find("Error AaNoSuchThing(const Value& id);"), std::string::npos) << h;
  EXPECT_NE(h.find("Error AaBusyNow();"), std::string::npos) << h;
  // A key whose own name would not say what it refuses takes the name it is given.
  EXPECT_NE(h.find("Error AaBusyAgain();"), std::string::npos) << h;
  EXPECT_NE(h.find("Error BbHostToken();"), std::string::npos) << h;
  // A digit inside a name is words of it.
  EXPECT_NE(
      h.find("std::shared_ptr<const Reason> BbLateBy2Hours(std::shared_ptr<const Reason> cause);"),
      std::string::npos)
      << h;
  EXPECT_EQ(h.find("AaGone"), std::string::npos) << "a given name replaces the key's: " << h;
  // The entry carries the name the constructor has.
  std::string cc = base::ReadFile(dir_.path() + "/out/catalogue.cc");
  EXPECT_NE(cc.find("\"AaNoSuchThing\""), std::string::npos) << cc;
}

TEST_F(GenFailTest, RefusesFaultyNames) {
  struct Case {
    const char* name;
    const char* rows;  // after the header (line 1)
    const char* message;
  } cases[] = {
      {"lower case", "aa.gone\tNOT_FOUND\t-\t-\tgone\taaGone\n",
       "catalogue.tsv:2: bad name 'aaGone': a capital, then letters and digits"},
      {"underscore", "aa.gone\tNOT_FOUND\t-\t-\tgone\tAa_Gone\n",
       "catalogue.tsv:2: bad name 'Aa_Gone'"},
      {"digit first", "aa.gone\tNOT_FOUND\t-\t-\tgone\t2Gone\n",
       "catalogue.tsv:2: bad name '2Gone'"},
      {"empty", "aa.gone\tNOT_FOUND\t-\t-\tgone\t\n", "catalogue.tsv:2: bad name ''"},
      {"blank", "aa.gone\tNOT_FOUND\t-\t-\tgone\tAa Gone\n", "catalogue.tsv:2: bad name 'Aa Gone'"},
      {"seven columns", "aa.gone\tNOT_FOUND\t-\t-\tgone\tAaGone\tx\n",
       "catalogue.tsv:2: 7 columns, want 5 or 6"},
      {"another given name",
       "aa.gone\tNOT_FOUND\t-\t-\tgone\tAaMissing\naa.lost\tNOT_FOUND\t-\t-\tlost\tAaMissing\n",
       "catalogue.tsv:3: name AaMissing is also the name of aa.gone (line 2)"},
      {"a later key's name",
       "aa.gone\tNOT_FOUND\t-\t-\tgone\tAaLost\naa.lost\tNOT_FOUND\t-\t-\tlost\n",
       "catalogue.tsv:2: name AaLost is also the name of aa.lost (line 3)"},
      {"an earlier key's name",
       "aa.lost\tNOT_FOUND\t-\t-\tlost\naa.gone\tNOT_FOUND\t-\t-\tgone\tAaLost\n",
       "catalogue.tsv:3: name AaLost is also the name of aa.lost (line 2)"},
      // Keys worded alike no longer take a counter: one of them is given a name.
      {"keys worded alike", "aa.x_2y\tNOT_FOUND\t-\t-\tx\naa.x2y\tNOT_FOUND\t-\t-\ty\n",
       "catalogue.tsv:3: key aa.x2y gives the name AaX2y, as aa.x_2y does (line 2): give one of "
       "them a name"},
      // A name says what it refuses: no counter, no possessive's lone S.
      {"a given name ending in a digit", "aa.gone\tNOT_FOUND\t-\t-\tgone\tAaGone2\n",
       "catalogue.tsv:2: name AaGone2 ends in a digit: say in words what it refuses"},
      {"a key's name ending in a counter",
       "aa.gone\tNOT_FOUND\t-\t-\tgone\naa.gone_2\tNOT_FOUND\t-\t-\tgone\n",
       "catalogue.tsv:3: key aa.gone_2 gives the name AaGone2, which ends in a digit: give the row "
       "a name (its sixth column) that says what it refuses"},
      {"a key's name ending in a number", "aa.at_most_200\tNOT_FOUND\t-\t-\tat most 200\n",
       "catalogue.tsv:2: key aa.at_most_200 gives the name AaAtMost200, which ends in a digit"},
      {"a key's name with a possessive",
       "aa.harness_s_adapter_has_no\tNOT_FOUND\t-\t-\tthe harness's adapter has no goal\n",
       "catalogue.tsv:2: key aa.harness_s_adapter_has_no gives the name AaHarnessSAdapterHasNo, "
       "whose lone S is a possessive: give the row a name (its sixth column) that says what it "
       "refuses"},
      {"a key's name ending in a possessive",
       "aa.off_on_host_s\tNOT_FOUND\t-\t-\toff on the host's\n",
       "catalogue.tsv:2: key aa.off_on_host_s gives the name AaOffOnHostS, whose lone S"},
  };
  for (const Case& c : cases) {
    auto [status, output] = Generate(c.rows);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
  }
}

}  // namespace
}  // namespace quav::fail
