// The prompt passed on as the service takes it, the place filled from the records where the
// prompt has none; the chosen memories and the past turns read and queued.
#include "app/module/memory/service/source.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/memory/service/service.h"
#include "base/context.h"
#include "base/path.h"
#include "base/utf8.h"
#include "server/api/model/memory.h"

namespace quav::memory::service {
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

}  // namespace

bool Source::Submit(const base::Context& ctx, const port::PromptInfo& info) {
  Prompt p;
  p.SessionID = info.SessionID;
  p.RuntimeID = info.RuntimeID;
  p.Turn = info.Turn;
  p.Text = info.Text;
  p.ProjectID = info.ProjectID;
  p.SubjectID = info.SubjectID;
  if (places_ != nullptr && (p.ProjectID.empty() || p.SubjectID.empty())) {
    auto [project, subject] = places_->SessionPlace(info.SessionID);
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
  return service_.SubmitPrompt(ctx, p);
}

std::vector<port::ChosenMemory> Source::Chosen(const std::string& session_id,
                                               const std::string& subject_id,
                                               const std::vector<std::string>& refs) {
  if (places_ == nullptr) return {};
  // A reference is the memory's id, "@" and its version.
  std::vector<std::string> ids;
  for (const std::string& ref : refs) ids.push_back(ref.substr(0, ref.find('@')));
  std::vector<port::ChosenMemory> out;
  for (api::Memory& m : places_->SessionMemories(session_id, subject_id, ids)) {
    out.push_back(
        {.Ref = m.ID + "@" + m.Version, .Title = std::move(m.Title), .Text = std::move(m.Text)});
  }
  return out;
}

port::MemorySource::Learned Source::LearnPast(
    const base::Context& ctx, const std::map<std::string, std::vector<std::string>>& turns) {
  PastQueued q = service_.QueuePast(ctx, turns);
  return Learned{.Queued = q.Rows, .Spans = q.Spans, .NotLearned = std::move(q.Reason)};
}

}  // namespace quav::memory::service
