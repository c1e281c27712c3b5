// Tool calls as host notes updated in place, the run's background tasks, and the output of the
// tasks still running read from the files their harness writes it to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/harness/routines.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/session_activity.h"
#include "app/module/session/service/views.h"
#include "base/file.h"
#include "base/time.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// The most of an output file read: its tail, as the harness contract shows tool output.
constexpr size_t kOutputTail = 64 * 1024;

std::string ArgOr(const std::map<std::string, std::string>& args, const std::string& key,
                  const std::string& fallback = "") {
  auto it = args.find(key);
  return it == args.end() || it->second.empty() ? fallback : it->second;
}

// The output file as the harness named it, opened without waiting on a FIFO, taking over a
// terminal or following a link put in its place; only a regular file is usable.
struct OpenedOutput {
  base::Fd fd;
  LiveRun::FileInfo info;
  bool usable = false;
};

OpenedOutput OpenOutput(const std::string& path) {
  OpenedOutput out;
  if (path.empty()) return out;
  out.fd =
      base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st;
  if (!out.fd.valid() || ::fstat(out.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.info.dev = static_cast<uint64_t>(st.st_dev);
  out.info.ino = static_cast<uint64_t>(st.st_ino);
  out.info.mode = static_cast<uint32_t>(st.st_mode);
  out.info.size = static_cast<int64_t>(st.st_size);
  out.info.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
  out.usable = true;
  return out;
}

// The last kOutputTail bytes of the opened file as tool output; empty when it cannot be read.
// At most the bound is read whatever size the file claims: it may have grown since.
std::string OutputTail(const OpenedOutput& f) {
  const int64_t bound = static_cast<int64_t>(kOutputTail);
  if (f.info.size > bound && ::lseek(f.fd.get(), f.info.size - bound, SEEK_SET) < 0) return "";
  std::string data;
  data.reserve(kOutputTail);
  if (base::ReadAll(f.fd.get(), data, kOutputTail) != 0) return "";
  return harness::ToolOutputTail(data);
}

}  // namespace

bool SameFile(const LiveRun::FileInfo& a, const LiveRun::FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode && a.size == b.size &&
         a.mtimeNanos == b.mtimeNanos;
}

void LiveRun::task(base::Time at, Task t) {
  std::lock_guard lock(stateMu);
  for (Task& had : tasks) {
    if (had.id != t.id) continue;
    if (had.status == "running" && t.status != "running" && had.ended == base::Time{}) {
      had.ended = at;
    }
    t.started = had.started;
    t.ended = had.ended;
    if (t.outputFile.empty()) t.outputFile = had.outputFile;
    had = std::move(t);
    return;
  }
  t.started = at;
  t.ended = t.status == "running" ? base::Time{} : at;
  tasks.push_back(std::move(t));
  if (tasks.size() <= kTasks) return;
  // The oldest task that no longer runs gives way; running ones are all kept.
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if (it->status != "running") {
      tasks.erase(it);
      return;
    }
  }
}

void Conversation::applyTool(store::Tx& tx, const model::Runtime& rt,
                             const std::shared_ptr<LiveRun>& run, base::Time at,
                             const harness::Observation& o) {
  if (!o.Tool || o.Tool->ID.empty()) return;
  const harness::Tool& tool = *o.Tool;
  HostNote note;
  note.ext = "obs:tool:" + tool.ID;
  note.kind = "tool";
  note.turn = o.TurnID;
  note.ref = tool.ID;
  // A later report that leaves a value out keeps the one shown before.
  if (std::optional<model::Message> m = dal::MessageByExt(tx, rt.ID, note.ext)) {
    if (std::optional<std::map<std::string, std::string>> args = m->Args()) note.args = *args;
  }
  auto lay = [&](const char* key, const std::string& value) {
    if (!value.empty()) note.args[key] = value;
  };
  lay("name", tool.Name);
  lay("summary", tool.Summary);
  lay("description", tool.Description);
  lay("status", tool.Status);
  lay("background", tool.Background);
  lay("task", tool.Task);
  lay("input", tool.Input);
  lay("output", tool.Output);
  if (ArgOr(note.args, "status").empty()) note.args["status"] = "running";
  const std::string name = ArgOr(note.args, "name", "A tool");
  const std::string status = note.args["status"];
  const std::string background = ArgOr(note.args, "background");
  note.text = background.empty() ? name + " " + status
                                 : name + " (" + background + ", in the background) " + status;
  const std::string summary = ArgOr(note.args, "summary");
  if (!summary.empty()) note.text += ": " + summary;
  const model::Message stored = writeHost(tx, rt, at, note);
  if (background.empty() || !run) return;
  // The task shows what the note stores, secrets removed.
  const std::map<std::string, std::string> shown = stored.Args().value_or(note.args);
  LiveRun::Task t;
  t.id = tool.ID;
  t.kind = background;
  t.label = ArgOr(shown, "summary", ArgOr(shown, "description"));
  t.status = status;
  t.input = ArgOr(shown, "input");
  t.output = ArgOr(shown, "output");
  t.outputFile = tool.OutputFile;
  run->task(at, std::move(t));
}

api::TaskActivity Views::taskActivity(const std::optional<model::Runtime>& rt) {
  api::TaskActivity out;
  out.State = api::SessionActivityState::AVAILABLE;
  std::vector<std::shared_ptr<api::SessionTask>> items;
  std::shared_ptr<LiveRun> run = rt && rt->Live() ? core_.runOf(rt->ID) : nullptr;
  if (!run) {
    out.Items = std::move(items);
    return out;
  }
  std::vector<LiveRun::Task> tasks;
  {
    std::lock_guard lock(run->stateMu);
    tasks = run->tasks;
  }
  LiveRun::Outputs prev;
  {
    std::lock_guard lock(run->outputsMu);
    prev = std::move(run->outputs);
    run->outputs.clear();
  }
  // Files are read with no lock of the run held.
  LiveRun::Outputs next;
  for (const LiveRun::Task& t : tasks) {
    auto item = std::make_shared<api::SessionTask>();
    item->ID = t.id;
    item->Kind = t.kind;
    item->Label = t.label;
    item->Status = t.status;
    item->StartedAt = NanoTime(t.started);
    if (t.ended != base::Time{}) item->EndedAt = NanoTime(t.ended);
    if (!t.input.empty()) item->Command = t.input;
    std::string output = t.output;
    if (t.status == "running") output = runningOutput(*rt, prev, next, t);
    if (!output.empty()) item->Output = std::move(output);
    items.push_back(std::move(item));
  }
  {
    // Outputs of tasks that stopped running are dropped with the old map.
    std::lock_guard lock(run->outputsMu);
    run->outputs = std::move(next);
  }
  out.Items = std::move(items);
  return out;
}

std::string Views::runningOutput(const model::Runtime& rt, const LiveRun::Outputs& prev,
                                 LiveRun::Outputs& next, const LiveRun::Task& task) {
  const OpenedOutput f = OpenOutput(task.outputFile);
  auto it = prev.find(task.id);
  if (f.usable && it != prev.end() && it->second.path == task.outputFile &&
      SameFile(it->second.file, f.info)) {
    next[task.id] = it->second;
    return it->second.output;
  }
  if (!f.usable) return "";
  std::string text = core_.redact(rt.SessionID, rt.ID, OutputTail(f));
  next[task.id] = LiveRun::TaskOutput{task.outputFile, f.info, text};
  return text;
}

}  // namespace quav::session::service
