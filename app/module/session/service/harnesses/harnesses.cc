/*
 * Answers which agent programs this host can run and what each can do, by joining the harness
 * table, the adapters and the launcher. A listing takes the table's rows, marks those without an
 * adapter, asks the launcher about each, reads program versions and turns adapter features into
 * capability words; on request, a last concurrent round fetches model lists. The skills calls need
 * only the table and the adapters. Version readings are kept in a map under a mutex, shared by the
 * listing and the device checks. The table may be absent, so callers test for it before they use
 * the shared listing step.
 */
#include "app/module/session/service/harnesses/harnesses.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <tuple>
#include <utility>

#include "app/internal/platform/process.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"

namespace quav::session::harnesses {

namespace {

// Each default stands in when the options give zero or a negative duration.
constexpr base::Duration kDefaultLauncherTimeout = 10 * base::kSecond;
constexpr base::Duration kDefaultVersionWait = 5 * base::kSecond;
// A device call answers descriptions of at most this many characters.
constexpr size_t kDescriptionMax = 1024;

// The mode vocabulary: the adapters' mode words as the API's modes.
api::AgentMode ModeNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, api::AgentMode> kModes[] = {
      {"plan", api::AgentMode::PLAN},         {"ask", api::AgentMode::ASK},
      {"edits", api::AgentMode::EDITS},       {"auto", api::AgentMode::AUTO},
      {"dont_ask", api::AgentMode::DONT_ASK}, {"bypass", api::AgentMode::BYPASS},
  };
  for (const auto& [word, mode] : kModes) {
    if (word == name) return mode;
  }
  // A word outside the table maps to UNSPECIFIED, which List drops, so a new adapter mode stays
  // out of the answer until it has a row here.
  return api::AgentMode::UNSPECIFIED;
}

// The capability words that each need their feature, in the order they are listed after
// "model".
std::vector<std::string> LaterWords(const harness::Features& f) {
  const std::pair<bool, const char*> words[] = {
      {f.Interrupt, "interrupt"},
      {f.Compact, "compact"},
      {f.CompactInstructions, "compact_instructions"},
      {f.LiveSettings, "live_settings"},
      {f.LiveMode, "live_mode"},
      {f.ModeKept, "mode_kept"},
      {f.Goals, "goal"},
      {f.Commands, "commands"},
      {f.Fork, "fork"},
  };
  std::vector<std::string> out;
  for (const auto& [set, word] : words) {
    if (set) out.emplace_back(word);
  }
  return out;
}

bool Has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The text cut to max characters, its last one an ellipsis, when it is longer.
std::string Shortened(const std::string& text, size_t max) {
  // The length is counted in characters, so text of many multi-byte characters may pass whole
  // although its bytes exceed max.
  if (base::RuneCount(text) <= max) return text;
  std::string_view rest = text;
  size_t bytes = 0;
  // Keeps max - 1 characters and leaves the last place to the ellipsis: "abcdef" with max 4 keeps
  // three and gives "abc…". Written as kept + 1 < max because max - 1 would wrap round for a max
  // of 0.
  for (size_t kept = 0; kept + 1 < max; ++kept) {
    size_t n = base::DecodeRune(rest.substr(bytes)).size;
    bytes += n;
  }
  return text.substr(0, bytes) + "…";
}

// A failed read goes into the entry's Error instead of being thrown, so that one adapter's
// unreadable folder does not cost the caller the other adapters' skills.
std::shared_ptr<api::HarnessSkills> ReadSkills(harness::SkillReader& reader,
                                               const harness::Info& info) {
  auto entry = std::make_shared<api::HarnessSkills>();
  entry->Harness = info.Name;
  entry->Adapter = info.Adapter;
  // Set before anything can fail: an entry that returns early with an Error still carries a list,
  // an empty one.
  entry->Skills.emplace();
  std::string root;
  try {
    root = reader.SkillsRoot();
  } catch (const std::exception& e) {
    entry->Error = std::string("its folder cannot be found: ") + e.what();
    return entry;
  }
  harness::SkillsRead read;
  try {
    read = reader.ReadSkills(root);
  } catch (const std::exception& e) {
    entry->Error = e.what();
    return entry;
  }
  entry->Folder = read.Folder;
  entry->More = read.More;
  // Name first, then path, so that two skills of the same name keep a steady order whatever order
  // the reader found them in.
  std::stable_sort(read.Skills.begin(), read.Skills.end(),
                   [](const harness::Skill& a, const harness::Skill& b) {
                     return std::tie(a.Name, a.Path) < std::tie(b.Name, b.Path);
                   });
  for (harness::Skill& s : read.Skills) {
    auto skill = std::make_shared<api::HarnessSkill>();
    skill->Name = std::move(s.Name);
    skill->Description = std::move(s.Description);
    skill->Path = std::move(s.Path);
    skill->Content = std::move(s.Content);
    // Left unset for a skill that was read without trouble, so presence of the field alone tells a
    // bad one.
    if (!s.Error.empty()) skill->Error = std::move(s.Error);
    entry->Skills->push_back(std::move(skill));
  }
  return entry;
}

}  // namespace

