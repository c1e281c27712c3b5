// The release builder's commands through the program itself, in a home folder of their own: a
// release folder made and checked, a later one made against it, a channel file changed, notes
// made since an earlier release; what they write signed with the real minisign and read back as
// an install reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/cmd/quav/testdata/published_index_testing.h"
#include "app/internal/release/channel.h"
#include "app/internal/release/install.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/sign.h"
#include "base/file.h"
#include "base/sha256.h"
#include "base/shell_testing.h"
#include "server/pkg/releasenotes/releasenotes.h"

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

  // Runs quav with the words given, after the environment settings given ("NAME=value" each).
  Ran Quav(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::string cmd = env.empty() ? "" : "env";
    for (const std::string& e : env) cmd += " '" + e + "'";
    cmd += env.empty() ? "" : " ";
    cmd += std::string("timeout 120 '") + QUAV_BIN + "'";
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

// The built program as a release of its own version: a one-file package of a real executable,
// stored as one object and checked back.
TEST_F(ReleaseCommandsTest, TheBuiltProgramAsAReleaseOfItsOwnVersion) {
  const std::string text = QUAV_VERSION_TEXT;
  const std::string version = text.substr(0, text.find('+'));
  const std::string folder = P("own");
  const std::string package = folder + "/quav-" + version + "-linux-amd64-headless";
  base::MakeDirs(folder, 0755);
  std::filesystem::copy_file(QUAV_BIN, package);
  Ran made = Quav({"release-manifest", folder});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_THAT(made.out, StartsWith("manifest.json: 1 packages, 1 contents, 1 objects written ("));
  Ran checked = Quav({"release-manifest", folder, "--check"});
  ASSERT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "manifest.json: 1 packages match, 1 objects and 0 patches checked\n");
  release::Manifest m = release::ReadManifest(base::ReadFile(folder + "/manifest.json"));
  EXPECT_EQ(m.Version, version);
  const release::ManifestPackage& p = m.Packages.at("linux-amd64-headless");
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Size, static_cast<int64_t>(std::filesystem::file_size(QUAV_BIN)));
  EXPECT_EQ(p.Entries[0].Mode, 0755u);
  EXPECT_LT(m.Objects.at(p.Entries[0].SHA256), p.Entries[0].Size);
  std::filesystem::remove_all(folder);
}

