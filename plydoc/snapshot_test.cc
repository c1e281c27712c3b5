/*
 * Opens small folders written to temporary directories and checks what comes back: the effective
 * tree, the record of each file read, the origin that Inspect gives for a pointer, and the code
 * and wording of refusals. Most tests go through open with a hand-made variable map, so the result
 * does not hang on the variables of the machine; the tests named Open that need the real
 * environment set and unset a variable around the call. A folder's path differs from run to run,
 * so expected texts hold "$D" and WithDir puts the path in before the comparison. Tests of
 * pathInFolder, documentKey and sortedGrafts at the end need no folder, as they work on their
 * arguments alone.
 */
#include "plydoc/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/path.h"
#include "plydoc/error.h"
#include "plydoc/fixture_test.h"
#include "plydoc/include.h"
#include "plydoc/source.h"

namespace plydoc {
namespace {

using fixture::Failure;
using fixture::TempDir;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Replaces every "D" placeholder "$D" in the text by the folder.
std::string WithDir(std::string text, const std::string& dir) {
  // The search goes on behind the text just put in, so a folder path that itself held "$D" would
  // not be expanded again without end. With the folder "/t", "$D/a $D/b" becomes "/t/a $D/b", the
  // search resumes at 2 and finds the next one at 5.
  for (size_t at = text.find("$D"); at != std::string::npos;
       at = text.find("$D", at + dir.size())) {
    text.replace(at, 2, dir);
  }
  return text;
}

// Reduces each reference to its document and pointer with the order kept, so one EXPECT_EQ
// compares a whole chain. The order matters: the outermost include comes first.
std::vector<std::pair<std::string, std::string>> RefPairs(const std::vector<Reference>& chain) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : chain) out.emplace_back(r.Document, r.Pointer);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An entrypoint.json that includes a YAML and a TOML document, two env files, and interpolation
// with defaults and from the process.
class ConfigFolder : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object and runs this for each test, so a test may overwrite a
  // file of the folder without the others seeing it.
  void SetUp() override {
    // Covers the spellings one by one: a default that loses to a set variable (HOST_NAME), one
    // that is used (PORT), a bare reference inside a longer string ($HOME/x), and the escapes "@@"
    // and "$$", which stand for one literal character each.
    dir_.Write("entrypoint.json", R"({
  "host": {"name": "${HOST_NAME:-localhost}", "port": "${PORT:-8080}", "home": "$HOME/x",
           "token": "${TOKEN}"},
  "db": "@file:conf/db.yaml",
  "cache": "@file:cache.toml",
  "note": "@@file:not-an-include",
  "price": "$$5"
})");
    // The include is relative to conf/, where this document lies, not to the opened folder:
    // "../cache.toml" leads to the same cache.toml that the entrypoint includes directly.
    dir_.Write("conf/db.yaml",
               "port: 5432\n"
               "user: ${DB_USER}\n"
               "replica: \"@file:../cache.toml\"\n");
    // The unquoted date is a TOML date-time, a type that JSON lacks; EffectiveTree expects it in
    // the tree as a string with the same text.
    dir_.Write("cache.toml",
               "size = 64\n"
               "url = \"redis://${CACHE_HOST:-127.0.0.1}:6379\"\n"
               "when = 1979-05-27T07:32:00Z\n");
    // DB_USER and TOKEN have no default and are absent from the map that OpenIt passes, so without
    // this file the load would be refused for a missing variable.
    dir_.Write("a.env", "DB_USER=admin\nTOKEN=secret\n");
    dir_.Write("b.env", "CACHE_HOST=cache.local\n");
  }

  // PORT is in neither this map nor the env files, which is what makes its default apply. The live
  // source stays empty because it serves only commits, and no test here makes one.
  Snapshot OpenIt() { return open(dir_.path(), {{"HOME", "/home/u"}, {"HOST_NAME", "box"}}, {}); }

  TempDir dir_;
};

TEST_F(ConfigFolder, EffectiveTree) {
  Snapshot s = OpenIt();
  EXPECT_EQ(s.Dir, dir_.path());
  // Used twice in the expected tree: the document is included at /cache and again at /db/replica,
  // and both places must hold equal values.
  Value cache(Object{{"size", int64_t{64}},
                     {"url", "redis://cache.local:6379"},
                     {"when", "1979-05-27T07:32:00Z"}});
  // A string that is one whole reference takes the type its text reads as: "${PORT:-8080}" becomes
  // the integer 8080, not the string "8080". A reference within other text leaves a string, as
  // "/home/u/x" does.
  Value want(Object{
      {"host",
       Object{
           {"name", "box"}, {"port", int64_t{8080}}, {"home", "/home/u/x"}, {"token", "secret"}}},
      {"db", Object{{"port", int64_t{5432}}, {"user", "admin"}, {"replica", cache}}},
      {"cache", cache},
      {"note", "@file:not-an-include"},
      {"price", "$5"},
  });
  EXPECT_EQ(s.Tree, want);
}

