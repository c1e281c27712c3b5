// Making a new folder from the folder picker.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "app/module/session/service/workspace.h"
#include "base/error.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

// Whether the name is one plain name: not empty, not "." or "..", UTF-8 without a separator, a
// control character or white space at either end. So the folder made is always one level below
// its parent.
bool folderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!base::ValidUTF8(name) || base::TrimUnicodeSpace(name) != name) return false;
  for (std::string_view rest = name; !rest.empty();) {
    const base::Rune r = base::DecodeRune(rest);
    if (r.value == '/' || r.value == '\\' || r.value <= 0x1F ||
        (r.value >= 0x7F && r.value <= 0x9F)) {
      return false;
    }
    rest.remove_prefix(r.size);
  }
  return true;
}

bool refused(int err) { return err == EACCES || err == EPERM; }

}  // namespace

api::CreateFolderResult Workspace::CreateFolder(const api::CreateFolderRequest& req) {
  const std::string& name = req.GetName();
  if (!folderName(name)) throw fail::SessionNewFolderNameInvalid();
  if (!base::IsAbsPath(req.GetParent()))
    throw fail::SessionNewFolderParentNotFolder(req.GetParent());
  const std::string parent = base::CleanPath(req.GetParent());
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    if (refused(errno)) throw fail::SessionNewFolderHostMayNotWrite(parent);
    throw fail::SessionNewFolderParentNotFolder(parent);
  }
  if (!S_ISDIR(st.st_mode)) throw fail::SessionNewFolderParentNotFolder(parent);
  const std::string path = base::JoinPath(parent, name);
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) throw fail::SessionNewFolderExists(name, parent);
    if (refused(err)) throw fail::SessionNewFolderHostMayNotWrite(parent);
    throw fail::SessionNewFolderCouldNotMade(name, parent,
                                             base::ErrnoError("mkdir " + path, err).what());
  }
  api::CreateFolderResult out;
  out.Path = path;
  return out;
}

}  // namespace quav::session::service
