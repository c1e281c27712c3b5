// The native commands' and the global flags' tables, their checks, the synopsis and the help of
// one native command.
#include "app/ui/cli/native.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/failure.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/tables.h"
#include "base/duration.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quav::cli {
namespace {

// clang-format off
constexpr std::string_view kCompletionSHELLChoices[] = {"bash", "zsh"};
// An argument that points at a list like this takes exactly these words, case included. synopsis
// prints the words in place of the argument's name, as approve|deny.
constexpr std::string_view kWebhookDecideDECISIONChoices[] = {"approve", "deny"};
// With a single choice the synopsis reads as a literal word: quav plugin setup feishu.
constexpr std::string_view kPluginSetupNAMEChoices[] = {"feishu"};
// A row is the argument's name, its help text and its allowed words; an empty list of words allows
// any text. The number of rows is the exact number of arguments the command takes, as validate
// refuses fewer and more. There is no way here to mark an argument optional.
constexpr nativeArg kReleaseManifestArgs[] = {
    {"NEXT", "Folder of the release built.", {}},
};
constexpr nativeArg kReleaseNotesArgs[] = {
    {"NEXT", "Folder of the release built.", {}},
};
constexpr nativeArg kReleaseChannelArgs[] = {
    {"FILE", "The channel file.", {}},
};
constexpr nativeArg kCompletionArgs[] = {
    {"SHELL", "Shell to generate completion for.", kCompletionSHELLChoices},
};
// The name only shows the shape expected. With no choices listed, validate accepts any text here,
// with or without a dot.
constexpr nativeArg kSchemaArgs[] = {
    {"NOUN.VERB", "Command to inspect, such as session.label.", {}},
};
constexpr nativeArg kTerminalAttachArgs[] = {
    {"ID", "Terminal to enter.", {}},
};
// The rows are positional: args[0] is matched with REQUEST and args[1] with DECISION. Swapping
// them would check the request against approve and deny.
constexpr nativeArg kWebhookDecideArgs[] = {
    {"REQUEST", "Request to decide (quav webhook requests ORG lists them).", {}},
    {"DECISION", "approve or deny.", kWebhookDecideDECISIONChoices},
};
constexpr nativeArg kPluginSetupArgs[] = {
    {"NAME", "The plugin to set up.", kPluginSetupNAMEChoices},
};
// The dash is an ordinary value to the checks in this file; it passes as any other FILE does.
constexpr nativeArg kMemoryExportArgs[] = {
    {"FILE", "Export file; - writes to stdout.", {}},
};
constexpr nativeArg kMemoryImportArgs[] = {
    {"FILE", "Export file; - reads stdin.", {}},
};
// A row is the flag's name without dashes, the placeholder for its value, its kind, its default
// and its help text. An empty placeholder makes help and synopsis show the flag bare. The default
// is text for help and defaultFor, and is not itself run through validate. --grace is a kDuration
// because zero has a meaning there; kPositiveDuration would refuse "0s".
constexpr nativeFlag kServeFlags[] = {
    {"grace", "D", valueKind::kDuration, "0s", "Stop D after the last client leaves; zero keeps the host running."},
    {"started-by-ui", "", valueKind::kSwitch, "false", "Mark a host another quav started in the background; step aside quietly if a host already runs."},
};
constexpr nativeFlag kWebFlags[] = {
    {"no-open", "", valueKind::kSwitch, "false", "Print the browser address without opening it."},
};
constexpr nativeFlag kDesktopFlags[] = {
    {"tray", "", valueKind::kSwitch, "false", "Start with the tray icon, not the window."},
    {"foreground", "", valueKind::kSwitch, "false", "The app's own: show the window through the app that runs this quav."},
    {"menu-entry", "", valueKind::kSwitch, "false", "Write quav's application menu entry (Linux) and exit."},
};
// The default is empty because an absent --profile is decided by where the command runs. An empty
// default also keeps "(default ...)" out of the help line, so the text has to explain the absent
// case itself.
constexpr nativeFlag kMcpFlags[] = {
    {"profile", "P", valueKind::kProfile, "", "Tools offered: session, person or secretary; absent: session inside a quav session, else person."},
};
// The string flags have empty defaults and name their fallback in words, since it comes from a
// setting or a path. Their values pass validate whatever they are.
constexpr nativeFlag kInstallFlags[] = {
    {"headless", "", valueKind::kSwitch, "false", "Put the headless command in place, not the desktop app."},
    {"channel", "NAME", valueKind::kString, "", "The channel followed; absent: update.channel."},
    {"index", "URL", valueKind::kString, "", "The release index; absent: update.url."},
    {"command", "PATH", valueKind::kString, "", "The link on the PATH to the install's quav; none for none; absent: ~/.local/bin/quav."},
    {"app-dir", "DIR", valueKind::kString, "", "Where the macOS app goes; absent: /Applications."},
};
// A repeated flag arrives as several values under one name. validate checks each value by its kind
// but does not count them.
constexpr nativeFlag kReleaseManifestFlags[] = {
    {"from", "DIR", valueKind::kString, "", "Folder of a release published before it; repeat for each."},
    {"check", "", valueKind::kSwitch, "false", "Check NEXT's manifest, objects and patches instead of making them."},
};
// --keep is a kCount, so "1" passes and "0" is refused; --ships takes just the two words that its
// kind allows.
constexpr nativeFlag kReleaseNotesFlags[] = {
    {"since", "DIR", valueKind::kString, "", "Folder of the release published before it; repeat for each, the first with notes taken."},
    {"ships", "LINE", valueKind::kShips, "client", "The release's line: client or server."},
    {"unwritten", "FILE", valueKind::kString, "", "The pull requests that shipped with no note: NUMBER, a tab, TITLE, a line each."},
    {"version", "V", valueKind::kString, "", "The release's version; absent: this quav's."},
    {"keep", "N", valueKind::kCount, "50", "How many releases the notes keep, this one among them."},
};
// --rollout accepts both ends, 0 and 100, and --expires accepts zero, which here takes the expiry
// away. Because --rollout and --version have no default, defaultFor gives an empty text for them,
// which cannot be mistaken for a real value such as 0.
constexpr nativeFlag kReleaseChannelFlags[] = {
    {"channel", "NAME", valueKind::kString, "stable", "The channel changed."},
    {"version", "V", valueKind::kString, "", "The channel's release."},
    {"rollout", "N", valueKind::kPercent, "", "The share of installs, 0 to 100, that take the channel's release."},
    {"pause", "", valueKind::kSwitch, "false", "Stop the channel's rollout."},
    {"resume", "", valueKind::kSwitch, "false", "Go on with the channel's rollout."},
    {"min-version", "V", valueKind::kString, "", "The oldest release an install may stay on; none takes it away."},
    {"expires", "D", valueKind::kDuration, "", "How long the file is taken for from now; 0 takes the expiry away."},
};
constexpr nativeFlag kPluginSetupFlags[] = {
    {"from", "PATH", valueKind::kString, "", "The plugin's package (.tar.gz) or folder, when it is not installed."},
    {"app-id", "ID", valueKind::kString, "", "The Feishu app's id (cli_…)."},
    {"wait", "D", valueKind::kDuration, "15m", "How long to follow the status line until bound; zero returns once it is set up."},
};
// --preview is a kBool, not a kSwitch, because it must accept =false; a kSwitch refuses that with
// "takes no value". The tie between --fingerprint and --preview is stated in the help text, and
// validate does not check it.
constexpr nativeFlag kMemoryImportFlags[] = {
    {"preview", "", valueKind::kBool, "false", "Preview without importing; accepts =false."},
    {"fingerprint", "F", valueKind::kString, "", "Fingerprint returned by preview; required unless --preview."},
};
// These appear in every native command's help and are searched first by tokenFlag. They belong to
// no entry's own list, which matters to validate. --timeout is the one that must be above zero.
constexpr nativeFlag kGlobalFlags[] = {
    {"json", "", valueKind::kSwitch, "false", "Print the contract's JSON (also the default on non-terminal stdout)."},
    {"dry-run", "", valueKind::kSwitch, "false", "Print the request instead of sending it, on commands that issue requests."},
    {"yes", "", valueKind::kSwitch, "false", "Confirm a high-risk write."},
    {"host", "URL", valueKind::kString, "", "Talk to a host at URL instead of the one on the socket."},
    {"timeout", "D", valueKind::kPositiveDuration, "30s", "Give up after duration D."},
    {"help", "", valueKind::kSwitch, "false", "Show help and run nothing (-h also works)."},
};
// A row is the name, the one-line summary, the long text, the arguments, the flags and whether
// help uses the route commands' layout. An empty long text makes help fall back to the summary, as
// for version. A name is one word or a noun and a verb with one space, and rows with the route
// layout need the two-word form because help splits the name for the risk lookup. No one-word name
// may equal the noun of a two-word one: nativeFor tries the first word alone and would hide the
// other. List output keeps the order of the rows.
constexpr nativeEntry kNatives[] = {
    {"serve",
     "Run the host in the foreground until stopped; otherwise the first command that needs one starts it.",
     "Run the host in the foreground until stopped (Ctrl-C), its log in this terminal. When none\nruns, the first command that needs a host starts one in the background, which stays until\nquav host stop; this is for running one by hand. With --grace D it stops D after its last\nclient leaves instead. A host already running is said, and left be.",
     {}, kServeFlags, false},
    {"web",
     "Open the web workbench in a browser, starting a host when none runs.",
     "Open the web workbench in your browser, starting a host when none runs. --no-open\nprints its address instead. Each address lets one browser in, once; run quav web again\nfor a new one.",
     {}, kWebFlags, false},
    {"desktop",
     "Open the workbench in the desktop app (installed apart: quav.app, install.sh --desktop).",
     "Open the web workbench in the desktop app, which starts a host when none runs.\nquav desktop starts the installed app (macOS: quav.app; Linux: install.sh --desktop or\nthe quav-desktop .deb) and returns; with none installed it says so: use quav web.\n--tray starts it in the tray instead, with no window, as quav does at login when it is\nto stay. On Linux, the app's quav puts quav in the desktop's application menu\n(--menu-entry does only that). --foreground is the app's own, for the quav it runs.",
     {}, kDesktopFlags, false},
    {"mcp",
     "Serve the host's tools on stdin and stdout, for an agent's harness.",
     "An MCP server of the host's tools on stdin and stdout, for an agent's harness. In a\nsession quav started it joins the running host; outside one (your own claude or codex,\nconnected by harness.connect) it starts one when none runs. --profile chooses its\ntools: session (a session's agent, its own place only), person (read only) or\nsecretary. Without it: session inside a session quav started (QUAV_SESSION), else person.",
     {}, kMcpFlags, false},
    {"version",
     "Print the version.",
     "",
     {}, {}, false},
    {"install",
     "Put quav in place from its release index: the desktop app, or the headless command (for the install scripts).",
     "Put quav in place, or bring the install there to its channel's release (docs/design/update-system.md): the release index (--index, else update.url) names the channel's release; it is put together beside nothing, file by file from the index's store (copying this quav where the package is its own), checked whole and tested, as an update is, then the command --command (~/.local/bin/quav; none for no link) links to its quav. Without --headless it is the desktop app, another build than this headless one: on Linux in the install's root, on macOS quav.app in --app-dir (/Applications); --headless puts the headless command in place. It runs no host.",
     {}, kInstallFlags, false},
    {"release-manifest",
     "Describe a release in its manifest, its contents stored by checksum and patched per file (for the release builder).",
     "Write NEXT/manifest.json (NEXT the folder of a release being built): each package as the tree of files it unpacks to; into NEXT's store the object of each content no release given with --from stores (objects/sha256/AB/SUM.zst), and the patch of each file that changed from the same file of each --from release (patches/FROM-TO.patch), each checked by applying it (docs/design/update-system.md). --from names a folder of a release published before it, with its packages and its manifest when it has one; give it once for each, at most five. --check writes nothing: it checks NEXT's manifest against its packages, its objects, and its patches from the --from releases.",
     kReleaseManifestArgs, kReleaseManifestFlags, false},
    {"release-notes",
     "Make a release's notes from the notes its build packed and the release published before it (for the release builder).",
     "Write NEXT/notes.json and NEXT/NOTES.md, the notes of the release in NEXT (docs/design/release-notes.md): of the notes its build packed (NEXT/changes.tar, the tree's changes/), those the release published before it had not, ahead of that release's own. --since names that release's folder (its notes.json); repeat it and the first holding notes is taken; none, every note is the release's. --ships is the release's line: client, a client release, or server, a deploy. --unwritten names a file of the pull requests that shipped with no note, a line each: the number, a tab, the title. --version is the release's (absent: this quav's), --keep how many releases the notes keep, this one among them. It signs nothing: the release builder signs notes.json as it signs the manifest.",
     kReleaseNotesArgs, kReleaseNotesFlags, false},
    {"release-channel",
     "Change one channel of a release index's channel file: its release, rollout, pause, oldest version (for the release builder).",
     "Change channel --channel (stable) of the channel file FILE (channels.json at a release index's root; made when missing) and write it back, its serial one more (docs/design/update-system.md, item 1). --version names the channel's release: a newer one starts its rollout at --rollout (0 when not given), the one before kept for the rest; an older one is a rollback, whole. --rollout sets the share of installs, 0 to 100, that take it; --pause and --resume stop and start its rollout; --min-version sets the oldest release an install may stay on (none takes it away); --expires renews how long the file is taken for (0 takes the expiry away). It signs nothing: the release builder signs the file it wrote.",
     kReleaseChannelArgs, kReleaseChannelFlags, false},
    {"completion",
     "Print a shell completion script.",
     "",
     kCompletionArgs, {}, false},
    {"schema",
     "Print a command's request, result and flags.",
     "Print a command's request, result and flags: quav schema session.label",
     kSchemaArgs, {}, false},
    {"terminal attach",
     "Enter a host terminal; Ctrl-] twice detaches.",
     "Enter a host terminal. Ctrl-] twice detaches and leaves its shell running; an exited shell is closed on leaving.",
     kTerminalAttachArgs, {}, false},
    {"host stop",
     "Stop this device's host; the next UI starts one again.",
     "Stop this device's host, which otherwise stays until it is stopped: every run stops (its history kept: a session's next message continues it), a staged update is installed, and the next UI starts a host again. Asks first while sessions are working, starting or waiting on you, saying how many; --yes does not ask. With no host running it says so, and starts none to stop it.",
     {}, {}, true},
    {"host restart",
     "Restart this device's host, so the settings it reads as it starts apply.",
     "Restart this device's host on the same binary, as an installed update's restart does: every run stops (its history kept: a session's next message continues it), open pages reconnect, and the settings read as the host starts apply. Asks first while sessions are working, starting or waiting on you, saying how many; --yes does not ask. A host quav serve runs by hand, or host.service starts, cannot start itself again: stop it with quav host stop and open quav again. With no host running it says so, and starts none.",
     {}, {}, true},
    {"webhook decide",
     "Approve or deny a request to connect a GitHub installation, naming the GitHub account.",
     "Approve or deny REQUEST, a member's request that a GitHub installation be connected to your organization (an Owner or Admin only). Approving reads the request afresh from GitHub and prints the GitHub account it would connect (its login, id, creation date and type), who proved it, what it covers and what it is granted, then asks you to confirm by naming that account; --yes does not ask. Anything that changed since the page you read is refused (changed since you looked) and the new page printed. Denying asks nothing more and starts a cooldown for the requester on that installation.",
     kWebhookDecideArgs, {}, true},
    {"plugin setup",
     "Connect a plugin in one go: the secretary here, the plugin installed, its app's id and secret, until bound.",
     "Set up the Feishu plugin in one go (docs/design/plugins.md §7). The secretary is turned on on this device when it is off, and moved here, asked first (--yes does not ask), whenever another device hosts it, whatever its state. secretary.harness, the account's and so every device's, is written only when no harness here resolves it: the first here on a structured channel, which the question names. The plugin is installed with every grant from --from, the release's quav-VERSION-OS-ARCH-plugin-feishu.tar.gz or a folder, when it is not installed. --app-id writes the Feishu app's id; its App Secret is read from the terminal unechoed, or the first line of standard input, when none is set or the id changed. The plugin is enabled, Feishu's console steps listed with their links, and its status line followed: each setup check failing, then the code to send the bot, until it says bound, for --wait at most.",
     kPluginSetupArgs, kPluginSetupFlags, true},
    {"memory export",
     "Write all your memories to a file.",
     "Write the account's whole export, every page, as one document to FILE (- is stdout), a file made the owner's alone (0600).",
     kMemoryExportArgs, {}, true},
    {"memory import",
     "Import memories from an export file: preview first, then import.",
     "Preview a whole export FILE (- is stdin) with --preview, which prints its fingerprint, then import it with --fingerprint F. It is sent in parts of at most 500 memories and 512 KiB; a part refused stops the import, and the parts before it stay imported.",
     kMemoryImportArgs, kMemoryImportFlags, true},
};
// clang-format on

}  // namespace

