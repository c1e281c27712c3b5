// Taking qel off the device once its data is taken over: every step is best effort and safe to
// repeat, and the take-over counts the removal as done only when no step failed.
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/adopt/adopt.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/utf8.h"

namespace quav::adopt::detail {

namespace {

using Failures = std::vector<std::exception_ptr>;

// These limits apply to one command each, not to a whole step, so several slow commands can add up
// to more.
constexpr base::Duration kAutostartLimit = 20 * base::kSecond;
constexpr base::Duration kEntryLimit = 30 * base::kSecond;
constexpr base::Duration kUninstallLimit = 120 * base::kSecond;

bool Exists(const std::string& path) { return base::LstatErrno(path) == 0; }

// Asks about the path itself, not its target, so a dangling link is still a link. A missing path
// is not one.
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Deletes a file; a missing one is no failure.
void Unlink(const std::string& path, Failures& failures) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(std::make_exception_ptr(base::ErrnoError("remove " + path, errno)));
  }
}

// Deletes a folder and everything in it; a missing one is no failure.
void RemoveAll(const std::string& path, Failures& failures) {
  // The error code form reports instead of throwing, so a folder that cannot be fully deleted
  // becomes one more failure and the later steps still run.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failures.push_back(std::make_exception_ptr(base::ErrnoError("remove " + path, ec.value())));
  }
}

// Runs the step, keeping its failure.
template <typename F>
void Collect(Failures& failures, F step) {
  try {
    step();
  } catch (const std::exception&) {
    failures.push_back(std::current_exception());
  }
}

// Whether Claude Code's user configuration holds qel's own server entry.
bool ClaudeHasFormer(const Options& o) {
  // Whatever goes wrong here, such as a missing, oversized or malformed file, counts as no entry
  // of qel's: the entry is left and the removal does not fail for it.
  std::string dir = o.Getenv("CLAUDE_CONFIG_DIR");
  if (dir.empty()) dir = o.Home;
  try {
    std::string text =
        base::ReadRegularFile(base::JoinPath(dir, ".claude.json"), mcpconnect::kClaudeConfigMax);
    std::optional<mcpconnect::Entry> e = mcpconnect::ClaudeEntry(text, "qel");
    return e && former(*e);
  } catch (const std::exception&) {
    return false;
  }
}

