// What the session service says about the harnesses this host can run: each configured
// harness with its adapter, whether it is usable and why not, the capability words the clients
// switch features on, the installed program's version facts, efforts, modes, profiles and, on
// request, its models; the skills each adapter reads, for this host's API and for the device
// calls of other devices; and the start-up check of installed programs against the oldest
// version their adapters support.
//
// The session service owns one Harnesses and calls it from any of its tasks. The harness table,
// the adapters' readers and the launcher are called with no lock of this object held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/launcher/launcher.h"
#include "app/module/session/service/harnesses/version.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/tasks.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::harnesses {

struct Options {
  harness::Table* Harnesses = nullptr;  // may be null: no harnesses
  const harness::Adapters* Adapters = nullptr;
  launcher::Launcher* Launcher = nullptr;  // required
  base::Duration LauncherTimeout{};        // 10 s when not positive
  // (harness, profile name) -> the profile, or nothing; may be empty.
  std::function<std::optional<harness::Profile>(const std::string&, const std::string&)>
      ProfileNamed;
  const base::Context* Scope = nullptr;  // the service's root scope; copied at construction
  base::TimeSource* Clock = nullptr;     // null: the real clock
  base::Duration VersionWait{};          // the probe's limit; 5 s when not positive
};

// How long a listing waits for the adapters' model lists.
inline constexpr base::Duration kModelListWait = 4 * base::kSecond;

class Harnesses {
 public:
  explicit Harnesses(Options opt);
  // Waits for model listings that still run; their scopes have ended.
  ~Harnesses();
  Harnesses(const Harnesses&) = delete;
  Harnesses& operator=(const Harnesses&) = delete;

  // The launcher's contract version and resume flag for the harness. A harness the launcher
  // does not know is refused with `code` (INVALID_ARGUMENT for create and list,
  // FAILED_PRECONDITION for start, open and resume) on the field "harness"; any other launcher
  // failure is session.launcher_cannot_reached, another contract version
  // session.launcher_speaks_contract_version_host.
  launcher::Capabilities Capabilities(const std::string& harness, api::Code code);

  // The configured harness of that name, unavailable when its adapter is not registered;
  // nothing when there is none. A failure to list the table is thrown unchanged.
  std::optional<harness::Info> Info(const std::string& name);

  // Returns when the harness exists and is usable; else throws its refusal.
  void Usable(const std::string& name);

  // The table's default harness; empty without a table.
  std::string DefaultHarness();

  api::ListHarnessesResult List(const api::ListHarnessesRequest& req);

  // The skills of each adapter that reads them, listed once under the first harness using it.
  api::ListHarnessSkillsResult ListSkills(const api::ListHarnessSkillsRequest& req);
  // The device call "harness.skills": every harness's skills without their content.
  api::ListHarnessSkillsResult AnswerSkills();
  // The device call "harness.skill": one harness's skill at the path, whole.
  api::HarnessSkills AnswerSkill(const api::DeviceHarnessSkillRequest& req);

  // The start-up check "harness versions": one check per available harness whose adapter
  // knows both the version it was tested with and the oldest it supports, and whose program
  // told its version. Never fails; stops early once ctx ends.
  std::vector<api::DeviceCheck> VersionChecks(const base::Context& ctx);

  // The version the program prints when run with the arguments, found on the search path;
  // empty when it is not there or prints none. One probe per program file and modification
  // time for the life of this object.
  std::string VersionOf(const std::string& program, const std::vector<std::string>& args);

 private:
  struct VersionFacts {
    std::string version;
    std::string tested;
    std::string warning;
  };

  base::Context Limited() const;
  // The table's harnesses, each without a registered adapter marked unavailable.
  std::vector<harness::Info> Listed(const base::Context& ctx);
  std::shared_ptr<harness::Adapter> AdapterOf(const harness::Info& info) const;
  VersionFacts versionFacts(harness::Adapter& adapter, const std::string& program);
  void listHarnessModels(const std::vector<harness::Info>& infos,
                         std::vector<std::shared_ptr<api::Harness>>& items,
                         const std::string& profile);
  std::pair<harness::StringMap, std::optional<harness::Profile>> profiled(
      const std::string& profile, const harness::Info& info);
  api::ListHarnessSkillsResult deviceSkills(const api::ListHarnessSkillsRequest& req);

  harness::Table* const table_;
  const harness::Adapters* const adapters_;
  launcher::Launcher* const launcher_;
  const base::Duration launcher_timeout_;
  const std::function<std::optional<harness::Profile>(const std::string&, const std::string&)>
      profile_named_;
  base::TimeSource* const clock_;
  const base::Context scope_;  // the root scope, measured on clock_
  const base::Duration version_wait_;

  struct VersionKey {
    std::string path;
    int64_t mod = 0;  // nanoseconds since the epoch
    auto operator<=>(const VersionKey&) const = default;
  };
  std::mutex mu_;  // guards seen_
  std::map<VersionKey, std::string> seen_;

  base::Tasks tasks_;  // the model listings still running; last, as they may outlive a call
};

}  // namespace quav::session::harnesses
