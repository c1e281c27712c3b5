#include "app/internal/release/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "app/internal/release/package.h"
#include "app/internal/release/release_testutil.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

using testing::Put;
using testing::Q;
using testing::Sh;

constexpr int64_t kLimit = 64 << 20;

// Whether the statement fails with a text that holds the words.
#define EXPECT_FAILURE_TEXT(statement, words) \
  EXPECT_TRUE(base::ThrowsText([&] { statement; }, words))

// A program-like file: mostly the same from one version to the next, so that a patch pays.
std::string Program(const std::string& version) {
  std::string body;
  for (int i = 0; i < 4000; ++i) body += "block " + std::to_string(i * 7919 % 10007) + " of code\n";
  return body + "version " + version + "\n";
}

class PublishTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // A release folder of a one-file headless program and a desktop tar.gz that holds the same
  // program beside a readme, as the builder lays them down.
  std::string Release(const std::string& name, const std::string& version,
                      const std::string& readme = "read me\n") {
    const std::string folder = P(name);
    Put(folder + "/quav-" + version + "-linux-amd64-headless", Program(version), 0755);
    const std::string src = P("src-" + name);
    Put(src + "/quav-desktop/bin/quav", Program(version), 0755);
    Put(src + "/quav-desktop/README", readme);
    Sh("cd " + Q(src) + " && tar -czf " +
       Q(folder + "/quav-" + version + "-linux-amd64-desktop.tar.gz") + " quav-desktop");
    return folder;
  }

  Manifest Make(const std::string& next, const std::vector<std::string>& from) {
    std::ostringstream out;
    Manifest m = MakeManifest(next, from, kLimit, out);
    said_ = out.str();
    return m;
  }
  std::string Check(const std::string& next, const std::vector<std::string>& from) {
    std::ostringstream out;
    CheckManifest(next, from, kLimit, out);
    return out.str();
  }

  base::TempDir dir_{"quav-publish-test"};
  std::string said_;
};

