/*
 * Seals short byte strings under a key kept in a file and opens them again. Seal and Open both
 * start libsodium, work out the key's path and load the key through ReadKey into a KeyHolder,
 * which wipes it on return. When the file is missing, Seal has MakeKey create it and reads it
 * back, while Open fails with ENOENT. The key is not cached between calls, so a change to the key
 * file takes effect at the next one.
 */
#include "app/internal/platform/seal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/path.h"

namespace quav::platform {
namespace {

constexpr const char* kKeyName = "seal.key";

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

// The static runs sodium_init once, even when several threads arrive together; later calls just
// test the stored result. libsodium returns 1 when it was already initialised, so a negative value
// alone is a failure.
void InitSodium() {
  static const int ok = sodium_init();
  if (ok < 0) base::Fatal("seal: libsodium could not be initialised");
}

// Reads the key, refusing a file that another user could have written or read.
bool ReadKey(const std::string& path, Key& key) {
  // O_NOFOLLOW makes a symbolic link in the key's place fail with ELOOP. As that is not ENOENT, it
  // throws instead of returning false, and Seal does not go on to make a key.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    throw base::ErrnoError("open " + path, errno);
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file read below even
  // if the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw base::ErrnoError("stat " + path, errno);
  // One group or other bit is enough to refuse: 0644 & 077 leaves 044, while 0600 & 077 leaves 0.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(key.size())) {
    throw base::Error(fmt::format(
        "seal: {} is not a key of this user (a regular file of {} bytes, mode 0600, owned by "
        "the user)",
        path, key.size()));
  }
  // Room for every byte asked for, so the key is read in place and wiped there.
  struct Wiped {
    std::string bytes;
    ~Wiped() {
      bytes.resize(bytes.capacity());  // within its room: no reallocation
      sodium_memzero(bytes.data(), bytes.size());
    }
  } got;
  got.bytes.reserve(key.size());
  int err = base::ReadAll(fd.get(), got.bytes, key.size());
  // A file that shrank after fstat can end early without a read error; unnoticed, the rest of the
  // key would stay zero.
  if (err == 0 && got.bytes.size() < key.size()) err = EIO;
  if (err != 0) throw base::ErrnoError("read " + path, err);
  std::copy(got.bytes.begin(), got.bytes.end(), key.begin());
  return true;
}

// Makes a new key and creates the key file with it exclusively, so that the key file is never
// seen half-written and of two processes making it one wins and the other takes the winner's.
void MakeKey(const std::string& dir, const std::string& path) {
  base::MakeDirs(dir, 0700);
  KeyHolder fresh;
  randombytes_buf(fresh.key.data(), fresh.key.size());
  try {
    base::CreateFileExclusive(
        path, std::string_view(reinterpret_cast<const char*>(fresh.key.data()), fresh.key.size()),
        0600);
  } catch (const base::ErrnoError& e) {
    // EEXIST means another process made the key first: the fresh one is dropped and Seal reads the
    // file that is there.
    if (e.err() != EEXIST) throw;
  }
}

}  // namespace

std::string DefaultSealKeyDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value counts as unset, here and for HOME, so the key's place does not depend on the
  // working directory.
  if (xdg != nullptr && base::IsAbsPath(xdg)) return base::JoinPath(xdg, "quav");
  const char* home = std::getenv("HOME");
  if (home != nullptr && base::IsAbsPath(home)) {
    return base::JoinPath({home, ".config", "quav"});
  }
  throw base::Error("seal: no folder for the key: neither XDG_CONFIG_HOME nor HOME is set");
}

Sealer::Sealer(std::string key_dir) : key_dir_(std::move(key_dir)) {}

std::string Sealer::KeyPath() const {
  return base::JoinPath(key_dir_.empty() ? DefaultSealKeyDir() : key_dir_, kKeyName);
}

std::string Sealer::Seal(std::string_view plain) const {
  InitSodium();
  std::string path = KeyPath();
  KeyHolder k;
  if (!ReadKey(path, k.key)) {
    MakeKey(base::DirPath(path), path);
    // Picks up whichever key ended up in the file, not necessarily the one drawn by this process.
    if (!ReadKey(path, k.key)) throw base::ErrnoError("open " + path, ENOENT);
  }
  // Nonce, tag and ciphertext share one buffer of 24 + 16 + n bytes: 10 plain bytes give 50, an
  // empty text gives 40.
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        k.key.data());
  return out;
}

std::string Sealer::Open(std::string_view sealed) const {
  InitSodium();
  // Must come before the subtractions below, which would wrap around for fewer than 40 bytes;
  // exactly 40 leaves an empty text. Short input gets this error even when there is no key, as the
  // key is not read yet.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    throw base::Error(ErrNotSealedHere);
  }
  std::string path = KeyPath();
  KeyHolder k;
  if (!ReadKey(path, k.key)) throw base::ErrnoError("open " + path, ENOENT);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
  size_t box_len = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before decrypting, so changed bytes or another key end here and no plain
  // text is returned.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len,
                                 nonce, k.key.data()) != 0) {
    throw base::Error(ErrNotSealedHere);
  }
  return plain;
}

}  // namespace quav::platform
