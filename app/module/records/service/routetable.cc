// The three route tables of the account routes, built once as the service is made: the copy's
// readers, the signed-out readers and the request hooks. A route in none of them passes to the
// server unchanged. The service builds them: their entries are its parts' and views' operations.
#include <fmt/format.h>

#include <algorithm>

#include "app/module/records/service/service.h"
#include "server/api/model/devices.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

RouteTables Service::tables(const Options& o) {
  RouteTables s;
  for (const routes::Service& service : routes::ServerServices) {
    std::vector<std::string>& sources = s.copySources[std::string(service.Name)];
    for (const routes::Op& op : service.Ops) {
      if (op.Copy.empty()) continue;
      std::string source(sourceOf(op));
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        sources.push_back(std::move(source));
      }
    }
  }

  // The copy's readers of the views over the copy, a family each.
  chats_.readers(s);
  people_.readers(s);
  inbox_.readers(s);
  session_ops_.readers(s);
  settings_.readers(s);
  devices_.readers(s);
  memories_.readers(s);
  kept_.readers(s);
  own_.readers(s);

  s.signedOut = o.SignedOut;
  session_ops_.signedOutReaders(s);
  projects_.readers(s);

  s.hooks["devices.DisconnectDevice"] = [this](const api::model::RecordDesc& type,
                                               const void* req) {
    return hooks_.NotThisHost(type, req);
  };
  s.hooks["sessions.SendSessionOp"] = [this](const api::model::RecordDesc& type, const void* req) {
    return hooks_.OpID(type, req);
  };
  return s;
}

std::string RouteTables::missingReaders() const {
  std::string missing;
  for (const routes::Service& service : routes::ServerServices) {
    for (const routes::Op& op : service.Ops) {
      if (op.Copy.empty()) continue;
      const std::string key = routeKey(op);
      if (copyReads.count(key) != 0) continue;
      if (!missing.empty()) missing += ", ";
      missing += key;
    }
  }
  return missing;
}

void Serving::checkReaders() {
  const std::string missing = tables_.missingReaders();
  if (!missing.empty()) {
    throw base::Error(
        fmt::format("records: no reader for {}, which the IDL annotates copy", missing));
  }
}

}  // namespace quav::records::service
