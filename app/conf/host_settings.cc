/*
 * Builds the host and harness settings modules together with the checks their fields carry. When a
 * module is resolved, a field left unset can get its value from its DefaultFrom function, which
 * reads facts and other settings through the Lookup, and the field's Check then judges that value
 * just as it judges a given one. The defaults form a chain: the home fact gives data_dir, and
 * data_dir gives socket. A check accepts by returning and refuses by throwing base::Error.
 * IsLoopbackWithPort decides for web_listen from the text alone, without a name lookup.
 */
#include "app/conf/host_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "base/path.h"
#include "base/url.h"

namespace quav::conf {

namespace s = quav::settings;
using base::kHour;
using base::kMillisecond;
using base::kMinute;
using base::kSecond;

namespace {

// Counts bytes of the cleaned path without the terminating NUL. On macOS, sun_path holds 104 bytes
// with the NUL, on Linux 108, so a path of 103 fits both. Raising it would let through paths that
// bind cannot take on macOS.
constexpr int kSocketPathLimit = 103;
// A flat 24 hours with no calendar in it: web_remember's default of 30 * kDay is 720 hours, which
// the settings print as 30d.
constexpr base::Duration kDay = 24 * kHour;

using s::TextOf;

// A path is judged by the rules of the system the goos fact names as well as by this one's.
void CheckAbsolute(const s::SettingValue& v, const s::Lookup& lookup) {
  std::string path = TextOf(v);
  // This system's own rule comes first and is enough by itself, so the goos fact can only widen
  // what is accepted. On a POSIX build "/s" passes even when goos says windows.
  if (base::IsAbsPath(path)) return;
  // With an empty goos neither branch below accepts anything, and the native rule above has the
  // last word.
  std::string goos = lookup.Fact("goos");
  if (goos == "windows") {
    // Drive-relative paths fail here: "C:/x" and "\\srv\x" are absolute, "C:x" is not. A path
    // refused here goes straight to the throw, since the slash rule belongs to the other systems'
    // branch.
    if (s::WindowsAbs(path)) return;
  } else if (!goos.empty() && !path.empty() && (path[0] == '/' || path[0] == '\\')) {
    // For a named system other than Windows a leading slash or backslash is enough, so "\x" passes
    // for linux while "x" and "C:/x" do not. The emptiness test keeps an empty path on its way to
    // the throw.
    return;
  }
  // The text names no setting because the resolver puts the name in front, as in "host.data_dir:
  // its default could not be found: must be an absolute path".
  throw base::Error("must be an absolute path");
}

// Runs on the computed default as well as on a socket that was set, so a long data_dir can be
// refused here under the name host.socket.
void CheckSocket(const s::SettingValue& v, const s::Lookup& lookup) {
  // Goes first so that a relative path is refused for being relative, whatever its length.
  CheckAbsolute(v, lookup);
  // Measures the path after cleaning, so "./" steps and the like do not count. The default adds
  // "/quav.sock", 10 bytes, to data_dir: a folder of 93 bytes gives 103 and passes, one of 94
  // gives 104 and is refused.
  if (base::CleanPath(TextOf(v)).size() > kSocketPathLimit) {
    throw base::Error(fmt::format(
        "is longer than {} bytes, the limit a Unix socket path allows; set host.socket to a "
        "shorter path",
        kSocketPathLimit));
  }
}

void CheckWebListen(const s::SettingValue& v, const s::Lookup&) {
  std::string text = TextOf(v);
  // The word off is matched exactly, so "OFF" goes on to the address test and fails there. Empty
  // text is accepted too. Anything else must be loopback, because the workbench is served without
  // encryption.
  if (text.empty() || text == "off" || IsLoopbackWithPort(text)) return;
  throw base::Error(
      "must be a loopback address with a port, such as 127.0.0.1:0, or off: the workbench speaks "
      "plain HTTP and is for this device only");
}

// Fills the gap that a single Range cannot express. The field's Range runs from 0 to 24, and this
// check takes 1 to 9 out of it: 9 is refused here, 25 by the Range with its own message.
void CheckFontSize(const s::SettingValue& v, const s::Lookup&) {
  auto* n = std::get_if<int64_t>(&v);
  // get_if gives null when the value holds another type than int64_t; such a value passes, as this
  // check judges numbers alone.
  if (n != nullptr && *n != 0 && *n < 10) throw base::Error("0 (the system's) or 10 to 24");
}

// Called once, from Host(). The list order is the order of the module's Fields, and the tests pin
// the first key, the last key and the count, so adding, removing or moving a field may need a
// change there as well.
std::shared_ptr<const s::Module> DeclareHost() {
  using s::Advanced;
  using s::Check;
  using s::DefaultFrom;
  using s::Global;
  using s::Help;
  using s::Label;
  using s::Range;
  using s::Restart;
  using s::ZeroMeans;
  // Gives font_size's lower bound the same type as its upper one, int64_t{24}; a bare 0 would be
  // an int.
  const int64_t zero = 0;
  return s::Declare(
      "host",
      {
          s::Path("data_dir", "", Global(), Restart(), Label("Data directory", "数据目录"),
                  Help("Where this host keeps its store.", "本设备上的 quav 存放数据库的目录。"),
                  DefaultFrom([](const s::Lookup& l) -> std::pair<s::SettingValue, std::string> {
                    // The second half of the pair is the origin reported beside the value. An
                    // empty home fact yields a relative folder, which CheckAbsolute then refuses,
                    // so a host without a home needs data_dir set.
                    return {Home(l.Fact("home")), "home default"};
                  }),
                  Check(CheckAbsolute)),
          s::Path("socket", "", Global(), Restart(), Label("Socket", "套接字"),
                  Help("Where a resident host listens and every command looks for it.",
                       "后台运行的 quav 监听、各命令查找它的位置。"),
                  DefaultFrom([](const s::Lookup& l) -> std::pair<s::SettingValue, std::string> {
                    // Reads the resolved data_dir, not its default, so setting the folder to
                    // /srv/q moves the socket to /srv/q/quav.sock. The key must match the field
                    // declared above; renaming one means renaming both.
                    const s::Value* dir = l.Get("host", "data_dir");
                    // A missing data_dir becomes an empty base, which leaves the socket path
                    // relative and so refused by CheckSocket, in place of a null dereference here.
                    std::string base_dir = dir ? TextOf(dir->V) : std::string();
                    // The origin is fixed text that tells how the value was formed. It does not
                    // contain the actual folder.
                    return {base::JoinPath(base_dir, "quav.sock"), "data_dir/quav.sock"};
                  }),
                  Check(CheckSocket)),
          s::Duration("daemon_grace", base::Duration(0), Range(base::Duration(0), 24 * kHour),
                      Label("Stay after the last UI", "最后一个界面关闭后保留"),
                      Help("How long a host started by a UI stays after the last UI has gone.",
                           "由界面启动的 quav 在最后一个界面关闭后继续运行的时间。"),
                      ZeroMeans("until stopped", "直到被停止")),
          s::Enum("service", "off", {"off", "login", "boot"},
                  Label("Start the host without a UI", "无需界面即启动 quav"),
                  Help("Whether the system starts this device's host at login or at boot, with "
                       "no window open.",
                       "系统是否在登录或开机时启动本设备上的 quav，无需打开窗口。")),
          s::Duration(
              "start_within", 120 * kSecond, Range(1 * kSecond, 1 * kHour), Advanced(),
              Label("Wait for a starting host", "等待 quav 启动"),
              Help("How long a UI waits for a host it started that is still starting, and "
                   "such a host for another quav process to let go of the data "
                   "directory; past it the start ends and says why.",
                   "界面等待自己启动、仍在启动中的 quav 的最长时间，也是这样的 quav "
                   "等待其他 quav 进程放开数据目录的最长时间；超过后启动结束，并说明原因。")),
          s::Duration("startup_check_timeout", 20 * kSecond, Range(1 * kSecond, 300 * kSecond),
                      Restart(), Advanced(),
                      Label("Each startup check within", "每项启动检查的时限"),
                      Help("How long each check the host makes of its device after it started "
                           "(such as a harness's version) may take; past it the check is given "
                           "up and logged, and the others go on. The host never waits for them "
                           "to start.",
                           "quav 启动后检查本设备时（例如智能体程序的版本），每项检查最多用多久；"
                           "超过后放弃这一项并写进日志，其他检查照常进行。quav "
                           "启动不等待这些检查。")),
          s::Bool("own_scope", true, Advanced(),
                  Label("Host in a scope of its own (Linux)", "quav 使用独立的 scope（Linux）"),
                  Help("On Linux, a host a UI starts runs in a systemd user scope of its own, so "
                       "the system ending the desktop or login session that UI ran in "
                       "(systemd-oomd, under memory pressure) leaves the host and its sessions "
                       "running. Off, the host stays in that session's cgroup. Without "
                       "systemd-run or a user manager it starts as off says.",
                       "在 Linux 上，由界面启动的 quav 运行在独立的 systemd 用户 scope "
                       "中；系统结束该界面所在的桌面或登录会话时（例如内存紧张时的 "
                       "systemd-oomd），quav 和它运行的会话不受影响。关闭后，quav 留在该会话的 "
                       "cgroup 中。没有 systemd-run 或用户服务管理器时，按关闭处理。")),
          s::Duration("attach_escape_wait", 100 * kMillisecond,
                      Range(1 * kMillisecond, 1 * kSecond), Restart(), Advanced(),
                      Label("Attached Windows escape wait", "Windows 附着转义等待时间"),
                      Help("How long a CLI attach waits between completed stdin reads for a "
                           "Windows escape record; expiry forwards its unfinished prefix. Read at "
                           "attach start, from this host's resolved settings.",
                           "CLI 附着等待 Windows "
                           "转义记录后续片段的时间。间隔按标准输入读取完成的时刻计算；超时后，"
                           "未完整的前缀按普通输入传送。每次附着开始时读取 quav 已生效的设置。")),
          s::Int("attach_input_backlog", 65536, Range(int64_t{4096}, int64_t{16777216}), Restart(),
                 Advanced(), Label("Attached input backlog", "附着输入积压上限"),
                 Help("Bytes waiting for a CLI attach's input request, separate from at most "
                      "this many bytes in its active request. Overflow leaves attach with an "
                      "error rather than blocking reads or dropping input silently.",
                      "CLI "
                      "附着等待发送的输入字节上限。正在发送的请求另占至多同等字节。积压超限时，"
                      "附着报错退出；读取不会等待输入请求返回，输入也不会被静默丢弃。")),
          s::String("web_listen", "127.0.0.1:0", Restart(), Advanced(),
                    Label("Web workbench address", "网页工作台地址"),
                    Help("The loopback address the web workbench is served on; port 0 takes the "
                         "port it had last while that is free, else any; off turns it off.",
                         "网页工作台在本设备上监听的地址；端口 0 "
                         "优先沿用上次的端口（被占用时另选）；off 表示关闭。"),
                    Check(CheckWebListen)),
          s::Enum("font_series", "sans", {"serif", "sans", "rounded"},
                  Label("Reading font", "正文字体"),
                  Help("The kind of type the workbench reads in: serif, sans or rounded.",
                       "工作台的字体风格：衬线、无衬线或圆体。")),
          s::String("font_family", "", Label("Reading font (by name)", "正文字体（按名称）"),
                    Help("A font family to read in, by name, before the series' own fonts; empty "
                         "uses the series.",
                         "阅读使用的字体族名称，优先于所选系列的字体；留空则使用该系列。")),
          s::Int("font_size", 0, Range(zero, int64_t{24}), Label("Reading font size", "正文字号"),
                 Help("The workbench's base type size in pixels, or 0 for each browser's own text "
                      "size.",
                      "工作台的基础字号（像素）；0 表示使用各浏览器自身的字号。"),
                 ZeroMeans("the system's", "跟随系统"), Check(CheckFontSize)),
          s::Enum("language", "auto", {"auto", "en", "zh-CN"},
                  Label("Interface language", "界面语言"),
                  Help("The language of the workbench, the app's menus and its tray: auto "
                       "follows the browser's, or the system's in the app.",
                       "工作台、应用菜单与托盘的语言：auto 跟随浏览器，在应用中跟随系统。")),
          s::Enum("ui", "ask", {"ask", "simple", "pro"}, Label("Interface", "界面"),
                  Help("What the workbench shows: Daily keeps the secretary's line and Pro every "
                       "entry; ask asks at the first open.",
                       "工作台显示的界面：日常只保留以秘书为主的入口，专业显示全部入口；"
                       "未选择时首次打开再选。")),
          s::String("font_mono", "", Label("Fixed-width font", "等宽字体"),
                    Help("A font family for the terminal and code, by name; empty uses the "
                         "fixed-width stack.",
                         "终端与代码所用字族，按名称指定；留空则用等宽候选序列。")),
          s::String("notify_command", "", Advanced(), Label("Notification command", "通知命令"),
                    Help("The command a desktop notification runs, given the title and the body "
                         "as its two arguments; empty uses the desktop app's own notifications "
                         "while it runs, else the platform's command (notify-send on Linux, "
                         "osascript on macOS). On WSL, wsl-notify-send.exe for instance.",
                         "桌面通知运行的命令，以标题和正文作为两个参数；"
                         "留空时桌面应用运行期间用它自己的通知，否则使用平台自带的命令（Linux 为 "
                         "notify-send，macOS 为 osascript）。在 WSL 上可用 wsl-notify-send.exe "
                         "等。")),
          s::String("browser", "", Advanced(), Label("Browser", "浏览器"),
                    Help("The command quav web opens the workbench with; empty uses the "
                         "platform's opener.",
                         "quav web 打开工作台所用的命令；留空则用系统默认方式。")),
          s::Duration("web_open_within", 60 * kSecond, Range(5 * kSecond, 1 * kHour), Restart(),
                      Advanced(), Label("Open the web address within", "网页地址有效时间"),
                      Help("How long an address quav web prints or opens stays good. Each lets "
                           "one browser in, once; after that, run quav web for a new one.",
                           "quav web "
                           "打印或打开的地址的有效时间。每个地址只让一个浏览器进入一次；"
                           "之后请再运行 quav web 取得新地址。")),
          s::Duration("web_remember", 30 * kDay, Range(base::Duration(0), 365 * kDay), Restart(),
                      Advanced(), Label("Remember browsers for", "记住浏览器的时长"),
                      Help("How long a browser let in to the web workbench stays in, across host "
                           "and browser restarts, renewed each time it opens the workbench. On a "
                           "machine several accounts share, keep it to one run of the host.",
                           "浏览器进入网页工作台后保持进入的时长，quav "
                           "或浏览器重启后依然有效，每次打开工作台时续期。"
                           "多人共用的电脑可选“quav 的一次运行”。"),
                      ZeroMeans("one run of the host", "quav 的一次运行")),
          s::Int("desktop_width", 1280, Range(int64_t{320}, int64_t{7680}), Advanced(),
                 Label("Desktop window width", "桌面窗口宽度"),
                 Help("The width quav desktop opens its window at, in pixels (12d).",
                      "quav desktop 打开窗口的宽度，单位像素（12d）。")),
          s::Path("browser_import_home", "", Advanced(),
                  Label("Browser import home", "浏览器导入的用户目录"),
                  Help("Home directory containing Chrome, Edge and Safari profiles to import "
                       "into the desktop browser.",
                       "包含待导入桌面浏览器的 Chrome、Edge 和 Safari 数据的用户目录。"),
                  DefaultFrom([](const s::Lookup& l) -> std::pair<s::SettingValue, std::string> {
                    // The home folder itself, with nothing joined to it. Without a home fact this
                    // is empty and CheckAbsolute refuses it, so such a host must name this folder
                    // as well as data_dir, even if it imports nothing.
                    return {l.Fact("home"), "user home"};
                  }),
                  Check(CheckAbsolute)),
          s::Int("browser_import_limit", 10000, Range(int64_t{1}, int64_t{100000}), Advanced(),
                 Label("Browser import item limit", "浏览器导入条数上限"),
                 Help("Maximum cookies, bookmarks and history entries to read per category in "
                      "one import. History takes the newest first.",
                      "一次导入中每类 Cookie、书签和历史记录的最大读取条数；"
                      "历史记录优先读取最新内容。")),
          s::Int("browser_import_max_mb", 512, Range(int64_t{1}, int64_t{2048}), Advanced(),
                 Label("Browser import file size", "浏览器导入文件大小"),
                 Help("Maximum source file size in MiB. Browser databases are read from "
                      "temporary private copies.",
                      "源文件大小上限，单位 MiB。浏览器数据库通过临时私有副本读取。")),
          s::Duration("browser_import_within", 120 * kSecond, Range(1 * kSecond, 300 * kSecond),
                      Advanced(), Label("Browser import time limit", "浏览器导入时间限制"),
                      Help("Maximum time to read browser data, including a system keychain "
                           "permission prompt.",
                           "读取浏览器数据的最长时间，包括系统钥匙串授权提示。")),
          s::Int("desktop_height", 800, Range(int64_t{320}, int64_t{4320}), Advanced(),
                 Label("Desktop window height", "桌面窗口高度"),
                 Help("The height quav desktop opens its window at, in pixels.",
                      "quav desktop 打开窗口的高度，单位像素。")),
          s::Enum("desktop_on_quit", "ask", {"ask", "stay", "stop"},
                  Label("When the desktop app quits", "桌面应用退出时"),
                  Help("What quitting the desktop app does with the host: ask each time, keep it "
                       "running, or stop it.",
                       "退出桌面应用时如何处理后台的 quav：每次询问、保持运行，或停止。")),
          s::Bool("desktop_login_path", true, Advanced(),
                  Label("PATH from the login shell", "从登录 shell 取得 PATH"),
                  Help("When the macOS app is opened from Finder or the Dock, which give it only "
                       "the system's PATH, take PATH from your login shell (terminal.shell, run "
                       "once as a login and interactive shell), so it finds the harness programs "
                       "a terminal finds. Off keeps the system's PATH; then name each harness's "
                       "program by its full path (session.harnesses).",
                       "从访达或程序坞打开 macOS 应用时，系统只给它基本的 PATH；开启后从你的登录 "
                       "shell（terminal.shell，以登录和交互方式运行一次）取得 "
                       "PATH，终端能找到的智能体程序它也能找到。关闭则保留系统的 "
                       "PATH，此时请用完整路径指定各智能体程序（session.harnesses）。")),
          s::Duration("desktop_login_path_within", 5 * kSecond, Range(1 * kSecond, 60 * kSecond),
                      Advanced(), Label("Wait for the login shell", "等待登录 shell"),
                      Help("How long the macOS app waits for the login shell to print its PATH "
                           "before keeping the system's; a slow shell start-up (version "
                           "managers, conda) may need more.",
                           "macOS 应用等待登录 shell 输出 PATH 的最长时间，超时则保留系统的 "
                           "PATH；shell 启动较慢（版本管理器、conda 等）时可调大。")),
      });
}

}  // namespace

// Returns a reference to a static that lives until the program ends, so callers may keep it or
// dereference it at once.
const std::shared_ptr<const s::Module>& Host() {
  // A local static is initialised on the first call, and the language makes that safe when several
  // threads arrive together. It also avoids depending on the order in which globals of different
  // source files are set up.
  static const std::shared_ptr<const s::Module> host = DeclareHost();
  return host;
}

// A module apart from host, so its one field is named harness.connect and its flag is
// --harness-connect. Like Host(), it is built on the first call and shared afterwards.
const std::shared_ptr<const s::Module>& Harness() {
  static const std::shared_ptr<const s::Module> harness = s::Declare(
      "harness",
      {s::Enum("connect", "on", {"on", "off"}, s::Label("Connect to quav", "连接到 quav"),
               s::Help("Lets your own claude and codex, run outside quav, call quav's tools, "
                       "through a quav entry in their user configuration.",
                       "让你在 quav 之外运行的 claude 和 codex 调用 quav "
                       "的工具，方式是在它们的用户配置中加入一项 quav。"))});
  return harness;
}

// Composes text and does not touch the disk: "/home/u" gives "/home/u/.quav". An empty home is not
// refused here but gives a relative path, which the check on data_dir catches.
std::string Home(std::string_view home) { return base::JoinPath(home, ".quav"); }

// Works in three steps: split the text, judge the port, then judge the host. The port is settled
// first, so each return below it depends on the host alone.
bool IsLoopbackWithPort(std::string_view text) {
  // A host holding colons (an IPv6 literal) must stand in brackets.
  std::optional<base::HostPort> split = base::SplitHostPort(text);
  if (!split) return false;
  // Both names refer into split, so it has to outlive them; it does, being a local of the whole
  // function.
  const std::string& host = split->host;
  std::string_view port = split->port;

  // One leading sign is allowed and cut from this copy, while port keeps it for the test further
  // down. from_chars would take a minus but not a plus, so "+80" depends on this step.
  std::string_view digits = port;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses an empty port, a lone sign, a second sign and any letter. Past this point port holds
  // at least one character, which port.front() below relies on.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A run of digits too long for 64 bits makes from_chars report an out-of-range error, so it is
  // refused and does not wrap round to a small port.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // n was read without its sign, so "-1" arrives as 1 and needs this test. "-0" is still port 0
  // and passes.
  if (port.front() == '-' && n != 0) return false;
  if (n > 65535) return false;

  // The one name accepted, compared exactly: "LOCALHOST" is not matched here, is no address
  // literal either, and ends up refused.
  if (host == "localhost") return true;
  // Large enough for an IPv6 address; an IPv4 one fills the first four bytes. It is read only
  // after inet_pton has returned 1.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing the parsed bytes, not the text, makes every spelling of the address equal:
    // "0:0:0:0:0:0:0:1" passes like "::1".
    if (std::memcmp(buf, kLoop6, 16) == 0) return true;
    // An IPv4-mapped loopback (::ffff:127.x.y.z) is loopback too.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  // Reached by a host that is no address literal, such as example.com. It is refused without
  // asking DNS, so the answer does not change with the network.
  return false;
}

}  // namespace quav::conf
