// The adapter value, what it offers, how a run is opened and launched: the program's arguments
// and environment, the tool servers handed to dsh and the instructions overlay file.
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/platform/home.h"
#include "app/internal/platform/process.h"
#include "app/module/session/harness/dsh/run.h"
#include "app/module/session/harness/internal/workdir/workdir.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/random.h"

namespace quav::session::harness::dsh {
namespace {

constexpr std::string_view kModeVar = "DSH_PERMISSION_MODE";
constexpr std::string_view kInstructionsVar = "QUAV_DSH_INSTRUCTIONS";

const std::map<std::string, ModeSetting, std::less<>>& ModeTable() {
  static const std::map<std::string, ModeSetting, std::less<>> modes = {
      {"ask", {"ask", "read-only"}},
      {"edits", {"ask", "workspace-write"}},
      {"bypass", {"never", "danger-full-access"}},
  };
  return modes;
}

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path (a relative one would
// name a folder below wherever the host happens to run), else ~/.cache.
std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && base::IsAbsPath(xdg)) return xdg;
  return base::JoinPath(platform::HomeDir(), ".cache");
}

// Whether the path names an executable regular file (links followed).
bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program of a tool server as an absolute path: a bare name is looked for on the host's
// PATH; a path is taken as it is, but must name an executable file too.
std::string ProgramPath(const std::string& program) {
  std::string found;
  if (program.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    found = platform::LookPath(program, path ? path : "");
  } else {
    if (!Executable(program)) {
      throw base::Error(platform::ErrProgramNotFound, program + ": not an executable file");
    }
    found = program;
  }
  if (base::IsAbsPath(found)) return found;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) throw base::ErrnoError("getcwd", errno);
  std::string here(cwd);
  std::free(cwd);
  return base::CleanPath(base::JoinPath(here, found));
}

// Writes the overlay text to a temporary file beside `path` and renames it over it; the
// temporary name never stays behind.
void ReplacePatch(const std::string& path) {
  base::AtomicWrite how;
  how.temp = path + "." + base::RandomHex(8);
  base::WriteFileAtomic(path, kPatchText, how);
}

}  // namespace

const ModeSetting* modeSetting(std::string_view mode) {
  auto it = ModeTable().find(mode);
  return it == ModeTable().end() ? nullptr : &it->second;
}

const std::vector<std::string>& dshEfforts() {
  static const std::vector<std::string> efforts = {"off", "low", "high", "max"};
  return efforts;
}

EndReason Classify(std::string_view text) {
  struct Pattern {
    re2::RE2 re;
    EndReason reason;
  };
  static const Pattern* const patterns = new Pattern[5]{
      {re2::RE2(R"((?i)context (length|window)|too long|maximum context)"), EndContextFull},
      {re2::RE2(R"((?i)\b429\b|rate limit|too many requests|quota|insufficient balance)"),
       EndLimited},
      {re2::RE2(R"((?i)\b(401|403)\b|api[ -_]?key|unauthori[sz]ed|authentication|forbidden)"),
       EndCredentials},
      {re2::RE2(R"((?i)model (not found|does not exist)|unknown model|invalid model)"), EndModel},
      {re2::RE2(R"((?i)transport failed|ECONNREFUSED|ENOTFOUND|ETIMEDOUT|fetch failed|network)"),
       EndUnreachable},
  };
  for (int i = 0; i < 5; ++i) {
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns[i].re)) {
      return patterns[i].reason;
    }
  }
  return EndOther;
}

std::string defaultPatchDir() { return base::JoinPath({CacheDir(), "quav", "dsh"}); }

std::string writePatch(const std::string& dir) {
  base::MakeDirs(dir, 0700);
  const std::string path = base::JoinPath(dir, kPatchName);
  try {
    // Only a regular file is read, and no more of it than the overlay's own size: a longer one
    // differs anyway.
    if (base::ReadRegularFile(path, kPatchText.size()) == kPatchText) return path;
  } catch (const std::exception&) {
    // Missing, unreadable, too long or not a file: written anew.
  }
  ReplacePatch(path);
  return path;
}

Json toolServers(const RunSpec& spec) {
  Json list = Json::array();
  for (const ToolServer& t : Servers(spec.Assist, spec.Mode)) {
    std::string program;
    try {
      program = ProgramPath(t.Command.front());
    } catch (const std::exception& e) {
      throw base::Error("dsh: the tool server " + t.Name + ": " + e.what(),
                        std::current_exception());
    }
    std::vector<std::string> args(t.Command.begin() + 1, t.Command.end());
    list.push_back(acpclient::ToolServerEntry(t.Name, program, args, t.Env));
  }
  return list;
}

harness::Features Adapter::Features() {
  harness::Features f;
  f.Messages = true;
  f.HeldRequests = true;
  f.Resume = true;
  f.Fork = false;
  f.Efforts = dshEfforts();
  f.Model = true;
  f.Models = {"deepseek-v4-flash", "deepseek-flash", "deepseek-v4-pro"};
  f.Modes = {"ask", "edits", "bypass"};
  f.Interrupt = true;
  f.LiveSettings = true;
  f.ModeKept = true;
  f.MemoryTaken = true;
  return f;
}

std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec& spec) {
  if (!spec.Channel) throw base::Error(ErrNeedsChannel);
  workdir::Check(spec.WorkingDir);
  if (spec.Env.count(std::string(kModeVar)) && !spec.Mode.empty()) {
    throw base::Error(
        "dsh: the harness's environment sets DSH_PERMISSION_MODE, which the "
        "agent's mode " +
        spec.Mode + " sets: remove it from the harness's env");
  }
  std::string patch;
  if (spec.Assist && !spec.Assist->Instructions.empty()) {
    try {
      patch = writePatch(PatchDir.empty() ? defaultPatchDir() : PatchDir);
    } catch (const std::exception& e) {
      throw base::Error(std::string("dsh: the instructions overlay: ") + e.what(),
                        std::current_exception());
    }
  }
  Json servers = toolServers(spec);
  auto run = std::make_shared<DshRun>(spec, Now, Start, std::move(patch), std::move(servers));
  run->Begin();
  return run;
}

DshRun::DshRun(RunSpec s, base::TimeSource* clock, base::Duration w, std::string p, Json sv)
    : acpclient::Client(
          std::move(s),
          acpclient::Params{.adapter = "dsh", .agent = "dsh", .wait = w, .chunks = true}, clock),
      patch(std::move(p)),
      servers(std::move(sv)) {}

DshRun::~DshRun() { close(); }

std::vector<std::string> DshRun::Args() {
  std::vector<std::string> args = {"--profile", "acp"};
  if (!patch.empty()) {
    args.emplace_back("--patch");
    args.push_back(patch);
  }
  return args;
}

StringMap DshRun::Env() {
  StringMap env;
  if (const ModeSetting* m = modeSetting(spec.Mode)) env[std::string(kModeVar)] = m->sandbox;
  if (!patch.empty() && spec.Assist) {
    env[std::string(kInstructionsVar)] = spec.Assist->Instructions;
  }
  return env;
}

}  // namespace quav::session::harness::dsh
