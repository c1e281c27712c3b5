/*
 * Keeps the owners of a data root on disk: owner.json names the current one, and a folder under
 * owners/ belongs to whoever its who.json names. Lookups go through Find, which trusts that file
 * over the folder's name, and writes go through PutFile. Dir adds to Find the choice of a path for
 * an owner without a folder, so Open, SetWho and SetPending work before one exists. Claim rewrites
 * who.json and owner.json but moves nothing; Tidy renames later, so a path taken from Dir must not
 * be kept across a Tidy.
 */
#include "app/internal/owners/owners.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/internal/platform/seal.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/record_json.h"
#include "base/sha256.h"

namespace quav::owners {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocal = "local";
constexpr const char* kOwnerFile = "owner.json";
constexpr const char* kWhoFile = "who.json";
constexpr const char* kPendingFile = "pending.json";
constexpr const char* kOwnersDir = "owners";
// Current() only tests whether it is present; it is not opened here.
constexpr const char* kFormerDB = "qel.db";

// Refuses an id before it becomes part of a path: "../x" or "a/b" must never name a folder.
void Check(std::string_view owner) {
  if (!Valid(owner)) {
    throw base::Error(fmt::format("owners: {} is not an owner", base::Quote(owner)));
  }
}

// ---- JSON of the owner files -------------------------------------------------------------

// What the owner files tolerate: members they do not know are passed over, null leaves a member
// as it is.
constexpr base::record_json::ReadOptions kFileRead{.skip_unknown = true};

// owner.json.
struct OwnerFile {
  // Stays empty when the member is absent or null, and Current() then refuses the file.
  std::string owner;
  static constexpr auto kJsonMembers =
      std::tuple{base::record_json::Member{"owner", &OwnerFile::owner}};
};

std::string WhoJSON(const Who& w) {
  return base::record_json::Encode(w, base::record_json::WriteOptions{.indent = true});
}

Who ParseWho(std::string_view text) { return base::record_json::Decode<Who>(text, kFileRead); }

// pending.json, the token given as the base64 text of its sealed bytes.
std::string PendingJSON(Pending p, std::string sealed_token) {
  // p is a copy, so the caller's Pending keeps its plain token while the file gets the sealed
  // text.
  p.Token = std::move(sealed_token);
  return base::record_json::Encode(p);
}

// ---- files -------------------------------------------------------------------------------

enum class Commit { kReplace, kCreate };

// Writes every file of the owner folders, owner-only, the data and a line feed, whole or not at
// all. kReplace replaces the path atomically; kCreate creates it only when it does not exist,
// failing with EEXIST otherwise (so that of two processes one wins).
void PutFile(const std::string& path, std::string_view data, Commit commit) {
  // Makes missing folders too, so SetPending can write for an owner that has no folder yet.
  base::MakeDirs(base::DirPath(path), 0700);
  std::string body(data);
  body += '\n';
  if (commit == Commit::kCreate) {
    base::CreateFileExclusive(path, body, 0600);
  } else {
    base::WriteFileAtomic(path, body, 0600);
  }
}

// A file's text, or none when it does not exist; other read failures are thrown unchanged.
std::optional<std::string> ReadIfThere(const std::string& path) {
  try {
    return base::ReadFile(path);
  } catch (const base::ErrnoError& e) {
    // Only absence counts as none. A permission or I/O error must not pass for a missing
    // owner.json, which Current() could answer with "local".
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

// lstat does not follow a final symbolic link, so a link to a folder gives false, as does a path
// that cannot be examined.
bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The who.json of a folder: a read failure unchanged, a JSON failure with the file's path.
Who ReadWho(const std::string& folder) {
  std::string path = base::JoinPath(folder, kWhoFile);
  std::string text = base::ReadFile(path);
  try {
    return ParseWho(text);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("owners: {}: {}", path, e.what()), std::current_exception());
  }
}

// Gives none for every such failure, be it a missing folder, a missing who.json or broken JSON, so
// that one damaged folder does not end a search through the others.
std::optional<Who> TryReadWho(const std::string& folder) {
  try {
    return ReadWho(folder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The names in owners/ in name order; none when it is missing, any other failure as
// "list <owners/>: <reason>".
std::vector<std::string> ListOwnersDir(const std::string& owners_dir) {
  try {
    return base::ListDir(owners_dir);
  } catch (const base::ErrnoError& e) {
    if (e.err() == ENOENT) return {};
    throw base::ErrnoError("list " + owners_dir, e.err());
  }
}

// The names that are folders themselves (not links to one).
std::vector<std::string> OnlyFolders(const std::string& owners_dir,
                                     std::vector<std::string> names) {
  std::erase_if(
      names, [&](const std::string& name) { return !IsRealDir(base::JoinPath(owners_dir, name)); });
  return names;
}

// The folders under owners/ in name order; a missing or unreadable owners/ has none.
std::vector<std::string> ListFolders(const std::string& owners_dir) {
  std::vector<std::string> names;
  try {
    names = base::ListDir(owners_dir);
  } catch (const base::ErrnoError&) {
    // Unlike ListOwnersDir, this drops the reason: with an unreadable owners/, Find and All go on
    // as if it were empty, while Stores and Tidy throw.
    return names;
  }
  return OnlyFolders(owners_dir, std::move(names));
}

}  // namespace

// Trailing slashes go first, so "srv" and "srv//" give one id for the same account.
std::string ID(std::string_view server, std::string_view account_id) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string data(server);
  // The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" and
  // "a" with "bc" both read "abc" without it.
  data += '\n';
  data += account_id;
  base::Sha256Digest digest = base::Sha256(data);
  // 8 bytes make 16 digits, and with "a-" the 18 characters that Valid asks for.
  return "a-" + base::Hex(std::span<const uint8_t>(digest.data(), 8));
}

// No accepted id holds a slash or a dot, so it is a single path component and cannot equal a
// numbered name such as "local.2" from Dir. Both letter cases pass, yet owners are compared byte
// for byte elsewhere.
bool Valid(std::string_view owner) {
  if (owner == kLocal) return true;
  if (owner.size() != 18 || owner.substr(0, 2) != "a-") return false;
  return std::all_of(owner.begin() + 2, owner.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {

// The folder of an owner: the one bearing its id when that folder's who.json names it, else the
// first folder in name order whose who.json does.
std::optional<std::string> Find(const Layout& l, std::string_view owner) {
  std::string owners_dir = base::JoinPath(l.Root, kOwnersDir);
  std::string plain = base::JoinPath(owners_dir, owner);
  // The plain name saves the scan, but its who.json still has to agree: after a Claim the folder
  // "local" may belong to an "a-" owner.
  if (auto who = TryReadWho(plain); who && who->Owner == owner) return plain;
  for (const std::string& name : ListFolders(owners_dir)) {
    std::string folder = base::JoinPath(owners_dir, name);
    if (auto who = TryReadWho(folder); who && who->Owner == owner) return folder;
  }
  return std::nullopt;
}

platform::Sealer SealerOf(const Layout& l) { return platform::Sealer(l.SealKeyDir); }

}  // namespace

std::string Layout::Current() const {
  std::string path = base::JoinPath(Root, kOwnerFile);
  std::optional<std::string> text = ReadIfThere(path);
  if (!text) {
    struct stat st {};
    // Reached only without owner.json; once that file exists, a former database beside it is not
    // looked for.
    if (::stat(base::JoinPath(Root, kFormerDB).c_str(), &st) == 0) {
      throw base::Error(ErrBeforeOwnerStores,
                        fmt::format("{}: {} holds {}; move it away or set host.data_dir elsewhere "
                                    "(quav starts empty)",
                                    ErrBeforeOwnerStores.text, Root, kFormerDB));
    }
    return std::string(kLocal);
  }
  std::string owner;
  try {
    owner = base::record_json::Decode<OwnerFile>(*text, kFileRead).owner;
  } catch (const std::exception&) {
    // Broken JSON becomes an empty id, which Valid refuses, so it ends in the same error as a
    // wrong id.
    owner.clear();
  }
  if (!Valid(owner)) throw base::Error(fmt::format("owners: {} is not an owner file", path));
  return owner;
}

// Does not ask whether the owner has a folder; Open makes one when needed.
void Layout::SetCurrent(std::string_view owner) const {
  Check(owner);
  PutFile(base::JoinPath(Root, kOwnerFile),
          base::record_json::Encode(OwnerFile{std::string(owner)}), Commit::kReplace);
}

std::string Layout::Dir(std::string_view owner) const {
  Check(owner);
  if (auto found = Find(*this, owner)) return *found;
  std::string owners_dir = base::JoinPath(Root, kOwnersDir);
  // Stops at the first name whose folder is missing, has no readable who.json or names this owner.
  // If "local" is held by a claimed folder, n goes from 1 to 2 and the answer is "local.2".
  for (int64_t n = 1;; ++n) {
    std::string name = n == 1 ? std::string(owner) : fmt::format("{}.{}", owner, n);
    std::string folder = base::JoinPath(owners_dir, name);
    std::optional<owners::Who> who = TryReadWho(folder);
    if (!who || who->Owner == owner) return folder;
  }
}

bool Layout::Exists(std::string_view owner) const {
  Check(owner);
  return Find(*this, owner).has_value();
}

Who Layout::Open(std::string_view owner, const std::function<std::string()>& new_device_id) const {
  Check(owner);
  // A known owner returns here, so new_device_id is not called and the stored device id stands.
  if (std::optional<owners::Who> found = Who(owner)) return *found;
  owners::Who who;
  who.Owner = owner;
  who.DeviceID = new_device_id();
  std::string folder = Dir(owner);
  base::MakeDirs(folder, 0700);
  try {
    // With kReplace, a second process could overwrite a device id that the first has already
    // returned to its caller.
    PutFile(base::JoinPath(folder, kWhoFile), WhoJSON(who), Commit::kCreate);
  } catch (const base::ErrnoError& e) {
    // Another process made it between our look and our write: its file stands.
    if (e.err() != EEXIST) throw;
    // The device id made above is dropped for the one on disk. A who.json that does not parse
    // throws here.
    return ReadWho(folder);
  }
  return who;
}

std::optional<Who> Layout::Who(std::string_view owner) const {
  Check(owner);
  std::optional<std::string> folder = Find(*this, owner);
  if (!folder) return std::nullopt;
  // ReadWho rather than TryReadWho: a file that becomes unreadable after Find matched it is an
  // error, not a missing owner.
  return ReadWho(*folder);
}

// Dir checks who.Owner before anything is written. The whole record is replaced, so a caller
// changing one field must start from the stored Who or lose the rest, the device id included.
void Layout::SetWho(const owners::Who& who) const {
  std::string folder = Dir(who.Owner);
  base::MakeDirs(folder, 0700);
  PutFile(base::JoinPath(folder, kWhoFile), WhoJSON(who), Commit::kReplace);
}

void Layout::Claim(std::string_view from, owners::Who who) const {
  Check(from);
  Check(who.Owner);
  std::optional<std::string> folder = Find(*this, from);
  if (!folder) throw base::Error(fmt::format("owners: no directory of {}", from));
  // With two folders naming one owner, Find would answer with just one and leave the other's
  // content out of reach. This also refuses a Claim from an owner to itself.
  if (Find(*this, who.Owner)) {
    throw base::Error(fmt::format("owners: {} has a directory already", who.Owner));
  }
  // Whatever DeviceID the caller passed is overwritten by the folder's own.
  who.DeviceID = ReadWho(*folder).DeviceID;
  // who.json goes first: if this write throws, owner.json still names the previous owner.
  PutFile(base::JoinPath(*folder, kWhoFile), WhoJSON(who), Commit::kReplace);
  SetCurrent(who.Owner);
}

std::vector<Moved> Layout::Tidy(std::string_view owner) const {
  Check(owner);
  std::vector<Moved> moves;
  std::string owners_dir = base::JoinPath(Root, kOwnersDir);
  std::vector<std::string> names = ListOwnersDir(owners_dir);
  std::string target = base::JoinPath(owners_dir, owner);
  for (const std::string& name : names) {
    std::string folder = base::JoinPath(owners_dir, name);
    if (!IsRealDir(folder)) continue;
    std::optional<owners::Who> who = TryReadWho(folder);
    if (!who || who->Owner != owner || name == owner) continue;
    struct stat st {};
    // Any result but ENOENT skips the folder, since only ENOENT shows the name is free; even a
    // dangling link counts as taken. After one rename the target exists, so a second folder of
    // this owner keeps its name.
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::rename(folder.c_str(), target.c_str()) != 0) {
      // Saved before the message is built, because formatting may change errno.
      int err = errno;
      throw base::ErrnoError(fmt::format("rename {} to {}", folder, target), err);
    }
    base::SyncDir(owners_dir);
    moves.push_back(Moved{std::string(owner), folder, target});
  }
  return moves;
}

std::pair<std::string, std::vector<std::string>> Layout::Stores() const {
  std::string owners_dir = base::JoinPath(Root, kOwnersDir);
  return {owners_dir, OnlyFolders(owners_dir, ListOwnersDir(owners_dir))};
}

std::vector<Who> Layout::All() const {
  std::string owners_dir = base::JoinPath(Root, kOwnersDir);
  std::vector<owners::Who> all;
  for (const std::string& name : ListFolders(owners_dir)) {
    std::optional<owners::Who> who = TryReadWho(base::JoinPath(owners_dir, name));
    // A who.json can parse and still name no valid owner, for example when the member is missing.
    if (who && Valid(who->Owner)) all.push_back(std::move(*who));
  }
  // Stable, so folders that name the same owner stay in folder name order.
  std::stable_sort(all.begin(), all.end(),
                   [](const owners::Who& a, const owners::Who& b) { return a.Owner < b.Owner; });
  return all;
}

void Layout::SetPending(std::string_view owner, const owners::Pending& pending) const {
  std::string path = base::JoinPath(Dir(owner), kPendingFile);
  std::string sealed;
  // Sealing comes before PutFile, so if it throws, an earlier pending.json stays as it was.
  base::AppendBase64(sealed, SealerOf(*this).Seal(pending.Token));
  PutFile(path, PendingJSON(pending, sealed), Commit::kReplace);
}

// Undoes SetPending in reverse, from base64 text to sealed bytes to plain token. None means there
// is no file; a file that fails to decode or unseal throws with its path.
std::optional<Pending> Layout::Pending(std::string_view owner) const {
  std::string path = base::JoinPath(Dir(owner), kPendingFile);
  std::optional<std::string> text = ReadIfThere(path);
  if (!text) return std::nullopt;
  owners::Pending p;
  try {
    p = base::record_json::Decode<owners::Pending>(*text, kFileRead);
    std::string sealed;
    if (!base::DecodeBase64(p.Token, sealed)) throw base::Error("the token is not base64");
    p.Token = SealerOf(*this).Open(sealed);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("owners: {}: {}", path, e.what()), std::current_exception());
  }
  return p;
}

void Layout::ClearPending(std::string_view owner) const {
  std::string path = base::JoinPath(Dir(owner), kPendingFile);
  // A file that is already gone counts as cleared, so repeating the call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw base::ErrnoError("remove " + path, errno);
  }
}

void Layout::Remove(std::string_view owner) const {
  Check(owner);
  // Asked before the folder is looked up: when owner.json is invalid, Current() throws and nothing
  // is deleted.
  std::string current = Current();
  if (owner == current) {
    throw base::Error(fmt::format("owners: {} is the owner the host runs", owner));
  }
  std::optional<std::string> folder = Find(*this, owner);
  if (!folder) return;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) throw base::ErrnoError("remove " + *folder, ec.value());
}

}  // namespace quav::owners
