// How every module's handler mounts its operations on the route table's Mux: each under its
// operation's name in the table, so that its method and path are the table's alone; a mount
// that names the request record is refused as it mounts when the table's request is another
// (routes::HostOp), and serves with the operation's row at hand.
//
//   httpapi::Mounts on(*mux, "agent");
//   on.Body("CreateAgent", kBodyMax, s, &service::Service::CreateAgent);
//   on.Body<api::SignOutRequest>("SignOut", kBodyMax, [s](Request& r, const auto& req) {
//     return s->SignOut(r.context, req);  // a function of its own
//   });
//
// Path and Body answer what their function gives, or its failure, as Answer does; Op leaves the
// whole answer to its function.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "app/internal/httpapi/bind.h"
#include "app/internal/httpapi/httpapi.h"
#include "base/context.h"
#include "base/http.h"
#include "server/api/routes/routes.h"

namespace quav::httpapi {

class Mounts {
 public:
  // Mounts on mux the operations of the host's service of that name, which outlives this.
  Mounts(routes::Mux& mux, std::string_view service) : mux_(mux), service_(service) {}

  // serve(w, r) answers the operation, reading its request itself.
  void Op(std::string_view name, base::http::HandlerFunc::Fn serve) {
    mux_.HandleOp(service_, name, std::move(serve));
  }

  // The same for an operation whose request is a Req: serve(w, r, op) answers it.
  template <class Req, class Serve>
  void Op(std::string_view name, Serve serve) {
    const routes::Op& op = routes::HostOp(service_, name, Req::kDescription);
    mux_.HandleOp(service_, name,
                  [&op, serve = std::move(serve)](base::http::ResponseWriter& w,
                                                  base::http::Request& r) { serve(w, r, op); });
  }

  // A route served by one operation of `part` (a service, or a part of one, that outlives the
  // mux), given the request alone or the request's context before it.
  template <class S, class Res, class Req>
  void Path(std::string_view name, S* part, Res (S::*op)(const Req&)) {
    Path<Req>(name, [part, op](base::http::Request&, const Req& req) { return (part->*op)(req); });
  }
  template <class S, class Res, class Req>
  void Path(std::string_view name, S* part, Res (S::*op)(const base::Context&, const Req&)) {
    Path<Req>(name, [part, op](base::http::Request& r, const Req& req) {
      return (part->*op)(r.context, req);
    });
  }
  template <class S, class Res, class Req>
  void Body(std::string_view name, int64_t limit, S* part, Res (S::*op)(const Req&)) {
    Body<Req>(name, limit,
              [part, op](base::http::Request&, const Req& req) { return (part->*op)(req); });
  }
  template <class S, class Res, class Req>
  void Body(std::string_view name, int64_t limit, S* part,
            Res (S::*op)(const base::Context&, const Req&)) {
    Body<Req>(name, limit, [part, op](base::http::Request& r, const Req& req) {
      return (part->*op)(r.context, req);
    });
  }

  // A route whose request is its path's values alone: fn(r, req) answers it.
  template <class Req, class Fn>
  void Path(std::string_view name, Fn fn) {
    Op<Req>(name, [fn = std::move(fn)](base::http::ResponseWriter& w, base::http::Request& r,
                                       const routes::Op& op) {
      Answer(w, [&] {
        Req req;
        SetPathFields(r, op, &req);
        return fn(r, req);
      });
    });
  }

  // A body route: the body decoded up to the limit (a refusal answered as DecodeUpTo answers
  // it), then the path's values over the body's; fn(r, req) answers it.
  template <class Req, class Fn>
  void Body(std::string_view name, int64_t limit, Fn fn, const DecodeOptions& options = {}) {
    Op<Req>(name, [limit, options, fn = std::move(fn)](
                      base::http::ResponseWriter& w, base::http::Request& r, const routes::Op& op) {
      Req req;
      if (!DecodeUpTo(w, r, op, &req, limit, options)) return;
      Answer(w, [&] { return fn(r, req); });
    });
  }

 private:
  routes::Mux& mux_;
  const std::string_view service_;
};

}  // namespace quav::httpapi
