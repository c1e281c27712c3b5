#include "app/internal/autostart/autostart.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "server/pkg/settings/settings.h"

namespace quav::autostart {

namespace {

// Variables that belong to one run of the program and mean nothing to a host started later.
constexpr std::array<std::string_view, 6> kPerRun = {
    "QUAV_SESSION",
    "QUAV_RUNTIME",
    "QUAV_UI_WAITS_ON_STDIN",
    "QUAV_DESKTOP_READY_FD3",
    "QUAV_DESKTOP_TRAY_RESUMED",
    "QUAV_DESKTOP_SHELL",
};

// The command line's exit code for an unavailable service: systemd does not restart a host that
// left with it.
constexpr int kExitUnavailable = 7;

bool IsMissing(const std::exception& e) { return base::IsErrno(e, ENOENT); }

// Whether a character would end or split a word of a unit file, or start an escape, when written
// bare.
bool NeedsQuotes(unsigned char c) {
  return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\';
}

// One word of a unit file that systemd reads back as exactly `word`: specifiers ("%") doubled,
// and the word in double quotes with C escapes when it holds white space, quotes, backslashes or
// control characters (a line feed would start a directive of its own). A plain word stays as it
// is. Neither the command's path nor an assignment of Environment= expands "$".
std::string UnitWord(std::string_view word) {
  bool quote = false;
  for (unsigned char c : word) quote = quote || NeedsQuotes(c);
  std::string out;
  if (quote) out += '"';
  for (unsigned char c : word) {
    switch (c) {
      case '%':
        out += "%%";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < ' ' || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (quote) out += '"';
  return out;
}

void RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT)
    throw base::ErrnoError("remove " + path, errno);
}

}  // namespace

std::string_view Text(Mode mode) {
  switch (mode) {
    case Mode::login:
      return "login";
    case Mode::boot:
      return "boot";
    case Mode::off:
      break;
  }
  return "off";
}

std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "off") return Mode::off;
  if (text == "login") return Mode::login;
  if (text == "boot") return Mode::boot;
  return std::nullopt;
}

std::pair<std::string, std::string> Manager::path() const {
  if (OS == "windows")
    return {base::JoinPath({Home, ".quav", "host-service.xml"}), "Task Scheduler"};
  if (OS == "linux") {
    return {base::JoinPath({Home, ".config", "systemd", "user", "quav.service"}), "systemd"};
  }
  if (OS == "darwin") {
    return {base::JoinPath({Home, "Library", "LaunchAgents", "com.morwick.quav.plist"}), "launchd"};
  }
  return {"", "none"};
}

autostart::Status Manager::Status() const {
  std::exception_ptr failure;
  autostart::Status s = Status(&failure);
  if (failure) std::rethrow_exception(failure);
  return s;
}

autostart::Status Manager::Status(std::exception_ptr* failure) const {
  *failure = nullptr;
  auto [file, manager] = path();
  autostart::Status s{Mode::off, "", manager};
  if (file.empty()) return s;
  std::string text;
  try {
    text = base::ReadRegularFile(file, kFileMax);
  } catch (const std::exception& e) {
    if (!IsMissing(e)) *failure = std::current_exception();
    return s;
  }
  s.Path = file;
  text = asText(text);
  if (text.find(kMarker) == std::string::npos) {
    *failure = std::make_exception_ptr(base::Error(fmt::format(
        "autostart: {} is not written by quav; remove it or leave host.service off", file)));
    return s;
  }
  s.Installed =
      text.find(std::string(kMarker) + " boot") != std::string::npos ? Mode::boot : Mode::login;
  return s;
}

void Manager::Apply(Mode mode) const {
  autostart::Status installed = Status();
  if (OS == "windows") {
    applyWindows(mode, installed.Installed, path().first);
    return;
  }
  if (OS == "linux") {
    applyLinux(mode, installed.Installed, path().first);
    return;
  }
  if (OS == "darwin") {
    applyDarwin(mode, installed.Installed, path().first);
    return;
  }
  if (mode == Mode::off) return;
  throw base::Error(
      fmt::format("autostart: starting the host without a UI is not built for {} yet", OS));
}

