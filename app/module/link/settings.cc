/*
 * Builds the settings module through which a host's link options are declared, defaulted, bounded
 * and labelled in English and Chinese. DeclareLink lists the keys with their rules, and Settings
 * runs it on first use and hands out the same module from then on. Code that reads a resolved
 * value passes this module along with the key's name, so renaming a key here breaks its readers as
 * well as saved documents.
 */
#include "app/module/link/settings.h"

#include <memory>

#include "base/duration.h"

namespace quav::link {

namespace {

// The list order is the order in which the keys are reported, and the bounds of a Range are
// themselves accepted. The help text of stream_idle ties two more times to it: at the default of
// 36 s a silent connection is pinged after 18 s and dropped if 9 s pass without an answer.
std::shared_ptr<const settings::Module> DeclareLink() {
  using namespace settings;
  // No built-in server: a deployment's release names its own, and a sign-in names one otherwise.
  return Declare(
      "link",
      {
          URL("server", "", Advanced(), Restart(), Label("Account server", "账号服务器"),
              Help("The fallback when sign-in names no server and this host has no saved login. "
                   "An explicit address overrides the saved login's server, which overrides this "
                   "setting. A deployment release can supply the default.",
                   "登录未指定服务器且本设备没有已保存的登录记录时，使用此地址。显式地址优先，其"
                   "次是已保存登录记录中的服务器，最后是此设置。部署发行版可提供默认值。")),
          Bool("allow_http_server", false, Advanced(), Restart(),
               Label("Allow a plain HTTP server", "允许明文 HTTP 服务器"),
               Help("Let a sign-in use an http:// server that is not on this machine; passwords "
                    "then cross the network unencrypted.",
                    "允许登录使用不在本设备上的 http:// 服务器；密码将以明文在网络上传输。")),
          Bool("device_link", true, Restart(), Label("Stay connected", "保持连接"),
               Help("Keep this device connected to the server, so it shows online and hears a "
                    "disconnect from your other devices.",
                    "保持本设备与服务器的连接，使其显示在线，并接收你其他设备发来的断开。")),
          Duration("stream_idle", 36 * base::kSecond, Range(base::kSecond, base::kHour), Restart(),
                   Advanced(), Label("Stream idle limit", "订阅流空闲上限"),
                   Help("A feed that sends nothing, not even a heartbeat, for this long is taken "
                        "as broken and opened again. A connection to the server silent for half "
                        "of it is pinged, and dropped if the ping goes unanswered for a quarter "
                        "of it.",
                        "订阅流在此时长内毫无消息（连心跳都没有）即视为已断开并重新连接。与服务器的"
                        "连接静默达其一半即发送探测，探测在其四分之一时长内无应答则断开该连接。")),
          Duration("handover_settle", 3 * base::kSecond,
                   Range(100 * base::kMillisecond, 60 * base::kSecond), Restart(), Advanced(),
                   Label("Hand-over wait for Session places", "移交时等待会话归属"),
                   Help("When the work done signed out is handed to your account, how long this "
                        "host waits for the server to place the moved Sessions in their Subjects "
                        "before it sends the ones still missing again, and again after that "
                        "before it tries later.",
                        "把未登录时的工作移交给账号时，本设备等待服务器把移交的会话放入其议题的时"
                        "长；超时仍缺的会话会重新发送，之后再等同样时长，仍缺则稍后重试。")),
      });
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // reference stays valid until the program's statics are destroyed.
  static const std::shared_ptr<const settings::Module> module = DeclareLink();
  return module;
}

}  // namespace quav::link
