/*
 * Brings one install to the release its channel offers, and ends with the install's record and
 * command link agreeing with what is on disk. Run reads the signed channel index first, picks a
 * version from it, then reads that version's signed manifest and builds a plan that reuses files
 * already present. The version folder is filled and self-tested before anything is recorded, so a
 * failure up to there leaves the installed release in use. After that the record is prepared and
 * Install::Switch makes the change, except for a first bundle, which Run moves into place itself.
 */
#include "app/internal/release/put.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "app/internal/release/channel.h"
#include "app/internal/release/manifest.h"
#include "app/internal/release/tree.h"
#include "app/internal/release/version.h"
#include "app/internal/winenv/winenv.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::release {

namespace {

void Say(std::ostream* out, const std::string& line) {
  if (out != nullptr) *out << line << std::flush;
}

}  // namespace

// Run calls this on each way out that succeeds, the already installed one too, so running the
// order again restores a missing link.
void Put::Link(Install& in) const {
  if (Command.empty()) return;
  base::MakeDirs(base::DirPath(Command), 0755);
  // Only the install's own link is replaced; a file or someone else's link there is left alone.
  winenv::LinkCommand(Command, in.Launch(), in.Root);
  in.Record.Command = Command;
  in.Save();
}

Install Put::Run(const base::Context& ctx) const {
  Install in;
  in.Root = Root;
  in.Bundle = Bundle;
  in.Quav = QuavIn(Package);
  in.LoadRecord(Package, "");
  in.Record.Package = Package;

  Signed channels = ReadSigned(ctx, Fetch, "channels.json", kChannelsMax, Key);
  if (!channels.unchecked.empty()) {
    Say(Out, fmt::format("install: the release index's signature was NOT checked: {}\n",
                         channels.unchecked));
  }
  Channels file = ReadChannels(channels.data);
  auto ch = file.ByName.find(Channel);
  if (ch == file.ByName.end()) {
    throw base::Error(fmt::format("release: the release index has no channel {}", Channel));
  }
  const release::Channel& c = ch->second;
  std::string target = c.Version;
  // A bucket below Rollout gets the new version: with Rollout 25, bucket 24 takes Version and
  // bucket 25 takes Previous. Without a Previous there is nothing to hold back to, so even a
  // paused channel gives Version.
  if (!c.Previous.empty() && (c.Paused || RolloutBucket(in.Record.InstallID) >= c.Rollout)) {
    target = c.Previous;
  }
  if (Same(in.Record.Version, target) && !in.Record.Tree.empty()) {
    Say(Out, fmt::format("install: quav {} is installed already\n", target));
    Link(in);
    return in;
  }

  Signed signed_manifest = ReadSigned(ctx, Fetch, target + "/manifest.json", kManifestMax, Key);
  Manifest manifest = ReadManifest(signed_manifest.data);
  std::map<std::string, std::string> have = in.Have();
  if (!Self.empty()) {
    try {
      // try_emplace keeps a path already known for the same sum. A Self that cannot be read is
      // passed over, since it is just one more source to save a download.
      have.try_emplace(FileSum(Self), Self);
    } catch (const std::exception&) {
    }
  }
  Plan plan = MakePlan(Package, have, manifest);
  const std::string dir = in.Dir(target);
  std::filesystem::remove_all(dir);
  Say(Out, fmt::format("install: quav {}, {}: {} files, {} bytes to download\n", target, Package,
                       plan.Steps.size(), plan.Download));
  auto start = std::chrono::steady_clock::now();
  plan.Run(ctx, Fetch, dir, MaxBytes, Progress);
  try {
    SelfTest(ctx, base::JoinPath(dir, QuavIn(Package)), target);
  } catch (...) {
    std::error_code ec;
    // The error_code form does not throw, so the self-test's own error is the one that reaches the
    // caller.
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  // The recorded serial can rise but not fall.
  if (file.Serial > in.Record.Serial) in.Record.Serial = file.Serial;
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  Report report = ReportOf(plan, millis);
  in.Prepare(target, Package, plan.Tree.Tree, report);
  // With no bundle there yet, Switch would fail on its first rename, which moves the old bundle
  // aside. The folder is renamed straight into place and the record gets the fields Switch would
  // have set.
  if (!Bundle.empty() && base::LstatErrno(Bundle) != 0) {
    base::MakeDirs(base::DirPath(Bundle), 0755);
    base::Rename(dir, Bundle);
    in.Record.Version = target;
    in.Record.Tree = plan.Tree.Tree;
    in.Record.Prepared.reset();
    report.OK = true;
    in.AddReport(report);
    in.Save();
    Link(in);
    return in;
  }
  in.Switch();
  Link(in);
  return in;
}

}  // namespace quav::release
