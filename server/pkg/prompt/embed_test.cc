/*
 * Checks the embedded template files against the files in the source tree, then parses a set from
 * the embedded copy and executes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/build_tree_testing.h"
#include "base/file.h"
#include "server/pkg/prompt/prompt.h"
#include "server/pkg/prompt/testdata_files.h"

namespace quav::prompt {
namespace {

const std::string kTestdata = base::testing::SourceDir() + "/server/pkg/prompt/testdata/";

TEST(EmbedTest, HoldsTheFilesByteForByte) {
  const Files& files = testdata::EmbeddedFiles();
  // An exact count makes a surplus embedded file fail too, which the lookups below would not
  // notice.
  ASSERT_EQ(files.size(), 4u);
  for (const char* path : {"prompts/greeting.tmpl", "prompts/lists.tmpl", "prompts/bytes.tmpl",
                           "other/skipped.tmpl"}) {
    auto it = files.find(path);
    ASSERT_NE(it, files.end()) << path;
    EXPECT_EQ(it->second, base::ReadFile(kTestdata + path)) << path;
  }
}

TEST(EmbedTest, ASetFromTheEmbeddedFiles) {
  // other/skipped.tmpl does not parse; the pattern leaves it out.
  Set set = Must(testdata::EmbeddedFiles(), "prompts/*.tmpl");
  EXPECT_EQ(set.Text("greeting.tmpl", Value::Map{{"Names", Value::List{"Ann", "Bo"}}}),
            "Hello, Ann, Bo.");
  EXPECT_EQ(set.Text("names", Value::List{"x"}), "x");

  std::string want = base::ReadFile(kTestdata + "prompts/bytes.tmpl");
  // The action is ten bytes of source and writes the one character that its escape stands for; the
  // rest of the file must come out unchanged.
  want.replace(want.find("{{\"\\x41\"}}"), 10, "A");
  want.pop_back();  // its final line feed
  EXPECT_EQ(set.Text("bytes.tmpl"), want);
  // Without a CR LF in the file, the comparison above would prove nothing about carriage returns
  // being kept.
  EXPECT_NE(want.find("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quav::prompt
