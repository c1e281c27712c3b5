// Backups: a consistent copy of the whole database, taken on a reader while writes go on.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "app/internal/store/conn.h"
#include "app/internal/store/store.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::store {

store::Backup Store::Backup(const std::string& path) {
  if (!base::IsAbsPath(path)) {
    throw base::Error(fmt::format("store: a backup path must be absolute: {}", path));
  }
  const std::string clean = base::CleanPath(path);
  struct stat st {};
  if (::lstat(clean.c_str(), &st) == 0) {
    throw base::Error(ErrBackupExists, fmt::format("{}: {}", ErrBackupExists.text, clean));
  } else if (errno != ENOENT) {
    throw base::ErrnoError("lstat " + clean, errno);
  }
  const std::string dir = base::DirPath(clean);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw base::Error(fmt::format("store: no folder {} to back up into", dir));
  }

  // The copy goes into a file made here, owner-only from its first moment: VACUUM INTO writes
  // into an existing empty file, and would otherwise create one readable by others until the
  // mode is set. The exclusive create also refuses a file that appeared since the look above.
  try {
    base::CreateFileExclusive(clean, "", 0600);
  } catch (const base::ErrnoError& e) {
    if (e.err() == EEXIST) {
      throw base::Error(ErrBackupExists, fmt::format("{}: {}", ErrBackupExists.text, clean));
    }
    throw;
  }

  store::Backup out;
  try {
    Conn* c = Reader();
    try {
      try {
        Stmt vacuum = c->Prepare("VACUUM INTO ?");
        const Arg target[] = {clean};
        vacuum.Bind(target, 1);
        while (vacuum.Step()) {
        }
        Tx tx(c);
        tx.Query("SELECT key, value FROM meta WHERE key LIKE 'schema:%'", {}, [&](const Row& r) {
          const std::string key = r.Text(0), value = r.Text(1);
          int64_t n = 0;
          auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
            throw base::Error(
                fmt::format("store: schema count {} of {} is not a number", value, key));
          }
          out.Schemas.push_back(fmt::format("{}:{}", key.substr(7), n));
        });
      } catch (...) {
        Watch(std::current_exception());
      }
    } catch (...) {
      PutReader(c);
      throw;
    }
    PutReader(c);
  } catch (const std::exception& e) {
    ::unlink(clean.c_str());
    throw base::Error(fmt::format("store: backup: {}", e.what()), std::current_exception());
  }

  if (::chmod(clean.c_str(), 0600) != 0) throw base::ErrnoError("chmod " + clean, errno);
  if (::stat(clean.c_str(), &st) != 0) throw base::ErrnoError("stat " + clean, errno);
  std::sort(out.Schemas.begin(), out.Schemas.end());
  out.Bytes = st.st_size;
  return out;
}

}  // namespace quav::store
