// The host file on Windows and macOS, the desktop app's menu and tray entries, and the modes of
// every file the manager writes: goldens of each text, and what Apply, ApplyMenu and ApplyTray
// do with what stands at the place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/autostart/autostart.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace quav::autostart {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text taskXML gives for login, held here as UTF-8. Its header already says UTF-16 because the
// encoding happens later, when utf16LE turns this same text into the file's bytes. The "&" in the
// user name has to come out as "&amp;" in all three places. The marker sits in the Description
// followed by " login"; Status reads any marked file without the marker plus " boot" as login.
constexpr char kTask[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>ada&amp;co</Author>\n"
    "    <Description>quav-managed: host.service login: written by quav (host.service); quav "
    "config set host.service off removes it</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <LogonTrigger>\n"
    "      <Enabled>true</Enabled>\n"
    "      <UserId>ada&amp;co</UserId>\n"
    "    </LogonTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>ada&amp;co</UserId>\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings>\n"
    "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
    "      <RestartOnIdle>false</RestartOnIdle>\n"
    "    </IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>C:\\Users\\Ada\\quav\\quav.exe</Command>\n"
    "      <Arguments>serve</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

// Escaping is checked in both the program path ("<1>") and a carried value ("a&b"). The KeepAlive
// dictionary makes launchd start the host again only after an unsuccessful exit, and
// ThrottleInterval keeps starts at least ten seconds apart.
constexpr char kAgent[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<!-- quav-managed: host.service login: written by quav (host.service); quav config set "
    "host.service off removes it -->\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>com.morwick.quav</string>\n"
    "  <key>ProgramArguments</key><array><string>/Applications/quav &lt;1&gt;/quav</string>"
    "<string>serve</string></array>\n"
    "  <key>EnvironmentVariables</key><dict>\n"
    "    <key>QUAV_DATA_DIR</key><string>/srv/a&amp;b</string>\n"
    "    <key>QUAV_STARTED_BY</key><string>service</string>\n"
    "  </dict>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
    "  <key>ThrottleInterval</key><integer>10</integer>\n"
    "</dict>\n"
    "</plist>\n";

// The label and the marker both differ from the host agent's, so launchd holds the two as separate
// jobs and a tray file does not pass for a host file. The Aqua session type limits it to graphical
// log-ins.
constexpr char kTrayAgent[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<!-- quav-managed: desktop tray: written by quav; quav desktop --tray removes it when "
    "host.service is off and host.desktop_on_quit is not stay -->\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key><string>com.morwick.quav.tray</string>\n"
    "  <key>ProgramArguments</key><array><string>/Applications/quav &lt;1&gt;/quav</string>"
    "<string>desktop</string><string>--tray</string></array>\n"
    "  <key>RunAtLoad</key><true/>\n"
    "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
    "  <key>ProcessType</key><string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

// Gives the permission bits alone, without the file type. A failed stat is recorded but does not
// stop the test, since a fatal assertion cannot be used in a function that returns a value; the
// zeroed struct then gives 0, which also fails a comparison with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A manager under a temporary home whose outside programs are only recorded; a call whose text
// is in `fail` throws.
class AutostartFilesTest : public ::testing::Test {
 protected:
  AutostartFilesTest() {
    m.Home = home.path();
    m.Env = {"PATH=/usr/bin", "QUAV_DATA_DIR=/srv/a&b"};
    m.User = "ada&co";
    // With Run set, Manager::run never reaches RunProgram, so no test here starts a real systemctl
    // or schtasks.
    m.Run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      // Recorded before the check for failure, so a refused command still shows up in the expected
      // calls.
      calls.push_back(call);
      for (const std::string& f : fail) {
        // The whole command line has to match, arguments included: failing "schtasks /Query /TN
        // quav" leaves /Create and /Delete working.
        if (call == f) throw base::Error(call + ": exit status 1: refused");
      }
    };
  }
  // Hands over the recorded calls and empties the list, so each expectation covers only what ran
  // since the previous one. Calling it and ignoring the result works as a reset.
  std::vector<std::string> Calls() { return std::exchange(calls, {}); }
  std::string At(const std::string& rel) const { return base::JoinPath(home.path(), rel); }

  base::TempDir home;
  Manager m;
  std::vector<std::string> calls;
  // Entries stay in force until a test assigns or clears the list.
  std::vector<std::string> fail;
};

// One installation is followed through its life, and each step starts from the file and the
// recorded state the step before left behind, so the order of the blocks matters.
TEST_F(AutostartFilesTest, TheWindowsTaskIsUtf16AndRegisteredOnlyWhenItChanged) {
  m.OS = "windows";
  m.Exe = "C:\\Users\\Ada\\quav\\quav.exe";
  const std::string file = At(".quav/host-service.xml");
  EXPECT_EQ(m.taskXML(Mode::login), kTask);

  m.Apply(Mode::login);
  EXPECT_THAT(Calls(), ElementsAre("schtasks /Create /TN quav /XML " + file + " /F"));
  const std::string bytes = base::ReadFile(file);
  EXPECT_EQ(bytes, utf16LE(kTask));
  // Byte order mark FF FE, then "<" and "?" as two bytes each, low byte first. The length 6 is
  // given because the zero bytes would otherwise end the string early.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\xFF\xFE<\0?\0", 6));
  EXPECT_EQ(ModeOf(file), 0600u);
  // This depends on Status passing the bytes through asText before it looks for the marker: in
  // UTF-16 a zero byte stands between the letters, and a plain search would not find it.
  EXPECT_EQ(m.Status().Installed, Mode::login);
  EXPECT_EQ(m.Status().Manager, "Task Scheduler");

  // The same again, and a file that differs only in letter case: only the task is asked after.
  m.Apply(Mode::login);
  EXPECT_THAT(Calls(), ElementsAre("schtasks /Query /TN quav"));
  std::string upper = kTask;
  // Only the first occurrence, the Author, changes; 10 is the length of "ada&amp;co" with its
  // entity written out.
  upper.replace(upper.find("ada&amp;co"), 10, "ADA&amp;CO");
  base::WriteFileAtomic(file, utf16LE(upper));
  m.Apply(Mode::login);
  EXPECT_THAT(Calls(), ElementsAre("schtasks /Query /TN quav"));
  // The upper-case text is still there, so the file was taken as unchanged and not written again.
  EXPECT_EQ(base::ReadFile(file), utf16LE(upper));
  // A task that is gone is made again from the unchanged file.
  fail = {"schtasks /Query /TN quav"};
  m.Apply(Mode::login);
  // The query is listed although it threw: its failure is what leads to the /Create, and Apply
  // itself does not fail.
  EXPECT_THAT(Calls(), ElementsAre("schtasks /Query /TN quav",
                                   "schtasks /Create /TN quav /XML " + file + " /F"));

  // A refused deletion says why Windows refuses it.
  fail = {"schtasks /Delete /TN quav /F"};
  try {
    m.Apply(Mode::off);
    // FAIL records the failure and returns from the test, so the handler below sees only what
    // Apply threw.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "schtasks /Delete /TN quav /F: exit status 1: refused; Windows refuses to change "
              "the quav task while it runs, so stop the host it started first (quav host stop), "
              "then set host.service again");
  }
  fail.clear();
  // Drops the calls of the refused deletion, so that the next expectation starts from an empty
  // list.
  Calls();
  m.Apply(Mode::off);
  EXPECT_THAT(Calls(), ElementsAre("schtasks /Query /TN quav", "schtasks /Delete /TN quav /F"));
  EXPECT_EQ(base::LstatErrno(file), ENOENT);

  // The inner handler checks the message and throws again so that EXPECT_THROW sees the exception.
  // Without the rethrow the outer check would fail, and without the outer check an Apply that
  // threw nothing would pass unnoticed.
  EXPECT_THROW(
      {
        try {
          m.Apply(Mode::boot);
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()),
                    "autostart: at boot is not built for Windows yet (a task that runs whether "
                    "you are logged on or not asks for your account's password); use login");
          throw;
        }
      },
      std::exception);
  // Boot is turned down without leaving a file behind.
  EXPECT_EQ(base::LstatErrno(file), ENOENT);
}