TEST_F(ConfigFolder, DocumentsKeysRevisionsAndGrafts) {
  Snapshot s = OpenIt();
  // Documents is a map ordered by key, so this list comes out in byte order, whatever the order in
  // which the load read the files.
  std::vector<std::string> keys;
  for (const auto& [k, d] : s.Documents) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.env", "b.env", "cache.toml", "conf/db.yaml",
                                            "entrypoint.json"}));

  struct Want {
    std::string key, format;
    bool writable;
  };
  // Only the JSON document is writable; openCaptured derives the flag from the format alone. Every
  // file lies within the folder, so each path is the folder, a slash and the key.
  for (const auto& w : std::vector<Want>{{"a.env", "env", false},
                                         {"b.env", "env", false},
                                         {"cache.toml", "toml", false},
                                         {"conf/db.yaml", "yaml", false},
                                         {"entrypoint.json", "json", true}}) {
    const Document& d = s.Documents.at(w.key);
    EXPECT_EQ(d.Key, w.key);
    EXPECT_EQ(d.Path, dir_.path() + "/" + w.key);
    EXPECT_EQ(d.Format, w.format);
    EXPECT_EQ(d.Writable, w.writable) << w.key;
  }
  // An env file feeds variables and is not placed anywhere in the tree, so it is recorded as a
  // document without grafts.
  EXPECT_TRUE(s.Documents.at("a.env").Grafts.empty());

  const auto& entry = s.Documents.at("entrypoint.json").Grafts;
  // The fatal ASSERT stops the test before an index past the end of an unexpected list. The one
  // graft is the one loadTree records for the entrypoint: the empty pointer, which is the root,
  // with no include leading to it.
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0].Effective, "");
  EXPECT_TRUE(entry[0].Chain.empty());

  const auto& db = s.Documents.at("conf/db.yaml").Grafts;
  ASSERT_EQ(db.size(), 1u);
  EXPECT_EQ(db[0].Effective, "/db");
  // The chain names documents by key, not by path: openCaptured rewrites each reference with
  // documentKey before it stores the document.
  EXPECT_EQ(RefPairs(db[0].Chain), (Pairs{{"entrypoint.json", "/db"}}));

  // Included at two places: one document, two grafts sorted by their effective pointers.
  const auto& cache = s.Documents.at("cache.toml").Grafts;
  // "/cache" sorts before "/db/replica" by bytes. The second chain has two steps, since that place
  // is reached through conf/db.yaml, and each pointer is relative to the document that holds the
  // include.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].Effective, "/cache");
  EXPECT_EQ(RefPairs(cache[0].Chain), (Pairs{{"entrypoint.json", "/cache"}}));
  EXPECT_EQ(cache[1].Effective, "/db/replica");
  EXPECT_EQ(RefPairs(cache[1].Chain),
            (Pairs{{"entrypoint.json", "/db"}, {"conf/db.yaml", "/replica"}}));

  // A revision is the digest of the file's bytes (sha256sum of "DB_USER=admin\nTOKEN=secret\n"
  // would do as well; here a second snapshot must agree and one changed byte must show).
  Snapshot again = OpenIt();
  // Opening the unchanged folder twice must give equal revisions, so nothing but the content, such
  // as a time of reading, may go into them.
  for (const auto& [k, d] : s.Documents) EXPECT_EQ(again.Documents.at(k).Revision, d.Revision);
  // Changes one digit, 5432 to 5433, and leaves the length as it was, so a revision that merely
  // followed the size would not pass.
  dir_.Write("conf/db.yaml",
             "port: 5433\n"
             "user: ${DB_USER}\n"
             "replica: \"@file:../cache.toml\"\n");
  Snapshot changed = OpenIt();
  for (const auto& [k, d] : s.Documents) {
    // Compares two booleans so that one line covers both outcomes: for conf/db.yaml the revisions
    // must differ (false == false), for every other key they must agree (true == true).
    EXPECT_EQ(changed.Documents.at(k).Revision == d.Revision, k != "conf/db.yaml") << k;
  }
}

TEST(Revision, IsTheDigestOfTheBytes) {
  TempDir dir;
  dir.Write("entrypoint.json", "{\"a\": 1}\n");
  dir.Write("x.env", "X=1\n");
  Snapshot s = open(dir.path(), {}, {});
  // The expected digests belong to the exact bytes written above, final newline included. Editing
  // either text means working out its digest again, here and in the JSON below.
  EXPECT_EQ(s.Documents.at("entrypoint.json").Revision,
            "sha256:e8c628edc9968ef0c668f54e0ba2636b35503357eb1aca0ddc828aeace432f67");
  EXPECT_EQ(s.Documents.at("x.env").Revision,
            "sha256:7169412703c3edbf2de7c2dcd1fb1476dea91d7c951621eb2e3b79c06a3d174e");
  // Fixes the whole serialised form, member order included. Grafts are written even when empty, as
  // for x.env, and the entrypoint's graft shows as an empty pointer with an empty chain.
  EXPECT_EQ(ToJSON(s),
            WithDir(R"({"dir":"$D","tree":{"a":1},"documents":{"entrypoint.json":{"key":)"
                    R"("entrypoint.json","path":"$D/entrypoint.json","format":"json","revision":)"
                    R"("sha256:e8c628edc9968ef0c668f54e0ba2636b35503357eb1aca0ddc828aeace432f67",)"
                    R"("writable":true,"grafts":[{"effective":"","chain":[]}]},"x.env":{"key":)"
                    R"("x.env","path":"$D/x.env","format":"env","revision":)"
                    R"("sha256:7169412703c3edbf2de7c2dcd1fb1476dea91d7c951621eb2e3b79c06a3d174e",)"
                    R"("writable":false,"grafts":[]}}})",
                    dir.path()));
}

TEST(Entrypoint, IsANameThatLeadsToSomething) {
  // A link counts as what it leads to; a link to nothing does not.
  TempDir dir;
  // The real document lies in a subfolder, where its own name cannot count as an entrypoint; only
  // the links made in the folder itself do.
  std::string target = dir.Write("elsewhere/real.yaml", "a: 1\n");
  auto link = [&](const std::string& to, const std::string& name) {
    std::filesystem::create_symlink(to, dir.path() + "/" + name);
  };
  // The first link leads to nothing, so findEntrypoint passes over it and finds just
  // entrypoint.yaml. Were a dangling link counted, the load would be refused for two entrypoints.
  link(dir.path() + "/gone.json", "entrypoint.json");
  link(target, "entrypoint.yaml");
  Snapshot s = open(dir.path(), {}, {});
  EXPECT_EQ(s.Tree, Value(Object{{"a", int64_t{1}}}));
  // The recorded path is that of the link in the folder, not of the file it leads to.
  EXPECT_EQ(s.entrypointPath(), dir.path() + "/entrypoint.yaml");

  // This removes the link itself and not a target. The new link of the same name leads to a real
  // file, so now two names count, even though both lead to one document.
  std::filesystem::remove(dir.path() + "/entrypoint.json");
  link(target, "entrypoint.json");
  auto [code, msg] = Failure([&] { open(dir.path(), {}, {}); });
  EXPECT_EQ(code, E_MULTIPLE_ENTRYPOINTS);
  EXPECT_EQ(msg, WithDir("2 entrypoint files in \"$D\": [$D/entrypoint.json $D/entrypoint.yaml]",
                         dir.path()));

  // A folder, or a link to one, under an entrypoint's name is no document the load may pass
  // over for another: it counts, and is refused when read.
  std::filesystem::remove(dir.path() + "/entrypoint.json");
  // Three names remain: the link entrypoint.yaml from before, a folder and a link to a folder. The
  // message lists them sorted by path, hence .toml, .yaml, .yml.
  std::filesystem::create_directory(dir.path() + "/entrypoint.yml");
  link(dir.path() + "/elsewhere", "entrypoint.toml");
  std::tie(code, msg) = Failure([&] { open(dir.path(), {}, {}); });
  EXPECT_EQ(code, E_MULTIPLE_ENTRYPOINTS);
  EXPECT_EQ(msg, WithDir("3 entrypoint files in \"$D\": [$D/entrypoint.toml $D/entrypoint.yaml "
                         "$D/entrypoint.yml]",
                         dir.path()));
}

