// The workspace's test rig: the service fixture with its worktree root and data folder in the
// test's own temporary folder, and real git repositories made there.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/internal/platform/collect.h"
#include "app/internal/platform/process.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/workspace.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::session::service {

// git ARGS in the folder as a person would run it, without the person's or the system's
// configuration, with a fixed identity; its standard output. Throws when git fails.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  for (std::string& e : platform::Environ()) {
    if (e.rfind("GIT_", 0) != 0) env.push_back(std::move(e));
  }
  env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                         "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
                         "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const char* path = std::getenv("PATH");
  platform::CollectSpec spec;
  spec.Path = platform::LookPath("git", path == nullptr ? "" : path);
  spec.Argv = {"git", "-c", "init.defaultBranch=main"};
  spec.Argv.insert(spec.Argv.end(), args.begin(), args.end());
  spec.Env = std::move(env);
  spec.Dir = dir;
  spec.Stderr = false;
  spec.MaxBytes = 64 << 20;
  platform::Collected c = platform::Collect(base::Context().WithTimeout(60 * base::kSecond), spec);
  if (!c.Ended || c.Code != 0) {
    std::string all;
    for (const std::string& a : args) all += " " + a;
    throw base::Error("git" + all + " in " + dir + ": " +
                      (c.Ended ? platform::ExitText(c.Code) : "timed out"));
  }
  return c.Output;
}

// The output trimmed.
inline std::string GitTrim(const std::string& dir, const std::vector<std::string>& args) {
  return std::string(base::TrimUnicodeSpace(Git(dir, args)));
}

// Writes a file, making its folders.
inline void Put(const std::string& path, const std::string& text) {
  base::MakeDirs(base::DirPath(path), 0755);
  base::WriteFileAtomic(path, text, 0644);
}

// A new repository at dir on branch main with one commit holding the files (name, content).
inline void MakeRepo(const std::string& dir,
                     const std::vector<std::pair<std::string, std::string>>& files = {
                         {"README", "hello\n"}}) {
  base::MakeDirs(dir, 0755);
  Git(dir, {"init", "-q"});
  for (const auto& [name, text] : files) Put(base::JoinPath(dir, name), text);
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", "first"});
}

// Whether anything is at the path; a link is not followed.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the name resolves in the repository.
inline bool Resolves(const std::string& dir, const std::string& name) {
  try {
    Git(dir, {"rev-parse", "--verify", "--quiet", name});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The call fails with the typed error: its key, field and text.
inline void ExpectFail(const std::function<void()>& fn, const fail::Error& want) {
  const std::exception_ptr e = base::Thrown(fn);
  const auto* f = base::As<fail::Error>(e);
  ASSERT_NE(f, nullptr) << (e ? base::TextOf(e) : "nothing thrown");
  EXPECT_EQ(f->Key(), want.Key());
  EXPECT_EQ(f->Field(), want.Field());
  EXPECT_EQ(std::string(f->what()), std::string(want.what()));
}

// The service fixture with the workspace's options in the test's temporary folder: worktrees
// under <root>/worktrees, the data folder <root>/data.
class WorkspaceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    worktree_root_ = In("worktrees");
  }
  Options WorkspaceOpts(base::TimeSource* clock = nullptr) {
    if (!launcher_) StartLauncher();
    Options o = Opts(clock);
    settings_.Set("worktree_root", [this] { return settings::SettingValue(worktree_root_); });
    o.Settings = &settings_;
    o.DataDir = base::JoinPath(root_, "data");
    return o;
  }
  void NewWorkspace(base::TimeSource* clock = nullptr) {
    if (!launcher_) StartLauncher();
    svc_ = Service::New(st_.get(), WorkspaceOpts(clock));
  }
  // The service's workspace.
  Workspace& Ws() { return svc_->workspace(); }
  // A path in the test's temporary folder.
  std::string In(const std::string& name) const { return base::JoinPath(root_, name); }

  // What session.worktree_root reads.
  std::string worktree_root_;
};

}  // namespace quav::session::service
