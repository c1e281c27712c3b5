// The memory module as the host builds it, fifth, only when the host has an account link: the
// register follows the link's login, reports and recall asks go to the host's account-server
// client, the past turns and the last upload come from the work board. Only the resident host
// keeps the register, uploads and asks for recall; a host composed in a command's process keeps
// the device notes alone. Beside it, the memory source through which the session service asks
// for account memory.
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
#include "app/port/memory.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {

std::shared_ptr<void> UseMemory(Assembly& a, session::service::Options& o) {
  std::shared_ptr<memory::Module> memory = a.memory();
  if (!memory) return nullptr;
  std::shared_ptr<records::Module> records = a.records();
  if (records && !records->Service) records = nullptr;
  std::shared_ptr<port::MemorySource> source =
      memory::SourceOf(memory, records ? records->Sessions.get() : nullptr);
  o.Memory = source.get();
  o.DeviceMemory = memory->Service.get();
  o.Learning = memory->Service.get();
  // The records' places go only after the source that reads them.
  return std::make_shared<
      std::pair<std::shared_ptr<port::MemorySource>, std::shared_ptr<records::Module>>>(
      std::move(source), std::move(records));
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

  std::shared_ptr<memory::Module> mod = memory::New(a.st(), std::move(o));
  a.SetMemory(mod);
  a.AddCloser([mod] { mod->Close(); });
  a.Mount("intake", mod->Handler);
}

}  // namespace quav::daemon
