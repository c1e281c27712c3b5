/*
 * Carries out an install from a signed release index and answers which installation a binary
 * belongs to. The install settles its index, channel, key and home folder first and throws before
 * any fetch if one it needs is missing, then fills in a release::Put and runs it. Progress the
 * release library writes goes through a line-buffering stream that words it for the reader before
 * it reaches the caller's output. The lookups forward to the release library behind the daemon's
 * interfaces, and the search for a desktop app compares resolved paths so that a link to this
 * program is not mistaken for another one.
 */
#include "app/cmd/quav/install.h"

#include <fmt/format.h>

#include <ostream>
#include <streambuf>
#include <string>

#include "app/caller/releases/releases.h"
#include "app/conf/conf.h"
#include "app/conf/update_settings.h"
#include "app/internal/platform/process.h"
#include "app/internal/release/install.h"
#include "app/internal/release/put.h"
#include "app/internal/release/sign.h"
#include "app/internal/winenv/winenv.h"
#include "app/ui/cli/language.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::cmd {

namespace {

// Owns its release::Install by value, so the handle Find returns does not depend on anything local
// to that call.
class foundInstall : public daemon::Install {
 public:
  explicit foundInstall(release::Install in) : in_(std::move(in)) {}
  void Switch() override { in_.Switch(); }

 private:
  release::Install in_;
};

class installLookups : public daemon::Installs {
 public:
  std::string Stable(const std::string& exe, const std::string& version,
                     const std::string& root) const override {
    return release::Stable(exe, version, root);
  }
  std::unique_ptr<daemon::Install> Find(const std::string& exe, const std::string& version,
                                        const std::string& root) const override {
    return std::make_unique<foundInstall>(release::Find(exe, version, root));
  }
};

// The release library's lines of progress, each passed on whole in the person's language.
class saidLines : public std::streambuf {
 public:
  explicit saidLines(std::ostream& out) : out_(out) {}
  saidLines(const saidLines&) = delete;
  saidLines& operator=(const saidLines&) = delete;
  // A last line without a newline is still passed on here, also when an exception unwinds the
  // stream, so out_ must outlive this buffer.
  ~saidLines() override { Pass(); }

 protected:
  // No put area is ever set, so single characters written to the stream arrive here one by one. An
  // eof argument adds nothing and reports success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_ += traits_type::to_char_type(c);
    if (c == '\n') Pass();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Blocks take the same path as single characters, so a newline inside one still ends a line:
    // "a\nb" passes "a\n" on and keeps "b".
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }
  int sync() override {
    Pass();
    out_.flush();
    return out_ ? 0 : -1;
  }

 private:
  void Pass() {
    if (line_.empty()) return;
    // The text still has its newline, unless a flush or the destructor cut the line short.
    out_ << cli::saidText(line_);
    line_.clear();
  }

  std::ostream& out_;
  std::string line_;
};

}  // namespace

const daemon::Installs& releaseInstalls() {
  static const installLookups lookups;
  return lookups;
}

void putInstall(const base::Context& ctx, const conf::Config& cfg, std::ostream& out,
                const cli::InstallOptions& opts, const std::string& self) {
  const settings::Module& update = *conf::Update();
  // A flag given on the command line wins over the configured value; the channel below follows the
  // same rule.
  std::string index = opts.Index.empty() ? cfg.String(update, "url") : opts.Index;
  if (index.empty()) throw base::Error("no release index: give --index or set update.url");
  std::string channel = opts.Channel.empty() ? cfg.String(update, "channel") : opts.Channel;
  const std::string key_text = cfg.String(update, "key");
  // Nothing is installed from an index whose signature cannot be checked.
  if (key_text.empty()) {
    throw base::Error(
        "no update.key is set: quav install takes a release only from an index signed with it");
  }
  release::PublicKey key;
  try {
    key = release::ParsePublicKey(key_text);
  } catch (const std::exception& e) {
    throw base::Error(fmt::format("update.key: {}", e.what()), std::current_exception());
  }
  const std::string home = cfg.Fact("home");
  if (home.empty()) throw base::Error("no home folder: HOME is not set");

  auto fetcher = std::make_shared<releases::Releases>();
  release::Put put;
  // The closure shares ownership of the fetcher and copies the index, so it holds no reference to
  // this function's locals.
  put.Fetch = [fetcher, index](const base::Context& c, std::string_view name, int64_t max,
                               const port::FetchProgressFn& progress) {
    return fetcher->Fetch(c, index, name, max, progress);
  };
  put.Key = key;
  put.Channel = channel;
  put.Package = release::LinuxPackage(opts.Headless ? "headless" : "desktop-app");
  put.Root = release::DefaultRoot("linux", home, nullptr);
  put.Command = opts.Command.empty() ? winenv::CommandLinkPath(home) : opts.Command;
  put.Self = self;
  // The setting counts mebibytes: 5 becomes 5 << 20 = 5242880 bytes.
  put.MaxBytes = cfg.Int(update, "max_mb") << 20;
  saidLines lines(out);
  std::ostream progress(&lines);
  put.Out = &progress;
  release::Install in = put.Run(ctx);
  // Pushes out any unfinished progress line before the code below writes to out directly, which
  // keeps the output in order.
  progress.flush();
  out << cli::sayf("install: quav {} is installed: {}\n", in.Record.Version, in.Launch());
  if (!in.Record.Command.empty()) out << cli::sayf("install: {} runs it\n", in.Record.Command);
}

std::string installedApp(const std::vector<std::string>& candidates, const std::string& self) {
  std::optional<std::string> me = base::RealPath(self);
  if (!me) return "";
  for (const std::string& c : candidates) {
    std::optional<std::string> real = base::RealPath(c);
    // Both sides are resolved, so a link to this program is skipped, as is a candidate that does
    // not resolve. The result is the candidate as it was given, not its resolved path.
    if (!real || *real == *me) continue;
    if (!release::App(*real).empty()) return c;
  }
  return "";
}

std::pair<std::string, std::string> desktopElsewhere(const std::string& argv0,
                                                     const std::string& home) {
  std::string self = argv0;
  // A bare name such as "quav" is searched for in PATH, while "./quav" is taken as a path. If the
  // search throws, the bare name stays and is made absolute below.
  if (self.find('/') == std::string::npos) {
    try {
      const char* path = ::getenv("PATH");
      self = platform::LookPath(self, path ? path : "");
    } catch (const std::exception&) {
    }
  }
  self = base::AbsPath(self).value_or(self);
  const std::string root = release::DefaultRoot("linux", home, nullptr);
  // Order is preference: the two system-wide places come before the install under the home folder.
  std::vector<std::string> candidates = {"/usr/bin/quav", "/opt/quav/resources/bin/quav",
                                         base::JoinPath(root, "current/resources/bin/quav")};
  return {installedApp(candidates, self), self};
}

}  // namespace quav::cmd
