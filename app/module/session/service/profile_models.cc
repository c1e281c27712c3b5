// The models a profile draft's provider offers, asked with the draft's own key while the person
// edits a profile that is not saved yet. Nothing is written and no command id is claimed.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/imports.h"
#include "app/module/session/service/options.h"
#include "base/context.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

api::ListProfileModelsResult Imports::ListProfileModels(const api::ListProfileModelsRequest& req) {
  if (req.Harness.empty()) throw fail::SessionNameHarnessWhoseModelsListed();
  if (!req.Profile) throw fail::SessionGiveProfileDraftModelsListed();
  if (!opt_.ProfileDraft) throw fail::SessionHostDoesNotListModels();

  std::optional<harness::Info> entry;
  try {
    entry = core_.info(req.Harness);
  } catch (const std::exception& e) {
    throw fail::SessionLauncherCannotReached(e).Because(std::current_exception());
  }
  if (!entry) throw fail::SessionProfileHarnessNotConfigured(req.Harness);
  // An entry the listing marks unavailable is still asked: the person may be setting up the
  // very profile that makes it usable.
  std::shared_ptr<harness::Adapter> adapter =
      opt_.Adapters != nullptr ? opt_.Adapters->Find(entry->Adapter) : nullptr;
  auto* lister = harness::Capability<harness::ModelLister>(adapter);
  if (lister == nullptr) throw fail::SessionHarnessListsNoModels(entry->Name);

  std::optional<harness::Profile> profile;
  try {
    profile = opt_.ProfileDraft(entry->Name, entry->Adapter, req.Profile.get());
  } catch (const std::exception& e) {
    throw fail::SessionProfileDraftBad(e).Because(std::current_exception());
  }

  harness::StringMap env = entry->Env;
  if (profile) {
    for (const auto& [k, v] : profile->Env) env[k] = v;
  }
  // The service's life bounds the ask too, so a stopping host does not wait on a provider.
  const base::Context limit =
      ctx_.WithTimeout(opt_.LauncherTimeout).WithTimeout(harnesses::kModelListWait);
  harness::ModelList list = lister->ListModels(limit, entry->Program, env, profile);

  api::ListProfileModelsResult r;
  r.Models = std::move(list.Models);
  r.ModelLabels = std::move(list.Labels);
  if (!list.Default.empty()) r.DefaultModel = std::move(list.Default);
  r.ModelsStatus = std::move(list.Status);
  if (!list.Reason.empty()) r.ModelsReason = std::move(list.Reason);
  return r;
}

}  // namespace quav::session::service
