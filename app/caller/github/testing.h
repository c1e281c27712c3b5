// What the package's tests share: a folder with the fake gh and the logging git shim of
// testdata/ on the search path, a home folder with a git configuration of its own, an
// environment that points the fakes at their logs, and real git repositories to work on.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/run.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::github::testing {

// The real git, from this process's search path.
inline const std::string kRealGit = [] {
  const char* path = std::getenv("PATH");
  std::string found = FindProgram("git", "", {}, path != nullptr ? path : "");
  return found.empty() ? std::string("/usr/bin/git") : found;
}();

inline std::string TestData(std::string_view name) {
  return base::testing::SourceDir() + "/app/caller/github/testdata/" + std::string(name);
}

inline std::vector<std::string> SplitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

struct Programs {
  bool gh = true;
  bool git = true;
};

class Fakes {
 public:
  explicit Fakes(Programs with = {}) : root_("quav-github-test") {
    dir = root_.path() + "/fake";
    bin = root_.path() + "/bin";
    home = root_.path() + "/home";
    for (const std::string& d : {dir, bin, home}) base::MakeDirs(d);
    if (with.gh) Link("gh");
    if (with.git) Link("git");
    // A home of the tests' own: no configuration of the machine's person reaches git.
    base::WriteFileAtomic(home + "/.gitconfig",
                          "[user]\n\tname = Test\n\temail = test@localhost\n"
                          "[init]\n\tdefaultBranch = main\n");
  }

  // A folder inside the test's own.
  std::string Path(std::string_view name) const {
    std::string p = root_.path() + "/" + std::string(name);
    return p;
  }

  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home, "FAKE_DIR=" + dir, "REAL_GIT=" + kRealGit,
            "GIT_CONFIG_NOSYSTEM=1"};
  }

  github::Access Access() const {
    github::Access a;
    a.Path = bin;
    a.Env = Env();
    a.Fallbacks = std::vector<std::string>{};
    return a;
  }

  std::string GhPath() const { return bin + "/gh"; }

  void GhAnswers(std::string_view script) const {
    base::WriteFileAtomic(dir + "/gh.answers", script);
  }
  void GitAnswers(std::string_view script) const {
    base::WriteFileAtomic(dir + "/git.answers", script);
  }
  // More of the home's git configuration.
  void GitConfig(std::string_view more) const {
    std::string now = base::ReadFile(home + "/.gitconfig");
    base::WriteFileAtomic(home + "/.gitconfig", now + std::string(more));
  }

  // The argument lists the program was called with, in order.
  std::vector<std::vector<std::string>> Calls(std::string_view program) const {
    std::vector<std::vector<std::string>> calls;
    std::string log = dir + "/" + std::string(program) + ".log";
    if (!std::filesystem::exists(log)) return calls;
    std::string text = base::ReadFile(log);
    for (const std::string& line : SplitOn(text, '\n')) {
      if (line.empty()) continue;
      calls.push_back(SplitOn(line, '\x1f'));
    }
    return calls;
  }

  // The environment of the program's nth call (from 1).
  std::map<std::string, std::string> EnvOf(std::string_view program, int n) const {
    std::map<std::string, std::string> env;
    std::string text =
        base::ReadFile(dir + "/" + std::string(program) + ".env." + std::to_string(n));
    for (const std::string& line : SplitOn(text, '\n')) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  // Where git's nth call ran, and that folder's mode as octal digits.
  std::vector<std::string> WhereOf(int n) const {
    return SplitOn(base::ReadFile(dir + "/git.where." + std::to_string(n)), '\n');
  }

  std::string dir;   // the fakes' logs and answers
  std::string bin;   // the search path
  std::string home;  // HOME

 private:
  void Link(const char* name) { std::filesystem::create_symlink(TestData(name), bin + "/" + name); }

  base::TempDir root_;
};

// Runs the real git for a test's own setup and answers its trimmed output; fails the test when
// git fails.
inline std::string Git(const Fakes& f, const std::string& dir,
                       const std::vector<std::string>& args) {
  std::vector<std::string> env = f.Env();
  Ran ran = RunIn(base::Context(), dir, env, std::nullopt, kRealGit, args);
  if (ran.error) {
    std::string words;
    for (const std::string& a : args) words += " " + a;
    ADD_FAILURE() << "git" << words << ": " << ran.err;
  }
  std::string out = ran.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A repository at work with one commit per name on main (a file of that name each), and a bare
// copy of it at bare when bare is not empty.
inline void MakeRepo(const Fakes& f, const std::string& work, const std::vector<std::string>& files,
                     const std::string& bare = "") {
  base::MakeDirs(work);
  Git(f, work, {"init", "-q"});
  for (const std::string& name : files) {
    base::WriteFileAtomic(work + "/" + name, name + "\n");
    Git(f, work, {"add", name});
    Git(f, work, {"commit", "-q", "-m", name});
  }
  if (!bare.empty()) Git(f, "", {"clone", "-q", "--bare", work, bare});
}

}  // namespace quav::github::testing
