// Which message recipients have their secretary offline.
#include "app/module/records/service/service.h"
#include "server/api/model/devices.h"

namespace quav::records::service {

std::map<std::string, api::MemberPresence> Service::presence() {
  // The members' presence is read through the organisations and their member lists, which
  // this host does not serve yet: no member has a presence.
  return {};
}

std::vector<std::string> Service::notLive(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::map<std::string, api::MemberPresence> known = presence();
  for (const auto& id : ids) {
    if (known.find(id) == known.end()) {
      known = presence();
      break;
    }
  }
  for (const auto& id : ids) {
    auto it = known.find(id);
    if (it == known.end() || !it->second.Secretary) continue;
    if (*it->second.Secretary == "offline" || *it->second.Secretary == "off") out.push_back(id);
  }
  return out;
}

}  // namespace quav::records::service