// The notes of v1.0.0 from its tree alone, then those of v1.1.0 since it: the first --since
// folder that holds notes.json is taken, its notes are not repeated, a source that breaks a rule
// is left out and said, the pull requests without a note are listed.
TEST_F(ReleaseCommandsTest, NotesMadeSinceAnEarlierRelease) {
  auto tree = [&](const std::string& next,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    base::MakeDirs(next + "/src/changes", 0755);
    base::MakeDirs(next + "/src/release-notes", 0755);
    for (const auto& [name, text] : files) base::WriteFileAtomic(next + "/src/" + name, text, 0644);
    Sh("cd '" + next + "/src' && tar -cf ../changes.tar changes release-notes && rm -rf '" + next +
       "/src'");
  };
  const std::string one = "type: fix\nships: client\nzh: 修好了登录\nen: Sign-in fixed\n";
  const std::string v1 = P("notes-1.0.0");
  tree(v1, {{"changes/1.md", one}});
  Ran r = Quav({"release-notes", v1, "--version", "v1.0.0"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "release-notes: v1.0.0 (every note its tree holds): 1 fixed; 1 releases kept\n"
            "release-notes: v1.0.0 has no notes of its own (releases/v1.0.0.md): its people read "
            "its pull requests' notes\n");
  EXPECT_EQ(base::ReadFile(v1 + "/NOTES.md"),
            "# quav v1.0.0\n\n1 项修复\n\n### 修复\n\n- 修好了登录\n\n1 fixed\n\n### Fixed\n\n- "
            "Sign-in fixed\n");

  const std::string v2 = P("notes-1.1.0");
  tree(v2, {{"changes/1.md", one},
            {"changes/2.md", "type: feature\nships: client\nzh: 新的搜索\nen: A new search\n"},
            {"changes/3.md", "type: feature\nzh: 新\nen: New\n"},
            {"changes/4.md", "type: fix\nships: server\nzh: 服务器\nen: Server side\n"},
            {"release-notes/v1.1.0.md", "zh: 更好的搜索\nen: Better search\n"}});
  base::MakeDirs(P("no-notes"), 0755);
  base::WriteFileAtomic(P("unwritten.txt"), "#5\tTidy the build\n\n1\tHas a note\n", 0644);
  r = Quav({"release-notes", v2, "--since", P("no-notes"), "--since", v1, "--since", P("missing"),
            "--version", "v1.1.0", "--unwritten", P("unwritten.txt")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "release-notes: left out, it does not read: changes/3.md: no ships: client, server or "
            "both, where the change reaches people\n"
            "release-notes: v1.1.0 (the notes v1.0.0 had not): 1 new, 1 with no note; 2 releases "
            "kept\n"
            "release-notes: its own notes: Better search\n");
  EXPECT_EQ(Sign(v2 + "/notes.json"), "quav release");
  releasenotes::Notes doc = releasenotes::Read(base::ReadFile(v2 + "/notes.json"));
  EXPECT_EQ(doc.Has, (std::vector<int64_t>{1, 2, 4}));
  ASSERT_EQ(doc.Releases.size(), 2u);
  EXPECT_EQ(doc.Releases[1].Version, "v1.0.0");
  ASSERT_EQ(doc.Releases[0].Notes.size(), 1u);
  EXPECT_EQ(doc.Releases[0].Notes[0].PR, 2);
  EXPECT_EQ(doc.Releases[0].Unwritten_,
            (std::vector<releasenotes::Unwritten>{{5, "Tidy the build"}}));
  EXPECT_EQ(releasenotes::Brings(doc.Since("v1.0.0+abc"), "en"), "Better search");
  EXPECT_EQ(doc.Releases[0].Date.size(), 10u);

  // Without --version the release is this quav's, its commit the build's.
  r = Quav({"release-notes", v2, "--since", v1});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  doc = releasenotes::Read(base::ReadFile(v2 + "/notes.json"));
  const std::string version = QUAV_VERSION_TEXT;
  EXPECT_EQ(doc.Releases[0].Version, version.substr(0, version.find('+')));
  EXPECT_EQ(doc.Releases[0].Commit, version.substr(version.find('+') + 1));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"release-notes", P("no-notes")},
       "quav: " + P("no-notes") +
           ": the release's build packs its notes there (scripts/client-release.sh): open " +
           P("no-notes") +
           "/changes.tar: No such file or directory\nquav: that build is no part of this "
           "checkout: pack the notes yourself, each pull request's as changes/<number>.md and a "
           "release's own as release-notes/v<version>.md, with tar -cf " +
           P("no-notes") + "/changes.tar changes release-notes\n"},
      {{"release-notes", v2, "--unwritten", P("bad.txt")},
       "quav: " + P("bad.txt") + ":3: a line is the pull request's number, a tab, its title\n"},
      {{"release-notes", v2, "--unwritten", P("long.txt")},
       "quav: " + P("long.txt") + ":2: a line is longer than 65536 bytes\n"},
  };
  base::WriteFileAtomic(P("bad.txt"), "1\tone\n\n0\tzero\n", 0644);
  base::WriteFileAtomic(P("long.txt"), "1\tone\n2\t" + std::string(70000, 't') + "\n", 0644);
  for (const Case& c : refusals) {
    Ran bad = Quav(c.args);
    EXPECT_EQ(bad.code, 7);
    EXPECT_EQ(bad.err, c.err);
  }
  // The archive packed as the refusal says, in a tree of notes, is read.
  base::MakeDirs(P("tree/changes"), 0755);
  base::WriteFileAtomic(P("tree/changes/7.md"), "type: fix\nships: client\nzh: 修好\nen: Fixed\n",
                        0644);
  auto [packed, tar] = base::testing::RunShell("cd '" + P("tree") + "' && tar -cf '" +
                                               P("no-notes") + "/changes.tar' changes 2>&1");
  ASSERT_EQ(tar, 0) << packed;
  r = Quav({"release-notes", P("no-notes"), "--version", "v1.2.0"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("release-notes: v1.2.0 (every note its tree holds)"));
}

