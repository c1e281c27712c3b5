#include "app/module/project/service/service.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/contract/contract.h"
#include "app/internal/contract/receipts.h"
#include "app/internal/store/store.h"
#include "app/module/project/service/internal.h"
#include "base/error.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/api/fail/catalogue.h"

namespace quav::project::service {

void CheckDesc(const std::optional<std::string>& description) {
  if (!description) return;
  if (base::RuneCount(*description) > kDescriptionMax) {
    throw fail::ProjectDescriptionTooLong(static_cast<int64_t>(kDescriptionMax));
  }
}

std::unique_ptr<Service> Service::New(store::Store* st, Options opt) {
  if (!opt.Local) {
    // Without the test every write would pass, so a signed-in host could change the tables it
    // keeps for the signed-out owner.
    throw base::Error("project: the service needs the test whether the host is signed out");
  }
  if (opt.SkillContentMax <= 0) opt.SkillContentMax = kSkillContentMaxDefault;
  if (opt.Now == nullptr) opt.Now = &base::RealTime();
  return std::unique_ptr<Service>(new Service(st, std::move(opt)));
}

Service::Service(store::Store* st, Options opt)
    : st_(st), opt_(std::move(opt)), device_(st->DeviceID()) {}

Service::~Service() = default;

base::Time Service::now() { return opt_.Now->Now(); }

base::Time Service::stamp() { return base::FromUnixMilli(base::UnixMilli(now())); }

void Service::writable() {
  if (!opt_.Local()) throw fail::ProjectWriteWhileSignedIn();
}

std::string Service::personalPayload(std::string_view op, const std::string& request_json) {
  writable();
  // The operation's name is part of the payload: one command id used for two operations counts
  // as reused.
  std::string payload = "{\"Op\":\"";
  payload += op;
  payload += "\",\"Req\":";
  payload += request_json;
  payload += "}";
  return payload;
}

std::string Service::mint(std::string_view prefix) {
  return std::string(prefix) + base::RandomHex(16);
}

}  // namespace quav::project::service
