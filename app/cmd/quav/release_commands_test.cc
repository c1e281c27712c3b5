// The release builder's commands through the program itself, in a home folder of their own: a
// release folder made and checked, a later one made against it, a channel file changed, notes
// made since an earlier release; what they write signed with the real minisign and read back as
// an install reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/sign.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/shell_testing.h"

namespace quav::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Ran {
  int code = -1;
  std::string out;  // standard output
  std::string err;
};

class ReleaseCommandsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }

  Ran Quav(const std::vector<std::string>& args) {
    std::string cmd = std::string("timeout 120 '") + QUAV_BIN + "'";
    for (const auto& [name, value] : folders_.flags()) cmd += " '--" + name + "' '" + value + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null";
    base::testing::Streams s = base::testing::RunShellApart(cmd);
    return {s.code, s.out, s.err};
  }
  std::string Sh(const std::string& cmd) {
    auto [out, code] = base::testing::RunShell(cmd + " 2>&1");
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
  }

  // A release folder as the builder lays it down: the headless program (a script that prints
  // its version, with a body that stays from one release to the next and that compresses no
  // better than a program does, so that a patch pays) and the desktop app's
  // tar.gz holding the same program beside a readme.
  std::string Release(const std::string& version) {
    const std::string folder = P(version);
    std::string body = "#!/bin/sh\necho quav " + version + "\nexit 0\n";
    for (int i = 0; i < 3000; ++i) body += "# " + base::Sha256Hex(std::to_string(i)) + "\n";
    base::MakeDirs(folder + "/src/quav-desktop/bin", 0755);
    base::WriteFileAtomic(folder + "/quav-" + version + "-linux-amd64-headless", body, 0755);
    base::WriteFileAtomic(folder + "/src/quav-desktop/bin/quav", body, 0755);
    base::WriteFileAtomic(folder + "/src/quav-desktop/README", "read me\n", 0644);
    Sh("cd '" + folder + "/src' && tar -czf '" + folder + "/quav-" + version +
       "-linux-amd64-desktop.tar.gz' quav-desktop && rm -rf '" + folder + "/src'");
    return folder;
  }

  // Signs a file with the test's key pair (made once), as the release builder does.
  std::string Sign(const std::string& file) {
    if (!std::filesystem::exists(P("key.pub"))) {
      Sh("minisign -G -W -p '" + P("key.pub") + "' -s '" + P("key.sec") + "'");
    }
    Sh("minisign -S -s '" + P("key.sec") + "' -m '" + file + "' -t 'quav release'");
    Sh("minisign -V -p '" + P("key.pub") + "' -m '" + file + "'");
    return release::Verify(base::ReadFile(file), base::ReadFile(file + ".minisig"),
                           release::ParsePublicKey(base::ReadFile(P("key.pub"))));
  }

  testing::HostFolders folders_;
  base::TempDir dir_{"quav-release-commands"};
};

TEST_F(ReleaseCommandsTest, ManifestMadeAgainstAnEarlierReleaseAndChecked) {
  const std::string v1 = Release("v1.0.0");
  Ran made = Quav({"release-manifest", v1});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_THAT(made.out, StartsWith("manifest.json: 2 packages, 2 contents, 2 objects written ("));
  Ran checked = Quav({"release-manifest", v1, "--check"});
  ASSERT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "manifest.json: 2 packages match, 2 objects and 0 patches checked\n");
  EXPECT_EQ(Sign(v1 + "/manifest.json"), "quav release");

  const std::string v2 = Release("v1.1.0");
  made = Quav({"release-manifest", v2, "--from", v1});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_THAT(made.out, StartsWith("made against v1.0.0: 1 patches\nmanifest.json: 2 packages, 2 "
                                   "contents, 1 objects written ("));
  checked = Quav({"release-manifest", v2, "--from", v1, "--check"});
  ASSERT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "manifest.json: 2 packages match, 2 objects and 1 patches checked\n");
  EXPECT_EQ(Sign(v2 + "/manifest.json"), "quav release");
  release::Manifest m = release::ReadManifest(base::ReadFile(v2 + "/manifest.json"));
  ASSERT_EQ(m.Patches.size(), 1u);
  EXPECT_EQ(m.From, std::vector<std::string>{"v1.0.0"});

  // Without the earlier release the patch cannot be checked.
  Ran alone = Quav({"release-manifest", v2, "--check"});
  EXPECT_EQ(alone.code, 7);
  EXPECT_EQ(alone.err, "quav: v1.1.0 was made against v1.0.0, which is not given (--from)\n");

  // A tampered object, then a tampered patch, fail the check.
  const std::string object =
      v2 + "/" +
      release::ObjectName(base::Sha256Hex(base::ReadFile(v2 + "/quav-v1.1.0-linux-"
                                                              "amd64-headless")));
  const std::string good = base::ReadFile(object);
  std::string bad = good;
  bad[bad.size() / 2] ^= 0x20;
  base::WriteFileAtomic(object, bad, 0644);
  Ran spoilt = Quav({"release-manifest", v2, "--from", v1, "--check"});
  EXPECT_EQ(spoilt.code, 7);
  EXPECT_THAT(spoilt.err, StartsWith("quav: the object of "));
  base::WriteFileAtomic(object, good, 0644);

  const std::string patch = v2 + "/" + release::PatchName(m.Patches[0].From, m.Patches[0].To);
  std::string archive = base::ReadFile(patch);
  // A byte of the content's frame, past its header.
  const size_t frame = archive.find("\x28\xb5\x2f\xfd");
  ASSERT_NE(frame, std::string::npos);
  archive[frame + 12] ^= 0x20;
  base::WriteFileAtomic(patch, archive, 0644);
  spoilt = Quav({"release-manifest", v2, "--from", v1, "--check"});
  EXPECT_EQ(spoilt.code, 7);
  EXPECT_THAT(spoilt.err, HasSubstr("linux-amd64-"));
  EXPECT_THAT(spoilt.err, HasSubstr(" from v1.0.0: "));
}

}  // namespace
}  // namespace quav::cmd
