#include "app/conf/update_settings.h"

#include <string>
#include <string_view>

#include "app/internal/release/sign.h"
#include "base/error.h"

namespace quav::conf {

namespace s = quav::settings;
using base::kHour;
using base::kMinute;
using base::kSecond;

namespace {

// An index over plain HTTP could be changed by anyone on the way, signed or not.
void CheckURL(const s::SettingValue& v, const s::Lookup&) {
  const std::string text = s::TextOf(v);
  constexpr std::string_view kPlain = "http://";
  if (text.size() < kPlain.size()) return;
  for (size_t i = 0; i < kPlain.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPlain[i]) return;
  }
  throw base::Error(
      "an index over plain http:// could be changed on the way; use https:// or a folder");
}

// A channel names a file's entry, never a path.
void CheckChannel(const s::SettingValue& v, const s::Lookup&) {
  const std::string text = s::TextOf(v);
  if (text.empty() || text.find_first_of(" /\\") != std::string::npos) {
    throw base::Error("a channel is a name: stable, beta");
  }
}

// A key that does not read would be found out only when an update or an install needs it.
void CheckKey(const s::SettingValue& v, const s::Lookup&) {
  const std::string text = s::TextOf(v);
  if (text.empty()) return;
  try {
    release::ParsePublicKey(text);
  } catch (const std::exception&) {
    throw base::Error(
        "not a minisign public key: give the base64 line of the publisher's .pub file");
  }
}

}  // namespace

const std::shared_ptr<const s::Module>& Update() {
  using s::Advanced;
  using s::Check;
  using s::Help;
  using s::Label;
  using s::Range;
  using s::Restart;
  using s::ZeroMeans;
  static const std::shared_ptr<const s::Module> update = s::Declare(
      "update",
      {
          // The update routine reads url, key and auto once, as the host builds it: a change
          // waits for the next start like the restart marks say of the others.
          s::String("url", "", Restart(), Advanced(), Label("Release index", "发布索引"),
                    Help("Where this install looks for a newer quav: an https:// URL or a "
                         "folder, holding channels.json, a manifest.json in each release's "
                         "folder and the store of their files. Empty: never checked.",
                         "本安装查找新版本的位置：https:// 地址或文件夹，内含 "
                         "channels.json、每个版本文件夹中的 manifest.json "
                         "及其文件仓库。留空则不检查。"),
                    ZeroMeans("not checked", "不检查"), Check(CheckURL)),
          s::String("key", "", Restart(), Advanced(), Label("Release signing key", "发布签名公钥"),
                    Help("The minisign public key the release index is signed with (its base64 "
                         "line): its channel file and each release's manifest are checked with "
                         "it, and one signed by another key, or unsigned, is refused. Empty: the "
                         "host's updates check no signature, and say so; quav install refuses "
                         "to install without a key.",
                         "发布索引所用的 minisign "
                         "公钥（其 base64 "
                         "行）：渠道文件和每个版本的清单都用它校验，由其他公钥签名或未签名的会"
                         "被拒绝。留空则主机更新时不校验签名，并在更新时注明；没有公钥时 quav "
                         "install 拒绝安装。"),
                    // install refuses an index without a key: the empty value says both.
                    ZeroMeans("none: the host updates without checking signatures; quav install "
                              "refuses without a key",
                              "无：主机更新时不校验签名；没有公钥时 quav install 拒绝安装"),
                    Check(CheckKey)),
          s::Enum("auto", "install", {"off", "notify", "download", "install"}, Restart(),
                  Label("Automatic updates", "自动更新"),
                  Help("What the host does with a newer release: nothing, tell you, prepare it, "
                       "or switch to it when the last window closes.",
                       "quav 如何处理新版本：不处理、通知你、准备好，或在最后一个窗口关闭时切换"
                       "过去。")),
          s::String("channel", "stable", Restart(), Advanced(),
                    Label("Release channel", "发布渠道"),
                    Help("Which channel of the release index this install follows.",
                         "本安装跟随发布索引中的哪个渠道。"),
                    Check(CheckChannel)),
          s::Duration("check_interval", 5 * kHour, Range(1 * kSecond, 24 * kHour), Restart(),
                      Label("Check for a release every", "检查新版本间隔"),
                      Help("How often a running host looks for a newer release on its own; "
                           "signed in, the server also says when one is out.",
                           "运行中的 quav 自行检查新版本的间隔；登录后，服务器也会在有新版本时"
                           "告知。"),
                      ZeroMeans("only as the host starts, and as the link says a release",
                                "仅在 quav 启动时及服务器告知新版本时")),
          s::Duration(
              "push_spread", 10 * kMinute, Range(base::Duration(0), 6 * kHour), Restart(),
              Advanced(),
              Label("Read a release the server says within", "服务器告知新版本后的读取时间"),
              Help("After the server says a release is out, the host reads the index at a "
                   "random moment within this time.",
                   "服务器告知新版本后，quav 在此时间内的随机时刻读取索引。"),
              ZeroMeans("at once", "立即")),
          s::Duration("restart_idle", 30 * kSecond, Range(base::Duration(0), 24 * kHour), Restart(),
                      Label("Restart for an update after", "无界面多久后重启以更新"),
                      Help("How long an idle host waits to run a background update; a person's "
                           "install restarts it whatever this says.",
                           "后台暂存版本在无界面且会话空闲多久后重启；无论怎么设置，手动安装仍会"
                           "在会话空闲后重启 quav。"),
                      ZeroMeans("no background restart; a person's install still restarts the host",
                                "不因后台暂存而重启；手动安装仍会重启 quav")),
          s::Int("max_mb", 1024, Range(int64_t{10}, int64_t{2000}), Restart(), Advanced(),
                 Label("Largest download", "最大下载"),
                 Help("The largest file an update downloads or puts together, in MB.",
                      "更新下载或组装的单个文件上限，单位 MB。")),
      });
  return update;
}

}  // namespace quav::conf