namespace {

// Compared as whole words, so "True" passes while "tRUE" and "yes" do not.
constexpr std::string_view kBoolWords[] = {"1", "t", "T", "TRUE",  "true",  "True",
                                           "0", "f", "F", "FALSE", "false", "False"};

// Rows of tab-separated cells, each column padded to its widest cell (counted in characters)
// and two blanks; the last cell of a row is not aligned.
void WriteAligned(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // First pass: the widest cell of each column. A row's last cell is left out, so a long help text
  // widens nothing. Writing the test as i + 1 < row.size() also keeps an empty row harmless, where
  // size() - 1 would wrap around.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      // With "  --json" (8 characters) and "  --host URL" (12) the column becomes 14 wide.
      // Characters are counted, not bytes, since a multi-byte letter would otherwise make its row
      // look wider than it is.
      widths[i] = std::max(widths[i], base::RuneCount(row[i]) + 2);
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The same condition as in the first pass, so widths[i] exists here and is at least two more
      // than the cell, and the subtraction cannot wrap.
      if (i + 1 < row.size()) line.append(widths[i] - base::RuneCount(row[i]), ' ');
    }
    out << line << '\n';
  }
}

// The separator goes in once something has been written, so {"approve", "deny"} with "|" gives
// approve|deny, and an empty list gives an empty string.
std::string Join(std::span<const std::string_view> words, std::string_view sep) {
  std::string s;
  for (std::string_view w : words) {
    if (!s.empty()) s += sep;
    s += w;
  }
  return s;
}

}  // namespace

