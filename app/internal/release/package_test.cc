/*
 * Exercises how release packages are named, gathered and unpacked, by building archives in a
 * temporary folder and comparing what lands on disk, or the text of the refusal. Ordinary trees
 * are packed by the zip and tar commands, odd entries by python's zipfile and tarfile, and damaged
 * streams by helpers that lay down tar and gzip bytes. Damaged streams go both through UnpackTar
 * under a plugin's rules and through UnpackPackage, which must refuse them in the same words.
 * Files are created exclusively, so unpacking the same names again needs a fresh folder. The
 * commands sh, python3, zip and tar must be present where this runs.
 */
#include "app/internal/release/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/release/release_testutil.h"
#include "app/internal/release/tar_testing.h"
#include "app/internal/release/tree.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::release {
namespace {

namespace fs = std::filesystem;
using testing::Link;
using testing::Put;
using testing::Q;
using testing::Sh;

// Being a package and carrying a version are independent answers. The headless ".gz" and the patch
// are no packages yet still give v1.4.0, while "quav-vlatest-...exe" is a package by its ending
// and gives no version.
TEST(PackageNameTest, TopsAndVersions) {
  struct Case {
    const char* name;
    bool package;
    const char* top;
    const char* version;  // "" when none
  } cases[] = {
      {"quav-v1.4.0-windows-amd64-desktop.zip", true, "quav", "v1.4.0"},
      {"quav-v1.4.0-windows-amd64-headless.exe", true, "", "v1.4.0"},
      {"quav-v1.4.0-linux-amd64-desktop.tar.gz", true, "quav-desktop", "v1.4.0"},
      {"quav-v1.4.0-linux-amd64-desktop", true, "", "v1.4.0"},
      {"quav-v1.4.0-macos-universal.zip", true, "quav.app", "v1.4.0"},
      {"quav-v1.2.3-rc.1-windows-amd64-desktop.zip", true, "quav", "v1.2.3-rc.1"},
      {"quav-v1.4.0-linux-amd64-headless.gz", false, "", "v1.4.0"},
      {"quav-v1.4.0-linux-amd64-headless.patch-from-v1.3.0", false, "", "v1.4.0"},
      {"quav-vlatest-windows-amd64-headless.exe", true, "", ""},
      {"notes.txt", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageKind k = PackageTop(c.name);
    EXPECT_EQ(k.package, c.package);
    EXPECT_EQ(k.top, c.top);
    VersionOfName v = VersionOf(c.name);
    // An empty version in the table stands for ok being false; the version text is then left
    // unchecked, so the table does not pin what it holds on failure.
    EXPECT_EQ(v.ok, *c.version != '\0');
    if (v.ok) EXPECT_EQ(v.version, c.version);
  }
}

// Gives each test a temporary folder and the means to build archives in it. GoogleTest makes a new
// fixture for each test, so paths and the unpacked_ counter start afresh and tests cannot see one
// another's files.
class PackageTest : public ::testing::Test {
 protected:
  // Joins text alone and makes no folder, so a caller that needs the parent must create it first.
  std::string P(const std::string& rel) { return tmp_.path() + "/" + rel; }
  // An archive made by python's zipfile or tarfile from a few lines of its code; `a` is the
  // archive open for writing.
  std::string Py(const std::string& name, const std::string& lines, bool tar) {
    // Names may hold folders, such as "bl/quav-v1.0.0-...zip", and python's open does not make
    // them.
    fs::create_directories(fs::path(P(name)).parent_path());
    // The path goes into a python literal between single quotes, so a temporary path that held
    // such a quote would break the script.
    std::string script =
        tar ? "import tarfile, io\na = tarfile.open('" + P(name) + "', 'w:gz')\n"
            : "import zipfile\na = zipfile.ZipFile('" + P(name) + "', 'w', zipfile.ZIP_DEFLATED)\n";
    if (tar) {
      // addfile copies as many bytes as t.size says, and a new TarInfo says 0, so without setting
      // the size a file's data would be dropped silently. A link's target travels in linkname, not
      // in the data.
      script +=
          "def add(name, kind=tarfile.REGTYPE, data=b'', link='', mode=0o644):\n"
          "  t = tarfile.TarInfo(name); t.type = kind; t.size = len(data); t.linkname = link\n"
          "  t.mode = mode; a.addfile(t, io.BytesIO(data))\n";
    } else {
      // A zip keeps Unix modes in the high 16 bits of external_attr, and system 3 marks the entry
      // as made on Unix. With mode 0o120777 the entry is a symbolic link and its data is the
      // target. The compression is set per entry because a ZipInfo defaults to stored, whatever
      // the archive was opened with.
      script +=
          "def add(name, data=b'', mode=0o100644, system=3):\n"
          "  z = zipfile.ZipInfo(name); z.create_system = system; z.external_attr = mode << 16\n"
          "  z.compress_type = zipfile.ZIP_DEFLATED\n"
          "  a.writestr(z, data)\n";
    }
    // Closing writes a zip's central directory and a tar's end blocks. The caller's lines must
    // therefore end in a newline, or the close would join their last statement.
    script += lines + "a.close()\n";
    // The script file is overwritten on each call, which is fine as it has run to its end before
    // Py returns.
    Put(P("make.py"), script);
    Sh("python3 " + Q(P("make.py")));
    return P(name);
  }
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Unpacks the .tar.gz bytes under a plugin's rules and as a release's package: with want
  // empty, each holds the files; else each refuses the bytes with want, the release's words
  // before it.
  void Unpacks(const std::string& bytes, const Files& files, const std::string& want) {
    // The name decides the rules: this ending makes the top folder quav-desktop, so the members
    // given must lie in it for the release's run to accept them.
    const std::string package = "quav-v1.0.0-linux-amd64-desktop.tar.gz";
    // A number per call keeps the table-driven tests apart; a second unpacking into the same
    // folder would fail on files that already exist.
    const std::string at = P("unpacked" + std::to_string(unpacked_++));
    Put(at + "/" + package, bytes);
    const std::string plugin = at + "/plugin";
    fs::create_directories(plugin);
    auto as_plugin = [&] {
      // With top left empty, entries keep their whole names beneath the plugin folder,
      // "quav-desktop/" included. That is why the same relative names can be read back from both
      // destinations.
      UnpackTar(bytes, plugin, TarRules{.limit = 1 << 20, .archive_modes = false});
    };
    auto as_release = [&] { UnpackPackage(at + "/" + package, at + "/release", 1 << 20); };
    if (want.empty()) {
      as_plugin();
      as_release();
      for (const auto& [name, data] : files) {
        EXPECT_EQ(base::ReadFile(plugin + "/" + name), data);
        EXPECT_EQ(base::ReadFile(at + "/release/" + name), data);
      }
      return;
    }
    // After a refusal the disk is not looked at, because files that came before the damage may
    // already have been made.
    EXPECT_EQ(base::FailureText(as_plugin), want);
    // The release's reader must add the package's file name and its own words before the very text
    // the plugin's run gave, so one expected string serves both.
    EXPECT_EQ(base::FailureText(as_release),
              package + ": the release's app is not a .tar.gz: " + want);
  }
  int unpacked_ = 0;
  base::TempDir tmp_{"package_test"};
};

// One folder is changed step by step, so the order matters: each expectation rests on the files
// put or removed before it.
TEST_F(PackageTest, ReleaseIn) {
  fs::create_directories(P("r"));
  EXPECT_EQ(base::FailureText([&] { ReleaseIn(P("r")); }), P("r") + " holds no release's packages");
  Put(P("r/notes.txt"), "");
  Put(P("r/quav-v1.4.0-windows-amd64-headless.exe"), "");
  // Put after the windows file but expected before it, since 'l' sorts below 'w': the result
  // follows byte order, not the order of creation.
  Put(P("r/quav-v1.4.0-linux-amd64-desktop.tar.gz"), "");
  fs::create_directories(P("r/quav-v1.5.0-linux-amd64-headless"));  // a folder: not a package
  ReleaseFolder f = ReleaseIn(P("r"));
  EXPECT_EQ(f.version, "v1.4.0");
  EXPECT_EQ(f.names, (std::vector<std::string>{"quav-v1.4.0-linux-amd64-desktop.tar.gz",
                                               "quav-v1.4.0-windows-amd64-headless.exe"}));
  Put(P("r/quav-v1.5.0-linux-amd64-headless.exe"), "");
  EXPECT_EQ(base::FailureText([&] { ReleaseIn(P("r")); }),
            P("r") + " holds the packages of v1.4.0 and of v1.5.0");
  // The v1.5.0 file has to go first, or the folder would still hold two versions and that refusal
  // could come in place of the one for a missing version.
  fs::remove(P("r/quav-v1.5.0-linux-amd64-headless.exe"));
  Put(P("r/quav-vlatest-windows-amd64-headless.exe"), "");
  EXPECT_EQ(base::FailureText([&] { ReleaseIn(P("r")); }),
            P("r") +
                " holds quav-vlatest-windows-amd64-headless.exe, which names no version "
                "before its platform");
}

// Packs two trees of the same content with the real commands, one per top folder, and expects both
// unpacked trees to match the source in entries, links and modes.
TEST_F(PackageTest, UnpacksWhatZipAndTarMake) {
  Put(P("src/quav/bin/tool"), "#!/bin/sh\n", 0755);
  Put(P("src/quav/lib/b"), "bee", 0644);
  // The targets are relative and stay inside the top: "../lib/b" seen from bin is lib/b. Both a
  // link beside its target and one that crosses folders must come through.
  Link("b", P("src/quav/lib/a"));
  Link("../lib/b", P("src/quav/bin/b"));
  Put(P("src/quav-desktop/bin/tool"), "#!/bin/sh\n", 0755);
  Put(P("src/quav-desktop/lib/b"), "bee", 0644);
  Link("b", P("src/quav-desktop/lib/a"));
  Link("../lib/b", P("src/quav-desktop/bin/b"));
  ::chmod(P("src/quav/lib").c_str(), 0555);
  ::chmod(P("src/quav-desktop/lib").c_str(), 0555);
  // The -y flag stores links as links; without it zip would follow them and store copies of the
  // file. The lib folders were made read-only only after being filled, since an ordinary user
  // could not add to them afterwards.
  Sh("cd " + Q(P("src")) + " && zip -qry " + Q(P("quav-v1.0.0-windows-amd64-desktop.zip")) +
     " quav && tar -czf " + Q(P("quav-v1.0.0-linux-amd64-desktop.tar.gz")) + " quav-desktop");
  std::string zipped = UnpackPackage(P("quav-v1.0.0-windows-amd64-desktop.zip"), P("z"), 1 << 20);
  std::string tarred = UnpackPackage(P("quav-v1.0.0-linux-amd64-desktop.tar.gz"), P("t"), 1 << 20);
  EXPECT_EQ(zipped, P("z/quav"));
  EXPECT_EQ(tarred, P("t/quav-desktop"));
  // One expected tree serves both archives, because its paths are relative to the top folder and
  // the two sources differ in nothing but that folder's name.
  std::vector<TreeEntry> want = TreeOf(P("src/quav"));
  for (TreeEntry& e : want) {
    if (e.Path == "lib") e.Mode = 0755;  // 0555 and the owner's bits
  }
  EXPECT_EQ(TreeOf(zipped), want);
  EXPECT_EQ(TreeOf(tarred), want);

  Put(P("quav-v1.0.0-linux-amd64-headless"), "ELF", 0600);
  // The limit equals the size: the 3 bytes of "ELF" pass at 3, and the same file is refused at 2
  // below.
  std::string one = UnpackPackage(P("quav-v1.0.0-linux-amd64-headless"), P("o"), 3);
  EXPECT_EQ(one, P("o/file"));
  EXPECT_EQ(base::ReadFile(one), "ELF");
  // The source is 0600, so this shows that a one-file package is made executable whatever mode it
  // arrived with.
  EXPECT_EQ(fs::status(one).permissions(), fs::perms(0755));
  EXPECT_EQ(
      base::FailureText([&] { UnpackPackage(P("quav-v1.0.0-linux-amd64-headless"), P("o2"), 2); }),
      P("quav-v1.0.0-linux-amd64-headless") + " is larger than the limit of 2 bytes");
}

// The high bits of external_attr count as a mode only for Unix entries. System 0 carries DOS
// attributes in the low byte, where 1 is read-only and 0x10 a folder. System 7 falls to 0600 even
// though its high bits say 0777.
TEST_F(PackageTest, ZipModesComeFromTheSystemThatMadeThem) {
  std::string zip = Py("quav-v1.0.0-windows-amd64-desktop.zip",
                       "add('quav/unix', b'u', 0o100750)\n"
                       "z = zipfile.ZipInfo('quav/dos'); z.create_system = 0; z.external_attr = 0\n"
                       "a.writestr(z, b'd')\n"
                       "z = zipfile.ZipInfo('quav/ro'); z.create_system = 0; z.external_attr = 1\n"
                       "a.writestr(z, b'r')\n"
                       "z = zipfile.ZipInfo('quav/dosdir/'); z.create_system = 0\n"
                       "z.external_attr = 0x10; a.writestr(z, b'')\n"
                       "z = zipfile.ZipInfo('quav/other'); z.create_system = 7\n"
                       "z.external_attr = 0o100777 << 16; a.writestr(z, b'o')\n"
                       "add('__MACOSX/quav/._unix', b'fork')\n"
                       "add('quav/._icon', b'fork')\n",
                       false);
  UnpackPackage(zip, P("z"), 1 << 20);
  EXPECT_EQ(fs::status(P("z/quav/unix")).permissions(), fs::perms(0750));
  // Writable for all, as DOS attributes hold no finer permissions. Under a umask such as 022 a
  // mode given when creating the file would end as 0644, so this also requires the mode to be set
  // apart from the umask.
  EXPECT_EQ(fs::status(P("z/quav/dos")).permissions(), fs::perms(0666));
  EXPECT_EQ(fs::status(P("z/quav/ro")).permissions(), fs::perms(0644));  // 0444 and the owner's rw
  EXPECT_EQ(fs::status(P("z/quav/dosdir")).permissions(), fs::perms(0777));
  EXPECT_EQ(fs::status(P("z/quav/other")).permissions(), fs::perms(0600));
  // "__MACOSX/..." lies outside quav, which would refuse any ordinary entry. Entries like it, and
  // "._" files within the top, are passed over, and the rest of the package still unpacks.
  EXPECT_FALSE(fs::exists(P("z/__MACOSX")));
  EXPECT_FALSE(fs::exists(P("z/quav/._icon")));
}

TEST_F(PackageTest, Refusals) {
  const std::string zip = "quav-v1.0.0-windows-amd64-desktop.zip";
  const std::string tar = "quav-v1.0.0-linux-amd64-desktop.tar.gz";
  // Each case is a few lines of python for Py and the end of the refusal expected. Backslashes
  // shrink at each layer: four in the C++ literal are two in python and one in the entry's name,
  // and the quoted name in the refusal shows two again.
  struct Case {
    std::string lines;
    bool tar;
    std::string want;
  } cases[] = {
      {"add('quav/../evil')\n", false,
       zip + R"(: the release's zip holds "quav/../evil", outside quav)"},
      {"add('other/file')\n", false,
       zip + R"(: the release's zip holds "other/file", outside quav)"},
      {"add('quav\\\\x')\n", false, zip + R"(: the release's zip holds "quav\\x", outside quav)"},
      {"add('./quav-desktop/..\\\\x')\n", true,
       tar + R"(: the release's archive holds "./quav-desktop/..\\x", outside quav-desktop)"},
      {"add('quav/lib/a', b'../../x', 0o120777)\n", false,
       zip + R"(: the release's zip holds "quav/lib/a", a link to "../../x" outside quav)"},
      {"add('quav/lib/a', b'', 0o120777)\n", false,
       zip + R"(: the release's zip holds "quav/lib/a", a link of no usable target)"},
      {"add('quav/lib/a', b'x' * 4097, 0o120777)\n", false,
       zip + R"(: the release's zip holds "quav/lib/a", a link of no usable target)"},
      {"add('quav-desktop/a', tarfile.SYMTYPE, link='')\n", true,
       tar +
           R"(: the release's archive holds "quav-desktop/a", a link to "" outside quav-desktop)"},
      {"add('quav-desktop/a', tarfile.SYMTYPE, link='/etc/passwd')\n", true,
       tar + R"(: the release's archive holds "quav-desktop/a", a link to "/etc/passwd" outside )"
             "quav-desktop"},
      {"add('quav-desktop/f', data=b'1')\n"
       "add('quav-desktop/h', tarfile.LNKTYPE, link='quav-desktop/f')\n",
       true,
       tar + R"(: the release's archive holds "quav-desktop/h", which is neither a folder, a file )"
             "nor a link"},
      {"add('quav-desktop/p', tarfile.FIFOTYPE)\n", true,
       tar + R"(: the release's archive holds "quav-desktop/p", which is neither a folder, a )"
             "file nor a link"},
      {"add('quav/p', b'', 0o010644)\n", false,
       zip + R"(: the release's zip holds "quav/p", which is neither a folder, a file nor a link)"},
      {"add('quav/f', b'1')\nadd('quav/f', b'2')\n", false, "create quav/f: File exists"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string file = Py(std::to_string(n) + "/" + (c.tar ? tar : zip), c.lines, c.tar);
    // The lambda runs once, so n moves on once per case; the archive's path above uses the same
    // number before it changes. The limit of 1 MiB is far above these archives, so size is not
    // what refuses them.
    std::string text =
        base::FailureText([&] { UnpackPackage(file, P("out" + std::to_string(n++)), 1 << 20); });
    // Only the end is compared, because the failure of a duplicate name comes from creating the
    // file and may have other text before it.
    EXPECT_TRUE(text.ends_with(c.want)) << text;
  }
  std::string bad = P("bad/" + zip);
  // At 13 bytes this is well below the limit of 100, so the refusal comes from opening the bytes
  // as a zip and not from their size. The library's own words follow the prefix and are left
  // unchecked.
  Put(bad, "PK not really");
  EXPECT_TRUE(base::FailureText([&] {
                UnpackPackage(bad, P("bad-out"), 100);
              }).starts_with(zip + ": the release's app is not a zip: "));
  // Begins with the two bytes that mark a gzip stream, so a check of those alone would let it
  // through; what follows is no valid gzip header.
  Put(P("bad/" + tar), "\x1f\x8b not really");
  EXPECT_TRUE(base::FailureText([&] {
                UnpackPackage(P("bad/" + tar), P("bad-out"), 100);
              }).starts_with(tar + ": the release's app is not a .tar.gz: "));
}

// A header damaged on the way (one digit of its checksum changed) or turned into a zero block
// had the reader pass over what followed: the archive unpacked without the entries it held, and
// no one told. Such an archive is refused, by the release's reader and under a plugin's rules
// alike; each way an archive may end (two zero blocks, one, none at a block's edge, zeros
// padding its record) is still taken whole.
TEST_F(PackageTest, DamagedTarsAreRefusedWholeOnesTaken) {
  using testing::Gzip;
  using testing::kTarBlock;
  using testing::kTarChecksum;
  using testing::TarEnd;
  using testing::TarMember;
  // The order matters to the expected texts: a refusal names the entry before the damage, so harm
  // to member 3 is reported as coming after lib/one.sh, member 2. For member 0 there is none, and
  // the text says "at its start".
  const Files files = {{"quav-desktop/plugin.json", "{}"},
                       {"quav-desktop/run", "#!/bin/sh\n"},
                       {"quav-desktop/lib/one.sh", "one\n"},
                       {"quav-desktop/lib/two.sh", "two\n"},
                       {"quav-desktop/lib/three.sh", "three\n"}};
  // The members laid down, and where each one's header begins.
  std::string all;
  std::vector<size_t> header;
  for (const auto& [name, data] : files) {
    header.push_back(all.size());
    all += TarMember(name, data, 0755);
  }
  // Moves the last octal digit of the header's checksum by one and keeps it octal: '3' becomes
  // '4', and '7' becomes '6'. The field still parses but no longer matches the header's bytes.
  auto checksum_off = [&](size_t member) {
    std::string t = all;
    char& digit = t[header[member] + kTarChecksum + 5];
    digit = digit == '7' ? '6' : static_cast<char>(digit + 1);
    return t + TarEnd();
  };
  // Blanks the header block but leaves the member's data behind it. Even for the last member, more
  // than zeros follows: the text "three\n".
  auto zeroed = [&](size_t member) {
    std::string t = all;
    std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(header[member]), kTarBlock, '\0');
    return t + TarEnd();
  };
  std::string padded = all + TarEnd();
  // 10240 bytes is tar's usual record, 20 blocks of 512. The archive must stay shorter than that,
  // or resize would cut it instead of padding it.
  padded.resize(10240, '\0');
  const std::string damaged = "Damaged tar archive: ";
  struct Case {
    std::string what;
    std::string tar;
    std::string want;  // the refusal's text; empty: taken whole
  } cases[] = {
      {"two zero blocks", all + TarEnd(), ""},
      {"zeros padding the record", padded, ""},
      {"one zero block", all + std::string(kTarBlock, '\0'), ""},
      {"no zero block", all, ""},
      {"the first header's checksum off", checksum_off(0),
       damaged + "a header at its start fails its checksum"},
      {"a header's checksum off", checksum_off(3),
       damaged + "a header after quav-desktop/lib/one.sh fails its checksum"},
      {"the last header's checksum off", checksum_off(4),
       damaged + "a header after quav-desktop/lib/two.sh fails its checksum"},
      {"a zero block in place of a header", zeroed(3),
       damaged + "more follows the zero block after quav-desktop/lib/one.sh"},
      {"a zero block in place of the last header", zeroed(4),
       damaged + "more follows the zero block after quav-desktop/lib/two.sh"},
      {"an archive after the end", all + TarEnd() + TarMember("quav-desktop/more", "x") + TarEnd(),
       damaged + "more follows the zero block after quav-desktop/lib/three.sh"},
      {"cut inside a header", all.substr(0, header[3] + 100), "Truncated tar archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacks(Gzip(c.tar), files, c.want);
  }

  // Zeros past the end are read at most to the limit (a MiB where it is smaller).
  const std::string zeros = Gzip(all + TarEnd() + std::string(2 << 20, '\0'));
  const std::string plugin = P("zeros");
  fs::create_directories(plugin);
  // The files are a few bytes, so the 2 MiB of zeros alone pass the limit of 1 MiB.
  EXPECT_EQ(base::FailureText([&] {
              UnpackTar(zeros, plugin, TarRules{.limit = 1 << 20, .archive_modes = false});
            }),
            "larger than the limit");
  // A folder of its own, since the refused run may have left files in the first one and those
  // names could not be created again. With 3 MiB allowed, the same zeros are read to their end and
  // accepted.
  fs::create_directories(P("zeros-taken"));
  UnpackTar(zeros, P("zeros-taken"), TarRules{.limit = 3 << 20, .archive_modes = false});
}

// The tar reader checks its headers alone, and the gzip reader beneath it reached the end of a
// member without a word whatever its trailer held: in stored blocks (zlib's for bytes that do not
// compress) a changed byte of a file was unpacked as it came. Every member is held to its CRC-32
// and length, by the release's reader and under a plugin's rules alike; members that follow one
// another, and zeros after the last, are still taken whole.
TEST_F(PackageTest, GzipMembersAreHeldToTheirTrailers) {
  using testing::Gzip;
  using testing::TarEnd;
  using testing::TarMember;
  const Files files = {{"quav-desktop/plugin.json", "{}"},
                       {"quav-desktop/lib/one.sh", "one\n"},
                       {"quav-desktop/lib/three.sh", "three\n"}};
  std::string tar;
  for (const auto& [name, data] : files) tar += TarMember(name, data, 0755);
  tar += TarEnd();
  // Level 0 stores the bytes as they are, so a file's text can be found and changed within the
  // gzip stream. The search for "three\n" hits the data and not the name, where a dot follows
  // "three".
  const std::string stored = Gzip(tar, 0);
  const std::string packed = Gzip(tar);
  ASSERT_NE(stored.find("three\n"), std::string::npos);
  // Overwrites as many bytes as it is given, so the length stays true and the CRC-32 alone can
  // tell. The change falls in a file's data, which the tar header's checksum does not cover.
  auto changed = [](std::string gz, size_t at, std::string_view to) {
    return gz.replace(at, to.size(), to);
  };
  // A gzip member ends in eight bytes: the CRC-32, then the length, four bytes each with the
  // lowest first. Counted from the end, 8 and 7 fall in the CRC-32, 4 is the lowest byte of the
  // length and 1 its highest, where flipping 0x10 adds 2^28 to a length this small.
  auto flipped = [](std::string gz, size_t from_end) {
    gz[gz.size() - from_end] = static_cast<char>(gz[gz.size() - from_end] ^ 0x10);
    return gz;
  };
  // The cut falls wherever the middle is, with no regard to entries: members joined one after
  // another must read as a single tar stream.
  const std::string half = tar.substr(0, tar.size() / 2);
  const std::string rest = tar.substr(tar.size() / 2);
  const std::string damaged = "Damaged gzip data: ";
  const std::string crc = damaged + "a member's bytes fail its CRC-32";
  const std::string length = damaged + "a member's length is not the one its trailer records";
  const std::string cut = damaged + "it ends inside a member, cut short";
  struct Case {
    std::string what;
    std::string gz;
    std::string want;  // the refusal's text; empty: taken whole
  } cases[] = {
      {"stored", stored, ""},
      {"two members", Gzip(half) + Gzip(rest, 0), ""},
      {"two members and zeros", Gzip(half) + Gzip(rest) + std::string(600, '\0'), ""},
      {"three bytes of a stored file changed", changed(stored, stored.find("three\n"), "THR"), crc},
      {"a bit of the CRC-32", flipped(packed, 8), crc},
      {"a bit of the length", flipped(packed, 4), length},
      {"a stored member's length", flipped(stored, 1), length},
      {"the second member's CRC-32", Gzip(half) + flipped(Gzip(rest), 7), crc},
      {"the trailer cut short", packed.substr(0, packed.size() - 3), cut},
      {"cut inside the data", stored.substr(0, stored.size() / 2), cut},
      {"more after the end", packed + "not gzip",
       damaged + "bytes that are no gzip member follow its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacks(c.gz, files, c.want);
  }
}

// Links that each pass the lexical rule (y to ".", x to "y/..", z to "x/..") lead z above the
// folder unpacked into; a later entry through them is refused, and nothing lands outside.
TEST_F(PackageTest, LinksNeverLeadOut) {
  // Each link looks harmless by its text, but followed on disk from deep/out/<top>, y is the top
  // itself, x is out and z is deep. Were links followed, "z/escaped" would be written as
  // deep/escaped.
  for (bool tar : {false, true}) {
    SCOPED_TRACE(tar);
    const std::string top = tar ? "quav-desktop" : "quav";
    // The two formats carry a target differently: a tar in the link field, a zip as the entry's
    // data under a link's mode.
    const std::string lines = tar ? "add('" + top +
                                        "/y', tarfile.SYMTYPE, link='.')\n"
                                        "add('" +
                                        top +
                                        "/x', tarfile.SYMTYPE, link='y/..')\n"
                                        "add('" +
                                        top +
                                        "/z', tarfile.SYMTYPE, link='x/..')\n"
                                        "add('" +
                                        top + "/z/escaped', data=b'x')\n"
                                  : "add('" + top +
                                        "/y', b'.', 0o120777)\n"
                                        "add('" +
                                        top +
                                        "/x', b'y/..', 0o120777)\n"
                                        "add('" +
                                        top +
                                        "/z', b'x/..', 0o120777)\n"
                                        "add('" +
                                        top + "/z/escaped', b'x')\n";
    std::string dir = tar ? "t" : "z";
    std::string file = Py(dir + "/" +
                              (tar ? "quav-v1.0.0-linux-amd64-desktop.tar.gz"
                                   : "quav-v1.0.0-windows-amd64-desktop.zip"),
                          lines, tar);
    std::string text =
        base::FailureText([&] { UnpackPackage(file, P(dir + "/deep/out"), 1 << 20); });
    // Making the parent folder of "escaped" meets z, which is a link and is not followed, so it
    // counts as no folder and unpacking stops there.
    EXPECT_TRUE(text.ends_with("mkdir " + top + "/z: Not a directory")) << text;
    EXPECT_FALSE(fs::exists(P(dir + "/deep/escaped")));
    EXPECT_FALSE(fs::exists(P(dir + "/escaped")));
  }
}

TEST_F(PackageTest, Budget) {
  for (bool tar : {false, true}) {
    SCOPED_TRACE(tar);
    const std::string top = tar ? "quav-desktop" : "quav";
    const std::string name =
        tar ? "quav-v1.0.0-linux-amd64-desktop.tar.gz" : "quav-v1.0.0-windows-amd64-desktop.zip";
    // The python helpers differ in their second parameter, which is the kind for a tar and the
    // data for a zip, so a tar's data has to be named.
    const std::string data = tar ? "data=" : "";
    std::string file = Py(std::string(tar ? "bt/" : "bz/") + name,
                          "add('" + top + "/a', " + data + "b'x' * 3000)\nadd('" + top + "/b', " +
                              data + "b'y' * 2000)\n",
                          tar);
    int64_t size = static_cast<int64_t>(fs::file_size(file));
    // The limit binds the package file as well as its contents. The contents are 3000 + 2000 =
    // 5000 bytes; if the file itself were larger, its size would have to be allowed for, and the
    // check at 4999 would be skipped as proving nothing.
    int64_t limit = std::max<int64_t>(5000, size);
    UnpackPackage(file, P(std::string(tar ? "t" : "z") + "-exact"), limit);
    if (limit == 5000) {
      EXPECT_TRUE(base::Throws(
          [&] { UnpackPackage(file, P(std::string(tar ? "t" : "z") + "-over"), 4999); },
          ErrAppTooLarge));
    }
  }
  // A link target counts too.
  std::string zip = Py("bl/quav-v1.0.0-windows-amd64-desktop.zip",
                       "add('quav/a', b'x' * 3000)\nadd('quav/l', b'a', 0o120777)\n", false);
  int64_t size = static_cast<int64_t>(fs::file_size(zip));
  // Keeps the package file within the limit used next, so that only its contents are being
  // measured: 3000 bytes of file and 1 of the link's target "a".
  ASSERT_LE(size, 3001);
  UnpackPackage(zip, P("bl-exact"), 3001);
  // At 3000 the file uses up the whole budget and the target's single byte passes it. The text is
  // the package's name followed by that of ErrAppTooLarge.
  std::string text = base::FailureText([&] { UnpackPackage(zip, P("bl-over"), 3000); });
  EXPECT_EQ(text,
            "quav-v1.0.0-windows-amd64-desktop.zip: the release's app unpacks to more than "
            "update.max_mb");
}

}  // namespace
}  // namespace quav::release