TEST_F(ConfigFolder, InspectIncludedValues) {
  Snapshot s = OpenIt();
  // The include sits at /db, so the rest of the pointer, "/port", is the place within
  // conf/db.yaml. The document is YAML, which makes the value not writable.
  Origin o = s.Inspect("/db/port");
  EXPECT_EQ(ToJSON(o),
            R"({"effective":"/db/port","document":"conf/db.yaml","pointer":"/port",)"
            R"("authored":5432,"chain":[{"document":"entrypoint.json","pointer":"/db"}],)"
            R"("variables":[],"writable":false})");

  // At the very place of an include the answer is the included document at its root, not the
  // "@file:" string of the entrypoint.
  o = s.Inspect("/db");
  EXPECT_EQ(o.Document, "conf/db.yaml");
  EXPECT_EQ(o.Pointer, "");
  // The authored value is the document as written: the reference in user is not replaced and the
  // nested include is still a string, while the port already has its parsed type.
  EXPECT_EQ(o.Authored, Value(Object{{"port", int64_t{5432}},
                                     {"user", "${DB_USER}"},
                                     {"replica", "@file:../cache.toml"}}));

  // Two includes deep: /db leads to conf/db.yaml and its /replica to cache.toml, which leaves
  // "/url". The same value seen as /cache/url would have a chain of one step.
  o = s.Inspect("/db/replica/url");
  EXPECT_EQ(o.Document, "cache.toml");
  EXPECT_EQ(o.Pointer, "/url");
  EXPECT_EQ(o.Authored, Value("redis://${CACHE_HOST:-127.0.0.1}:6379"));
  EXPECT_EQ(RefPairs(o.Chain), (Pairs{{"entrypoint.json", "/db"}, {"conf/db.yaml", "/replica"}}));
  ASSERT_EQ(o.Variables.size(), 1u);
  // The reference carries a default, yet the origin is the env file that sets the variable: a
  // default counts only when nothing sets it.
  EXPECT_EQ(ToJSON(o.Variables[0]), R"({"name":"CACHE_HOST","origin":"file","file":"b.env"})");

  // The empty pointer is the whole tree, authored by the entrypoint, whose chain is empty because
  // no include leads to it.
  o = s.Inspect("");
  EXPECT_EQ(o.Document, "entrypoint.json");
  EXPECT_TRUE(o.Chain.empty());
  EXPECT_TRUE(o.Writable);
  EXPECT_TRUE(o.Authored.Find("db") != nullptr);

  // The tree holds one "@" here and the authored text both, so an edit starting from the authored
  // value keeps the escape.
  o = s.Inspect("/note");
  EXPECT_EQ(o.Document, "entrypoint.json");
  EXPECT_EQ(o.Authored, Value("@@file:not-an-include"));
}

