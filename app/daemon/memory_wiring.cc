// The memory module as the host builds it, fifth, only when the host has an account link: the
// register follows the link's login, reports and recall asks go to the host's account-server
// client, the past turns and the last upload come from the work board. Only the resident host
// keeps the register, uploads and asks for recall; a host composed in a command's process keeps
// the device notes alone. Beside it, the memory source through which the session service asks
// for account memory.
#include "app/daemon/memory_wiring.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/daemon/assembly.h"
#include "app/internal/workboard/workboard.h"
#include "app/module/link/module.h"
#include "app/module/link/service/service.h"
#include "app/module/link/settings.h"
#include "app/module/memory/module.h"
#include "app/module/memory/service/service.h"
#include "app/module/records/module.h"
#include "app/module/records/service/service.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/settings.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/model/memory.h"
#include "server/pkg/settings/settings.h"

namespace quav::daemon {
namespace {

// The project name a prompt carries: the last element of the session's folder, its first 100
// code points; empty without a folder.
constexpr size_t kProjectNameMax = 100;

std::string ProjectName(const std::string& workdir) {
  if (workdir.empty()) return "";
  const std::string name = base::BasePath(workdir);
  std::string_view rest = name;
  size_t bytes = 0;
  for (size_t n = 0; n < kProjectNameMax && bytes < rest.size(); ++n) {
    bytes += base::DecodeRune(rest.substr(bytes)).size;
  }
  return name.substr(0, bytes);
}

// The account memory as the session service asks for it. A session's project and subject are
// the prompt's own, else its place in the records' copy; a memory chosen by reference is the
// copy's active one, kept only when it reaches the session's place.
class MemorySource final : public session::service::MemorySource {
 public:
  MemorySource(std::shared_ptr<memory::Module> memory, std::shared_ptr<records::Module> records)
      : memory_(std::move(memory)), records_(std::move(records)) {}

  bool Submit(const base::Context& ctx, const session::service::PromptInfo& info) override {
    memory::service::Prompt p;
    p.SessionID = info.SessionID;
    p.RuntimeID = info.RuntimeID;
    p.Turn = info.Turn;
    p.Text = info.Text;
    p.ProjectID = info.ProjectID;
    p.SubjectID = info.SubjectID;
    if (records_ && (p.ProjectID.empty() || p.SubjectID.empty())) {
      auto [project, subject] = records_->Service->memories().SessionPlace(info.SessionID);
      if (p.ProjectID.empty()) p.ProjectID = std::move(project);
      if (p.SubjectID.empty()) p.SubjectID = std::move(subject);
    }
    p.ProjectName = ProjectName(info.Workdir);
    p.Harness = info.Harness;
    p.Refs = info.Refs;
    p.Wait = info.Wait;
    p.Recall = info.Recall;
    p.Start = info.Start;
    p.OpID = info.OpID;
    p.FromSession = info.FromSession;
    p.Secretary = info.Secretary;
    return memory_->Service->SubmitPrompt(ctx, p);
  }
  std::vector<session::service::ChosenMemory> Chosen(
      const std::string& session_id, const std::string& subject_id,
      const std::vector<std::string>& refs) override {
    if (!records_) return {};
    // A reference is the memory's id, "@" and its version.
    std::vector<std::string> ids;
    for (const std::string& ref : refs) ids.push_back(ref.substr(0, ref.find('@')));
    std::vector<session::service::ChosenMemory> out;
    for (api::Memory& m :
         records_->Service->memories().SessionMemories(session_id, subject_id, ids)) {
      out.push_back(
          {.Ref = m.ID + "@" + m.Version, .Title = std::move(m.Title), .Text = std::move(m.Text)});
    }
    return out;
  }
  Learned LearnPast(const base::Context& ctx,
                    const std::map<std::string, std::vector<std::string>>& turns) override {
    memory::service::PastQueued q = memory_->Service->QueuePast(ctx, turns);
    return Learned{.Queued = q.Rows, .Spans = q.Spans, .NotLearned = std::move(q.Reason)};
  }

 private:
  std::shared_ptr<memory::Module> memory_;
  std::shared_ptr<records::Module> records_;  // none: no place and no chosen memory
};

}  // namespace

std::shared_ptr<void> UseMemory(Assembly& a, session::service::Options& o) {
  std::shared_ptr<memory::Module> memory = a.memory();
  if (!memory) return nullptr;
  std::shared_ptr<records::Module> records = a.records();
  if (records && !records->Service) records = nullptr;
  auto source = std::make_shared<MemorySource>(memory, std::move(records));
  o.Memory = source.get();
  o.DeviceMemory = memory->Service.get();
  o.Learning = memory->Service.get();
  return source;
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
  o.Login = account->Service.get();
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