// These words fill the middle column of the flag tables, and the duration check builds its message
// from them: --timeout 0s is refused as "not a positive duration", --grace abc as "not a
// duration".
std::string_view kindName(valueKind kind) {
  switch (kind) {
    case valueKind::kSwitch:
      return "switch";
    case valueKind::kBool:
      return "bool";
    case valueKind::kString:
      return "string";
    case valueKind::kDuration:
      return "duration";
    case valueKind::kPositiveDuration:
      return "positive duration";
    case valueKind::kCount:
      return "count";
    case valueKind::kPercent:
      return "percent";
    case valueKind::kShips:
      return "ships";
    case valueKind::kProfile:
      return "profile";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point out a new kind that lacks a word.
  return "string";
}

// The spans look into static tables, so they and the pointers to entries handed out below stay
// valid for the whole run. The same goes for the global flags.
std::span<const nativeEntry> natives() { return kNatives; }
std::span<const nativeFlag> globalFlags() { return kGlobalFlags; }

// The name must match in full, both words of a two-word command included; "host" alone finds
// nothing. Null means that no native command has the name.
const nativeEntry* nativeByName(std::string_view name) {
  for (const nativeEntry& e : kNatives) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// {"serve", "x"} gives serve from its first word alone; {"host", "stop"} finds no "host" and then
// matches "host stop". Words after the match are not looked at, and {"host"} by itself gives null.
const nativeEntry* nativeFor(const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  if (const nativeEntry* e = nativeByName(words[0])) return e;
  if (words.size() >= 2) return nativeByName(words[0] + " " + words[1]);
  return nullptr;
}

// For "host" the map holds restart and stop, in that order, because a map sorts its keys. The keys
// are copies of the verb and the values point into the static table. A noun without native verbs
// gives an empty map.
std::map<std::string, const nativeEntry*, std::less<>> nativeVerbDefs(std::string_view noun) {
  std::map<std::string, const nativeEntry*, std::less<>> verbs;
  for (const nativeEntry& e : kNatives) {
    size_t space = e.name.find(' ');
    // The npos test has to come first: a one-word name has no verb, and space + 1 would wrap to 0
    // and yield the whole name as one.
    if (space == std::string_view::npos || e.name.substr(0, space) != noun) continue;
    verbs.emplace(std::string(e.name.substr(space + 1)), &e);
  }
  return verbs;
}

// Finds a flag by name without knowing the command, so the first declaration wins. The names from,
// channel and version are each used by two commands, as kString both times, so the kind found is
// right for either. A new flag that reuses a name with another kind would be read by the earlier
// declaration.
const nativeFlag* tokenFlag(std::string_view name) {
  for (const nativeFlag& f : kGlobalFlags) {
    if (f.name == name) return &f;
  }
  for (const nativeEntry& e : kNatives) {
    for (const nativeFlag& f : e.flags) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

// Looks at one command's own flags because the same name can have different defaults: channel is
// "stable" for release-channel and empty for install. An unknown flag and a flag without a default
// both give an empty text.
std::string_view defaultFor(const nativeEntry& entry, std::string_view flag) {
  for (const nativeFlag& f : entry.flags) {
    if (f.name == flag) return f.defaultValue;
  }
  return {};
}

// The global table comes first in its own order, then the configuration flags by name. The added
// rows hold views of the strings in conf_flags, so conf_flags must outlive the vector returned.
std::vector<nativeFlag> globalFlagDefs(const std::vector<std::string>& conf_flags) {
  std::vector<nativeFlag> flags(std::begin(kGlobalFlags), std::end(kGlobalFlags));
  std::vector<std::string_view> names(conf_flags.begin(), conf_flags.end());
  // Sorts the views and not the caller's list, which is const and stays as it was.
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    flags.push_back(
        {name, "VALUE", valueKind::kString, "",
         "Host configuration override (quav config list shows settings and defaults)."});
  }
  return flags;
}

// Returns quietly when the value suits the flag's kind and throws a usage error otherwise. The
// parsed number or duration is dropped; this only decides whether the text is acceptable.
void validate(const nativeFlag& flag, std::string_view value) {
  switch (flag.kind) {
    case valueKind::kSwitch:
      // A switch counts as set by the text "true", and any other value means that something was
      // written after it. So --json=false is refused here.
      if (value != "true") throw usagef("--{} takes no value", flag.name);
      return;
    case valueKind::kBool:
      if (std::find(std::begin(kBoolWords), std::end(kBoolWords), value) == std::end(kBoolWords)) {
        throw usagef("--{} must be true or false", flag.name);
      }
      return;
    case valueKind::kString:
      return;
    case valueKind::kDuration:
    case valueKind::kPositiveDuration: {
      std::optional<base::Duration> d = base::ParseDuration(value);
      bool positive = flag.kind == valueKind::kPositiveDuration;
      // !d is tested first because the rest reads the parsed value. "-5s" is refused for both
      // kinds, "0s" for the positive one alone.
      if (!d || d->count() < 0 || (positive && d->count() == 0)) {
        throw usagef("--{} {} is not a {} (such as 30s, 5m, 2h)", flag.name, base::Quote(value),
                     kindName(flag.kind));
      }
      return;
    }
    case valueKind::kCount: {
      std::optional<int64_t> n = base::ParseDecimal<int64_t>(value);
      // Text that is no decimal number leaves n empty and must be caught before *n is read. "1" is
      // the smallest value that passes.
      if (!n || *n <= 0)
        throw usagef("--{} {} is not a number above 0", flag.name, base::Quote(value));
      return;
    }
    case valueKind::kPercent: {
      std::optional<int64_t> n = base::ParseDecimal<int64_t>(value);
      // Both bounds are inclusive: "0" and "100" pass, "-1" and "101" do not.
      if (!n || *n < 0 || *n > 100)
        throw usagef("--{} {} is not 0 to 100", flag.name, base::Quote(value));
      return;
    }
    case valueKind::kShips:
      if (value != "client" && value != "server") {
        throw usagef("--{} must be client or server", flag.name);
      }
      return;
    case valueKind::kProfile:
      if (value != "session" && value != "person" && value != "secretary") {
        throw usagef("--{} must be one of {}", flag.name, "session, person, secretary");
      }
      return;
  }
}

void validate(const nativeEntry& entry, const std::vector<std::string>& args,
              const flagMap& flags) {
  // The map is sorted, so the first unknown or wrong flag named is the first in sort order.
  for (const auto& [name, values] : flags) {
    // The flag is searched for in the command's own list alone. A global flag still present in
    // flags is thus refused as unknown, so callers must have taken the global ones out beforehand.
    // All flags are checked before the arguments, so a wrong flag is reported ahead of a wrong
    // argument count.
    const nativeFlag* decl = nullptr;
    for (const nativeFlag& f : entry.flags) {
      if (f.name == name) decl = &f;
    }
    if (decl == nullptr) {
      std::vector<std::string> known;
      // The global names are added here for the guesses only: a slip such as --jsn can be answered
      // with --json although that is not one of the command's flags.
      for (const std::span<const nativeFlag> list : {entry.flags, globalFlags()}) {
        for (const nativeFlag& f : list) known.emplace_back(f.name);
      }
      // withGuesses takes and returns an exception_ptr, hence the round trip. rethrow_exception
      // does not return, so decl is not null after this block.
      std::rethrow_exception(withGuesses(
          std::make_exception_ptr(usagef("unknown flag --{}; run quav {} -h", name, entry.name)),
          nearestFlags(name, known)));
    }
    for (const std::string& v : values) {
      // The inner check knows only the flag. Catching its usage error here adds the command, as in
      // "--keep must ...; run quav release-notes -h"; failures of any other type pass through
      // unchanged.
      try {
        validate(*decl, v);
      } catch (const usageErr& e) {
        // The command's flags are one line away.
        throw usagef("{}; run quav {} -h", e.what(), entry.name);
      }
    }
  }
  // After this line both lists have the same length, which is what lets the loop below index them
  // together. For webhook decide the message is "usage: quav webhook decide REQUEST approve|deny".
  if (args.size() != entry.args.size()) throw usageErr("usage: " + synopsis(entry));
  for (size_t i = 0; i < args.size(); ++i) {
    const nativeArg& a = entry.args[i];
    // No listed choices means free text, so whether a FILE exists or an ID is known is not decided
    // here.
    if (a.choices.empty()) continue;
    if (std::find(a.choices.begin(), a.choices.end(), args[i]) == a.choices.end()) {
      throw usagef("{} must be one of {}; run quav {} -h", a.name, Join(a.choices, "|"),
                   entry.name);
    }
  }
}

// serve gives "quav serve [--grace D] [--started-by-ui]" and completion gives "quav completion
// bash|zsh". The global flags are not listed. Both the usage line of help and the argument count
// error print this text, so a change shows in both.
std::string synopsis(const nativeEntry& entry) {
  std::string s = "quav ";
  s += entry.name;
  for (const nativeArg& a : entry.args) {
    s += ' ';
    s += a.choices.empty() ? std::string(a.name) : Join(a.choices, "|");
  }
  for (const nativeFlag& f : entry.flags) {
    s += " [--";
    s += f.name;
    if (!f.value.empty()) {
      s += ' ';
      s += f.value;
    }
    s += ']';
  }
  return s;
}

// memory import gives --fingerprint and then --preview, sorted although the table has them the
// other way round. The global flags are not included.
std::vector<std::string> flagNames(const nativeEntry& entry) {
  std::vector<std::string> names;
  for (const nativeFlag& f : entry.flags) names.push_back("--" + std::string(f.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Each row has three cells: the flag with its placeholder, its kind and its text. The title and
// the text go through said, while the flag's name and its kind are printed as they are.
void printNativeFlags(std::ostream& out, std::string_view title,
                      const std::vector<nativeFlag>& flags) {
  out << '\n' << said(title) << '\n';
  std::vector<std::vector<std::string>> rows;
  for (const nativeFlag& f : flags) {
    std::string name = "  --" + std::string(f.name);
    if (!f.value.empty()) name += " " + std::string(f.value);
    std::string doc(said(f.doc));
    // An empty default adds nothing, but "false" counts as one, so a switch reads "(default
    // false)" and --timeout ends in "(default 30s)".
    if (!f.defaultValue.empty()) doc += sayf(" (default {})", f.defaultValue);
    rows.push_back({std::move(name), std::string(kindName(f.kind)), std::move(doc)});
  }
  WriteAligned(out, rows);
}

// Builds the whole line as one text, so that the help can pass the same string to the language
// choice and to said.
std::string riskLine(std::string_view level) { return "Risk: " + std::string(level); }

void printNativeHelp(std::ostream& out, const nativeEntry& entry,
                     const std::vector<std::string>& conf_flags, const riskFor& risk,
                     std::string_view note) {
  // Stays empty, and no risk line is printed, when the command has no route layout or the caller
  // passed no risk function; the latter must be tested before the call. For "host stop" the
  // function is asked about "host" and "stop".
  std::string level;
  if (entry.routeLayout && risk) {
    size_t space = entry.name.find(' ');
    level =
        risk(std::string(entry.name.substr(0, space)), std::string(entry.name.substr(space + 1)));
  }
  // Asked for without configuration flags: those are covered by the single line at the end instead
  // of a row each.
  const std::vector<nativeFlag> global = globalFlagDefs({});
  constexpr std::string_view kConfLine =
      "  --data-dir, --config, --socket, --<module>-<setting>   host configuration (quav config "
      "list shows every setting)\n";
  // The screen is one language whole: its risk line, of a class the tables may not word, too.
  const std::string risk_line = level.empty() ? std::string() : riskLine(level);
  // Gathers, before anything is printed, the texts that this screen hands to said and sayf, under
  // the same conditions as the printing below. A line added to the printing needs its text added
  // here as well, or the choice of language is made without it. These are views, which is why
  // risk_line is a named string that lives to the end of the function.
  std::vector<std::string_view> texts = {entry.doc.empty() ? entry.summary : entry.doc, risk_line,
                                         "Flags on every command:"};
  // The pattern is listed, not the finished line, because sayf is called with the pattern. The
  // route layout writes its first line untranslated and so adds nothing here.
  if (!entry.routeLayout) texts.push_back("usage: {}");
  if (!entry.args.empty()) texts.push_back("Arguments:");
  if (!entry.flags.empty()) texts.push_back("Flags:");
  if (!conf_flags.empty()) texts.push_back(kConfLine);
  if (!note.empty()) texts.push_back(note);
  for (const nativeArg& a : entry.args) texts.push_back(a.doc);
  for (const std::span<const nativeFlag> flags :
       {entry.flags, std::span<const nativeFlag>(global)}) {
    for (const nativeFlag& f : flags) {
      texts.push_back(f.doc);
      // Must stay the same literal, leading blank included, as the one printNativeFlags passes to
      // sayf. It is repeated for each flag that has a default.
      if (!f.defaultValue.empty()) texts.push_back(" (default {})");
    }
  }
  // Made after the texts are complete and before the first said; the object stays alive until the
  // function returns and so spans the whole screen.
  screenLanguage language(texts);
  // This layout shows argument names and a bare [FLAGS]: "quav webhook decide REQUEST DECISION
  // [FLAGS]". The other spells out choices and flags through synopsis.
  if (entry.routeLayout) {
    out << "quav " << entry.name;
    for (const nativeArg& a : entry.args) out << ' ' << a.name;
    out << " [FLAGS]\n";
  } else {
    out << sayf("usage: {}", synopsis(entry)) << '\n';
  }
  // Without the design notes it names (docs/...), which the checkout does not carry.
  out << '\n' << removeDesignNotes(said(entry.doc.empty() ? entry.summary : entry.doc)) << '\n';
  // Nothing is written after the note, so it has to bring its own line end; the blank line before
  // the next section depends on it.
  if (!note.empty()) out << '\n' << said(note);
  if (!risk_line.empty()) out << '\n' << said(risk_line) << '\n';
  if (!entry.args.empty()) {
    // Argument rows have two cells, so only the names are padded. The allowed words are not listed
    // here, which is why an argument's own text has to mention them.
    out << '\n' << said("Arguments:") << '\n';
    std::vector<std::vector<std::string>> rows;
    for (const nativeArg& a : entry.args) {
      rows.push_back({"  " + std::string(a.name), std::string(said(a.doc))});
    }
    WriteAligned(out, rows);
  }
  // A command without flags of its own gets no empty "Flags:" heading. The copy is needed because
  // printNativeFlags takes a vector while the entry holds a span.
  if (!entry.flags.empty()) {
    printNativeFlags(out,
                     "Flags:", std::vector<nativeFlag>(entry.flags.begin(), entry.flags.end()));
  }
  // The configuration flags in one line, as every other help gives them.
  printNativeFlags(out, "Flags on every command:", global);
  // conf_flags only decides whether this line appears; the names in it are not printed. The line
  // ends with its own newline, so none is added.
  if (!conf_flags.empty()) out << said(kConfLine);
}

// One row per command in table order, two-word names included. Names stay as they are typed and
// only the summaries go through said.
void printNativeList(std::ostream& out) {
  std::vector<std::vector<std::string>> rows;
  for (const nativeEntry& e : kNatives)
    rows.push_back({std::string(e.name), std::string(said(e.summary))});
  WriteAligned(out, rows);
}

}  // namespace quav::cli
