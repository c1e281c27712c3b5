// Switching to a prepared release, tidying the install, its self-test and its reports.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "app/internal/release/install.h"
#include "app/internal/release/version.h"
#include "app/internal/winenv/winenv.h"
#include "base/file.h"
#include "base/path.h"
#include "base/time.h"

namespace quav::release {

namespace {

constexpr base::Duration kSelfTestLimit = 30 * base::kSecond;

// in_version is relative to a version folder and in_root to the install root. SwitchWindows copies
// from the first to the second, and PruneWindows clears the ".old" files left beside the second.
struct LaunchFile {
  const char* in_version;
  const char* in_root;
};
constexpr LaunchFile kLaunchFiles[] = {
    {"launch/quav.exe", "quav.exe"},
    {"launch/quav-cmd.exe", "bin/quav.exe"},
    {"launch/quav.ico", "quav.ico"},
};
// Names in the root that belong to the install itself. SwitchWindows keeps them out of
// AdoptedFiles, whose entries PruneWindows deletes, so a new file of the install's own in the root
// must be added here.
constexpr const char* kOwnNames[] = {"versions", "current",  "install.json",  "bin",
                                     "quav.exe", "quav.ico", "quav-setup.exe"};

// A path that does not exist is no error, so a removal can be repeated.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw base::Error(fmt::format("remove {}: {}", path, ec.message()));
}

std::vector<std::string> ListOrEmpty(const std::string& dir) {
  try {
    return base::ListDir(dir);
  } catch (const std::exception&) {
    return {};
  }
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Replaces a file that may be running: renamed over, or, when it stays busy, moved aside first.
void PutBusy(const std::string& path, const std::string& content) {
  // Equal content returns early and leaves a running file alone. A file that is missing or
  // unreadable goes on to be written.
  try {
    if (base::ReadFile(path) == content) return;
  } catch (const std::exception&) {
  }
  base::MakeDirs(base::DirPath(path), 0755);
  const std::string next = path + ".new";
  ::unlink(next.c_str());
  base::CreateFileExclusive(next, content, 0755);
  // Five tries with 100 ms after each: about half a second passes before the busy file is moved
  // aside.
  for (int i = 0; i < 5; ++i) {
    if (::rename(next.c_str(), path.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string old = path + ".old";
  ::unlink(old.c_str());
  if (::rename(path.c_str(), old.c_str()) != 0) {
    // Saved at once, because the unlink below may change errno.
    int err = errno;
    ::unlink(next.c_str());
    throw base::ErrnoError("rename " + path, err);
  }
  base::Rename(next, path);
}

// The aside copy of a folder: "." + its name + ".old" beside it.
std::string OldBundle(const std::string& path) {
  return base::JoinPath(base::DirPath(path), "." + base::BasePath(path) + ".old");
}

}  // namespace

// The link is made under a second name and renamed over path, so a reader finds the old target or
// the new one, not a gap.
void Relink(const std::string& path, const std::string& target) {
  const std::string next = path + ".next";
  ::unlink(next.c_str());
  base::MakeSymlink(target, next);
  base::Rename(next, path);
}

// The rename is the test: where the system refuses to move something in use, nothing is touched
// and the answer is false. True means the name is free, even if some of the moved folder could not
// be deleted. Such a rest keeps the path plus "-" and a number, and a later sweep of its folder
// can try it again.
bool RemoveIfFree(const std::string& path) {
  const std::string aside = fmt::format("{}-{}", path,
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  if (::rename(path.c_str(), aside.c_str()) != 0) return false;
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  return true;
}

// For /opt/quav this clears /opt/.quav.old and also /opt/.quav.old-<number>, the rests that
// RemoveIfFree leaves when a deletion does not finish.
void RemoveAside(const std::string& path) {
  const std::string aside = OldBundle(path);
  const std::string prefix = base::BasePath(aside) + "-";
  for (const std::string& name : ListOrEmpty(base::DirPath(aside))) {
    if (name.starts_with(prefix)) RemoveIfFree(base::JoinPath(base::DirPath(aside), name));
  }
  RemoveIfFree(aside);
}

// Reads the form that SwitchWindows writes, a plain file with the version and a newline. Text that
// does not parse as a version is an error, so the caller does not get a folder name made of stray
// content.
std::string CurrentOf(const std::string& root) {
  const std::string path = base::JoinPath(root, "current");
  std::string v = Trim(base::ReadRegularFile(path, 4096));
  if (!Parts(v).ok) throw base::Error("release: " + path + " names no release");
  return v;
}

// Passes when some word of the program's output is the version, with trailing commas and
// semicolons ignored: "quav v1.1.0, linux" passes for v1.1.0. A timeout, a nonzero exit and a
// failure to start are gathered in why, so they all come out as ErrSelfTest together with any
// output.
void SelfTest(const base::Context& ctx, const std::string& binary, std::string_view version) {
  platform::CollectSpec spec;
  spec.Path = binary;
  spec.Argv = {binary, "version"};
  spec.Env = platform::Environ();
  platform::Collected got;
  std::string why;
  try {
    got = platform::Collect(ctx.WithTimeout(kSelfTestLimit), spec);
    if (!got.Ended) {
      why = "it ran out of time";
    } else if (got.Code != 0) {
      why = platform::ExitText(got.Code);
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  const std::string out = Trim(got.Output);
  if (!why.empty()) {
    throw base::Error(ErrSelfTest, fmt::format("{}: {} does not run: {}: {}", ErrSelfTest.text,
                                               binary, why, out));
  }
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find_first_of(" \t\n\r\v\f", i);
    if (j == std::string::npos) j = out.size();
    std::string word = out.substr(i, j - i);
    while (!word.empty() && (word.back() == ',' || word.back() == ';')) word.pop_back();
    if (!word.empty() && Same(word, version)) return;
    i = j + 1;
  }
  std::string quoted = base::record_json::Encode(out, {.html_safe = false});
  throw base::Error(ErrSelfTest, fmt::format("{}: {} says {}, not {}", ErrSelfTest.text, binary,
                                             quoted, version));
}

// ---- Reports.

void Install::AddReport(const release::Report& report) {
  std::vector<release::Report> kept;
  // A report for the same target version replaces the earlier one and moves to the end, which
  // keeps the list ordered from oldest to newest for the cut below.
  for (const release::Report& r : Record.Reports) {
    if (r.To != report.To) kept.push_back(r);
  }
  kept.push_back(report);
  if (kept.size() > kReportsKept) kept.erase(kept.begin(), kept.end() - kReportsKept);
  Record.Reports = std::move(kept);
}

void Install::Sent(const std::vector<release::Report>& delivered) {
  // Whole reports are compared, so one that was replaced by different content for the same version
  // since delivery stays to be sent.
  std::erase_if(Record.Reports, [&](const release::Report& r) {
    return std::find(delivered.begin(), delivered.end(), r) != delivered.end();
  });
  Save();
}

// ---- Preparing and switching.

void Install::Prepare(std::string_view version, std::string_view package_id, std::string_view tree,
                      const std::optional<release::Report>& report) {
  Record.Prepared =
      release::Prepared{std::string(version), std::string(package_id), std::string(tree), report};
  // Saved before tidying: Tidy spares the folder named in Prepared, while the folder of a release
  // prepared earlier and now replaced may go.
  Save();
  Tidy();
}

// Answers the version switched to, or "" when none is prepared. The files are moved first and the
// record follows, so a failed move leaves the release prepared and Switch can be called again.
std::string Install::Switch() {
  if (!Record.Prepared) return "";
  // A copy, since Record.Prepared is reset below while its fields are still needed.
  const release::Prepared prepared = *Record.Prepared;
  const std::string folder = Dir(prepared.Version);
  if (int err = base::LstatErrno(folder); err != 0) {
    base::ErrnoError missing("lstat " + folder, err);
    // The folder has gone, so the order is dropped from the record; otherwise each later Switch
    // would fail on it again. The caller gets the error in any case.
    Record.Prepared.reset();
    try {
      Save();
    } catch (const std::exception& e) {
      throw base::Error(fmt::format("{}\n{}", missing.what(), e.what()),
                        std::make_exception_ptr(missing));
    }
    throw missing;
  }
  const std::string old = Record.Version;
  if (!Bundle.empty()) {
    // Three renames let the bundles trade places, and the old one ends up in the new one's folder.
    // If the second fails, the old bundle is moved back, and the result of that move is ignored so
    // that the first error is the one reported.
    const std::string swap = Bundle + ".swap";
    base::Rename(Bundle, swap);
    try {
      base::Rename(folder, Bundle);
    } catch (...) {
      ::rename(swap.c_str(), Bundle.c_str());
      throw;
    }
    base::Rename(swap, folder);
  } else if (Windows) {
    SwitchWindows(prepared.Version);
  } else {
    // The target is relative, such as versions/v1.1.0, so the link still resolves if the whole
    // root is moved.
    Relink(base::JoinPath(Root, "current"), base::JoinPath("versions", prepared.Version));
    if (!Adopt.empty()) Adoption();
  }
  Record.Version = prepared.Version;
  Record.Package = prepared.Package;
  Record.Tree = prepared.Tree;
  Record.Prepared.reset();
  if (prepared.Report) {
    release::Report r = *prepared.Report;
    r.OK = true;
    r.From = old;
    AddReport(r);
  }
  Save();
  Tidy();
  return prepared.Version;
}

void Install::Adoption() {
  const std::string target = base::JoinPath({Root, "current", QuavIn(Record.Package)});
  // For an "-app" package the adopted path is noted for deletion and an existing command link is
  // pointed at the new program. For other packages the adopted path itself becomes the command
  // link.
  if (Record.Package.ends_with("-app")) {
    if (!Record.Command.empty()) Relink(Record.Command, target);
    Record.Adopted = Adopt;
  } else {
    Relink(Adopt, target);
    Record.Command = Adopt;
  }
  // Tidy deletes Record.Adopted once Adopt is empty, so the Tidy at the end of this same Switch
  // may already remove it.
  Adopt.clear();
}

void Install::SwitchWindows(const std::string& version) {
  WriteAtomic(base::JoinPath(Root, "current"), version + "\n", 0644);
  for (const LaunchFile& f : kLaunchFiles) {
    std::string content;
    try {
      content = base::ReadFile(base::JoinPath(Dir(version), f.in_version));
    } catch (const std::exception& e) {
      // A release need not carry each launch file; the copy in the root then stays as it is.
      if (base::IsErrno(e, ENOENT)) continue;
      throw;
    }
    PutBusy(base::JoinPath(Root, f.in_root), content);
  }
  // Lists what an earlier install left in the root, and does so once, while the list is empty.
  // Adopt is not cleared here, so PruneWindows leaves these files alone for as long as this
  // Install has it set.
  if (!Adopt.empty() && Record.AdoptedFiles.empty()) {
    for (const std::string& name : base::ListDir(Root)) {
      if (std::find(std::begin(kOwnNames), std::end(kOwnNames), name) != std::end(kOwnNames)) {
        continue;
      }
      if (name.ends_with(".old") || name.starts_with(".")) continue;
      Record.AdoptedFiles.push_back(name);
    }
  }
  if (Paths != nullptr) {
    std::string root = Root;
    winenv::EditPath(*Paths, [&](const std::string& p) { return winenv::CommandPath(p, root); });
  }
}

// ---- Tidying.

void Install::Tidy() {
  // Tidying is best effort: its failures are swallowed, so they cannot turn a finished Prepare or
  // Switch into an error.
  try {
    if (!Bundle.empty()) {
      TidyBundles();
      return;
    }
    if (Windows) PruneWindows();
    for (const std::string& name : ListOrEmpty(base::JoinPath(Root, "versions"))) {
      // The version in use and the prepared one stay; other entries go, including rests of earlier
      // removals.
      if (name == Record.Version) continue;
      if (Record.Prepared && name == Record.Prepared->Version) continue;
      RemoveIfFree(base::JoinPath({Root, "versions", name}));
    }
    if (!Record.Adopted.empty() && Adopt.empty()) {
      RemoveAll(Record.Adopted);
      // Cleared after the removal has succeeded. If the save fails, the stored record still names
      // the path, and removing it again does no harm.
      Record.Adopted.clear();
      try {
        Save();
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    // What could not go now is left for the next tidy.
  }
}

void Install::TidyBundles() {
  const std::string parent = base::DirPath(Bundle);
  // For a bundle Quav.app this matches names beside it that start with ".Quav.app."; the bundle
  // itself has no leading dot and is not matched. The prepared release's folder is the one match
  // that is kept.
  const std::string prefix = "." + base::BasePath(Bundle) + ".";
  const std::string keep = Record.Prepared ? Dir(Record.Prepared->Version) : std::string();
  for (const std::string& name : ListOrEmpty(parent)) {
    if (!name.starts_with(prefix)) continue;
    std::string path = base::JoinPath(parent, name);
    if (path != keep) RemoveIfFree(path);
  }
}

void Install::PruneWindows() {
  RemoveAside(Root);
  if (Adopt.empty() && !Record.AdoptedFiles.empty()) {
    std::vector<std::string> left;
    // Names that cannot be deleted yet, for example because a program still runs from them, go
    // back into the record for the next prune.
    for (const std::string& name : Record.AdoptedFiles) {
      try {
        RemoveAll(base::JoinPath(Root, name));
      } catch (const std::exception&) {
        left.push_back(name);
      }
    }
    Record.AdoptedFiles = std::move(left);
    try {
      Save();
    } catch (const std::exception&) {
    }
  }
  // These are the files PutBusy moved aside. One that is still running may refuse to go, and the
  // ignored result leaves it for a later prune.
  for (const LaunchFile& f : kLaunchFiles) {
    ::unlink((base::JoinPath(Root, f.in_root) + ".old").c_str());
  }
}

}  // namespace quav::release
