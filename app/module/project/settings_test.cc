/*
 * Pins the declared "project" settings from two sides. One test walks the module's fields and
 * compares keys, kinds, marks and texts with a written-out table; the other resolves small JSON
 * documents to check the defaults and the edges of each range. Both read the same shared module
 * from Settings(), so neither needs any set-up.
 */
#include "app/module/project/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error_testing.h"
#include "server/pkg/settings/settings_testing.h"

namespace quav::project {
namespace {

// Resolves a whole settings document against this one module. A value out of range surfaces as an
// exception, which the bounds test turns into text.
settings::Resolved Resolve(std::string_view doc) {
  return settings::testing::ResolveDocument(Settings(), doc);
}

TEST(ProjectSettings, SixKeysInTheirOrderWordForWord) {
  struct Want {
    std::string key;
    settings::Kind kind;
    // The marks that are on, as words joined by single spaces in the fixed order of the loop
    // below: restart, advanced, folder, secret, global.
    std::string marks;
    std::string label_en, label_zh, help_en, help_zh;
  };
  // Kept as literal copies and not read from the declaration, so that an accidental edit of a key
  // or a text fails here. Lines may break at other places than in the declaration, as adjacent
  // literals join into one string.
  const std::vector<Want> want = {
      {"skill_content_max", settings::Kind::kInt, "restart advanced", "Skill content characters",
       "技能内容字符上限",
       "The maximum Markdown characters per skill while signed out; signed in the server's "
       "skill_content_max applies.",
       "未登录时单个技能 Markdown 内容的字符上限；登录后以服务器的 skill_content_max 为准。"},
      {"repos_max", settings::Kind::kInt, "restart advanced",
       "Repositories a personal project binds", "个人项目可绑定的仓库数",
       "The most GitHub repositories one personal project kept on this device binds while you "
       "are signed out; signed in, the server's project_repos_max applies.",
       "未登录时，本设备保存的一个个人项目最多可绑定多少个 GitHub 仓库；登录后以服务器的 "
       "project_repos_max 为准。"},
      {"gh", settings::Kind::kPath, "restart advanced", "GitHub CLI", "GitHub CLI",
       "The gh program quav runs on this device: it tells whether this machine can push to a "
       "repository a Project binds, lends git its credentials to clone the repositories new "
       "sessions are made from, and opens a session's pull request. Empty looks for gh on PATH, "
       "then in /opt/homebrew/bin and /usr/local/bin; with none signed in, the push check and "
       "clones use git's own credentials.",
       "quav 在本设备上运行的 gh 程序：用于判断本设备能否推送到项目要关联的仓库，为 git "
       "提供凭据以克隆新会话所基于的仓库，以及为会话创建拉取请求。留空时先在 PATH 中查找 "
       "gh，再查找 /opt/homebrew/bin 和 /usr/local/bin；gh 未登录时，推送检查和克隆改用 git "
       "自己的凭据。"},
      {"repo_check_timeout", settings::Kind::kDuration, "restart advanced",
       "Repository check limit", "仓库检查时限",
       "How long binding a repository to a Project waits to learn whether this machine can push "
       "to it; with no answer by then, the binding is refused.",
       "为项目关联仓库时，等待确认本设备能否推送到该仓库的最长时间；届时仍无答复则拒绝关联。"},
      {"browse_start", settings::Kind::kString, "advanced folder",
       "Folder picker opens in (retired)", "文件夹选择器起始位置（已停用）",
       "Retired: use session.browse_start. Read only when session.browse_start is empty.",
       "已停用：请改用 session.browse_start。仅当 session.browse_start 为空时读取。"},
      {"browse_hidden", settings::Kind::kBool, "advanced", "Show hidden folders (retired)",
       "显示隐藏文件夹（已停用）",
       "Retired: use session.browse_hidden. Either one on shows hidden folders.",
       "已停用：请改用 session.browse_hidden。两者任一开启即显示隐藏文件夹。"},
  };
  const std::vector<settings::Field>& fields = Settings()->Fields;
  // Has to be an ASSERT: the loop indexes fields by the positions of want, and a shorter list
  // would be read past its end.
  ASSERT_EQ(fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const settings::Field& f = fields[i];
    const Want& w = want[i];
    // Names the key in every failure of this round, since the expectations below do not say which
    // field they are about.
    SCOPED_TRACE(w.key);
    EXPECT_EQ(f.Key, w.key);
    EXPECT_EQ(f.Kind, w.kind);
    std::string marks;
    // Builds the text to compare with the table. For browse_start, Advanced and Folder are on,
    // which gives "advanced folder". Secret and global are in no row of the table, so a field that
    // gained either mark would fail.
    for (auto [on, word] : {std::pair{f.Restart, "restart"}, std::pair{f.Advanced, "advanced"},
                            std::pair{f.Folder, "folder"}, std::pair{f.Secret, "secret"},
                            std::pair{f.Global, "global"}}) {
      if (!on) continue;
      if (!marks.empty()) marks += " ";
      marks += word;
    }
    EXPECT_EQ(marks, w.marks);
    EXPECT_EQ(f.Scope, settings::Scope::kHost);
    EXPECT_EQ(f.Label.En, w.label_en);
    EXPECT_EQ(f.Label.Zh, w.label_zh);
    EXPECT_EQ(f.Help.En, w.help_en);
    EXPECT_EQ(f.Help.Zh, w.help_zh);
  }
  // The flag and the variable are derived from module and key: the flag turns underscores into
  // dashes, while the variable is upper case, keeps the underscores and starts with QUAV.
  // Positions 0 and 3 are skill_content_max and repo_check_timeout.
  EXPECT_EQ(fields[0].Flag(), "project-skill-content-max");
  EXPECT_EQ(fields[3].Env(), "QUAV_PROJECT_REPO_CHECK_TIMEOUT");
}

TEST(ProjectSettings, DefaultsAndBounds) {
  // An empty document sets nothing, so each value read here is the declared default.
  settings::Resolved r = Resolve("{}");
  const settings::Module& m = *Settings();
  EXPECT_EQ(r.Int(m, "skill_content_max"), 20000);
  EXPECT_EQ(r.Int(m, "repos_max"), 20);
  EXPECT_EQ(r.String(m, "gh"), "");
  EXPECT_EQ(r.Duration(m, "repo_check_timeout"), 15 * base::kSecond);
  EXPECT_EQ(r.String(m, "browse_start"), "");
  EXPECT_FALSE(r.Bool(m, "browse_hidden"));

  struct Case {
    std::string doc;
    bool accepted;
  };
  // Each range is tried at its edges and just outside: repos_max takes 1 and 200 but refuses 0 and
  // 201. The gh row shows that a path other than the empty default is accepted.
  const Case cases[] = {
      {R"({"repo_check_timeout":"1s"})", false},
      {R"({"repo_check_timeout":"2s"})", true},
      {R"({"repo_check_timeout":"2m"})", true},
      {R"({"repo_check_timeout":"3m"})", false},
      {R"({"repos_max":0})", false},
      {R"({"repos_max":1})", true},
      {R"({"repos_max":200})", true},
      {R"({"repos_max":201})", false},
      {R"({"skill_content_max":0})", false},
      {R"({"skill_content_max":200000})", true},
      {R"({"skill_content_max":200001})", false},
      {R"({"gh":"/usr/bin/gh"})", true},
  };
  for (const Case& c : cases) {
    // Wraps the fragment under the module's name, for example {"project":{"repos_max":0}}. An
    // empty failure text means that nothing was thrown, so the document was accepted.
    const std::string failure = base::FailureText([&] { Resolve(R"({"project":)" + c.doc + "}"); });
    EXPECT_EQ(failure.empty(), c.accepted) << c.doc << ": " << failure;
  }
}

}  // namespace
}  // namespace quav::project
