// The workspace's small git questions, asked through the read-only git runner.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/service.h"
#include "base/context.h"
#include "base/path.h"

namespace quav::session::service {

namespace {

// The nearest existing folder at or above an absolute path; empty past the top.
std::string ExistingFolder(std::string path, const std::function<bool(const std::string&)>& is) {
  while (!path.empty()) {
    try {
      if (is(path)) return path;
    } catch (...) {
      // a folder that cannot be looked at is no folder to start from
    }
    if (path == "/" || !base::IsAbsPath(path)) return "";
    path = base::DirPath(path);
  }
  return "";
}

}  // namespace

std::pair<std::string, std::string> Service::workPlace(const base::Context& ctx,
                                                       const model::Session& s) {
  const std::pair<std::string, std::string> own{s.Workdir, ""};
  if (s.Worktree || s.WorkPath.empty() || s.Workdir.empty()) return own;
  const std::string start =
      ExistingFolder(s.WorkPath, [this](const std::string& p) { return isFolder(p); });
  if (start.empty()) return own;
  const std::string there = GitLine(ctx, start, {"rev-parse", "--show-toplevel"});
  const std::string here = GitLine(ctx, s.Workdir, {"rev-parse", "--show-toplevel"});
  if (there.empty() || here.empty() || RealFolder(there) == RealFolder(here)) return own;
  const std::vector<std::string> common{"rev-parse", "--path-format=absolute", "--git-common-dir"};
  const std::string a = GitLine(ctx, there, common);
  if (a.empty()) return own;
  const std::string b = GitLine(ctx, here, common);
  if (b.empty() || RealFolder(a) != RealFolder(b)) return own;
  std::string hint =
      GitLine(ctx, here, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (hint.empty()) hint = GitLine(ctx, here, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  return {there, hint};
}

}  // namespace quav::session::service
