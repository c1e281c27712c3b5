// Tests of installs: a small release index in a temporary folder, written with the release
// formats' own codecs (trees, objects, content patches, manifests, channel files) and signed by
// the real minisign with a key of its own.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/internal/release/channel.h"
#include "app/internal/release/frame.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/release_testutil.h"
#include "app/internal/release/tree.h"
#include "base/file.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/time.h"

namespace quav::release::testing {

// A script that says it is quav of a version, as a release's binary.
inline std::string SaysVersion(const std::string& version, const std::string& filler = "") {
  return "#!/bin/sh\necho \"quav " + version + ", headless\"\n# " + filler + "\n";
}

class Index {
 public:
  // The index at dir (made), with a new signing key; Key() is its public key's text.
  explicit Index(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ + "/.key");
    Sh("cd " + Q(dir_ + "/.key") + " && minisign -G -W -p pub -s sec >/dev/null");
  }

  const std::string& dir() const { return dir_; }
  std::string Key() const { return base::ReadFile(dir_ + "/.key/pub"); }

  // Publishes a release of one package whose tree is the folder or file at `tree`, with content
  // patches from the same paths of the earlier releases named. The tree is kept where it is: a
  // later release's patches are made from it.
  void Release(const std::string& version, const std::string& package_id, const std::string& tree,
               const std::vector<std::string>& from = {}) {
    Manifest m;
    m.Format = 1;
    m.Version = version;
    ManifestPackage p;
    bool app = package_id.ends_with("-app");
    p.File =
        app ? fmt::format("quav-{}-{}.tar.gz", version, package_id.substr(0, package_id.size() - 4))
            : fmt::format("quav-{}-{}", version, package_id);
    p.Top = app ? "quav-desktop" : "";
    p.Entries = TreeOf(tree);
    p.Tree = TreeID(p.Entries);
    for (const TreeEntry& e : p.Entries) {
      if (e.Type != "file") continue;
      const std::string object = dir_ + "/" + ObjectName(e.SHA256);
      if (e.Size > kQuick) {
        // A large file (a build of the program itself) at the fastest level: one frame still.
        std::filesystem::create_directories(std::filesystem::path(object).parent_path());
        Sh("zstd -1 -q -f -o " + Q(object) + " " + Q(Under(tree, e.Path)));
      } else {
        Put(object, CompressFrame(base::ReadFile(Under(tree, e.Path)), {}));
      }
      m.Objects[e.SHA256] = static_cast<int64_t>(std::filesystem::file_size(object));
    }
    for (const std::string& earlier : from) {
      m.From.push_back(earlier);
      const Kept& k = kept_.at(earlier);
      for (const TreeEntry& e : p.Entries) {
        if (e.Type != "file") continue;
        for (const TreeEntry& b : k.entries) {
          if (b.Type != "file" || b.Path != e.Path || b.SHA256 == e.SHA256) continue;
          std::string patch =
              MakePatch(Under(k.tree, b.Path), Under(tree, e.Path), b.SHA256, e.SHA256);
          Put(dir_ + "/" + PatchName(b.SHA256, e.SHA256), patch);
          m.Patches.push_back({b.SHA256, e.SHA256, static_cast<int64_t>(patch.size())});
        }
      }
    }
    std::sort(m.Patches.begin(), m.Patches.end(), [](const ContentPatch& a, const ContentPatch& b) {
      return std::tie(a.To, a.From) < std::tie(b.To, b.From);
    });
    m.Packages[package_id] = std::move(p);
    kept_[version] = {tree, m.Packages[package_id].Entries};
    Signed(version + "/manifest.json",
           base::record_json::internal::Indent(base::record_json::Encode(m), 1) + "\n");
  }

  // Sets the channel and raises the file's serial.
  void Channel(const std::string& name, const std::string& version,
               const std::string& previous = "", int64_t rollout = 100, bool paused = false) {
    channels_.Format = 1;
    channels_.Serial++;
    channels_.ByName[name] = release::Channel{version, previous, rollout, paused, ""};
    Signed("channels.json", ChannelsJSON(channels_));
  }

  // Writes a document of the index and its signature.
  void Signed(const std::string& name, const std::string& data) {
    Put(dir_ + "/" + name, data);
    Sh("minisign -S -s " + Q(dir_ + "/.key/sec") + " -m " + Q(dir_ + "/" + name) + " -x " +
       Q(dir_ + "/" + name + ".minisig") + " >/dev/null");
  }

 private:
  static constexpr int64_t kQuick = 4 << 20;
  static std::string Under(const std::string& tree, const std::string& path) {
    return path.empty() ? tree : tree + "/" + path;
  }
  struct Kept {
    std::string tree;
    std::vector<TreeEntry> entries;
  };
  std::string dir_;
  Channels channels_;
  std::map<std::string, Kept> kept_;
};

}  // namespace quav::release::testing