// A missing clock becomes the real one, and the scope is put on that clock, so clock_ has to be
// initialised before scope_. Without a scope in the options, a default context serves as the
// parent of the limits made here.
Harnesses::Harnesses(Options opt)
    : table_(opt.Harnesses),
      adapters_(opt.Adapters),
      launcher_(opt.Launcher),
      launcher_timeout_(opt.LauncherTimeout > base::Duration::zero() ? opt.LauncherTimeout
                                                                     : kDefaultLauncherTimeout),
      profile_named_(std::move(opt.ProfileNamed)),
      clock_(opt.Clock != nullptr ? opt.Clock : &base::RealTime()),
      scope_((opt.Scope != nullptr ? *opt.Scope : base::Context()).On(*clock_)),
      version_wait_(opt.VersionWait > base::Duration::zero() ? opt.VersionWait
                                                             : kDefaultVersionWait) {
  // Capabilities calls the launcher without a null test, unlike the table and the adapters, whose
  // absence is handled where they are used.
  if (launcher_ == nullptr) base::Fatal("harnesses: no launcher given");
}

// Runs before any member is destroyed. A model-list task can outlast the listing that started it,
// so tasks may still be open here.
Harnesses::~Harnesses() { tasks_.Close(); }

// Each call starts a fresh deadline, so the limit covers one question and not a whole listing:
// List over three harnesses uses one for the table and one for each launcher question, four in
// all.
base::Context Harnesses::Limited() const { return scope_.WithTimeout(launcher_timeout_); }

std::shared_ptr<harness::Adapter> Harnesses::AdapterOf(const harness::Info& info) const {
  return adapters_ != nullptr ? adapters_->Find(info.Adapter) : nullptr;
}

// Needs a table: it is used unchecked, and Info, List and VersionChecks test it first. The marks
// are made on the returned rows, so they last for this answer only.
std::vector<harness::Info> Harnesses::Listed(const base::Context& ctx) {
  std::vector<harness::Info> infos = table_->List(ctx);
  // Only an available harness is marked: one the table already refuses keeps its own reason.
  for (harness::Info& info : infos) {
    if (info.Available && !AdapterOf(info)) {
      info.Available = false;
      info.Reason = "this host has no " + info.Adapter + " adapter";
    }
  }
  return infos;
}

// Throws unless the launcher both knows the harness and speaks this host's contract version. The
// code is the caller's choice of how an unknown harness is refused; it plays no part in the other
// failures.
launcher::Capabilities Harnesses::Capabilities(const std::string& harness, api::Code code) {
  launcher::Capabilities caps;
  try {
    caps = launcher_->Capabilities(Limited(), harness);
  } catch (const std::exception& e) {
    // An unknown harness is an answer about the request, so it is refused against the "harness"
    // field; anything else thrown means no answer was had.
    if (base::Is(e, launcher::ErrUnknownHarness)) {
      throw fail::SessionLauncherUnknownHarness(harness)
          ->Refusal(code, "harness")
          .Because(std::current_exception());
    }
    throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
  }
  // Compared for equality, so a launcher with a later contract is refused just as one with an
  // earlier contract is.
  if (caps.ContractVersion != launcher::kContractVersion) {
    throw fail::SessionLauncherSpeaksContractVersionHost(caps.ContractVersion);
  }
  return caps;
}

