// A session's activity view: the changes of its work place, the subagents its harness recorded,
// its background tasks and its token usage. The two slow parts, git and the subagents, are read
// side by side, each within the activity timeout; what cannot be read says why.
#include "app/module/session/service/session_activity.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/service/activity_git.h"
#include "app/module/session/service/git_reads.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/views.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

using State = api::SessionActivityState;

// These reasons go with UNAVAILABLE; the code below sets no reason for a part that is AVAILABLE or
// UNSUPPORTED. Git can tell further reasons, which ChangesBarred picks.
constexpr char kUnreadable[] = "unreadable";
constexpr char kTimeout[] = "timeout";
constexpr char kNoTranscript[] = "no_transcript";

// A missing file, as a failed system call or a library's system error says it.
bool IsNotExist(const std::exception_ptr& e) {
  // Two kinds of error can say this, so the base errno error is tried first and a
  // std::system_error, such as std::filesystem throws, second. The pointer must not be null, since
  // std::rethrow_exception needs an exception to throw.
  if (base::IsErrno(e, ENOENT)) return true;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& s) {
    return s.code() == std::errc::no_such_file_or_directory;
  } catch (...) {
  }
  return false;
}

// The runtime of the summary as far as the tasks part reads it: its ids and whether it is live.
std::optional<model::Runtime> RuntimeOf(const api::SessionSummary& summary) {
  if (!summary.Runtime) return std::nullopt;
  model::Runtime rt;
  rt.ID = summary.Runtime->ID;
  rt.SessionID = summary.Runtime->SessionID;
  switch (summary.Runtime->State) {
    case api::RuntimeState::STARTING:
      rt.State = model::RuntimeState::kStarting;
      break;
    case api::RuntimeState::READY:
      rt.State = model::RuntimeState::kReady;
      break;
    default:
      // Any state but starting and ready is told as exited, so a state added to the API counts as
      // not live until it gets a case here.
      rt.State = model::RuntimeState::kExited;
      break;
  }
  return rt;
}

}  // namespace

std::string NanoTime(base::Time t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the rest between 0 and 999999999 for times before 1970 too: half
  // a second before the epoch is whole -1 and rest 500000000, with no minus sign among the digits.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count();
  std::string out = base::FormatRFC3339(base::Time(whole));
  if (nanos == 0) return out;
  std::string digits = std::to_string(nanos);
  // Leading zeros give the digits their place value: 5 ms is 5000000, padded to 005000000 and
  // trimmed to 005. The trimming ends because nanos is not zero here.
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  // The fraction goes before the closing Z, so 08:00:00Z with the digits 12 becomes 08:00:00.12Z.
  out.insert(out.size() - 1, "." + digits);
  return out;
}

std::optional<std::string> ToldAt(base::Time t) {
  if (t == base::Time{}) return std::nullopt;
  return NanoTime(t);
}

