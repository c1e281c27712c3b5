// The small interfaces declared beside the session service through which it reaches other
// modules (the shared ones are in app/port). The host process wires them; tests give in-memory
// fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/workboard/workboard.h"
#include "app/module/session/service/blocks.h"
#include "app/port/agent.h"
#include "app/port/link.h"
#include "app/port/memory.h"
#include "app/port/project.h"
#include "app/port/records.h"
#include "base/context.h"
#include "base/duration.h"

namespace quav::api {
struct PreviewProfileImportRequest;
struct PreviewProfileImportResult;
struct ImportProfilesRequest;
struct ImportProfilesResult;
}  // namespace quav::api

namespace quav::base {
class Signal;
}  // namespace quav::base

namespace quav::session::service {

// ---- profile import ----
// The importer of harness profiles (the session module's, over the settings write). Both calls
// throw typed errors; the service keeps the import's receipt.
class ProfileImporter {
 public:
  virtual ~ProfileImporter() = default;
  virtual api::PreviewProfileImportResult Preview(const base::Context& ctx,
                                                  const api::PreviewProfileImportRequest& req) = 0;
  virtual api::ImportProfilesResult Import(const base::Context& ctx,
                                           const api::ImportProfilesRequest& req) = 0;
};

}  // namespace quav::session::service
