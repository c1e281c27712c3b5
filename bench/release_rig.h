// What the install and update benchmarks share: two releases of a 50 MB desktop-app package laid
// out as a release index in a folder. The tree is its binary (a script that says its version) and
// ten files of 5 MB that compress badly; the next release changes a few bytes of each and is
// published with content patches from the one before.
#pragma once

#include <zstd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/internal/release/manifest.h"
#include "app/internal/release/patch.h"
#include "app/internal/release/tree.h"
#include "base/file.h"
#include "base/random.h"
#include "base/record_json.h"

namespace quav::benchrig {

inline constexpr char kPackage[] = "linux-amd64-desktop-app";
inline constexpr int kFiles = 10;
inline constexpr size_t kFileBytes = 5 << 20;

inline void Write(const std::string& path, const std::string& data,
                  std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  base::WriteFileAtomic(path, data, static_cast<mode_t>(mode));
}

struct ReleaseTrees {
  std::string dir, index, v1, v2;

  explicit ReleaseTrees(const std::string& name)
      : dir((std::filesystem::temp_directory_path() / (name + "." + base::RandomHex(6))).string()),
        index(dir + "/index"),
        v1(dir + "/v1.0.0"),
        v2(dir + "/v1.1.0") {
    std::filesystem::create_directories(dir);
  }
  ~ReleaseTrees() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ReleaseTrees(const ReleaseTrees&) = delete;
  ReleaseTrees& operator=(const ReleaseTrees&) = delete;

  // Lays out v1.0.0 and v1.1.0 and publishes both into the index; `published` is called with a
  // release's version once its manifest is written (to sign it, or to add what else it needs).
  void Make(const std::function<void(const std::string& version)>& published) {
    std::vector<std::string> data;
    for (int i = 0; i < kFiles; ++i) data.push_back(base::RandomBytes(kFileBytes));
    Tree(v1, "v1.0.0", data);
    for (std::string& d : data) {
      for (size_t at = 0; at < d.size(); at += d.size() / 7) d[at] ^= 0x5a;
    }
    Tree(v2, "v1.1.0", data);
    Publish("v1.0.0", v1, "");
    published("v1.0.0");
    Publish("v1.1.0", v2, v1);
    published("v1.1.0");
  }

 private:
  static void Tree(const std::string& top, const std::string& version,
                   const std::vector<std::string>& data) {
    Write(top + "/resources/bin/quav", "#!/bin/sh\necho \"quav " + version + "\"\n",
          std::filesystem::perms(0755));
    Write(top + "/resources/app.asar", "app");
    for (int i = 0; i < kFiles; ++i) {
      Write(top + "/resources/data/part" + std::to_string(i), data[i]);
    }
  }

  // The release's objects (each file compressed), its patches from `from` and its manifest.
  void Publish(const std::string& version, const std::string& top, const std::string& from) {
    release::Manifest m;
    m.Format = 1;
    m.Version = version;
    release::ManifestPackage p;
    p.File = "quav-" + version + "-linux-amd64-desktop.tar.gz";
    p.Top = "quav-desktop";
    p.Entries = release::TreeOf(top);
    p.Tree = release::TreeID(p.Entries);
    for (const release::TreeEntry& e : p.Entries) {
      if (e.Type != "file") continue;
      std::string content = base::ReadFile(top + "/" + e.Path);
      std::string object(ZSTD_compressBound(content.size()), '\0');
      object.resize(ZSTD_compress(object.data(), object.size(), content.data(), content.size(), 3));
      Write(index + "/" + release::ObjectName(e.SHA256), object);
      m.Objects[e.SHA256] = static_cast<int64_t>(object.size());
    }
    if (!from.empty()) {
      std::vector<release::TreeEntry> base = release::TreeOf(from);
      for (size_t i = 0; i < p.Entries.size(); ++i) {
        const release::TreeEntry& e = p.Entries[i];
        const release::TreeEntry& b = base[i];
        if (e.Type != "file" || b.SHA256 == e.SHA256) continue;
        std::string patch =
            release::MakePatch(from + "/" + b.Path, top + "/" + e.Path, b.SHA256, e.SHA256);
        Write(index + "/" + release::PatchName(b.SHA256, e.SHA256), patch);
        m.Patches.push_back({b.SHA256, e.SHA256, static_cast<int64_t>(patch.size())});
      }
      m.From = {"v1.0.0"};
    }
    m.Packages[kPackage] = p;
    Write(index + "/" + version + "/manifest.json", base::record_json::Encode(m));
  }
};

}  // namespace quav::benchrig
