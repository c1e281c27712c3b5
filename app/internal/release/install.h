// The install: a folder the program manages for itself, holding every release put together for
// it (versions/<version>/, each a package's unpacked tree), which one is current, and a record,
// install.json, of what is installed, what waits to be switched to and how the last updates went.
//
// Two layouts. The link layout (Linux and macOS): `current` is a symbolic link whose target is
// the relative "versions/<version>", and a release runs through it. The Windows layout, chosen at
// run time by Install::Windows: `current` is a text file naming the version, the release runs in
// place from its version folder, and the root holds copies of the release's launch files. A
// macOS bundle install keeps its current release in the bundle itself and its record in the
// default root.
//
// Find answers which install a running binary belongs to (or builds one that takes the binary
// over), Stable which binary should run in its place. Prepare, Switch and Tidy move releases
// through an install; the reports record how each update went. Nothing here locks: callers keep
// one writer per install.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/internal/release/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record_json.h"

namespace quav::winenv {
class PathStore;
}

namespace quav::release {

// The binary is not in an install and may not be taken over; callers test it by identity.
inline constexpr base::Sentinel ErrNotInstall{
    "release: this quav is not an install an update replaces"};
// A release put together did not run or did not say its version.
inline constexpr base::Sentinel ErrSelfTest{
    "release: the release put together failed its self-test"};

// One update's outcome.
struct Report {
  std::string From{};     // the version before the update
  std::string To{};       // the version updated to
  std::string Package{};  // package id
  bool OK = false;        // whether the update reached the switch
  std::string Failure{};  // "space", "self_test", "download", "check", "other" or "switch"
  int64_t FilesCopied = 0;
  int64_t FilesPatched = 0;
  int64_t FilesDownloaded = 0;
  int64_t BytesCopied = 0;
  int64_t BytesPatched = 0;
  int64_t BytesDownloaded = 0;
  int64_t Millis = 0;  // spent putting the release together

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"from", &Report::From, base::record_json::kOmitEmpty},
      base::record_json::Member{"to", &Report::To},
      base::record_json::Member{"package", &Report::Package},
      base::record_json::Member{"ok", &Report::OK},
      base::record_json::Member{"failure", &Report::Failure, base::record_json::kOmitEmpty},
      base::record_json::Member{"files_copied", &Report::FilesCopied},
      base::record_json::Member{"files_patched", &Report::FilesPatched},
      base::record_json::Member{"files_downloaded", &Report::FilesDownloaded},
      base::record_json::Member{"bytes_copied", &Report::BytesCopied},
      base::record_json::Member{"bytes_patched", &Report::BytesPatched},
      base::record_json::Member{"bytes_downloaded", &Report::BytesDownloaded},
      base::record_json::Member{"millis", &Report::Millis},
  };
  bool operator==(const Report&) const = default;
};

// A release put together and waiting to be switched to.
struct Prepared {
  std::string Version{};
  std::string Package{};
  std::string Tree{};
  std::optional<release::Report> Report{};  // how putting it together went; the switch files it

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"version", &Prepared::Version},
      base::record_json::Member{"package", &Prepared::Package},
      base::record_json::Member{"tree", &Prepared::Tree},
      base::record_json::Member{"report", &Prepared::Report, base::record_json::kOmitEmpty},
  };
};

// install.json.
struct Record {
  int64_t Format = 0;     // 1
  std::string Package{};  // package id of the installed package
  std::string Version{};  // the current release; empty before an install command's first switch
  std::string Tree{};     // tree id of the current release; empty when not known
  std::optional<release::Prepared> Prepared{};
  std::string InstallID{};              // 32 lowercase hex digits, fixed when the record is made
  int64_t Serial = 0;                   // the highest channel-file serial accepted
  std::string Command{};                // the command link that points at this install's binary
  std::optional<base::Time> Checked{};  // carried over unchanged
  std::string Adopted{};                // a taken-over path no longer needed
  std::vector<std::string> AdoptedFiles{};
  std::vector<release::Report> Reports{};  // oldest first, at most 8, one per target version

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"format", &Record::Format},
      base::record_json::Member{"package", &Record::Package},
      base::record_json::Member{"version", &Record::Version},
      base::record_json::Member{"tree", &Record::Tree, base::record_json::kOmitEmpty},
      base::record_json::Member{"prepared", &Record::Prepared, base::record_json::kOmitEmpty},
      base::record_json::Member{"install_id", &Record::InstallID},
      base::record_json::Member{"serial", &Record::Serial, base::record_json::kOmitEmpty},
      base::record_json::Member{"command", &Record::Command, base::record_json::kOmitEmpty},
      base::record_json::Member{"checked", &Record::Checked, base::record_json::Via<RFC3339Form>{},
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"adopted", &Record::Adopted, base::record_json::kOmitEmpty},
      base::record_json::Member{"adopted_files", &Record::AdoptedFiles,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"reports", &Record::Reports, base::record_json::kOmitEmpty},
  };
};

// The most reports a record keeps.
inline constexpr size_t kReportsKept = 8;