TEST_F(ConfigFolder, InspectFromThreadsAtOnce) {
  // The authored trees are made at the first look; threads that look first together all see
  // them whole.
  const Snapshot s = OpenIt();
  // Sized before the threads start, so each writes its own element of a vector that no longer
  // moves, and no lock is needed.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // everything else is captured by reference and outlives the joins below.
    threads.emplace_back([&, i] { seen[i] = ToJSON(s.Inspect("/db/replica/url")); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& json : seen) {
    EXPECT_NE(json.find(R"("authored":"redis://${CACHE_HOST:-127.0.0.1}:6379")"), std::string::npos)
        << json;
  }
}

TEST_F(ConfigFolder, InspectVariables) {
  Snapshot s = OpenIt();
  Origin o = s.Inspect("/host/port");
  EXPECT_EQ(o.Authored, Value("${PORT:-8080}"));
  EXPECT_TRUE(o.Writable);
  ASSERT_EQ(o.Variables.size(), 1u);
  // A default comes from no file, so the "file" member is left out rather than written empty.
  EXPECT_EQ(ToJSON(o.Variables[0]), R"({"name":"PORT","origin":"default"})");

  std::vector<std::string> got;
  // One entry per reference in text order, repeats included: HOME comes up twice. "$$X" is an
  // escaped dollar and yields none, and NOWHERE is reported as unset where a load would refuse it.
  for (const auto& v : s.variablesOf("$HOME ${PORT:-1} $$X ${TOKEN} $NOWHERE $HOME")) {
    got.push_back(v.Name + ":" + v.Origin + ":" + v.File);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"HOME:process:", "PORT:default:", "TOKEN:file:a.env",
                                           "NOWHERE:unset:", "HOME:process:"}));
  // The port is an authored number; only strings can hold references, so the list is empty.
  EXPECT_TRUE(s.Inspect("/db/port").Variables.empty());
}

TEST_F(ConfigFolder, InspectRefusals) {
  Snapshot s = OpenIt();
  struct Case {
    std::string pointer;
    std::string msg;
  };
  // The last case is refused for the form of the pointer itself, so its message lacks the words
  // "effective pointer" that the lookups in the tree begin with. All of them share one error code.
  const Case cases[] = {
      {"/nope", "effective pointer \"/nope\": no member \"nope\""},
      {"/db/port/x", "effective pointer \"/db/port/x\": cannot descend into a scalar at \"x\""},
      {"/db/replica/size/0",
       "effective pointer \"/db/replica/size/0\": cannot descend into a scalar at \"0\""},
      {"db", "pointer \"db\" must be empty or start with \"/\""},
  };
  for (const auto& c : cases) {
    auto [code, msg] = Failure([&] { s.Inspect(c.pointer); });
    EXPECT_EQ(code, E_PATH) << c.pointer;
    EXPECT_EQ(msg, c.msg) << c.pointer;
  }
}

TEST(Inspect, ArraysAndIncludedScalars) {
  TempDir dir;
  // Includes one document as an array element and one as a plain member, from a YAML entrypoint,
  // so that writability differs between the including and the included documents.
  dir.Write("entrypoint.yaml",
            "list:\n  - a\n  - \"@file:item.json\"\nname: \"@file:name.json\"\n");
  dir.Write("item.json", "[1, {\"deep\": true}]");
  dir.Write("name.json", "\"the name\"");
  Snapshot s = open(dir.path(), {}, {});
  EXPECT_EQ(s.Tree, Value(Object{{"list", Array{"a", Array{int64_t{1}, Object{{"deep", true}}}}},
                                 {"name", "the name"}}));
  // The include at /list/1 takes up the first two steps and "/1/deep" is left for item.json: its
  // element 1 is the object holding "deep".
  Origin o = s.Inspect("/list/1/1/deep");
  EXPECT_EQ(o.Document, "item.json");
  EXPECT_EQ(o.Pointer, "/1/deep");
  EXPECT_EQ(RefPairs(o.Chain), (Pairs{{"entrypoint.yaml", "/list/1"}}));
  // Writability follows the document that authors the value: "a" stands in the YAML entrypoint,
  // while "deep" stands in item.json, although it is reached through that same entrypoint.
  EXPECT_FALSE(s.Inspect("/list/0").Writable);
  EXPECT_TRUE(o.Writable);
  EXPECT_EQ(s.Inspect("/name").Authored, Value("the name"));
  // The list has two elements, so index 2 is the first that does not exist. In "/list/01" the
  // element 1 does exist, but an index with a leading zero is not accepted as a spelling of it.
  auto [code, msg] = Failure([&] { s.Inspect("/list/2"); });
  EXPECT_EQ(code, E_PATH);
  EXPECT_EQ(msg, "effective pointer \"/list/2\": array index \"2\" does not exist");
  EXPECT_EQ(Failure([&] { s.Inspect("/list/01"); }).second,
            "effective pointer \"/list/01\": array index \"01\" does not exist");
}

TEST(Includes, PathsAreNotInterpolatedAndResultsAreNotIncluded) {
  TempDir dir;
  // The path for "c" starts with a doubled slash and passes through "sub", which does not exist.
  // It is cleaned as text to the folder's abs.json; handed to the system as written, it would fail
  // at the missing folder.
  dir.Write("entrypoint.json", R"({"a": "@file:${X}.json", "b": "$V", "c": "@file:/)" + dir.path() +
                                   R"(//sub/../abs.json"})");
  // The file's name really holds "${X}". X is not set, so interpolating the include path would end
  // in a refusal instead of finding this file.
  dir.Write("${X}.json", "{\"x\": \"$V\"}");
  dir.Write("abs.json", "7");
  // V holds text that looks like a directive. It must stay a string wherever it is put in, both in
  // the entrypoint and in the included document, so a variable cannot make the load read a further
  // file.
  Snapshot s = open(dir.path(), {{"V", "@file:abs.json"}}, {});
  EXPECT_EQ(s.Tree, Value(Object{{"a", Object{{"x", "@file:abs.json"}}},
                                 {"b", "@file:abs.json"},
                                 {"c", int64_t{7}}}));
  EXPECT_TRUE(s.Documents.contains("${X}.json"));
}

TEST(Includes, OutsideTheFolderAndRelativeOpen) {
  TempDir root;
  root.Write("cfg/entrypoint.json", R"({"base": "@file:../shared/base.json"})");
  root.Write("shared/base.json", R"({"v": 1})");
  // Expressed from the current directory, since open resolves a relative folder against it; s.Dir
  // must still come out absolute.
  std::string rel = *quav::base::RelPath(fs::current_path().string(), root.path() + "/cfg");
  Snapshot s = open(rel, {}, {});
  EXPECT_EQ(s.Dir, root.path() + "/cfg");
  EXPECT_EQ(s.Tree, Value(Object{{"base", Object{{"v", int64_t{1}}}}}));
  // A document outside the folder has a key that climbs out of it with "..", while its Path stays
  // absolute.
  ASSERT_TRUE(s.Documents.contains("../shared/base.json"));
  EXPECT_EQ(s.Documents.at("../shared/base.json").Path, root.path() + "/shared/base.json");
}

TEST(Open, UsesTheProcessEnvironment) {
  TempDir dir;
  // The first variable is set both in the env file and in the process, the second only in the
  // file. The process must win for the first without hiding the second.
  dir.Write("entrypoint.json", R"({"v": "${PLYDOC_SNAPSHOT_TEST_V}", "f": "$FROM_FILE"})");
  dir.Write("x.env", "PLYDOC_SNAPSHOT_TEST_V=file\nFROM_FILE=yes\n");
  ::setenv("PLYDOC_SNAPSHOT_TEST_V", "process", 1);
  // Open copies the environment during the call, so the variable can be removed right after it;
  // Inspect below still reports the process as its origin from that copy.
  Snapshot s = Open(dir.path());
  ::unsetenv("PLYDOC_SNAPSHOT_TEST_V");
  EXPECT_EQ(s.Tree, Value(Object{{"v", "process"}, {"f", "yes"}}));
  EXPECT_EQ(s.Inspect("/v").Variables[0].Origin, "process");
}

TEST(Open, TakesTheCallersStampOfTheFolder) {
  TempDir dir;
  dir.Write("entrypoint.json", R"({"v": 1})");
  Stamped given = stampNow(dir.path());
  // With the size off by one, the stamp can be told from one that the opening takes itself, so
  // finding it first in Stamps shows that the caller's was kept.
  given.stamp.size += 1;  // not what a stat would find now
  Snapshot s = Open(dir.path(), &given);
  ASSERT_FALSE(s.Stamps.empty());
  EXPECT_EQ(s.Stamps.front().path, dir.path());
  EXPECT_EQ(s.Stamps.front().stamp, given.stamp);
  EXPECT_EQ(s.Tree, Value(Object{{"v", int64_t{1}}}));

  // A stamp of another path is not the folder's: the opening stamps the folder itself.
  Stamped other = given;
  // The copy keeps the altered size, so if the opening wrongly used it for the folder, the
  // comparison with a new stamp below would show it.
  other.path = dir.path() + "/elsewhere";
  Snapshot t = Open(dir.path(), &other);
  ASSERT_FALSE(t.Stamps.empty());
  EXPECT_EQ(t.Stamps.front().path, dir.path());
  EXPECT_EQ(t.Stamps.front().stamp, stampNow(dir.path()).stamp);
}

