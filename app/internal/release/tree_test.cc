/*
 * Checks trees against real files, links and pipes in a temporary folder, and tree ids against
 * lines written out by hand, so a change of the hashed format shows up here. The mode and package
 * name tests need no files and run on entries and strings alone.
 */
#include "app/internal/release/tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/internal/release/manifest.h"
#include "app/internal/release/release_testutil.h"
#include "base/error_testing.h"
#include "base/sha256.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

using testing::Link;
using testing::Put;

class TreeTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, whose initial value is built from its path.
  base::TempDir tmp_{"tree_test"};
  std::string root_ = tmp_.path() + "/root";
};

TEST_F(TreeTest, ReadsAFolderWithoutFollowingLinks) {
  Put(root_ + "/bin/notes.txt", "hello", 0644);
  Put(root_ + "/bin/tool", "#!/bin/sh\n", 0755);
  Put(root_ + "/a-b", "", 0600);
  // Nothing here creates the targets of these two links, so following either would fail instead of
  // giving an entry. The second target holds a backslash, which the entry must show as "/".
  Link("libz.so.1", root_ + "/lib/libz.so");
  Link("..\\win", root_ + "/lib/back");
  ::chmod((root_ + "/bin").c_str(), 0755);
  ::chmod((root_ + "/lib").c_str(), 0750);
  std::vector<TreeEntry> t = TreeOf(root_);
  std::vector<std::string> paths;
  for (const TreeEntry& e : t) paths.push_back(e.Path);
  // The hyphen sorts before the slash.
  EXPECT_EQ(paths, (std::vector<std::string>{"a-b", "bin", "bin/notes.txt", "bin/tool", "lib",
                                             "lib/back", "lib/libz.so"}));
  // A folder's entry carries neither size nor checksum; comparing whole entries also proves that
  // those fields stay empty.
  EXPECT_EQ(t[1], (TreeEntry{.Path = "bin", .Type = "dir", .Mode = 0755}));
  EXPECT_EQ(t[2], (TreeEntry{.Path = "bin/notes.txt",
                             .Type = "file",
                             .Mode = 0644,
                             .Size = 5,
                             .SHA256 = base::Sha256Hex("hello")}));
  EXPECT_EQ(t[5], (TreeEntry{.Path = "lib/back", .Type = "link", .Link = "../win"}));
  EXPECT_EQ(t[6], (TreeEntry{.Path = "lib/libz.so", .Type = "link", .Link = "libz.so.1"}));

  // One line per entry, "%s %o %d %s %q %q".
  std::string lines;
  // These paths hold nothing that needs escaping, so plain quote marks around them are enough to
  // match the quoted form.
  for (const TreeEntry& e : t) {
    lines += e.Type + " " + fmt::format("{:o}", e.Mode) + " " + std::to_string(e.Size) + " " +
             e.SHA256 + " \"" + e.Path + "\" \"" + e.Link + "\"\n";
  }
  EXPECT_EQ(TreeID(t), base::Sha256Hex(lines));
  std::vector<TreeEntry> reversed(t.rbegin(), t.rend());
  // The id must not depend on the order in which entries are handed over.
  EXPECT_EQ(TreeID(reversed), TreeID(t));

  ::chmod((root_ + "/bin/tool").c_str(), 0775);
  // Only a permission changes, 755 to 775, with the content untouched; that alone must give
  // another id.
  EXPECT_NE(TreeID(TreeOf(root_)), TreeID(t));
}

TEST_F(TreeTest, OneFileAndEmptyTrees) {
  Put(root_ + "/quav", "hello", 0755);
  std::vector<TreeEntry> one = TreeOf(root_ + "/quav");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Path, "");
  // A single file has an empty path, so its name plays no part in the id.
  EXPECT_EQ(TreeID(one),
            base::Sha256Hex("file 755 5 " + base::Sha256Hex("hello") + " \"\" \"\"\n"));
  std::filesystem::create_directories(tmp_.path() + "/empty");
  EXPECT_TRUE(TreeOf(tmp_.path() + "/empty").empty());
  // No entries means no lines, so the id is the checksum of zero bytes.
  EXPECT_EQ(TreeID({}), base::Sha256Hex(""));
}

