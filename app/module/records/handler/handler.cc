/*
 * Turns HTTP requests into calls on the records service through two kinds of mux. The one New
 * builds follows a route service's table: it holds a write's body to the limit of the operation's
 * name, then passes request, operation and body to Serve. The one Own builds binds typed requests
 * itself and works inside httpapi::Answer, so that a bad parameter or a refusal becomes the
 * response.
 */
#include "app/module/records/handler/handler.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/mount.h"
#include "app/module/records/service/service.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/chat.h"
#include "server/api/model/memory.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::records::handler {

namespace {

using base::http::Request;
using base::http::ResponseWriter;

constexpr int64_t kMiB = int64_t{1} << 20;

// The first value of the query's name; none when it has none or an empty one.
std::optional<std::string> First(const httpapi::Values& query, std::string_view name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty() || it->second.front().empty()) return std::nullopt;
  return it->second.front();
}

}  // namespace

int64_t BodyLimit(std::string_view op_name) {
  if (op_name == "Recognize") return 16 * kMiB;
  // Base64 makes 4 characters of 3 bytes. Multiplying before dividing loses less than one byte:
  // 33554432 / 3 is 11184810, and the 1 MiB for the rest of the JSON brings it to 12233386.
  if (op_name == "UpdateMyAvatar") return 8 * kMiB * 4 / 3 + kMiB;
  if (op_name == "AttachChatImage" || op_name == "AttachSessionOpFile") {
    return 14 * kMiB * 4 / 3 + kMiB;
  }
  return kMiB;
}

std::shared_ptr<routes::Mux> New(service::Service* s, const routes::Service& svc) {
  auto mux = std::make_shared<routes::Mux>();
  for (const routes::Op& op : svc.Ops) {
    const int64_t limit = BodyLimit(op.Name);
    // The handler keeps a reference to the element of svc.Ops, not a copy, so the operations must
    // outlive the mux as well.
    mux->HandleFunc(routes::pattern(op.Method, op.Path),
                    [s, &op, limit](ResponseWriter& w, Request& r) {
                      // Stays none for a GET and for an empty body, so Serve can tell no body from
                      // one that was sent.
                      std::optional<std::string> body;
                      if (op.Method != "GET" && !r.body.empty()) {
                        if (static_cast<int64_t>(r.body.size()) > limit) {
                          // The figure in the message is in whole MiB, rounded down: an avatar's
                          // 12233386 bytes read as 11.
                          httpapi::Fail(w, fail::RecordsRequestCarriesAtMostMib(limit / kMiB));
                          return;
                        }
                        body = std::move(r.body);
                      }
                      s->Serve(w, r, op, std::move(body));
                    });
  }
  return mux;
}

std::shared_ptr<routes::Mux> Own(service::Service* s) {
  auto mux = std::make_shared<routes::Mux>();
  httpapi::Mounts on(*mux, "records");
  on.Op<api::WaitAccountRequest>("WaitAccount",
                                 [s](ResponseWriter& w, Request& r, const routes::Op&) {
                                   httpapi::Answer(w, [&] {
                                     const httpapi::Values query = httpapi::ParseQuery(r.raw_query);
                                     api::WaitAccountRequest req;
                                     req.Held = First(query, "held");
                                     // Parsed inside Answer, so wait_ms=soon comes back as a 400
                                     // response.
                                     req.WaitMs = httpapi::Int32(query, "wait_ms");
                                     return s->WaitAccount(r.context, req);
                                   });
                                 });
  on.Path("GetSyncStatus", s, &service::Service::GetSyncStatus);
  on.Body("SyncNow", kMiB, s, &service::Service::SyncNow);
  on.Op<api::GetUsageRequest>("GetUsage", [s](ResponseWriter& w, Request& r, const routes::Op&) {
    httpapi::Answer(w, [&] {
      const httpapi::Values query = httpapi::ParseQuery(r.raw_query);
      api::GetUsageRequest req;
      req.Since = First(query, "since");
      // Without a pull value req.Pull keeps its default; any value other than true or 1, such as
      // yes, sets it to false.
      if (std::optional<std::string> pull = First(query, "pull")) {
        req.Pull = *pull == "true" || *pull == "1";
      }
      return s->memories().GetUsage(r.context, req);
    });
  });
  on.Op<api::SearchRequest>("Search", [s](ResponseWriter& w, Request& r, const routes::Op&) {
    httpapi::Answer(w, [&] {
      api::SearchRequest req;
      // An absent query and an empty one both reach the service as an empty string, and the
      // service judges it.
      req.Query = First(httpapi::ParseQuery(r.raw_query), "query").value_or("");
      return s->memories().Search(req);
    });
  });
  on.Op<api::SearchMemoriesRequest>(
      "SearchMemories", [s](ResponseWriter& w, Request& r, const routes::Op&) {
        httpapi::Answer(w, [&] {
          api::SearchMemoriesRequest req;
          req.Query = First(httpapi::ParseQuery(r.raw_query), "query").value_or("");
          return s->memories().SearchMemories(req);
        });
      });
  return mux;
}

}  // namespace quav::records::handler
