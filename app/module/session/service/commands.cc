// A session's slash-command palette: the host's own commands first, then the harness's as its run
// last reported them, or as the stored catalogue kept them for a session that is not running; the
// harness's reports kept on the run and in the catalogue; the probe whether the run's harness has
// goals turned off.
#include "app/module/session/service/commands.h"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/catalog.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/host_commands.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

namespace {

// How long the palette waits on the harness for its goals or hooks answer.
constexpr base::Duration kProbeWait = 2 * base::kSecond;

// How the palette shows one harness command: its group, its labels, and whether it is left out.
struct Annotation {
  // HarnessEntry copies this into the entry's Group. The views point at string literals, so the
  // constants below own no memory.
  std::string_view group;
  std::array<std::string_view, 2> tags;  // empty entries are none
  bool hidden = false;
};

// Rows of the table share these by address, so changing one changes the group, tags or visibility
// of each command that points at it.
constexpr Annotation kFree{"harness", {"free", ""}, false};
constexpr Annotation kFreeConfig{"harness", {"free", "config"}, false};
constexpr Annotation kModel{"harness", {"model", ""}, false};
constexpr Annotation kSkill{"skills", {"model", ""}, false};
// The empty group is not shown anywhere: ListCommands drops a hidden command before HarnessEntry
// would read its group and tags.
constexpr Annotation kHidden{"", {"", ""}, true};
// A command the table does not know.
constexpr Annotation kUnknown{"skills", {"maybe_model", ""}, false};

struct Annotated {
  std::string_view name;
  // Must not be null: AnnotationOf dereferences it unchecked.
  const Annotation* annotation;
};

// The harness commands the palette knows, read-only.
constexpr std::array<Annotated, 54> commandAnnotations{{
    {"context", &kFree},
    {"usage", &kFree},
    {"reload-plugins", &kFree},
    {"reload-skills", &kFree},
    {"status", &kFree},
    {"memory", &kFree},
    {"skills", &kFree},
    {"hooks", &kFree},
    {"permissions", &kFree},
    {"diff", &kFree},
    {"plan", &kFree},
    {"apps", &kFree},
    {"plugins", &kFree},
    {"pwd", &kFree},
    {"rollout", &kFree},
    {"output-style", &kFreeConfig},
    {"autocompact", &kFreeConfig},
    {"mcp", &kFreeConfig},
    {"rewind", &kFreeConfig},
    {"recap", &kModel},
    {"init", &kModel},
    {"insights", &kModel},
    {"team-onboarding", &kModel},
    {"security-review", &kModel},
    {"review", &kModel},
    {"goal", &kModel},
    {"btw", &kModel},
    {"deep-research", &kSkill},
    {"dataviz", &kSkill},
    {"update-config", &kSkill},
    {"verify", &kSkill},
    {"debug", &kSkill},
    {"code-review", &kSkill},
    {"simplify", &kSkill},
    {"batch", &kSkill},
    {"fewer-permission-prompts", &kSkill},
    {"doctor", &kSkill},
    {"loop", &kSkill},
    {"claude-api", &kSkill},
    {"workflow-authoring", &kSkill},
    {"run", &kSkill},
    {"run-skill-generator", &kSkill},
    {"plugin-authoring", &kSkill},
    {"color", &kHidden},
    {"auto-mode-setup", &kHidden},
    {"agents", &kHidden},
    {"fast", &kHidden},
    {"focus", &kHidden},
    {"heapdump", &kHidden},
    {"list-agents", &kHidden},
    {"__remote-workflow", &kHidden},
    {"workflow-launch-exec", &kHidden},
    {"design-consent", &kHidden},
    {"design-revoke", &kHidden},
}};

// Compares byte for byte and looks at the name alone, so "Model" or a command that merely has
// "review" as an alias gets kUnknown. The result refers to a constant and stays valid for the
// whole program.
const Annotation& AnnotationOf(std::string_view name) {
  for (const Annotated& a : commandAnnotations) {
    if (a.name == name) return *a.annotation;
  }
  return kUnknown;
}

// Drops the unused slots: {"free", ""} gives one tag, {"free", "config"} gives two, in that order.
std::vector<std::string> Tags(const std::array<std::string_view, 2>& tags) {
  std::vector<std::string> out;
  for (std::string_view t : tags) {
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The inverse of Reported. Both fill their target by position, so a field added to or moved in
// either struct has to be followed in both functions.
std::vector<model::CatalogCommand> Catalogued(const std::vector<harness::Command>& commands) {
  std::vector<model::CatalogCommand> out;
  out.reserve(commands.size());
  for (const harness::Command& c : commands) {
    out.push_back(model::CatalogCommand{c.Name, c.Description, c.ArgumentHint, c.Aliases});
  }
  return out;
}

std::vector<harness::Command> Reported(const std::vector<model::CatalogCommand>& stored) {
  std::vector<harness::Command> out;
  out.reserve(stored.size());
  for (const model::CatalogCommand& c : stored) {
    out.push_back(harness::Command{c.Name, c.Description, c.ArgumentHint, c.Aliases});
  }
  return out;
}

std::shared_ptr<api::SessionCommand> HostEntry(const HostCommand& row, const harness::Features& f) {
  auto c = std::make_shared<api::SessionCommand>();
  c->Name = std::string(row.name);
  // Set even when the row has no aliases, so that the caller sees an empty list and not a missing
  // one.
  c->Aliases.emplace();
  for (std::string_view a : row.aliases) {
    if (!a.empty()) c->Aliases->emplace_back(a);
  }
  c->Description = std::string(row.description);
  // The harness takes no instructions with its compaction: the host's compact takes none either.
  const bool hinted = !row.hint.empty() && (row.name != "compact" || f.CompactInstructions);
  // Without a hint the field stays unset, which callers can tell from an empty text.
  if (hinted) c->ArgumentHint = std::string(row.hint);
  c->Handler = api::CommandHandler::HOST;
  c->Group = "quav";
  c->Tags = Tags({row.tag, ""});
  return c;
}

std::shared_ptr<api::SessionCommand> HarnessEntry(const harness::Command& cmd,
                                                  const Annotation& a) {
  auto c = std::make_shared<api::SessionCommand>();
  c->Name = cmd.Name;
  c->Aliases = cmd.Aliases;
  c->Description = cmd.Description;
  if (!cmd.ArgumentHint.empty()) c->ArgumentHint = cmd.ArgumentHint;
  c->Handler = api::CommandHandler::HARNESS;
  c->Group = std::string(a.group);
  c->Tags = Tags(a.tags);
  return c;
}

}  // namespace

std::string ConfigKey(const harness::StringMap& env) {
  // Every pair is followed by a zero byte: the last, empty part puts one after the last pair, and
  // alone it leaves the digest of no data.
  std::vector<std::string> parts;
  // One more than the pairs, for the empty part that closes the list.
  parts.reserve(env.size() + 1);
  // The map's order decides the digest. {"A": "1", "B": "2"} gives the parts "A=1", "B=2" and "",
  // whichever pair was inserted first.
  for (const auto& [name, value] : env) parts.push_back(name + "=" + value);
  parts.emplace_back();
  return Hash8(parts);
}

// ---- the harness's reports ----

void Commands::keepCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                            const std::vector<harness::Command>& commands, base::Time at) {
  // Without a run there is neither a place to keep the report nor a folder and key to store it
  // under, so it is dropped.
  if (!run) return;
  std::string version;
  {
    // This scope has to end before putCatalog is called, because putCatalog takes stateMu itself.
    std::lock_guard lock(run->stateMu);
    // An empty report sets the optional too. From here on the palette treats the run as having
    // answered and does not turn to the stored catalogue.
    run->commands = commands;
    version = run->live.Version;
  }
  putCatalog(tx, run, version, at);
}

// Writes the kept list again under the new version. A run that has reported no commands is
// skipped; otherwise putCatalog would store an empty list as though the harness had reported one.
void Commands::versionCommands(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                               const std::string& version, base::Time at) {
  if (!run || version.empty()) return;
  bool reported = false;
  {
    std::lock_guard lock(run->stateMu);
    reported = run->commands.has_value();
  }
  if (reported) putCatalog(tx, run, version, at);
}

// Copies what it needs under the lock and writes to the store after releasing it, so that stateMu
// is not held during the write. The row's key is the run's harness, folder and config;
// ListCommands looks it up by the session's harness and folder and ConfigKey of the configured
// environment.
void Commands::putCatalog(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                          const std::string& version, base::Time at) {
  std::string harness_name, workdir, config;
  std::vector<model::CatalogCommand> commands;
  {
    std::lock_guard lock(run->stateMu);
    harness_name = run->harness;
    workdir = run->workdir;
    config = run->config;
    if (run->commands) commands = Catalogued(*run->commands);
  }
  dal::PutCatalog(tx, harness_name, workdir, config, version, commands, at);
}

// Gives a copy, so the caller can walk it without the lock. No value means no run or no report
// yet; an empty list means the harness reported no commands.
std::optional<std::vector<harness::Command>> Commands::runCommands(
    const std::shared_ptr<LiveRun>& run) {
  if (!run) return std::nullopt;
  std::lock_guard lock(run->stateMu);
  return run->commands;
}

// ---- the palette ----

bool Commands::isHost(const harness::Command& c, const harness::Features& f) {
  for (const HostCommand& row : kHostCommands) {
    if (!HostCommandOn(row, f)) continue;
    if (row.named(c.Name)) return true;
    for (const std::string& a : c.Aliases) {
      if (row.named(a)) return true;
    }
  }
  return false;
}

// The reader answers with a text that is empty while hooks are on. An adapter that cannot be asked
// counts as on, as a failed probe does.
bool Commands::hooksOff(const std::shared_ptr<harness::Adapter>& adapter, const std::string& folder,
                        const harness::Info& info) {
  auto* reader = harness::Capability<harness::NativeHooksReader>(adapter);
  if (reader == nullptr) return false;
  try {
    return !reader->NativeHooksOff(ctx_.WithTimeout(kProbeWait), info.Program, folder, info.Env)
                .empty();
  } catch (const std::exception&) {
    return false;  // no answer marks nothing
  }
}

// A definite answer, on or off, is kept on the run and spares later lists the probe. The lock is
// let go before the harness is asked, since that may take as long as kProbeWait.
bool Commands::goalsOff(const std::shared_ptr<LiveRun>& run) {
  if (!run) return false;
  {
    std::lock_guard lock(run->stateMu);
    if (run->goalsKnown) return run->goalsOff;
  }
  auto* goaler = harness::Capability<harness::Goaler>(run->run);
  if (goaler == nullptr) return false;
  bool off = false;
  // The goal itself is of no interest here: returning at all means goals are on.
  try {
    goaler->ReadGoal(ctx_.WithTimeout(kProbeWait));
  } catch (const std::exception& e) {
    // Any other failure is no answer: a later list asks again.
    if (!base::Is(e, harness::ErrGoalsOff)) return false;
    off = true;
  }
  setGoalsOff(run, off);
  return off;
}

// Both fields change under one lock, so goalsOff, which looks at goalsKnown first, cannot see a
// stale answer beside it.
void Commands::setGoalsOff(const std::shared_ptr<LiveRun>& run, bool off) {
  if (!run) return;
  std::lock_guard lock(run->stateMu);
  run->goalsKnown = true;
  run->goalsOff = off;
}

api::ListSessionCommandsResult Commands::ListCommands(const api::ListSessionCommandsRequest& req) {
  hostcontract::CheckID("id", req.ID);
  model::Session s;
  std::optional<model::Runtime> rt;
  try {
    // Session and runtime are read in one transaction, so that they belong to the same state of
    // the store.
    st_->Read([&](store::Tx& tx) {
      s = core_.load(tx, req.ID);
      rt = core_.current(tx, s);
    });
  } catch (...) {
    std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
  }

  api::ListSessionCommandsResult out;
  // Set before the early returns below, so a session without an adapter gets an empty list and not
  // null.
  out.Items.emplace();
  std::optional<harness::Info> entry;
  try {
    entry = core_.info(s.Harness);
  } catch (const std::exception& e) {
    throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
  }
  // Listed whether or not the entry is available: the palette shows what the harness offers.
  std::shared_ptr<harness::Adapter> adapter =
      entry && opt_.Adapters != nullptr ? opt_.Adapters->Find(entry->Adapter) : nullptr;
  if (!adapter) return out;

  const harness::Features f = adapter->Features();
  std::shared_ptr<LiveRun> run;
  bool busy = false;
  // Without a live runtime run stays null, which goalsOff takes as "not off" and runCommands as
  // "nothing reported".
  if (rt && rt->Live()) {
    run = core_.runOf(rt->ID);
    busy = rt->Readiness == model::Readiness::kBusy || rt->Readiness == model::Readiness::kWaiting;
  }

  for (const HostCommand& row : kHostCommands) {
    if (!HostCommandOn(row, f)) continue;
    std::shared_ptr<api::SessionCommand> c = HostEntry(row, f);
    // The name is tested before goalsOff, so the harness is probed for the goal row alone, and not
    // at all when the features leave that row out.
    if (busy && (row.name == "compact" || row.name == "clear")) {
      c->Unavailable = "busy";
    } else if (row.name == "goal" && goalsOff(run)) {
      c->Unavailable = "goals_off";
    }
    out.Items->push_back(std::move(c));
  }
  // The host's rows are complete here, and Stale stays false because there is no harness part that
  // could be out of date.
  if (!f.Commands) return out;

  std::optional<std::vector<harness::Command>> commands = runCommands(run);
  if (!commands) {
    // Set before the lookup: the list counts as stale even when nothing is stored.
    out.Stale = true;
    std::optional<dal::FoundCatalog> stored;
    try {
      st_->Read([&](store::Tx& tx) {
        // The key comes from the environment configured now, not from the one an earlier run was
        // started with.
        stored = dal::CatalogOf(tx, s.Harness, s.Workdir, ConfigKey(entry->Env));
      });
    } catch (...) {
      std::rethrow_exception(hostcontract::StoreErr(std::current_exception()));
    }
    commands = stored ? Reported(stored->Catalog.Commands) : std::vector<harness::Command>{};
  }
  for (const harness::Command& cmd : *commands) {
    const Annotation& a = AnnotationOf(cmd.Name);
    // The features are those the host rows were listed with, so a harness command gives way
    // exactly to the rows that are shown.
    if (a.hidden || cmd.Name.empty() || isHost(cmd, f)) continue;
    std::shared_ptr<api::SessionCommand> c = HarnessEntry(cmd, a);
    // A command named "goal" gets this far only while the host's goal row is off, since isHost
    // drops it otherwise.
    if (cmd.Name == "goal" && hooksOff(adapter, s.Workdir, *entry)) c->Unavailable = "hooks_off";
    out.Items->push_back(std::move(c));
  }
  return out;
}

}  // namespace quav::session::service