TEST(CaptureEnvironment, SplitsAtTheFirstEqualsSign) {
  ::setenv("PLYDOC_CAPTURE_TEST", "a=b", 1);
  // The entry is "PLYDOC_CAPTURE_TEST=a=b". The cut is at the first "=", index 19, so the second
  // one stays in the value. The map holds copies, which is why the variable may be removed before
  // the check.
  envMap env = captureEnvironment();
  ::unsetenv("PLYDOC_CAPTURE_TEST");
  EXPECT_EQ(env.at("PLYDOC_CAPTURE_TEST"), "a=b");
}

// One folder that must be refused, with the code and message expected for it. The name becomes
// part of the test's name, so it may hold only letters and digits, as GoogleTest asks of names
// from a generator.
struct RefusalCase {
  std::string name;
  // A name that ends in "/" makes an empty folder and its text is not used; any other is written
  // as a file with that text.
  std::vector<std::pair<std::string, std::string>> files;
  std::string_view code;
  std::string msg;      // "$D" stands for the folder
  // Set where the message goes on with words from the system or a parser, which these tests do not
  // pin down.
  bool prefix = false;  // msg is only the beginning of the message
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, Open) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, text] : c.files) {
    if (name.ends_with("/")) {
      fs::create_directories(dir.path() + "/" + name);
    } else {
      dir.Write(name, text);
    }
  }
  // The variable map is empty, so a reference in these cases can only be met by an env file in the
  // folder or by a default.
  auto [code, msg] = Failure([&] { open(dir.path(), {}, {}); });
  EXPECT_EQ(code, c.code);
  std::string want = WithDir(c.msg, dir.path());
  if (c.prefix) {
    EXPECT_TRUE(msg.starts_with(want)) << msg;
  } else {
    EXPECT_EQ(msg, want);
  }
}

// Some cases fix an order. Includes are resolved throughout the tree before a missing variable is
// reported: loadTree holds that error back and throws it after the walk, so "@file:gone.yaml" at
// "b" is refused ahead of the unset variable at "a". Among missing variables the first in tree
// order is named, here the one inside the included x.yaml, before "c". In the cycle case
// "./a.json" is cleaned to a.json, or the repeat would go unnoticed. The text with a NUL byte
// needs the "s" suffix, as a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Snapshot, Refusals,
    ::testing::Values(
        RefusalCase{"Cycle",
                    {{"entrypoint.json", R"({"a": "@file:a.json"})"},
                     {"a.json", R"({"b": ["@file:b.json"]})"},
                     {"b.json", R"({"c": "@file:./a.json"})"}},
                    E_INCLUDE_CYCLE,
                    "include cycle: $D/entrypoint.json -> $D/a.json -> $D/b.json -> $D/a.json"},
        RefusalCase{"SelfInclude",
                    {{"entrypoint.json", R"({"x": "@file:self.json"})"},
                     {"self.json", R"("@file:self.json")"}},
                    E_INCLUDE_CYCLE,
                    "include cycle: $D/entrypoint.json -> $D/self.json -> $D/self.json"},
        RefusalCase{"EntrypointIncludesItself",
                    {{"entrypoint.json", R"({"x": "@file:entrypoint.json"})"}},
                    E_INCLUDE_CYCLE,
                    "include cycle: $D/entrypoint.json -> $D/entrypoint.json"},
        RefusalCase{"TwoEntrypoints",
                    {{"entrypoint.yml", "a: 1\n"}, {"entrypoint.json", "{}"}},
                    E_MULTIPLE_ENTRYPOINTS,
                    "2 entrypoint files in \"$D\": [$D/entrypoint.json $D/entrypoint.yml]"},
        RefusalCase{"NoEntrypoint",
                    {{"entrypoint.JSON", "{}"}, {"entrypoint.json.d/", ""}},
                    E_NO_ENTRYPOINT,
                    "no entrypoint file in \"$D\" (expected one of entrypoint.json, .yaml, .yml, "
                    ".toml)"},
        RefusalCase{"UnsupportedExtension",
                    {{"entrypoint.json", R"({"x": "@file:notes.txt"})"}},
                    E_INCLUDE,
                    "unsupported include extension: \"@file:notes.txt\""},
        RefusalCase{"UpperCaseExtension",
                    {{"entrypoint.json", R"({"x": "@file:a.JSON"})"}},
                    E_INCLUDE,
                    "unsupported include extension: \"@file:a.JSON\""},
        RefusalCase{"EnvFileIsNoDocument",
                    {{"entrypoint.json", R"({"x": "@file:a.env"})"}},
                    E_INCLUDE,
                    "unsupported include extension: \"@file:a.env\""},
        RefusalCase{"UnknownDirective",
                    {{"entrypoint.json", R"({"x": ["ok", "@File:a.json"]})"}},
                    E_SUBSTITUTION,
                    "unknown directive \"@File:a.json\" (write \"@@File:a.json\" to mean a literal "
                    "leading @)"},
        RefusalCase{"LoneAt",
                    {{"entrypoint.json", R"({"x": "@"})"}},
                    E_SUBSTITUTION,
                    "unknown directive \"@\" (write \"@@\" to mean a literal leading @)"},
        RefusalCase{"MissingIncludeTarget",
                    {{"entrypoint.json", R"({"x": "@file:gone.yaml"})"}},
                    E_INCLUDE,
                    "cannot read include target \"$D/gone.yaml\": ",
                    true},
        RefusalCase{"IncludedDocumentDoesNotParse",
                    {{"entrypoint.json", R"({"x": "@file:bad.json"})"}, {"bad.json", "{,"}},
                    E_PARSE,
                    "$D/bad.json: invalid JSON: ",
                    true},
        RefusalCase{"EmptyYAMLEntrypoint",
                    {{"entrypoint.yaml", "# only a comment\n"}},
                    E_PARSE,
                    "entrypoint \"$D/entrypoint.yaml\" must hold an object at the top level, not "
                    "null (an empty document counts as null)"},
        RefusalCase{"ListEntrypoint",
                    {{"entrypoint.yaml", "- 1\n"}},
                    E_PARSE,
                    "entrypoint \"$D/entrypoint.yaml\" must hold an object at the top level, not "
                    "an array"},
        RefusalCase{"NumberEntrypoint",
                    {{"entrypoint.json", "1.5"}},
                    E_PARSE,
                    "entrypoint \"$D/entrypoint.json\" must hold an object at the top level, not "
                    "a number"},
        RefusalCase{"StringEntrypoint",
                    {{"entrypoint.json", "\"x\""}},
                    E_PARSE,
                    "entrypoint \"$D/entrypoint.json\" must hold an object at the top level, not "
                    "a string"},
        RefusalCase{"InvalidTOML",
                    {{"entrypoint.toml", "@"}},
                    E_PARSE,
                    "$D/entrypoint.toml: invalid TOML: ",
                    true},
        RefusalCase{"NotUTF8",
                    {{"entrypoint.json", "{\"a\": \"\xff\"}"}},
                    E_PARSE,
                    "$D/entrypoint.json: content is not valid UTF-8"},
        RefusalCase{"EnvConflict",
                    {{"entrypoint.json", "{}"}, {"a.env", "X=1"}, {"b.env", "X=2"}},
                    E_ENV_CONFLICT,
                    "variable \"X\" defined in both \"$D/a.env\" and \"$D/b.env\""},
        RefusalCase{"NulInAnEnvValue",
                    {{"entrypoint.json", R"({"a": "$X"})"}, {"x.env", "X=a\0b\n"s}},
                    E_PARSE,
                    "$D/x.env:1: invalid value of variable \"X\" (it holds a NUL byte)"},
        RefusalCase{"MissingVariable",
                    {{"entrypoint.json", R"({"a": {"b": "x${NOT_SET_ANYWHERE}"}})"}},
                    E_MISSING_VAR,
                    "variable \"NOT_SET_ANYWHERE\" is not set (referenced in "
                    "\"x${NOT_SET_ANYWHERE}\")"},
        RefusalCase{"AnIncludeIsRefusedBeforeAnEarlierVariable",
                    {{"entrypoint.json", R"({"a": "$NOT_SET_ANYWHERE", "b": "@file:gone.yaml"})"}},
                    E_INCLUDE,
                    "cannot read include target \"$D/gone.yaml\": ",
                    true},
        RefusalCase{"TheFirstMissingVariableInTheTreeIsNamed",
                    {{"entrypoint.json", R"({"a": {"b": "@file:x.yaml"}, "c": "$NOT_SET_C"})"},
                     {"x.yaml", "v: [ok, $NOT_SET_V]\n"}},
                    E_MISSING_VAR,
                    "variable \"NOT_SET_V\" is not set (referenced in \"$NOT_SET_V\")"},
        RefusalCase{"BadReferenceInAnIncludedDocument",
                    {{"entrypoint.json", R"({"a": "@file:x.yaml"})"}, {"x.yaml", "v: $1\n"}},
                    E_SUBSTITUTION,
                    "malformed \"$\" reference in \"$1\""}),
    [](const auto& info) { return info.param.name; });

