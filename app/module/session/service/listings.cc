// The harness catalogue as the session routes read it: the configured harnesses and the skills
// their adapters read.
#include <optional>
#include <string>
#include <utility>

#include "app/module/session/service/harnesses/harnesses.h"
#include "app/module/session/service/imports.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {

Imports::Imports(Core& core, Needs needs) : Part(core), harnesses_(*needs.Harnesses) {}

api::ListHarnessesResult Imports::ListHarnesses(const api::ListHarnessesRequest& req) {
  return harnesses_.List(req);
}

api::ListHarnessSkillsResult Imports::ListHarnessSkills(const api::ListHarnessSkillsRequest& req) {
  return harnesses_.ListSkills(req);
}

}  // namespace quav::session::service
