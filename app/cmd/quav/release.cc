/*
 * Puts three release-builder commands into the command line's Env and does the work of two of
 * them, notes and channels, while the manifest command only gets its size limit here. Both workers
 * follow one order: read the inputs, compute the result in memory, then write, so input that is
 * refused leaves the existing output files as they were. The time and the version text are passed
 * in by the callbacks, which leaves the workers free of both lookups.
 */
#include "app/cmd/quav/release.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <variant>

#include "app/conf/conf.h"
#include "app/internal/release/channel.h"
#include "app/internal/release/publish.h"
#include "app/ui/cli/failure.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"
#include "server/pkg/releasenotes/releasenotes.h"

namespace quav::cmd {

namespace {

// In MiB; releaseLimit turns it into 1024 << 20 = 1073741824 bytes.
constexpr int64_t kDefaultMaxMB = 1024;
// The longest line of an unwritten-notes file, and the largest such file.
constexpr size_t kUnwrittenLineMax = 64 << 10;
constexpr size_t kUnwrittenMax = 16 << 20;

// A file's content, or nothing when there is none.
std::optional<std::string> readIfThere(const std::string& path, size_t limit) {
  try {
    return base::ReadFile(path, limit);
  } catch (const base::ErrnoError& e) {
    // Only a missing file counts as nothing. Any other failure, such as a denied permission, goes
    // on to the caller, who would otherwise take an existing file for an absent one. An empty file
    // gives an empty string, not nullopt.
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

}  // namespace

int64_t releaseLimit(const cli::Global& global, const EnvLookup& lookup) {
  std::shared_ptr<conf::Config> config = loadConfig(global, lookup);
  int64_t mb = kDefaultMaxMB;
  if (const settings::Value* v = config->Get("update", "max_mb")) {
    // A value of another type is passed over like a missing one, and the default stays.
    if (const int64_t* n = std::get_if<int64_t>(&v->V)) mb = *n;
  }
  return mb << 20;
}

// Splits the text by hand so that an error can name the file and line. Blank lines give no entry
// but are counted: in "1\tone\n\n0\tzero\n" the faulty line is reported as 3.
std::vector<releasenotes::Unwritten> readUnwritten(const std::string& file) {
  const std::string text = base::ReadFile(file, kUnwrittenMax);
  std::vector<releasenotes::Unwritten> out;
  int64_t number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline; at then moves past the end and the loop stops. A final
    // newline does not produce an extra empty line.
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string_view line(text.data() + at, end - at);
    if (line.size() > kUnwrittenLineMax) {
      throw base::Error(
          fmt::format("{}:{}: a line is longer than {} bytes", file, number, kUnwrittenLineMax));
    }
    if (auto u = releasenotes::UnwrittenLine(file, number, line)) out.push_back(std::move(*u));
    at = end + 1;
  }
  return out;
}

void releaseNotes(const std::string& next, const std::string& version_text, base::Time now,
                  std::ostream& out, const cli::ReleaseNotesOptions& o) {
  const std::string tar = next + "/changes.tar";
  // Opened before anything else, so a missing archive is reported with its next step, in English
  // and Chinese, before any file is written.
  std::ifstream archive(tar, std::ios::binary);
  if (!archive) {
    base::ErrnoError cause("open " + tar, errno);
    base::Error missing(
        fmt::format("{}: the release's build packs its notes there (scripts/client-release.sh): {}",
                    next, cause.what()),
        std::make_exception_ptr(cause));
    // The release's build is not in a checkout: the archive it packs is made by hand there.
    throw cli::WithNextStep(
        std::make_exception_ptr(missing),
        fmt::format("that build is no part of this checkout: pack the notes yourself, each pull "
                    "request's as changes/<number>.md and a release's own as "
                    "release-notes/v<version>.md, with tar -cf {}/changes.tar changes "
                    "release-notes",
                    next),
        fmt::format("那个构建不在这份源码里：请自己打包说明，每个拉取请求的说明写成 "
                    "changes/<编号>.md，一个发布版本自己的说明写成 release-notes/v<版本>.md，"
                    "然后运行 tar -cf {}/changes.tar changes release-notes",
                    next));
  }
  releasenotes::Tree tree = releasenotes::ReadTree(archive);
  // A source that does not parse is reported and left out; the release is still made from the
  // others.
  for (const std::string& fault : tree.errors) {
    out << "release-notes: left out, it does not read: " << fault << "\n";
  }

  releasenotes::Making m;
  const size_t plus = version_text.find('+');
  // With "v1.1.0+abc" the version is v1.1.0 and the commit abc; without a "+", substr takes the
  // whole text and the commit is empty. Naming a version in the options does not change the
  // commit, which stays the one in version_text.
  m.Version = !o.Version.empty() ? o.Version : version_text.substr(0, plus);
  m.Commit = plus == std::string::npos ? "" : version_text.substr(plus + 1);
  m.Date = base::FormatRFC3339(now).substr(0, 10);  // the day in UTC
  m.Ships = o.Ships.empty() ? "client" : o.Ships;
  m.Notes = std::move(tree.notes);
  m.Summaries = std::move(tree.summaries);
  m.Keep = o.Keep;
  // The order of the folders matters: the first one holding notes.json is taken and the rest are
  // not opened. Folders without the file, or that do not exist, are skipped.
  for (const std::string& folder : o.Since) {
    std::optional<std::string> bytes =
        readIfThere(folder + "/notes.json", static_cast<size_t>(releasenotes::kNotesMax));
    if (!bytes) continue;
    try {
      m.Earlier = releasenotes::Read(*bytes);
    } catch (const base::Error& e) {
      // A notes.json that does not parse ends the command, with its folder named, rather than
      // falling through to the next folder and repeating notes already released.
      throw base::Error(fmt::format("{}: {}", folder, e.text()), std::current_exception());
    }
    break;
  }
  if (!o.Unwritten.empty()) m.Unwritten = readUnwritten(o.Unwritten);

  releasenotes::Notes doc = m.Make();
  // The release just made stands first, with earlier ones after it. This is a reference into doc,
  // so doc must stay alive and unchanged until the last line is printed.
  const releasenotes::Release& made = doc.Releases.front();
  base::WriteFileAtomic(next + "/notes.json", releasenotes::Write(doc), 0644);
  base::WriteFileAtomic(next + "/NOTES.md",
                        fmt::format("# quav {}\n\n{}", made.Version, made.Markdown()), 0644);
  out << fmt::format("release-notes: {} ({}): {}; {} releases kept\n", made.Version,
                     m.Earlier ? "the notes " + m.Earlier->Version + " had not"
                               : std::string("every note its tree holds"),
                     made.Line("en"), doc.Releases.size());
  if (made.Summary_) {
    out << "release-notes: its own notes: " << made.Summary_->EN << "\n";
  } else {
    out << fmt::format(
        "release-notes: {} has no notes of its own (releases/{}.md): its people read its pull "
        "requests' notes\n",
        made.Version, made.Version);
  }
}

void releaseChannel(const std::string& file, const cli::ChannelChange& c, base::Time now,
                    std::ostream& out) {
  // A missing file becomes an empty string, so the first change to a channel and a later one take
  // the same path through Apply.
  std::string current = readIfThere(file, static_cast<size_t>(release::kChannelsMax)).value_or("");
  release::SetChannel change;
  change.Version = c.Version;
  // Set only when the option was given, so that SetChannel's own initial value stands otherwise.
  if (c.Rollout) change.Rollout = *c.Rollout;
  change.Paused = c.Paused;
  change.MinVersion = c.MinVersion;
  change.Expires = c.Expires;
  // Apply refuses by throwing, for instance when a channel has no release yet and none is named,
  // and this comes before the write, so no file is created or changed then.
  release::SetChannel::Applied applied =
      change.Apply(current, c.Channel.empty() ? "stable" : c.Channel, now);
  base::WriteFileAtomic(file + ".next", applied.bytes, 0644);
  // The rename puts the complete new content in place in one step, so a reader of the channel file
  // does not meet a half-written one.
  base::Rename(file + ".next", file);
  out << applied.channels.String() << "\n";
}

void releaseCommands(cli::Env& env, const EnvLookup& lookup) {
  // lookup is captured by copy because the callback runs after this function has returned. The
  // limit is worked out at each call, since it depends on that call's global options.
  env.ReleaseManifest = [lookup](const cli::Global& global, const std::string& next,
                                 const std::vector<std::string>& from, bool check,
                                 std::ostream& out) {
    const int64_t limit = releaseLimit(global, lookup);
    if (check) {
      release::CheckManifest(next, from, limit, out);
    } else {
      release::MakeManifest(next, from, limit, out);
    }
  };
  env.ReleaseNotes = [](const cli::Global&, const std::string& next,
                        const cli::ReleaseNotesOptions& o, std::ostream& out) {
    // The clock is read when the command runs, not when the callbacks are set up.
    releaseNotes(next, versionText(), base::Now(), out, o);
  };
  env.ReleaseChannel = [](const cli::Global&, const std::string& file,
                          const cli::ChannelChange& change,
                          std::ostream& out) { releaseChannel(file, change, base::Now(), out); };
}

}  // namespace quav::cmd
