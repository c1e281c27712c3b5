// The desktop app's two files beside the host file: the application menu entry with its icon
// (Linux), and the log-in entry that starts the tray icon (Linux and macOS). Both follow the host
// file's rules: a marker line, a file at the place without it never overwritten or deleted, and a
// file rewritten only when its text changes.
#include <errno.h>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/autostart/autostart.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::autostart {

namespace {

// The marker is looked for anywhere in the file, so an entry edited by the user stays quav's until
// the marker itself is removed.
constexpr std::string_view kMenuMarker = "quav-managed: menu entry";
// trayAgent writes this same text literally into its plist. Change both together, or Tray will
// refuse the file that quav wrote on macOS.
constexpr std::string_view kTrayMarker = "quav-managed: desktop tray";

// The file's bytes; nothing when it is not there. Any other read failure is thrown.
std::optional<std::string> ReadIfThere(const std::string& path) {
  try {
    return base::ReadRegularFile(path, kFileMax);
  } catch (const std::exception& e) {
    if (base::IsErrno(e, ENOENT)) return std::nullopt;
    throw;
  }
}

}  // namespace

// Empty paths mean that the platform has no menu entry; ApplyMenu checks for that and does
// nothing.
std::pair<std::string, std::string> Manager::menuPaths() const {
  if (OS != "linux") return {"", ""};
  return {
      base::JoinPath({Home, ".local", "share", "applications", "quav.desktop"}),
      base::JoinPath({Home, ".local", "share", "icons", "hicolor", "256x256", "apps", "quav.png"})};
}

std::string Manager::trayPath() const {
  if (OS == "linux") return base::JoinPath({Home, ".config", "autostart", "quav-tray.desktop"});
  if (OS == "darwin") {
    return base::JoinPath({Home, "Library", "LaunchAgents", "com.morwick.quav.tray.plist"});
  }
  return "";
}

// A desktop entry has no key for environment variables, so they are set by running the program
// through env. QUAV_DATA_DIR=/srv/quav gives "env QUAV_DATA_DIR=/srv/quav ", whose final space
// lets the caller append the program directly. With nothing to carry the prefix is empty.
std::string Manager::launchPrefix() const {
  auto carried = settings();
  if (carried.empty()) return "";
  std::string p = "env";
  for (const auto& [name, value] : carried) p += " " + execArg(name + "=" + value);
  return p + " ";
}

std::string Manager::menuEntry(const std::string& icon) const {
  std::string t;
  t += fmt::format("# {}\n", kMenuMarker);
  t += "# Written by quav at each quav desktop; remove the marker line to keep your own.\n";
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=quav\n";
  t += "Comment=A workbench for agent sessions on this device\n";
  t += "Comment[zh_CN]=本设备上的智能体会话工作台\n";
  t += "Exec=" + launchPrefix() + execArg(Exe) + " desktop\n";
  t += "Icon=" + icon + "\n";
  t += "Terminal=false\n";
  t += "Categories=Development;\n";
  t += "StartupWMClass=quav\n";
  return t;
}

std::string Manager::trayDesktopEntry() const {
  std::string t;
  t += fmt::format("# {}\n", kTrayMarker);
  t += "# Written by quav: its tray starts at login while host.service is not off or\n";
  t += "# host.desktop_on_quit is stay; quav desktop --tray removes it otherwise.\n";
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=quav\n";
  t += "Comment=quav's tray icon: open the workbench, stop the host\n";
  t += "Exec=" + launchPrefix() + execArg(Exe) + " desktop --tray\n";
  t += "Terminal=false\n";
  t += "NoDisplay=true\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

// Returns the entry's path, or an empty string where there is no menu. The foreign-file check
// comes before any write, so a refusal leaves the icon untouched too.
std::string Manager::ApplyMenu(std::string_view icon) const {
  auto [entry, icon_path] = menuPaths();
  if (entry.empty()) return "";
  std::optional<std::string> before = ReadIfThere(entry);
  if (before && before->find(kMenuMarker) == std::string::npos) {
    throw base::Error(fmt::format(
        "autostart: {} is not written by quav; remove it for quav's menu entry", entry));
  }
  std::optional<std::string> had = ReadIfThere(icon_path);
  // The icon carries no marker. It is compared byte by byte, and a missing file counts as
  // different.
  if (had != icon) write(icon_path, icon);
  const std::string text = menuEntry(icon_path);
  if (before == text) {
    keepPrivate(entry);  // an entry of an older quav was written readable by everyone
    return entry;
  }
  write(entry, text);
  return entry;
}

// Returns whether quav's entry is there and its path. ApplyTray calls this first, so a foreign
// file stops it in both directions.
std::pair<bool, std::string> Manager::Tray() const {
  const std::string file = trayPath();
  if (file.empty()) return {false, ""};
  std::optional<std::string> text = ReadIfThere(file);
  if (!text) return {false, ""};
  if (text->find(kTrayMarker) == std::string::npos) {
    throw base::Error(fmt::format(
        "autostart: {} is not written by quav; remove it for quav's tray to start at login", file));
  }
  return {true, file};
}

void Manager::ApplyTray(bool on) const {
  // Where the platform has no tray path this gives "not installed": off then returns quietly, and
  // on reaches the error below.
  auto [installed, file] = Tray();
  if (!on) {
    // A file that vanished between the check and the removal is already in the wanted state, so
    // ENOENT is no failure.
    if (installed && ::remove(file.c_str()) != 0 && errno != ENOENT) {
      throw base::ErrnoError("remove " + file, errno);
    }
    return;
  }
  std::string text;
  if (OS == "linux") {
    text = trayDesktopEntry();
  } else if (OS == "darwin") {
    text = trayAgent();
  } else {
    throw base::Error(fmt::format("autostart: the tray is not built for {} yet", OS));
  }
  const std::string path = trayPath();
  // Unchanged text is not rewritten, but the permissions are still tightened.
  if (ReadIfThere(path) == text) {
    keepPrivate(path);
    return;
  }
  write(path, text);
}

// Works in two passes, because an Exec line is decoded twice: first as a string value, then as a
// command line. The first pass quotes and escapes for the command line, the second for the string
// value. So a$b becomes "a\$b" and then "a\\$b", quotes included.
std::string execArg(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.find_first_of(kReserved) == std::string_view::npos) {
    quoted = std::string(arg);
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += "\"";
  }
  std::string out;
  // Doubles backslashes for the string value, and percent signs because a single one starts a
  // field code: 50% becomes 50%%.
  for (char c : quoted) {
    if (c == '\\' || c == '%') out += c;
    out += c;
  }
  return out;
}

}  // namespace quav::autostart