TEST_F(ReleaseCommandsTest, ChannelFileMadeAndChanged) {
  const std::string file = P("index/channels.json");
  base::MakeDirs(P("index"), 0755);
  Ran r = Quav({"release-channel", file});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, "quav: release: channel stable has no release yet: give one\n");
  EXPECT_FALSE(std::filesystem::exists(file));

  r = Quav({"release-channel", file, "--version", "v1.0.0"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  release::Channels c = release::ReadChannels(base::ReadFile(file));
  EXPECT_EQ(r.out, c.String() + "\n");
  EXPECT_EQ(c.Serial, 1);
  EXPECT_EQ(c.ByName.at("stable").Version, "v1.0.0");
  EXPECT_EQ(c.ByName.at("stable").Rollout, 100);

  r = Quav({"release-channel", file, "--version", "v1.1.0", "--rollout", "20"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(file + ".next"));
  EXPECT_EQ(Sign(file), "quav release");
  c = release::ReadChannels(base::ReadFile(file));
  EXPECT_EQ(r.out, c.String() + "\n");
  EXPECT_EQ(c.Serial, 2);
  const release::Channel& stable = c.ByName.at("stable");
  EXPECT_EQ(stable.Version, "v1.1.0");
  EXPECT_EQ(stable.Previous, "v1.0.0");
  EXPECT_EQ(stable.Rollout, 20);
  // Installs in the first fifth of buckets take the new release, the rest stay.
  EXPECT_EQ(stable.Target("v1.0.0", 10), "v1.1.0");
  EXPECT_EQ(stable.Target("v1.0.0", 50), std::nullopt);

  // Another channel beside it, in the same file.
  r = Quav({"release-channel", file, "--channel", "beta", "--version", "v1.2.0-rc.1"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  c = release::ReadChannels(base::ReadFile(file));
  EXPECT_EQ(c.Serial, 3);
  EXPECT_EQ(c.ByName.at("beta").Version, "v1.2.0-rc.1");
  EXPECT_EQ(c.ByName.at("stable").Rollout, 20);
}

// What a publisher does, done by the program itself: a release folder made and checked, its
// manifest and the channel file signed, the folder copied into the index (the manifest under its
// version, the objects and patches at the index's root); then `quav install` takes the release
// from that index, and the next release onto it as a patch.
TEST_F(ReleaseCommandsTest, AnIndexPublishedByTheProgramInstallsAndUpdatesByAPatch) {
  if (release::LinuxPackage("headless") != "linux-amd64-headless") {
    GTEST_SKIP() << "the release folders here are of amd64 packages";
  }
  testing::PublishedIndex index(dir_.path(), P("index"));
  const std::string root = std::string(std::getenv("HOME")) + "/.quav/install";
  auto record = [&] { return nlohmann::json::parse(base::ReadFile(root + "/install.json")); };

  Release("v1.0.0");
  ASSERT_NO_FATAL_FAILURE(index.Publish("v1.0.0"));
  const std::vector<std::string> key = {"QUAV_UPDATE_KEY=" + index.Key()};
  Ran fresh = Quav({"install", "--headless", "--index", index.dir()}, key);
  ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  EXPECT_THAT(fresh.out + fresh.err,
              HasSubstr("install: quav v1.0.0 is installed: " + root + "/current/quav"));
  EXPECT_EQ(base::ReadLink(root + "/current"), "versions/v1.0.0");
  EXPECT_EQ(record()["version"], "v1.0.0");

  Release("v1.1.0");
  ASSERT_NO_FATAL_FAILURE(index.Publish("v1.1.0", {"v1.0.0"}));
  Ran update = Quav({"install", "--headless", "--index", index.dir()}, key);
  ASSERT_EQ(update.code, 0) << update.out << update.err;
  nlohmann::json r = record();
  EXPECT_EQ(r["version"], "v1.1.0");
  EXPECT_EQ(r["reports"].back()["from"], "v1.0.0");
  EXPECT_EQ(r["reports"].back()["files_patched"], 1) << r.dump();
  EXPECT_EQ(r["reports"].back()["files_downloaded"], 0) << r.dump();
  EXPECT_EQ(base::ReadLink(root + "/current"), "versions/v1.1.0");
}

}  // namespace
}  // namespace quav::cmd
