#include "app/module/session/dal/catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using model::CatalogCommand;
using store::Row;
using store::Tx;

class CatalogTest : public testing::SessionStoreTest {
 protected:
  void Put(const std::string& harness, const std::string& workdir, const std::string& config,
           const std::string& version, const std::vector<CatalogCommand>& commands, int64_t at_ms) {
    Write([&](Tx& tx) {
      PutCatalog(tx, harness, workdir, config, version, commands, base::FromUnixMilli(at_ms));
    });
  }
  std::optional<FoundCatalog> Of(const std::string& harness, const std::string& workdir,
                                 const std::string& config) {
    std::optional<FoundCatalog> got;
    Read([&](Tx& tx) { got = CatalogOf(tx, harness, workdir, config); });
    return got;
  }
  std::string Stored(const std::string& harness, const std::string& workdir) {
    std::string text = "<none>";
    Read([&](Tx& tx) {
      tx.Query("SELECT commands FROM session_command_catalog WHERE harness = ? AND workdir = ?",
               {harness, workdir}, [&](const Row& r) { text = r.Text(0); });
    });
    return text;
  }
};

TEST_F(CatalogTest, SecondPutReplacesTheFirst) {
  Put("claude", "/w", "cfg1", "1.0", {{"review", "", "", {}}}, 1000);
  Put("claude", "/w", "cfg1", "1.1", {{"init", "make notes", "", {}}, {"compact", "", "", {}}},
      2000);
  EXPECT_EQ(Count(*store_, "SELECT count(*) FROM session_command_catalog"), 1);
  auto got = Of("claude", "/w", "cfg1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Exact);
  EXPECT_EQ(got->Catalog.Harness, "claude");
  EXPECT_EQ(got->Catalog.Workdir, "/w");
  EXPECT_EQ(got->Catalog.Config, "cfg1");
  EXPECT_EQ(got->Catalog.Version, "1.1");
  EXPECT_EQ(got->Catalog.UpdatedAt, base::FromUnixMilli(2000));
  ASSERT_EQ(got->Catalog.Commands.size(), 2u);
  EXPECT_EQ(got->Catalog.Commands[0].Name, "init");
  EXPECT_EQ(got->Catalog.Commands[0].Description, "make notes");
  EXPECT_EQ(got->Catalog.Commands[1].Name, "compact");
}

TEST_F(CatalogTest, CommandsAsStored) {
  struct Case {
    std::vector<CatalogCommand> commands;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{{"help", "", "", {}}}, "[{\"name\":\"help\"}]"},
      {{{"model", "pick a model", "<name>", {"m", "mdl"}}},
       "[{\"name\":\"model\",\"description\":\"pick a model\",\"argument_hint\":\"<name>\","
       "\"aliases\":[\"m\",\"mdl\"]}]"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string dir = fmt::format("/w{}", i++);
    Put("codex", dir, "c", "", c.commands, 10);
    EXPECT_EQ(Stored("codex", dir), c.want);
    auto got = Of("codex", dir, "c");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Catalog.Commands.size(), c.commands.size()) << c.want;
    for (size_t k = 0; k < c.commands.size(); ++k) {
      EXPECT_EQ(got->Catalog.Commands[k].Name, c.commands[k].Name);
      EXPECT_EQ(got->Catalog.Commands[k].Description, c.commands[k].Description);
      EXPECT_EQ(got->Catalog.Commands[k].ArgumentHint, c.commands[k].ArgumentHint);
      EXPECT_EQ(got->Catalog.Commands[k].Aliases, c.commands[k].Aliases);
    }
  }
}

