// The folder picker: the folders of this device a session may run in.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/internal/platform/dir.h"
#include "app/module/session/service/file_search.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/settings_read.h"
#include "app/module/session/service/workspace.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

// The picker's steps that need nothing of the service.
struct FolderUnit {
  // The most folders one listing gives.
  static constexpr size_t kMostItems = 5000;

  // "~" and what follows it, under the home folder when it is known; any other path as it is.
  // "~name" is not another person's home: it is the home folder's "name".
  static std::string expand(const std::string& path, const std::string& home) {
    if (!path.starts_with('~') || home.empty()) return path;
    return base::JoinPath(home, std::string_view(path).substr(1));
  }

  // The drive roots a person may start from. Paths here are slash-separated with the one root
  // "/", which every listing reaches through its parents: there are no drive letters to offer,
  // and a stat of "C:\" would only ask about a name in the working folder.
  static std::vector<std::string> roots() { return {}; }

  static bool refused(int err) { return err == EACCES || err == EPERM; }

  // The typed failure of a folder that could not be read.
  [[noreturn]] static void unreadable(const std::string& path, const char* step, int err) {
    if (err == ENOENT) throw fail::SessionDoesNotExist(path);
    if (refused(err)) throw fail::SessionHostMayNotRead(path);
    const std::string detail = base::ErrnoError(std::string(step) + " " + path, err).what();
    if (base::StatErrno(path) != 0 || base::IsDir(path)) {
      throw fail::SessionCannotListed(path, detail);
    }
    throw fail::SessionListedPathNotFolder(path);
  }

  struct Listed {
    std::vector<std::string> names;  // the first folders by name, in byte order
    bool truncated = false;          // more folders than kMostItems were there
  };

  // The names of the folder's subfolders (and links to folders), the first kMostItems of them by
  // name; dot folders only when hidden. Only that many names are held however big the folder is.
  static Listed subfolders(const std::string& path, bool hidden) {
    // The folder asked for may itself be a link to one: it is opened where the link leads.
    platform::Dir dir;
    try {
      dir = platform::Dir::OpenFollowing(path);
    } catch (const base::ErrnoError& e) {
      unreadable(path, "open", e.err());
    }
    std::set<std::string> kept;
    bool truncated = false;
    for (;;) {
      std::vector<platform::Dir::Entry> batch;
      try {
        batch = dir.Next(256);
      } catch (const base::ErrnoError& e) {
        unreadable(path, "readdir", e.err());
      }
      if (batch.empty()) break;
      for (platform::Dir::Entry& e : batch) {
        if (!hidden && e.name.starts_with('.')) continue;
        bool folder = e.type == platform::Dir::Type::Folder;
        if (e.type == platform::Dir::Type::Link || e.type == platform::Dir::Type::Unknown) {
          // Through the link: a link that cannot be followed is no folder.
          folder = base::IsDir(base::JoinPath(dir.path(), e.name));
        }
        if (!folder) continue;
        if (kept.size() == kMostItems) {
          truncated = true;
          if (e.name >= *kept.rbegin()) continue;
          kept.erase(std::prev(kept.end()));
        }
        kept.insert(std::move(e.name));
      }
    }
    return Listed{std::vector<std::string>(kept.begin(), kept.end()), truncated};
  }

  // The item of one subfolder, with what a look at its ".git" entry says.
  static std::shared_ptr<api::Folder> item(const std::string& folder, const std::string& name) {
    auto f = std::make_shared<api::Folder>();
    f->Name = name;
    f->Path = base::JoinPath(folder, name);
    f->Readable = true;
    if (const int err = base::StatErrno(base::JoinPath(f->Path, ".git")); err == 0) {
      f->Git = true;
    } else if (refused(err)) {
      f->Readable = false;
    }
    return f;
  }
};

api::ListFoldersResult Workspace::ListFolders(const api::ListFoldersRequest& req) {
  std::string home_folder;
  try {
    home_folder = needs_.Home();
  } catch (const std::exception&) {
    home_folder.clear();
  }
  std::string folder = FolderUnit::expand(req.GetPath(), home_folder);
  if (folder.empty()) {
    const std::string start = FolderUnit::expand(BrowseStart(opt_), home_folder);
    folder = !start.empty() && base::IsDir(start) ? start : home_folder;
  }
  if (!base::IsAbsPath(folder)) throw fail::SessionPathMustAbsolute();
  const std::string path = base::CleanPath(folder);
  const bool hidden = req.IsSetHidden() ? req.GetHidden() : BrowseHidden(opt_);

  FolderUnit::Listed listed = FolderUnit::subfolders(path, hidden);

  api::ListFoldersResult out;
  out.Path = path;
  out.Home = home_folder;
  out.Roots = FolderUnit::roots();
  out.Hidden = hidden;
  out.Repository = inRepository(path);
  if (std::string parent = base::DirPath(path); parent != path) out.Parent = std::move(parent);
  out.Truncated = listed.truncated;
  std::vector<std::shared_ptr<api::Folder>>& items = out.Items.emplace();
  items.reserve(listed.names.size());
  for (const std::string& name : listed.names) items.push_back(FolderUnit::item(path, name));
  // Without regard to case, then by the exact name.
  std::vector<std::pair<std::string, std::shared_ptr<api::Folder>>> keyed;
  keyed.reserve(items.size());
  for (auto& f : items) keyed.emplace_back(LowerName(f->Name), std::move(f));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->Name < b.second->Name;
  });
  for (size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
  return out;
}

}  // namespace quav::session::service
