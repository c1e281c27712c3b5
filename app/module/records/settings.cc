/*
 * Builds the settings declaration for record copies and hands out one shared, immutable instance
 * of it. Each entry joins a key and its default to its bounds, its flags and its label and help in
 * English and Chinese. Nothing is read or applied here: a reader resolves a settings document
 * against this module and asks for values by key. The key strings and value kinds are therefore a
 * contract with those readers, and a rename here must be matched there.
 */
#include "app/module/records/settings.h"

#include <cstdint>
#include <memory>

#include "base/duration.h"

namespace quav::records {

namespace {

// Unit for cache_keep alone: its default is 30 days, and its range runs from 24 hours to 365 days,
// which is 8760 hours.
constexpr base::Duration kDay = 24 * base::kHour;

// Runs once, from the static in Settings. The using directive stays inside this function so that
// short names such as Bool, Range and Label do not spread through the namespace.
std::shared_ptr<const settings::Module> DeclareRecords() {
  using namespace settings;
  // Both ends of a range are allowed: sync_refresh takes 1s and 1h but not 999ms. ZeroMeans admits
  // zero beside the range, so cache_keep takes 0s although 23h59m59s is refused. It is also the
  // one key without Restart, since its value is read again at each daily sweep; sync is the one
  // key without Advanced. Order, flags and defaults are checked by the tests, so a change here
  // needs one there.
  return Declare(
      "records",
      {
          Bool("sync", true, Restart(), Label("Keep copies", "在本设备保留副本"),
               Help("Keep a copy of what your account sees on this device, so it reads fast, "
                    "offline too, and search runs here.",
                    "在本设备保留账号可见内容的副本，读取更快，离线也能看，搜索在本设备上进行。")),
          Duration("sync_refresh", 60 * base::kSecond, Range(base::kSecond, base::kHour), Restart(),
                   Advanced(), Label("Login check", "登录检查间隔"),
                   Help("How often the host looks at its login again, to start or stop its feeds; "
                        "a sign-in or sign-out here does it at once.",
                        "quav 重新查看登录状态的间隔，据此开始或停止订阅流；在此登录或退出会立即"
                        "进行。")),
          Duration("sync_now_cooldown", 5 * base::kSecond, Range(base::kSecond, 10 * base::kMinute),
                   Restart(), Advanced(), Label("Sync-now cooldown", "手动同步冷却"),
                   Help("How soon after a sync by hand another one only reports the state instead "
                        "of retrying again, so repeated clicks do not hammer the server.",
                        "手动同步后多久内再次触发只报告状态、不再重试，避免反复点击冲击服务器。")),
          Duration("inbox_refresh", 30 * base::kSecond,
                   Range(2 * base::kSecond, 10 * base::kMinute), Restart(), Advanced(),
                   Label("Inbox count refresh", "收件箱计数刷新"),
                   Help("Without a live copy, the longest the host serves the inbox's unread count "
                        "before asking the server again; a mark made here refreshes it at once.",
                        "没有实时副本时，quav 提供收件箱未读数的最长时间，之后重新询问服务器；在此"
                        "标记时立即刷新。")),
          Duration(
              "orgs_refresh", 60 * base::kSecond, Range(2 * base::kSecond, 10 * base::kMinute),
              Restart(), Advanced(), Label("Organizations refresh", "组织信息刷新"),
              Help("The longest the host serves your organizations, their members and, while "
                   "connected, who is online from what it last read before asking the server "
                   "again, however often a view reads them. A change made here, someone "
                   "joining, leaving or being renamed, and an owner changing refresh them at "
                   "once, and who comes and goes arrives as it happens.",
                   "quav 用上次读取的结果提供你的组织、组织成员以及（保持连接时）在线状态的最长"
                   "时间，之后才重新询问服务器，无论界面多频繁地读取。在此做出的更改、有人加入"
                   "、离开或改名、所有者变更会立即刷新，成员上线与离线也会即时到达。")),
          Duration("cache_keep", 30 * kDay, Range(kDay, 365 * kDay),
                   ZeroMeans("Long-term: nothing is dropped", "长期：不删除任何内容"), Advanced(),
                   Label("Keep what other places sent for", "其他来源内容的保留时长"),
                   Help("How long this host keeps a chat that was neither changed nor shown in "
                        "that time; the server keeps it all, and it is read from there when shown "
                        "again. Your inbox, agents' tasks, memories, organizations and the tree of "
                        "your devices are always kept. At least 24 hours. It is read at each daily "
                        "sweep, and the first runs as the host starts.",
                        "本设备保留聊天的时长：在此期间既未变化也未被查看的会被删除；服务器保留全部"
                        "内容，再次查看时从服务器读取。收件箱、智能体任务、记忆、组织和设备树始终保"
                        "留。至少 24 小时。每天清理时读取此设置，quav 启动时先清理一次。")),
          Int("search_max_results", 50, Range(int64_t{10}, int64_t{500}), Restart(), Advanced(),
              Label("Search results", "搜索结果数"),
              Help("The most hits one search shows, best first.",
                   "一次搜索最多显示的结果数，最佳的在前。")),
      });
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // A function-local static is initialised once even when several threads call first, and the
  // returned reference stays valid until static destruction at exit.
  static const std::shared_ptr<const settings::Module> module = DeclareRecords();
  return module;
}

}  // namespace quav::records
