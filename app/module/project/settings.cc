/*
 * Declares the settings of the "project" module as one list and hands out a single shared instance
 * of it. Each entry gives a key, its default, any range, its marks, and label and help in English
 * and Chinese. Settings() runs the declaration on first use, and readers then look values up by
 * key through the module it returns.
 */
#include "app/module/project/settings.h"

#include <cstdint>
#include <memory>

#include "base/duration.h"

namespace quav::project {

namespace {

// The keys are part of what users store in their settings documents, so renaming one would leave a
// stored value behind. The test beside this file compares the order, marks and texts word for
// word, so a change here needs the same change there.
std::shared_ptr<const settings::Module> DeclareProject() {
  using namespace settings;
  using base::kMinute;
  using base::kSecond;
  // Both ends of a range are allowed: repo_check_timeout takes 2 s and 2 min but refuses 1 s and 3
  // min. The int64_t braces give both integer bounds the same 64-bit type. The two retired browse
  // keys carry no Restart mark, unlike the four before them.
  return Declare(
      "project",
      {
          Int("skill_content_max", 20000, Range(int64_t{1}, int64_t{200000}), Restart(), Advanced(),
              Label("Skill content characters", "技能内容字符上限"),
              Help("The maximum Markdown characters per skill while signed out; signed in the "
                   "server's skill_content_max applies.",
                   "未登录时单个技能 Markdown 内容的字符上限；登录后以服务器的 skill_content_max "
                   "为准。")),
          Int("repos_max", 20, Range(int64_t{1}, int64_t{200}), Restart(), Advanced(),
              Label("Repositories a personal project binds", "个人项目可绑定的仓库数"),
              Help("The most GitHub repositories one personal project kept on this device binds "
                   "while you are signed out; signed in, the server's project_repos_max applies.",
                   "未登录时，本设备保存的一个个人项目最多可绑定多少个 GitHub "
                   "仓库；登录后以服务器的 project_repos_max 为准。")),
          Path("gh", "", Restart(), Advanced(), Label("GitHub CLI", "GitHub CLI"),
               Help("The gh program quav runs on this device: it tells whether this machine can "
                    "push to a repository a Project binds, lends git its credentials to clone the "
                    "repositories new sessions are made from, and opens a session's pull "
                    "request. Empty looks for gh on PATH, then in /opt/homebrew/bin and "
                    "/usr/local/bin; with none signed in, the push check and clones use git's own "
                    "credentials.",
                    "quav 在本设备上运行的 gh 程序：用于判断本设备能否推送到项目要关联的仓库，为 "
                    "git 提供凭据以克隆新会话所基于的仓库，以及为会话创建拉取请求。留空时先在 "
                    "PATH 中查找 gh，再查找 /opt/homebrew/bin 和 /usr/local/bin；gh "
                    "未登录时，推送检查和克隆改用 git 自己的凭据。")),
          Duration("repo_check_timeout", 15 * kSecond, Range(2 * kSecond, 2 * kMinute), Restart(),
                   Advanced(), Label("Repository check limit", "仓库检查时限"),
                   Help("How long binding a repository to a Project waits to learn whether this "
                        "machine can push to it; with no answer by then, the binding is refused.",
                        "为项目关联仓库时，等待确认本设备能否推送到该仓库的最长时间；届时仍无答复"
                        "则拒绝关联。")),
          String("browse_start", "", Folder(), Advanced(),
                 Label("Folder picker opens in (retired)", "文件夹选择器起始位置（已停用）"),
                 Help("Retired: use session.browse_start. Read only when session.browse_start is "
                      "empty.",
                      "已停用：请改用 session.browse_start。仅当 session.browse_start "
                      "为空时读取。")),
          Bool("browse_hidden", false, Advanced(),
               Label("Show hidden folders (retired)", "显示隐藏文件夹（已停用）"),
               Help("Retired: use session.browse_hidden. Either one on shows hidden folders.",
                    "已停用：请改用 session.browse_hidden。两者任一开启即显示隐藏文件夹。")),
      });
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // A function-local static is built on the first call, even when several threads arrive together,
  // and does not depend on the start-up order of other globals. If the declaration throws, the
  // next call tries again.
  static const std::shared_ptr<const settings::Module> module = DeclareProject();
  return module;
}

}  // namespace quav::project