TEST_F(TreeTest, QuotesPathsAlike) {
  std::vector<TreeEntry> t = {
      {.Path = "a \"b\"\\c\tä\x01\x7f\xff", .Type = "dir", .Mode = 0755},
  };
  // Quotes and backslashes gain a backslash, the tab becomes \t, and the control bytes and the
  // lone 0xff, which is not valid UTF-8, become \x escapes, while the valid "ä" stays as it is.
  EXPECT_EQ(TreeID(t),
            base::Sha256Hex("dir 755 0  \"a \\\"b\\\"\\\\c\\tä\\x01\\x7f\\xff\" \"\"\n"));
}

TEST_F(TreeTest, RefusesWhatIsNoTree) {
  Put(root_ + "/f", "x");
  Link("f", tmp_.path() + "/top-link");
  // The link itself is judged, not its target: "f" does not exist beside it, yet the failure is
  // about the kind and not a missing file.
  EXPECT_EQ(base::FailureText([&] { TreeOf(tmp_.path() + "/top-link"); }),
            tmp_.path() + "/top-link is neither a folder nor a file");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // The walk fails on the pipe before any file is opened for hashing; opening a pipe with no
  // writer would block the test.
  EXPECT_EQ(base::FailureText([&] { TreeOf(root_); }),
            root_ + "/pipe is neither a folder, a file nor a link");
  EXPECT_TRUE(base::ThrowsErrno([&] { TreeOf(tmp_.path() + "/none"); }, ENOENT));
}

TEST_F(TreeTest, WindowsModes) {
  std::vector<TreeEntry> manifest = {
      {.Path = "bin", .Type = "dir", .Mode = 0755},
      {.Path = "bin/quav.exe", .Type = "file", .Mode = 0644, .Size = 1, .SHA256 = "s"},
      {.Path = "lnk", .Type = "link", .Link = "bin"},
  };
  // The package's id is made from the modes 0755 and 0644, not from those read back on Windows.
  ManifestPackage pkg{.File = "f", .Tree = TreeID(manifest), .Entries = manifest};
  std::vector<TreeEntry> writable = manifest, readonly = manifest;
  writable[0].Mode = 0777;
  writable[1].Mode = 0666;
  readonly[0].Mode = 0777;
  // The manifest's 0644 has the owner-write bit and maps to 0666, so a file read back as 0444 is a
  // real difference and must be refused.
  readonly[1].Mode = 0444;
  EXPECT_TRUE(IsTree("windows-amd64-desktop-app", manifest, pkg));
  EXPECT_TRUE(IsTree("windows-amd64-desktop-app", writable, pkg));
  EXPECT_FALSE(IsTree("windows-amd64-desktop-app", readonly, pkg));
  // For a Linux id no modes are mapped, so 0777 and 0666 do not match the manifest.
  EXPECT_FALSE(IsTree("linux-amd64-desktop-app", writable, pkg));
  // A link has no mode to map and comes back equal.
  EXPECT_EQ(HeldOn("windows-x", manifest)[2], manifest[2]);
  EXPECT_EQ(HeldOn("linux-x", writable), writable);
}

TEST(PackageIDTest, Names) {
  // The cases pair each name with the version asked for: build metadata after "+" must match too,
  // "-app" appears for archives but not for bare programs, and an ending such as ".gz" alone gives
  // no id.
  struct Case {
    const char* name;
    const char* version;
    const char* want;
  } cases[] = {
      {"quav-v1.4.0-windows-amd64-desktop.zip", "v1.4.0", "windows-amd64-desktop-app"},
      {"quav-v1.4.0-windows-amd64-headless.exe", "v1.4.0", "windows-amd64-headless"},
      {"quav-v1.4.0-linux-amd64-desktop.tar.gz", "v1.4.0", "linux-amd64-desktop-app"},
      {"quav-v1.4.0-linux-amd64-desktop", "v1.4.0", "linux-amd64-desktop"},
      {"quav-v1.4.0-macos-universal.zip", "v1.4.0", "macos-universal-app"},
      {"quav-v1.4.1-windows-amd64-headless.exe", "v1.4.0", ""},
      {"quav-v1.4.0+build.7-linux-amd64-headless", "v1.4.0+build.7", "linux-amd64-headless"},
      {"quav-v1.4.0+build.7-linux-amd64-headless", "v1.4.0", ""},
      {"quav-v1.4.0-linux-amd64-headless.gz", "v1.4.0", ""},
      {"notes.txt", "v1.4.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackageID(c.name, c.version), c.want);
  }
}

}  // namespace
}  // namespace quav::release
