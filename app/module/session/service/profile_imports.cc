// Imports of harness profiles through the session module's importer. The importer writes only
// session.profiles; the imports keep the import's result under its command id, so a repeat is
// answered from it and writes the table no second time.
#include <string>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/session/service/imports.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/ports.h"
#include "app/module/session/service/receipt/receipt.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/session.h"

namespace quav::session::service {

api::PreviewProfileImportResult Imports::PreviewProfileImport(
    const base::Context& ctx, const api::PreviewProfileImportRequest& req) {
  if (opt_.ProfileImport == nullptr) throw fail::SessionHostDoesNotImportProfiles();
  return opt_.ProfileImport->Preview(ctx, req);
}

api::ImportProfilesResult Imports::ImportProfiles(const base::Context& ctx,
                                                  const api::ImportProfilesRequest& req) {
  if (opt_.ProfileImport == nullptr) throw fail::SessionHostDoesNotImportProfiles();
  const std::string command_id = hostcontract::CommandID(req.WriteMeta.get());
  const std::string payload = receipt::PayloadOf(req);
  // Held until the result is stored: a copy of the command that arrives meanwhile waits and is
  // answered from the receipt instead of writing the table again.
  receipt::Commands::Claim claimed = commands_.Take(command_id, payload);
  if (auto stored = commands_.receipts().Replay<api::ImportProfilesResult>(command_id, payload))
    return *stored;
  const api::ImportProfilesResult done = opt_.ProfileImport->Import(ctx, req);
  api::ImportProfilesResult r;
  r = commands_.receipts().Written<api::ImportProfilesResult>(command_id, payload,
                                                              [&](store::Tx&) { return done; });
  return r;
}

}  // namespace quav::session::service