TEST_F(AutostartFilesTest, ATaskWithoutAUserNamesNone) {
  m.OS = "windows";
  m.User = "";
  std::string t = m.taskXML(Mode::login);
  EXPECT_EQ(t.find("<Author>"), std::string::npos);
  // Covers both the trigger's and the principal's UserId, since neither may appear anywhere in the
  // text.
  EXPECT_EQ(t.find("<UserId>"), std::string::npos);
  EXPECT_NE(t.find("<LogonType>InteractiveToken</LogonType>"), std::string::npos);
}

TEST_F(AutostartFilesTest, TextEncodings) {
  // A character beyond the basic plane is a surrogate pair; invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(utf16LE("a\xF0\x9F\x98\x80\xFF"), std::string("\xFF\xFE"
                                                          "a\0"
                                                          "\x3D\xD8\x00\xDE"
                                                          "\xFD\xFF",
                                                          10));
  EXPECT_EQ(asText(utf16LE("quav-managed: host.service 本")), "quav-managed: host.service 本");
  // D800 opens a surrogate pair, but "b" follows instead of the second half, so it becomes U+FFFD
  // (EF BF BD) and "b" is kept. The ninth byte, "c", is half a code unit and is dropped.
  EXPECT_EQ(asText(std::string("\xFF\xFE"
                               "a\0"
                               "\x00\xD8"
                               "b\0"
                               "c",
                               9)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(asText("plain"), "plain");
  // A lone FF is not a whole byte order mark, so it comes back as it is, although it is not valid
  // UTF-8.
  EXPECT_EQ(asText("\xFF"), "\xFF");
}

TEST_F(AutostartFilesTest, TheMacAgentIsWrittenForLoginAndRemovedForOff) {
  m.OS = "darwin";
  m.Exe = "/Applications/quav <1>/quav";
  // The inherited "ui" must not reach the agent: settings() skips QUAV_STARTED_BY, and the golden
  // holds "service" in its place.
  m.Env = {"QUAV_DATA_DIR=/srv/a&b", "QUAV_STARTED_BY=ui"};
  const std::string file = At("Library/LaunchAgents/com.morwick.quav.plist");
  m.Apply(Mode::login);
  EXPECT_EQ(base::ReadFile(file), kAgent);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(m.Status().Manager, "launchd");
  EXPECT_THROW(m.Apply(Mode::boot), base::Error);
  m.Apply(Mode::off);
  EXPECT_EQ(base::LstatErrno(file), ENOENT);
  // The list was not emptied before, so this covers the install, the refused boot and the removal:
  // on macOS none of them runs an outside program.
  EXPECT_THAT(Calls(), IsEmpty());

  // A file there that is not ours blocks every mode.
  base::MakeDirs(base::DirPath(file), 0700);
  base::WriteFileAtomic(file, "<plist/>");
  // Apply reads Status first, and that throws for a file without the marker, so even "off" never
  // gets as far as removing it.
  EXPECT_THROW(m.Apply(Mode::off), base::Error);
  EXPECT_EQ(base::ReadFile(file), "<plist/>");
}

TEST_F(AutostartFilesTest, DesktopEntriesGoldens) {
  m.OS = "linux";
  m.Exe = "/opt/quav/bin/quav";
  // The space makes the whole assignment, name included, one quoted argument of env in the Exec
  // line.
  m.Env = {"QUAV_DATA_DIR=/srv/my data", "QUAV_STARTED_BY=ui"};
  EXPECT_EQ(m.menuEntry("/home/ada/.local/share/icons/hicolor/256x256/apps/quav.png"),
            "# quav-managed: menu entry\n"
            "# Written by quav at each quav desktop; remove the marker line to keep your own.\n"
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=quav\n"
            "Comment=A workbench for agent sessions on this device\n"
            "Comment[zh_CN]=本设备上的智能体会话工作台\n"
            "Exec=env \"QUAV_DATA_DIR=/srv/my data\" /opt/quav/bin/quav desktop\n"
            "Icon=/home/ada/.local/share/icons/hicolor/256x256/apps/quav.png\n"
            "Terminal=false\n"
            "Categories=Development;\n"
            "StartupWMClass=quav\n");
  // With nothing to carry, the Exec line starts with the program itself and has no env in front.
  m.Env = {};
  EXPECT_EQ(m.trayDesktopEntry(),
            "# quav-managed: desktop tray\n"
            "# Written by quav: its tray starts at login while host.service is not off or\n"
            "# host.desktop_on_quit is stay; quav desktop --tray removes it otherwise.\n"
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=quav\n"
            "Comment=quav's tray icon: open the workbench, stop the host\n"
            "Exec=/opt/quav/bin/quav desktop --tray\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  m.Exe = "/Applications/quav <1>/quav";
  // OS is still "linux" here: the text is built from Exe whatever the platform says.
  EXPECT_EQ(m.trayAgent(), kTrayAgent);
}

TEST_F(AutostartFilesTest, ExecArguments) {
  // Characters special inside quotes are escaped twice, once for the quoted argument and once for
  // the entry's string value. So "$" becomes "\$" and then "\\$", and one backslash ends up as
  // four. A "%" is only doubled and needs no quotes, while "~" needs quotes but no escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/quav/bin/quav", "/opt/quav/bin/quav"},
      {"/home/Ada Lovelace/quav", "\"/home/Ada Lovelace/quav\""},
      {"C:\\quav", "\"C:\\\\\\\\quav\""},
      {"/opt/100%/quav", "/opt/100%%/quav"},
      {"/opt/a$b", "\"/opt/a\\\\$b\""},
      {"say\"hi\"", "\"say\\\\\"hi\\\\\"\""},
      {"/opt/`x`", "\"/opt/\\\\`x\\\\`\""},
      {"~/quav", "\"~/quav\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(execArg(arg), want) << arg;
}

TEST_F(AutostartFilesTest, MenuEntryAndIcon) {
  m.OS = "linux";
  m.Exe = "/opt/quav/bin/quav";
  const auto [entry, icon] = m.menuPaths();
  EXPECT_EQ(m.ApplyMenu("png-1"), entry);
  EXPECT_EQ(base::ReadFile(icon), "png-1");
  EXPECT_EQ(base::ReadFile(entry), m.menuEntry(icon));
  EXPECT_EQ(ModeOf(entry), 0600u);

  // The same image twice writes nothing.
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  ASSERT_EQ(::stat(icon.c_str(), &before), 0);
  // Manager::write renames a temporary file over the path, which gives a rewritten file a new
  // inode. An unchanged number therefore shows that nothing was written, which comparing the
  // contents could not.
  const ino_t icon_ino = before.st_ino;
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  const ino_t entry_ino = before.st_ino;
  m.ApplyMenu("png-1");
  struct stat after {};
  ASSERT_EQ(::stat(icon.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, icon_ino);
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, entry_ino);

  // An entry whose marker the person removed is theirs from then on.
  std::string own = base::ReadFile(entry);
  // Cuts the first line, its line feed included. The rest is still quav's own text, so the missing
  // marker alone decides whose file it is.
  own.erase(0, own.find('\n') + 1);
  base::WriteFileAtomic(entry, own);
  // The second round shows that a refusal changes nothing that would let the next call through.
  for (int i = 0; i < 2; ++i) {
    try {
      m.ApplyMenu("png-2");
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "autostart: " + entry +
                                           " is not written by quav; remove it for quav's menu "
                                           "entry");
    }
  }
  EXPECT_EQ(base::ReadFile(entry), own);
  // The refused calls brought "png-2", so the old image shows that the entry's marker is checked
  // before the icon is written.
  EXPECT_EQ(base::ReadFile(icon), "png-1");

  m.OS = "darwin";
  EXPECT_EQ(m.ApplyMenu("png"), "");
}

TEST_F(AutostartFilesTest, TrayEntry) {
  m.OS = "linux";
  m.Exe = "/opt/quav/bin/quav";
  const std::string file = At(".config/autostart/quav-tray.desktop");
  m.ApplyTray(false);  // nothing there: nothing to do
  // Without an entry the path is empty as well, not the place where one would go.
  EXPECT_EQ(m.Tray(), std::make_pair(false, std::string()));
  m.ApplyTray(true);
  EXPECT_EQ(m.Tray(), std::make_pair(true, file));
  EXPECT_EQ(base::ReadFile(file), m.trayDesktopEntry());
  EXPECT_EQ(ModeOf(file), 0600u);
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  m.ApplyTray(true);
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // written once
  m.ApplyTray(false);
  EXPECT_EQ(base::LstatErrno(file), ENOENT);

  // The folder is still there from the earlier ApplyTray(true), as removing the entry takes away
  // only the file.
  base::WriteFileAtomic(file, "[Desktop Entry]\nExec=mine\n");
  const std::string refusal =
      "autostart: " + file + " is not written by quav; remove it for quav's tray to start at login";
  for (bool on : {true, false}) {
    try {
      m.ApplyTray(on);
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
  EXPECT_EQ(base::ReadFile(file), "[Desktop Entry]\nExec=mine\n");

  m.OS = "windows";
  EXPECT_EQ(m.Tray(), std::make_pair(false, std::string()));
  // Turning the tray off where there is none is accepted silently; only asking for it throws.
  m.ApplyTray(false);
  try {
    m.ApplyTray(true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "autostart: the tray is not built for windows yet");
  }
}

// Carried settings may be secrets: a file of ours written readable by everyone by an older quav
// is narrowed at the next Apply even when its text stands unchanged.
TEST_F(AutostartFilesTest, FilesOfOursWithWiderModesAreNarrowed) {
  m.OS = "linux";
  m.Exe = "/opt/quav/bin/quav";
  m.Env = {"QUAV_LINK_TOKEN=secret"};
  struct Case {
    std::string os;
    std::string file;
    std::string text;
    // Kept as a function so that it runs only after the loop has set the platform and put the file
    // in place.
    std::function<void()> apply;
  };
  // Each text has to be exactly what the matching call would produce with the same Exe and Env. If
  // it differed, the file would be written anew with mode 0600, and the narrowing of an unchanged
  // file would go untested.
  const std::vector<Case> cases = {
      {"linux", At(".config/systemd/user/quav.service"), m.unitText(Mode::login),
       [&] { m.Apply(Mode::login); }},
      {"linux", At(".config/autostart/quav-tray.desktop"), m.trayDesktopEntry(),
       [&] { m.ApplyTray(true); }},
      {"linux", At(".local/share/applications/quav.desktop"),
       m.menuEntry(At(".local/share/icons/hicolor/256x256/apps/quav.png")),
       [&] { m.ApplyMenu("png"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    m.OS = c.os;
    base::MakeDirs(base::DirPath(c.file), 0755);
    // For the unit, Apply then finds equal text, skips the write and the daemon-reload, and
    // reaches keepPrivate, which takes 0644 down to 0600.
    base::WriteFileAtomic(c.file, c.text, 0644);
    c.apply();
    EXPECT_EQ(base::ReadFile(c.file), c.text);
    EXPECT_EQ(ModeOf(c.file), 0600u);
  }
}

}  // namespace
}  // namespace quav::autostart
