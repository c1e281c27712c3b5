/*
 * Declares the "agents" settings module and the check on its table of offered agents. Settings()
 * builds the module through DeclareAgents and hands out that one shared, const object.
 * CheckOffered hangs on the "offered" key and tests each row's name with OfferedName, then its
 * project and harness, while the numeric keys carry their bounds as ranges.
 */
#include "app/module/agent/settings.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"
#include "server/pkg/settings/table.h"

namespace quav::agent {

namespace {

using OfferedTable = std::map<std::string, OfferedRow>;

// 1 to 64 of a-z, 0-9, '.', '_' or '-'.
bool OfferedName(std::string_view name) {
  // Empty is refused here because the loop below would accept it. The length counts bytes: 64
  // pass, 65 do not.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The ranges are spelled out, so the locale has no say; capitals, spaces and bytes outside
    // ASCII fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The first row that cannot become an agent refuses the table.
void CheckOffered(const settings::SettingValue& v, const settings::Lookup&) {
  const auto* table = std::get_if<settings::TableValue>(&v);
  const OfferedTable* rows = table == nullptr ? nullptr : table->Map<OfferedRow>();
  if (rows == nullptr) return;
  // The map is sorted by name, so with several bad rows the refusal names the first in that order,
  // wherever it stood in the configuration.
  for (const auto& [name, row] : *rows) {
    if (!OfferedName(name)) {
      // A refused name can hold control characters, hence the quoting; the message below prints
      // its name bare, as it has passed OfferedName by then.
      throw base::Error(fmt::format("agent name {} must be 1 to 64 of a-z, 0-9, '.', '_' or '-'",
                                    base::Quote(name)));
    }
    // A member left out of the row reads as empty, so absent and empty are refused alike.
    if (row.Project.empty() || row.Harness.empty()) {
      throw base::Error(fmt::format("agent {} needs a project and a harness", name));
    }
  }
}

std::shared_ptr<const settings::Module> DeclareAgents() {
  using namespace settings;
  // The order here is the order in which the keys are listed. Only max_tasks goes without Restart,
  // and only offered without Advanced.
  return Declare(
      "agents",
      {
          Int("agents_max", 50, Range(int64_t{1}, int64_t{1000}), Restart(), Advanced(),
              Label("Agents on this device", "本设备的智能体数"),
              Help("The most agents this device hosts: making one more is refused. The server "
                   "takes at most as many from one device (agents_max).",
                   "本设备最多可托管的智能体数量，超出后新建会被拒绝。服务器对每台设备接受的数量"
                   "也有同样的上限（agents_max）。")),
          Int("skills_max", 50, Range(int64_t{1}, int64_t{500}), Restart(), Advanced(),
              Label("Enabled skills per agent", "每个智能体启用的技能数"),
              Help("The most skills one agent may enable.", "每个智能体最多可启用的技能数量。")),
          Int("skill_prompt_max_bytes", 65536, Range(int64_t{1024}, int64_t{1048576}), Restart(),
              Advanced(), Label("Skill instruction bytes", "技能指令字节上限"),
              Help("The combined skill instructions allowed at runtime start; excess is refused, "
                   "never truncated.",
                   "运行启动时技能指令的总字节上限；超出时拒绝启动，不会截断。")),
          Table<OfferedRow>(
              "offered", OfferedTable{}, Restart(), Check(CheckOffered),
              Label("Agents this device offers", "本设备提供的智能体"),
              Help("Agents of yours this device offers, by name: each a harness in a folder of "
                   "this device (its project, an absolute path), with a description. Read once "
                   "into this device's agents; edit those since.",
                   "本设备以名称提供的你的智能体：每个是本设备某个文件夹（其 "
                   "project，一个绝对路径）中的一个智能体程序，并附说明。只读入一次，成为本设备的"
                   "智能体；之后请编辑那些智能体。")),
          Int("max_tasks", 2, Range(int64_t{1}, int64_t{20}), Advanced(),
              Label("Tasks at once (retired)", "同时运行的任务（已停用）"),
              Help("Retired: tasks became sessions, and nothing reads it. Still accepted so a "
                   "configuration that sets it starts; a later release removes it.",
                   "已停用：任务已改为会话，不再读取此设置。仍被接受，以便设置了它的配置能启动；"
                   "之后的版本会移除它。")),
      });
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // A function-local static is initialised once even when first calls race, and the returned
  // reference stays good until the program's static objects are destroyed.
  static const std::shared_ptr<const settings::Module> module = DeclareAgents();
  return module;
}

}  // namespace quav::agent