// Every string is interpolated once: one with a literal leading @, an included document that is
// a single string, and the members of an included object.
TEST(Open, InterpolatesEachStringOnce) {
  TempDir dir;
  // "@@${V}" and "$V" differ in type afterwards: the first keeps text around the value and gives
  // the string "@1", the second is a lone reference and gives the integer 1.
  dir.Write("entrypoint.json",
            R"({"lit": "@@${V}", "v": "$V", "one": "@file:one.yaml", "more": "@file:more.json"})");
  // This shows a second pass: "$$V" becomes "$V" in the first, and interpolating the result again
  // would give 1. The document being a single string, it replaces the including string as a whole.
  dir.Write("one.yaml", "\"$$V\"\n");
  dir.Write("more.json", R"({"w": "${V}-$$", "list": ["$$", "$V"]})");
  dir.Write("x.env", "V=1\n");
  Snapshot s = open(dir.path(), {}, {});
  EXPECT_EQ(s.Tree,
            Value(Object{{"lit", "@1"},
                         {"v", int64_t{1}},
                         {"one", "$V"},
                         {"more", Object{{"w", "1-$"}, {"list", Array{"$", int64_t{1}}}}}}));
}

// Files a hostile (or careless) hand may put in the folder: pipes without a writer, devices and
// documents without end. Every load fails at once, naming the file.
TEST(Open, RefusesWhatIsNotABoundedRegularFile) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string_view code;
    std::string msg;  // "$D" stands for the folder
  };
  // Opening a pipe without a writer for plain reading blocks, so a load that did so would hang
  // here rather than fail. ASSERT_EQ returns from this lambda only, which is why it must return
  // nothing.
  auto fifo = [](const TempDir& dir, const std::string& name) {
    ASSERT_EQ(::mkfifo((dir.path() + "/" + name).c_str(), 0600), 0);
  };
  // The link leads to a device that yields bytes without end and reports no useful size, so a
  // check of the size alone would not stop the read.
  auto zero = [](const TempDir& dir, const std::string& name) {
    fs::create_symlink("/dev/zero", dir.path() + "/" + name);
  };
  // One byte more than a document may have. It is blank text, so a load that did parse it would
  // give another message than the one about the bound.
  const std::string past_bound(kMaxDocumentBytes + 1, ' ');
  const Case cases[] = {
      {"entrypoint is a pipe", [&](const TempDir& d) { fifo(d, "entrypoint.json"); }, E_PARSE,
       "cannot read entrypoint \"$D/entrypoint.json\": read $D/entrypoint.json: not a regular "
       "file"},
      {"entrypoint leads to /dev/zero", [&](const TempDir& d) { zero(d, "entrypoint.yaml"); },
       E_PARSE,
       "cannot read entrypoint \"$D/entrypoint.yaml\": read $D/entrypoint.yaml: not a regular "
       "file"},
      {"entrypoint is a folder",
       [&](const TempDir& d) { fs::create_directory(d.path() + "/entrypoint.json"); }, E_PARSE,
       "cannot read entrypoint \"$D/entrypoint.json\": read $D/entrypoint.json: not a regular "
       "file"},
      {"entrypoint leads to a folder",
       [&](const TempDir& d) {
         // The link counts as an entrypoint, since it leads to something, and the refusal comes
         // only when it is read. The message names the link, not the folder behind it.
         fs::create_directory(d.path() + "/conf");
         fs::create_symlink(d.path() + "/conf", d.path() + "/entrypoint.toml");
       },
       E_PARSE,
       "cannot read entrypoint \"$D/entrypoint.toml\": read $D/entrypoint.toml: not a regular "
       "file"},
      {"include is a pipe",
       [&](const TempDir& d) {
         // An include that cannot be read gives E_INCLUDE, where an entrypoint or env file gives
         // E_PARSE. An include past the bound is E_PARSE again, since there the content is refused
         // and not the access.
         d.Write("entrypoint.json", R"({"a": "@file:a.json"})");
         fifo(d, "a.json");
       },
       E_INCLUDE, "cannot read include target \"$D/a.json\": read $D/a.json: not a regular file"},
      {"include leads to /dev/zero",
       [&](const TempDir& d) {
         d.Write("entrypoint.json", R"({"a": "@file:zero.toml"})");
         zero(d, "zero.toml");
       },
       E_INCLUDE,
       "cannot read include target \"$D/zero.toml\": read $D/zero.toml: not a regular file"},
      {"env file is a pipe",
       [&](const TempDir& d) {
         // A valid entrypoint is needed first: loadTree looks for one before it reads the env
         // files, and without it the refusal would be about the missing entrypoint.
         d.Write("entrypoint.json", "{}");
         fifo(d, "a.env");
       },
       E_PARSE, "cannot read env file \"$D/a.env\": read $D/a.env: not a regular file"},
      {"env file leads to /dev/zero",
       [&](const TempDir& d) {
         d.Write("entrypoint.json", "{}");
         zero(d, "z.env");
       },
       E_PARSE, "cannot read env file \"$D/z.env\": read $D/z.env: not a regular file"},
      {"entrypoint past the bound",
       [&](const TempDir& d) { d.Write("entrypoint.json", past_bound); }, E_PARSE,
       "$D/entrypoint.json: larger than 8388608 bytes (the bound of one configuration document)"},
      {"include past the bound",
       [&](const TempDir& d) {
         // The entrypoint itself is tiny, so the refusal shows that the bound is applied to an
         // included document too.
         d.Write("entrypoint.json", R"({"a": "@file:big.json"})");
         d.Write("big.json", past_bound);
       },
       E_PARSE, "$D/big.json: larger than 8388608 bytes (the bound of one configuration document)"},
      {"env file past the bound",
       [&](const TempDir& d) {
         d.Write("entrypoint.json", "{}");
         d.Write("big.env", past_bound);
       },
       E_PARSE, "$D/big.env: larger than 8388608 bytes (the bound of one configuration document)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own; entrypoints left over from an earlier case would add up
    // to a refusal for several entrypoints.
    TempDir dir;
    c.setup(dir);
    auto [code, msg] = Failure([&] { open(dir.path(), {}, {}); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(msg, WithDir(c.msg, dir.path()));
  }

  // A document of exactly the bound is read, through a link as before.
  TempDir dir;
  std::string at_bound = R"({"a": ")";
  // The opening text is 7 bytes and the closing quote and brace are 2, so the string value takes
  // the bound less 9: 8388608 - 9 = 8388599 bytes of "x". The last check below expects that
  // length.
  at_bound += std::string(kMaxDocumentBytes - at_bound.size() - 2, 'x') + R"("})";
  ASSERT_EQ(at_bound.size(), kMaxDocumentBytes);
  dir.Write("elsewhere/real.json", at_bound);
  fs::create_symlink(dir.path() + "/elsewhere/real.json", dir.path() + "/entrypoint.json");
  EXPECT_EQ(open(dir.path(), {}, {}).Tree.Find("a")->as_string().size(), kMaxDocumentBytes - 9);
}

