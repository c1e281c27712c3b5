// One settings write of session.profiles, as a person's edit of it is written.
#include "app/module/host/service/profile_table.h"

#include <memory>
#include <string>

#include "app/module/host/service/service.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"

namespace quav::host::service {

void ProfileTable::SetProfileTable(const std::string& command_id, const std::string& text,
                                   const std::string& revision) {
  api::SetSettingRequest req;
  req.WriteMeta = std::make_shared<api::WriteMeta>();
  req.WriteMeta->CommandID = command_id;
  req.Name = "session.profiles";
  req.Value = text;
  if (!revision.empty()) req.Revision = revision;
  svc_.SetSetting(req);
}

}  // namespace quav::host::service
