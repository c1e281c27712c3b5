// The route table: every operation of the host's local API and of the account server's API,
// fixed when the program is built (routes.tsv, turned into code by tools/gen_routes.py), with
// what turns a request record into a path, a query and a body (Bind) and a method and a path
// back into the operation (Matcher).
//
//   const routes::Op& op = ...;                           // session.GetSession
//   routes::Bound b = op.Bind(request);                   // "/session/v1/sessions/se_1"
//   auto matcher = routes::NewMatcher({routes::HostServices, routes::ServerServices});
//   const routes::Op* hit = matcher.Match("GET", b.path);  // &op
//
// The lists are constant data, initialised before any code runs; they and every Matcher are
// read from any thread without a lock.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "server/api/model/record.h"
#include "server/api/routes/router.h"

namespace quav::fail {
class Error;
}  // namespace quav::fail

namespace quav::routes {

// What Bind gives: the path (with its query for GET and DELETE) and, for the other methods, the
// request's JSON as the body.
struct Bound {
  std::string path;
  std::optional<std::string> body;
};

// One operation. Fields in the table's order; the record types stand behind NewRequest and
// NewResult.
struct Op {
  std::string_view Service = {};  // the Name of the service that holds it
  std::string_view Name = {};     // unique within its service
  std::string_view Method = {};   // GET, POST, PUT, PATCH or DELETE
  std::string_view Path = {};    // "/session/v1/sessions/:id/start": ":name" fills from the request
  std::string_view CLI = {};     // "session create", or empty when no command
  std::string_view Home = {};    // "", "device", "local" or "account"
  std::string_view Copy = {};    // "", or the copy kind "<source>.<kind>" that may answer the read
  std::string_view Effect = {};  // "read" or "write"
  std::string_view Danger = {};  // what is lost for good when it runs, or empty
  bool AgentsNever = false;      // no agent may ever be approved to run it
  std::string_view Doc = {};     // the contract in English
  const api::model::RecordDesc* request_type = nullptr;
  const api::model::RecordDesc* result_type = nullptr;

  // Fresh empty records of the request and result types.
  std::shared_ptr<void> NewRequest() const;
  std::shared_ptr<void> NewResult() const;

  // The router pattern: "POST /session/v1/sessions/{id}/start".
  std::string Pattern() const;
  bool Writes() const { return Effect == "write"; }
  // The path with each ":name" segment replaced by fill(name), nothing escaped.
  std::string AtPath(const std::function<std::string(std::string_view)>& fill) const;

  // The path with its parameters filled from the request (a record of type *desc; null for no
  // request) and, for GET and DELETE, the rest of the request as the query; for the other
  // methods the request's JSON is the body, path fields included. Throws base::Error "<Name>
  // needs <param>" for a path parameter that is absent, null or empty, "<Name>: <param> "<v>"
  // is not a path segment" for a value that the path would not carry as one segment (one that
  // base::http::IsPathSegment refuses: ".", "..", or one holding "/" or NUL), or the JSON
  // writer's failure.
  Bound Bind(const api::model::RecordDesc* desc, const void* request) const;
  // The same for a record of the operation's own request type (NewRequest's), or null.
  Bound Bind(const void* request) const { return Bind(request_type, request); }
  template <class R>
  requires requires { R::kDescription; }
  Bound Bind(const R& request) const { return Bind(&R::kDescription, &request); }
};

struct Service {
  std::string_view Name;    // lower case: "session"
  std::string_view Prefix;  // "/" + Name + "/v1/"
  std::span<const Op> Ops;  // in table order
};

// The host's ten services and the account server's twelve, each in alphabetical order.
extern const std::span<const Service> HostServices;
extern const std::span<const Service> ServerServices;

// The router pattern of a method and a path in table form.
std::string pattern(std::string_view method, std::string_view path);

// The text of one JSON value (its text; empty for none) in a path or a query: a string's text, a
// number's digits as written, true or false, empty for null; any other value as its JSON.
std::string scalar(std::string_view json);

// Finds the operation behind a method and a request URI.
class Matcher {
 public:
  // The operation whose pattern handles the method and the URI's path segments as the host
  // reads them (base::http::SplitPath; the URI an absolute path with an optional query, or an
  // absolute URL; query and host are ignored), or null, also for a path the host refuses. The
  // operation lives as long as the lists the matcher was made from.
  const Op* Match(std::string_view method, std::string_view uri) const;

 private:
  friend Matcher NewMatcher(std::initializer_list<std::span<const Service>> lists);
  std::shared_ptr<const Router> router_;
  std::vector<const Op*> ops_;  // by the router's registration index
};

// A matcher of the lists' operations, walked in order; of operations with one pattern the first
// wins. Throws base::Error when two patterns conflict.
Matcher NewMatcher(std::initializer_list<std::span<const Service>> lists);

// An HTTP handler that routes by pattern and records every pattern registered on it. Its
// registrations happen on one thread while its module is assembled, before it serves.
class Mux : public base::http::Handler {
 public:
  // Registers the handler on the router (which refuses an invalid or conflicting pattern with
  // base::Error), then records the pattern.
  void Handle(std::string_view pattern, std::shared_ptr<base::http::Handler> handler);
  void HandleFunc(std::string_view pattern, base::http::HandlerFunc::Fn fn);
  // A copy of the recorded patterns, in registration order.
  std::vector<std::string> Patterns() const { return patterns_; }

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    router_.ServeHTTP(w, r);
  }

 private:
  Router router_;
  std::vector<std::string> patterns_;
};

// The dotted wire path ("profile.settings") of the first required record-typed field that is
// absent in the record (of type desc), looking through the nested records that are there
// (required or optional); empty when none is absent. Fields are visited in declaration order.
std::string MissingRequired(const api::model::RecordDesc& desc, const void* record);
// A required record whose absence has a refusal of its own in the catalogue: clients word a
// failure by its reason key, so that refusal is the answer, not host.field_required.
struct RequiredRefusal {
  std::string_view field;    // the dotted wire path, as MissingRequired gives it
  fail::Error (*refusal)();  // the catalogue's constructor of the refusal
};
// One entry per field; write_meta answers common.write_meta_command_id_required.
extern const std::span<const RequiredRefusal> RequiredRefusals;

// Refuses a record whose MissingRequired is not empty, so that no handler meets an absent
// required record: with the field's own refusal from RequiredRefusals, else with the typed
// INVALID_ARGUMENT error "<field> is required" (reason host.field_required).
void CheckRequired(const api::model::RecordDesc& desc, const void* record);

}  // namespace quav::routes
