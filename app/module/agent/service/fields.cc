// The pieces every agent write and read shares: the name rule, the request values as stored ones,
// the field checks with the folder and scope checks, the defaulting write, the packing into the
// API record, and the definition document.
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/internal/contract/contract.h"
#include "app/internal/platform/home.h"
#include "app/module/agent/dal/dal.h"
#include "app/module/agent/model/model.h"
#include "app/module/agent/service/internal.h"
#include "app/module/agent/service/service.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/agent.h"

namespace quav::agent::service {

namespace {

using internal::HexID;

// Counted in code points after trimming, not in bytes: 64 two-byte letters pass, 65 do not.
constexpr size_t kNameMax = 64;
// These three limits are inclusive: a description of 500 characters passes and one of 501 is
// refused.
constexpr int64_t kDescriptionMax = 500;
constexpr int64_t kInstructionsMax = 20000;
constexpr int64_t kScopeMax = 50;

// The six mode names, in the order in which failures list them.
constexpr std::string_view kModes[] = {"plan", "ask", "edits", "auto", "dont_ask", "bypass"};
// Nothing ties this text to kModes, so a mode added or moved there has to be changed here too.
constexpr std::string_view kModesText = "plan, ask, edits, auto, dont_ask, bypass";

// Builds the lists shown in failures: "low" and "high" give "low, high". No items give an empty
// text, which is why callers choose another failure for an empty list.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bool Contains(const std::vector<std::string>& items, std::string_view s) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

// What a stat(2) of the path finds: a folder, something else, or nothing (any failure).
enum class Found { kFolder, kOther, kNothing };
// stat follows symbolic links, so a link to a folder counts as a folder, while a path that may not
// be searched counts as nothing.
Found Look(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Found::kNothing;
  return S_ISDIR(st.st_mode) ? Found::kFolder : Found::kOther;
}

// The definition document. Keys in this order; all but harness left out when empty. The last
// five are read and dropped.
struct DefinitionOf {
  std::string description;
  std::string harness;
  std::string instructions;
  std::string effort;
  std::string model;
  std::string mode;
  // Listed although unused, because the reader refuses unknown keys: without these five members a
  // definition that still carries one would fail as malformed.
  std::string access;
  std::string approve;
  std::string sessions;
  std::string after;
  int64_t max_tasks = 0;