// Empty both without a table and for a name the table lacks. A failed table read is thrown on, and
// Usable turns it into a refusal.
std::optional<harness::Info> Harnesses::Info(const std::string& name) {
  if (table_ == nullptr) return std::nullopt;
  for (harness::Info& info : Listed(Limited())) {
    // The rows belong to this loop alone, so the match can be moved out instead of copied.
    if (info.Name == name) return std::move(info);
  }
  return std::nullopt;
}

// Returning normally is the yes; each no is thrown with its own reason. It goes by the table and
// the adapters and does not ask the launcher about the harness; Capabilities does that.
void Harnesses::Usable(const std::string& name) {
  std::optional<harness::Info> info;
  try {
    info = Info(name);
  } catch (const std::exception& e) {
    throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
  }
  if (!info) throw fail::SessionHarnessNotConfigured(name);
  if (!info->Available) throw fail::SessionHarnessUnavailable(name, info->Reason);
}

std::string Harnesses::DefaultHarness() { return table_ != nullptr ? table_->Default() : ""; }

// Fills in as much as can be learnt: nothing for an adapter without Versioned, only the tested
// version when the program's own cannot be read, and a warning only once both are known.
Harnesses::VersionFacts Harnesses::versionFacts(harness::Adapter& adapter,
                                                const std::string& program) {
  VersionFacts facts;
  auto* versioned = harness::Capability<harness::Versioned>(adapter);
  if (versioned == nullptr) return facts;
  facts.tested = versioned->Tested();
  facts.version = VersionOf(program, versioned->VersionArgs());
  if (facts.version.empty()) return facts;
  if (Newer(facts.version, facts.tested)) {
    facts.warning = program + " " + facts.version + " is newer than " + facts.tested +
                    ", the version quav's adapter was checked against: sessions start, but "
                    "turns, messages or permission prompts may be misread until quav is updated";
  }
  // The supported range runs from oldest to tested. With oldest 1.5 and tested 2.0, a program at
  // 2.1 gets the warning above, one at 1.4 gets this one, and one at 1.7 gets none.
  if (auto* floored = harness::Capability<harness::Floored>(adapter)) {
    std::string oldest = floored->Oldest();
    if (Older(facts.version, oldest)) {
      facts.warning = program + " " + facts.version + " is older than " + oldest +
                      ", the oldest version quav supports: sessions start, but its background "
                      "work, turns or permission prompts may be misread until it is updated";
    }
  }
  return facts;
}

// Only a failed table read fails the whole call. Trouble with one harness, at the launcher or in
// its version probe, shows in that harness's item and the rest are still listed.
api::ListHarnessesResult Harnesses::List(const api::ListHarnessesRequest& req) {
  api::ListHarnessesResult result;
  result.Items.emplace();
  if (table_ == nullptr) return result;
  std::vector<harness::Info> infos;
  try {
    infos = Listed(Limited());
  } catch (const std::exception& e) {
    throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
  }
  const std::string default_name = table_->Default();
  auto& items = *result.Items;
  // Each pass pushes exactly one item, on the early continue too, because listHarnessModels pairs
  // items[i] with infos[i]. Skipping a row would give later harnesses another one's models.
  for (const harness::Info& info : infos) {
    auto item = std::make_shared<api::Harness>();
    item->Name = info.Name;
    item->Adapter = info.Adapter;
    item->Program = info.Program;
    item->Capabilities.emplace();
    item->IsDefault = info.Name == default_name;
    item->Availability =
        info.Available ? api::Availability::AVAILABLE : api::Availability::UNAVAILABLE;
    if (!info.Available) item->Reason = info.Reason;

    // Only whether the call throws matters; its answer and the code passed are not used. A
    // launcher that cannot be reached or speaks another contract therefore counts as not running
    // the harness.
    bool runs = true;
    try {
      Capabilities(info.Name, api::Code::INVALID_ARGUMENT);
    } catch (const std::exception&) {
      runs = false;
    }
    if (!runs) {
      // A harness that was already unavailable keeps the reason set above, which is the nearer
      // cause.
      if (info.Available) {
        item->Availability = api::Availability::UNAVAILABLE;
        item->Reason = "the launcher does not run this harness";
      }
      items.push_back(std::move(item));
      continue;
    }
    auto& words = *item->Capabilities;
    words = {"structured", "resume"};
    std::shared_ptr<harness::Adapter> adapter = AdapterOf(info);
    // Reading a version may run the program, so it is done for available harnesses only.
    if (adapter && info.Available) {
      VersionFacts facts = versionFacts(*adapter, info.Program);
      // An empty tested version means the adapter states none, and then there is no version or
      // warning to show either.
      if (!facts.tested.empty()) {
        item->Tested = facts.tested;
        if (!facts.version.empty()) item->Version = facts.version;
        if (!facts.warning.empty()) item->Warning = facts.warning;
      }
    }
    // Not tied to availability: a harness the launcher runs still lists what its adapter can do
    // when the table refuses it.
    if (adapter) {
      harness::Features f = adapter->Features();
      words.emplace_back("structured_supported");
      if (f.Messages) words.emplace_back("messages");
      if (f.HeldRequests) words.emplace_back("held_requests");
      if (!f.Efforts.empty()) item->Efforts = f.Efforts;
      std::vector<api::AgentMode> modes;
      for (const std::string& name : f.Modes) {
        if (api::AgentMode m = ModeNamed(name); m != api::AgentMode::UNSPECIFIED) {
          modes.push_back(m);
        }
      }
      if (!modes.empty()) item->Modes = std::move(modes);
      if (!info.Profiles.empty()) item->Profiles = info.Profiles;
      if (f.Model) {
        words.emplace_back("model");
        if (!f.Models.empty()) item->Models = f.Models;
      }
      for (std::string& w : LaterWords(f)) words.push_back(std::move(w));
    }
    items.push_back(std::move(item));
  }
  // Comes last because it chooses by the availability and the "model" word set above, and only on
  // request because it waits for the listers.
  if (req.GetModels()) listHarnessModels(infos, items, req.GetProfile());
  return result;
}

