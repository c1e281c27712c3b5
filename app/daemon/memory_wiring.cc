// The memory module as the host builds it, fifth, only when the host has an account link: the
// register follows the link's login, reports and recall asks go to the host's account-server
// client, the past turns and the last upload come from the work board. Only the resident host
// keeps the register, uploads and asks for recall; a host composed in a command's process keeps
// the device notes alone. The module holds the memory source through which the session service
// asks for account memory, over the records module's places.
#include "app/daemon/memory_wiring.h"

#include <memory>
#include <utility>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/link/settings.h"
#include "app/module/memory/module.h"
#include "app/module/memory/service/service.h"
#include "app/module/records/module.h"
#include "app/module/session/service/options.h"
#include "app/module/session/settings.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {

void UseMemory(Assembly& a, session::service::Options& o) {
  std::shared_ptr<memory::Module> memory = a.memory();
  if (!memory) return;
  o.Memory = memory->Source.get();
  o.Memories = memory->Service.get();
}

void BuildMemory(Assembly& a) {
  std::shared_ptr<link::Module> account = a.link();
  if (!account) return;
  conf::Config& cfg = a.config();
  const settings::Module& session = *session::Settings();
  const bool resident = a.opt().Resident;

  memory::service::Options o;
  o.Log = a.log();
  o.Server = a.opt().Server;
  o.Login = account->Faces.get();
  o.Board = &a.board();
  o.Resident = resident;
  o.Upload = resident && cfg.Bool(session, "upload");
  o.UploadMessages = cfg.Bool(session, "upload_messages");
  o.Link = resident && cfg.Bool(*link::Settings(), "device_link");
  o.Now = a.now();

  // The memory source reads the places of the records module, built before this one.
  std::shared_ptr<records::Module> records = a.records();
  std::shared_ptr<memory::Module> mod = memory::New(
      a.st(), std::move(o), records && records->Service ? records->Sessions.get() : nullptr);
  a.SetMemory(mod);
  a.Mount("intake", mod->Handler);
}

}  // namespace quav::daemon
