/*
 * Declares the plugin settings once and hands out the same read-only module afterwards. Each entry
 * carries its default, its limits and its texts in English and Chinese, and the index entry also
 * runs a check that throws on a plain http address.
 */
#include "app/module/plugin/settings.h"

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/utf8.h"

namespace quav::plugin {

namespace {

// An offer read over plain http could be changed on the way.
void CheckIndex(const settings::SettingValue& v, const settings::Lookup&) {
  // A value that holds no string passes unchecked.
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return;
  std::string head(base::TrimUnicodeSpace(*s).substr(0, 7));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head == "http://") {
    throw base::Error(
        "an offer over plain http:// could be changed on the way; use https:// or a folder");
  }
}

std::shared_ptr<const settings::Module> Declare() {
  using namespace settings;
  return settings::Declare(
      "plugin",
      {
          String("index", "", Check(CheckIndex), Advanced(), ZeroMeans("none offered", "不提供"),
                 Label("Plugins offered", "提供的插件"),
                 Help("Where this host finds the plugins its server offers: an https:// URL or a "
                      "folder, holding index.json. Empty: none offered.",
                      "本设备查找服务器所提供插件的位置：https:// 地址或文件夹，内含 "
                      "index.json。留空则不提供插件。")),
          Bool("run", true, Restart(), Label("Run plugins", "运行插件"),
               Help("Start the plugins installed and enabled when a resident host starts.",
                    "后台运行的 quav 启动时启动已安装并启用的插件。")),
          Int("max_failures", 5, Range(int64_t{1}, int64_t{100}), Restart(), Advanced(),
              Label("Plugin failures before stopping", "插件停止前的失败次数"),
              Help("How many times a plugin may exit within ten minutes before it is stopped and "
                   "reported, rather than started again.",
                   "插件在十分钟内可退出多少次，超过即停止并报告，不再重启。")),
      });
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first calls
  // wait for it. The reference returned therefore stays valid until the program ends.
  static const std::shared_ptr<const settings::Module> m = Declare();
  return m;
}

}  // namespace quav::plugin
