// The program's files: its configuration folder, kept transcripts, the root refusal, skills, the
// settings that turn its hooks off and the settings written for a profile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/claude/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace quav::session::harness::claude {
namespace {

// Sets (or, with none, unsets) process variables for one test and puts them back after it. Only
// for tests that start no task of their own.
class ProcessEnv {
 public:
  // Each call saves the value in force just before it, so setting the same name twice leaves two
  // entries to undo.
  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv. An unset variable is kept as nullopt, apart
    // from one set to an empty string.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ProcessEnv() {
    // Undoing runs newest first so that the oldest saved value wins. With CLAUDE_CONFIG_DIR unset
    // and then set to "/from/process", the entries are the original value and then nullopt;
    // forward order would end by unsetting the variable instead of bringing back the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Creates the parent folders and replaces a file already there. The stream is a temporary, so it
// is flushed and closed when the statement ends and the code under test reads the whole text.
void Write(const std::string& path, const std::string& text) {
  base::MakeDirs(base::DirPath(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FilesFolders, ClaudeDirTakesConfigDirThenUserProfileThenHome) {
  ProcessEnv process;
  process.Set("HOME", "/home/someone");
  // The process must not have this variable during the table, since it would answer for each case
  // whose env lacks the name.
  process.Set("CLAUDE_CONFIG_DIR", std::nullopt);
  struct Case {
    const char* name;
    StringMap env;
    std::string want;  // empty: the home error
  };
  const std::vector<Case> cases = {
      {"config dir wins", {{"CLAUDE_CONFIG_DIR", "rel/cfg"}, {"USERPROFILE", "/p"}}, "rel/cfg"},
      {"empty config dir falls through",
       {{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", "/p"}},
       "/p/.claude"},
      {"empty user profile", {{"USERPROFILE", ""}}, ""},
      {"the run's home", {{"HOME", "/run/home"}}, "/run/home/.claude"},
      {"user profile before the run's home", {{"USERPROFILE", "/p"}, {"HOME", "/h"}}, "/p/.claude"},
      {"empty run home", {{"HOME", ""}}, ""},
      {"home", {}, "/home/someone/.claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want selects the error branch. The try block, rather than EXPECT_THROW, lets the
    // message be compared as well.
    if (c.want.empty()) {
      try {
        claudeDir(&c.env);
        ADD_FAILURE() << "no error";
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "claude: home directory is not set");
      }
      // The same failure has to come through settingsPath, not a path built on an empty folder.
      EXPECT_THROW(settingsPath("", c.env), base::Error);
    } else {
      // A configured folder comes back as written, "rel/cfg" still relative, while a home folder
      // gets "/.claude" appended.
      EXPECT_EQ(claudeDir(&c.env), c.want);
    }
  }

  // The process's own variable counts when env lacks the name, not when env has it empty.
  process.Set("CLAUDE_CONFIG_DIR", "/from/process");
  // With a null env only the process's variables are looked at; SkillsRoot, which is given no env,
  // must agree with that.
  EXPECT_EQ(claudeDir(nullptr), "/from/process");
  EXPECT_EQ(Adapter().SkillsRoot(), "/from/process");
  const StringMap empty_config = {{"CLAUDE_CONFIG_DIR", ""}};
  // The empty entry hides "/from/process" and also names no folder, so the lookup goes on to the
  // process's HOME.
  EXPECT_EQ(claudeDir(&empty_config), "/home/someone/.claude");
}

TEST(FilesFolders, SettingsPathJoinsRelativeFoldersToTheWorkingFolder) {
  ProcessEnv process;
  process.Set("HOME", "/home/someone");
  process.Set("CLAUDE_CONFIG_DIR", std::nullopt);
  struct Case {
    std::string dir;
    StringMap env;
    std::string want;
  };
  // The relative USERPROFILE shows the order of the joins: "u" becomes "u/.claude" first and is
  // then put under "/w". An absolute folder ignores the working folder, and an empty working
  // folder leaves the path relative.
  const std::vector<Case> cases = {
      {"/w", {{"CLAUDE_CONFIG_DIR", "cfg"}}, "/w/cfg/settings.json"},
      {"", {{"CLAUDE_CONFIG_DIR", "cfg"}}, "cfg/settings.json"},
      {"/w", {{"CLAUDE_CONFIG_DIR", "/abs"}}, "/abs/settings.json"},
      {"/w", {{"USERPROFILE", "u"}}, "/w/u/.claude/settings.json"},
      {"/w", {{"HOME", "/h"}}, "/h/.claude/settings.json"},
      {"/w", {}, "/home/someone/.claude/settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(settingsPath(c.dir, c.env), c.want);
  }
}

class FilesKept : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(base::JoinPath({tmp.path(), "cfg", "projects", "-work-a", "abc.jsonl"}), "{}\n");
    Write(base::JoinPath({tmp.path(), "cfg", "projects", "abc.jsonl"}), "{}\n");
    // A plain file among the project folders. The lookup of "zzz" below must still be false, so an
    // entry that is no folder may not count as one that could not be searched.
    Write(base::JoinPath({tmp.path(), "cfg", "projects", "notes"}), "");
    env = {{"CLAUDE_CONFIG_DIR", base::JoinPath(tmp.path(), "cfg")}};
  }
  std::string projects() const { return base::JoinPath({tmp.path(), "cfg", "projects"}); }

  base::TempDir tmp;
  // Names the configuration folder by its path under tmp, which is why most lookups can pass an
  // empty working folder.
  StringMap env;
};

TEST_F(FilesKept, LooksInEveryProjectFolder) {
  struct Case {
    std::string id;
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", true},
      {"zzz", false},
      {"a/b", true},   // a separator: trusted without a look
      {"a\\b", true},  // either separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(kept(env, "", c.id), c.want);
  }

  // A linked project folder counts; the file lying in "projects" itself does not.
  Write(base::JoinPath({tmp.path(), "elsewhere", "linked.jsonl"}), "{}\n");
  // A directory listing reports this entry as a link, not a folder, so a lookup that filters on
  // the entry's own type would miss it.
  ASSERT_EQ(::symlink(base::JoinPath(tmp.path(), "elsewhere").c_str(),
                      base::JoinPath(projects(), "-linked").c_str()),
            0);
  EXPECT_TRUE(kept(env, "", "linked"));

  // A relative configuration folder is taken inside the working folder.
  EXPECT_TRUE(kept({{"CLAUDE_CONFIG_DIR", "cfg"}}, tmp.path(), "abc"));
  // The counterpart of the check above: the true answer there came from finding the file, not from
  // the fallback for a folder that cannot be looked in.
  EXPECT_FALSE(kept({{"CLAUDE_CONFIG_DIR", "cfg"}}, tmp.path(), "zzz"));
}

TEST_F(FilesKept, AnswersWhenItCannotLook) {
  // No home folder: kept, so nothing is refused or started afresh on a guess.
  EXPECT_TRUE(kept({{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", ""}}, "", "zzz"));
  // No projects folder at all: not kept.
  EXPECT_FALSE(kept({{"CLAUDE_CONFIG_DIR", base::JoinPath(tmp.path(), "none")}}, "", "abc"));
  // "projects" that is a file cannot be listed: kept.
  Write(base::JoinPath({tmp.path(), "odd", "projects"}), "");
  EXPECT_TRUE(kept({{"CLAUDE_CONFIG_DIR", base::JoinPath(tmp.path(), "odd")}}, "", "zzz"));

  // Permission bits do not stop root, so the chmod checks below would find "zzz" missing and fail.
  // The checks above need no permissions and run for every user.
  if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a look";
  // A project folder that may not be searched: the transcript may be there.
  const std::string locked = base::JoinPath(projects(), "-locked");
  base::MakeDirs(locked);
  // Mode 0 takes away the search permission. Nothing else here could make "zzz" kept, so the
  // locked folder alone turns the answer to true.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  EXPECT_TRUE(kept(env, "", "zzz"));
  // Must come before "projects" is closed: reaching this folder by its path needs search
  // permission on its parent. It also leaves the next check with a single obstacle.
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  // A projects folder that may not be read.
  ASSERT_EQ(::chmod(projects().c_str(), 0), 0);
  EXPECT_TRUE(kept(env, "", "zzz"));
  // Opened again so that the tree can be removed afterwards.
  ASSERT_EQ(::chmod(projects().c_str(), 0700), 0);
}

TEST(FilesRoot, RefusedOnlyForRootOutsideASandbox) {
  struct Case {
    uid_t uid;
    StringMap env;
    bool want;
  };
  // Both names are present but empty, which keeps the process's own values out of the table. Each
  // case lists both names, as the trace below reads them with at(), which throws on a missing key.
  const StringMap none = {{"IS_SANDBOX", ""}, {"CLAUDE_CODE_BUBBLEWRAP", ""}};
  // The two variables are read differently: IS_SANDBOX counts as "1" but not as "true" or " 1",
  // while CLAUDE_CODE_BUBBLEWRAP counts even as "0".
  const std::vector<Case> cases = {
      {1000, none, false},
      {0, none, true},
      {0, {{"IS_SANDBOX", "1"}, {"CLAUDE_CODE_BUBBLEWRAP", ""}}, false},
      {0, {{"IS_SANDBOX", "true"}, {"CLAUDE_CODE_BUBBLEWRAP", ""}}, true},
      {0, {{"IS_SANDBOX", " 1"}, {"CLAUDE_CODE_BUBBLEWRAP", ""}}, true},
      {0, {{"IS_SANDBOX", ""}, {"CLAUDE_CODE_BUBBLEWRAP", "0"}}, false},
      {1000, {{"IS_SANDBOX", "1"}, {"CLAUDE_CODE_BUBBLEWRAP", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "uid " << c.uid << " sandbox '" << c.env.at("IS_SANDBOX") << "' bubblewrap '"
                 << c.env.at("CLAUDE_CODE_BUBBLEWRAP") << "'");
    // The user id comes from a callback, so the root cases run without the test being root.
    EXPECT_EQ(rootRefused(c.env, [&] { return c.uid; }), c.want);
  }

  // A variable env lacks comes from the process.
  ProcessEnv process;
  process.Set("IS_SANDBOX", "1");
  process.Set("CLAUDE_CODE_BUBBLEWRAP", std::nullopt);
  EXPECT_FALSE(rootRefused({}, [] { return uid_t{0}; }));
  // The empty entry in env hides the process's "1", and the other variable is unset, so root is
  // refused again.
  EXPECT_TRUE(rootRefused({{"IS_SANDBOX", ""}}, [] { return uid_t{0}; }));
}

TEST(FilesSkills, ReadsOneLevelWithoutHiddenFoldersUpTo500) {
  base::TempDir tmp;
  const std::string skills = base::JoinPath(tmp.path(), "skills");
  Write(base::JoinPath({skills, "review", "SKILL.md"}), "---\nname: Review\ndescription: d\n---\n");
  Write(base::JoinPath({skills, ".secret", "SKILL.md"}), "x");
  // Two levels down, and "group" has no SKILL.md of its own, so neither folder gives a skill.
  Write(base::JoinPath({skills, "group", "deep", "SKILL.md"}), "x");

  SkillsRead read = Adapter().ReadSkills(tmp.path());
  EXPECT_EQ(read.Folder, skills);
  // Stops the test on a wrong count, since the next lines index the first element.
  ASSERT_EQ(read.Skills.size(), 1u);
  // The name is the one in the front matter, "Review", not the folder's "review"; the path is
  // relative to the skills folder.
  EXPECT_EQ(read.Skills[0].Name, "Review");
  EXPECT_EQ(read.Skills[0].Path, "review/SKILL.md");
  EXPECT_FALSE(read.More);

  // Together with "review" this makes 501 skills, one past the limit, so 500 come back and More is
  // set.
  for (int i = 0; i < 500; ++i) {
    Write(base::JoinPath({skills, "s" + std::to_string(1000 + i), "SKILL.md"}), "x");
  }
  read = Adapter().ReadSkills(tmp.path());
  EXPECT_EQ(read.Skills.size(), 500u);
  EXPECT_TRUE(read.More);

  // No skills folder: none; a file in its place: the reader's error.
  base::TempDir empty;
  EXPECT_TRUE(Adapter().ReadSkills(empty.path()).Skills.empty());
  Write(base::JoinPath(empty.path(), "skills"), "");
  EXPECT_THROW(Adapter().ReadSkills(empty.path()), base::Error);
}

TEST(FilesHooks, TheLastFileThatSetsTheKeyDecides) {
  base::TempDir tmp;
  const std::string cfg = base::JoinPath(tmp.path(), "cfg");
  const std::string dir = base::JoinPath(tmp.path(), "work");
  const std::string user = base::JoinPath(cfg, "settings.json");
  const std::string project = base::JoinPath({dir, ".claude", "settings.json"});
  const std::string local = base::JoinPath({dir, ".claude", "settings.local.json"});
  struct Case {
    const char* name;
    // nullopt means that the file does not exist, which differs from a file that exists without
    // the key.
    std::optional<std::string> user, project, local;
    std::string want;
    bool no_home = false;
  };
  // Files count in the order user, project, local. A null value, a missing key, text that does not
  // parse and a top-level list all leave the earlier decision standing; an explicit false
  // overrides an earlier true.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
      {"user on, local off", R"({"disableAllHooks": true})", std::nullopt,
       R"({"disableAllHooks": false})", ""},
      {"project on only", std::nullopt, R"({"disableAllHooks": true})", std::nullopt,
       "disableAllHooks in " + project},
      {"user on, others silent", R"({"disableAllHooks": true})", R"({"disableAllHooks": null})",
       R"({"other": 1})", "disableAllHooks in " + user},
      {"broken files change nothing", R"({"disableAllHooks": true})", "{not json",
       R"([{"disableAllHooks": false}])", "disableAllHooks in " + user},
      {"a later true wins", R"({"disableAllHooks": false})", std::nullopt,
       R"({"disableAllHooks": true})", "disableAllHooks in " + local},
      {"no home: the user file is left out", std::nullopt, R"({"disableAllHooks": true})",
       std::nullopt, "disableAllHooks in " + project, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share their folders, so each file is removed first; otherwise the user and local
    // files of the second case would still be there to decide the third.
    for (const auto& [path, text] :
         {std::pair{user, c.user}, std::pair{project, c.project}, std::pair{local, c.local}}) {
      ::unlink(path.c_str());
      if (text) Write(path, *text);
    }
    // Both names are given as empty so that no home folder can be found. The project file, reached
    // through dir, must still be reported instead of the call failing.
    const StringMap env = c.no_home ? StringMap{{"CLAUDE_CONFIG_DIR", ""}, {"USERPROFILE", ""}}
                                    : StringMap{{"CLAUDE_CONFIG_DIR", cfg}};
    EXPECT_EQ(Adapter().NativeHooksOff(base::Context(), "claude", dir, env), c.want);
  }
}

TEST(FilesProfileSettings, PinsTheModelsOfAProfileWithItsOwnEndpoint) {
  // Values are compared as JSON text, so key order and spacing matter: a rewritten env has sorted
  // keys and no spaces.
  const std::string all_empty =
      R"({"ANTHROPIC_DEFAULT_FABLE_MODEL":"","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"",)"
      R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"","ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"",)"
      R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"","ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"",)"
      R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"","ANTHROPIC_DEFAULT_SONNET_MODEL_NAME":"",)"
      R"("ANTHROPIC_MODEL":"","ANTHROPIC_SMALL_FAST_MODEL":"","CLAUDE_CODE_SUBAGENT_MODEL":""})";
  struct Case {
    const char* name;
    JSONValues settings;
    StringMap env;
    JSONValues want;
  };
  // In the case with its own values, ANTHROPIC_BASE_URL marks the endpoint: "mine" and "opus"
  // stay, "big" and "sub" come from the profile's variables, and the remaining model names become
  // empty. N keeps its spelling 1.50. The unchanged cases keep even the space after the colon, so
  // their env is not rewritten.
  const std::vector<Case> cases = {
      {"a key helper pins every model",
       {{"apiKeyHelper", R"("get-key")"}},
       {},
       {{"apiKeyHelper", R"("get-key")"}, {"env", all_empty}, {"model", R"("")"}}},
      {"nothing of its own: unchanged",
       {{"env", R"({"ANTHROPIC_MODEL": "m"})"}, {"theme", R"("dark")"}},
       {{"ANTHROPIC_MODEL", "x"}},
       {{"env", R"({"ANTHROPIC_MODEL": "m"})"}, {"theme", R"("dark")"}}},
      {"an env that is a list: unchanged",
       {{"env", R"(["ANTHROPIC_BASE_URL"])"}, {"apiKeyHelper", R"("k")"}},
       {},
       {{"env", R"(["ANTHROPIC_BASE_URL"])"}, {"apiKeyHelper", R"("k")"}}},
      {"the document's own values and the profile's variables",
       {{"env", R"({"ANTHROPIC_BASE_URL": "http://h", "ANTHROPIC_MODEL": "mine", "N": 1.50})"},
        {"model", R"("opus")"}},
       {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "big"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "sub"}},
       {{"env", R"({"ANTHROPIC_BASE_URL":"http://h","ANTHROPIC_DEFAULT_FABLE_MODEL":"",)"
                R"("ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"","ANTHROPIC_DEFAULT_HAIKU_MODEL":"",)"
                R"("ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"","ANTHROPIC_DEFAULT_OPUS_MODEL":"big",)"
                R"("ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"","ANTHROPIC_DEFAULT_SONNET_MODEL":"",)"
                R"("ANTHROPIC_DEFAULT_SONNET_MODEL_NAME":"","ANTHROPIC_MODEL":"mine",)"
                R"("ANTHROPIC_SMALL_FAST_MODEL":"","CLAUDE_CODE_SUBAGENT_MODEL":"sub","N":1.50})"},
        {"model", R"("opus")"}}},
      {"an endpoint in the profile's variables alone",
       {},
       {{"CLAUDE_CODE_USE_VERTEX", "1"}},
       {{"env", all_empty}, {"model", R"("")"}}},
      {"an empty endpoint variable is none", {}, {{"ANTHROPIC_API_KEY", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the call to show that the additions appear only in the result and the caller's
    // settings stay as they were.
    const JSONValues before = c.settings;
    EXPECT_EQ(ProfileSettings(c.settings, c.env), c.want);
    EXPECT_EQ(c.settings, before);
  }
}

}  // namespace
}  // namespace quav::session::harness::claude
