// Plugin packages: an install source made a folder holding plugin.json (a folder as it is, a
// .tar.gz unpacked into a temporary folder), and the replace of an installed plugin's tree that
// keeps its state folder.
#include "app/internal/release/package.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/plugin/service/internal.h"
#include "app/module/plugin/service/service.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "server/api/model/plugin.h"

namespace quav::plugin::service {

namespace {

constexpr char kFile[] = "plugin.json";

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new folder "quav-plugin-*" (0700) in the system's temporary folder.
std::string TempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string t =
      base::JoinPath(env != nullptr && *env != '\0' ? env : "/tmp", "quav-plugin-XXXXXX");
  if (::mkdtemp(t.data()) == nullptr) throw base::ErrnoError("mkdtemp " + t, errno);
  return t;
}

}  // namespace

void Untar(std::string_view bytes, const std::string& dir) {
  using Kind = release::TarRefusal::Kind;
  // A package holds folders and files only, anywhere in it, with modes of the program's choosing.
  try {
    release::UnpackTar(
        bytes, dir,
        release::TarRules{.limit = kPackageMax, .links = false, .archive_modes = false});
  } catch (const release::TarRefusal& r) {
    switch (r.what_kind()) {
      case Kind::kNotTarGz:
        throw base::Error(fmt::format("not a .tar.gz: {}", r.detail()), std::current_exception());
      case Kind::kUnreadable:
        throw base::Error(r.detail());
      case Kind::kOutside:
        throw base::Error(fmt::format("{} is outside the package", r.entry()));
      case Kind::kTooLarge:
        throw base::Error("the package is larger than a plugin");
      case Kind::kNotFileOrFolder:
      case Kind::kLinkOutside:
        throw base::Error(fmt::format("{} is neither a folder nor a file", r.entry()));
    }
    throw;
  }
}

Unpacked Unpack(std::string_view bytes) {
  const std::string tmp = TempDir();
  try {
    Untar(bytes, tmp);
  } catch (...) {
    RemoveAll(tmp);
    throw;
  }
  auto cleanup = [tmp] { RemoveAll(tmp); };
  if (Exists(base::JoinPath(tmp, kFile))) return {tmp, cleanup};
  std::vector<std::string> top = base::ListDir(tmp);
  if (top.size() == 1) {
    const std::string only = base::JoinPath(tmp, top[0]);
    if (base::IsDir(only) && Exists(base::JoinPath(only, kFile))) return {only, cleanup};
  }
  RemoveAll(tmp);
  throw base::Error(fmt::format("the package holds no {}", kFile));
}

Unpacked FolderOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return {path, [] {}};
  // A pipe or a device is never opened: a pipe with no writer would hold the install for good.
  if (!S_ISREG(st.st_mode)) {
    throw base::Error(fmt::format("{} is neither a folder nor a package file", path));
  }
  // A package is smaller than what it holds; one over twice the limit is none of ours.
  if (st.st_size > 2 * kPackageMax) throw base::Error("the package is larger than a plugin");
  return Unpack(base::ReadRegularFile(path, static_cast<size_t>(2 * kPackageMax)));
}

namespace {

// Puts a copy of from at to through the sibling folder to.next, so that what stood at to is kept
// until the copy is whole and still reads as the plugin; with keep_state, to's state folder goes
// over to the copy. An earlier put cut short is recovered first. Answers the links left out.
std::vector<std::string> PutTree(const std::string& from, const std::string& to, bool keep_state) {
  const std::string next = to + ".next";
  const std::string old = to + ".old";
  const std::string dest_state = base::JoinPath(to, "state");
  const std::string next_state = base::JoinPath(next, "state");
  // An earlier put cut short: the old tree goes back in place with its state, wherever the cut
  // left the state, before the leftovers go.
  if (!Exists(to) && Exists(old)) base::Rename(old, to);
  if (Exists(to) && !Exists(dest_state) && Exists(next_state)) base::Rename(next_state, dest_state);
  RemoveAll(next);
  RemoveAll(old);

  // A state folder in the source is dropped for to's own: it is not copied at all, so that a
  // replace from the installed folder does not copy the plugin's state, nor stop at a socket the
  // plugin left in it.
  const bool keeps = keep_state && Exists(to);
  std::vector<std::string> links;
  try {
    links = CopyTree(from, next, keeps ? "state" : "");
    // A link left out that the manifest needs (a browser extension's manifest.json, its folder)
    // would leave an installed plugin that fails at once.
    try {
      if (!links.empty()) ReadManifest(next, nullptr);
    } catch (const std::exception& e) {
      throw base::Error(ErrOddEntry, fmt::format("{} once its symbolic links are left out: {}",
                                                 e.what(), NamedLinks(links)));
    }
  } catch (...) {
    RemoveAll(next);
    throw;
  }
  if (!Exists(to)) {
    base::Rename(next, to);
    return links;
  }
  if (keeps) {
    if (Exists(dest_state)) {
      try {
        base::Rename(dest_state, next_state);
      } catch (...) {
        RemoveAll(next);
        throw;
      }
    }
  }
  auto state_back = [&] {
    if (keeps && Exists(next_state)) {
      try {
        base::Rename(next_state, dest_state);
      } catch (const std::exception&) {
      }
    }
  };
  try {
    base::Rename(to, old);
  } catch (...) {
    state_back();
    RemoveAll(next);
    throw;
  }
  try {
    base::Rename(next, to);
  } catch (...) {
    try {
      base::Rename(old, to);
    } catch (const std::exception&) {
    }
    state_back();
    RemoveAll(next);
    throw;
  }
  RemoveAll(old);
  return links;
}

}  // namespace

std::vector<std::string> ReplaceTree(const std::string& from, const std::string& to) {
  return PutTree(from, to, true);
}

std::vector<std::string> InstallTree(const std::string& from, const std::string& to) {
  return PutTree(from, to, false);
}

std::string NamedLinks(const std::vector<std::string>& links) {
  constexpr size_t kNamed = 8;
  std::string out;
  for (size_t i = 0; i < links.size() && i < kNamed; ++i) out += (i == 0 ? "" : ", ") + links[i];
  if (links.size() > kNamed) out += fmt::format(" and {} more", links.size() - kNamed);
  return out;
}

}  // namespace quav::plugin::service