TEST(Open, MissingFolder) {
  TempDir dir;
  // The folder cannot be listed. openCaptured passes over that failure and runs the load on the
  // plain file system, which finds no entrypoint name and gives the usual message.
  auto [code, msg] = Failure([&] { open(dir.path() + "/nope", {}, {}); });
  EXPECT_EQ(code, E_NO_ENTRYPOINT);
  EXPECT_EQ(msg, "no entrypoint file in \"" + dir.path() +
                     "/nope\" (expected one of entrypoint.json, .yaml, .yml, .toml)");
}

// A chain of includes n levels deep below the entrypoint.
void WriteChain(const TempDir& dir, int n) {
  dir.Write("entrypoint.json", R"({"next": "@file:d1.json"})");
  for (int i = 1; i <= n; ++i) {
    // Doubled braces are literal ones for fmt. The last document is an empty object and ends the
    // chain: for n = 2, d1.json includes d2.json and d2.json is "{}".
    std::string body = i < n ? fmt::format(R"({{"next": "@file:d{}.json"}})", i + 1) : "{}";
    dir.Write(fmt::format("d{}.json", i), body);
  }
}

TEST(Includes, NestingBound) {
  TempDir ok;
  // Exactly at the bound: the entrypoint and d1 to d100 make 101 documents, and the chain of
  // d100.json holds 100 references, one for each document that includes the next.
  WriteChain(ok, 100);
  Snapshot s = open(ok.path(), {}, {});
  EXPECT_EQ(s.Documents.size(), 101u);
  EXPECT_EQ(s.Documents.at("d100.json").Grafts[0].Chain.size(), 100u);

  TempDir deep;
  WriteChain(deep, 101);
  auto [code, msg] = Failure([&] { open(deep.path(), {}, {}); });
  // Too deep a nesting shares its code with a real cycle, so only the message tells the two apart.
  // It lists the whole path, from the entrypoint to the d101.json that went past the bound.
  EXPECT_EQ(code, E_INCLUDE_CYCLE);
  std::string list = deep.path() + "/entrypoint.json";
  for (int i = 1; i <= 101; ++i) list += fmt::format(" -> {}/d{}.json", deep.path(), i);
  EXPECT_EQ(msg, "include nesting deeper than 100 files: " + list);
}

