// Which message recipients have their secretary offline.
#include "app/module/records/service/login_part.h"
#include "app/port/server.h"
#include "server/api/model/devices.h"

namespace quav::records::service {

std::vector<std::string> LoginFollow::notLive(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::map<std::string, api::MemberPresence> known = presence();
  for (const auto& id : ids) {
    // One id the first read lacks is enough to drop what held_ keeps and read again; the break
    // limits that to one retry per call.
    if (known.find(id) == known.end()) {
      held_.presence().drop();
      held_.orgs().drop();
      known = presence();
      break;
    }
  }
  // Ids still unknown, or with no Secretary value, are left out; the result keeps the order of
  // ids.
  for (const auto& id : ids) {
    auto it = known.find(id);
    if (it == known.end() || !it->second.Secretary) continue;
    if (*it->second.Secretary == "offline" || *it->second.Secretary == "off") out.push_back(id);
  }
  return out;
}

}  // namespace quav::records::service