std::shared_ptr<api::SessionActivity> Views::activity(const api::SessionSummary& summary,
                                                      const ActivityInput& in) {
  const base::Duration timeout = ActivityLimit(opt_);
  auto out = std::make_shared<api::SessionActivity>();
  auto subagents = std::make_shared<api::SubagentActivity>();
  // ReadSubagents returns without touching the part when it finds no harness or no capability, so
  // the state and the empty list it should then show are set beforehand.
  subagents->State = State::UNSUPPORTED;
  subagents->Items.emplace();
  auto git = std::make_shared<api::GitActivity>();
  {
    // The git part beside the subagents part, both on the service's own time, not the caller's;
    // the task is joined before the view is read.
    std::jthread task([&] {
      // An exception that left the thread's function would end the whole process, so all of them
      // become a state here.
      try {
        // The session's work place: the other worktree its agent works in, with the branch
        // that one follows; the input's directory when there is no session record.
        const base::Context ctx = ctx_.WithTimeout(timeout);
        std::pair<std::string, std::string> place{in.directory, ""};
        // Finding the work place and reading its changes share one context, and so one timeout.
        if (!in.session.ID.empty()) place = workPlace(ctx, in.session);
        *git = GitChanges(ctx, place.first, in.worktree, place.second);
      } catch (...) {
        git->State = State::UNAVAILABLE;
        git->Reason = kUnreadable;
      }
    });
    try {
      SubagentQuery q;
      q.harness = summary.Session ? summary.Session->Harness : in.session.Harness;
      q.conversation = in.conversation;
      q.directory = in.directory;
      q.live = summary.Runtime && (summary.Runtime->State == api::RuntimeState::STARTING ||
                                   summary.Runtime->State == api::RuntimeState::READY);
      // This context is made apart from the task's, so a slow git uses up none of the subagents'
      // time.
      ReadSubagents(ctx_.WithTimeout(timeout), opt_.Harnesses, opt_.Adapters, q, *subagents);
    } catch (...) {
      subagents->State = State::UNAVAILABLE;
      subagents->Reason = kUnreadable;
      subagents->Items.emplace();
    }
  }
  // The end of the block above joined the task, so nothing writes to git any more and the pointer
  // can be handed over without a lock.
  out->Git = std::move(git);
  out->Subagents = std::move(subagents);
  out->Tasks = std::make_shared<api::TaskActivity>(taskActivity(RuntimeOf(summary)));
  auto u = std::make_shared<api::SessionUsage>();
  u->Turns = static_cast<int32_t>(in.usage.Turns);
  u->Unknown = static_cast<int32_t>(in.usage.Unknown);
  u->Partial = static_cast<int32_t>(in.usage.Partial);
  u->Input = in.usage.Usage.Input;
  u->CacheRead = in.usage.Usage.CacheRead;
  u->CacheWrite = in.usage.Usage.CacheWrite;
  u->Output = in.usage.Usage.Output;
  u->Reasoning = in.usage.Usage.Reasoning;
  out->Usage = std::move(u);
  out->ObservedAt = NanoTime(core_.now());
  return out;
}

api::GitActivity GitChanges(const base::Context& ctx, const std::string& folder,
                            const std::optional<model::Worktree>& worktree,
                            const std::string& hint) {
  api::GitActivity g;
  g.State = State::UNAVAILABLE;
  // A context that has ended wins over the given reason, because a git command cut short by it
  // would otherwise look like an unreadable folder.
  auto fail = [&](const char* reason) {
    g.Reason = ctx.Done() ? kTimeout : reason;
    return g;
  };
  if (const char* barred = ChangesBarred(ctx, folder, worktree)) return fail(barred);
  const DiffBase from = DiffFrom(ctx, folder, worktree, hint, false);
  const std::optional<std::vector<std::string>> filters = NoFilters(ctx, folder);
  if (!filters) return fail(kUnreadable);
  std::optional<NewFilesIndex> index;
  try {
    index.emplace(NewFiles(ctx, folder, *filters));
  } catch (...) {
    return fail(IsDeadline(std::current_exception()) ? kTimeout : kUnreadable);
  }
  // The filter switches are -c options of git itself and must stand before the subcommand, so the
  // list starts with them.
  std::vector<std::string> args = *filters;
  // No external diff or textconv program runs, a rename counts as two files, and submodules are
  // left out. With -z paths come unquoted and end in a zero byte, and --end-of-options keeps the
  // base from being taken for an option.
  for (const char* a : {"diff", "--no-ext-diff", "--no-textconv", "--no-renames",
                        "--ignore-submodules=all", "--numstat", "-z", "--end-of-options"}) {
    args.push_back(a);
  }
  args.push_back(from.from);
  args.push_back("--");
  args.push_back(".");
  GitOutput diff = ActivityGitEnv(ctx, folder, index->env(), args);
  // The private index has served its purpose once the diff has run, so its temporary directory
  // goes now and not at the return.
  index.reset();
  if (diff.err) return fail(kUnreadable);
  NumstatCount n;
  const bool whole = CountNumstat(diff.out, n);
  g.Added = n.added;
  g.Removed = n.removed;
  g.Files = n.files;
  g.BinaryFiles = n.binary;
  // A bad record makes the part UNAVAILABLE, though the counts summed before it stay in the
  // answer.
  if (!whole) return fail(kUnreadable);
  g.State = State::AVAILABLE;
  return g;
}

