/*
 * Builds the host's settings module from the shared secretary fields: one default is replaced, and
 * two fields of this host's own are slotted in behind shared ones. Declare assembles the list,
 * HostOwn splices the additions in by key, and Settings runs Declare on its first call and hands
 * out the same module from then on. A shared key that HostOwn is told to insert after must exist,
 * or base::Fatal is called.
 */
#include "app/module/secretary/settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/module/secretary/service/prompts.h"
#include "base/error.h"
#include "server/pkg/secretarysettings/secretarysettings.h"

namespace quav::secretary {
namespace {

// Inserts each pair's fields right after the field of its key.
std::vector<settings::Field> HostOwn(
    std::vector<settings::Field> fields,
    std::vector<std::pair<std::string, std::vector<settings::Field>>> after) {
  for (auto& pair : after) {
    const std::string& key = pair.first;
    std::vector<settings::Field>& add = pair.second;
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const settings::Field& f) { return f.Key == key; });
    // With no such field `it` is end(), and `it + 1` below would be out of range, so a missing key
    // has to be caught here.
    if (it == fields.end()) base::Fatal("secretary: no shared setting " + key);
    // Inserting may move the vector's storage, so `it` is not used again and the next pair
    // searches afresh; a later pair can therefore also name a field that an earlier one added.
    fields.insert(it + 1, std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
  }
  return fields;
}

std::shared_ptr<const settings::Module> Declare() {
  using namespace settings;
  std::vector<Field> shared = secretarysettings::Shared();
  for (Field& f : shared) {
    if (f.Key == "instructions") f.Default = service::DefaultInstructions();
  }
  Field profile = String(
      "profile", "", Label("Secretary harness profile", "秘书智能体程序配置"),
      ZeroMeans("the harness's own configuration", "智能体程序自身的配置"),
      Help("The profile of its harness that this device keeps (session.profiles) on which the "
           "secretary runs, laid over the harness's own configuration as an agent's is; empty "
           "runs on that configuration alone; a profile its harness has none of makes the "
           "secretary unavailable. This device's own, never the account's. Applies at the "
           "secretary's next start.",
           "本设备保存的其智能体程序配置（session.profiles），秘书在其上运行，如同智能体一样叠加在"
           "智能体程序自身配置之上；留空只用该配置；其智能体程序没有的配置会使秘书不可用。仅属于"
           "本设备，不属于账号。秘书下次启动时生效。"));
  Field follow = Int(
      "follow_reply", 1500, Range(int64_t{0}, int64_t{20000}),
      Label("Followed session's reply", "关注会话的回复"),
      ZeroMeans("none: it reads the conversation", "无：它阅读对话"),
      Help("When a session the secretary follows finishes a turn, the news it is given carries "
           "that turn's final reply, at most this many characters, so it need not read the "
           "conversation; 0 carries none. A host's own setting. Applies at the next news.",
           "秘书关注的会话完成一轮时，给它的消息附带该轮的最终回复，最多这么多字符，它就不必阅读"
           "对话；0 不附带。本主机自己的设置。下一条消息时生效。"));
  std::vector<std::pair<std::string, std::vector<Field>>> own;
  own.push_back({"harness", {}});
  // The field is moved into an entry made empty first, because a braced initializer list would
  // copy it.
  own.back().second.push_back(std::move(profile));
  own.push_back({"recap_after", {}});
  own.back().second.push_back(std::move(follow));
  return settings::Declare("secretary", HostOwn(std::move(shared), std::move(own)));
}

}  // namespace

const std::shared_ptr<const settings::Module>& Settings() {
  // C++ runs this initializer once, even when several threads make the first call together.
  static const std::shared_ptr<const settings::Module> m = Declare();
  return m;
}

}  // namespace quav::secretary