TEST_F(CatalogTest, ElsewhereFallsBackToTheHarnessNewest) {
  Put("claude", "/a", "c1", "1", {{"a", "", "", {}}}, 3000);
  Put("claude", "/b", "c1", "2", {{"b", "", "", {}}}, 5000);  // the newest
  Put("claude", "/c", "c1", "3", {{"c", "", "", {}}}, 4000);  // written last
  Put("codex", "/z", "c1", "9", {{"z", "", "", {}}}, 9000);   // another harness's
  struct Case {
    const char* workdir;
    const char* config;
    bool exact;
    const char* version;
  };
  const Case cases[] = {
      {"/a", "c1", true, "1"},
      {"/c", "c1", true, "3"},
      {"/never", "c1", false, "2"},
      {"/a", "other config", false, "2"},
  };
  for (const Case& c : cases) {
    auto got = Of("claude", c.workdir, c.config);
    ASSERT_TRUE(got) << c.workdir;
    EXPECT_EQ(got->Exact, c.exact) << c.workdir << " " << c.config;
    EXPECT_EQ(got->Catalog.Version, c.version) << c.workdir << " " << c.config;
  }
  EXPECT_FALSE(Of("kimi", "/a", "c1"));
}

TEST_F(CatalogTest, UndecodableCommandsReadAsNone) {
  Put("claude", "/w", "c", "1", {{"a", "", "", {}}}, 10);
  for (const char* text : {"", "not json", "null", "{\"name\":\"a\"}", "[\"a\"]", "[{}, 3]"}) {
    Write([&](Tx& tx) { tx.Exec("UPDATE session_command_catalog SET commands = ?", text); });
    auto got = Of("claude", "/w", "c");
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(got->Catalog.Commands.empty()) << text;
    EXPECT_EQ(got->Catalog.Version, "1");
  }
}

// What stored commands read back as, written again: a member of another kind reads as empty and
// an alias that is not a text is passed over, but an element that is not an object, or a text
// that is not strict JSON, leaves no commands at all.
TEST_F(CatalogTest, StoredCommandsReadBack) {
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {R"( [{"name":"a"}] )", R"([{"name":"a"}])"},
      {R"([{"name":"a","description":null,"argument_hint":5,"aliases":null,"x":{"y":[]}}])",
       R"([{"name":"a"}])"},
      {R"([{"name":5,"description":["d"],"Name":"b"}])", R"([{"name":""}])"},
      {R"([{"name":"a","aliases":["x",1,null,"",{"y":"z"},["w"],"v"]}])",
       R"([{"name":"a","aliases":["x","","v"]}])"},
      {R"([{"name":"a","aliases":"x"}])", R"([{"name":"a"}])"},
      {R"([{"name":"a","aliases":{"x":"y"}}])", R"([{"name":"a"}])"},
      {R"([{"name":"a","name":5},{"name":5,"name":"b"}])", R"([{"name":""},{"name":"b"}])"},
      {R"([{"name":"a","aliases":["x"],"aliases":7}])", R"([{"name":"a"}])"},
      {R"([{"name":"\u0061\ud83d\ude00"}])", "[{\"name\":\"a\xf0\x9f\x98\x80\"}]"},
      {"[{}, null]", "[]"},
      {R"([{"name":"a"},"b"])", "[]"},
      {R"([{"name":"a"}] [])", "[]"},
      {"[{\"name\":\"\xff\"}]", "[]"},
      {"[{\"x\":\"\xed\xa0\x80\"}]", "[]"},
      {R"([{"name":"\ud800"}])", "[]"},
      {R"([{"name":"a","x":1e999}])", "[]"},
      {"[{\"name\":\"a\x01\"}]", "[]"},
      {R"([{"name":"a","aliases":[}]}])", "[]"},
  };
  Put("claude", "/w", "c", "1", {}, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Write([&](Tx& tx) { tx.Exec("UPDATE session_command_catalog SET commands = ?", c.stored); });
    auto got = Of("claude", "/w", "c");
    ASSERT_TRUE(got);
    EXPECT_EQ(model::JSONText(got->Catalog.Commands), c.want);
  }
}

TEST_F(CatalogTest, CommandsThatDoNotEncodeWriteNothing) {
  Put("claude", "/w", "c", "1", {{"a", "", "", {}}}, 10);
  auto failure = Failure([&] { Put("claude", "/w", "c", "2", {{"bad\xff", "", "", {}}}, 20); });
  EXPECT_EQ(failure.text(), "command catalogue: the commands do not encode");
  EXPECT_EQ(Stored("claude", "/w"), "[{\"name\":\"a\"}]");
  EXPECT_EQ(Of("claude", "/w", "c")->Catalog.Version, "1");
}

}  // namespace
}  // namespace quav::session::dal
