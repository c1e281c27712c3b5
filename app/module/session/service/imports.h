// What the harnesses keep outside the host and what the host reads of it: the harness catalogue
// (the configured harnesses and the skills their adapters read, listings.cc), the models a
// profile draft's provider offers (profile_models.cc), the import of harness profiles
// (profile_imports.cc) and the import of the person's past conversations from the harnesses' own
// histories (import.cc, its steps in PastImport). The service owns one Imports and gives it what
// it needs of the rest (Imports::Needs); the harness table with its listings is the service's
// (Needs::Harnesses), and what an import of past conversations writes are archived sessions of
// the service's store, which it is told of through Needs::Notify.
//
// Lock order: `importing_` is held for the whole of a preview or an import of past
// conversations, so that one runs at a time; an import takes it after its command id's claim.
// Under it the import reads the histories on workers of its own, makes store transactions one at
// a time, and with none open calls the memory source and tells of changed sessions
// (Needs::Notify, which takes the service's `refs_.mu` and its leaf locks). Nothing else takes
// `importing_`. The listings, the profile models and the profile imports take no lock of their
// own; a profile import holds its command id's claim while the importer runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/module/session/harness/harness.h"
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

namespace quav::store {
class Store;
}  // namespace quav::store

namespace quav::session::service {

struct Options;

class Imports : private ReceiptedWrites {
 public:
  // What the imports take of the rest of the service. The store, the options, the log, the
  // context, the receipts and the harness table are the service's and outlive the Imports; the
  // calls go back into the service.
  struct Needs {
    store::Store* Store = nullptr;
    // The settings it reads (Harnesses, Adapters, DataDir, Memory, ServeOps, ProfileImport,
    // ProfileDraft, LauncherTimeout).
    const Options* Opt = nullptr;
    base::log::Logger Log;
    // The service's context: it ends as the service stops.
    const base::Context* Scope = nullptr;
    // The receipts of the service's writes.
    receipt::Commands* Receipts = nullptr;
    // The harness table with its listings and skills.
    harnesses::Harnesses* Harnesses = nullptr;
    // The service's time now.
    std::function<base::Time()> Now;
    // A new id with the prefix.
    std::function<std::string(const std::string&)> NewID;
    // Tells the session's watchers that its conversation changed.
    std::function<void(const std::string&)> Notify;
    // The context the launcher's calls run in.
    std::function<base::Context()> LauncherScope;
  };

  explicit Imports(Needs needs);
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

  // What the service gives (Needs), under the names its code knows them by.
  base::Time now() { return needs_.Now(); }
  std::string newID(const std::string& prefix) { return needs_.NewID(prefix); }
  void notify(const std::string& session_id) { needs_.Notify(session_id); }
  base::Context launcherScope() { return needs_.LauncherScope(); }
  std::optional<harness::Info> info(const std::string& harness);

  const Needs needs_;
  store::Store* const st_;
  const Options& opt_;
  const base::log::Logger& log_;
  const base::Context& ctx_;
  receipt::Commands& commands_;
  harnesses::Harnesses& harnesses_;
  // Guards no data: held for the whole of a preview or an import of past conversations, so that
  // one runs at a time.
  std::mutex importing_;
};

}  // namespace quav::session::service
