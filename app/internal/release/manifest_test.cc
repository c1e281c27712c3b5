/*
 * Tests ReadManifest on documents mostly built by Doc, which encodes a valid manifest with the
 * real codec and lets a case change one part of it. A tree passed to Doc gets a matching tree id
 * and so reaches the checks after that one, while an edit of the encoded text leaves the id stale.
 * Refusals compares failure texts, so it also pins which check fires first.
 */
#include "app/internal/release/manifest.h"

#include <gtest/gtest.h>

#include "base/error_testing.h"
#include "base/sha256.h"

namespace quav::release {
namespace {

// The content behind this sum is the four bytes of quav, hence Size = 4 wherever an entry carries
// it.
const std::string kSum = base::Sha256Hex("quav");
const std::string kOther = base::Sha256Hex("other");

// A manifest of one folder package and one one-file package, with the parts a case changes.
std::string Doc(const std::string& version = "v1.4.0", const std::string& extra = "",
                std::vector<TreeEntry> tree = {}, const std::string& objects = "") {
  if (tree.empty()) {
    tree = {{.Path = "bin", .Type = "dir", .Mode = 0755},
            {.Path = "bin/quav", .Type = "file", .Mode = 0755, .Size = 4, .SHA256 = kSum},
            {.Path = "quav", .Type = "link", .Link = "bin/quav"}};
  }
  // The entry has no Path because it is the package file itself; the package below has no Top for
  // the same reason.
  std::vector<TreeEntry> one = {{.Type = "file", .Mode = 0755, .Size = 4, .SHA256 = kSum}};
  ManifestPackage app{.File = "quav-" + version + "-linux-amd64-desktop.tar.gz",
                      .Top = "quav-desktop",
                      .Tree = TreeID(tree),
                      .Entries = tree};
  ManifestPackage cmd{
      .File = "quav-" + version + "-linux-amd64-headless", .Tree = TreeID(one), .Entries = one};
  std::string text = base::record_json::Encode(Manifest{
      .Format = 1,
      .Version = version,
      .Packages = {{"linux-amd64-desktop-app", app}, {"linux-amd64-headless", cmd}},
      .Objects = {{kSum, 3}},
  });
  // The span replaced is 80 characters: 11 for "objects":{, 66 for the quoted sum of 64 digits and
  // 3 for :3}. It fits only while Objects has one member with a size of one digit.
  if (!objects.empty()) text.replace(text.find("\"objects\":{"), 11 + 66 + 3, objects);
  // Goes in before the closing brace, as the last member of the top level.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(ManifestTest, ReadsOrdinaryJSON) {
  Manifest m = ReadManifest(Doc());
  EXPECT_EQ(m.Packages.at("linux-amd64-headless").Entries[0].Mode, 0755u);
  // Keys in another case, and unknown keys at any level.
  std::string text = Doc("v1.4.0+7", R"("Later":{"x":1})");
  text.replace(text.find("\"version\""), 9, "\"VERSION\"");
  // The first "file" in the text is a member name of a package, so the unknown key lands inside
  // that package.
  text.insert(text.find("\"file\""), R"("unknown":[1,2],)");
  Manifest n = ReadManifest(text);
  EXPECT_EQ(n.Version, "v1.4.0+7");
  // A manifest of no packages and no objects is accepted, and so is a pre-release version.
  EXPECT_NO_THROW(
      ReadManifest(R"({"format":1,"version":"v1.4.0-rc.1","packages":{},"objects":{}})"));
}

TEST(ManifestTest, Refusals) {
  std::vector<TreeEntry> moded = {
      {.Path = "a", .Type = "file", .Mode = 0644, .Size = 4, .SHA256 = kSum}};
  std::string changed = Doc("v1.4.0", "", moded);
  // 420 is 0644 and 436 is 0664. The mode changes after the tree id was computed, so the id no
  // longer fits the entries.
  changed.replace(changed.find("\"mode\":420"), 10, "\"mode\":436");
  std::string packed = Doc();
  // Only the key is renamed: the opening quote in the search keeps it from matching the end of the
  // file name, which still says linux.
  packed.replace(packed.find("\"linux-amd64-headless\""), 22, "\"windows-amd64-headless\"");
  // The cases follow the order of the checks, and each text must pass those before its own. With
  // no objects both packages are at fault, but linux-amd64-desktop-app is reported, as the map
  // sorts it first.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[", "release: the manifest: "},
      {R"({"format":2,"version":"v1.4.0"})",
       "release: a manifest of format 2; this quav reads format 1"},
      {R"({"format":1,"version":"1.4.0"})",
       R"(release: the manifest names "1.4.0", which is not a version)"},
      {R"({"format":1,"version":"v1.4.0","objects":{")" + std::string(63, 'a') + R"(":1}})",
       R"(release: the manifest's object ")" + std::string(63, 'a') + R"(" of 1 bytes)"},
      {R"({"format":1,"version":"v1.4.0","objects":{")" + std::string(64, 'A') + R"(":1}})",
       R"(release: the manifest's object ")" + std::string(64, 'A') + R"(" of 1 bytes)"},
      {R"({"format":1,"version":"v1.4.0","objects":{")" + kSum + R"(":0}})",
       R"(release: the manifest's object ")" + kSum + R"(" of 0 bytes)"},
      {packed, R"(release: the manifest's package "windows-amd64-headless" is packed in )"
               R"("quav-v1.4.0-linux-amd64-headless")"},
      {changed, "release: the manifest's package linux-amd64-desktop-app is not the tree it names"},
      {Doc("v1.4.0", "", moded, R"("objects":{})"),
       "release: the manifest's package linux-amd64-desktop-app holds a, whose content is in no "
       "object"},
      {Doc("v1.4.0", "", {{.Path = "a/../b", .Type = "dir", .Mode = 0755}}),
       R"(release: the manifest's package linux-amd64-desktop-app: the patch names "a/../b", )"
       R"(outside its tree)"},
      {Doc("v1.4.0", "", {{.Path = "l", .Type = "link", .Link = "../x"}}),
       R"(release: the manifest's package linux-amd64-desktop-app: the patch holds "l", a link )"
       R"(to "../x" outside its tree)"},
      {Doc("v1.4.0", R"("patches":[{"from":")" + kSum + R"(","to":")" + kSum + R"(","size":5}])"),
       R"(release: the manifest's patch from ")" + kSum + R"(" to ")" + kSum + R"(")"},
      {Doc("v1.4.0", R"("patches":[{"from":")" + kSum + R"(","to":")" + kOther + R"(","size":0}])"),
       R"(release: the manifest's patch from ")" + kSum + R"(" to ")" + kOther + R"(")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = base::FailureText([&] { ReadManifest(c.text); });
    // A prefix is compared because in the first case the decoder's own words follow it.
    EXPECT_TRUE(text.starts_with(c.want)) << text;
  }
  // A one-file package whose entry has a path.
  std::vector<TreeEntry> one = {
      {.Path = "x", .Type = "file", .Mode = 0755, .Size = 4, .SHA256 = kSum}};
  // Built by hand, since Doc gives its one-file package an entry without a path.
  Manifest m{.Format = 1,
             .Version = "v1.4.0",
             .Packages = {{"linux-amd64-headless",
                           {.File = "quav-v1.4.0-linux-amd64-headless",
                            .Tree = TreeID(one),
                            .Entries = one}}},
             .Objects = {{kSum, 3}}};
  EXPECT_EQ(base::FailureText([&] { ReadManifest(base::record_json::Encode(m)); }),
            "release: the manifest's package linux-amd64-headless: the patch of a file makes more "
            "than the file");
  // A size claimed in the exabytes costs nothing to check.
  one = {{.Type = "file", .Mode = 0755, .Size = int64_t{1} << 61, .SHA256 = kSum}};
  // The whole package is replaced so that its tree id is computed again; with the old one the tree
  // check would fail before the size is looked at.
  m.Packages.begin()->second = {
      .File = "quav-v1.4.0-linux-amd64-headless", .Tree = TreeID(one), .Entries = one};
  EXPECT_NO_THROW(ReadManifest(base::record_json::Encode(m)));
  EXPECT_EQ(ObjectName(kSum), "objects/sha256/" + kSum.substr(0, 2) + "/" + kSum + ".zst");
  EXPECT_EQ(PatchName("a", "b"), "patches/a-b.patch");
}

}  // namespace
}  // namespace quav::release
