// Starting this device's host (`quav serve`) at log-on, with no window open. The manager owns one
// file at a fixed place under the user's home folder, recognises its own files by a marker line,
// never touches a file there that it did not write, and brings the platform's service manager in
// line with the file. On Linux the file is a systemd user unit enabled through `systemctl --user`;
// on Windows an XML task definition (UTF-16 with its byte order mark) registered as the Task
// Scheduler task quav; on macOS a LaunchAgent read at the next log-in. The same manager keeps the
// desktop app's menu entry and icon (Linux) and the tray's log-in entry (Linux and macOS), with
// the same marker rule. Every file it writes may carry settings, some of them secrets: each is
// written owner-only (0600), and one of ours found with wider modes is narrowed at the next Apply.
//
// The unit, ~/.config/systemd/user/quav.service, carries the QUAV_ settings the host was given and
// QUAV_STARTED_BY=service; words that systemd would split, expand or read as more lines are quoted.
// Apply runs systemctl --user and loginctl enable-linger; Status reads the file alone, bounded.
// Outside programs run through an injectable runner, by default RunProgram: a process group of its
// own, 20 s at most, standard output and error captured together and bounded to word the failure.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::autostart {

// What the host file asks of the service manager.
enum class Mode { off, login, boot };

// "off", "login" or "boot".
std::string_view Text(Mode mode);
// The mode a text names; nothing for any other text.
std::optional<Mode> ParseMode(std::string_view text);

// What is installed: the mode the managed file was written for ("off" when there is none), the
// managed file that was found (empty when none) and the service manager's name ("Task Scheduler",
// "systemd", "launchd", or "none" where there is no autostart).
struct Status {
  Mode Installed = Mode::off;
  std::string Path;
  std::string Manager;
};

// The marker every host file carries, followed by a space and its mode.
inline constexpr std::string_view kMarker = "quav-managed: host.service";

// The variable the host file sets for the host it starts, and its value.
inline constexpr std::string_view kStartedBy = "QUAV_STARTED_BY";
inline constexpr std::string_view kStartedByService = "service";

// Runs an outside program with its arguments; throws its failure.
using Runner =
    std::function<void(const std::string& program, const std::vector<std::string>& args)>;

// The longest an outside program may run.
inline constexpr base::Duration kRunLimit = 20 * base::kSecond;
// How much of an outside program's output a failure quotes, at most.
inline constexpr size_t kRunOutputMax = 16 * 1024;
// The largest host file read back.
inline constexpr size_t kFileMax = 1024 * 1024;

// Runs the program, found on the search path of `env`, with the arguments and exactly the
// environment `env`, standard input from /dev/null and standard output and error captured together
// (at most kRunOutputMax bytes kept). The process group is killed when it has not ended within
// `limit` on the clock. A failure to start, an exit other than 0 or the time limit throws
// "<program> <args joined by spaces>: <failure>: <output trimmed of white space>", the failure kept
// as the cause.
void RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, base::Duration limit, base::TimeSource& clock);

// The autostart manager. It keeps no state of its own: the managed file is the record of what is
// installed. It has no lock; its callers serialise Apply.
struct Manager {
  std::string OS;                // "windows", "linux" or "darwin"; any other value has none
  std::string Home;              // the user's home folder; every managed path is under it
  std::string Exe;               // the absolute path of the program to start
  std::vector<std::string> Env;  // the process environment, NAME=VALUE per entry
  std::string User;              // the user account's name (may be empty)
  Runner Run;                    // runs outside programs; none: RunProgram under kRunLimit

  // What is installed, read from the managed file only (the service manager is never asked).
  // Throws the read's failure, or "autostart: <path> is not written by quav; remove it or leave
  // host.service off" for a file at the place without the marker.
  autostart::Status Status() const;
  // The same, never throwing: the status as far as it was found, and the failure in *failure
  // (null when there was none).
  autostart::Status Status(std::exception_ptr* failure) const;

