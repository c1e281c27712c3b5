// What the workspace benchmarks share: files written and git run as a person would (without the
// person's or the system's configuration, with a fixed identity), and a repository of many
// committed files in folders of a hundred, some of them changed.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace quav::bench {

inline constexpr int kFilesPerFolder = 100;

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The shell line that runs git ARGS in the folder.
inline std::string GitLine(const std::string& dir, const std::string& args) {
  return fmt::format(
      "cd '{}' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b "
      "GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com "
      "git {}",
      dir, args);
}

inline void Git(const std::string& dir, const std::string& args) {
  const std::string cmd = GitLine(dir, args) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw base::Error("git " + args + " failed");
}

// A new repository on main whose one commit holds n files "d000/f00000.txt" onwards.
inline void CommittedFiles(const std::string& repo, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string folder = fmt::format("{}/d{:03}", repo, i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0) std::filesystem::create_directories(folder);
    WriteFile(fmt::format("{}/f{:05}.txt", folder, i),
              fmt::format("line one of {}\nline two\nline three\n", i));
  }
  Git(repo, "init -q -b main");
  Git(repo, "add -A");
  Git(repo, "commit -qm files");
}

// Changes `count` of the repository's n files, spread evenly: one line changed, one added.
inline void ChangeFiles(const std::string& repo, int n, int count) {
  for (int i = 0; i < count; ++i) {
    const int k = i * (n / count);
    WriteFile(fmt::format("{}/d{:03}/f{:05}.txt", repo, k / kFilesPerFolder, k),
              fmt::format("line one of {}\nchanged\nline three\nadded\n", k));
  }
}

}  // namespace quav::bench