// The record's text: indented by one space a level, a line feed at the end.
std::string RecordJSON(const Record& r);

// Reads and checks a record's text, kept at path (named in the failures): "release: <path>:
// <cause>" for text that does not read, "release: <path> is not a record this quav reads" for
// another format or a record without install id or package.
Record ReadRecord(std::string_view text, std::string_view path);

// One install as found or built.
struct Install {
  std::string Root{};    // the install root folder
  std::string Bundle{};  // the macOS bundle holding the binary; empty otherwise
  std::string Quav{};    // the binary's path inside a package tree, "/"-separated
  std::string Adopt{};   // a desktop-app folder or command binary this install takes over
  release::Record Record{};
  // The Windows layout; the link layout when false.
  bool Windows = false;
  // Where a Windows layout's switch edits the user's command path; none: no edit.
  winenv::PathStore* Paths = nullptr;

  // Fills Record from install.json, or, when there is none and a package id is given, makes a
  // new record (not written). Throws "release: <path>: <cause>" for text that is not JSON and
  // "release: <path> is not a record this quav reads" for another format or a record without
  // install id or package; file-system failures unchanged.
  void LoadRecord(std::string_view package_id, std::string_view version);
  // Writes install.json whole (the root made, 0755), mode 0644.
  void Save() const;
  // The folder that holds (or will hold) a version.
  std::string Dir(std::string_view version) const;
  // The binary that runs the current release.
  std::string Launch() const;
  // The files on disk by content: checksum -> path, the current release's first.
  std::map<std::string, std::string> Have() const;

  // Records a prepared release, saves and tidies.
  void Prepare(std::string_view version, std::string_view package_id, std::string_view tree,
               const std::optional<release::Report>& report);
  // Makes the prepared release current; answers its version, empty when nothing was prepared.
  std::string Switch();
  // Removes what the install no longer needs; never fails.
  void Tidy();

  // Files a report in the record (not saved): one per target version, the newest 8 kept.
  void AddReport(const release::Report& report);
  // Drops the reports equal to delivered ones and saves.
  void Sent(const std::vector<release::Report>& delivered);

 private:
  void Adoption();
  void SwitchWindows(const std::string& version);
  void PruneWindows();
  void TidyBundles();
};

// The path of the binary inside a package's tree: "quav.exe" for a "windows-" id, "quav"
// otherwise; under "Contents/Resources/bin/" for a "macos-" id, "resources/bin/" for an id
// ending "-app".
std::string QuavIn(std::string_view package_id);

// The default install root: %LOCALAPPDATA%\Programs\quav on "windows", <home>/.quav/install
// elsewhere.
std::string DefaultRoot(std::string_view platform, std::string_view home,
                        const std::function<std::string(std::string_view)>& getenv);

// The package id of this machine's Linux build: "linux-" + the machine's processor ("amd64",
// "arm64") + "-" + kind ("headless", "desktop-app").
std::string LinuxPackage(std::string_view kind);
// The processor's name in package ids: x86_64 -> amd64, aarch64 -> arm64, else as uname says.
std::string Arch();

// A new install id: 32 lowercase hex digits from the system's random source.
std::string NewInstallID();

// Replaces a file in one step: written to path + ".part" with the mode, renamed onto path.
void WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// The macOS bundle that holds a binary, or "".
std::string AppBundle(const std::string& binary);
// The desktop-app folder that holds a binary (a bundle, or an app with resources/bin), or "".
std::string App(const std::string& binary);

// An app this program may not update: its text is "<not-an-install> (<app> is in a folder this
// quav cannot write)", and it wraps ErrNotInstall.
class ReadOnlyAppError : public base::Error {
 public:
  explicit ReadOnlyAppError(std::string app);
  const std::string& App() const { return app_; }
  // Whether the app runs from a read-only translocation copy.
  bool Translocated() const;

 private:
  std::string app_;
};

// The install whose version folder holds exe (which reports itself as version), or one that
// takes exe over, with `root` its root; throws ErrNotInstall (wrapped, saying why) when exe
// cannot be updated. `windows` chooses the Windows layout's rules.
Install Find(const std::string& exe, std::string_view version, const std::string& root,
             bool windows = false);
// The binary that should run in place of exe: the install's Launch once it has switched, else exe.
std::string Stable(const std::string& exe, std::string_view version, const std::string& root,
                   bool windows = false);

// Runs `binary version` in a process group of its own, within 30 s, and passes when a word of
// its output names the version; else throws ErrSelfTest saying what it did.
void SelfTest(const base::Context& ctx, const std::string& binary, std::string_view version);

// The version that a Windows root's `current` file names.
std::string CurrentOf(const std::string& root);

// Removes the aside copy "." + name + ".old" of a folder and its leftovers.
void RemoveAside(const std::string& path);

// Points the link at path to target through path + ".next", replaced in one rename.
void Relink(const std::string& path, const std::string& target);

// Renames path aside and removes it; false, doing nothing, when the rename fails.
bool RemoveIfFree(const std::string& path);

}  // namespace quav::release
