/*
 * Declares the store's three settings with their defaults, ranges and texts in English and
 * Chinese. The retention range is narrower than what Open() accepts: Open() refuses only zero or
 * less, while here it runs from one hour to 720 hours, which is 30 days.
 */
#include "app/internal/store/settings.h"

namespace quav::store {

namespace s = settings;

const std::shared_ptr<const settings::Module>& Settings() {
  // A local static is initialised once even if several threads make the first call together, so
  // callers share one module.
  static const std::shared_ptr<const s::Module> module = s::Declare(
      "store",
      {
          s::Duration("receipt_retention", 24 * base::kHour,
                      s::Range(base::kHour, 720 * base::kHour), s::Restart(), s::Advanced(),
                      s::Label("Receipt retention", "回执保留时间"),
                      s::Help("How long a write's receipt is kept, so a retry with the same "
                              "command id returns it.",
                              "写入回执的保留时间；用相同命令编号重试时返回原结果。")),
          s::Duration("busy_timeout", 5 * base::kSecond,
                      s::Range(base::Duration::zero(), 60 * base::kSecond), s::Restart(),
                      s::Advanced(), s::Label("Busy timeout", "忙等待时间"),
                      s::Help("How long a write waits for the database when another holds it.",
                              "数据库被占用时写入的等待时间。")),
          s::Int("readers", 32, s::Range(int64_t{1}, int64_t{32}), s::Restart(), s::Advanced(),
                 s::Label("Read connections", "读取连接数"),
                 s::Help("How many reads run at the same time beside a write; the one writer "
                         "stays one.",
                         "写入之外可同时进行的读取数；写入始终只有一个连接。")),
      });
  return module;
}

}  // namespace quav::store
