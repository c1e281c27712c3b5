// Clones of GitHub repositories and fetches of them, for the session workspace.
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/caller/github/github.h"
#include "app/caller/github/run.h"
#include "app/caller/github/text.h"
#include "base/utf8.h"

namespace quav::github {
namespace {

// No automatic garbage collection or maintenance in clones: the workspace decides when.
constexpr std::string_view kFixed[] = {"-c", "gc.auto=0", "-c", "maintenance.auto=false"};

// One way of cloning.
struct Attempt {
  std::string via;                 // recorded as the clone's way
  std::string how;                 // how reasons name it
  std::string url;                 // given to git
  std::vector<std::string> flags;  // before everything else
};

void Remove(std::string_view folder) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(folder), ec);
}

std::string Joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// One git run whose standard error feeds the progress callback: the kept tail of what it said
// (credentials cut) and the run's failure.
std::pair<std::string, std::exception_ptr> RunProgress(const base::Context& ctx,
                                                       const std::vector<std::string>& env,
                                                       const std::string& git,
                                                       const std::vector<std::string>& args,
                                                       const port::ProgressFn& progress) {
  ProgressWriter writer(progress, ctx.clock());
  Ran ran = RunWith(ctx, "", env, std::nullopt, writer, git, args);
  return {WithoutCredentials(writer.Said()), ran.error};
}

}  // namespace

port::CloneAnswer Access::Clone(const base::Context& ctx, std::string_view owner,
                                std::string_view name, std::string_view folder,
                                const port::ProgressFn& progress) {
  std::string git = FindGit();
  if (git.empty()) return {port::Clone::CloneFailed, "", "", "git is not installed"};

  const std::string base = WebBase(GitHub);
  const std::string path = std::string(owner) + "/" + std::string(name) + ".git";
  const std::string https = base + "/" + path;
  std::vector<Attempt> ways;
  if (std::string gh = FindGh(); !gh.empty()) {
    ways.push_back({"gh", "git with gh's credentials", https, GhFlags(gh, base)});
  }
  ways.push_back({"git", "git over https", https, {}});
  if (base::TrimUnicodeSpace(GitHub).empty()) {
    ways.push_back({"git", "git over ssh", "git@" + std::string(kHost) + ":" + path, {}});
  }

  const std::vector<std::string> env = CloneEnv(StartEnv());
  std::vector<std::string> reasons;
  bool not_found = true;
  for (const Attempt& way : ways) {
    Remove(folder);
    std::vector<std::string> args = way.flags;
    args.insert(args.end(), std::begin(kFixed), std::end(kFixed));
    args.insert(args.end(),
                {"clone", "--no-checkout", "--progress", "--", way.url, std::string(folder)});
    auto [said, error] = RunProgress(ctx, env, git, args, progress);
    if (!error) return {port::Clone::CloneMade, way.via, WithoutCredentials(way.url), ""};
    auto [reason, outcome] = ClassifyClone(said, way.how);
    reasons.push_back(Cut(reason, 160));
    if (outcome != port::Clone::CloneNotFound) not_found = false;
    if (ctx.Done()) {
      reasons.emplace_back("no answer in time");
      not_found = false;
      break;
    }
  }
  Remove(folder);
  return {not_found ? port::Clone::CloneNotFound : port::Clone::CloneFailed, "", "",
          Cut(Joined(reasons), 400)};
}

port::CloneAnswer Access::Fetch(const base::Context& ctx, std::string_view folder,
                                std::string_view via, const port::ProgressFn& progress) {
  std::string git = FindGit();
  if (git.empty()) return {port::Clone::CloneFailed, std::string(via), "", "git is not installed"};

  std::vector<std::string> args = {"-C", std::string(folder)};
  std::string words = "git";
  if (via == "gh") {
    if (std::string gh = FindGh(); !gh.empty()) {
      std::vector<std::string> flags = GhFlags(gh, WebBase(GitHub));
      args.insert(args.end(), flags.begin(), flags.end());
      words = "git with gh's credentials";
    }
  }
  args.insert(args.end(), std::begin(kFixed), std::end(kFixed));
  args.insert(args.end(), {"fetch", "--prune", "--no-recurse-submodules", "--progress", "origin"});

  auto [said, error] = RunProgress(ctx, CloneEnv(StartEnv()), git, args, progress);
  if (!error) return {port::Clone::CloneMade, std::string(via), "", ""};
  auto [reason, outcome] = ClassifyClone(said, words);
  if (ctx.Done()) {
    reason += "; no answer in time";
    outcome = port::Clone::CloneFailed;
  }
  return {outcome, std::string(via), "", Cut(reason, 400)};
}

}  // namespace quav::github
