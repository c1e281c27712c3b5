/*
 * Finds which install a running binary belongs to, or builds one that takes the binary over, and
 * reads, writes and answers questions about its record. Find resolves the binary's path, tries the
 * layouts in a fixed order and fills the chosen Install through LoadRecord; Stable builds on Find
 * and Launch. Bundle, Adopt and Windows, set by Find, decide which folder or binary Dir, Launch
 * and Have answer. Loading changes only memory: install.json is written by Save.
 */
#include "app/internal/release/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <regex>

#include "app/internal/platform/beneath.h"
#include "app/internal/release/tree.h"
#include "app/internal/release/version.h"
#include "app/internal/winenv/winenv.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::release {

namespace {

constexpr size_t kRecordMax = 4 << 20;
constexpr size_t kPlistMax = 1 << 20;

std::string Native(std::string s) {
  // This build runs on systems whose separator is "/".
  return s;
}

// Binary paths inside a package are kept with "/" whatever the input used, and Translocated
// searches for a "/" pattern.
std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string RecordPath(const Install& in) { return base::JoinPath(in.Root, "install.json"); }

// The version a bundle's Info.plist carries in its copyright line, or "".
std::string BundleVersion(const std::string& bundle) {
  std::string text;
  try {
    text = base::ReadRegularFile(base::JoinPath(bundle, "Contents/Info.plist"), kPlistMax);
  } catch (const std::exception&) {
    // A bundle without a readable plist is no failure; LoadRecord then falls back to the version
    // it was given.
    return "";
  }
  // Takes the word after "quav " up to a space or tag, so a line starting "quav v1.4.0 " gives
  // "v1.4.0".
  static const std::regex kCopyright(
      R"(<key>NSHumanReadableCopyright</key>\s*<string>quav ([^<\s]+)</string>)");
  std::smatch m;
  if (!std::regex_search(text, m, kCopyright)) return "";
  return m[1].str();
}

}  // namespace

std::string RecordJSON(const Record& r) {
  return base::record_json::internal::Indent(base::record_json::Encode(r, {.html_safe = false}),
                                             1) +
         "\n";
}

Record ReadRecord(std::string_view text, std::string_view path) {
  Record r;
  try {
    r = base::record_json::Decode<Record>(text, {.skip_unknown = true});
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("release: {}: {}", path, e.what()), std::current_exception());
  }
  // Text may decode and still be no record, since unknown members are skipped; these three fields
  // are the least a usable one has.
  if (r.Format != 1 || r.InstallID.empty() || r.Package.empty()) {
    throw base::Error(fmt::format("release: {} is not a record this quav reads", path));
  }
  return r;
}

std::string QuavIn(std::string_view package_id) {
  std::string name = package_id.starts_with("windows-") ? "quav.exe" : "quav";
  // This must come before the "-app" test, because a bundle's id such as "macos-arm64-app" ends
  // that way too. By contrast "windows-amd64-desktop-app" falls through to
  // "resources/bin/quav.exe".
  if (package_id.starts_with("macos-")) return "Contents/Resources/bin/" + name;
  if (package_id.ends_with("-app")) return "resources/bin/" + name;
  return name;
}

std::string DefaultRoot(std::string_view platform, std::string_view home,
                        const std::function<std::string(std::string_view)>& getenv) {
  if (platform == "windows") {
    return base::JoinPath({getenv ? getenv("LOCALAPPDATA") : std::string(), "Programs", "quav"});
  }
  return base::JoinPath({home, ".quav", "install"});
}

std::string Arch() {
  struct utsname u {};
  // When the system call fails, amd64 is assumed, so package ids can still be formed.
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

std::string LinuxPackage(std::string_view kind) {
  return "linux-" + Arch() + "-" + std::string(kind);
}

std::string NewInstallID() { return base::RandomHex(16); }

void WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  base::AtomicWrite how;
  how.mode = mode;
  // The temporary file sits in the same folder as the target, which keeps the rename within one
  // file system.
  how.temp = path + ".part";
  base::WriteFileAtomic(path, data, how);
}

void Install::LoadRecord(std::string_view package_id, std::string_view version) {
  const std::string path = RecordPath(*this);
  std::string text;
  try {
    text = base::ReadRegularFile(path, kRecordMax);
  } catch (const base::Error& e) {
    // Only a missing file together with a package id starts a new record. A file that is
    // unreadable or too large is passed on as a failure, so an existing install id is not replaced
    // by a fresh one.
    if (!base::IsErrno(e, ENOENT) || package_id.empty()) throw;
    Record = {};
    Record.Format = 1;
    Record.Package = std::string(package_id);
    Record.Version = std::string(version);
    Record.InstallID = NewInstallID();
    return;
  }
  release::Record r = ReadRecord(text, path);
  // A bundle can be replaced from outside the install, so what it carries outranks the record. If
  // the record says v1.3.0 and the plist v1.4.0, the version becomes v1.4.0 and the tree id, which
  // described the old files, is cleared.
  if (!Bundle.empty()) {
    std::string carried = BundleVersion(Bundle);
    std::string used = Parts(carried).ok ? carried : std::string(version);
    if (Parts(used).ok && used != r.Version) {
      r.Version = used;
      r.Tree.clear();
    }
  }
  Record = std::move(r);
}

