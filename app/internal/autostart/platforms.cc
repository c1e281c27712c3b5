// The host file on Windows (a Task Scheduler task definition in UTF-16, registered through
// schtasks) and on macOS (a LaunchAgent, read at the next log-in), and the text encodings the
// Windows file needs.
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/autostart/autostart.h"
#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"

namespace quav::autostart {

namespace {

// Begins with a semicolon because it is glued to the end of schtasks' own error text.
constexpr std::string_view kTaskHint =
    "; Windows refuses to change the quav task while it runs, so stop the host it started first "
    "(quav host stop), then set host.service again";

void RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    throw base::ErrnoError("remove " + path, errno);
  }
}

// Simple case folding of one code point for the scripts names and paths are written in: Latin,
// Greek and Cyrillic capitals to their small letters.
char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0x80) return c;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no small form.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs a capital with the small letter after it; from U+0139 to U+0148 and
    // from U+0179 on the capital is odd.
    const bool odd_capitals = (c >= 0x139 && c <= 0x148) || c >= 0x179;
    // U+0100 gives U+0101 in the even part and U+0139 gives U+013A in the odd part; a letter that
    // is already small is returned unchanged.
    if (odd_capitals ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  // U+03A2 is a gap in the Greek capitals with no letter assigned.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // These Cyrillic capitals lie 0x50 before their small letters, not 0x20: U+0401 gives U+0451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Compares code point by code point, so each side advances by its own byte length. The texts are
// equal only if both run out together.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune ra = base::DecodeRune(a);
    base::Rune rb = base::DecodeRune(b);
    if (Fold(ra.value) != Fold(rb.value)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

// Text as XML character data.
std::string Escape(std::string_view text) {
  std::string out;
  // Each input character is handled once, so the ampersand of an added reference is not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      // An XML parser turns a raw carriage return into a line feed; written as a reference it
      // survives.
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A property list's opening lines with its marker comment.
std::string PlistHead(std::string_view comment) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- {} -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n",
      comment);
}

std::string PlistEnvironment(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string t = "  <key>EnvironmentVariables</key><dict>\n";
  for (const auto& [name, value] : vars) {
    t += "    <key>" + Escape(name) + "</key><string>" + Escape(value) + "</string>\n";
  }
  return t + "  </dict>\n";
}

}  // namespace