// Gives the environment and profile to list models under. No profile asked, no lookup function, a
// failed lookup and an unknown profile all fall back to the harness's own environment, so the
// listing goes on.
std::pair<harness::StringMap, std::optional<harness::Profile>> Harnesses::profiled(
    const std::string& profile, const harness::Info& info) {
  if (profile.empty() || !profile_named_) return {info.Env, std::nullopt};
  std::optional<harness::Profile> found;
  try {
    found = profile_named_(info.Name, profile);
  } catch (const std::exception&) {
    return {info.Env, std::nullopt};
  }
  if (!found) return {info.Env, std::nullopt};
  harness::StringMap env = info.Env;
  // The profile wins over the harness: {A=1, B=2} with a profile of {B=3, C=4} gives {A=1, B=3,
  // C=4}.
  for (const auto& [k, v] : found->Env) env[k] = v;
  return {std::move(env), std::move(found)};
}

// Starts one task per harness that can list its models, then gathers answers until all are in or
// the limit ends. Items are changed on the calling thread alone; the tasks only put answers in the
// queue.
void Harnesses::listHarnessModels(const std::vector<harness::Info>& infos,
                                  std::vector<std::shared_ptr<api::Harness>>& items,
                                  const std::string& profile) {
  struct Answer {
    size_t index = 0;
    bool answered = false;  // false: the lister failed and says nothing
    harness::ModelList list;
  };
  // The whole listing has one limit; leaving it by any way ends the scope of the listers still
  // running, whatever the service's scope does.
  std::stop_source done;
  struct Ender {
    std::stop_source& done;
    ~Ender() { done.request_stop(); }
  } ender{done};
  // Passes a stop of the service's scope on to done, so that one token ends the listers for either
  // cause.
  std::stop_callback relay(scope_.stop(), [&done] { done.request_stop(); });
  const base::Context limit =
      scope_.WithStop(done.get_token()).WithTimeout(launcher_timeout_).WithTimeout(kModelListWait);

  // Room for one answer per item, so that a late answer never holds up its task.
  auto answers = std::make_shared<base::Queue<Answer>>(std::max<size_t>(items.size(), 1));
  // Marks the items whose answer is still owed; it guards the count below and shows at the end who
  // never answered.
  std::vector<bool> pending(items.size(), false);
  size_t waiting = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    api::Harness& item = *items[i];
    if (item.Availability != api::Availability::AVAILABLE ||
        !Has(item.GetCapabilities(), "model")) {
      continue;
    }
    // Set before the adapter is asked, so a harness with no lister, or whose lister fails, keeps
    // this status along with the models from its features.
    item.ModelsStatus = "configured";
    std::shared_ptr<harness::Adapter> adapter = AdapterOf(infos[i]);
    if (!harness::Capability<harness::ModelLister>(adapter)) continue;
    auto [env, prof] = profiled(profile, infos[i]);
    // Everything the task uses is captured by value or shared pointer, since it may still run
    // after this call has returned and its locals are gone.
    bool started = tasks_.Start([adapter, limit, answers, i, program = infos[i].Program,
                                 env = std::move(env), prof = std::move(prof)](std::stop_token) {
      Answer a;
      a.index = i;
      try {
        a.list = harness::Capability<harness::ModelLister>(adapter)->ListModels(limit, program, env,
                                                                                prof);
        a.answered = true;
      } catch (const std::exception& e) {
        // The failure is logged and the answer still pushed, with answered false, so the gathering
        // below stops waiting for this harness at once.
        base::log::Default().Warn("harness model list failed", {base::log::Err("err", e)});
      }
      answers->TryPush(std::move(a));
    });
    // A task that did not start will never answer, so it is not counted; counting it would hold
    // the loop below until the limit.
    if (started) {
      pending[i] = true;
      ++waiting;
    }
  }

  while (waiting > 0) {
    std::optional<Answer> a = answers->Pop(limit);
    // Nothing popped: the wait is over, and items still pending keep their configured models.
    if (!a) break;
    if (a->index >= pending.size() || !pending[a->index]) continue;
    pending[a->index] = false;
    --waiting;
    // A failed lister has been counted off but must not overwrite the configured models with its
    // empty list.
    if (!a->answered) continue;
    api::Harness& item = *items[a->index];
    item.Models = std::move(a->list.Models);
    item.ModelLabels = std::move(a->list.Labels);
    item.ModelsStatus = std::move(a->list.Status);
    if (!a->list.Default.empty()) item.DefaultModel = std::move(a->list.Default);
    if (!a->list.Reason.empty()) item.ModelsReason = std::move(a->list.Reason);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i]) items[i]->ModelsReason = "the model list took longer than 4s";
  }
}

