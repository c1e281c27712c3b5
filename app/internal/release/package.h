// Release packages: which files of a release folder are packages and which version they carry,
// and the safe unpacking of one package. A release is published as one package file per
// platform and kind: a one-file command or desktop program, a zip of the Windows or macOS
// desktop app, a gzip-compressed tar of the Linux desktop app.
//
// Unpacking keeps every entry inside the package's top folder: names are checked lexically, and
// everything is then made through a confined root (platform/beneath.h) that follows no link, so
// that links an earlier entry made cannot lead a later one out. Files are created exclusively (no
// entry writes over another), and every byte written, and every zip link target read, is taken
// from one budget per package: the caller's limit. Archives are read with libarchive; a zip's
// entry kinds and permissions come from its central directory, as the format lays them down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quav::release {

// The unpacked bytes of one package passed the caller's limit.
inline constexpr base::Sentinel ErrAppTooLarge{
    "the release's app unpacks to more than update.max_mb"};

struct PackageKind {
  bool package = false;  // whether the name is a package's
  std::string top;       // the folder it unpacks to; "" for a one-file package
};

// Whether a file name is a release package's, by its ending, and its top folder.
PackageKind PackageTop(std::string_view file_name);

struct VersionOfName {
  std::string version;  // the text before the platform word
  bool ok = false;      // whether that text is a version
};

// The version a package file name carries before its platform word ("linux", "darwin",
// "windows", "macos"): quav-v1.2.3-rc.1-windows-amd64-desktop.zip gives v1.2.3-rc.1.
VersionOfName VersionOf(std::string_view file_name);

struct ReleaseFolder {
  std::string version;
  std::vector<std::string> names;  // the package files, in byte order
};

// The release a folder holds: its regular files named "quav-v..." that are packages, all of one
// version.
ReleaseFolder ReleaseIn(const std::string& folder);

// Unpacks one package file under folder (made 0700 with its ancestors) and answers what it
// unpacked to: folder/file for a one-file package, folder/<top> otherwise. Neither the file nor
// what it unpacks to may pass limit bytes.
std::string UnpackPackage(const std::string& package_path, const std::string& folder,
                          int64_t limit);

// Unpack a zip package's bytes (UnzipBundle: failing to open it is "the release's app is not a
// zip: ...") or a gzip-compressed tar's, each entry beneath folder and inside top.
void UnzipBundle(std::string_view bytes, const std::string& folder, std::string_view top,
                 int64_t limit);
void UntarBundle(std::string_view bytes, const std::string& folder, std::string_view top,
                 int64_t limit);

// What one gzip-compressed tar may hold, for UnpackTar: the one tar reader of every package the
// program unpacks (a release's desktop app, a plugin).
struct TarRules {
  // Every entry lies inside this top folder; empty: anywhere beneath the folder unpacked into.
  std::string_view top;
  // The most bytes the files may hold together.
  int64_t limit = 0;
  // Links whose targets stay inside the top are made; without, a link is refused like any entry
  // that is neither a folder nor a file.
  bool links = false;
  // Folders and files take the archive's permission bits, the owner's read and write kept, and
  // folders no entry names stay the owner's alone; without, a file is 0755 when any execute bit
  // is set and 0644 otherwise, and every folder 0755.
  bool archive_modes = true;
};

// What UnpackTar refuses, with the entry it refused, for the caller to word.
class TarRefusal : public base::Error {
 public:
  enum class Kind {
    kNotTarGz,         // no gzip stream, or no tar in it
    kUnreadable,       // a header cannot be read, fails its checksum, or a zero block that
                       // ends the archive is followed by more than zeros; or the gzip stream
                       // is damaged (a member that fails its trailer, is cut short, or is
                       // followed by more than zeros or another member)
    kOutside,          // a name that leaves the folder or the top, or holds a backslash
    kTooLarge,         // the files, or the zeros after the end, pass the limit
    kNotFileOrFolder,  // (nor a link, when links are made)
    kLinkOutside,      // a link whose target leads outside the top
  };
  // detail: the archive library's text, or a link's target.
  TarRefusal(Kind kind, std::string entry, std::string detail);
  Kind what_kind() const noexcept { return kind_; }
  const std::string& entry() const noexcept { return entry_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string entry_;
  std::string detail_;
};

// Unpacks the .tar.gz bytes beneath folder by the rules, with the same hardening as every
// package: names checked lexically, everything made through the confined root, files created
// exclusively, the limit on all files together. A damaged archive is refused whole, never read
// past: a header that fails its checksum, or a zero block with more than zeros after it (zeros
// after the end are read to the limit, or a MiB where that is smaller). The gzip stream is read
// to its end, so that every member is held to its CRC-32 and length: a refusal of it comes once
// the files before it are made, which the caller removes. Throws TarRefusal, or the failure of a
// file made or of the archive's data unchanged.
void UnpackTar(std::string_view bytes, const std::string& folder, const TarRules& rules);

}  // namespace quav::release
