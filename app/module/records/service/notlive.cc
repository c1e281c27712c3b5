// Which message recipients have their secretary offline.
#include "app/module/records/service/login_part.h"
#include "app/port/server.h"
#include "server/api/model/devices.h"

namespace quav::records::service {

std::map<std::string, api::MemberPresence> LoginFollow::presence() {
  // The login the presence is held for; signed out, the read goes on all the same. Taking it
  // hands the copy over to a login that has not had it yet.
  try {
    signedIn();
  } catch (const std::exception&) {
  }
  // The members' presence is read through the organisations and their member lists, which
  // this host does not serve yet: no member has a presence.
  return {};
}

std::vector<std::string> LoginFollow::notLive(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::map<std::string, api::MemberPresence> known = presence();
  for (const auto& id : ids) {
    if (known.find(id) == known.end()) {
      held_.presence().drop();
      held_.orgs().drop();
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