void Install::Save() const {
  base::MakeDirs(Root, 0755);
  WriteAtomic(RecordPath(*this), RecordJSON(Record), 0644);
}

// For a bundle, versions are hidden siblings: "/Applications/Quav.app" and v1.4.0 give
// "/Applications/.Quav.app.v1.4.0". That is why Find asks for a writable parent folder.
std::string Install::Dir(std::string_view version) const {
  if (!Bundle.empty()) {
    return base::JoinPath(base::DirPath(Bundle),
                          "." + base::BasePath(Bundle) + "." + std::string(version));
  }
  return base::JoinPath({Root, "versions", version});
}

std::string Install::Launch() const {
  if (!Bundle.empty()) return base::JoinPath(Bundle, Native(Quav));
  if (Windows) return base::JoinPath(Dir(Record.Version), Native(QuavIn(Record.Package)));
  // The path goes through `current`, so it stays the same from one release to the next.
  return base::JoinPath({Root, "current", Native(QuavIn(Record.Package))});
}

std::map<std::string, std::string> Install::Have() const {
  std::vector<std::string> folders;
  if (!Bundle.empty()) {
    folders.push_back(Bundle);
  } else if (!Adopt.empty()) {
    // While an install is still taking something over, the files in use are at the adopted path,
    // not in a version folder.
    folders.push_back(Adopt);
  } else {
    folders.push_back(Dir(Record.Version));
  }
  if (Record.Prepared) folders.push_back(Dir(Record.Prepared->Version));
  std::map<std::string, std::string> have;
  for (const std::string& folder : folders) {
    std::vector<TreeEntry> entries;
    try {
      entries = TreeOf(folder);
    } catch (const std::exception& e) {
      // A folder that does not exist adds nothing; other failures to read a tree are passed on.
      if (platform::IsNotFound(e)) continue;
      throw;
    }
    for (const TreeEntry& e : entries) {
      if (e.Type != "file") continue;
      // try_emplace keeps the first path for a checksum, so the current release wins over the
      // prepared one. An entry with an empty path means the folder is itself a single file, as
      // with an adopted binary.
      have.try_emplace(e.SHA256, e.Path.empty() ? folder : base::JoinPath(folder, Native(e.Path)));
    }
  }
  return have;
}

// ---- Finding the install.

std::string AppBundle(const std::string& binary) {
  std::string dir = base::DirPath(binary);
  // A command at Contents/Resources/bin is treated as if it stood in Contents/MacOS, so both
  // places pass the same checks below.
  if (base::BasePath(dir) == "bin" && base::BasePath(base::DirPath(dir)) == "Resources") {
    dir = base::JoinPath(base::DirPath(base::DirPath(dir)), "MacOS");
  }
  if (base::BasePath(dir) != "MacOS") return "";
  std::string contents = base::DirPath(dir);
  if (base::BasePath(contents) != "Contents") return "";
  std::string bundle = base::DirPath(contents);
  if (!bundle.ends_with(".app")) return "";
  return bundle;
}

std::string App(const std::string& binary) {
  if (std::string bundle = AppBundle(binary); !bundle.empty()) return bundle;
  std::string dir = base::DirPath(binary);
  if (base::BasePath(dir) != "bin") return "";
  std::string resources = base::DirPath(dir);
  if (base::BasePath(resources) != "resources") return "";
  // LstatErrno gives 0 for a path that exists. One of the two app files must be there, or an
  // unrelated resources/bin folder would be taken for an app.
  if (base::LstatErrno(base::JoinPath(resources, "app.asar")) != 0 &&
      base::LstatErrno(base::JoinPath({resources, "app", "package.json"})) != 0) {
    return "";
  }
  return base::DirPath(resources);
}

// The base class is initialised before app_, so the text is formatted from app before it is moved
// away.
ReadOnlyAppError::ReadOnlyAppError(std::string app)
    : base::Error(
          fmt::format("{} ({} is in a folder this quav cannot write)", ErrNotInstall.text, app),
          std::make_exception_ptr(base::Error(ErrNotInstall))),
      app_(std::move(app)) {}

bool ReadOnlyAppError::Translocated() const {
  return Slashed(app_).find("/AppTranslocation/") != std::string::npos;
}

