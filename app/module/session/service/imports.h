// What the harnesses keep outside the host and what the host reads of it: the harness catalogue
// (the configured harnesses and the skills their adapters read, listings.cc), the models a
// profile draft's provider offers (profile_models.cc), the import of harness profiles
// (profile_imports.cc) and the import of the person's past conversations from the harnesses' own
// histories (import.cc, its steps in PastImport). The service owns one Imports, which reaches the
// service through its core (core.h); the harness table with its listings is the service's
// (Needs::Harnesses), and what an import of past conversations writes are archived sessions of
// the service's store, which it is told of through the core's notify.
//
// Lock order: `importing_` is held for the whole of a preview or an import of past
// conversations, so that one runs at a time; an import takes it after its command id's claim.
// Under it the import reads the histories on workers of its own, makes store transactions one at
// a time, and with none open calls the memory source and tells of changed sessions
// (the core's notify, which takes the service's `refs_.mu` and its leaf locks). Nothing else takes
// `importing_`. The listings, the profile models and the profile imports take no lock of their
// own; a profile import holds its command id's claim while the importer runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
#include "app/module/session/service/core.h"
#include "app/module/session/service/receipt/receipt.h"
#include "app/module/session/service/receipts.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace quav::api {
struct ImportConversationsRequest;
struct ImportConversationsResult;
struct ImportProfilesRequest;
struct ImportProfilesResult;
struct ListHarnessSkillsRequest;
struct ListHarnessSkillsResult;
struct ListHarnessesRequest;
struct ListHarnessesResult;
struct ListProfileModelsRequest;
struct ListProfileModelsResult;
struct PreviewProfileImportRequest;
struct PreviewProfileImportResult;
}  // namespace quav::api

namespace quav::session::harnesses {
class Harnesses;
}  // namespace quav::session::harnesses

namespace quav::session::service {

class Imports : private Part {
 public:
  // What the imports take of the rest of the service beyond its core (core.h): the harness table
  // with its listings and skills, which is the service's and outlives the Imports.
  // The settings it reads through the core: Harnesses, Adapters, DataDir, Memory, ServeOps,
  // ProfileImport, ProfileDraft, LauncherTimeout.
  struct Needs {
    harnesses::Harnesses* Harnesses = nullptr;
  };

  Imports(Core& core, Needs needs);
  Imports(const Imports&) = delete;
  Imports& operator=(const Imports&) = delete;

  // ---- the harness catalogue (listings.cc, profile_models.cc) ----
  api::ListHarnessesResult ListHarnesses(const api::ListHarnessesRequest& req);
  api::ListHarnessSkillsResult ListHarnessSkills(const api::ListHarnessSkillsRequest& req);
  api::ListProfileModelsResult ListProfileModels(const api::ListProfileModelsRequest& req);

  // ---- profile imports (profile_imports.cc) ----
  api::PreviewProfileImportResult PreviewProfileImport(const base::Context& ctx,
                                                       const api::PreviewProfileImportRequest& req);
  api::ImportProfilesResult ImportProfiles(const base::Context& ctx,
                                           const api::ImportProfilesRequest& req);

  // ---- past conversations (import.cc) ----
  api::ImportConversationsResult ImportConversations(const base::Context& ctx,
                                                     const api::ImportConversationsRequest& req);

 private:
  // The steps of one preview or import of past conversations (import.cc).
  friend class PastImport;

  harnesses::Harnesses& harnesses_;
  // Guards no data: held for the whole of a preview or an import of past conversations, so that
  // one runs at a time.
  std::mutex importing_;
};

}  // namespace quav::session::service
