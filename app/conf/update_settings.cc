#include "app/conf/update_settings.h"

namespace quav::conf {

namespace s = quav::settings;

const std::shared_ptr<const s::Module>& Update() {
  using s::Advanced;
  using s::Help;
  using s::Label;
  using s::Range;
  static const std::shared_ptr<const s::Module> update = s::Declare(
      "update",
      {
          s::String("url", "", Advanced(), Label("Release index", "发布索引"),
                    Help("The address (HTTP or HTTPS) or folder of the release index that "
                         "installs and updates read.",
                         "安装和更新读取的发布索引的地址（HTTP 或 HTTPS）或文件夹。")),
          s::String("key", "", Advanced(), Label("Release signing key", "发布签名公钥"),
                    Help("The minisign public key the release index is signed with; without "
                         "one nothing is installed from it.",
                         "发布索引所用的 minisign 公钥；没有公钥时不会从索引安装任何内容。")),
          s::String("channel", "stable", Advanced(), Label("Release channel", "发布渠道"),
                    Help("The channel of the release index to follow.", "要跟随的发布渠道。")),
          s::Int("max_mb", 1024, Range(int64_t{1}, int64_t{65536}), Advanced(),
                 Label("Largest release file", "发布文件大小上限"),
                 Help("The largest file, in MiB, that an install or update downloads or puts "
                      "together.",
                      "安装或更新下载或组装的单个文件的大小上限，单位 MiB。")),
      });
  return update;
}

}  // namespace quav::conf