// Builds the document as UTF-8 text although its header says UTF-16; applyWindows converts it with
// utf16LE just before writing. The helpers share `depth` for the indentation, so each open needs
// its close in reverse order. Text passed to leaf is escaped, while attributes passed to open go
// in as they are.
std::string Manager::taskXML(Mode mode) const {
  std::string t;
  int depth = 0;
  auto line = [&](const std::string& text) { t += std::string(2 * depth, ' ') + text + "\n"; };
  auto open = [&](const std::string& tag, const std::string& attrs = "") {
    line("<" + tag + attrs + ">");
    ++depth;
  };
  auto close = [&](const std::string& tag) {
    --depth;
    line("</" + tag + ">");
  };
  auto leaf = [&](const std::string& tag, std::string_view text) {
    line("<" + tag + ">" + Escape(text) + "</" + tag + ">");
  };
  const std::string user = User;
  t += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  open("Task", " version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"");
  open("RegistrationInfo");
  if (!user.empty()) leaf("Author", user);
  // The marker and the mode sit in the description, the same pair that agentText puts into the
  // plist's comment.
  leaf("Description",
       fmt::format("{} {}: written by quav (host.service); quav config set host.service off "
                   "removes it",
                   kMarker, Text(mode)));
  close("RegistrationInfo");
  open("Triggers");
  open("LogonTrigger");
  leaf("Enabled", "true");
  // Without a UserId a log-on trigger fires for any user's log-on.
  if (!user.empty()) leaf("UserId", user);
  close("LogonTrigger");
  close("Triggers");
  open("Principals");
  open("Principal", " id=\"Author\"");
  if (!user.empty()) leaf("UserId", user);
  // The task uses the session of the logged-on user, so no password has to be stored.
  leaf("LogonType", "InteractiveToken");
  leaf("RunLevel", "LeastPrivilege");
  close("Principal");
  close("Principals");
  open("Settings");
  // A second start is dropped while the host is still running.
  leaf("MultipleInstancesPolicy", "IgnoreNew");
  leaf("DisallowStartIfOnBatteries", "false");
  leaf("StopIfGoingOnBatteries", "false");
  leaf("AllowHardTerminate", "true");
  leaf("StartWhenAvailable", "false");
  leaf("RunOnlyIfNetworkAvailable", "false");
  open("IdleSettings");
  leaf("StopOnIdleEnd", "false");
  leaf("RestartOnIdle", "false");
  close("IdleSettings");
  leaf("AllowStartOnDemand", "true");
  leaf("Enabled", "true");
  leaf("Hidden", "false");
  // Zero means no limit; by default Task Scheduler would stop the task after three days.
  leaf("ExecutionTimeLimit", "PT0S");
  leaf("Priority", "7");
  close("Settings");
  // Must match the id of the Principal above, which decides the account that the action runs
  // under.
  open("Actions", " Context=\"Author\"");
  open("Exec");
  leaf("Command", Exe);
  leaf("Arguments", "serve");
  close("Exec");
  close("Actions");
  close("Task");
  return t;
}

std::string Manager::agentText(Mode mode) const {
  std::string t = PlistHead(fmt::format(
      "{} {}: written by quav (host.service); quav config set host.service off removes it", kMarker,
      Text(mode)));
  t += "  <key>Label</key><string>com.morwick.quav</string>\n";
  t += "  <key>ProgramArguments</key><array><string>" + Escape(Exe) +
       "</string><string>serve</string></array>\n";
  auto carried = settings();
  // Added after the carried settings, so the environment block is never empty here, unlike in
  // trayAgent, which may leave it out.
  carried.emplace_back(kStartedBy, kStartedByService);
  t += PlistEnvironment(carried);
  t += "  <key>RunAtLoad</key><true/>\n";
  // launchd starts the host again after a failed exit but leaves it stopped after a clean one. The
  // throttle below spaces restarts by ten seconds.
  t += "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n";
  t += "  <key>ThrottleInterval</key><integer>10</integer>\n";
  t += "</dict>\n</plist>\n";
  return t;
}

std::string Manager::trayAgent() const {
  std::string t = PlistHead(
      "quav-managed: desktop tray: written by quav; quav desktop --tray removes it when "
      "host.service is off and host.desktop_on_quit is not stay");
  t += "  <key>Label</key><string>com.morwick.quav.tray</string>\n";
  t += "  <key>ProgramArguments</key><array><string>" + Escape(Exe) +
       "</string><string>desktop</string><string>--tray</string></array>\n";
  auto carried = settings();
  if (!carried.empty()) t += PlistEnvironment(carried);
  // Started once at log-in with no KeepAlive, so a tray that the user quits stays closed. The Aqua
  // session type keeps it out of sessions without a desktop.
  t += "  <key>RunAtLoad</key><true/>\n";
  t += "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  t += "  <key>ProcessType</key><string>Interactive</string>\n";
  t += "</dict>\n</plist>\n";
  return t;
}

// Brings both the file and the registered task to `mode`. The two can drift apart, so neither is
// taken as proof of the other: schtasks is asked even when the file already matches.
void Manager::applyWindows(Mode mode, Mode installed, const std::string& file) const {
  // Must be called inside a catch block, because it attaches the exception being handled as the
  // cause.
  auto with_hint = [](const std::exception& e) {
    return base::Error(std::string(e.what()) + std::string(kTaskHint), std::current_exception());
  };
  if (mode == Mode::off) {
    if (installed == Mode::off) return;
    bool registered = true;
    try {
      // Deleting a task that does not exist would fail, so it is looked up first. Any failure of
      // the query counts as "not registered", and then only the file is removed.
      run("schtasks", {"/Query", "/TN", "quav"});
    } catch (const std::exception&) {
      registered = false;
    }
    if (registered) {
      try {
        // If this throws, the file stays, so the task still shows as installed and off can be
        // tried again.
        run("schtasks", {"/Delete", "/TN", "quav", "/F"});
      } catch (const std::exception& e) {
        throw with_hint(e);
      }
    }
    RemoveFile(file);
    return;
  }
  if (mode == Mode::boot) {
    throw base::Error(
        "autostart: at boot is not built for Windows yet (a task that runs whether you are "
        "logged on or not asks for your account's password); use login");
  }
  const std::string doc = taskXML(mode);
  std::optional<std::string> before;
  try {
    before = base::ReadRegularFile(file, kFileMax);
  } catch (const std::exception&) {
    // Unreadable counts as different: the file is written again.
  }
  // The stored bytes are decoded to UTF-8 before the comparison. Case is ignored, so a user name
  // or path that differs only in capitals does not cause a rewrite.
  const bool wrote = !before || !EqualFold(asText(*before), doc);
  if (wrote) {
    write(file, utf16LE(doc));
  } else {
    keepPrivate(file);
    // Same text, same mode and a registered task leave nothing to do. If any of these does not
    // hold, the task is created from the file below.
    if (mode == installed) {
      try {
        run("schtasks", {"/Query", "/TN", "quav"});
        return;
      } catch (const std::exception&) {
        // Not registered: made again from the file below.
      }
    }
  }
  try {
    // /F replaces an existing task of the same name without asking, so this serves both the first
    // install and a change.
    run("schtasks", {"/Create", "/TN", "quav", "/XML", file, "/F"});
  } catch (const std::exception& e) {
    throw with_hint(e);
  }
}

// Runs no program: the file alone is the installation. Boot is refused before the write, so an
// existing login agent stays as it was.
void Manager::applyDarwin(Mode mode, Mode installed, const std::string& file) const {
  if (mode == Mode::off) {
    if (installed != Mode::off) RemoveFile(file);
    return;
  }
  if (mode == Mode::boot) {
    throw base::Error(
        "autostart: at boot is not built for macOS yet (a LaunchDaemon asks for an "
        "administrator); use login");
  }
  write(file, agentText(mode));
}

std::string utf16LE(std::string_view text) {
  // The byte order mark, low byte first. asText relies on it to recognise UTF-16.
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    uint32_t c = r.value;
    // Code points above U+FFFF need two units. U+1F600 minus 0x10000 is 0xF600; its upper ten bits
    // give 0xD83D and its lower ten 0xDE00, written as the bytes 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// The inverse of utf16LE for files that carry its mark; bytes without the mark are returned
// unchanged, as text already in UTF-8.
std::string asText(std::string_view bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE) {
    return std::string(bytes);
  }
  std::string out;
  auto at = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  };
  // Starts after the mark and needs two bytes per step, so an odd last byte is ignored.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    uint32_t u = at(i);
    // The low half is read only if all of its bytes are there. If it does not fit, only the first
    // unit is used up and the next is decoded on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Half a pair is no character, so it becomes the replacement character U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    base::AppendRune(out, u);
  }
  return out;
}

// Used where a file's text is unchanged and no write takes place. A missing file is accepted, and
// chmod runs only when the permission bits differ from 0600. Both calls follow symbolic links, so
// for a link the target is changed.
void keepPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw base::ErrnoError("stat " + path, errno);
  }
  if ((st.st_mode & 0777) == 0600) return;
  if (::chmod(path.c_str(), 0600) != 0) throw base::ErrnoError("chmod " + path, errno);
}

}  // namespace quav::autostart