void Manager::applyLinux(Mode mode, Mode installed, const std::string& file) const {
  if (mode == Mode::off) {
    if (installed == Mode::off) return;
    run("systemctl", {"--user", "disable", "quav.service"});
    RemoveFile(file);
    run("systemctl", {"--user", "daemon-reload"});
    return;
  }
  std::string text = unitText(mode);
  // The unit as it was, none when there was none: what a failed install puts back.
  std::optional<std::string> before;
  try {
    before = base::ReadRegularFile(file, kFileMax);
  } catch (const std::exception&) {
    // Unreadable counts as different: the unit is written again.
  }
  const bool wrote = before != text;
  if (wrote) {
    write(file, text);
  } else {
    keepPrivate(file);  // a unit of an older quav was written readable by everyone
  }
  bool enabled = false;
  try {
    if (wrote) run("systemctl", {"--user", "daemon-reload"});
    run("systemctl", {"--user", "enable", "quav.service"});
    enabled = true;
    if (mode == Mode::boot) {
      // Without a name loginctl lingers for the calling user, which is who the unit belongs to.
      std::vector<std::string> args{"enable-linger"};
      if (!User.empty()) args.push_back(User);
      run("loginctl", args);
    }
  } catch (...) {
    // A unit left behind would show as installed and start the host at the next log-on, though
    // the install failed: what this call wrote goes again, as well as it can.
    if (wrote) takeBack(file, before, enabled);
    throw;
  }
}

void Manager::takeBack(const std::string& file, const std::optional<std::string>& before,
                       bool enabled) const noexcept {
  auto quietly = [](auto step) {
    try {
      step();
    } catch (const std::exception&) {
      // The install's own failure is the one reported.
    }
  };
  if (before) {
    quietly([&] { write(file, *before); });
  } else {
    if (enabled) quietly([&] { run("systemctl", {"--user", "disable", "quav.service"}); });
    quietly([&] { RemoveFile(file); });
  }
  quietly([&] { run("systemctl", {"--user", "daemon-reload"}); });
}

std::string Manager::unitText(Mode mode) const {
  std::string t;
  t += fmt::format("# {} {}\n", kMarker, Text(mode));
  t += "# Written by quav (host.service); quav config set host.service off removes it.\n";
  t += "\n";
  t += "[Unit]\n";
  t += "Description=quav host for this device\n";
  t += "After=default.target network-online.target\n";
  t += "StartLimitIntervalSec=300\n";
  t += "StartLimitBurst=5\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + UnitWord(Exe) + " serve\n";
  auto carried = settings();
  carried.emplace_back(kStartedBy, kStartedByService);
  for (const auto& [name, value] : carried) {
    t += "Environment=" + UnitWord(name + "=" + value) + "\n";
  }
  t += "Restart=on-failure\n";
  t += "RestartSec=10\n";
  t += fmt::format("RestartPreventExitStatus={}\n", kExitUnavailable);
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

std::vector<std::pair<std::string, std::string>> Manager::settings() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : Env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::optional<std::string> own = quav::settings::OwnEnv(name);
    if (!own || *own == kStartedBy) continue;
    bool per_run = false;
    for (std::string_view v : kPerRun) per_run = per_run || *own == v;
    if (per_run) continue;
    out.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  return out;
}

void Manager::write(const std::string& path, std::string_view bytes) const {
  base::MakeDirs(base::DirPath(path), 0755);
  base::WriteFileAtomic(path, bytes, base::AtomicWrite{.mode = 0600, .temp = path + ".tmp"});
}

void Manager::run(const std::string& program, const std::vector<std::string>& args) const {
  if (Run) {
    Run(program, args);
    return;
  }
  RunProgram(program, args, Env, kRunLimit, base::RealTime());
}

}  // namespace quav::autostart