api::ListHarnessSkillsResult Harnesses::ListSkills(const api::ListHarnessSkillsRequest& req) {
  api::ListHarnessSkillsResult result;
  result.Harnesses.emplace();
  std::vector<harness::Info> infos;
  if (table_ != nullptr) {
    try {
      // Read straight from the table and not through Listed, as a harness's availability plays no
      // part in reading its skills.
      infos = table_->List(Limited());
    } catch (const std::exception& e) {
      throw fail::SessionHarnessTableCannotRead(e).Because(std::current_exception());
    }
  }
  const std::string& asked = req.GetHarness();
  // A harness asked for by name must exist and have an adapter that reads skills, or the call is
  // refused; without a name, those that read none are passed over quietly.
  if (!asked.empty()) {
    bool named = false;
    for (const harness::Info& info : infos) {
      if (info.Name != asked) continue;
      named = true;
      if (!harness::Capability<harness::SkillReader>(AdapterOf(info))) {
        throw fail::SessionHarnessReadsNoSkills(asked);
      }
    }
    if (!named) throw fail::SessionSkillsHarnessNotConfigured(asked);
  }
  std::vector<std::string> adapters_listed;
  for (const harness::Info& info : infos) {
    if (!asked.empty() && info.Name != asked) continue;
    std::shared_ptr<harness::Adapter> adapter = AdapterOf(info);
    auto* reader = harness::Capability<harness::SkillReader>(adapter);
    // One entry per adapter, named after the first harness using it: if a and b share an adapter,
    // a listing of all shows a. The name filter above runs first, so asking for b still gives b.
    if (reader == nullptr || Has(adapters_listed, info.Adapter)) continue;
    adapters_listed.push_back(info.Adapter);
    result.Harnesses->push_back(ReadSkills(*reader, info));
  }
  return result;
}

api::ListHarnessSkillsResult Harnesses::deviceSkills(const api::ListHarnessSkillsRequest& req) {
  try {
    return ListSkills(req);
  } catch (const fail::Error&) {
    // Passed on as it is, since it already says what was wrong, such as a harness not configured;
    // the handler below replaces the reason with a general one and keeps the original as the
    // cause.
    throw;
  } catch (const std::exception& e) {
    throw fail::SessionHarnessSkillsUnreadable("the harness skills")
        .Because(std::current_exception());
  }
}