  static constexpr auto kJsonMembers = std::tuple{
      base::record_json::Member{"description", &DefinitionOf::description,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"harness", &DefinitionOf::harness},
      base::record_json::Member{"instructions", &DefinitionOf::instructions,
                                base::record_json::kOmitEmpty},
      base::record_json::Member{"effort", &DefinitionOf::effort, base::record_json::kOmitEmpty},
      base::record_json::Member{"model", &DefinitionOf::model, base::record_json::kOmitEmpty},
      base::record_json::Member{"mode", &DefinitionOf::mode, base::record_json::kOmitEmpty},
      base::record_json::Member{"access", &DefinitionOf::access, base::record_json::kOmitEmpty},
      base::record_json::Member{"approve", &DefinitionOf::approve, base::record_json::kOmitEmpty},
      base::record_json::Member{"sessions", &DefinitionOf::sessions, base::record_json::kOmitEmpty},
      base::record_json::Member{"after", &DefinitionOf::after, base::record_json::kOmitEmpty},
      base::record_json::Member{"max_tasks", &DefinitionOf::max_tasks,
                                base::record_json::kOmitEmpty},
  };
};

}  // namespace

// Judges the trimmed name but hands nothing back, so a caller that stores the name has to trim it
// itself. The UTF-8 check comes before the loop, which decodes one code point at a time.
bool ValidName(std::string_view name) {
  std::string_view t = base::TrimUnicodeSpace(name);
  if (t.empty() || !base::ValidUTF8(t)) return false;
  // A name is a segment of the agent's own paths: "." and ".." are none, so an agent named so
  // could never be read, edited or deleted.
  if (t == "." || t == "..") return false;
  size_t count = 0;
  while (!t.empty()) {
    // Counted before decoding, so the loop stops at the 65th code point however long the name is.
    if (++count > kNameMax) return false;
    base::Rune r = base::DecodeRune(t);
    t.remove_prefix(r.size);
    if (r.value == '.' || r.value == '_' || r.value == '-') continue;
    // Letters, marks and numbers of any script pass by their Unicode category. Marks are needed
    // for accents written as a separate code point; spaces, slashes, colons and emoji fall outside
    // the mask.
    if ((U_GET_GC_MASK(static_cast<UChar32>(r.value)) &
         (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) {
      return false;
    }
  }
  return true;
}

// A null entry becomes an empty one instead of being dropped, so it keeps its place and checkScope
// later refuses it for its empty project id.
std::vector<model::ScopeEntry> ScopeOf(const std::vector<std::shared_ptr<api::AgentScope>>& scope) {
  std::vector<model::ScopeEntry> out;
  out.reserve(scope.size());
  for (const std::shared_ptr<api::AgentScope>& s : scope) {
    model::ScopeEntry e;
    if (s) {
      e.Org = base::TrimUnicodeSpace(s->GetOrgID());
      e.Project = base::TrimUnicodeSpace(s->GetProjectID());
      e.Subject = base::TrimUnicodeSpace(s->GetSubjectID());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The empty text means no decision was given; checkFields and put turn it into "trust". The switch
// has no default, so a number outside the enum falls through to the failure, which names the
// caller's field.
std::string TrustNamed(std::string_view field, api::TrustDecision t) {
  switch (t) {
    case api::TrustDecision::UNSPECIFIED:
      return "";
    case api::TrustDecision::TRUST:
      return "trust";
    case api::TrustDecision::DISTRUST:
      return "distrust";
  }
  throw fail::AgentFolderTrustUnknown(field);
}

// Only these six values travel in the document. The name, folder, profile, scope, skills and
// folder trust stay out of it.
std::string Definition(const model::Agent& a) {
  DefinitionOf d;
  d.description = a.Description;
  d.harness = a.Harness;
  d.instructions = a.Instructions;
  d.effort = a.Effort;
  d.model = a.Model;
  d.mode = a.Mode;
  return base::record_json::Encode(d);
}

// The reverse of Definition: the fields outside the document keep their defaults, so the caller
// has to supply the name and the folder before the agent can pass checkFields.
model::Agent FromDefinition(std::string_view text) {
  DefinitionOf d;
  try {
    // The first value of the text; what follows it is not read.
    base::json::Reader r(text);
    base::record_json::ReadOptions opts;
    opts.root = "the definition";
    base::record_json::Read(r, d, "", opts);
  } catch (const std::exception& e) {
    // Syntax errors, wrong types and unknown keys all end as this one typed failure, which carries
    // the decoder's own message.
    throw fail::AgentDefinitionMalformed(e);
  }
  model::Agent a;
  a.Description = std::move(d.description);
  a.Harness = std::move(d.harness);
  a.Instructions = std::move(d.instructions);
  a.Effort = std::move(d.effort);
  a.Model = std::move(d.model);
  a.Mode = std::move(d.mode);
  return a;
}

// Normalises the agent in place and throws at the first failure, so the order of the checks
// decides which one a caller sees when several fields are wrong. Fields before the failing one may
// already be changed.
void Service::checkFields(model::Agent& a) {
  if (!opt_.Harnesses) throw fail::AgentHostRunsNoSessionsSo();

  a.Workdir = checkWorkdir(a.Workdir);

  a.Mode = base::TrimUnicodeSpace(a.Mode);
  if (!a.Mode.empty() &&
      std::find(std::begin(kModes), std::end(kModes), a.Mode) == std::end(kModes)) {
    throw fail::AgentModeUnknown(kModesText);
  }

  checkSkills(a.SkillIDs);

  a.Scope = checkScope(std::move(a.Scope));

  // The harness name is looked up as it stands, without trimming: " claude" is not "claude".
  std::optional<HarnessTakes> takes = opt_.Harnesses(a.Harness);
  if (!takes) throw fail::AgentNoSuchHarness(a.Harness);

  // An empty list of modes means the harness takes any of the six. Profiles and efforts work the
  // other way: an empty list there refuses every value.
  if (!a.Mode.empty() && !takes->Modes.empty() && !Contains(takes->Modes, a.Mode)) {
    throw fail::AgentHarnessHasNoModeRuns(a.Harness, a.Mode, Join(takes->Modes));
  }

  if (!a.Profile.empty() && !Contains(takes->Profiles, a.Profile)) {
    if (takes->Profiles.empty()) throw fail::AgentNoProfilesForHarness(a.Harness);
    throw fail::AgentNoSuchProfile(a.Profile, a.Harness, Join(takes->Profiles));
  }

  // The model's own form is checked and normalised first, so a malformed model is reported as such
  // even for a harness that takes none.
  a.Model = hostcontract::Model("model", a.Model);
  if (!a.Model.empty() && !takes->Model) throw fail::AgentHarnessDeviceTakesNoModel(a.Harness);

  a.Effort = base::TrimUnicodeSpace(a.Effort);
  if (!a.Effort.empty() && !Contains(takes->Efforts, a.Effort)) {
    if (takes->Efforts.empty()) throw fail::AgentHarnessTakesNoEffortLevel(a.Harness);
    throw fail::AgentHarnessTakesEffortNoneDefault(a.Harness, Join(takes->Efforts));
  }

  if (base::RuneCount(a.Description) > static_cast<size_t>(kDescriptionMax)) {
    throw fail::AgentDescriptionOverCharacters(kDescriptionMax);
  }
  if (base::RuneCount(a.Instructions) > static_cast<size_t>(kInstructionsMax)) {
    throw fail::AgentInstructionsOverCharacters(kInstructionsMax);
  }

  // Filled in last, since the checks above read an empty mode as "not given".
  if (a.Mode.empty()) a.Mode = "ask";
  if (a.FolderTrust.empty()) a.FolderTrust = "trust";
}

// Returns the cleaned absolute path of an existing folder. It is more than a check: a missing
// folder below the home folder is created.
std::string Service::checkWorkdir(const std::string& folder) {
  std::string path(base::TrimUnicodeSpace(folder));
  if (path.empty()) throw fail::AgentWorkdirMissing();

  // The home folder, cleaned; none when it is not known.
  std::optional<std::string> home;
  try {
    // A failure to find the home folder is swallowed on purpose of the flow below: home stays
    // unset, "~" is then not expanded, and absolute paths to existing folders still work.
    std::string h = opt_.Home ? opt_.Home() : platform::HomeDir();
    if (!h.empty()) home = base::CleanPath(h);
  } catch (const std::exception&) {
  }

  // Only "~" alone or before a separator stands for the home folder. "~/work" joins "/work" to it,
  // while "~work" stays as it is and is refused as not absolute.
  if (path[0] == '~' && home && (path.size() == 1 || path[1] == '/' || path[1] == '\\')) {
    path = base::JoinPath(*home, std::string_view(path).substr(1));
  }
  if (!base::IsAbsPath(path)) throw fail::AgentWorkdirNotAbsolute(path);

  // Cleaning has to come before the comparison with the home folder: with home /h/u, the path
  // /h/u/../x becomes /h/x and no longer begins with /h/u/.
  std::string w = base::CleanPath(path);
  switch (Look(w)) {
    case Found::kFolder:
      return w;
    case Found::kOther:
      throw fail::AgentNotFolder(w);
    case Found::kNothing:
      break;
  }
  // A missing folder is made only strictly below the home folder.
  if (home && w != *home && w.starts_with(*home + "/")) {
    // The slash in the condition keeps out neighbours that share a beginning: with home /h/u,
    // /h/user/x does not match. A failure to create falls through to the same refusal as a missing
    // folder elsewhere.
    try {
      base::MakeDirs(w, 0755);
      return w;
    } catch (const std::exception&) {
    }
  }
  throw fail::AgentNoFolderDevice(w);
}

// Checks the entries in the order given, so the first bad one is reported, and returns them
// sorted.
std::vector<model::ScopeEntry> Service::checkScope(std::vector<model::ScopeEntry> scope) {
  if (static_cast<int64_t>(scope.size()) > kScopeMax) {
    throw fail::AgentScopeHoldsAtMostEntries(kScopeMax, static_cast<int64_t>(scope.size()));
  }
  for (size_t i = 0; i < scope.size(); ++i) {
    const model::ScopeEntry& e = scope[i];
    // An entry is either an organization alone, or a project with an optional subject.
    if (!e.Org.empty()) {
      if (!HexID(e.Org, "or_")) throw fail::AgentOrganizationIdMalformed(e.Org);
      if (!e.Project.empty() || !e.Subject.empty())
        throw fail::AgentOrganizationEntryNamesProjectOrSubject();
    } else if (!HexID(e.Project, "pr_")) {
      // An empty entry and a subject without a project end here as well, since their project id is
      // empty.
      throw fail::AgentProjectIdMalformed(e.Project);
    }
    if (!e.Subject.empty() && !HexID(e.Subject, "sj_"))
      throw fail::AgentSubjectIdMalformed(e.Subject);
    // Looks only at the entries before this one, so the second of a pair is the one refused. With
    // at most 50 entries that is at most 1225 comparisons.
    if (std::find(scope.begin(), scope.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        scope.begin() + static_cast<std::ptrdiff_t>(i)) {
      std::string detail = !e.Org.empty()      ? e.Org
                           : e.Subject.empty() ? e.Project
                                               : e.Project + "/" + e.Subject;
      throw fail::AgentScopeNamesTwice(detail);
    }
  }
  // Gives equal scopes one stored order whatever order they came in. Project entries have an empty
  // Org and so sort before organization entries.
  std::sort(scope.begin(), scope.end(), [](const model::ScopeEntry& a, const model::ScopeEntry& b) {
    return std::tie(a.Org, a.Project, a.Subject) < std::tie(b.Org, b.Project, b.Subject);
  });
  return scope;
}

// Repeats the defaults of checkFields for agents written without it. The agent is taken by value,
// so the caller's own is not changed.
void Service::put(store::Tx& tx, model::Agent a) {
  if (a.Mode.empty()) a.Mode = "ask";
  if (a.FolderTrust.empty()) a.FolderTrust = "trust";
  dal::Put(tx, a);
}

api::HostedAgent Service::pack(const model::Agent& a) {
  api::HostedAgent h;
  h.Name = a.Name;
  h.Description = a.Description;
  h.Harness = a.Harness;
  h.Instructions = a.Instructions;
  {
    // Held only for the look at serving_, so the stat below runs without the lock. The caller must
    // not hold mu_, which cannot be locked twice.
    std::lock_guard<std::mutex> l(mu_);
    h.Listed = Contains(serving_, a.Name);
  }
  // One problem is reported, the stored one first. The folder is looked at on each call, so this
  // problem comes and goes with the folder without a write.
  if (!a.Problem.empty()) {
    h.Problem = a.Problem;
  } else if (a.Workdir.empty()) {
    h.Problem = "it has no folder to start in: edit it to give one";
  } else if (Look(a.Workdir) != Found::kFolder) {
    h.Problem = "its folder " + a.Workdir + " is no longer on this device";
  }
  h.CreatedAt = hostcontract::Timestamp(base::FromUnixMilli(a.Created));
  h.UpdatedAt = hostcontract::Timestamp(base::FromUnixMilli(a.Updated));
  h.Paused = a.Paused;
  if (!a.Effort.empty()) h.Effort = a.Effort;
  if (!a.Model.empty()) h.Model = a.Model;
  if (!a.Profile.empty()) h.Profile = a.Profile;
  h.Workdir = a.Workdir;
  // A stored mode without an API name is shown as ASK.
  h.Mode = hostcontract::ModeOf(a.Mode).value_or(api::AgentMode::ASK);
  if (!a.Scope.empty()) {
    h.Scope.emplace();
    for (const model::ScopeEntry& e : a.Scope) {
      auto s = std::make_shared<api::AgentScope>();
      // Set even when empty, as for an organization entry; the organization and subject are left
      // unset instead.
      s->ProjectID = e.Project;
      if (!e.Org.empty()) s->OrgID = e.Org;
      if (!e.Subject.empty()) s->SubjectID = e.Subject;
      h.Scope->push_back(std::move(s));
    }
  }
  // Anything but "distrust" is sent as TRUST, the empty text included.
  h.FolderTrust =
      a.FolderTrust == "distrust" ? api::TrustDecision::DISTRUST : api::TrustDecision::TRUST;
  h.SkillIds = a.SkillIDs;
  return h;
}

}  // namespace quav::agent::service