TEST_F(PublishTest, MakesAndChecksAReleaseAgainstAnEarlierOne) {
  const std::string v1 = Release("v1", "v1.0.0");
  Manifest m1 = Make(v1, {});
  // The program is one content in both packages: one object.
  EXPECT_EQ(m1.Packages.size(), 2u);
  EXPECT_EQ(m1.Objects.size(), 2u);
  EXPECT_TRUE(m1.Patches.empty());
  EXPECT_EQ(said_,
            "manifest.json: 2 packages, 2 contents, 2 objects written (" +
                std::to_string(m1.Objects.begin()->second + std::next(m1.Objects.begin())->second) +
                " bytes), 0 patches\n");
  EXPECT_EQ(ReadManifest(base::ReadFile(v1 + "/manifest.json")).Objects, m1.Objects);
  const std::string text = base::ReadFile(v1 + "/manifest.json");
  EXPECT_TRUE(text.starts_with("{\n \"format\": 1,\n \"version\": \"v1.0.0\",\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(Check(v1, {}), "manifest.json: 2 packages match, 2 objects and 0 patches checked\n");

  const std::string v2 = Release("v2", "v1.1.0");
  Manifest m2 = Make(v2, {v1});
  EXPECT_EQ(m2.From, std::vector<std::string>{"v1.0.0"});
  // The changed program gets one patch for both packages; the readme's object is the earlier
  // release's, linked rather than compressed again.
  ASSERT_EQ(m2.Patches.size(), 1u);
  const std::string old_sum = base::Sha256Hex(Program("v1.0.0"));
  const std::string new_sum = base::Sha256Hex(Program("v1.1.0"));
  EXPECT_EQ(m2.Patches[0].From, old_sum);
  EXPECT_EQ(m2.Patches[0].To, new_sum);
  EXPECT_LT(m2.Patches[0].Size, m2.Objects.at(new_sum));
  EXPECT_EQ(said_,
            "made against v1.0.0: 1 patches\nmanifest.json: 2 packages, 2 contents, 1 "
            "objects written (" +
                std::to_string(m2.Objects.at(new_sum)) + " bytes), 1 patches\n");
  const std::string readme = ObjectName(base::Sha256Hex("read me\n"));
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((v1 + "/" + readme).c_str(), &a), 0);
  ASSERT_EQ(::stat((v2 + "/" + readme).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(Check(v2, {v1}), "manifest.json: 2 packages match, 2 objects and 1 patches checked\n");
  EXPECT_FAILURE_TEXT(Check(v2, {}), "v1.1.0 was made against v1.0.0, which is not given (--from)");

  // A folder no older than the new release is left out; six earlier folders are too many.
  Make(v1, {v2});
  EXPECT_EQ(said_.substr(0, said_.find('\n') + 1),
            "not made against v1.1.0: v1.0.0 is not newer\n");
  EXPECT_FAILURE_TEXT(Make(v2, std::vector<std::string>(6, v1)),
                      "release: a release is made against at most 5 earlier ones, not 6");
  EXPECT_NO_THROW(Make(v2, std::vector<std::string>(5, v1)));
}

TEST_F(PublishTest, EarlierFolderWithoutManifestStillGivesPatches) {
  const std::string v1 = Release("v1", "v1.0.0");
  const std::string v2 = Release("v2", "v1.1.0", "read me again\n");
  Manifest m = Make(v2, {v1});
  // The program gets a patch; the readme's would be no smaller than its object and is left out.
  // Every object is written anew, none remembered.
  ASSERT_EQ(m.Patches.size(), 1u);
  EXPECT_EQ(m.Patches[0].To, base::Sha256Hex(Program("v1.1.0")));
  EXPECT_NE(said_.find("2 contents, 2 objects written"), std::string::npos) << said_;
  EXPECT_NO_THROW(Check(v2, {v1}));
  // A patch made from a release not given stays pending.
  const std::string v0 = Release("v0", "v0.9.0");
  EXPECT_FAILURE_TEXT(Check(v2, {v0}),
                      "v1.1.0 was made against v1.0.0, which is not given (--from)");
}

// A one-file package is patched from the earlier release's one-file package of the same id: both
// trees hold one entry of the empty path.
TEST_F(PublishTest, OneFilePackagesArePatchedFileToFile) {
  Put(P("a/quav-v1.0.0-linux-amd64-headless"), Program("v1.0.0"), 0755);
  Put(P("b/quav-v1.1.0-linux-amd64-headless"), Program("v1.1.0"), 0755);
  Make(P("a"), {});
  Manifest m = Make(P("b"), {P("a")});
  ASSERT_EQ(m.Patches.size(), 1u);
  EXPECT_EQ(m.Patches[0].From, base::Sha256Hex(Program("v1.0.0")));
  EXPECT_EQ(m.Packages.at("linux-amd64-headless").Entries[0].Path, "");
  EXPECT_EQ(Check(P("b"), {P("a")}),
            "manifest.json: 1 packages match, 1 objects and 1 patches checked\n");
  // Made again, the object already there is taken as it is (not written over) and the patch
  // made again.
  const std::string object = P("b/" + ObjectName(base::Sha256Hex(Program("v1.1.0"))));
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(object.c_str(), &before), 0);
  const std::string first = said_;
  Manifest again = Make(P("b"), {P("a")});
  ASSERT_EQ(::stat(object.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(said_, first);
  ASSERT_EQ(again.Patches.size(), 1u);
  EXPECT_EQ(again.Patches[0].Size, m.Patches[0].Size);
}

TEST_F(PublishTest, CheckFindsWhatChangedAfterMaking) {
  const std::string v1 = Release("v1", "v1.0.0");
  Make(v1, {});
  const std::string v2 = Release("v2", "v1.1.0");
  Manifest m = Make(v2, {v1});
  const std::string sum = base::Sha256Hex(Program("v1.1.0"));
  const std::string object = v2 + "/" + ObjectName(sum);
  const std::string patch = v2 + "/" + PatchName(m.Patches[0].From, m.Patches[0].To);
  const std::string good_object = base::ReadFile(object);
  const std::string good_patch = base::ReadFile(patch);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string want;
  } cases[] = {
      {"a longer object", [&] { Put(object, good_object + "x"); },
       "the object of " + sum + " is " + std::to_string(good_object.size() + 1) +
           " bytes, its manifest says " + std::to_string(good_object.size())},
      {"another content in the object",
       [&] {
         std::filesystem::remove(object);
         std::filesystem::copy_file(v1 + "/" + ObjectName(base::Sha256Hex("read me\n")), object);
         // the same length as the manifest says, so that only the content tells
         std::string bytes = base::ReadFile(object);
         bytes.resize(good_object.size(), '\0');
         Put(object, bytes);
       },
       "the object of " + sum + ": "},
      {"a patch of another length", [&] { Put(patch, good_patch + "x"); },
       "the patch from " + m.Patches[0].From + " to " + m.Patches[0].To + " is " +
           std::to_string(good_patch.size() + 1) + " bytes, its manifest says " +
           std::to_string(good_patch.size())},
      {"a package changed",
       [&] { Put(v2 + "/quav-v1.1.0-linux-amd64-headless", Program("v1.1.1"), 0755); },
       "linux-amd64-headless: the manifest does not describe quav-v1.1.0-linux-amd64-headless"},
      {"no manifest", [&] { std::filesystem::remove(v2 + "/manifest.json"); },
       v2 + " has no manifest.json"},
  };
  const std::string manifest = base::ReadFile(v2 + "/manifest.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_FAILURE_TEXT(Check(v2, {v1}), c.want);
    Put(object, good_object);
    Put(patch, good_patch);
    Put(v2 + "/quav-v1.1.0-linux-amd64-headless", Program("v1.1.0"), 0755);
    Put(v2 + "/manifest.json", manifest);
  }
  EXPECT_NO_THROW(Check(v2, {v1}));

  // An object whose content is another's, at the right length: a decoder's failure or another
  // checksum, but never a pass.
  std::string other = base::ReadFile(v2 + "/" + ObjectName(base::Sha256Hex("read me\n")));
  Put(object, other);
  EXPECT_THROW(Check(v2, {v1}), base::Error);
}

}  // namespace
}  // namespace quav::release