// Each document stays within the depth bound, but included inside one another they would stack
// into a tree too deep to walk safely.
TEST(Includes, DepthAddsUpAcrossIncludes) {
  // Wraps the inner text in that many objects: nested(2, "1") is {"a": {"a": 1}}. The inner text
  // is put in as it is, so a string must bring its own quotes.
  auto nested = [](int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\": ";
    text += inner;
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  TempDir ok;
  // 400 levels and 400 more stay below the bound of 1000 together, so documents stacked this way
  // still load.
  ok.Write("entrypoint.json", nested(400, "\"@file:b.json\""));
  ok.Write("b.json", nested(400, "1"));
  EXPECT_TRUE(open(ok.path(), {}, {}).Tree.is_object());

  TempDir deep;
  // The second document would bring the depth to 1200, so the refusal names b.json although its
  // own 600 levels are allowed. The load stops there, before c.json adds more.
  deep.Write("entrypoint.json", nested(600, "\"@file:b.json\""));
  deep.Write("b.json", nested(600, "\"@file:c.json\""));
  deep.Write("c.json", nested(600, "1"));
  auto [code, msg] = Failure([&] { open(deep.path(), {}, {}); });
  EXPECT_EQ(code, E_PARSE);
  EXPECT_EQ(msg, deep.path() + "/b.json: nesting deeper than 1000 levels");
}

TEST(Includes, SameDocumentAtTwoSiblingsIsNoCycle) {
  TempDir dir;
  // The same file is included twice, but neither include lies inside the other. A cycle is a file
  // met again on its own chain, not one met again in the load, so both places are filled.
  dir.Write("entrypoint.json", R"({"a": "@file:x.yaml", "b": ["@file:x.yaml"]})");
  dir.Write("x.yaml", "k: v\n");
  Snapshot s = open(dir.path(), {}, {});
  const auto& grafts = s.Documents.at("x.yaml").Grafts;
  ASSERT_EQ(grafts.size(), 2u);
  EXPECT_EQ(grafts[0].Effective, "/a");
  // An array element appears in the pointer by its index, so the include within "b" is at "/b/0".
  EXPECT_EQ(grafts[1].Effective, "/b/0");
  EXPECT_EQ(RefPairs(grafts[1].Chain), (Pairs{{"entrypoint.json", "/b/0"}}));
}

TEST(Keys, EscapedInPointers) {
  TempDir dir;
  dir.Write("entrypoint.json", R"({"a/b": {"c~d": "@file:x.json"}})");
  dir.Write("x.json", R"({"k": 1})");
  Snapshot s = open(dir.path(), {}, {});
  // In a JSON Pointer "/" within a name is written "~1" and "~" is written "~0", so the members
  // "a/b" and "c~d" give "/a~1b/c~0d". Unescaped, the slash would read as one more step down.
  EXPECT_EQ(s.Documents.at("x.json").Grafts[0].Effective, "/a~1b/c~0d");
  Origin o = s.Inspect("/a~1b/c~0d/k");
  EXPECT_EQ(o.Document, "x.json");
  EXPECT_EQ(RefPairs(o.Chain), (Pairs{{"entrypoint.json", "/a~1b/c~0d"}}));
}

TEST(SortedGrafts, CopiesAndSorts) {
  std::vector<Graft> in{{"/b", {}}, {"/a", {}}};
  // The parameter is taken by value, so the caller's list keeps its order unless it is moved in,
  // as openCaptured does.
  auto out = sortedGrafts(in);
  EXPECT_EQ(out[0].Effective, "/a");
  EXPECT_EQ(in[0].Effective, "/b");
  EXPECT_TRUE(sortedGrafts({}).empty());
}

TEST(DocumentKey, RelativeWithForwardSlashes) {
  EXPECT_EQ(documentKey("/cfg", "/cfg/entrypoint.json"), "entrypoint.json");
  EXPECT_EQ(documentKey("/cfg", "/cfg/conf/db.yaml"), "conf/db.yaml");
  EXPECT_EQ(documentKey("/cfg", "/shared/base.json"), "../shared/base.json");
  // A backslash becomes a forward slash in the key even here, where it is an ordinary character of
  // a file name.
  EXPECT_EQ(documentKey("/cfg", "/cfg/a\\b.json"), "a/b.json");
}

// A name in a folder is the path base::JoinPath makes, whatever the spelling of either.
TEST(PathInFolder, AgreesWithJoinPath) {
  // openCaptured finds the entrypoint again by looking up pathInFolder's result among the recorded
  // paths as plain text, so one spelling has to come out however the folder was written. JoinPath
  // itself gives the expected value, also for odd names such as "", "..", and "x/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/cfg", "entrypoint.json"},
      {"/", "a.env"},
      {"/cfg/", "x.env"},
      {"/a//cfg", "x.env"},
      {"/a/./cfg", "x.env"},
      {"/a/../cfg", "x"},
      {"cfg", "x.env"},
      {"", "x.env"},
      {"/cfg", "../x.env"},
      {"/cfg", "sub/x"},
      {"/cfg", "."},
      {"/cfg", ".."},
      {"/cfg", ""},
      {".", "x"},
      {"/cfg", "x/"},
      {"/cfg/..", "x"},
  };
  for (const auto& [dir, name] : cases) {
    EXPECT_EQ(pathInFolder(dir, name), quav::base::JoinPath(dir, name)) << dir << " + " << name;
  }
}

// Whatever the spelling of the folder and the path, the key is the cleaned relative path.
TEST(DocumentKey, AgreesWithTheCleanedRelativePath) {
  struct Case {
    std::string_view dir, path, want;
  };
  // "/cfgx/y.json" begins with the text "/cfg" but lies outside that folder, so a bare prefix test
  // would give a wrong key. For "cfg" with "/cfg/x.json" one is relative and the other absolute;
  // no relative path joins them, and the key is the path itself.
  const Case cases[] = {
      {"/cfg/", "/cfg/x.json", "x.json"},
      {"/cfg", "/cfg//x.json", "x.json"},
      {"/cfg", "/cfg/./x.json", "x.json"},
      {"/cfg", "/cfg/sub/../x.json", "x.json"},
      {"/cfg", "/cfg/x.json/", "x.json"},
      {"/cfg", "/cfg", "."},
      {"/cfg", "/cfgx/y.json", "../cfgx/y.json"},
      {"/a/./cfg", "/a/./cfg/x.json", "x.json"},
      {"/a/b/..", "/a/b/../x.json", "x.json"},
      {"/", "/x.json", "x.json"},
      {"/.", "/./x.json", "x.json"},
      {".", "./x.json", "x.json"},
      {"..", "../x.json", "x.json"},
      {"cfg", "cfg/sub/x.json", "sub/x.json"},
      {"cfg", "/cfg/x.json", "/cfg/x.json"},
      {"", "/x.json", "/x.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(documentKey(c.dir, c.path), c.want) << c.dir << " " << c.path;
  }
}

}  // namespace
}  // namespace plydoc
