// A release index as its publisher makes it, by this build's own quav: a release folder's
// manifest made and checked (`quav release-manifest`, against the earlier releases named), the
// manifest signed with the real minisign and copied into the index under its version with the
// objects and patches at the index's root, and the channel moved onto it (`quav release-channel`)
// and signed.
//
//   PublishedIndex index(releases, tmp + "/index");
//   index.Lay("v1.0.0", "linux-amd64-headless", built_program);
//   index.Publish("v1.0.0");
//   ... QUAV_UPDATE_KEY=index.Key() quav install --headless --index index.dir() ...
//
// A release folder is made once: publishing it again, into this index or another one over the
// same release folders (a test suite's, so that a large program is compressed once), copies
// what was made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/internal/release/release_testutil.h"
#include "base/file.h"
#include "base/path.h"
#include "base/shell_testing.h"

namespace quav::cmd::testing {

class PublishedIndex {
 public:
  // Release folders under `releases` (one a version), the index at `index` with a signing key
  // of its own beside it.
  PublishedIndex(std::string releases, std::string index)
      : releases_(std::move(releases)), index_(std::move(index)) {
    base::MakeDirs(index_, 0755);
    base::MakeDirs(releases_, 0755);
    Sh("minisign -G -W -p " + Q(index_ + ".pub") + " -s " + Q(index_ + ".sec") + " >/dev/null");
  }

  const std::string& dir() const { return index_; }
  // The public key's text, as update.key takes it.
  std::string Key() const { return base::ReadFile(index_ + ".pub"); }
  // The release folder of a version, where the builder lays its packages down.
  std::string Folder(const std::string& version) const { return releases_ + "/" + version; }

  // Lays a one-file package of the version down from a file: quav-<version>-<package>.
  void Lay(const std::string& version, const std::string& package, const std::string& file) {
    base::MakeDirs(Folder(version), 0755);
    const std::string to = Folder(version) + "/quav-" + version + "-" + package;
    if (std::filesystem::exists(to)) return;
    std::filesystem::copy_file(file, to);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
  }

  // Publishes the version's folder, made against the earlier releases named, and moves the
  // channel onto it with the words given after its version.
  void Publish(const std::string& version, const std::vector<std::string>& from = {},
               const std::vector<std::string>& channel = {"--rollout", "100"}) {
    std::vector<std::string> make = {"release-manifest", Folder(version)};
    for (const std::string& f : from) make.insert(make.end(), {"--from", Folder(f)});
    if (!std::filesystem::exists(Folder(version) + "/manifest.json")) {
      ASSERT_NO_FATAL_FAILURE(Quav(make));
      make.push_back("--check");
      ASSERT_NO_FATAL_FAILURE(Quav(make));
    }
    const std::string to = index_ + "/" + version;
    const std::string made = Folder(version);
    Sh("mkdir -p " + Q(to) + " " + Q(index_ + "/objects") + " && cp " + Q(made + "/manifest.json") +
       " " + Q(to + "/") + " && cp -r " + Q(made + "/objects/.") + " " + Q(index_ + "/objects/") +
       " && if [ -d " + Q(made + "/patches") + " ]; then mkdir -p " + Q(index_ + "/patches") +
       " && cp -r " + Q(made + "/patches/.") + " " + Q(index_ + "/patches/") + "; fi");
    Sign(to + "/manifest.json");
    Channel(version, channel);
  }

  // Moves the channel onto a version published before, with the words given after it.
  void Channel(const std::string& version, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"release-channel", index_ + "/channels.json", "--version",
                                     version};
    args.insert(args.end(), words.begin(), words.end());
    ASSERT_NO_FATAL_FAILURE(Quav(args));
    Sign(index_ + "/channels.json");
  }

  // Writes a document of the index (a release's notes.json) and signs it.
  void Signed(const std::string& name, const std::string& data) {
    base::MakeDirs(base::DirPath(index_ + "/" + name), 0755);
    base::WriteFileAtomic(index_ + "/" + name, data, 0644);
    Sign(index_ + "/" + name);
  }

 private:
  static std::string Q(const std::string& s) { return release::testing::Q(s); }
  static void Sh(const std::string& cmd) {
    auto [out, code] = base::testing::RunShell(cmd + " 2>&1");
    ASSERT_EQ(code, 0) << cmd << "\n" << out;
  }
  // The release builder's commands need no host: this quav without a host's flags.
  static void Quav(const std::vector<std::string>& args) {
    std::string cmd = "timeout 300 " + Q(QUAV_BIN);
    for (const std::string& a : args) cmd += " " + Q(a);
    Sh(cmd + " </dev/null");
  }
  void Sign(const std::string& file) {
    Sh("minisign -S -s " + Q(index_ + ".sec") + " -m " + Q(file) + " -t 'quav release' >/dev/null");
  }

  std::string releases_;
  std::string index_;
};

}  // namespace quav::cmd::testing