// The entry in what `codex mcp get --json` wrote. Its errors come with its output, and it warns
// there before the document (of a CODEX_HOME it cannot make helpers in, for one): a text that is
// not the document alone is read from its first line that opens an object.
mcpconnect::Entry CodexAnswer(std::string_view output) {
  try {
    return mcpconnect::CodexEntry(output);
  } catch (const std::exception&) {
    // For "WARNING: proceeding\n{..." the match is at 19, the line break, and reading starts at
    // 20, the brace. With no such line the first parse error is passed on.
    size_t at = output.find("\n{");
    if (at == std::string_view::npos) throw;
    return mcpconnect::CodexEntry(output.substr(at + 1));
  }
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // At trailing blanks `end` equals `at`, so no empty field is added. The casts matter because
    // isspace is undefined for a negative char.
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

// Decides whether an entry may be deleted, so both name and arguments must match. C:\Program
// Files\qel\Qel.exe is cut to Qel.exe and lowered to qel.exe, which passes with the single
// argument "mcp"; any further argument fails it.
bool former(const mcpconnect::Entry& e) {
  std::string name = base::BasePath(e.Command);
  // A Windows path separates with backslashes too.
  if (size_t slash = name.find_last_of('\\'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (name == "qel" || name == "qel.exe") && e.Args == std::vector<std::string>{"mcp"};
}

// Returns its failures instead of throwing. A service or task that is already gone is skipped with
// no command beyond the check and no log line, which makes a repeat harmless.
Failures removeAutostart(const Options& o, const base::Context& ctx) {
  Failures failures;
  // For commands whose failure is expected, such as stopping something that is not running. The
  // result matters only for the /Query below, where failure is read as no such task.
  auto ignored = [&](const std::string& program, const std::vector<std::string>& args) {
    try {
      run(o, ctx, kAutostartLimit, program, args);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (o.OS == "darwin") {
    for (std::string_view label : {"com.morwick.qel", "com.morwick.qel.tray"}) {
      const std::string plist =
          base::JoinPath({o.Home, "Library", "LaunchAgents", std::string(label) + ".plist"});
      if (!Exists(plist)) continue;
      // The agent is booted out while its plist still exists; once the file is deleted, the check
      // above skips this label on later runs.
      ignored("launchctl", {"bootout", fmt::format("gui/{}/{}", ::getuid(), label)});
      Unlink(plist, failures);
      logf(o, fmt::format("qel's {} is off", label));
    }
  } else if (o.OS == "windows") {
    if (ignored("schtasks", {"/Query", "/TN", "qel"})) {
      ignored("schtasks", {"/End", "/TN", "qel"});
      try {
        // Unlike /End, this failure is kept: a task that stays would start qel again.
        run(o, ctx, kAutostartLimit, "schtasks", {"/Delete", "/TN", "qel", "/F"});
        logf(o, "qel's scheduled task is off");
      } catch (const std::exception&) {
        failures.push_back(std::current_exception());
      }
    }
  } else if (o.OS == "linux") {
    const std::string unit = base::JoinPath({o.Home, ".config", "systemd", "user", "qel.service"});
    if (Exists(unit)) {
      ignored("systemctl", {"--user", "disable", "--now", "qel.service"});
      Unlink(unit, failures);
      // Comes after the deletion, so that systemd reads its units again and forgets this one.
      ignored("systemctl", {"--user", "daemon-reload"});
      logf(o, "qel's qel.service is off");
    }
    Unlink(base::JoinPath({o.Home, ".config", "autostart", "qel-tray.desktop"}), failures);
  }
  return failures;
}

Failures removeEntries(const Options& o, const base::Context& ctx) {
  Failures failures;
  // The program is looked up first, and the file is read only if it is found. After a successful
  // removal the entry no longer matches, so a retry runs nothing.
  if (std::optional<std::string> claude = o.Look("claude"); claude && ClaudeHasFormer(o)) {
    Collect(failures, [&] {
      run(o, ctx, kEntryLimit, *claude, {"mcp", "remove", "--scope", "user", "qel"});
      logf(o, "Claude Code's qel entry is removed");
    });
  }
  if (std::optional<std::string> codex = o.Look("codex")) {
    // Uses o.Run directly because the output is needed and an error is no failure here: it just
    // leaves `ours` false, and the entry is not touched.
    mcpconnect::Ran got =
        o.Run(ctx.WithTimeout(kEntryLimit), *codex, {"mcp", "get", "qel", "--json"});
    bool ours = false;
    if (!got.Error) {
      try {
        ours = former(CodexAnswer(got.Output));
      } catch (const std::exception&) {
        // Output it does not write for an entry: the entry is left.
      }
    }
    if (ours) {
      Collect(failures, [&] {
        run(o, ctx, kEntryLimit, *codex, {"mcp", "remove", "qel"});
        logf(o, "Codex's qel entry is removed");
      });
    }
  }
  return failures;
}

// Deletes the program but not the owner data next to it: inside `data` only install and
// installs.json are named. Each step keeps its own failure, so one that fails does not stop those
// after it.
Failures removeInstall(const Options& o, const base::Context& ctx, const std::string& data) {
  Failures failures;
  const std::string link = base::JoinPath({o.Home, ".local", "bin", "qel"});
  // Only a link is deleted; a regular file of that name is left alone.
  if (IsLink(link)) Unlink(link, failures);
  if (o.OS == "windows") {
    Collect(failures, [&] { o.Uninstall(ctx); });
  } else if (o.OS == "darwin") {
    const std::string app = base::JoinPath(o.Applications, "qel.app");
    if (base::IsDir(app)) {
      Collect(failures, [&] {
        trash(o.Home, app);
        logf(o, "qel.app is in the Trash");
      });
    }
    RemoveAll(base::JoinPath(data, "install"), failures);
  } else {
    RemoveAll(base::JoinPath(data, "install"), failures);
    Unlink(base::JoinPath({o.Home, ".local", "share", "applications", "qel.desktop"}), failures);
    Unlink(base::JoinPath(
               {o.Home, ".local", "share", "icons", "hicolor", "256x256", "apps", "qel.png"}),
           failures);
  }
  Unlink(base::JoinPath(data, "installs.json"), failures);
  return failures;
}

// Runs all three parts before looking at failures, so a stuck service does not keep the entries or
// the program on the device. Throws if anything failed; the test shows that the marker then stays
// at Removed false and the next start tries again.
void remove(const Options& o, const base::Context& ctx, const std::string& data) {
  Failures failures = removeAutostart(o, ctx);
  Failures entries = removeEntries(o, ctx);
  failures.insert(failures.end(), entries.begin(), entries.end());
  Failures install = removeInstall(o, ctx, data);
  failures.insert(failures.end(), install.begin(), install.end());
  if (failures.empty()) {
    logf(o, "qel is removed from this device");
    return;
  }
  std::string joined;
  for (const std::exception_ptr& e : failures) {
    logf(o, base::TextOf(e));
    joined += (joined.empty() ? "" : "\n") + base::TextOf(e);
  }
  // The message holds all failures, one per line in the order of the steps, and the first is
  // passed along as the cause.
  throw base::Error(joined, failures.front());
}

void trash(const std::string& home, const std::string& path) {
  const std::string bin = base::JoinPath(home, ".Trash");
  if (::mkdir(bin.c_str(), 0700) != 0 && errno != EEXIST) {
    throw base::ErrnoError("mkdir " + bin, errno);
  }
  const std::string name = base::BasePath(path);
  // For "qel.app" the dot is at 3, giving "qel" and ".app", so the number goes before the
  // extension: "qel 2.app", then "qel 3.app". A name without a dot gets the number at its end.
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string target = base::JoinPath(bin, name);
  // A dangling link in the Trash also occupies its name, because the check does not follow links.
  for (int n = 2; Exists(target); ++n) {
    target = base::JoinPath(bin, fmt::format("{} {}{}", stem, n, ext));
  }
  base::Rename(path, target);
}

std::optional<Command> splitCommand(std::string_view line) {
  line = base::TrimUnicodeSpace(line);
  if (line.starts_with('"')) {
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return Command{std::string(line.substr(1, close - 1)), Fields(line.substr(close + 1))};
  }
  std::vector<std::string> fields = Fields(line);
  if (fields.empty()) return std::nullopt;
  Command c{fields.front(), {}};
  c.Args.assign(fields.begin() + 1, fields.end());
  return c;
}

// Throws both for a line that gives no command and for an uninstaller that fails, so the success
// line is logged only after it has run.
void uninstallWith(const Options& o, const base::Context& ctx, std::string_view quiet) {
  std::optional<Command> c = splitCommand(quiet);
  if (!c) throw base::Error(fmt::format("qel's quiet uninstall is not a command: {}", quiet));
  run(o, ctx, kUninstallLimit, c->Program, c->Args);
  logf(o, "qel is uninstalled (its Apps entry, Start menu and PATH)");
}

}  // namespace quav::adopt::detail