// The short form of the listing: names and paths stay, contents go and descriptions are cut;
// AnswerSkill gives one skill with its content. ReadSkills makes new entries for each call, so
// they can be changed in place.
api::ListHarnessSkillsResult Harnesses::AnswerSkills() {
  api::ListHarnessSkillsResult result = deviceSkills({});
  for (const auto& entry : result.GetHarnesses()) {
    for (const auto& skill : entry->GetSkills()) {
      skill->Content.clear();
      skill->Description = Shortened(skill->Description, kDescriptionMax);
    }
  }
  return result;
}

api::HarnessSkills Harnesses::AnswerSkill(const api::DeviceHarnessSkillRequest& req) {
  if (req.Harness.empty()) throw fail::SessionHarnessRequired();
  if (req.Path.empty()) throw fail::SessionPathRequired();
  api::ListHarnessSkillsRequest one;
  one.Harness = req.Harness;
  api::ListHarnessSkillsResult result = deviceSkills(one);
  if (result.GetHarnesses().empty()) throw fail::SessionHarnessReadsNoSkillAsked(req.Harness);
  // A copy of the whole entry, so a folder that could not be read still comes back with its Error,
  // and with no skills.
  api::HarnessSkills entry = *result.GetHarnesses().front();
  std::vector<std::shared_ptr<api::HarnessSkill>> kept;
  for (const auto& skill : entry.GetSkills()) {
    // The path is only compared with those the reader listed and is not opened here. One that
    // matches none gives an entry with an empty list, not a refusal.
    if (skill->Path == req.Path) {
      kept.push_back(skill);
      break;
    }
  }
  entry.Skills = std::move(kept);
  // The flag spoke of the full listing, and this entry now holds one skill at most.
  entry.More = false;
  return entry;
}

// Reports only what could be established: a failed table read gives no checks, and a harness that
// is unavailable or whose version cannot be read is left out instead of being reported as failing.
std::vector<api::DeviceCheck> Harnesses::VersionChecks(const base::Context& ctx) {
  std::vector<api::DeviceCheck> checks;
  if (table_ == nullptr) return checks;
  std::vector<harness::Info> infos;
  try {
    infos = Listed(ctx);
  } catch (const std::exception&) {
    return checks;
  }
  for (const harness::Info& info : infos) {
    // Looked at between harnesses because each may need a probe; the checks made so far are still
    // returned.
    if (ctx.Done()) break;
    if (!info.Available) continue;
    std::shared_ptr<harness::Adapter> adapter = AdapterOf(info);
    auto* versioned = harness::Capability<harness::Versioned>(adapter);
    auto* floored = harness::Capability<harness::Floored>(adapter);
    // Both are needed: one to read the program's version, the other for the oldest version to hold
    // it against.
    if (versioned == nullptr || floored == nullptr) continue;
    std::string version = VersionOf(info.Program, versioned->VersionArgs());
    if (version.empty()) continue;
    std::string oldest = floored->Oldest();
    api::DeviceCheck check;
    check.Name = "harness." + info.Name;
    check.Ok = !Older(version, oldest);
    check.Harness = info.Name;
    check.Version = version;
    check.Required = oldest;
    check.Command = floored->UpdateCommand();
    checks.push_back(std::move(check));
  }
  return checks;
}

// Gives an empty string for every failure, which callers take as version unknown. The program is
// run only when its path and modification time have not been seen before, so an updated program is
// probed again.
std::string Harnesses::VersionOf(const std::string& program, const std::vector<std::string>& args) {
  const char* path_env = std::getenv("PATH");
  std::string path;
  try {
    path = platform::LookPath(program, path_env != nullptr ? path_env : "");
  } catch (const std::exception&) {
    return {};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  // The time is kept to the nanosecond, so two writes within one second still differ: 5 s and 20
  // ns become 5000000020. The cast comes before the multiplication so that the product is worked
  // out in 64 bits.
  VersionKey key{path, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  }
  // Outside the lock: two callers may probe one program at once, and the later answer stays.
  std::string version = VersionIn(ProbeOutput(path, program, args, version_wait_, *clock_));
  std::lock_guard lock(mu_);
  // An empty result is kept as well, so a program that gave no readable version is not run again
  // until its path or modification time changes.
  seen_[key] = version;
  return version;
}

}  // namespace quav::session::harnesses
