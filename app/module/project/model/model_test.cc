/*
 * Pins the name key on pairs of input and expected key, and the joined form of a repository's
 * owner and name.
 */
#include "app/module/project/model/model.h"

#include <gtest/gtest.h>

#include <string>

namespace quav::project::model {
namespace {

TEST(ModelTest, NameKeyLowersEachCharacterAndKeepsWhatIsNotUTF8) {
  struct Case {
    std::string name, key;
  };
  // One character gives one character, so İ becomes a plain i with no combining dot after it. The
  // literals with \xff are split there because the B or b that follows is a hex digit and would be
  // read into the escape.
  const Case cases[] = {
      {"Orchard", "orchard"},
      {"ORCHARD site 2", "orchard site 2"},
      {"ÄRGER Öl", "ärger öl"},
      {"ΣΟΦΙΑ", "σοφια"},  // simple mapping: no final sigma
      {"İstanbul", "istanbul"},
      {"Straße", "straße"},
      {"日本", "日本"},
      {std::string("a\xff"
                   "B",
                   3),
       std::string("a\xff"
                   "b",
                   3)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NameKey(c.name), c.key) << c.name;
}

TEST(ModelTest, RepoFullIsOwnerSlashName) {
  EXPECT_EQ((Repo{.Owner = "Wren", .Name = "site.io"}).Full(), "Wren/site.io");
}

}  // namespace
}  // namespace quav::project::model