  // Brings the file and the service manager's registration in line with the mode. A foreign
  // file at the managed place blocks every mode, "off" included, and nothing is changed. An
  // install that fails after it wrote the unit puts the unit back as it was (none when there was
  // none, disabled again when this call enabled it); one that wrote nothing leaves what stood.
  void Apply(Mode mode) const;

  // The carried settings: the program's own variables of Env (QUAV_ names, and legacy QEL_ ones,
  // which stay as written) in order, without QUAV_STARTED_BY and the per-run variables, so that
  // the started host sees the settings of the one that wrote the file.
  std::vector<std::pair<std::string, std::string>> settings() const;
  // Writes the bytes to the path whole (a temporary file, the path with ".tmp" appended, renamed
  // over it, mode 0600), making the missing parent folders (mode 0755). Throws the failure
  // unchanged.
  void write(const std::string& path, std::string_view bytes) const;
  // Runs an outside program through Run, or RunProgram with Env under kRunLimit.
  void run(const std::string& program, const std::vector<std::string>& args) const;

  // The managed file and the service manager's name; an empty file where there is no autostart.
  std::pair<std::string, std::string> path() const;
  // The systemd user unit for the mode.
  std::string unitText(Mode mode) const;
  // The Task Scheduler task definition for the mode (before its encoding).
  std::string taskXML(Mode mode) const;
  // The host's LaunchAgent for the mode.
  std::string agentText(Mode mode) const;

  // The desktop app's menu entry and its icon made current (Linux only; elsewhere nothing is
  // written and the path is empty): the entry's path. Throws a read or write failure, or
  // "autostart: <path> is not written by quav; remove it for quav's menu entry" for an entry
  // without the marker, leaving the icon and the entry untouched.
  std::string ApplyMenu(std::string_view icon) const;
  // Whether the tray's log-in entry is installed, and its path (empty where there is none).
  // Throws "autostart: <path> is not written by quav; remove it for quav's tray to start at
  // login" for a file there without the marker.
  std::pair<bool, std::string> Tray() const;
  // Adds or removes the tray's log-in entry; a foreign file blocks both. Throws "autostart: the
  // tray is not built for <OS> yet" when asked on a platform without one.
  void ApplyTray(bool on) const;

  // The menu entry's and the icon's paths; empty where there is no menu entry.
  std::pair<std::string, std::string> menuPaths() const;
  // The tray's log-in entry; empty where there is none.
  std::string trayPath() const;
  // The menu entry naming the icon, the tray's desktop entry and the tray's LaunchAgent.
  std::string menuEntry(const std::string& icon) const;
  std::string trayDesktopEntry() const;
  std::string trayAgent() const;

 private:
  void applyLinux(Mode mode, Mode installed, const std::string& file) const;
  void applyWindows(Mode mode, Mode installed, const std::string& file) const;
  void applyDarwin(Mode mode, Mode installed, const std::string& file) const;
  // "env NAME=value ... " of the carried settings, for a desktop entry's Exec line; empty when
  // none are carried.
  std::string launchPrefix() const;
  // After a failed install: the unit as it was before (removed when there was none, disabled
  // first when the install had enabled it), then a reload; every step's failure is passed over.
  void takeBack(const std::string& file, const std::optional<std::string>& before,
                bool enabled) const noexcept;
};

// Two bytes FF FE, then the text's UTF-16 code units low byte first (invalid UTF-8 as U+FFFD).
std::string utf16LE(std::string_view text);
// Text that starts with FF FE decoded from UTF-16 little-endian into UTF-8 (an odd last byte
// ignored, unpaired surrogates as U+FFFD); any other bytes unchanged.
std::string asText(std::string_view bytes);
// One argument of a desktop entry's Exec line, quoted and escaped as desktop entries read it.
std::string execArg(std::string_view arg);

// Narrows a file of ours to the owner alone (0600) when it is readable by others; a missing file
// is left. Throws the failure unchanged.
void keepPrivate(const std::string& path);

}  // namespace quav::autostart