HarnessFound ActivityHarness(const base::Context& ctx, harness::Table* table,
                             const std::string& name) {
  HarnessFound h;
  if (table == nullptr) return h;
  try {
    for (harness::Info& i : table->List(ctx)) {
      if (i.Name != name) continue;
      h.info = std::move(i);
      h.found = true;
      break;
    }
  } catch (...) {
    h.err = std::current_exception();
  }
  return h;
}

void ReadSubagents(const base::Context& ctx, harness::Table* table,
                   const harness::Adapters* adapters, const SubagentQuery& q,
                   api::SubagentActivity& out) {
  HarnessFound h = ActivityHarness(ctx, table, q.harness);
  if (h.err) {
    out.State = State::UNAVAILABLE;
    out.Reason = ctx.Done() ? kTimeout : kUnreadable;
    return;
  }
  // Leaves the caller's UNSUPPORTED in place; a harness that is not configured is no failure.
  if (!h.found) return;
  std::shared_ptr<harness::Adapter> adapter = adapters ? adapters->Find(h.info.Adapter) : nullptr;
  auto* reader = harness::Capability<harness::ActivityReader>(adapter);
  if (reader == nullptr) return;
  std::vector<harness::Subagent> found;
  try {
    found = reader->Subagents(
        ctx, harness::ActivitySpec{q.conversation, q.directory, h.info.Env, q.live});
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    out.State = State::UNAVAILABLE;
    // The order matters: a missing file met after the time ran out is still told as a timeout, and
    // only then is ENOENT told apart from other failures.
    out.Reason = IsDeadline(e) || ctx.Done() ? kTimeout
                 : IsNotExist(e)             ? kNoTranscript
                                             : kUnreadable;
    return;
  }
  out.State = State::AVAILABLE;
  std::vector<std::shared_ptr<api::SessionSubagent>> items;
  items.reserve(found.size());
  for (harness::Subagent& a : found) {
    auto item = std::make_shared<api::SessionSubagent>();
    item->ID = std::move(a.ID);
    item->Label = std::move(a.Label);
    item->Status = std::move(a.Status);
    // Empty strings, zero times and counts of zero mean the adapter did not know, so these fields
    // stay absent instead of showing an empty value.
    if (!a.RunID.empty()) item->RunID = std::move(a.RunID);
    if (!a.RunLabel.empty()) item->RunLabel = std::move(a.RunLabel);
    if (!a.Phase.empty()) item->Phase = std::move(a.Phase);
    if (!a.Model.empty()) item->Model = std::move(a.Model);
    item->StartedAt = ToldAt(a.StartedAt);
    item->EndedAt = ToldAt(a.EndedAt);
    if (a.Tokens > 0) item->Tokens = a.Tokens;
    if (a.Usage) {
      item->Usage = std::make_shared<api::SubagentUsage>();
      item->Usage->Input = a.Usage->Input;
      item->Usage->CacheRead = a.Usage->CacheRead;
      item->Usage->CacheWrite = a.Usage->CacheWrite;
      item->Usage->Output = a.Usage->Output;
    }
    if (a.ToolUses > 0) item->ToolUses = a.ToolUses;
    items.push_back(std::move(item));
  }
  // The list is built aside and put in last, so a failure while converting leaves no half-filled
  // list in the part.
  out.Items = std::move(items);
}

}  // namespace quav::session::service