namespace {

// Tries a real file creation instead of reading permission bits, so a read-only file system is
// noticed too. The random name with O_EXCL avoids touching an existing file, and a probe that
// cannot be removed counts as not writable.
bool Writable(const std::string& dir) {
  std::string probe = base::JoinPath(dir, ".quav-writable-" + base::RandomHex(8));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

base::Error NotInstall(std::string why) {
  return base::Error(ErrNotInstall, fmt::format("{} ({})", ErrNotInstall.text, why));
}

// The install whose version folder holds the binary at real, when an install.json stands beside
// that versions folder.
std::optional<Install> InVersionFolder(const std::string& real, bool windows) {
  std::string dir = base::DirPath(real);
  for (;;) {
    std::string parent = base::DirPath(dir);
    // A folder that is its own parent is the top of the path, which ends the climb.
    if (parent == dir) return std::nullopt;
    if (base::BasePath(parent) == "versions") {
      std::string root = base::DirPath(parent);
      // The nearest "versions" ancestor decides: without a record beside it the search ends, even
      // if another one lies higher up.
      if (base::LstatErrno(base::JoinPath(root, "install.json")) != 0) return std::nullopt;
      Install in;
      in.Root = root;
      in.Windows = windows;
      // The path is taken relative to the version folder: "/r/versions/v1.4.0/resources/bin/quav"
      // gives "resources/bin/quav".
      in.Quav = Slashed(base::RelPath(dir, real).value_or(base::BasePath(real)));
      // The empty package id makes a record that vanished since the check a failure rather than
      // the start of a new one.
      in.LoadRecord("", "");
      return in;
    }
    dir = parent;
  }
}

}  // namespace

// The order matters: a bundle first, then a version folder, then the refusal of system paths, then
// the takeovers. An install kept under /opt is therefore still found by its own record before that
// prefix is refused.
Install Find(const std::string& exe, std::string_view version, const std::string& root,
             bool windows) {
  std::optional<std::string> real = base::RealPath(exe);
  if (!real) {
    int err = base::LstatErrno(exe);
    std::string clean = base::CleanPath(base::AbsPath(exe).value_or(exe));
    // A binary whose version folder went while it still runs: rebuild its path from the deepest
    // ancestor that still resolves.
    std::vector<std::string> missing;
    std::string at = clean;
    std::optional<std::string> resolved;
    for (;;) {
      std::string parent = base::DirPath(at);
      missing.push_back(base::BasePath(at));
      if (parent == at) break;
      if ((resolved = base::RealPath(parent))) break;
      at = parent;
    }
    std::string rebuilt = resolved ? *resolved : clean;
    // The names were collected from the end of the path, so they go back on in reverse. If
    // "/r/versions" still resolves but v1.4.0 is gone, "v1.4.0" and then "quav" are appended to
    // it.
    if (resolved) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        rebuilt = base::JoinPath(rebuilt, *it);
    }
    if (std::optional<Install> hit = InVersionFolder(rebuilt, windows)) return std::move(*hit);
    // A dangling link exists itself, so err is 0 although its target is missing; that is reported
    // as ENOENT.
    throw base::ErrnoError("realpath " + exe, err == 0 ? ENOENT : err);
  }

  if (std::string bundle = AppBundle(*real); !bundle.empty()) {
    if (!Writable(base::DirPath(bundle))) throw ReadOnlyAppError(bundle);
    Install in;
    in.Root = root;
    in.Bundle = bundle;
    in.Quav = Slashed(base::RelPath(bundle, *real).value_or(*real));
    in.LoadRecord("macos-" + Arch() + "-app", version);
    return in;
  }
  if (std::optional<Install> hit = InVersionFolder(*real, windows)) return std::move(*hit);
  if (real->starts_with("/usr/") || real->starts_with("/opt/")) {
    throw NotInstall(*real + " is a package's");
  }
  if (windows) {
    std::string app = App(*real);
    if (app.empty()) {
      throw base::Error(ErrNotInstall,
                        std::string(ErrNotInstall.text) +
                            " (on Windows the command updates with its app; run its setup)");
    }
    if (!Writable(base::DirPath(app))) throw NotInstall(app);
    Install in;
    in.Root = app;
    in.Windows = true;
    in.Quav = QuavIn("windows-" + Arch() + "-desktop-app");
    in.Adopt = app;
    in.LoadRecord("windows-" + Arch() + "-desktop-app", version);
    if (in.Record.Command.empty()) {
      // The command that reaches this app: the one the person ran, or the usual link when it
      // leads into the app.
      if (exe != *real) {
        in.Record.Command = exe;
      } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        std::string link = winenv::CommandLinkPath(home);
        std::optional<std::string> target = base::RealPath(link);
        // The added slash keeps a neighbour such as "/x/quav2" from matching the app "/x/quav".
        if (target && target->starts_with(app + "/")) in.Record.Command = link;
      }
    }
    return in;
  }
  if (!Writable(base::DirPath(*real))) throw NotInstall(*real);
  Install in;
  in.Root = root;
  // This is the name inside the headless package, whatever the adopted file is called on disk.
  in.Quav = "quav";
  in.Adopt = *real;
  in.LoadRecord(LinuxPackage("headless"), version);
  return in;
}

// A failure in Find, including a binary that may not be updated, is answered with exe itself, so
// the caller always has something to run.
std::string Stable(const std::string& exe, std::string_view version, const std::string& root,
                   bool windows) {
  Install in;
  try {
    in = Find(exe, version, root, windows);
  } catch (const std::exception&) {
    return exe;
  }
  if (!in.Bundle.empty()) return exe;
  // Without a recorded tree, a takeover has no known release of its own to launch, so the adopted
  // binary keeps running.
  if (!in.Adopt.empty() && in.Record.Tree.empty()) return exe;
  return in.Launch();
}

}  // namespace quav::release
